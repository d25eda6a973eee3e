// Factored boxes from trees: the trees of one support of order 3 to 8 turned
// into boxes (corner coefficients plus one low-side mask per axis), and the
// per-support pass that adds them to the boxes inherited from higher orders
// and has the lot centred and shed.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "../error.hpp"
#include "../model/model.hpp"
#include "../tables/bank.hpp"
#include "../tables/feature_set.hpp"
#include "../tables/merged_grids.hpp"
#include "accumulate.hpp"
#include "../purify/shed.hpp"
#include "../tables/weights.hpp"

namespace quorvel {

// The boxes of one tree over its support u. A tree splitting once on each
// feature of u is one box over its own split masks; otherwise each feature's
// cells fall into regions (cells every split on it sends the same way) and
// the tree gives one indicator box per region tuple whose value is not zero.
Result<std::vector<FactoredBox>> build_tree_boxes(const WeightedTree& tree, const FeatureSet& u,
                                                  std::span<const AxisProvenance> provenance,
                                                  const MergedGrids& grids);

// One factored support's boxes, centred and waiting to be shed, and its
// profile line (empty when profiling is off).
struct CentredSupport {
    CentredBoxes centred;
    std::string profile_line;
};

// The first half of a support's pass, which reads no shared table:
// inherited boxes, then the boxes of the listed trees (each must realise
// exactly u), centred.
Result<CentredSupport> centre_factored_for(const Model& model, const FeatureSet& u,
                                           std::span<const std::size_t> tree_indices, const MergedGrids& grids,
                                           const WeightCache& cache, std::vector<FactoredBox> inherited);
// The second half: the centred boxes shed into the raw tables and deposits.
Result<FactoredEffect> shed_centred_support(CentredSupport support, const MergedGrids& grids,
                                            std::map<FeatureSet, RawTable>& raw, DepositMap& deposits);

// The pass of one factored support: both halves.
Result<FactoredEffect> factored_shed_into_raw_for(const Model& model, const FeatureSet& u,
                                                  std::span<const std::size_t> tree_indices, const MergedGrids& grids,
                                                  const WeightCache& cache, std::map<FeatureSet, RawTable>& raw,
                                                  std::vector<FactoredBox> inherited, DepositMap& deposits);

}  // namespace quorvel

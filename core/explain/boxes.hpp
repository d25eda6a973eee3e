// Factored boxes from trees: the trees of one support of order 3 to 8 turned
// into boxes (corner coefficients plus one low-side mask per axis), and the
// per-support pass that adds them to the boxes inherited from higher orders
// and has the lot centred and shed.
#pragma once

#include <cstddef>
#include <map>
#include <span>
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

// The pass of one factored support: inherited boxes, then the boxes of the
// listed trees (each must realise exactly u), centred and shed.
Result<FactoredEffect> factored_shed_into_raw_for(const Model& model, const FeatureSet& u,
                                                  std::span<const std::size_t> tree_indices, const MergedGrids& grids,
                                                  const WeightCache& cache, std::map<FeatureSet, RawTable>& raw,
                                                  std::vector<FactoredBox> inherited, DepositMap& deposits);

}  // namespace quorvel

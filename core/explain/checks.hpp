// The point-wise invariant checks: the bank (and, before purification, the
// raw bank with the shed factored effects) must reproduce the ensemble at
// every check point within the check tolerance, and the Shapley split must
// add up to the bank's score. Only a difference strictly above the tolerance
// fails; a NaN difference does not.
#pragma once

#include <span>
#include <vector>

#include "../error.hpp"
#include "../model/model.hpp"
#include "../tables/bank.hpp"
#include "../tables/merged_grids.hpp"
#include "accumulate.hpp"

namespace quorvel {

// Ensemble == intercept + tables at every check point.
Status check_reconstruction(const Model& model, const TableBank& bank);
// Ensemble == tables == intercept + Shapley total at every check point.
Status check_three_way_equal(const Model& model, const TableBank& bank);
// Both of the above from one pass over their shared check points: each
// outcome is what its own check returns. A failure before the points are
// read (tolerance, grids, check features) is the error of both.
struct BankPointOutcomes {
    Status reconstruction;
    Status three_way;
};
// The ensemble's value at the check points of one list of check features,
// kept by one check for a later one over the same points: only when both
// build their points on equal merged grids.
struct CheckPointValues {
    std::vector<FeatureId> feats;
    std::vector<double> value;  // one per check point
};
// `known`, when its features are this check's, gives the ensemble values
// instead of the trees.
Result<BankPointOutcomes> check_reconstruction_and_three_way(const Model& model, const TableBank& bank,
                                                             const CheckPointValues* known = nullptr);
// Raw tables plus the shed factored effects already reproduce the ensemble.
// `keep`, when given, receives the ensemble values at the check points.
Status verify_raw_accumulation(const Model& model, const RawBank& raw, std::span<const FactoredEffect> factored,
                               const MergedGrids& grids);
Status verify_raw_accumulation(const Model& model, const RawBank& raw, std::span<const FactoredEffect> factored,
                               const MergedGrids& grids, CheckPointValues* keep);

}  // namespace quorvel

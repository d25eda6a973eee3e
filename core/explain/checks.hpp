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
Result<BankPointOutcomes> check_reconstruction_and_three_way(const Model& model, const TableBank& bank);
// Raw tables plus the shed factored effects already reproduce the ensemble.
Status verify_raw_accumulation(const Model& model, const RawBank& raw, std::span<const FactoredEffect> factored,
                               const MergedGrids& grids);
// The raw check (the factored effects being the bank's) and both bank checks
// from one pass over their points, when those are the same points (`grids`
// the model's own, `model_grids`, and the same check features), else each
// check alone: every outcome is what its own check returns. `bank` is the
// bank-side outcome, its error a failure before the points are read; it is
// left unset when the raw check fails.
struct ExplainPointOutcomes {
    Status raw;
    Result<BankPointOutcomes> bank;
};
ExplainPointOutcomes check_raw_and_bank_points(const Model& model, const RawBank& raw, const TableBank& bank,
                                               const MergedGrids& grids, bool model_grids);

}  // namespace quorvel

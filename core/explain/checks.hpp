// The point-wise invariant checks: the bank (and, before purification, the
// raw bank with the shed factored effects) must reproduce the ensemble at
// every check point within the check tolerance, and the Shapley split must
// add up to the bank's score. Only a difference strictly above the tolerance
// fails; a NaN difference does not.
#pragma once

#include <span>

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
// Raw tables plus the shed factored effects already reproduce the ensemble.
Status verify_raw_accumulation(const Model& model, const RawBank& raw, std::span<const FactoredEffect> factored,
                               const MergedGrids& grids);

}  // namespace quorvel

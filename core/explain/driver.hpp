// The explain driver: the one road from a fitted tree model to its exact
// additive table bank. It checks its inputs, then runs the stages in a fixed
// order (supports, plan, raw accumulation, correction folding, reference
// weights, factored shedding, purification, support mass) and the invariant
// checks, with one profile line per stage under QUORVEL_PROFILE.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "../data/bin.hpp"
#include "../error.hpp"
#include "../model/model.hpp"
#include "../tables/bank.hpp"
#include "../tables/feature_set.hpp"
#include "../tables/merged_grids.hpp"
#include "plan.hpp"

namespace quorvel {

// Explains `model` on the rows of `matrix` (binned with the model's own
// grids), each optionally weighted by `mass`. With `verify` every invariant
// check runs; purity is checked always.
Result<TableBank> explain_bank_with_mass(const Model& model, const BinnedMatrix& matrix, RefMeasure measure,
                                         const TableBudget& budget, bool verify,
                                         std::optional<std::span<const float>> mass = std::nullopt);
// The same on merged grids the caller holds (per-bag banks share the whole
// model's cell layout).
Result<TableBank> explain_bank_with_grids_and_mass(const Model& model, const BinnedMatrix& matrix, RefMeasure measure,
                                                   const TableBudget& budget, bool verify, const MergedGrids& grids,
                                                   std::optional<std::span<const float>> mass = std::nullopt);
// Every support the explained bank holds, ascending.
Result<std::vector<FeatureSet>> table_supports(const Model& model, const BinnedMatrix& matrix, RefMeasure measure,
                                               const TableBudget& budget);
// The explain call's row-mass check.
Status validate_mass(std::optional<std::span<const float>> mass, std::size_t n_rows);

}  // namespace quorvel

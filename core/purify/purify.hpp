// Budgeted purification: a raw bank turned into the functional-ANOVA bank
// under the reference weights, orders 8 down to 1, each table centred along
// every axis and its axis means cascaded into the sub-supports. Explaining
// calls it with its table budget; supplied effects, correction banks and the
// re-purification of stored banks (repurify.hpp) call it without one.
#pragma once

#include "../error.hpp"
#include "../tables/weights.hpp"
#include "../tables/bank.hpp"
#include "../tables/merged_grids.hpp"
#include "../tables/table_budget.hpp"
#include "raw_bank.hpp"

namespace quorvel {

inline constexpr std::size_t kPurifyChunk = 256;

Result<TableBank> purify_with_budget(RawBank raw, const WeightCache& cache, const MergedGrids& grids,
                                     const TableBudget* budget);

}  // namespace quorvel

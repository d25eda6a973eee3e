// The allocation plan: which tables a decomposition will hold, dense or
// sparse, decided from cell counts under the table budget before anything
// is allocated.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <variant>

#include "../error.hpp"
#include "../model/model.hpp"
#include "../tables/feature_set.hpp"
#include "../tables/merged_grids.hpp"
#include "../tables/table_budget.hpp"
#include "../tables/tensor.hpp"

namespace quorvel {

// Support -> stored sparse (true) or dense (false); every entry of one plan
// carries the same flag. Iterates in FeatureSet order.
using AllocationPlan = std::map<FeatureSet, bool>;

Result<AllocationPlan> table_allocation_plan(const Model& model, const MergedGrids& grids, const TableBudget& budget,
                                             std::span<const FeatureSet> tree_supports);
// Density limit of a sparse tensor under a SparseFallback budget.
Status check_sparse_budget(const Tensor& t, const TableBudget* budget);
Result<std::uint64_t> product_u64(std::span<const std::uint64_t> counts);

}  // namespace quorvel

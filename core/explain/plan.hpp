// The table budget and the allocation plan: which tables a decomposition
// will hold, dense or sparse, decided from cell counts before anything is
// allocated.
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
#include "../tables/tensor.hpp"

namespace quorvel {

enum class TableOverflowKind : std::uint8_t { Fail = 0, SparseFallback = 1, Factored = 2 };

struct TableOverflow {
    TableOverflowKind kind = TableOverflowKind::Factored;
    double density_threshold = 0.0;  // SparseFallback only

    static TableOverflow fail() { return {TableOverflowKind::Fail, 0.0}; }
    static TableOverflow sparse_fallback(double density) { return {TableOverflowKind::SparseFallback, density}; }
    static TableOverflow factored() { return {TableOverflowKind::Factored, 0.0}; }
    bool is_sparse_fallback() const noexcept { return kind == TableOverflowKind::SparseFallback; }
    bool is_factored() const noexcept { return kind == TableOverflowKind::Factored; }
};

inline constexpr std::uint64_t kEngineMaxTableCells = 2'000'000;
inline constexpr std::uint64_t kEngineMaxBankCells = 32'000'000;

struct TableBudget {
    TableOverflow overflow;
    std::uint64_t max_table_cells = kEngineMaxTableCells;
    std::uint64_t max_bank_cells = kEngineMaxBankCells;

    // The budget the engine's own callers use: factored, 2e6 and 32e6 cells.
    static TableBudget engine_default() { return {}; }
};

// Support -> stored sparse (true) or dense (false); every entry of one plan
// carries the same flag. Iterates in FeatureSet order.
using AllocationPlan = std::map<FeatureSet, bool>;

// Cell count of one raw feature's merged axis, or "merged grid missing raw feature {}".
Result<std::uint64_t> raw_cell_count(const MergedGrids& grids, FeatureId raw);
// Cell count of a support (product of its features' cell counts).
Result<std::uint64_t> support_cell_count(const MergedGrids& grids, const FeatureSet& u);

Result<AllocationPlan> table_allocation_plan(const Model& model, const MergedGrids& grids, const TableBudget& budget,
                                             std::span<const FeatureSet> tree_supports);
// Density limit of a sparse tensor under a SparseFallback budget.
Status check_sparse_budget(const Tensor& t, const TableBudget* budget);
Result<std::uint64_t> product_u64(std::span<const std::uint64_t> counts);

}  // namespace quorvel

// The table budget of a decomposition: the cell limits of one table and of
// the whole bank, and what becomes of a table over its limit.
#pragma once

#include <cstdint>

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

}  // namespace quorvel

// Group lists of the master cuts read off whole cells: a table's rows
// summed once per cell for the three filters at once, in row order, for all
// the table's features; each feature's groups are then the cells sorted by
// the feature's position.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cut_groups.hpp"
#include "cut_kernels.hpp"

namespace quorvel::banding::cut_detail {

// A table's rows summed by whole cell (every axis of the table, the first
// the most significant) for the three filters at once, read in row order
// once for all the table's features: each group of a feature is one whole
// cell, whose rows a position's build adds in the same order (selection
// rows, then pseudo rows, each by number). The touched cells ascending,
// with the bit of each filter that touched them and the six sums.
struct TableCells {
    struct Cell {
        double sums[6];
        std::uint32_t index;
        std::uint8_t touched;
    };
    std::vector<std::uint64_t> cells;  // the table's cell count per axis
    std::vector<Cell> list;
};

// Table t summed by whole cell, or nothing when it needs a build per
// feature: an axis held twice, a cell past its axis's count, too many
// cells, or some row input short.
std::optional<TableCells> table_cells(const CutInputs& in, std::size_t t, std::span<const std::uint32_t> top,
                                      const std::array<double, 3>& pw, FilterAcc& acc);

// Scratch of reading a feature's groups off whole cells, reused over tables.
struct CellOrder {
    std::vector<std::uint32_t> start, at, position, code;
};

// add_table_groups_fused for a table summed by whole cell, the feature on
// axis `axis`: a cell's position is its feature cell's, its code the index
// without that axis, and the cells sorted by position stably keep their
// codes ascending. `order` is injective over the positions it gives past 0
// and every cell's position lies below c (both checked by the caller).
void add_table_groups_cells(const TableCells& tc, std::size_t t, std::size_t axis,
                            std::span<const std::uint32_t> order, std::size_t c, std::array<GroupRuns, 3>& groups,
                            CellOrder& scratch);

}  // namespace quorvel::banding::cut_detail

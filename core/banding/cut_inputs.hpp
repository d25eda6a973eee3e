// What the master cuts read: the cut table they produce, the group a
// position's rows form on one table, and the inputs of the stage (row sets,
// halves, curvature totals, cell counts, axis orders, tables and their
// values at the rows). Below the stage and every one of its phases.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "records.hpp"

namespace quorvel::banding {

// Per raw feature, cut positions in priority order.
using CutTable = std::vector<std::vector<std::uint32_t>>;

// One group: a table and a combination of cells on its other axes, with the
// weight sum and the weighted value sum of its rows.
struct Group {
    unsigned __int128 key = 0;  // table index in the high 64 bits, local code in the low
    double w = 0.0;
    double s = 0.0;
};

struct CutInputs {
    const RowSet* selection = nullptr;
    const RowSet* pseudo = nullptr;
    const std::vector<std::uint8_t>* half = nullptr;
    std::array<double, 3> totals{};  // H0, H1, H_all
    double pseudo_mass = 0.0;
    std::uint64_t pseudo_rows = 0;
    const std::vector<std::size_t>* cells = nullptr;
    const std::vector<std::vector<std::uint32_t>>* axis_order = nullptr;
    const std::vector<std::vector<std::size_t>>* raw_tables = nullptr;
    const std::vector<Inter>* inters = nullptr;
    const std::vector<std::vector<float>>* selection_values = nullptr;
    const std::vector<std::vector<float>>* pseudo_values = nullptr;
};

}  // namespace quorvel::banding

// Master cuts: per raw feature, every possible band boundary along its
// banding order ranked once for all tables holding the feature, by an
// agglomerative merge of adjacent positions under a weighted Ward cost. The
// first n cuts of the list give the bands of a resolution level.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../error.hpp"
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

// Increase of the weighted squared error when two group lists are pooled.
double merge_cost(std::span<const Group> a, std::span<const Group> b);

// The cut list of one raw feature under row filter k (0, 1: a half; 2: all).
Result<std::vector<std::uint32_t>> master_cut_list(const CutInputs& in, std::size_t k, std::size_t raw);

// The three cut tables (half 0, half 1, all selection rows).
Result<std::array<CutTable, 3>> master_cuts(const CutInputs& in, std::span<const std::size_t> raw_union);

}  // namespace quorvel::banding

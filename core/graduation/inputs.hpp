// The dense low-order tables of a table model as an outside smoother sees
// them, keyed by their position in the bank.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../error.hpp"
#include "../tables/table_model.hpp"

namespace quorvel {

// One dense one- or two-axis table as the smoother sees it.
struct GraduationInput {
    std::size_t table = 0;                // position in the bank's table list
    std::vector<std::uint32_t> raw_ids;   // one per axis
    std::vector<std::uint32_t> shape;     // cells per axis
    std::vector<double> values;           // row-major, last axis fastest
    std::vector<double> support;          // row mass per cell, same order
    std::vector<bool> categorical;        // per axis: not a numeric axis of the model
};

// Every dense table of one or two axes with at most `max_cells` cells, in
// table order.
Result<std::vector<GraduationInput>> graduation_table_inputs(const TableModel& model, std::uint64_t max_cells);

}  // namespace quorvel

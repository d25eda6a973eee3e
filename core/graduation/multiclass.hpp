// Graduation of a softmax tables-only model: smoothed dense tables of any
// class and the high-order diffusion of every class written into a copy,
// the class intercepts re-anchored, and the result kept only when the
// weighted training multinomial deviance rises by at most 1 percent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../error.hpp"
#include "../explain/high_order_smoothing.hpp"
#include "../tables/multiclass_table_model.hpp"
#include "graduate.hpp"

namespace quorvel {

// New values of one table of one class.
struct ClassGraduationUpdate {
    std::size_t cls = 0;
    GraduationUpdate update;
};

// The training rows the guard judges on, one entry per row.
struct MulticlassGraduationRows {
    std::vector<std::uint32_t> labels;  // class index per row
    std::vector<float> weight;
};

struct MulticlassGraduationOutcome {
    MultiClassTableModel model;
    bool adopted = true;  // false only when the guard refused
    std::vector<std::vector<HighOrderSmoothingReport>> reports;  // per class
};

// `bin_rows` bins the design against the class models' merged grids; it is
// called once, and only when there is something to judge.
Result<MulticlassGraduationOutcome> apply_multiclass_graduation(const MultiClassTableModel& model,
                                                                const MulticlassGraduationRows& rows,
                                                                std::span<const ClassGraduationUpdate> updates,
                                                                double alpha, std::uint64_t box_budget,
                                                                const BinGraduationRows& bin_rows);

}  // namespace quorvel

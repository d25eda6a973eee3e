// Graduation of a table model: externally smoothed values of its dense
// tables and the high-order smoothing of its factored effects written into a
// copy, the bank purified again, the intercept re-anchored on the model's
// own link, and the result kept only when the weighted training deviance
// does not get worse beyond a small tolerance (the no-harm guard).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "../data/bin.hpp"
#include "../error.hpp"
#include "../explain/high_order_smoothing.hpp"
#include "../tables/table_model.hpp"

namespace quorvel {

// The most boxes one graduation call may add to the factored effects.
inline constexpr std::size_t kMaxAddedGraduationBoxes = 4096;

// New cell values of one table (by its position in the bank), row-major,
// one per cell.
struct GraduationUpdate {
    std::size_t table = 0;
    std::vector<double> values;
};

// The training rows the guard judges on, one entry per row.
struct GraduationRows {
    std::vector<float> y, weight;
    std::optional<std::vector<float>> exposure;
};

struct GraduationOutcome {
    TableModel model;
    bool adopted = true;  // false only when the guard refused
    std::vector<HighOrderSmoothingReport> reports;
};

// The design rows binned against the model's merged grids; called once, and
// only when there is something to judge.
using BinGraduationRows = std::function<Result<BinnedMatrix>()>;

// Boxes of all factored effects of a bank.
std::size_t factored_boxes(const TableBank& bank);
// The raw ids of the model's numeric axes, in axis order: the features along
// which high-order smoothing may diffuse.
std::vector<std::uint32_t> numeric_raw_ids(const TableModel& model);

// The model over the smoothed bank with the updates written in and the bank
// purified again under its own measure (untouched when there are no updates).
Result<TableModel> graduated_model(const TableModel& model, TableBank smoothed, std::span<const GraduationUpdate> updates);

// Smoothing of the factored effects (alpha 0: none), the dense updates,
// re-anchoring on the model's link (unless `reanchor` is false) and the
// no-harm guard, judged on `eval_rows` when given (factor 1.001) or on every
// row (factor 1.01).
Result<GraduationOutcome> apply_graduation_updates(const TableModel& model, const GraduationRows& rows, double alpha,
                                                   std::span<const GraduationUpdate> updates,
                                                   const std::optional<std::vector<std::uint32_t>>& eval_rows,
                                                   std::uint64_t box_budget, bool reanchor,
                                                   const BinGraduationRows& bin_rows);

}  // namespace quorvel

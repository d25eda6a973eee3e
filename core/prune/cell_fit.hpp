// The steps fold fidelity and the keep-set rebalance share when they fit a
// cell correction on top of a bank's scores: the rows' raw scores, one
// Newton step per fit row as the working response, and the correction fitted
// to it and purified into a bank of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../cell_refit.hpp"
#include "../data/bin.hpp"
#include "../error.hpp"
#include "../loss/loss.hpp"
#include "../model/model.hpp"
#include "../tables/bank.hpp"

namespace quorvel {

// Per row (all rows of the scores): the working target and weight, both 0
// outside the fit rows; the number of fit rows and the sum of their weights.
struct WorkingSteps {
    std::vector<double> target;
    std::vector<double> weight;
    std::uint64_t fit_count = 0;
    double h_sum = 0.0;
};

// raw[i] = the score narrowed to 32 bits plus the row's offset (0 where the
// offset list is absent or shorter), added in 32 bits.
Result<std::vector<float>> offset_raw_scores(std::span<const double> scores,
                                             std::optional<std::span<const float>> offset);

// For each listed fit row: h = max(hessian, 1e-12) with a NaN hessian kept,
// target = -gradient / h, weight = h.
Result<WorkingSteps> working_steps(std::span<const double> scores, std::span<const float> y,
                                   std::span<const float> weight, std::optional<std::span<const float>> offset,
                                   const Loss& objective, std::span<const std::uint64_t> fit_rows);

// The ridge settings of a keep-set's rebalance correction, single-output and
// multiclass alike.
CellRefitSpec rebalance_refit_settings();

// The cell correction of the supports fitted on `fit` to the working steps,
// purified under the measure on the `serve` rows with the given mass.
Result<TableBank> purified_cell_correction(const Model& model, const BinnedMatrix& fit, const BinnedMatrix& serve,
                                           const RefMeasure& measure, std::optional<std::span<const float>> mass,
                                           const WorkingSteps& steps,
                                           std::span<const std::vector<std::uint32_t>> supports,
                                           const CellRefitSpec& refit_spec);

}  // namespace quorvel

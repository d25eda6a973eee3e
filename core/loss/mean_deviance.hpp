// The weighted deviance of predicted means: how far a model's means (its
// prediction times the row's exposure) lie from the targets, row by row
// under the model's own loss kind. Two models are compared with it on the
// same rows, so it is a plain sum, not divided by the total weight.
//
// It differs from `Loss::deviance` on purpose: that one scores raw scores
// in 32-bit kernels for the boosting loop, this one takes means and works
// in 64 bits from the 32-bit inputs, with its own floors and clamps.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "../error.hpp"
#include "loss.hpp"

namespace quorvel {

struct MeanDeviance {
    LossId loss = LossId::SquaredError;  // Softmax: squared error of the mean
    Link link = Link::Identity;          // log and logit floor the mean at 1e-12
    std::optional<float> tweedie_rho;    // Tweedie only; 1.5 when absent

    // One row's weighted unit deviance at mean exposure x pred.
    double term(float y, float pred, float weight, float exposure) const noexcept;
};

// The sum of the row terms over `rows` (every row when absent; a row listed
// twice counts twice). Terms are formed in parallel row chunks and summed in
// list order, so the result does not depend on the thread count.
Result<double> mean_deviance_sum(const MeanDeviance& form, std::span<const float> y, std::span<const float> pred,
                                 std::span<const float> weight, std::optional<std::span<const float>> exposure,
                                 std::optional<std::span<const std::uint32_t>> rows);

}  // namespace quorvel

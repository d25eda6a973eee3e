// Model prediction: inverse links, listed-row raw scores, correction deltas
// and multiclass raw scores and softmax probabilities.
//
// The entry points are members of `Model` and `MultiClassModel` (model.hpp):
// `predict_binned`, `score_trees_rows`, `correction_delta`, `predict_raw`
// and `predict_proba`. The helpers below are their per-value kernels.
#pragma once

#include <cstddef>
#include <span>

#include "model.hpp"

namespace quorvel {

// The inverse of `link` at one raw score, in 32-bit floats. Log and logit
// clamp the raw score to [-30, 30] first; a NaN score stays NaN.
float inverse_link(Link link, float raw) noexcept;

// Applies `inverse_link` to every value in place.
void apply_inverse_link(Link link, std::span<float> values) noexcept;

// Softmax of one row of K raw scores in place: exponents of (x - max) are
// clamped to [-30, 30]; a row whose sum is not a positive finite number
// (a row with a NaN score) becomes uniform 1/K.
void softmax_row_in_place(std::span<float> row) noexcept;

}  // namespace quorvel

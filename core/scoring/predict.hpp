// Model prediction: inverse links, listed-row raw scores, correction deltas
// and multiclass raw scores and softmax probabilities.
//
// The entry points are members of `Model` and `MultiClassModel` (model.hpp):
// `predict_binned`, `score_trees_rows`, `correction_delta`, `predict_raw`
// and `predict_proba`. The helpers below are their per-value kernels.
#pragma once

#include <cstddef>
#include <span>

#include "../loss/softmax.hpp"  // softmax_row_in_place, used by predict_proba
#include "../model/model.hpp"

namespace quorvel {

// The inverse of `link` at one raw score, in 32-bit floats. Log and logit
// clamp the raw score to [-30, 30] first; a NaN score stays NaN.
float inverse_link(Link link, float raw) noexcept;

// Applies `inverse_link` to every value in place.
void apply_inverse_link(Link link, std::span<float> values) noexcept;


}  // namespace quorvel

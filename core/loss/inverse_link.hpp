// The inverse links of the three link functions, in 32-bit floats.
#pragma once

#include <span>

#include "loss.hpp"

namespace quorvel {

// The inverse of `link` at one raw score, in 32-bit floats. Log and logit
// clamp the raw score to [-30, 30] first; a NaN score stays NaN.
float inverse_link(Link link, float raw) noexcept;

// Applies `inverse_link` to every value in place.
void apply_inverse_link(Link link, std::span<float> values) noexcept;

}  // namespace quorvel

// Incremental-mean path of the Poisson objective: the boosting loop keeps
// μ = exp(raw) per row in f64 and updates it multiplicatively; gradients are
// taken straight from that vector.
#pragma once

#include <span>

#include "loss.hpp"

namespace quorvel {

// The extreme values exp(clamp30(raw)) takes in f32: exp(-30) and exp(30)
// rounded to f32, widened. Kept means are clamped into this range.
inline constexpr double kMuMin = 9.357622912219837e-14;
inline constexpr double kMuMax = 10686474223616.0;

// mu[i] = exp(clamp30(raw[i])) in f32, widened. Serial; raw is not checked.
Status poisson_refresh_mu(std::span<const float> raw, std::span<double> mu);

// g = (m − y)·w and h = max(w·m, floor) with m the mean clamped to
// [kMuMin, kMuMax] in f64, then narrowed to f32. Chunked over rows.
Status poisson_grad_hess_from_mu(std::span<const float> y, std::span<const double> mu, std::span<const float> weight,
                                 GradHess& out);

}  // namespace quorvel

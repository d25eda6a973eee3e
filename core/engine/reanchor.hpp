// Calibration after the last round: the additive intercept shift that
// balances weighted predicted and observed totals on the link's own scale,
// and a penalised affine map of the scores fitted on the holdout rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "../error.hpp"
#include "../loss/loss.hpp"
#include "../model/tree.hpp"

namespace quorvel {

// The shift d to add to the intercept so that Σ w·mean(raw + offset + d)
// equals Σ w·y. Identity: closed form; Log: ln(observed / predicted); Logit:
// 96-step bisection on [-60, 60]. W sums every weight; the observed total
// uses the rows common to weight and y, the predicted total those common to
// weight and raw (an offset must cover them).
Result<double> reanchor_delta(Link link, std::span<const float> y, std::span<const float> weight,
                              std::span<const float> raw, std::optional<std::span<const float>> offset);

// An accepted affine map: every score r becomes a·(r − offset) + offset + x.
struct AffineReanchor {
    double a = 1.0;
    double x = 0.0;
    bool operator==(const AffineReanchor&) const = default;
};

// Fits (a, x) on the holdout rows by a ridge-penalised Newton search around
// the identity map; absent when declined (no rows, a degenerate or
// implausible fit, or no real improvement). Changes nothing itself.
Result<std::optional<AffineReanchor>> fit_affine_reanchor(const Loss& loss, std::span<const float> y,
                                                          std::span<const float> raw, std::span<const float> weight,
                                                          std::optional<std::span<const float>> offset,
                                                          std::span<const std::size_t> holdout_rows);

// Applies an accepted map: every alpha to a·alpha, every score to
// a·(r − offset) + offset + x, and f0 to a·f0 + x; writes the "[affine]"
// profile line. Alphas that leave the 32-bit range fail the fit.
Status apply_affine_reanchor(const AffineReanchor& map, std::span<WeightedTree> trees, std::span<float> raw,
                             std::optional<std::span<const float>> offset, double& f0, std::size_t holdout_rows);

// The check of the final intercept, run whether or not a re-anchoring ran.
Status check_reanchored_intercept(double f0);

}  // namespace quorvel

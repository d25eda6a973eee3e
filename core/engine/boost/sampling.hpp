// Per-round row and axis sampling: minimal-variance row sampling with
// inverse-probability reweighting, seeded uniform axis sampling, the round's
// L2 penalty and gathering values at row indices. Every draw depends only on
// (seed, round, index).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../../error.hpp"
#include "../../loss/loss.hpp"

namespace quorvel {

// Minimal-variance row sampling: rate in (0, 1], min_rows >= 1.
struct MvsSetting {
    float rate = 1.0f;
    std::uint32_t min_rows = 1;
};

// The rows of one round. When nothing was drawn `weights` is absent and the
// round uses the training rows themselves (not copied here).
struct SampledRows {
    std::vector<std::uint32_t> rows;            // drawn rows, ascending (empty when not drawn)
    std::optional<std::vector<double>> weights;  // one inverse-probability weight per drawn row

    bool drawn() const { return weights.has_value(); }
    std::span<const std::uint32_t> rows_or(std::span<const std::uint32_t> train) const {
        return drawn() ? std::span<const std::uint32_t>(rows) : train;
    }
};

// Draws a fixed number h = clamp(max(ceil(rate·n), min_rows), 1, n) of the
// n training rows with inclusion probabilities min(score/μ, 1), score =
// hypot(g, h) floored at 1e-12, by one systematic pass whose offset comes from
// (seed, round).
Result<SampledRows> sample_rows(std::optional<MvsSetting> mvs, const GradHess& gh, std::uint64_t seed,
                                std::uint32_t round, std::span<const std::uint32_t> train_rows);

// The fixed draw size for n training rows: clamp(max(ceil(rate·n), min_rows), 1, n).
std::size_t mvs_sample_size(const MvsSetting& mvs, std::size_t n);

// The minimal-variance draw of h of the training rows from their scores
// (training-row order, finite and >= 1e-12): the inclusion threshold μ, then
// one systematic pass in ascending row order starting at offset u in [0, 1).
// Shared by the single-output and the multiclass sampler, which score rows
// and seed the offset each in their own way.
Result<SampledRows> mvs_draw(std::span<const double> score, std::span<const std::uint32_t> train_rows,
                             std::size_t h, double u);

// A copy of gh whose gradient and hessian at every sampled row are multiplied
// by that row's weight.
Result<GradHess> reweighted_gh(const GradHess& gh, std::span<const std::uint32_t> rows,
                               std::span<const double> weights);
// The same, written into `out` so that its buffers are reused round to round.
Status reweighted_gh_into(const GradHess& gh, std::span<const std::uint32_t> rows, std::span<const double> weights,
                          GradHess& out);

// The round's axes, ascending: all of them when rate >= 1, else the
// clamp(ceil(rate·n), 1, n) axes with the smallest seeded keys.
std::vector<std::uint32_t> sample_axes(std::span<const std::uint32_t> axes, std::uint64_t seed, std::uint32_t round,
                                       float rate);

// lambda, times the mean hessian of the training rows when the penalty is
// scale-invariant.
Result<double> round_lambda(bool scale_invariant, std::span<const float> hessians,
                            std::span<const std::uint32_t> train_rows, double lambda);

// The values at the given rows, in row-list order.
Result<std::vector<float>> gather_rows(std::span<const float> values, std::span<const std::uint32_t> rows);

}  // namespace quorvel

// Quantised histograms: a round's gradients and hessians rounded once per
// tree to scaled 32-bit integers (ties decided by a seeded coin), summed
// exactly in 64-bit integers and converted back into the same `Hist` record
// as the full-precision build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "hist.hpp"

namespace quorvel {

struct QuantGradHess {
    std::vector<std::int32_t> g;
    std::vector<std::int32_t> h;
    float g_scale = 1.0f;  // multiplier that turned gradients into integers
    float h_scale = 1.0f;

    bool operator==(const QuantGradHess&) const = default;
};

// g, h and count side by side for the row loop.
struct QGhcCell {
    std::int64_t g = 0;
    std::int64_t h = 0;
    std::uint32_t count = 0;
    bool operator==(const QGhcCell&) const = default;
};

// One axis of a quantised build; n_leaves * n_bins cells each, cell (l, b)
// at l * n_bins + b, n_bins being the common bin count of the build.
struct AxisQHist {
    std::vector<std::int64_t> g;
    std::vector<std::int64_t> h;
    std::vector<double> wsum;
    std::vector<std::uint32_t> count;

    static Result<AxisQHist> try_zeros(std::size_t n_leaves, std::size_t n_bins);
    bool operator==(const AxisQHist&) const = default;
};

// The accumulator of one row run of one axis.
struct AxisQHistHot {
    std::vector<QGhcCell> ghc;
    std::vector<double> wsum;

    static Result<AxisQHistHot> try_zeros(std::size_t n_leaves, std::size_t n_bins);
    bool operator==(const AxisQHistHot&) const = default;
};

// Rounds gradients and hessians to integers; reproducible from seed and round.
Result<QuantGradHess> quantize_grad_hess(GradHessView gh, std::uint64_t seed, std::uint32_t round);

Result<Hist> build_quantized_histogram(const BinnedMatrix& matrix, const QuantGradHess& qgh,
                                       std::span<const std::uint32_t> rows,
                                       std::span<const std::uint8_t> leaf_of_row, std::size_t n_leaves,
                                       std::span<const std::uint32_t> axes, std::span<const float> weights,
                                       bool skip_weight_sums);

Status add_qhot_into_qhist(AxisQHist& acc, const AxisQHistHot& hot);

}  // namespace quorvel

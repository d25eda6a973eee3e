// Checks of a fit's inputs before any training work, and the per-axis
// monotone constraint bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../../data/bin.hpp"
#include "../../error.hpp"
#include "../../model/config.hpp"
#include "../grow.hpp"
#include "../leaf.hpp"

namespace quorvel {

// The monotone constraint bytes (kMonoIncreasing, kMonoDecreasing,
// kMonoNone) are those of the leaf-value code.

// The per-fit inputs against the configuration: cell refit with monotone
// signs, interaction order/depth limits, ridge refit depth, groups, table
// budget and credibility floor. The first failure, as InvalidConfig.
Status validate_fit_request(const Config& config, const FitRequest& fit_request);

// Shape and grid consistency of a binned design: axis-indexed grids and
// provenance, column lengths, valid grids, and every bin inside its grid.
Status validate_binned_matrix(const BinnedMatrix& matrix);

// One byte per model axis from the fit's monotone map, whose names must be
// the default axis names "f{axis}".
Result<std::vector<std::uint8_t>> resolve_monotone(const FitRequest& fit_request, std::size_t n_axes);

// What every boosting loop reads of a fit's rows and axes. Its spans point
// into the buffers it owns, so it stays where it was built.
struct FitBasics {
    FitBasics() = default;
    FitBasics(const FitBasics&) = delete;
    FitBasics& operator=(const FitBasics&) = delete;

    std::span<const float> weight;  // the fit weight, or `unit_weights`
    std::vector<float> unit_weights;
    std::vector<std::uint8_t> mono_bytes;
    std::optional<std::span<const std::uint8_t>> monotone;  // absent when no axis is constrained
    std::vector<std::uint32_t> all_axes;                     // 0 .. n_axes - 1
};

// The weights (unit weights without a fit weight, which must otherwise have
// n_rows entries), the monotone bytes and the candidate axes.
Status prepare_fit_basics(FitBasics& out, const FitRequest& fit_request, const BinnedMatrix& matrix);

// The growth settings a fit keeps for every round; the loops add what they
// vary per round (round, leaf scale) and what is theirs (step cap, lambda
// rescaling, realized extent, smoothing by hessian mass).
GrowParams fit_grow_params(const Config& config, const FitRequest& fit_request,
                           std::optional<std::span<const std::uint8_t>> monotone);

// learning_rate / (1 + round · learning_rate_decay), in 64 bits.
double round_learning_rate(const Config& config, std::uint32_t round);

}  // namespace quorvel

// Checks of a fit's inputs before any training work, and the per-axis
// monotone constraint bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../../data/bin.hpp"
#include "../../error.hpp"
#include "../../model/config.hpp"
#include "../leaf.hpp"

namespace quorvel {

// The monotone constraint bytes (kMonoIncreasing, kMonoDecreasing,
// kMonoNone) are those of the leaf-value code.

// The per-fit inputs against the configuration: cell refit with monotone
// signs, interaction order/depth limits, ridge refit depth, groups, table
// budget and credibility floor. The first failure, as InvalidConfig.
Status validate_fit_spec(const Config& config, const FitSpec& fit_spec);

// Shape and grid consistency of a binned design: axis-indexed grids and
// provenance, column lengths, valid grids, and every bin inside its grid.
Status validate_binned_matrix(const BinnedMatrix& matrix);

// One byte per model axis from the fit's monotone map, whose names must be
// the default axis names "f{axis}".
Result<std::vector<std::uint8_t>> resolve_monotone(const FitSpec& fit_spec, std::size_t n_axes);

}  // namespace quorvel

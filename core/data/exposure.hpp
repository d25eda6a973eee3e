// Log-exposure offsets of a log-link fit.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "../error.hpp"

namespace quorvel {

// Every exposure finite and > 0, one per row: the check of compute_offset,
// for a caller that reads the exposures as they are.
Status check_exposure(std::span<const float> exposure, std::size_t n_rows);

// offset[i] = ln(exposure[i]) in f32; every exposure finite and > 0.
Result<std::vector<float>> compute_offset(std::span<const float> exposure, std::size_t n_rows);

}  // namespace quorvel

/*
 * Checks exposures and turns them into natural-log offsets, validating the whole column before
 * allocating the result.
 */
#include "exposure.hpp"

#include <cmath>

#include "../util/alloc.hpp"

namespace quorvel {

Status check_exposure(std::span<const float> exposure, std::size_t n_rows) {
    // compute_offset indexes exposure up to n_rows, so this match keeps its reads in bounds.
    if (exposure.size() != n_rows) return err_shape("exposure len {} != n_rows {}", exposure.size(), n_rows);
    for (const float e : exposure)
        // Rejects NaN, both zeros, negatives and infinities; subnormals pass.
        if (!(e > 0.0f && std::isfinite(e))) return err_invalid_input("exposure entries must be finite and > 0");
    return {};
}

Result<std::vector<float>> compute_offset(std::span<const float> exposure, std::size_t n_rows) {
    QM_TRY(check_exposure(exposure, n_rows));
    QM_TRY_ASSIGN(std::vector<float> out, try_alloc<float>(n_rows, "exposure offset"));
    // Checked inputs keep every result finite: 1 gives 0, the smallest subnormal about -103.3.
    for (std::size_t i = 0; i < n_rows; ++i) out[i] = std::log(exposure[i]);
    return out;
}

}  // namespace quorvel

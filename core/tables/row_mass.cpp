/*
 * Checks an optional list of per-row masses: an absent list passes, the length is compared before
 * any value is read, and the first bad row is the one reported.
 */
#include "row_mass.hpp"

#include <cmath>

namespace quorvel {

Status check_row_mass(std::string_view word, std::optional<std::span<const float>> mass, std::size_t n_rows) {
    if (!mass) return {};
    if (mass->size() != n_rows) return err_shape("{} mass len {} != n_rows {}", word, mass->size(), n_rows);
    for (std::size_t i = 0; i < mass->size(); ++i) {
        const float v = (*mass)[i];
        // -0.0 == 0.0, so both zeros pass; NaN fails both tests.
        if (!(v == 0.0f || (std::isfinite(v) && v > 0.0f)))
            return err_invalid_input("{} mass row {} must be finite and >= 0, got {}", word, i, v);
    }
    return {};
}

}  // namespace quorvel

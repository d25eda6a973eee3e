/*
 * Checks a weight vector in one pass, stopping at the first bad row; bad rows and a missing total
 * mass share one error.
 */
#include "sample_weights.hpp"

#include <cmath>

namespace quorvel {

Status check_sample_weights(std::span<const float> weights) {
    bool positive = false;
    for (const float w : weights) {
        // Negative zero passes; NaN, infinities and negatives do not.
        if (!std::isfinite(w) || w < 0.0f) return fail(sample_weights_error());
        positive = positive || w > 0.0f;
    }
    // An empty span is refused here too.
    if (!positive) return fail(sample_weights_error());
    return {};
}

QmError sample_weights_error() {
    return QmError::invalid_input("sample weights must be finite, nonnegative, and have positive total mass");
}

}  // namespace quorvel

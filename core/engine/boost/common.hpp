// Small numeric helpers shared by the boosting-loop components.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "../../util/f32_range.hpp"

namespace quorvel {

// Float-to-unsigned conversion that saturates: NaN and negatives give 0,
// values beyond the range give the largest value.
constexpr std::uint64_t saturating_u64(double v) noexcept {
    if (!(v > 0.0)) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

}  // namespace quorvel

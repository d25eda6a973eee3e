// The 32-bit range: whether a 64-bit value survives being stored or served
// as a finite 32-bit float.
#pragma once

#include <cmath>

namespace quorvel {

// The largest finite 32-bit float, widened.
inline constexpr double kF32Max = 3.4028234663852886e38;

// True when a 64-bit value can be stored as a finite 32-bit float.
inline bool representable_f32(double v) noexcept { return std::isfinite(v) && std::fabs(v) <= kF32Max; }

}  // namespace quorvel

// Poisson claim counts for the generated benchmark portfolios.
#pragma once

#include "core/util/rng.hpp"

namespace quorvel::bench {

// A Poisson(lambda) count by inversion of one uniform draw u, capped at `cap`.
inline float poisson_draw(double lambda, double u, int cap = 50) {
    return static_cast<float>(poisson_by_inversion(lambda, u, cap));
}

}  // namespace quorvel::bench

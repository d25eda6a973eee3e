// Poisson claim counts for the generated benchmark portfolios.
#pragma once

#include <cmath>

namespace quorvel::bench {

// A Poisson(lambda) count by inversion of one uniform draw u, capped at `cap`.
inline float poisson_draw(double lambda, double u, int cap = 50) {
    double prob = std::exp(-lambda), cum = prob;
    int k = 0;
    while (u > cum && k < cap) {
        ++k;
        prob *= lambda / k;
        cum += prob;
    }
    return static_cast<float>(k);
}

}  // namespace quorvel::bench

// A generated portfolio with a K-class outcome (for example a claim type)
// drawn from a softmax whose logits depend on the rating factors.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "boost_fit_fixture.hpp"
#include "core/util/rng.hpp"

namespace quorvel::testing {

struct ClassData {
    Portfolio p;
    BinnedMatrix m;
    std::vector<float> y;  // class ids as floats
    std::vector<std::string> labels;
};

// n rows, k <= 8 classes; `strength` scales every logit (0: no signal).
inline ClassData make_class_data(std::size_t n, std::size_t k, std::uint64_t seed, double strength = 1.0) {
    ClassData d;
    d.p = make_portfolio(n, seed);
    d.m = bin_portfolio(d.p);
    Pcg64 rng = qm_rng(seed, 9, 0, 0);
    const double age_w[8] = {0.0, 1.2, -0.8, 0.4, 0.9, -0.3, 0.6, -1.0};
    const double bm_w[8] = {0.0, -0.5, 0.9, 0.3, -0.7, 1.1, 0.2, -0.4};
    const double dens_w[8] = {0.0, 0.3, 0.2, -0.9, 0.5, 0.1, -0.6, 0.8};
    d.y.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double age = (d.p.cols[0][i] - 50.0) / 20.0;
        const double bm = (d.p.cols[2][i] - 10.0) / 5.0;
        const double dens = (d.p.cols[3][i] - 5.0) / 2.0;
        double e[8], total = 0.0;
        for (std::size_t c = 0; c < k; ++c) {
            e[c] = std::exp(strength * (age_w[c] * age + bm_w[c] * bm + dens_w[c] * dens));
            total += e[c];
        }
        double u = uniform_unit(rng) * total;
        std::size_t c = 0;
        while (c + 1 < k && u >= e[c]) u -= e[c++];
        d.y[i] = static_cast<float>(c);
    }
    for (std::size_t c = 0; c < k; ++c) d.labels.push_back("class " + std::to_string(c));
    return d;
}

// Class 0, 1 or 2 by the driver's age (below 40, below 60, older), shifted
// by one class where `shift` is true: a pattern and its contradiction.
inline std::vector<float> age_classes(const ClassData& d, const std::vector<bool>& shift) {
    std::vector<float> y(d.y.size());
    for (std::size_t i = 0; i < y.size(); ++i) {
        const float age = d.p.cols[0][i];
        const int base = age < 40.0f ? 0 : (age < 60.0f ? 1 : 2);
        y[i] = static_cast<float>(shift[i] ? (base + 1) % 3 : base);
    }
    return y;
}

}  // namespace quorvel::testing

/*
 * Turns predicted means into one weighted deviance total in two steps: row chunks fill a shared
 * buffer of 64-bit terms, then a serial loop adds them up. Each chunk writes just its own slots,
 * and `term` reads nothing that changes, so the chunks need no locking. A failed buffer allocation
 * returns before any row is scored.
 */
#include "mean_deviance.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "../util/alloc.hpp"
#include "../util/parallel.hpp"

namespace quorvel {

namespace {

constexpr double kMuFloor = 1e-12;

}  // namespace

double MeanDeviance::term(float y32, float p32, float w32, float e32) const noexcept {
    const double y = y32, w = w32;
    // Only a log or logit link promises a positive mean; under the identity
    // link a negative prediction is a real miss and is compared as it is.
    double mu = static_cast<double>(e32) * p32;
    if (link == Link::Log || link == Link::Logit) mu = std::max(mu, kMuFloor);
    double h = 0.0;
    switch (loss) {
    case LossId::SquaredError:
    case LossId::Softmax:
        h = (y - mu) * (y - mu);
        break;
    case LossId::Logistic: {
        const double yc = std::clamp(y, 0.0, 1.0);
        // Keeps both logs below finite when the mean reaches 0 or 1.
        const double m = std::clamp(mu, 1e-12, 0.999999999999);
        double s = 0.0;
        if (yc > 0.0) s += yc * std::log(yc / m);
        if (yc < 1.0) s += (1.0 - yc) * std::log((1.0 - yc) / (1.0 - m));
        h = 2.0 * s;
        break;
    }
    case LossId::Poisson:
        h = 2.0 * ((y > 0.0 ? y * std::log(y / mu) : 0.0) - (y - mu));
        break;
    case LossId::Gamma: {
        // A target of 0 or less gets ratio 1, so its term is 1 - 1 - log 1 = 0.
        const double r = y > 0.0 ? y / mu : 1.0;
        h = 2.0 * (r - 1.0 - std::log(r));
        break;
    }
    case LossId::Tweedie: {
        const double rho = tweedie_rho ? static_cast<double>(*tweedie_rho) : 1.5;
        const double yp = std::max(y, 0.0);
        // With rho 1.5, y = 1 and mu = 4 this gives 1 + 4 = 5; the next line adds 1 / (-0.5 · 0.5)
        // = -4, so s = 1 and h = 2.
        double s = -yp * std::pow(mu, 1.0 - rho) / (1.0 - rho) + std::pow(mu, 2.0 - rho) / (2.0 - rho);
        if (yp > 0.0) s += std::pow(yp, 2.0 - rho) / ((1.0 - rho) * (2.0 - rho));
        h = 2.0 * s;
        break;
    }
    }
    return w * h;
}

Result<double> mean_deviance_sum(const MeanDeviance& form, std::span<const float> y, std::span<const float> pred,
                                 std::span<const float> weight, std::optional<std::span<const float>> exposure,
                                 std::optional<std::span<const std::uint32_t>> rows) {
    const std::size_t n = rows ? rows->size() : y.size();
    std::vector<double> terms;
    QM_TRY(try_resize(terms, n, "graduation deviance terms"));
    each_row_chunk(n, kRowChunk, [&](std::size_t, std::size_t lo, std::size_t hi) {
        for (std::size_t k = lo; k < hi; ++k) {
            // `k` is the place in the list and `i` the row, so each listed row must lie inside all
            // the row arrays.
            const std::size_t i = rows ? (*rows)[k] : k;
            terms[k] = form.term(y[i], pred[i], weight[i], exposure ? (*exposure)[i] : 1.0f);
        }
    });
    double sum = 0.0;
    for (double t : terms) sum += t;
    return sum;
}

}  // namespace quorvel

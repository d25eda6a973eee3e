// Example job at engine level: generates a motor-frequency portfolio, bins it
// for training, and reports the binned design and the Poisson starting point
// (intercept and deviance of the constant model) with timings.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/data/bin.hpp"
#include "core/data/exposure.hpp"
#include "core/loss/objectives.hpp"
#include "core/util/rng.hpp"

using namespace quorvel;

int main() {
    const std::size_t n = 200000;
    Pcg64 rng = qm_rng(2026, 1, 0, 0);
    auto uniform = [&] { return static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53; };

    std::vector<std::vector<float>> cols(4, std::vector<float>(n));
    std::vector<float> exposure(n), y(n), w(n, 1.0f);
    for (std::size_t i = 0; i < n; ++i) {
        const double age = 18 + 70 * uniform();
        const double power = 40 + 160 * uniform();
        const double bm = std::floor(1 + 20 * uniform());
        const double density = std::exp(2 + 6 * uniform());
        cols[0][i] = static_cast<float>(age);
        cols[1][i] = uniform() < 0.02 ? NAN : static_cast<float>(power);  // some missing
        cols[2][i] = static_cast<float>(bm);
        cols[3][i] = static_cast<float>(density);
        exposure[i] = static_cast<float>(0.05 + 0.95 * uniform());
        const double rate = 0.08 * std::exp(0.6 * (age < 25) + 0.004 * (power - 100) + 0.05 * (bm - 5) +
                                            0.1 * std::log(density) - 0.5);
        // Poisson draw by inversion.
        const double lambda = rate * exposure[i];
        double p = std::exp(-lambda), cum = p, u = uniform();
        int k = 0;
        while (u > cum && k < 20) {
            ++k;
            p *= lambda / k;
            cum += p;
        }
        y[i] = static_cast<float>(k);
    }

    const auto t0 = std::chrono::steady_clock::now();
    BinConfig cfg;
    auto matrix = bin_columns(cols, std::nullopt, cfg, 2026);
    if (!matrix) {
        std::fprintf(stderr, "%s\n", matrix.error().render().c_str());
        return 1;
    }
    const auto t1 = std::chrono::steady_clock::now();
    auto offset = compute_offset(exposure, n);
    if (!offset) {
        std::fprintf(stderr, "%s\n", offset.error().render().c_str());
        return 1;
    }
    Poisson poisson;
    auto f0 = poisson.init_score(y, w, std::span<const float>(*offset));
    if (!f0) {
        std::fprintf(stderr, "%s\n", f0.error().render().c_str());
        return 1;
    }
    std::vector<float> raw(n);
    for (std::size_t i = 0; i < n; ++i) raw[i] = static_cast<float>(*f0) + (*offset)[i];
    auto dev = poisson.deviance(y, raw, w);
    if (!dev) {
        std::fprintf(stderr, "%s\n", dev.error().render().c_str());
        return 1;
    }

    std::printf("rows: %zu, axes: %zu\n", static_cast<std::size_t>(matrix->n_rows), matrix->n_axes());
    const char* names[] = {"driver_age", "power", "bonus_malus", "density"};
    for (std::size_t a = 0; a < matrix->n_axes(); ++a)
        std::printf("  %-12s %3u bins\n", names[a], static_cast<unsigned>(matrix->grids[a].n_bins));
    std::printf("binning time: %.3f s\n", std::chrono::duration<double>(t1 - t0).count());
    std::printf("poisson intercept (log rate): %.6f\n", *f0);
    std::printf("constant-model mean deviance: %.6f\n", static_cast<double>(*dev) / static_cast<double>(n));
    return 0;
}

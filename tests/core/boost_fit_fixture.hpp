// A small generated motor portfolio for end-to-end fit tests: numeric rating
// factors, exposures and Poisson claim counts drawn from a known rate, binned
// for training, plus a test set binned with the training grids.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/data/bin.hpp"
#include "core/data/exposure.hpp"
#include "core/engine/boost/tree_weights.hpp"
#include "core/loss/loss.hpp"
#include "core/util/rng.hpp"

namespace quorvel::testing {

struct Portfolio {
    std::vector<std::vector<float>> cols;  // raw factor values, one list per factor
    std::vector<float> exposure;
    std::vector<float> y;
};

// n policies with four factors (one with missing values); claims are Poisson
// with a rate that depends on every factor and one interaction.
inline Portfolio make_portfolio(std::size_t n, std::uint64_t seed) {
    Pcg64 rng = qm_rng(seed, 7, 0, 0);
    auto uniform = [&] { return uniform_unit(rng); };
    Portfolio p;
    p.cols.assign(4, std::vector<float>(n));
    p.exposure.resize(n);
    p.y.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double age = 18 + 70 * uniform();
        const double power = 40 + 160 * uniform();
        const double bm = std::floor(1 + 20 * uniform());
        const double density = 2 + 6 * uniform();
        p.cols[0][i] = static_cast<float>(age);
        p.cols[1][i] = uniform() < 0.03 ? NAN : static_cast<float>(power);
        p.cols[2][i] = static_cast<float>(bm);
        p.cols[3][i] = static_cast<float>(density);
        p.exposure[i] = static_cast<float>(0.1 + 0.9 * uniform());
        const double young = age < 25 ? 1.0 : 0.0;
        const double log_rate = -2.0 + 0.7 * young + 0.004 * (power - 100) + 0.06 * (bm - 5) + 0.15 * density +
                                0.4 * young * (power > 120 ? 1.0 : 0.0);
        const double lambda = std::exp(log_rate) * p.exposure[i];
        p.y[i] = static_cast<float>(poisson_by_inversion(lambda, uniform(), 30));
    }
    return p;
}

inline BinnedMatrix bin_portfolio(const Portfolio& p, std::uint8_t max_bin = 64) {
    BinConfig cfg;
    cfg.max_bin = max_bin;
    return *bin_columns(p.cols, std::nullopt, cfg, 11);
}

// The same factors binned with another matrix's grids.
inline BinnedMatrix bin_like(const Portfolio& p, const BinnedMatrix& like) {
    BinnedMatrix m;
    m.grids = like.grids;
    m.provenance = like.provenance;
    for (std::size_t a = 0; a < p.cols.size(); ++a) m.data.push_back(*bin_values(p.cols[a], like.grids[a]));
    m.n_rows = static_cast<std::uint32_t>(p.y.size());
    return m;
}

// Mean Poisson deviance of a tree list on a matrix, exposures as offsets.
inline double mean_deviance(const Loss& loss, const BinnedMatrix& m, const Portfolio& p, float f0,
                            std::span<const WeightedTree> trees) {
    const std::vector<float> off = *compute_offset(p.exposure, p.y.size());
    const std::vector<float> raw = *raw_from_tree_alphas_kept(std::span<const float>(off), m, trees, f0, std::nullopt);
    const std::vector<float> w(p.y.size(), 1.0f);
    return static_cast<double>(*loss.deviance(p.y, raw, w)) / static_cast<double>(p.y.size());
}

// "ok", or the rendered error of a result.
template <class R>
std::string err(const R& r) {
    return r ? "ok" : r.error().render();
}

// Depth 2 over age (axis 0) and bonus-malus (axis 2).
inline ObliviousTree small_tree(std::vector<float> leaves) {
    ObliviousTree t;
    t.splits = {Split{0, 20, false}, Split{2, 8, true}};
    leaves.resize(8, 0.0f);
    t.leaves = std::move(leaves);
    t.depth = 2;
    return t;
}

}  // namespace quorvel::testing

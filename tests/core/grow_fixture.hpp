// Small random binned designs for the histogram, split and growth tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include <tbb/task_arena.h>

#include "core/data/bin.hpp"
#include "core/engine/grow.hpp"
#include "core/util/rng.hpp"

namespace quorvel::testing {

// Deterministic stream for test data.
struct TestRng {
    Pcg64 gen;
    explicit TestRng(std::uint64_t seed) : gen(pcg64_seed_from_u64(seed)) {}
    std::uint64_t next() { return gen.next_u64(); }
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    float uniform(float lo, float hi) { return lo + static_cast<float>(unit()) * (hi - lo); }
};

struct GH {
    std::vector<float> g;
    std::vector<float> h;
};

// A matrix whose axis a has grid n_bins bins[a % bins.size()] and uniform bytes.
inline BinnedMatrix random_matrix(std::uint32_t n_rows, std::size_t n_axes, std::vector<std::uint16_t> bins,
                                  std::uint64_t seed) {
    TestRng rng(seed);
    BinnedMatrix m;
    m.n_rows = n_rows;
    for (std::size_t a = 0; a < n_axes; ++a) {
        BorderGrid grid;
        grid.n_bins = bins[a % bins.size()];
        for (std::uint16_t b = 0; b + 2 < grid.n_bins; ++b) grid.borders.push_back(static_cast<float>(b));
        std::vector<std::uint8_t> col(n_rows);
        for (auto& c : col) c = static_cast<std::uint8_t>(rng.below(grid.n_bins));
        m.data.push_back(std::move(col));
        m.grids.push_back(std::move(grid));
        m.provenance.push_back(AxisProvenance{FeatureId{static_cast<std::uint32_t>(a)}, AxisKind::numeric()});
    }
    return m;
}

inline GH random_gh(std::size_t n, std::uint64_t seed) {
    TestRng rng(seed);
    GH gh;
    gh.g.resize(n);
    gh.h.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        gh.g[i] = rng.uniform(-1.0f, 1.0f);
        gh.h[i] = rng.uniform(0.05f, 1.0f);
    }
    return gh;
}

inline std::vector<float> random_weights(std::size_t n, std::uint64_t seed) {
    TestRng rng(seed);
    std::vector<float> w(n);
    for (auto& x : w) x = rng.uniform(0.5f, 2.0f);
    return w;
}

inline std::vector<std::uint32_t> all_rows(std::size_t n) {
    std::vector<std::uint32_t> r(n);
    for (std::size_t i = 0; i < n; ++i) r[i] = static_cast<std::uint32_t>(i);
    return r;
}

template <class T, class A>
bool same_bits(const std::vector<T, A>& a, const std::vector<T, A>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

template <class F>
auto with_threads(int n, F&& f) {
    tbb::task_arena arena(n);
    return arena.execute(f);
}

// Growth settings with a small ridge next to the test signals.
inline GrowParams base_params() {
    GrowParams p;
    // A split costs about lambda * mean^2 per leaf; keep it small next to the signals.
    p.lambda = 0.01;
    p.leaf_scale = 0.1;
    p.unweighted = true;
    p.max_order = 3;
    p.max_depth = 3;
    return p;
}

// Gradients that reward splitting axis 0 at bin 100 most, then axis 1 at
// bin 50, then axis 2 at bin 30 (plus small noise).
inline GH signal_gh(const BinnedMatrix& m, std::uint64_t seed, double w0 = 2.0, double w1 = 1.0, double w2 = 0.5,
             double noise = 0.1) {
    TestRng rng(seed);
    GH gh;
    for (std::uint32_t r = 0; r < m.n_rows; ++r) {
        double s = 0.0;
        s += w0 * (m.data[0][r] != 0 && m.data[0][r] <= 100 ? 1.0 : -1.0);
        s += w1 * (m.data[1][r] != 0 && m.data[1][r] <= 50 ? 1.0 : -1.0);
        s += w2 * (m.data[2][r] > 30 ? 1.0 : -1.0);
        gh.g.push_back(static_cast<float>(-s + noise * (rng.unit() - 0.5)));
        gh.h.push_back(1.0f);
    }
    return gh;
}

inline Result<std::optional<GrowResult>> grow(const BinnedMatrix& m, const GH& gh, std::span<const std::uint32_t> rows,
                                       std::span<const std::uint32_t> axes, const GrowParams& p,
                                       std::span<const float> w = {}, HurdleReference ref = {}) {
    return grow_oblivious_tree_with_leaf_map(m, gh, rows, axes, p, ref, w);
}

// A random leaf for each of n rows.
inline std::vector<std::uint8_t> random_leaves(std::size_t n, std::size_t n_leaves, std::uint64_t seed) {
    TestRng rng(seed);
    std::vector<std::uint8_t> leaf(n);
    for (auto& l : leaf) l = static_cast<std::uint8_t>(rng.below(static_cast<std::uint32_t>(n_leaves)));
    return leaf;
}

}  // namespace quorvel::testing

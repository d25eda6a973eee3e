// Held-out folds over the hand-built tables bank: rows binned on the model
// grids and targets made from a chosen part of the bank, so that the effects
// outside it only add noise to the held-out deviance.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <tbb/task_arena.h>

#include "core/prune/path.hpp"
#include "core/engine/retention.hpp"
#include "core/tables/bank_scorer.hpp"
#include "tables_fixture.hpp"

namespace quorvel::testing {

struct FoldRows {
    BinnedMatrix m;
    std::vector<float> y, w, offset;
};

// Rows whose targets are the scores of `truth` (a keep-set of the bank).
inline FoldRows truth_rows(const TablesFixture& fx, std::span<const FeatureSet> truth, std::uint32_t n,
                           std::uint64_t seed, double noise = 0.0) {
    FoldRows r;
    r.m = random_matrix(fx, n, seed);
    const TableBank t = retain_tables(fx.bank, truth);
    std::vector<double> s(n);
    EXPECT_TRUE(score_bank_binned(t, CatEncoderStore{}, r.m, s));
    Draws d{seed + 1000};
    for (double v : s) r.y.push_back(static_cast<float>(v + noise * d.value()));
    r.w.assign(n, 1.0f);
    return r;
}

inline std::vector<PruneFold> views(const std::vector<FoldRows>& rows) {
    std::vector<PruneFold> out;
    for (const FoldRows& r : rows)
        out.push_back({&r.m, r.y, r.w, r.offset.empty() ? std::nullopt : std::optional<std::span<const float>>(r.offset)});
    return out;
}

// The table's values times k.
inline EffectTable scaled(EffectTable t, double k) {
    const std::vector<std::uint64_t> shape = t.values.shape_u64();
    std::vector<std::uint64_t> c(shape.size());
    for (std::uint64_t i = 0; i < t.values.len(); ++i) {
        std::uint64_t rest = i;
        for (std::size_t a = shape.size(); a-- > 0;) {
            c[a] = rest % shape[a];
            rest /= shape[a];
        }
        (void)t.values.set(c, *t.values.at(c) * k);
    }
    return t;
}

// The fixture's grids and three more axes, with a bank for Poisson walks:
// mains of some size, every pair and triple small (two triples factored),
// so that most removals barely move a held-out deviance.
inline TablesFixture small_effects_fixture() {
    TablesFixture fx = make_tables_fixture();
    constexpr std::uint32_t kAxes = 8;
    for (std::uint32_t a = 5; a < kAxes; ++a) {
        fx.grids.push_back(grid_of(range_borders(0.0f, a - 2)));
        fx.bank.merged_grids.push_back(fx.grids.back());
        fx.provenance.push_back({FeatureId{a}, AxisKind::numeric()});
    }
    fx.bank.tables.clear();
    fx.bank.factored.clear();
    Draws d{11};
    for (std::uint32_t a = 0; a < kAxes; ++a) fx.bank.tables.push_back(scaled(fx.dense_table({a}, d), 0.1));
    for (std::uint32_t a = 0; a < kAxes; ++a)
        for (std::uint32_t b = a + 1; b < kAxes; ++b)
            fx.bank.tables.push_back(scaled(fx.dense_table({a, b}, d), 0.01));
    for (std::uint32_t a = 0; a < kAxes; ++a)
        for (std::uint32_t b = a + 1; b < kAxes; ++b)
            for (std::uint32_t c = b + 1; c < kAxes; ++c) {
                if ((a == 0 && b == 3 && c == 4) || (a == 1 && b == 2 && c == 4)) continue;
                fx.bank.tables.push_back(scaled(fx.dense_table({a, b, c}, d), 0.005));
            }
    for (auto [ids, boxes] : {std::pair{std::vector<std::uint32_t>{0, 3, 4}, 70}, {{1, 2, 4}, 5}}) {
        FactoredEffect f = fx.factored(ids, static_cast<std::size_t>(boxes), d);
        for (FactoredBox& b : f.boxes)
            for (double& p : b.p) p *= 0.001;
        fx.bank.factored.push_back(std::move(f));
    }
    return fx;
}

// Counts of a quarter around the exponentiated mains and pair {0, 4}.
inline FoldRows count_rows(const TablesFixture& fx, std::uint32_t n, std::uint64_t seed) {
    const std::vector<FeatureSet> truth{FeatureSet{0}, FeatureSet{1}, FeatureSet{2}, FeatureSet{0, 4}};
    FoldRows f = truth_rows(fx, truth, n, seed, 0.25);
    for (float& y : f.y) y = std::round(std::exp(y - 1.0f) * 4.0f) / 4.0f;
    return f;
}

template <class F>
auto in_arena(int threads, F&& f) {
    tbb::task_arena arena(threads);
    return arena.execute(std::forward<F>(f));
}

inline bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

}  // namespace quorvel::testing

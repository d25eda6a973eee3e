#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>

#include "core/engine/leaf.hpp"
#include "core/engine/split.hpp"

using namespace quorvel;

namespace {

struct Cell {
    std::size_t leaf, axis, bin;
    double g, h;
    std::uint32_t count = 1;
};

Hist make_hist(std::size_t n_leaves, std::size_t n_axes, std::size_t n_bins, std::initializer_list<Cell> cells) {
    Hist hist = *Hist::try_zeros(n_leaves, n_axes, n_bins);
    for (const Cell& c : cells) {
        const auto i = hist.cell(c.leaf, c.axis, c.bin);
        hist.g[i] = c.g;
        hist.h[i] = c.h;
        hist.count[i] = c.count;
        hist.wsum[i] = c.count;
    }
    return hist;
}

SplitRules rules_with_lambda(double lambda) {
    SplitRules r;
    r.lambda = lambda;
    return r;
}

// One leaf, present bins 1..3 (no missing rows): splitting after bin 2 gives
// 16/3 + 16/3 - 0 over two, the best; bin 3 is never a threshold.
Hist three_bin_hist(std::size_t n_axes = 1) {
    Hist h = *Hist::try_zeros(1, n_axes, 4);
    for (std::size_t a = 0; a < n_axes; ++a) {
        const double g[4] = {0.0, -2.0, -2.0, 4.0};
        const double hh[4] = {0.0, 1.0, 1.0, 2.0};
        for (std::size_t b = 0; b < 4; ++b) {
            h.g[h.cell(0, a, b)] = g[b];
            h.h[h.cell(0, a, b)] = hh[b];
            h.count[h.cell(0, a, b)] = b == 0 ? 0 : 1;
        }
    }
    return h;
}

std::optional<ScoredCandidate> score(const Hist& hist, std::vector<std::uint32_t> axes, std::vector<std::size_t> nb,
                                     const SplitRules& rules, std::optional<double> hurdle = std::nullopt) {
    LevelScoreInputs in{hist, axes, nb, 0, hurdle, std::nullopt, std::nullopt, std::nullopt};
    auto r = best_level_split_scored(in, rules);
    EXPECT_TRUE(r) << r.error().render();
    return r ? *r : std::nullopt;
}

}  // namespace

TEST(SplitScore, LeafScore) {
    EXPECT_DOUBLE_EQ(leaf_score(-4.0, 1.0, 1.0, 0.0, std::nullopt), 8.0);  // G^2 / (H + lambda)
    EXPECT_EQ(leaf_score(3.0, -2.0, 1.0, 0.0, std::nullopt), 0.0);        // D <= 0
    EXPECT_DOUBLE_EQ(leaf_score(-3.0, 1.0, 1.0, 1.0, std::nullopt), 2.0);  // soft threshold to -2
    // With a cap the clamped step bounds the score by 2|T|cap - D cap^2.
    EXPECT_DOUBLE_EQ(leaf_score(-10.0, 1.0, 0.0, 0.0, 0.5), 2 * 10 * 0.5 - 0.25);
}

TEST(SplitScore, PicksTheBestThresholdWithTieBreaks) {
    auto best = score(three_bin_hist(), {7}, {3}, rules_with_lambda(1.0));
    ASSERT_TRUE(best);
    EXPECT_EQ(best->axis, 7u);
    EXPECT_EQ(best->bin_le, 2);
    EXPECT_FALSE(best->missing_left);  // no missing rows: both directions tie, false wins
    EXPECT_NEAR(best->gain, 16.0 / 3.0, 1e-12);
    EXPECT_EQ(best->score, best->gain);

    // Two identical axes: the earlier list position wins.
    auto two = score(three_bin_hist(2), {9, 4}, {3, 3}, rules_with_lambda(1.0));
    ASSERT_TRUE(two);
    EXPECT_EQ(two->axis, 9u);

    // Equal gains at thresholds 1 and 2 (bin 2 is empty): the smaller wins.
    const Hist gap = make_hist(1, 1, 4, {{0, 0, 1, -2.0, 1.0}, {0, 0, 3, 2.0, 1.0}});
    auto g = score(gap, {0}, {3}, rules_with_lambda(1.0));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->bin_le, 1);
    EXPECT_FALSE(g->missing_left);
}

TEST(SplitScore, MissingVersusPresentIsACandidate) {
    const Hist h = make_hist(1, 1, 3, {{0, 0, 0, -4.0, 1.0}, {0, 0, 1, 2.0, 1.0}, {0, 0, 2, 2.0, 1.0}});
    auto best = score(h, {0}, {2}, rules_with_lambda(1.0));
    ASSERT_TRUE(best);
    EXPECT_EQ(best->bin_le, 0);
    EXPECT_TRUE(best->missing_left);
    EXPECT_NEAR(best->gain, 0.5 * (8.0 + 16.0 / 3.0), 1e-12);
}

TEST(SplitScore, RejectionRules) {
    // Zero gain is not above a zero floor; an axis without present bins is skipped.
    const Hist flat = make_hist(1, 1, 4, {{0, 0, 1, 0.0, 1.0}, {0, 0, 2, 0.0, 1.0}, {0, 0, 3, 0.0, 1.0}});
    EXPECT_FALSE(score(flat, {0}, {3}, rules_with_lambda(1.0)));
    EXPECT_FALSE(score(three_bin_hist(), {0}, {0}, rules_with_lambda(1.0)));
    // min_split_gain and the hurdle compare against the raw gain.
    SplitRules floor = rules_with_lambda(1.0);
    floor.min_split_gain = 16.0 / 3.0;
    EXPECT_FALSE(score(three_bin_hist(), {0}, {3}, floor));
    EXPECT_FALSE(score(three_bin_hist(), {0}, {3}, rules_with_lambda(1.0), 5.4));
    auto passed = score(three_bin_hist(), {0}, {3}, rules_with_lambda(1.0), 5.0);
    ASSERT_TRUE(passed);
    EXPECT_EQ(passed->bin_le, 2);
}

// Leaf 1 keeps all its rows in bin 1, so every split leaves one of its
// children empty: refused at depth 3, allowed from depth 4 on.
TEST(SplitScore, CredibilityFloorsAndEmptyChildren) {
    const Hist h = make_hist(2, 1, 3, {{0, 0, 1, -2.0, 1.0}, {0, 0, 2, 2.0, 1.0}, {1, 0, 1, -1.0, 1.0}});
    SplitRules r = rules_with_lambda(1.0);
    r.min_data_in_leaf = 1;
    r.max_depth = 3;
    const std::vector<std::uint32_t> axes = {0};
    const std::vector<std::size_t> nb = {2};
    const LevelScoreInputs in{h, axes, nb, 1, {}, {}, {}, {}};
    auto shallow = best_level_split_scored(in, r);
    ASSERT_TRUE(shallow);
    EXPECT_FALSE(*shallow);
    r.max_depth = 4;
    auto deep = best_level_split_scored(in, r);
    ASSERT_TRUE(deep && *deep);
    EXPECT_EQ((*deep)->bin_le, 1);
    // A hessian floor above a side's hessian sum refuses it even at depth 4.
    r.min_sum_hessian_in_leaf = 1.5;
    auto hess = best_level_split_scored(in, r);
    ASSERT_TRUE(hess);
    EXPECT_FALSE(*hess);
}

TEST(SplitScore, NoiseChangesTheScoreNotTheGain) {
    SplitRules r = rules_with_lambda(1.0);
    r.random_strength = 0.5;
    r.seed = 42;
    r.round = 3;
    auto a = score(three_bin_hist(), {0}, {3}, r);
    auto b = score(three_bin_hist(), {0}, {3}, r);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    const SplitNoise noise{42, 0, 0.5, 3};
    EXPECT_EQ(a->score, a->gain * 1.0 + noise.adjustment(0, a->bin_le, a->missing_left));
    // The amplitude decays as 1 / sqrt(round + 1).
    for (std::uint32_t t = 0; t < 200; ++t) {
        EXPECT_LE(std::fabs(noise.adjustment(t, static_cast<std::uint8_t>(t), t % 2)), 0.5 / 2.0);
    }
    EXPECT_NE(noise.adjustment(0, 1, false), noise.adjustment(0, 1, true));
}

TEST(SplitScore, BudgetMultipliersRankByRealizedThresholds) {
    // Threshold 1 is realized (multiplier 1), threshold 2 is new (0.1):
    // 1.5 beats 16/3 * 0.1, and the winner keeps its raw gain.
    const Hist h = three_bin_hist();
    const std::vector<std::uint32_t> axes = {0};
    const std::vector<std::size_t> nb = {3};
    const std::vector<MultiplierPair> pairs = {{1.0, 0.1}};
    ThresholdSet realized;
    realized.insert(1);
    const std::vector<ThresholdSet> bitmaps = {realized};
    LevelScoreInputs in{h, axes, nb, 0, std::nullopt, std::span<const MultiplierPair>(pairs),
                        std::span<const ThresholdSet>(bitmaps), std::nullopt};
    auto best = best_level_split_scored(in, rules_with_lambda(1.0));
    ASSERT_TRUE(best && *best);
    EXPECT_EQ((*best)->bin_le, 1);
    EXPECT_NEAR((*best)->gain, 1.5, 1e-12);
    // Without bitmaps the existing-threshold multiplier applies everywhere.
    in.realized = std::nullopt;
    auto plain = best_level_split_scored(in, rules_with_lambda(1.0));
    ASSERT_TRUE(plain && *plain);
    EXPECT_EQ((*plain)->bin_le, 2);
}

// The low side of the natural split has the larger leaf value: an increasing
// constraint refuses it (leaving nothing), a decreasing one accepts it.
TEST(SplitScore, MonotoneConstraintFiltersCandidates) {
    const Hist h = three_bin_hist();
    const std::vector<std::uint32_t> axes = {0};
    const std::vector<std::size_t> nb = {3};
    for (std::uint8_t byte : {kMonoIncreasing, kMonoDecreasing, kMonoNone}) {
        const std::vector<std::uint8_t> axis_bytes = {byte};
        LevelScoreInputs in{h, axes, nb, 0, std::nullopt, std::nullopt, std::nullopt,
                            MonotoneContext{{}, {}, axis_bytes}};
        auto best = best_level_split_scored(in, rules_with_lambda(1.0));
        ASSERT_TRUE(best);
        if (byte == kMonoIncreasing) {
            EXPECT_FALSE(*best);
        } else {
            ASSERT_TRUE(*best);
            EXPECT_EQ((*best)->bin_le, 2);
        }
    }
}

TEST(SplitScore, CandidateMonotoneCheck) {
    const std::vector<std::uint8_t> inc = {kMonoIncreasing};
    auto ok = [&](std::array<double, 2> v, std::array<bool, 2> reach) {
        auto r = candidate_monotone_ok(v, 1, inc, reach);
        EXPECT_TRUE(r);
        return r && *r;
    };
    EXPECT_TRUE(ok({2.0, 1.0}, {true, true}));  // high side (leaf 0) above the low side
    EXPECT_TRUE(ok({1.0, 1.0}, {true, true}));
    EXPECT_FALSE(ok({1.0, 2.0}, {true, true}));
    EXPECT_FALSE(ok({NAN, 1.0}, {true, true}));  // NaN never passes a comparison
    EXPECT_TRUE(ok({1.0, 2.0}, {true, false}));  // an unreachable partner is not compared
    const std::array<double, 3> three = {1.0, 2.0, 3.0};
    const std::array<bool, 3> flags = {true, true, true};
    auto bad = candidate_monotone_ok(three, 1, inc, flags);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().render(), "internal bug: monotone candidate shape mismatch");
}

// Enough axes for the scorer to run them in parallel: identical axes tie and
// the first listed still wins, at any thread count.
TEST(SplitScore, TiesAcrossManyAxesKeepTheFirst) {
    const std::size_t n_axes = 80, n_bins = 255;
    Hist h = *Hist::try_zeros(2, n_axes, n_bins);
    for (std::size_t a = 0; a < n_axes; ++a) {
        for (std::size_t l = 0; l < 2; ++l) {
            for (std::size_t b = 1; b < n_bins; ++b) {
                const auto c = h.cell(l, a, b);
                h.g[c] = std::sin(static_cast<double>(b * (l + 3)));
                h.h[c] = 1.0;
                h.count[c] = 1;
            }
        }
    }
    std::vector<std::uint32_t> axes(n_axes);
    for (std::size_t a = 0; a < n_axes; ++a) axes[a] = static_cast<std::uint32_t>(1000 - a);
    const std::vector<std::size_t> nb(n_axes, n_bins - 1);
    const LevelScoreInputs in{h, axes, nb, 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    for (int threads : {1, 8}) {
        tbb::task_arena arena(threads);
        auto best = arena.execute([&] { return best_level_split_scored(in, rules_with_lambda(1.0)); });
        ASSERT_TRUE(best && *best);
        EXPECT_EQ((*best)->axis, 1000u);
    }
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "core/engine/grow.hpp"
#include "core/engine/scan.hpp"
#include "core/util/profiler.hpp"
#include "grow_fixture.hpp"

namespace engine_grow_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Signals on the first six axes with decreasing strength, so that every
// level of a depth-6 tree has a real split to find.
GH rich_gh(const BinnedMatrix& m, std::uint64_t seed) {
    TestRng rng(seed);
    const double weight[6] = {2.0, 1.5, 1.0, 0.8, 0.6, 0.5};
    GH gh;
    for (std::uint32_t r = 0; r < m.n_rows; ++r) {
        double s = 0.0;
        for (std::size_t a = 0; a < 6; ++a) {
            const std::uint8_t b = m.data[a][r];
            s += weight[a] * (b != 0 && b <= m.grids[a].n_bins / 3 ? 1.0 : -1.0);
        }
        gh.g.push_back(static_cast<float>(-s + 0.5 * (rng.unit() - 0.5)));
        gh.h.push_back(static_cast<float>(0.5 + rng.unit()));
    }
    return gh;
}

std::set<std::uint32_t> raw_features(const ObliviousTree& t, const BinnedMatrix& m) {
    std::set<std::uint32_t> out;
    for (const auto& s : t.splits) out.insert(m.provenance[s.axis].raw.value);
    return out;
}

void expect_same_result(const GrowResult& a, const GrowResult& b) {
    EXPECT_EQ(a.tree.splits, b.tree.splits);
    EXPECT_EQ(a.tree.depth, b.tree.depth);
    EXPECT_TRUE(same_bits(a.tree.leaves, b.tree.leaves));
    EXPECT_TRUE(same_bits(a.leaf_map, b.leaf_map));
    EXPECT_EQ(std::memcmp(&a.root_gain, &b.root_gain, sizeof(double)), 0);
}

}  // namespace

// The same tree, bit for bit, from 1 and 8 threads, below and above the
// chunk threshold, in full precision and quantised, with every option on.
TEST(Grow, IndependentOfThreadCount) {
    for (std::uint32_t n : {20000u, 150000u}) {
        const auto m = random_matrix(n, 12, {255, 7, 40, 255, 2}, 101);
        const auto gh = rich_gh(m, 102);
        const auto w = random_weights(n, 103);
        TestRng rng(104);
        std::vector<std::uint32_t> rows;
        for (std::uint32_t r = 0; r < n; ++r) {
            if (rng.unit() < 0.8) rows.push_back(r);
        }
        const auto axes = all_rows(12);
        auto extent = *RealizedExtent::try_new(12);
        ASSERT_TRUE(extent.record_tree(std::vector<Split>{{0, 100, false}, {3, 7, true}}, m.provenance));
        const std::vector<std::uint8_t> mono = {kMonoNone, kMonoDecreasing, kMonoIncreasing};
        for (bool quantized : {false, true}) {
            SCOPED_TRACE(::testing::Message() << n << " rows, quantized " << quantized);
            GrowParams p = base_params();
            p.max_depth = 6;
            p.max_order = 6;
            p.quantized = quantized;
            p.unweighted = false;
            p.credibility.min_data_in_leaf = 5;
            p.credibility.path_smooth = 2.0f;
            p.random_strength = 0.05;
            p.seed = 9;
            p.round = 4;
            p.table_budget = TableBudgetPenalty{0.5, 20000, 2.0};
            p.realized_extent = &extent;
            p.monotone = std::span<const std::uint8_t>(mono);
            p.max_delta_step = 0.8;
            auto one = with_threads(1, [&] { return grow(m, gh, rows, axes, p, w); });
            auto many = with_threads(8, [&] { return grow(m, gh, rows, axes, p, w); });
            ASSERT_TRUE(one && many);
            ASSERT_TRUE(*one && *many);
            EXPECT_EQ((*one)->tree.depth, 6);
            expect_same_result(**one, **many);
        }
    }
}

// The leaf map agrees with the tree's own lookup, rows outside the list keep
// 0, and the leaf values are the Newton steps of the listed rows.
TEST(Grow, LeafMapAndLeafValues) {
    const std::uint32_t n = 5000;
    const auto m = random_matrix(n, 4, {255}, 111);
    const auto gh = signal_gh(m, 112);
    std::vector<std::uint32_t> rows;
    for (std::uint32_t r = 0; r < n; r += 2) rows.push_back(r);
    const auto axes = all_rows(4);
    const GrowParams p = base_params();
    auto res = grow(m, gh, rows, axes, p);
    ASSERT_TRUE(res && *res);
    const GrowResult& g = **res;
    auto cols = tree_split_columns(g.tree.splits, m.data);
    ASSERT_TRUE(cols);
    for (std::uint32_t r = 0; r < n; ++r) {
        if (r % 2 == 1) {
            EXPECT_EQ(g.leaf_map[r], 0);
        } else {
            EXPECT_EQ(g.leaf_map[r], *tree_leaf_index_for_row_with_columns(g.tree.splits, *cols, r));
        }
    }
    auto want = leaf_values(gh, rows, g.leaf_map, leaf_step(p), g.tree.depth);
    ASSERT_TRUE(want);
    EXPECT_EQ(g.tree.leaves, *want);
    // The root split is the strongest signal: axis 0 near bin 100.
    EXPECT_EQ(g.tree.splits[0].axis, 0u);
    EXPECT_NEAR(g.tree.splits[0].bin_le, 100, 2);
}

// Without a hurdle every level with room takes a new raw feature; with the
// raw set full only reuse axes are scanned, and the tree may stop early.
TEST(Grow, InteractionOrderAndReuse) {
    const std::uint32_t n = 8000;
    const auto m = random_matrix(n, 5, {255}, 121);
    const auto gh = signal_gh(m, 122, 3.0, 0.2, 0.1);  // axis 0 dominates: reuse would score higher
    const auto rows = all_rows(n);
    const auto axes = all_rows(5);
    auto three = grow(m, gh, rows, axes, base_params());
    ASSERT_TRUE(three && *three);
    EXPECT_EQ(raw_features((*three)->tree, m).size(), 3u);

    GrowParams one = base_params();
    one.max_order = 1;
    auto reuse = grow(m, gh, rows, axes, one);
    ASSERT_TRUE(reuse && *reuse);
    EXPECT_EQ(raw_features((*reuse)->tree, m), std::set<std::uint32_t>{0});

    // A single splittable 2-bin axis (missing versus present) splits once;
    // splitting it again gains nothing, so the tree stops at depth 1.
    BinnedMatrix two = random_matrix(n, 1, {2}, 123);
    GH g2;
    for (std::uint32_t r = 0; r < n; ++r) {
        g2.g.push_back(two.data[0][r] == 0 ? -1.0f : 1.0f);
        g2.h.push_back(1.0f);
    }
    auto stop = grow(two, g2, rows, std::vector<std::uint32_t>{0}, one);
    ASSERT_TRUE(stop && *stop);
    EXPECT_EQ((*stop)->tree.depth, 1);
    EXPECT_TRUE((*stop)->tree.splits[0].missing_left);
    EXPECT_EQ((*stop)->tree.leaves.size(), 8u);
}

// A new-feature candidate and a reuse candidate with equal scores: the reuse
// candidate wins (axis 2 is a second channel of raw feature 0 and a copy of
// axis 1's column).
TEST(Grow, EqualScoresPreferReuse) {
    const std::uint32_t n = 6000;
    BinnedMatrix m = random_matrix(n, 3, {255}, 131);
    m.data[2] = m.data[1];
    m.provenance[2] = AxisProvenance{FeatureId{0}, AxisKind::categorical(TsEncodingId{1})};
    const auto gh = signal_gh(m, 132, 3.0, 1.0, 0.0);
    GrowParams p = base_params();
    p.interaction_gain_hurdle = 1e-12;  // a hurdle makes growth scan both sets
    auto res = grow(m, gh, all_rows(n), all_rows(3), p);
    ASSERT_TRUE(res && *res);
    ASSERT_GE((*res)->tree.depth, 2);
    EXPECT_EQ((*res)->tree.splits[0].axis, 0u);
    EXPECT_EQ((*res)->tree.splits[1].axis, 2u);
}

TEST(Grow, AllowedGroupsLimitInteractions) {
    const std::uint32_t n = 6000;
    const auto m = random_matrix(n, 3, {255}, 141);
    // Axis 2 is the second-strongest signal, but groups {0, 1} and {2} keep it
    // out of any tree that split on raw feature 0.
    const auto gh = signal_gh(m, 142, 3.0, 0.3, 1.0);
    const std::vector<std::vector<FeatureId>> groups = {{FeatureId{0}, FeatureId{1}}, {FeatureId{2}}};
    GrowParams p = base_params();
    p.groups = std::span<const std::vector<FeatureId>>(groups);
    auto res = grow(m, gh, all_rows(n), all_rows(3), p);
    ASSERT_TRUE(res && *res);
    EXPECT_EQ((*res)->tree.splits[0].axis, 0u);
    EXPECT_EQ(raw_features((*res)->tree, m), (std::set<std::uint32_t>{0, 1}));
    // An empty group list admits nothing new after the root... and nothing at all.
    const std::vector<std::vector<FeatureId>> none;
    p.groups = std::span<const std::vector<FeatureId>>(none);
    auto empty = grow(m, gh, all_rows(n), all_rows(3), p);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty);
}

TEST(Grow, NoTreeAndBadDepth) {
    const std::uint32_t n = 500;
    const auto m = random_matrix(n, 3, {255}, 151);
    GH zero{std::vector<float>(n, 0.0f), std::vector<float>(n, 1.0f)};
    auto none = grow(m, zero, all_rows(n), all_rows(3), base_params());
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // A 2-bin axis whose column holds no missing value is never a candidate.
    BinnedMatrix flat = random_matrix(n, 1, {2}, 152);
    std::fill(flat.data[0].begin(), flat.data[0].end(), 1);
    const auto gh = random_gh(n, 153);
    auto skipped = grow(flat, gh, all_rows(n), std::vector<std::uint32_t>{0}, base_params());
    ASSERT_TRUE(skipped);
    EXPECT_FALSE(*skipped);
    for (std::uint8_t d : {2, 9}) {
        GrowParams p = base_params();
        p.max_depth = d;
        auto bad = grow(m, gh, all_rows(n), all_rows(3), p);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().render(), format("invalid config: max_depth must be in 3..=8, got {}", d));
    }
}

// The fit works out which axes can split once; the list must agree with the
// per-tree check (two-bin axes: all present, all missing, mixed) and grow
// the same tree, and a list of the wrong length falls back to the check.
TEST(Grow, SplittableAxesOncePerFit) {
    const std::uint32_t n = 3000;
    BinnedMatrix m = random_matrix(n, 5, {255, 2, 2, 2, 40}, 171);
    std::fill(m.data[1].begin(), m.data[1].end(), 1);  // two bins, nothing missing
    std::fill(m.data[2].begin(), m.data[2].end(), 0);  // two bins, all missing
    auto known = splittable_axes(m);
    ASSERT_TRUE(known);
    EXPECT_EQ(*known, (std::vector<std::uint8_t>{1, 0, 0, 1, 1}));
    GH gh = random_gh(n, 172);
    for (std::uint32_t r = 0; r < n; ++r) gh.g[r] += m.data[3][r] == 0 ? 2.0f : -2.0f;
    GrowParams p = base_params();
    auto fresh = grow(m, gh, all_rows(n), all_rows(5), p);
    const std::vector<std::uint8_t> short_list{1, 1};
    for (std::span<const std::uint8_t> list : {std::span<const std::uint8_t>(*known), std::span(short_list)}) {
        p.splittable = list;
        auto cached = grow(m, gh, all_rows(n), all_rows(5), p);
        ASSERT_TRUE(fresh && *fresh && cached && *cached);
        EXPECT_EQ((*cached)->tree.splits, (*fresh)->tree.splits);
        EXPECT_TRUE(same_bits((*cached)->tree.leaves, (*fresh)->tree.leaves));
        for (const Split& s : (*cached)->tree.splits) EXPECT_TRUE(s.axis != 1 && s.axis != 2);
    }
}

// A split that moves no row (the same split again) has a gain of exactly 0,
// whatever the rounding of the level's sums (quantised sums converted back
// to floats, subtraction from chunked sums): once the signals are used up
// the tree stops instead of repeating a level.
TEST(Grow, NoOpSplitsAreNeverTaken) {
    for (std::uint32_t n : {20000u, 70000u}) {
        const auto m = random_matrix(n, 12, {255, 3, 40, 2}, 101);
        const auto gh = signal_gh(m, 102);
        for (bool quantized : {false, true}) {
            SCOPED_TRACE(::testing::Message() << n << " rows, quantized " << quantized);
            GrowParams p = base_params();
            p.max_depth = 6;
            p.quantized = quantized;
            auto res = grow(m, gh, all_rows(n), all_rows(12), p);
            ASSERT_TRUE(res && *res);
            const auto& splits = (*res)->tree.splits;
            for (std::size_t i = 0; i < splits.size(); ++i) {
                for (std::size_t j = 0; j < i; ++j) EXPECT_NE(splits[i], splits[j]) << "level " << i;
            }
        }
    }
}

// Subtraction and direct builds choose the same tree on this data.
TEST(Grow, SubtractionMatchesDirectBuilds) {
    const std::uint32_t n = 40000;
    const auto m = random_matrix(n, 6, {255, 17}, 161);
    const auto gh = signal_gh(m, 162);
    GrowParams p = base_params();
    p.max_depth = 5;
    p.max_order = 5;
    auto sub = grow(m, gh, all_rows(n), all_rows(6), p);
    p.allow_subtraction = false;
    auto direct = grow(m, gh, all_rows(n), all_rows(6), p);
    ASSERT_TRUE(sub && *sub && direct && *direct);
    EXPECT_EQ((*sub)->tree.splits, (*direct)->tree.splits);
    EXPECT_EQ((*sub)->leaf_map, (*direct)->leaf_map);
}

TEST(Grow, HurdleReference) {
    HurdleReference ref{std::nullopt, true};
    ref.record(-1.0);
    ref.record(NAN);
    EXPECT_FALSE(ref.reference);
    ref.record(10.0);
    EXPECT_EQ(ref.reference, 10.0);
    ref.record(5.0);
    EXPECT_EQ(ref.reference, 0.999 * 10.0);
    ref.record(20.0);
    EXPECT_EQ(ref.reference, 20.0);

    // A hurdle equal to the root gain (H = 1) refuses weaker new features, so
    // the second level reuses raw feature 0.
    const std::uint32_t n = 6000;
    const auto m = random_matrix(n, 3, {255}, 171);
    const auto gh = signal_gh(m, 172, 3.0, 0.5, 0.2);
    GrowParams p = base_params();
    p.interaction_gain_hurdle = 1.0;
    auto res = grow(m, gh, all_rows(n), all_rows(3), p, {}, HurdleReference{std::nullopt, true});
    ASSERT_TRUE(res && *res);
    EXPECT_EQ(raw_features((*res)->tree, m), std::set<std::uint32_t>{0});
}

TEST(Grow, RefitOnOtherRows) {
    const std::uint32_t n = 4000;
    const auto m = random_matrix(n, 3, {255}, 181);
    const auto gh = signal_gh(m, 182);
    std::vector<std::uint32_t> half;
    for (std::uint32_t r = 0; r < n; r += 2) half.push_back(r);
    GrowParams p = base_params();
    auto res = grow(m, gh, half, all_rows(3), p);
    ASSERT_TRUE(res && *res);
    GrowResult g = std::move(**res);
    ASSERT_TRUE(refit_tree_leaves(m, gh, all_rows(n), g, p));
    auto cols = *tree_split_columns(g.tree.splits, m.data);
    std::vector<std::uint8_t> full_map(n);
    for (std::uint32_t r = 0; r < n; ++r) {
        full_map[r] = static_cast<std::uint8_t>(*tree_leaf_index_for_row_with_columns(g.tree.splits, cols, r));
    }
    EXPECT_EQ(g.tree.leaves, *leaf_values(gh, all_rows(n), full_map, leaf_step(p), g.tree.depth));

    // Refitting on rows that leave leaves empty gives them 0, then the clamp
    // restores the declared order.
    const std::vector<std::uint8_t> inc = {kMonoIncreasing, kMonoIncreasing, kMonoIncreasing};
    p.monotone = std::span<const std::uint8_t>(inc);
    const std::vector<std::uint32_t> few = {0};
    ASSERT_TRUE(refit_tree_leaves(m, gh, few, g, p));
    for (std::size_t l = 0; l < g.tree.splits.size(); ++l) {
        for (std::size_t j = 0; j < 8; ++j) {
            if (j & (std::size_t{1} << l)) continue;
            EXPECT_GE(g.tree.leaves[j], g.tree.leaves[j + (std::size_t{1} << l)]);
        }
    }
    const std::vector<std::uint32_t> beyond = {n};
    auto bad = refit_tree_leaves(m, gh, beyond, g, p);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().render(), "internal bug: refit split bin");
}

}  // namespace engine_grow_test

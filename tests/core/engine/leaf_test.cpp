#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "core/engine/leaf.hpp"
#include "grow_fixture.hpp"

namespace engine_leaf_test {

using namespace quorvel;
using namespace quorvel::testing;

TEST(Leaf, NewtonStep) {
    struct Case {
        const char* name;
        std::optional<double> cap;
        double g, h, lambda, l1, scale, want;
    };
    const Case cases[] = {
        {"plain", std::nullopt, -4.0, 1.0, 1.0, 0.0, 0.5, 1.0},
        {"l1 above |G| gives 0", std::nullopt, 0.3, 1.0, 1.0, 0.5, 1.0, 0.0},
        {"l1 shrinks toward 0", std::nullopt, -3.0, 1.0, 0.0, 1.0, 1.0, 2.0},
        {"cap applies before the scale", 0.7, -5.0, 1.0, 0.0, 0.0, 0.05, 0.7 * 0.05},
        {"D <= 0 gives 0", std::nullopt, 3.0, -1.0, 0.5, 0.0, 1.0, 0.0},
        {"D <= 0 gives 0 with a cap", 0.7, 3.0, 0.0, 0.0, 0.0, 1.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(newton_leaf(c.cap, c.g, c.h, c.lambda, c.l1, c.scale).value, c.want);
    }
    EXPECT_TRUE(std::isnan(newton_leaf(std::nullopt, NAN, 1.0, 1.0, 0.5, 1.0).value));
    EXPECT_TRUE(std::isnan(newton_leaf(1.0, NAN, 1.0, 1.0, 0.0, 1.0).value));  // the clamp keeps NaN
    EXPECT_EQ(newton_leaf(std::nullopt, 1.0, 2.0, 3.0, 0.0, 1.0).denom, 5.0);
}

TEST(Leaf, LeafValuesSumRowsPerLeaf) {
    GH gh{{-1.0f, -2.0f, 4.0f, 8.0f, 100.0f}, {1.0f, 1.0f, 2.0f, 2.0f, 1.0f}};
    const std::vector<std::uint8_t> leaf = {0, 0, 1, 1, 3};
    const std::vector<std::uint32_t> rows = {0, 1, 2, 3};  // row 4 is not listed
    LeafStep step{1.0, 0.0, 0.5, std::nullopt};
    auto v = leaf_values(gh, rows, leaf, step, 2);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->size(), 8u);  // depth 2 keeps 8 slots
    EXPECT_EQ((*v)[0], 0.5f * 3.0f / 3.0f);
    EXPECT_EQ((*v)[1], static_cast<float>(0.5 * -12.0 / 5.0));
    EXPECT_EQ((*v)[2], 0.0f);  // leaves without rows
    EXPECT_EQ((*v)[3], 0.0f);
    auto d4 = leaf_values(gh, rows, leaf, step, 4);
    ASSERT_TRUE(d4);
    EXPECT_EQ(d4->size(), 16u);

    EXPECT_EQ(leaf_values(gh, rows, leaf, step, 9).error().render(),
              "internal bug: leaf_values depth 9 exceeds the cap 8");
    EXPECT_EQ(leaf_values(gh, std::vector<std::uint32_t>{4}, leaf, step, 1).error().render(),
              "internal bug: leaf id out of range in leaf_values");
    EXPECT_EQ(leaf_values(gh, std::vector<std::uint32_t>{5}, leaf, step, 1).error().render(),
              "internal bug: leaf map");
    GH huge{{-3e38f, -3e38f}, {0.0f, 0.0f}};
    LeafStep tiny{1e-30, 0.0, 1.0, std::nullopt};
    EXPECT_EQ(leaf_values(huge, std::vector<std::uint32_t>{0, 1}, std::vector<std::uint8_t>{0, 0}, tiny, 1)
                  .error()
                  .render(),
              "invalid input: Newton leaf value is not finite/representable as f32");
}

// The pass that sets a tree's last leaf bit and sums its leaves leaves the
// same map and the same sums, bit for bit, as the bit pass followed by the
// sums: for every row in order (one chunk and several), for a listed subset
// with a repeated row, and for missing bins sent either way.
TEST(Leaf, LastBitPassMatchesBitThenSums) {
    const std::uint32_t n = 20000;
    const auto m = random_matrix(n, 3, {255, 7}, 71);
    const GH gh = random_gh(n, 72);
    std::vector<std::uint32_t> listed;
    for (std::uint32_t r = 0; r < n; r += 3) listed.push_back(r);
    listed.push_back(9);  // a repeat, in another chunk than its first listing
    struct Case {
        const char* name;
        std::vector<std::uint32_t> rows;
        bool every_row;
        Split last;
    };
    const Case cases[] = {
        {"every row, several chunks", all_rows(n), true, Split{1, 3, true}},
        {"leading rows, one chunk", all_rows(5000), false, Split{2, 100, false}},
        {"listed rows with a repeat", listed, false, Split{0, 40, true}},
    };
    const std::vector<Split> first = {Split{0, 120, false}, Split{2, 2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> want(n, 0);
        for (std::size_t l = 0; l < first.size(); ++l) ASSERT_TRUE(assign_leaf_bit(m, first[l], l, c.rows, want, "c", "b", "s"));
        std::vector<std::uint8_t> got = want;
        ASSERT_TRUE(assign_leaf_bit(m, c.last, 2, c.rows, want, "c", "b", "s"));
        const auto want_sums = leaf_aggregates(gh, c.rows, want, 3);
        const auto got_sums = assign_last_bit_and_sum(m, c.last, 2, c.rows, c.every_row, got, gh, {"c", "b", "s"});
        ASSERT_TRUE(want_sums && got_sums);
        EXPECT_EQ(got, want);
        EXPECT_EQ(got_sums->count, want_sums->count);
        for (std::size_t l = 0; l < 8; ++l) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got_sums->g[l]), std::bit_cast<std::uint64_t>(want_sums->g[l]));
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got_sums->h[l]), std::bit_cast<std::uint64_t>(want_sums->h[l]));
        }
    }
    std::vector<std::uint8_t> map(n, 0);
    const LeafBitNames names{"col", "bin", "slot"};
    EXPECT_EQ(assign_last_bit_and_sum(m, Split{5, 1, false}, 2, all_rows(4), false, map, gh, names).error().render(),
              "internal bug: col");
    EXPECT_EQ(assign_last_bit_and_sum(m, Split{0, 1, false}, 2, std::vector<std::uint32_t>{1, n}, false, map, gh,
                                      names)
                  .error()
                  .render(),
              "internal bug: bin");
    map[3] = 0xF0;  // a stray high bit names a leaf past the tree's
    EXPECT_EQ(assign_last_bit_and_sum(m, Split{0, 1, false}, 2, all_rows(n), true, map, gh, names).error().render(),
              "internal bug: leaf id out of range in leaf_values");
}

// The bit pass that also groups the next level's rows leaves the same map
// and the same groups as the bit pass followed by group_rows_by_leaf, at 1
// and 8 threads, placed at once or by the build that reads them: for every
// row in order and for listed rows out of order with a repeat, with leaves
// that no row reaches (3 and 7), kept or not.
TEST(Leaf, BitPassGroupingMatchesBitThenGrouping) {
    const std::uint32_t n = 20000;
    const auto m = random_matrix(n, 2, {255, 7}, 91);
    const GH gh = random_gh(n, 92);
    std::vector<std::uint8_t> prior(n);
    for (std::uint32_t r = 0; r < n; ++r) prior[r] = static_cast<std::uint8_t>(r % 3);  // levels 0 and 1
    std::vector<std::uint32_t> listed;
    for (std::uint32_t r = n; r-- > 0;) {
        if (r % 4 != 1) listed.push_back(r);
    }
    listed.push_back(12);  // listed again, in another chunk
    struct Case {
        const char* name;
        std::vector<std::uint32_t> rows;
        bool every_row;
    };
    const Case cases[] = {
        {"every row", all_rows(n), true},
        {"listed rows", listed, false},
    };
    const bool some[8] = {true, false, false, true, false, true, true, false};
    const std::span<const bool> keeps[] = {std::span<const bool>(some), {}};
    const Split split{0, 90, true};
    const std::vector<std::uint32_t> axis = {1};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> want_map = prior;
        ASSERT_TRUE(assign_leaf_bit(m, split, 2, c.rows, want_map, "c", "b", "s"));
        for (const auto keep : keeps) {
            auto want = group_rows_by_leaf(c.rows, want_map, 8, keep);
            ASSERT_TRUE(want);
            EXPECT_EQ(want->start[4], want->start[3]);  // leaf 3 has no rows
            for (const int threads : {1, 8}) {
                for (const bool defer : {false, true}) {
                    SCOPED_TRACE(::testing::Message() << threads << " threads, defer " << defer);
                    std::vector<std::uint8_t> map = prior;
                    auto got = with_threads(threads, [&]() -> Result<LeafRows> {
                        QM_TRY_ASSIGN(LeafRows g, assign_leaf_bit_and_group(m, split, 2, c.rows, c.every_row, map,
                                                                            {"c", "b", "s"}, 8, keep, defer));
                        // A build places deferred rows before anything reads them.
                        QM_TRY(build_histogram_grouped(m, gh, g, map, 8, axis, {}, true));
                        return g;
                    });
                    ASSERT_TRUE(got) << got.error().render();
                    EXPECT_EQ(map, want_map);
                    EXPECT_EQ(got->start, want->start);
                    EXPECT_EQ(std::vector<std::uint32_t>(got->rows.begin(), got->rows.end()),
                              std::vector<std::uint32_t>(want->rows.begin(), want->rows.end()));
                }
            }
        }
    }
}

// The bit pass's own faults come first, as when it ran alone: a row beyond
// the column in a late chunk wins over a stray leaf byte in an early one.
TEST(Leaf, BitPassGroupingReportsTheBitPassFirst) {
    const std::uint32_t n = 20000;
    const auto m = random_matrix(n, 2, {255, 7}, 93);
    const LeafBitNames names{"col", "bin", "slot"};
    auto text_of = [&](const Split& split, std::vector<std::uint32_t> rows, bool every_row, std::uint8_t stray,
                       std::size_t map_len) {
        std::vector<std::uint8_t> map(map_len, 0);
        map[3] = stray;
        auto r = assign_leaf_bit_and_group(m, split, 1, rows, every_row, map, names, 4, {}, true);
        return r ? std::string("ok") : r.error().render();
    };
    const Split split{0, 90, false};
    auto late_bad = all_rows(n);
    late_bad[19000] = n;
    struct Case {
        const char* name;
        Split split;
        std::vector<std::uint32_t> rows;
        bool every_row;
        std::uint8_t stray;
        std::size_t map_len;
        const char* want;
    };
    const Case cases[] = {
        {"clean", split, all_rows(n), true, 1, n, "ok"},
        {"no column", Split{5, 1, false}, all_rows(n), true, 0, n, "internal bug: col"},
        {"stray leaf byte, every row", split, all_rows(n), true, 0xF0, n,
         "internal bug: leaf id out of histogram range"},
        {"stray leaf byte, listed", split, all_rows(n), false, 0xF0, n,
         "internal bug: leaf id out of histogram range"},
        {"row beyond the column after a stray byte", split, late_bad, false, 0xF0, n, "internal bug: bin"},
        {"row beyond a short leaf map", split, all_rows(n), true, 0, n - 5, "internal bug: slot"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text_of(c.split, c.rows, c.every_row, c.stray, c.map_len), c.want);
    }
}

TEST(Leaf, PathSmoothing) {
    GH gh{{-2.0f, -2.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f, 1.0f}};
    const std::vector<std::uint8_t> leaf = {0, 0, 1, 1};
    const auto rows = all_rows(4);
    const LeafStep step{0.0, 0.0, 1.0, std::nullopt};
    auto agg = leaf_aggregates(gh, rows, leaf, 1);
    ASSERT_TRUE(agg);
    EXPECT_EQ(agg->count[0], 2u);
    EXPECT_EQ(agg->g[1], 2.0);

    std::vector<float> v = {2.0f, -1.0f};
    // Strength 0 (the default) leaves the values alone.
    ASSERT_TRUE(apply_path_smooth(v, *agg, step, 0.0, 1, false));
    EXPECT_EQ(v, (std::vector<float>{2.0f, -1.0f}));
    // Root: step 0.5 with weight 4 -> (0.5 * 4) / (1 + 4) = 0.4; leaves pulled toward it.
    ASSERT_TRUE(apply_path_smooth(v, *agg, step, 1.0, 1, false));
    EXPECT_EQ(v[0], static_cast<float>((2.0 * 2.0 + 0.4) / 3.0));
    EXPECT_EQ(v[1], static_cast<float>((-1.0 * 2.0 + 0.4) / 3.0));
    // A very large strength pulls every leaf to the root, and the root to 0.
    std::vector<float> w = {2.0f, -1.0f};
    ASSERT_TRUE(apply_path_smooth(w, *agg, step, 1e12, 1, false));
    EXPECT_NEAR(w[0], 0.0, 1e-9);
    EXPECT_NEAR(w[1], 0.0, 1e-9);
    // Hessian weighting with a mean hessian of 1 weighs nodes like row counts.
    std::vector<float> x = {2.0f, -1.0f};
    ASSERT_TRUE(apply_path_smooth(x, *agg, step, 1.0, 1, true));
    EXPECT_EQ(x, v);
    std::vector<float> short_values = {1.0f};
    EXPECT_EQ(apply_path_smooth(short_values, *agg, step, 1.0, 1, false).error().render(),
              "internal bug: apply_path_smooth shape: depth 1 (cap 8)");
}

TEST(Leaf, ReachabilityUnderRepeatedAxis) {
    // Level 0: bins 1..=5 low; level 1 on the same axis: bins 1..=3 low.
    // Leaf 2 (level 0 high, level 1 low) needs 5 < v <= 3: unreachable.
    const std::vector<Split> splits = {{0, 5, false}, {0, 3, false}, {1, 9, false}};
    const auto reach = monotone_reachable(splits);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(reach[i], (i & 3) != 2) << i;
    EXPECT_TRUE(reach[200]);
    // Missing values that go low on both levels still cannot reach leaf 2.
    const std::vector<Split> with_missing = {{0, 5, true}, {0, 3, true}};
    EXPECT_FALSE(monotone_reachable(with_missing)[2]);
    EXPECT_TRUE(monotone_reachable(with_missing)[3]);
    // Different axes never contradict.
    const std::vector<Split> distinct = {{0, 5, false}, {1, 3, false}};
    const auto all = monotone_reachable(distinct);
    EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](bool b) { return b; }));
}

TEST(Leaf, ClampMonotone) {
    const std::vector<std::uint8_t> inc = {kMonoIncreasing, kMonoNone};
    const std::vector<std::uint8_t> dec = {kMonoDecreasing};
    const std::vector<Split> one = {{0, 4, false}};
    struct Case {
        const char* name;
        std::vector<float> in;
        std::optional<std::span<const std::uint8_t>> mono;
        std::vector<float> want;
    };
    // Leaf 0 is the high side of level 0, leaf 1 its low side.
    const Case cases[] = {
        {"increasing violated: pooled", {1.0f, 3.0f}, inc, {2.0f, 2.0f}},
        {"increasing satisfied: unchanged", {3.0f, 1.0f}, inc, {3.0f, 1.0f}},
        {"decreasing violated: pooled", {3.0f, 1.0f}, dec, {2.0f, 2.0f}},
        {"no constraints", {1.0f, 3.0f}, std::nullopt, {1.0f, 3.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> v = c.in;
        ASSERT_TRUE(clamp_monotone(v, one, 1, c.mono));
        EXPECT_EQ(v, c.want);
    }
    // An axis beyond the constraint list is unconstrained.
    std::vector<float> v = {1.0f, 3.0f};
    const std::vector<Split> far = {{5, 4, false}};
    ASSERT_TRUE(clamp_monotone(v, far, 1, std::span<const std::uint8_t>(inc)));
    EXPECT_EQ(v, (std::vector<float>{1.0f, 3.0f}));

    // Contradictory thresholds on one axis: the unreachable leaf 2 is never
    // compared, so its value does not drag the others.
    const std::vector<Split> twice = {{0, 5, false}, {0, 3, false}};
    std::vector<float> w = {1.0f, 2.0f, 100.0f, 3.0f};
    ASSERT_TRUE(clamp_monotone(w, twice, 2, std::span<const std::uint8_t>(inc)));
    EXPECT_EQ(w[2], 100.0f);
    EXPECT_GE(w[0], w[1]);
    EXPECT_GE(w[1], w[3]);

    std::vector<float> small = {1.0f};
    EXPECT_EQ(clamp_monotone(small, one, 1, std::span<const std::uint8_t>(inc)).error().render(),
              "internal bug: clamp_monotone shape: depth 1 (cap 8), 1 splits, 1 leaves");
}

// Random depth-3 and depth-8 trees with every level constrained end inside
// the monotone cone (up to the rounding bar).
TEST(Leaf, ClampReachesTheCone) {
    TestRng rng(5);
    for (std::size_t depth : {3u, 8u}) {
        std::vector<Split> splits;
        std::vector<std::uint8_t> mono;
        for (std::size_t l = 0; l < depth; ++l) {
            splits.push_back({static_cast<std::uint32_t>(l), 3, false});
            mono.push_back(l % 2 == 0 ? kMonoIncreasing : kMonoDecreasing);
        }
        std::vector<float> v(std::size_t{1} << depth);
        for (auto& x : v) x = rng.uniform(-1.0f, 1.0f);
        ASSERT_TRUE(clamp_monotone(v, splits, depth, std::span<const std::uint8_t>(mono)));
        for (std::size_t l = 0; l < depth; ++l) {
            for (std::size_t j = 0; j < v.size(); ++j) {
                if (j & (std::size_t{1} << l)) continue;
                const std::size_t k = j + (std::size_t{1} << l);
                const float viol = mono[l] == kMonoIncreasing ? v[k] - v[j] : v[j] - v[k];
                EXPECT_LE(viol, 0x1.0p-20f);
            }
        }
    }
}

}  // namespace engine_leaf_test

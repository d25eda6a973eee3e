/*
 * Checks that adding one oblivious tree to running scores, and optionally to their means, gives
 * the same numbers by each route, and that bad inputs come back as errors. The helpers build small
 * binned columns, a depth-2 tree and a leaf map worked out from its splits. Whole-list updates
 * either read that map or walk the tree over the columns, while split updates take some rows from
 * the map and walk others. The last test covers deviance over selected rows, which must equal the
 * objective called on hand-gathered lists.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include <tbb/task_arena.h>

#include "core/engine/boost/update.hpp"
#include "core/loss/objectives.hpp"

namespace engine_boost_update_test {

using namespace quorvel;

namespace {

// Two axes of n rows with bins cycling through 0..3 and 0..2.
std::vector<std::vector<std::uint8_t>> columns(std::size_t n) {
    std::vector<std::vector<std::uint8_t>> c(2, std::vector<std::uint8_t>(n));
    // The bin pairs repeat every 36 rows and cover all twelve combinations, so a list of at least
    // 36 rows reaches every leaf of the two-axis tree. Row 5, for example, gets bins 1 and 1.
    for (std::size_t i = 0; i < n; ++i) {
        c[0][i] = static_cast<std::uint8_t>(i % 4);
        c[1][i] = static_cast<std::uint8_t>((i / 3) % 3);
    }
    return c;
}

// Depth 2: axis 0 at bin_le 1 with missing left, axis 1 at bin_le 1.
ObliviousTree tree2() {
    ObliviousTree t;
    t.splits = {Split{0, 1, true}, Split{1, 1, false}};
    // Bit k of a leaf index is set when split k sends the row left. Slot 0 is right at both
    // splits, 1 left on axis 0 only, 2 left on axis 1 only and 3 left on both. The last four slots
    // are padding that depth 2 cannot reach.
    t.leaves = {0.5f, -0.25f, 1.0f, 2.0f, 0, 0, 0, 0};
    t.depth = 2;
    return t;
}

std::vector<std::uint8_t> leaf_map_of(const ObliviousTree& t, const std::vector<std::vector<std::uint8_t>>& c) {
    std::vector<std::uint8_t> m(c[0].size());
    for (std::size_t i = 0; i < m.size(); ++i) {
        // Built from split_goes_left rather than t.lookup, so the map and the lookup are separate
        // derivations that the tests can compare. Row 3 has bins 3 and 1: right, then left, giving
        // index 2. One byte holds the index for up to eight splits.
        std::size_t idx = 0;
        for (std::size_t k = 0; k < t.splits.size(); ++k)
            idx |= std::size_t(split_goes_left(t.splits[k], c[t.splits[k].axis][i])) << k;
        m[i] = static_cast<std::uint8_t>(idx);
    }
    return m;
}

// Success becomes the text "ok", so a call that unexpectedly succeeds shows up as an ordinary
// string mismatch.
std::string err(const Status& s) { return s ? "ok" : s.error().render(); }

}  // namespace

TEST(BoostUpdate, MapAndWalkAgreeWithTheTreeLookup) {
    // 16395 rows: two runs of 8192 and an uneven tail of 11.
    const std::size_t n = 2 * 8192 + 11;
    const auto cols = columns(n);
    const ObliviousTree t = tree2();
    const auto map = leaf_map_of(t, cols);
    std::vector<float> base(n);
    for (std::size_t i = 0; i < n; ++i) base[i] = 0.001f * static_cast<float>(i);

    std::vector<float> expect = base;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t row[2] = {cols[0][i], cols[1][i]};
        // One float addition per row, the same arithmetic the update must do, which is why the
        // comparisons below can demand exact equality.
        expect[i] += *t.lookup(row);
    }
    for (int threads : {1, 8}) {
        tbb::task_arena arena(threads);
        std::vector<float> walked = base, mapped = base;
        // The arena caps the concurrency of parallel work started inside it. A failed ASSERT_TRUE
        // here leaves the lambda only, so the comparisons after it still run.
        arena.execute([&] {
            ASSERT_TRUE(update_raw(walked, std::nullopt, cols, t, std::nullopt).has_value());
            ASSERT_TRUE(update_raw(mapped, std::nullopt, cols, t, std::span<const std::uint8_t>(map)).has_value());
        });
        EXPECT_EQ(walked, expect);
        EXPECT_EQ(mapped, expect);
    }
}

TEST(BoostUpdate, MeanFollowsTheScoreWithTheClampAtThirty) {
    const auto cols = columns(4);
    ObliviousTree t;  // one level on axis 0: bins 0..1 go to leaf 1
    t.splits = {Split{0, 1, true}};
    t.leaves = {0.75f, 1.0f, 0, 0, 0, 0, 0, 0};
    t.depth = 1;
    // Rows 0 and 1 take leaf 1 (+1), rows 2 and 3 leaf 0 (+0.75).
    std::vector<float> raw = {29.5f, -40.0f, 0.5f, 29.0f};
    // Each mean starts as the exponential of its clamped score, so row 1 holds exp(-30) although
    // its score is -40.
    std::vector<double> mu = {std::exp(29.5), std::exp(-30.0), std::exp(0.5), std::exp(29.0)};
    std::vector<double> mu_walk = mu;
    std::vector<float> raw_walk = raw;
    const std::vector<std::uint8_t> map = {1, 1, 0, 0};
    ASSERT_TRUE(update_raw(raw, std::span<double>(mu), cols, t, std::span<const std::uint8_t>(map)).has_value());
    ASSERT_TRUE(update_raw(raw_walk, std::span<double>(mu_walk), cols, t, std::nullopt).has_value());
    EXPECT_EQ(raw, (std::vector<float>{30.5f, -39.0f, 1.25f, 29.75f}));
    // A recomputed mean is a float exponential widened to double, while a multiplied one uses a
    // double exponential. The comparisons are exact, so changing either precision breaks them.
    EXPECT_EQ(mu[0], static_cast<double>(std::exp(30.0f)));   // 29.5 -> 30.5: recomputed at the clamp
    EXPECT_EQ(mu[1], static_cast<double>(std::exp(-30.0f)));  // -40 -> -39: old score beyond the clamp
    EXPECT_EQ(mu[2], std::exp(0.5) * std::exp(static_cast<double>(0.75f)));
    EXPECT_EQ(mu[3], std::exp(29.0) * std::exp(static_cast<double>(0.75f)));
    EXPECT_EQ(mu_walk, mu);
    EXPECT_EQ(raw_walk, raw);

    std::vector<float> r2 = {-40.0f};
    // A mean of 1.0 does not match a score of -40. The score moves to -35, still beyond the clamp,
    // and the result must be exp(-30), not 1.0 times exp(5), which shows that the old mean is
    // discarded.
    std::vector<double> m2 = {1.0};
    const std::vector<std::uint8_t> one = {1};
    ObliviousTree plus5 = t;
    plus5.leaves[1] = 5.0f;
    ASSERT_TRUE(update_raw(r2, std::span<double>(m2), cols, plus5, std::span<const std::uint8_t>(one)).has_value());
    EXPECT_EQ(m2[0], static_cast<double>(std::exp(-30.0f)));
}

TEST(BoostUpdate, SplitUpdateTakesCoveredFromTheMapAndWalksTheRest) {
    const auto cols = columns(12);
    const ObliviousTree t = tree2();
    auto map = leaf_map_of(t, cols);
    map[2] = 3;  // a covered row trusts the map over the tree
    std::vector<float> raw(12, 0.0f);
    // The two lists are disjoint, and a row in neither must keep its score of 0.
    const std::vector<std::uint32_t> covered = {0, 2, 5};
    const std::vector<std::size_t> walked = {7, 11};
    ASSERT_TRUE(update_raw_split(raw, std::nullopt, cols, t, map, covered, walked).has_value());
    for (std::size_t i = 0; i < 12; ++i) {
        const std::uint8_t row[2] = {cols[0][i], cols[1][i]};
        float want = 0.0f;
        // Row 2 has bins 2 and 0, which the tree sends to leaf 0 (0.5). The altered map says leaf
        // 3 (2.0), so the value reveals which source was used.
        if (i == 2) want = t.leaves[3];
        else if (i == 0 || i == 5 || i == 7 || i == 11) want = *t.lookup(row);
        EXPECT_EQ(raw[i], want) << i;
    }

    // Without walked rows the split columns are never taken, so a split axis
    // outside the matrix goes unnoticed.
    ObliviousTree bad = t;
    bad.splits[1].axis = 9;
    EXPECT_EQ(err(update_raw_split(raw, std::nullopt, cols, bad, map, covered, {})), "ok");
    EXPECT_EQ(err(update_raw_split(raw, std::nullopt, cols, bad, map, covered, walked)),
              "internal bug: tree scorer: split axis out of range");
}

TEST(BoostUpdate, Errors) {
    const auto cols = columns(4);
    const ObliviousTree t = tree2();
    std::vector<float> raw(4, 0.0f);
    std::vector<double> mu3(3, 1.0);
    // The value 8 is one past the eight leaf slots, and short_map ends before row 2.
    const std::vector<std::uint8_t> map = {0, 1, 2, 3}, short_map = {0, 1}, far_leaf = {0, 8, 0, 0};
    ObliviousTree few = t;
    // With two leaves left, rows 0 to 2 still land on leaf 0 or 1. Row 3 reaches index 2 and
    // triggers the error.
    few.leaves.resize(2);
    // Row 3 is the covered row that falls outside the short map, the three-entry scores and the
    // two-entry means.
    const std::vector<std::uint32_t> covered = {1, 3};
    const std::vector<std::size_t> walked = {0, 2};
    const std::vector<std::size_t> walked_far = {0, 9};
    std::vector<float> raw3(3, 0.0f);
    std::vector<double> mu2(2, 1.0);
    using MuSpan = std::optional<std::span<double>>;
    using Map = std::optional<std::span<const std::uint8_t>>;
    struct Case {
        Status got;
        const char* want;
    };
    // All calls run in list order while this array is built, and they share raw. Only the error
    // texts are compared, so what an earlier call left in the scores does not matter.
    const Case cases[] = {
        {update_raw(raw, std::nullopt, cols, t, Map(short_map)),
         "internal bug: update_raw precomputed membership row escaped"},
        {update_raw(raw, std::nullopt, cols, t, Map(far_leaf)), "internal bug: update_raw precomputed leaf escaped"},
        {update_raw(raw, MuSpan(mu3), cols, t, Map(map)), "internal bug: update_raw mu row escaped"},
        {update_raw(raw, MuSpan(mu3), cols, t, std::nullopt), "internal bug: update_raw mu walk row escaped"},
        {update_raw(raw, std::nullopt, cols, few, std::nullopt), "internal bug: tree scorer: leaf index 2 escaped 0..2"},
        {update_raw_split(raw, std::nullopt, cols, t, short_map, covered, {}),
         "internal bug: update_raw_split covered row escaped membership map"},
        {update_raw_split(raw3, std::nullopt, cols, t, map, covered, {}),
         "internal bug: update_raw_split covered row escaped raw"},
        {update_raw_split(raw, std::nullopt, cols, t, far_leaf, covered, {}),
         "internal bug: update_raw_split leaf escaped"},
        {update_raw_split(raw, MuSpan(mu2), cols, t, map, covered, {}),
         "internal bug: update_raw_split covered mu row escaped"},
        {update_raw_split(raw, std::nullopt, cols, t, map, {}, walked_far),
         "internal bug: tree scorer: row out of split column"},
        {update_raw_split(raw3, std::nullopt, cols, t, map, {}, std::vector<std::size_t>{0, 3}),
         "internal bug: update_raw_split walk row escaped raw"},
        {update_raw_split(raw, MuSpan(mu2), cols, t, map, {}, walked),
         "internal bug: update_raw_split walk mu row escaped"},
        {update_raw_split(raw, std::nullopt, cols, few, map, {}, std::vector<std::size_t>{3}),
         "internal bug: tree scorer: leaf index 2 escaped 0..2"},
    };
    for (const auto& c : cases) EXPECT_EQ(err(c.got), c.want);
}

TEST(BoostUpdate, DevianceOfRowSubsets) {
    const std::vector<float> y = {1.0f, 2.0f, 0.0f, 3.0f};
    const std::vector<float> raw = {0.5f, 2.5f, 0.0f, 1.0f};
    const std::vector<float> w = {1.0f, 2.0f, 3.0f, 0.5f};
    const Loss& sq = squared_error_loss();
    // Out of order and with row 3 listed twice: rows are gathered in list order and a repeat
    // counts again, as the hand-written lists below spell out.
    const std::vector<std::size_t> rows = {3, 1, 3};
    const std::vector<float> gy = {3.0f, 2.0f, 3.0f}, graw = {1.0f, 2.5f, 1.0f}, gw = {0.5f, 2.0f, 0.5f};
    const double want = static_cast<double>(*sq.deviance(gy, graw, gw));
    DevianceScratch scratch;
    EXPECT_EQ(*deviance_for_rows_scratch(sq, y, raw, w, rows, scratch), want);
    EXPECT_EQ(*deviance_for_rows_scratch(sq, y, raw, w, rows, scratch), want);  // scratch reused
    // The same rows as 32-bit indices, through the form that needs no scratch from the caller.
    const std::vector<std::uint32_t> rows32 = {3, 1, 3};
    EXPECT_EQ(*deviance_for_rows(sq, y, raw, w, rows32), want);

    // An empty list is the objective's own case (all-zero weights here).
    auto empty = deviance_for_rows(sq, y, raw, w, std::span<const std::size_t>{});
    // The expected outcome comes from the objective itself: both calls succeed, or both fail with
    // the same error.
    auto direct = sq.deviance({}, {}, {});
    EXPECT_EQ(empty.has_value(), direct.has_value());
    if (!empty) {
        EXPECT_EQ(empty.error(), direct.error());
    }

    const std::vector<float> short3 = {1, 1, 1};
    // Row 3 is one past the end of the short lists. Each call below lengthens one more list, which
    // also pins the order of the checks: y, then raw, then weight.
    const std::vector<std::size_t> last = {3};
    EXPECT_EQ(deviance_for_rows(sq, short3, short3, short3, last).error().render(),
              "internal bug: early-stop y eval row escaped");
    EXPECT_EQ(deviance_for_rows(sq, y, short3, short3, last).error().render(),
              "internal bug: early-stop raw eval row escaped");
    EXPECT_EQ(deviance_for_rows(sq, y, raw, short3, last).error().render(),
              "internal bug: early-stop weight eval row escaped");
}

}  // namespace engine_boost_update_test

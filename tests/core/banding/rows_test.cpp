/*
 * Checks the random and ordering steps that prepare rows for banding: picking a subset and
 * splitting it in halves, ordering the cells of joint axes by mean target, and drawing pseudo rows
 * from a measure. Results depend on the exact sequence of generator draws, so the tests compare
 * generator states as well as values. Seeds are fixed, which makes the runs repeatable.
 */
#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <cmath>
#include <limits>

#include "banding_fixture.hpp"
#include "core/banding/rows.hpp"
#include "model_fixture.hpp"

namespace banding_rows_test {

using namespace quorvel;
using namespace quorvel::banding;
using namespace quorvel::testing;

TEST(BandingRows, OneRowMakesNoDrawAndFallsInHalfOne) {
    const std::vector<std::vector<std::uint32_t>> cells{{2}};
    const std::vector<double> h{0.5}, one{1.0};
    const BandingRows rows{cells, h, one, one, 1.0, 1.0};
    Pcg64 rng = banding_rng(9);
    // Kept as a copy, so any draw made by the selection would show as a changed state.
    const Pcg64 fresh = rng;
    auto s = select_rows(rng, rows, 10);
    ASSERT_TRUE(s) << render(s);
    EXPECT_TRUE(rng == fresh);
    EXPECT_EQ(s->rows.cells[0], (std::vector<std::uint32_t>{2}));
    // The second half starts at position n / 2, which is 0 for one row, so that row belongs to
    // half 1 and half 0 is empty.
    EXPECT_EQ(s->half, (std::vector<std::uint8_t>{1}));
    EXPECT_EQ(s->h1, 0.5);
    EXPECT_TRUE(std::signbit(s->h0));  // sums start from -0
}

TEST(BandingRows, SelectionIsAShuffledPrefixSplitAtHalf) {
    const std::size_t n = 101;
    std::vector<std::vector<std::uint32_t>> cells(1);
    std::vector<double> h, one(n, 1.0);
    for (std::size_t i = 0; i < n; ++i) {
        // Cell and weight both equal the row number, so a selected row can be traced back and its
        // weight checked against its cell.
        cells[0].push_back(static_cast<std::uint32_t>(i));
        h.push_back(static_cast<double>(i));
    }
    const BandingRows rows{cells, h, one, one, 1.0, 1.0};
    Pcg64 a = banding_rng(3), b = banding_rng(3);
    auto s = *select_rows(a, rows, 40);
    auto t = *select_rows(b, rows, 40);
    EXPECT_EQ(s.rows.cells, t.rows.cells);
    ASSERT_EQ(s.rows.w.size(), 40u);
    std::vector<std::uint32_t> sorted = s.rows.cells[0];
    std::sort(sorted.begin(), sorted.end());
    // No repeated cell means no row was picked twice.
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
    for (std::size_t i = 0; i < 40; ++i) {
        EXPECT_EQ(s.rows.w[i], h[s.rows.cells[0][i]]);
        EXPECT_EQ(s.half[i], i >= 20 ? 1 : 0);
    }
    // Exact equality: the total has to be the sum of the two halves, not a separate sum over the
    // rows that could round differently.
    EXPECT_EQ(s.h_all, s.h0 + s.h1);
    // Uniform integers stay in range.
    for (std::uint64_t i : {0ull, 1ull, 2ull, 6ull, 1000ull})
        for (int k = 0; k < 50; ++k) EXPECT_LE(uniform_upto(a, i), i);
}

TEST(BandingRows, JointAxesAreOrderedByMeanTargetInTotalOrder) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    AxisId joint;
    joint.raw = FeatureId{0};
    joint.joint_channels = std::vector<std::uint8_t>{0, 1};
    AxisId numeric;
    numeric.raw = FeatureId{1};
    AxisId small_joint = joint;
    small_joint.raw = FeatureId{2};
    const AxisTemplates templates{joint, numeric, small_joint};
    const std::vector<std::size_t> cells{6, 5, 3};
    // Joint cells: 1 mean 3, 2 NaN, 3 empty, 4 mean 1, 5 mean 3 (ties with 1).
    const std::vector<std::vector<std::uint32_t>> cols{{1, 2, 4, 5, 0}, {4, 3, 2, 1, 0}, {2, 1, 0, 1, 2}};
    const std::vector<double> mass{1, 1, 1, 1, 1}, target{3, kNaN, 1, 3, 7};
    const BandingRows rows{cols, mass, mass, target, 1.0, 1.0};
    auto o = axis_order(templates, cells, rows);
    ASSERT_TRUE(o) << render(o);
    // Entry i is the new place of cell i. Cell 0 stays first despite its mean of 7; then come 4
    // (mean 1), 1 and 5 (both 3, lower index first), the empty 3 and last the NaN cell 2.
    EXPECT_EQ(o->position[0], (std::vector<std::uint32_t>{0, 2, 5, 4, 1, 3}));
    EXPECT_EQ(o->position[1], (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
    // Cell 1 has a NaN mean and cell 2 a mean of 5, so sorting would swap them; a joint axis of 3
    // cells keeps its order.
    EXPECT_EQ(o->position[2], (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(o->reordered, (std::vector<std::uint32_t>{0}));
}

TEST(BandingRows, PseudoRowsFollowTheMeasure) {
    const Measure m{{0.0, 0.5, 0.0, 0.5}, {1.0}};
    BandingOptions opt;
    opt.pseudo_rows = 400;
    opt.pseudo_mass = 0.01;
    Pcg64 rng = banding_rng(1);
    auto p = pseudo_rows(rng, m, opt, 8.0);
    ASSERT_TRUE(p) << render(p);
    std::size_t in1 = 0;
    for (std::uint32_t c : p->cells[0]) {
        // Cell 0 has no weight but is allowed, because a draw of exactly 0 already satisfies u <=
        // 0 there.
        EXPECT_TRUE(c == 1 || c == 3 || c == 0) << c;  // a weightless cell between two others is never drawn
        in1 += c == 1;
    }
    // About 200 of 400 rows are expected with a standard deviation of 10, so the bounds lie five
    // deviations out.
    EXPECT_GT(in1, 150u);
    EXPECT_LT(in1, 250u);
    EXPECT_EQ(p->cells[1], std::vector<std::uint32_t>(400, 0));
    // The pseudo rows share 0.01 of the mass 8 equally, 0.0002 per row.
    EXPECT_EQ(p->w, std::vector<double>(400, 0.01 * 8.0 / 400.0));
}

// A jump of the generator lands where that many draws do.
TEST(BandingRows, AdvancedGeneratorMatchesItsDraws) {
    for (std::uint64_t steps : {0ull, 1ull, 2ull, 3ull, 64ull, 1000ull, 123457ull}) {
        Pcg64 walked = banding_rng(steps + 5);
        // Taken before the walk below, which changes walked in place.
        const Pcg64 jumped = advanced(walked, steps);
        for (std::uint64_t i = 0; i < steps; ++i) walked.next_u64();
        EXPECT_TRUE(jumped == walked) << steps;
    }
}

// Pseudo rows drawn feature after feature from one generator, one draw per
// row, whatever the thread count; the generator left past every draw.
TEST(BandingRows, PseudoRowsDrawFeatureAfterFeature) {
    const Measure measure{{0.25, 0.5, 0.25}, {1.0}, {0.1, 0.2, 0.3, 0.4}, {0.5, 0.5}};
    BandingOptions opt;
    opt.pseudo_rows = 3001;
    Pcg64 serial = banding_rng(7);
    std::vector<std::vector<std::uint32_t>> want(measure.size());
    for (std::size_t f = 0; f < measure.size(); ++f)
        for (std::size_t j = 0; j < opt.pseudo_rows; ++j) {
            // Drawn before the cells are looked at, so a feature with a single cell still uses one
            // draw per row.
            const double u = uniform_unit(serial);
            double acc = 0.0;
            std::uint32_t cell = 0;
            // The last cell is the fallback and is never tested, so a sum that rounds to just
            // under 1 still gives a valid cell. For the first feature u = 0.6 passes 0.25 and
            // stops at 0.75, cell 1.
            for (; cell + 1 < measure[f].size(); ++cell) {
                acc += measure[f][cell];
                if (u <= acc) break;
            }
            want[f].push_back(cell);
        }
    for (int threads : {1, 8}) {
        Pcg64 rng = banding_rng(7);
        auto got = tbb::task_arena(threads).execute([&] { return pseudo_rows(rng, measure, opt, 2.0); });
        ASSERT_TRUE(got) << render(got);
        EXPECT_EQ(got->cells, want) << threads;
        // The serial loop made 4 * 3001 draws; the generator must end in that same state for later
        // draws to agree.
        EXPECT_TRUE(rng == serial) << threads;
        EXPECT_EQ(got->w, std::vector<double>(opt.pseudo_rows, opt.pseudo_mass * 2.0 / 3001.0));
    }
}

}  // namespace banding_rows_test

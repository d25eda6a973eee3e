/*
 * Checks the per-cell and ranking reports on inputs small enough to work out by hand, then on 5000
 * rows for equal results under different thread counts. Cell data is row-major, with one entry per
 * feature for each row, and results come back as one record per feature. Rows that cannot be used
 * are skipped by the quantile and ranking reports, while mismatched lengths and out-of-range
 * arguments return an error. The last test covers cancellation of the two sorting reports.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <tbb/task_arena.h>

#include "core/report.hpp"
#include "core/util/cancel.hpp"

namespace report_test {

using namespace quorvel;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

// The rows are (0,1), (2,0), (2,1) and (0,0). Feature 0, cell 0 gets rows 0 and 3: actual 1*1 +
// 1*4 = 5. Cell 2 gets rows 1 and 2: actual 0*2 + 2*3 = 6, and mass 0*1 + 2*0.5 = 1, as exposure
// scales the mass but not the actual. The zero-weight row still counts in `rows`.
TEST(CellSums, SumsPerCellZeroWeightRowsCountAndBadCellsFail) {
    // Two features: 3 cells and 2 cells.
    const std::vector<std::uint32_t> cells{0, 1, 2, 0, 2, 1, 0, 0};
    const std::vector<std::uint32_t> n_cells{3, 2};
    const std::vector<double> y{1, 2, 3, 4}, pred{0.5, 1, 1, 2}, w{1, 0, 2, 1}, expo{1, 1, 0.5, 1}, var{1, 1, 1, 1};
    CellSumInputs in{cells, n_cells, y, pred, w, expo, std::nullopt};
    auto s = cell_sums(in);
    ASSERT_TRUE(s) << s.error().render();
    EXPECT_EQ((*s)[0].actual, (std::vector<double>{1 + 4, 0, 6}));
    EXPECT_EQ((*s)[0].rows, (std::vector<std::uint64_t>{2, 0, 2}));
    EXPECT_EQ((*s)[0].mass, (std::vector<double>{2, 0, 1}));
    // Without variances the sums are still sized to the grid and filled with zeros, so callers can
    // index them either way.
    EXPECT_EQ((*s)[1].variance, (std::vector<double>{0, 0}));
    in.variance = var;
    // Variance is weighted linearly: cell 1 gets 1 + 2 = 3, where squared weights would give 5.
    EXPECT_EQ((*cell_sums(in))[1].variance, (std::vector<double>{0 * 1 + 1 * 1, 1 * 1 + 2 * 1}));

    const std::vector<std::uint32_t> out_of_grid{0, 1, 2, 2, 2, 1, 0, 0};
    in.cells = out_of_grid;
    auto e = cell_sums(in);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text, "cell 2 of feature 1 is outside its 2-cell grid");
    in.cells = cells;
    // One short array is enough to fail; it is the 3 that leads the list of lengths in the
    // message.
    in.pred = std::span<const double>(pred).first(3);
    EXPECT_EQ(cell_sums(in).error().text,
              "cell_sums: 8 cell indices for 4 rows x 2 features, and per-row arrays of 3/4/4/4 values");
}

// Rows 3 and 4 drop out for their infinite and NaN values, and row 5 for its infinite weight. What
// remains in cell 1 is 1, 2 and 3 with weights 1, 1 and 2, so the weight is 4 and the mean (1 + 2
// + 6) / 4 = 2.25.
TEST(CellQuantiles, LowerStepQuantilesMeansAndSkippedRows) {
    const std::vector<std::uint32_t> cells{1, 1, 1, 1, 1, 0};
    const std::vector<std::uint32_t> n_cells{3};
    const std::vector<double> values{3, 1, 2, kInf, kNaN, 9}, w{2, 1, 1, 1, 1, kInf};
    const std::vector<double> qs{0.0, 0.5, 0.51, 1.0};
    auto q = cell_quantiles(cells, n_cells, values, w, qs);
    ASSERT_TRUE(q) << q.error().render();
    const CellQuantiles& f = (*q)[0];
    EXPECT_EQ(f.weight, (std::vector<double>{0, 4, 0}));
    EXPECT_DOUBLE_EQ(f.mean[1], 2.25);
    // Quantiles lie cell by cell, four per cell here, so cell 1 is at 4 to 7. Cumulative weights
    // are 1, 2 and 4: q = 0.5 needs 2 and stops at value 2, while q = 0.51 needs 2.04 and moves on
    // to 3. There is no interpolation.
    EXPECT_EQ(std::vector<double>(f.quantiles.begin() + 4, f.quantiles.begin() + 8), (std::vector<double>{1, 2, 3, 3}));
    // Cells 0 and 2 have no usable row, so they report NaN and not a misleading zero.
    EXPECT_TRUE(std::isnan(f.mean[0]) && std::isnan(f.quantiles[0]) && std::isnan(f.mean[2]));

    EXPECT_TRUE(cell_quantiles(cells, n_cells, values, w, std::vector<double>{-0.0}));
    auto bad = cell_quantiles(cells, n_cells, values, w, std::vector<double>{1.5});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "cell_quantiles: quantile 1.5 is outside [0, 1]");
    auto none = cell_quantiles(cells, n_cells, values, w, {});
    EXPECT_TRUE(none && (*none)[0].quantiles.empty());
}

// The curve runs from the highest rate down: half the mass already holds all of the actual, hence
// 0, 1, 1. The area under it is 0.25 + 0.5 = 0.75 and the gini 2 * 0.75 - 1 = 0.5. Lift bands run
// the other way, lowest rate first.
TEST(Ranking, WorkedExampleOfTwoRows) {
    const std::vector<double> rate{1, 2}, y{0, 1}, m{1, 1};
    auto r = ranking({rate, y, m, std::nullopt, 2, 3});
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(r->rows, 2u);
    EXPECT_DOUBLE_EQ(r->gini, 0.5);
    EXPECT_DOUBLE_EQ(r->gini_perfect, 0.5);
    ASSERT_EQ(r->lift.size(), 2u);
    EXPECT_EQ(r->lift[0].rows, 1u);
    EXPECT_EQ(r->lift[1].rate_min, 2.0);
    EXPECT_EQ(r->lorenz, (std::vector<double>{0.0, 1.0, 1.0}));
}

// The NaN rate and the zero mass remove the last two rows, so neither 100 may reach a band's
// variance. Four rows stay, three of them tied at rate 1.
TEST(Ranking, UnusableRowsTiesBandCountsAndUndefinedCurve) {
    const std::vector<double> rate{1, 1, 1, 2, kNaN, 3}, y{0, 1, 2, -1, 5, 1}, m{1, 1, 1, 1, 1, 0};
    const std::vector<double> var{1, 1, 1, 1, 100, 100};
    auto r = ranking({rate, y, m, var, 4, 1});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->rows, 4u);
    // Equal rates share one band even though they hold three quarters of the mass.
    ASSERT_EQ(r->lift.size(), 2u);
    EXPECT_EQ(r->lift[0].rows, 3u);
    EXPECT_EQ(r->lift[0].variance, 3.0);
    EXPECT_EQ(r->lorenz, (std::vector<double>{0.0}));
    // Asking for zero bands still gives one.
    EXPECT_EQ(ranking({rate, y, m, std::nullopt, 0, 0})->lift.size(), 1u);

    // The actual total is -3 here, so shares of it have no meaning: the gini falls to 0 and the
    // curve is empty, but the lift bands are still filled.
    const std::vector<double> neg{0, -1, 0, -2, 0, 0};
    auto flat = ranking({rate, neg, m, std::nullopt, 4, 5});
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->gini, 0.0);
    EXPECT_TRUE(flat->lorenz.empty());
    EXPECT_EQ(flat->lift[1].actual, -2.0);
    // With no variances passed, the message repeats the rate count in their place.
    EXPECT_EQ(ranking({std::span<const double>(rate).first(5), y, m, std::nullopt, 4, 5}).error().text,
              "ranking: 5 rates, 6 actual rates, 6 masses, 5 variances");
}

TEST(Reports, SameResultAtOneAndEightThreads) {
    std::vector<double> rate, y, m, v;
    std::vector<std::uint32_t> cells;
    for (std::size_t i = 0; i < 5000; ++i) {
        rate.push_back(std::fmod(i * 0.37, 3.0));
        y.push_back(std::fmod(i * 0.11, 2.0) - 0.2);
        m.push_back(0.1 + std::fmod(i * 0.07, 1.0));
        v.push_back(std::fmod(i * 0.013, 5.0));
        cells.push_back(static_cast<std::uint32_t>(i % 7));
        cells.push_back(static_cast<std::uint32_t>(i % 3));
    }
    const std::vector<std::uint32_t> n_cells{7, 3};
    // One value per row and feature, interleaved in the same layout as `cells`.
    std::vector<double> vals2;
    for (std::size_t i = 0; i < 5000; ++i) {
        vals2.push_back(rate[i]);
        vals2.push_back(y[i]);
    }
    auto run = [&] {
        auto q = cell_quantiles(cells, n_cells, vals2, m, std::vector<double>{0.1, 0.5, 0.9});
        auto r = ranking({rate, y, m, v, 10, 101});
        return std::make_pair((*q)[0].quantiles, std::make_pair(r->gini, r->lorenz));
    };
    tbb::task_arena one(1), eight(8);
    auto a = one.execute(run);
    auto b = eight.execute(run);
    // Exact equality is intended: summation order must not depend on the thread count. NaN would
    // break the comparison, but all seven cells of feature 0 have rows.
    EXPECT_EQ(a, b);
}

// Both sorting reports give up with the interrupted error when their call is
// asked to stop (their sorts look for it as they go).
TEST(Reports, StopOnARaisedFlag) {
    const std::vector<double> rate{1, 2, 3}, y{0, 1, 0}, m{1, 1, 1};
    const std::vector<std::uint32_t> cells{0, 1, 0}, n_cells{2};
    // The flag is raised before either call, and the inputs are valid, so interruption is the one
    // reason left to fail.
    CancelFlag flag{true};
    CancelScope scope(&flag);
    auto q = cell_quantiles(cells, n_cells, rate, m, std::vector<double>{0.5});
    auto r = ranking({rate, y, m, std::nullopt, 2, 3});
    ASSERT_FALSE(q);
    ASSERT_FALSE(r);
    EXPECT_EQ(q.error().kind, ErrorKind::Interrupted);
    EXPECT_EQ(r.error().kind, ErrorKind::Interrupted);
}

}  // namespace report_test

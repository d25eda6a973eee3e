/*
 * Drives band_bank end to end and checks both the bank and the report it returns. A fitted Poisson
 * case is built once and shared read-only by the larger tests, which copy it before altering
 * anything; small hand-built banks serve where exact budgets or JSON text matter. Rows go in as a
 * BandingRows made from column lists, and sigma, tolerance and cap together set the budget that
 * the banded scores may move by. Successful bandings of the fitted bank run at two thread counts
 * and must agree, and are then checked against sums recomputed here. The remaining tests cover
 * refusals and the unchanged copy.
 */
#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <cmath>
#include <limits>

#include "banding_fixture.hpp"
#include "core/banding/driver.hpp"
#include "core/banding/report_json.hpp"
#include "core/explain/driver.hpp"
#include "core/tables/table_model.hpp"
#include "core/util/parallel.hpp"
#include "explain_fit_fixture.hpp"
#include "model_fixture.hpp"
#include "tables_fixture.hpp"

namespace banding_driver_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// As a cap, infinity means no deviance limit, so the budget comes from sigma alone.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A Poisson model with mains, pairs and factored triples, its bank and the
// banding rows of its training design.
struct BandCase {
    Model model;
    TableBank bank;
    // Indexed by raw feature first, then by row.
    std::vector<std::vector<std::uint32_t>> cells;
    std::vector<double> h, mass, target;

    // The column list is passed as a span, so the BandCase must outlive the rows made from it.
    BandingRows rows(double sigma, double cap = kInf) const {
        return BandingRows{cells, h, mass, target, sigma, cap};
    }
};

const BandCase& fitted_case() {
    // Built on the first call and then reused by the tests in this process, which is why it is
    // handed out const.
    static const BandCase c = [] {
        BandCase bc;
        auto fit = fit_case(Objective::Poisson, 3, 3, 60, true, 4000, 11);
        EXPECT_TRUE(fit) << render(fit);
        bc.model = fit->model;
        auto bank = explain_bank_with_mass(fit->model, fit->design, RefMeasure::product_marginals(1.0f),
                                           TableBudget::engine_default(), false);
        EXPECT_TRUE(bank) << render(bank);
        bc.bank = *bank;
        TableModel tm = TableModel::from_model_and_bank(fit->model, *bank);
        // The cells come from the table model of this very bank, so they index its merged grids
        // and can be fed back to bank_score.
        bc.cells = *tm.column_cells(fit->design);
        auto scores = *tm.score_raw_with(fit->design);
        for (float s : scores) {
            // The target is the bank's own raw score, not an observed count: banding is judged by
            // how far it moves the scores.
            bc.target.push_back(s);
            // With a log link, the Poisson curvature in the raw score is the predicted mean, so a
            // score of 0 weighs 1. It is positive for any ordinary score, which keeps the weighted
            // means defined.
            bc.h.push_back(std::exp(static_cast<double>(s)));
            bc.mass.push_back(1.0);
        }
        return bc;
    }();
    return c;
}

template <class F>
auto in_arena(int threads, F&& f) {
    // The arena caps how many threads may join the work inside it, and execute hands back what f
    // returns.
    tbb::task_arena arena(threads);
    return arena.execute(f);
}

// Bands at one and at eight threads, checks both runs give the same bank and
// report, and returns the one-thread run.
auto band_alike_on_one_and_eight(const TableBank& bank, const BandingRows& rows) {
    BandingOptions opt;
    opt.max_select_rows = 3000;
    opt.pseudo_rows = 2000;
    // Both runs share the same options and rows, so the thread count is the one thing that
    // differs.
    auto one = in_arena(1, [&] { return band_bank(bank, rows, opt); });
    auto eight = in_arena(8, [&] { return band_bank(bank, rows, opt); });
    EXPECT_TRUE(one) << render(one);
    EXPECT_TRUE(eight) << render(eight);
    // The checks above don't stop the test, so a failed run must not be dereferenced here. Callers
    // assert on the returned result for the same reason.
    if (one && eight) {
        EXPECT_TRUE(same_bank(one->first, eight->first));
        EXPECT_EQ(banding_report_json(one->second), banding_report_json(eight->second));
    }
    return one;
}

// Curvature-weighted mean squared difference of two banks' scores on the rows.
double realized_move(const TableBank& a, const TableBank& b, const BandCase& c) {
    // The curvature total must be positive. With h of 1 and 3 and differences of 2 and 0, the
    // result is 4 / 4 = 1.
    double num = 0.0, den = 0.0;
    std::vector<std::uint32_t> x(c.cells.size());
    for (std::size_t r = 0; r < c.h.size(); ++r) {
        // The cells are stored by feature, so one row is gathered across the columns into the
        // reused buffer.
        for (std::size_t f = 0; f < x.size(); ++f) x[f] = c.cells[f][r];
        const double d = bank_score(a, x) - bank_score(b, x);
        num += c.h[r] * d * d;
        den += c.h[r];
    }
    return num / den;
}

}  // namespace

TEST(BandingDriver, FittedBankBandsIntoDenseTablesIdenticallyOnOneAndEightThreads) {
    const BandCase& c = fitted_case();
    // Without factored effects, the loop that looks for their dense tables would pass without
    // checking anything.
    ASSERT_FALSE(c.bank.factored.empty());
    // With no cap and the default tolerance of 0.75, the budget is (0.75 * 0.05)^2 = 0.00140625.
    const BandingRows rows = c.rows(0.05);
    const auto one = band_alike_on_one_and_eight(c.bank, rows);
    ASSERT_TRUE(one);

    const auto& [out, report] = *one;
    // The streamed message is evaluated only when the check fails, which is when skipped holds a
    // value to read.
    EXPECT_FALSE(report.skipped.has_value()) << *report.skipped;
    EXPECT_TRUE(out.factored.empty());
    EXPECT_LE(report.combined_mse, report.budget);
    EXPECT_GT(report.calibration_rounds, 0u);
    // Every former effect comes back as a dense table; mains keep one band per merged cell.
    for (const FactoredEffect& f : c.bank.factored) {
        bool found = false;
        for (const EffectTable& t : out.tables) found = found || t.u == f.u;
        EXPECT_TRUE(found);
    }
    // Mains are left out of this maximum, matching what largest_after counts.
    std::uint64_t largest = 0;
    for (const EffectTable& t : out.tables) {
        EXPECT_TRUE(t.values.is_dense());
        if (t.u.order() == 1) {
            // An axis without band_of uses its cell index as the band index.
            EXPECT_FALSE(t.axes[0].band_of.has_value());
            EXPECT_EQ(t.axes[0].cells, c.bank.merged_grids[t.u[0].value].n_bins);
        } else {
            largest = std::max<std::uint64_t>(largest, t.values.len());
        }
    }
    EXPECT_EQ(report.largest_after, largest);
    EXPECT_TRUE(TableModel::from_model_and_bank(c.model, out).validate());
    // Recomputed apart from the search: the banded bank's own move on the rows.
    EXPECT_LE(realized_move(c.bank, out, c), report.budget);
    // An unbanded copy would also stay within the budget, with a move of exactly 0, so this shows
    // that banding changed some scores.
    EXPECT_GT(realized_move(c.bank, out, c), 0.0);
}

// The training rows three times over (past one chunk of rows), with masses
// of full mantissas: every banded table's support is its band cells' row
// mass added in row order, bit for bit, on one thread and on eight.
TEST(BandingDriver, SupportsAreRowMassesInRowOrder) {
    const BandCase& c = fitted_case();
    BandCase big;
    big.cells.resize(c.cells.size());
    Draws d{5};
    for (int copy = 0; copy < 3; ++copy) {
        for (std::size_t f = 0; f < c.cells.size(); ++f)
            big.cells[f].insert(big.cells[f].end(), c.cells[f].begin(), c.cells[f].end());
        big.h.insert(big.h.end(), c.h.begin(), c.h.end());
        big.target.insert(big.target.end(), c.target.begin(), c.target.end());
        // Masses run from 0.5 to about 1.5 with low bits set. Sums of such values round
        // differently in a different order, whereas unit masses would add up exactly in any order
        // and hide a change.
        for (std::size_t r = 0; r < c.mass.size(); ++r) big.mass.push_back(0.5 + static_cast<double>(d.next() >> 11) * 0x1p-53);
    }
    // With no more than one chunk of rows, the sums would never have to be carried across a chunk
    // boundary.
    ASSERT_GT(big.h.size(), kRowChunk);
    const BandingRows rows = big.rows(0.05);
    const auto one = band_alike_on_one_and_eight(c.bank, rows);
    ASSERT_TRUE(one);
    for (const EffectTable& t : one->first.tables) {
        std::vector<double> want(t.support.len(), 0.0);
        for (std::size_t r = 0; r < big.mass.size(); ++r) {
            std::size_t cell = 0;
            for (const AxisId& a : t.axes) {
                const std::uint32_t m = big.cells[a.raw.value][r];
                // Row-major index with the last axis fastest: on axes of 4 and 3 bands, bands (2,
                // 1) give 2 * 3 + 1 = 7. The cell count of a banded axis is its number of bands.
                cell = cell * a.cells + (a.band_of ? (*a.band_of)[m] : m);
            }
            want[cell] += big.mass[r];
        }
        const std::vector<double>& got = *t.support.dense();
        ASSERT_EQ(got.size(), want.size());
        // Comparing bit patterns allows no tolerance and also tells 0.0 from -0.0.
        for (std::size_t i = 0; i < want.size(); ++i)
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i])) << i;
    }
}

TEST(BandingDriver, UnmeetableBudgetReturnsAnUnchangedCopy) {
    const BandCase& c = fitted_case();
    BandingOptions opt;
    opt.max_select_rows = 2000;
    opt.pseudo_rows = 500;
    // Sigma 0 squares to a budget of 0, which any move at all exceeds.
    auto r = band_bank(c.bank, c.rows(0.0), opt);  // budget 0
    ASSERT_TRUE(r) << render(r);
    EXPECT_TRUE(same_bank(r->first, c.bank));
    ASSERT_TRUE(r->second.skipped.has_value());
    // The measured move is printed between the two checked ends of the message, so its digits are
    // not pinned here.
    EXPECT_TRUE(r->second.skipped->starts_with("banding cannot meet its fidelity budget ("));
    EXPECT_TRUE(r->second.skipped->ends_with(" > 0.000e0) even at the finest resolution; tables left unbanded"));
    // The report keeps the move that failed the budget, while the fields describing an adopted
    // banding stay at zero or empty.
    EXPECT_GT(r->second.combined_mse, 0.0);
    EXPECT_EQ(r->second.selected_mse, 0.0);
    EXPECT_TRUE(r->second.cells_after.empty());
}

TEST(BandingDriver, MainOnlyBankAndReportJson) {
    TableBank b = bank_with_cells({3, 4});
    b.tables.push_back(make_table(b, {{0, std::nullopt}}, {1, 2, 3}));
    b.tables.push_back(make_table(b, {{1, std::nullopt}}, {1, 2, 3, 4}));
    // Two rows, stored by feature: row 0 has cells (1, 0) and row 1 has (2, 3).
    const std::vector<std::vector<std::uint32_t>> cells{{1, 2}, {0, 3}};
    const std::vector<double> h{1, 1}, mass{1, 1}, target{0, 0};
    auto r = band_bank(b, BandingRows{cells, h, mass, target, 1.0, kInf}, BandingOptions{});
    ASSERT_TRUE(r) << render(r);
    EXPECT_TRUE(same_bank(r->first, b));
    // Sigma 1 gives a budget of 0.75^2 = 0.5625, and the infinite cap is written as null. Mains
    // are not banded, so the table count and the cell maps stay empty.
    EXPECT_EQ(banding_report_json(r->second),
              "{\"tolerance\":0.75,\"budget\":0.5625,\"noise_budget\":0.5625,\"deviance_budget\":null,"
              "\"selected_mse\":0.0,\"combined_mse\":0.0,\"allocation_budget\":0.0,\"calibration_rounds\":0,"
              "\"tables\":0,\"cells_before\":{},\"cells_after\":{},\"largest_after\":0,\"reordered\":[],"
              "\"skipped\":null}");
    BandingReport with;
    with.cells_before = {{2, 12}, {3, 60}};
    with.reordered = {4};
    with.skipped = std::string("x");  // a string, not a char pointer: GCC 12 warns about the latter's assign
    const std::string j = banding_reports_json(std::vector<BandingReport>{with, with});
    EXPECT_TRUE(j.starts_with("[{\"tolerance\":0.0,"));
    EXPECT_NE(j.find("\"cells_before\":{\"2\":12,\"3\":60}"), std::string::npos);
    EXPECT_NE(j.find("\"reordered\":[4],\"skipped\":\"x\"}"), std::string::npos);
}

TEST(BandingDriver, BudgetChecks) {
    TableBank b = bank_with_cells({3});
    b.tables.push_back(make_table(b, {{0, std::nullopt}}, {1, 2, 3}));
    const std::vector<std::vector<std::uint32_t>> cells{{1}};
    const std::vector<double> one{1};
    struct Case {
        double sigma, cap, tolerance;
        double budget;  // NaN: refused
    };
    // The budget is the smaller of (tolerance * sigma)^2 and the cap: sigma 2 with tolerance 0.1
    // gives 0.04, below the cap of 0.5. A NaN tolerance leaves the cap in charge, but a NaN sigma
    // or cap is refused.
    const std::vector<Case> cases{
        {kNaN, 1.0, 0.75, kNaN}, {1.0, kNaN, 0.75, kNaN}, {kInf, kInf, 0.75, kNaN}, {0.0, kInf, 0.75, 0.0},
        {1.0, -0.0, 0.75, -0.0}, {1.0, 0.5, kNaN, 0.5},  {2.0, 0.5, 0.1, 0.04},     {1.0, -1.0, 0.75, kNaN},
        {-0.0, 1.0, 0.75, 0.0},
    };
    for (const Case& k : cases) {
        BandingOptions opt;
        opt.tolerance = k.tolerance;
        auto r = band_bank(b, BandingRows{cells, one, one, one, k.sigma, k.cap}, opt);
        // NaN never equals itself, so the refusal marker needs isnan.
        if (std::isnan(k.budget)) {
            EXPECT_EQ(render(r), format("invalid input: banding needs a finite, non-negative budget (sigma {}, mse_cap {}): "
                                        "with no noise scale and no deviance cap nothing bounds the move",
                                        k.sigma, k.cap));
        } else {
            ASSERT_TRUE(r) << render(r);
            EXPECT_DOUBLE_EQ(r->second.budget, k.budget);
            // EXPECT_DOUBLE_EQ treats 0.0 and -0.0 as equal, so the sign is checked separately. A
            // cap of -0.0 keeps its sign, while a sigma of -0.0 squares to +0.0.
            EXPECT_EQ(std::signbit(r->second.budget), std::signbit(k.budget));
        }
    }
    // A negative noise scale would square into a positive budget.
    for (const double sigma : {-0.25, -kInf})
        EXPECT_EQ(render(band_bank(b, BandingRows{cells, one, one, one, sigma, 1.0}, BandingOptions{})),
                  format("invalid input: banding sigma must be >= 0, got {}", sigma));
}

TEST(BandingDriver, RowShapesAndZeroCurvatureAreRefused) {
    const BandCase& c = fitted_case();
    BandingOptions opt;
    std::vector<double> longer = c.h;
    longer.push_back(1.0);
    BandingRows bad = c.rows(0.3);
    bad.h = longer;
    EXPECT_EQ(render(band_bank(c.bank, bad, opt)),
              format("shape mismatch: banding h len {} != n_rows {}", longer.size(), c.h.size()));
    BandingRows fewer = c.rows(0.3);
    // Narrows the span by one feature; the shared case's own columns are untouched.
    fewer.column_cells = fewer.column_cells.first(fewer.column_cells.size() - 1);
    EXPECT_EQ(render(band_bank(c.bank, fewer, opt)),
              format("shape mismatch: banding cells has {} raw features, bank {}", c.cells.size() - 1, c.cells.size()));

    // Without curvature the move would be 0/0 and the coarsest bands accepted.
    const std::vector<double> zeros(c.h.size(), 0.0);
    BandingRows flat = c.rows(0.3);
    flat.h = zeros;
    EXPECT_EQ(render(band_bank(c.bank, flat, opt)),
              "invalid input: banding needs a finite, positive curvature total over the training rows, got 0");
    // Every row's curvature, mass and target is checked before any search.
    const std::size_t n = c.h.size();
    struct BadRow {
        // A pointer to member lets each entry name the list it spoils.
        std::vector<double> BandCase::*list;
        std::size_t row;
        double value;
        std::string text;
    };
    // Curvature and mass must be finite and non-negative, while a target need only be finite. The
    // entry at n - 1 shows that the check reaches the last row.
    const std::vector<BadRow> bad_rows = {
        {&BandCase::h, 5, kNaN, "invalid input: banding h[5] must be finite and >= 0, got NaN"},
        {&BandCase::h, n - 1, kInf, format("invalid input: banding h[{}] must be finite and >= 0, got inf", n - 1)},
        {&BandCase::mass, 0, -1.0, "invalid input: banding mass[0] must be finite and >= 0, got -1"},
        {&BandCase::target, 7, kNaN, "invalid input: banding target[7] must be finite, got NaN"},
        {&BandCase::target, 7, -kInf, "invalid input: banding target[7] must be finite, got -inf"},
    };
    for (const BadRow& b : bad_rows) {
        // A fresh copy for each entry keeps one bad value at a time and leaves the shared case
        // intact.
        BandCase broken = c;
        (broken.*b.list)[b.row] = b.value;
        EXPECT_EQ(render(band_bank(broken.bank, broken.rows(0.3), opt)), b.text);
    }
    // Curvature only outside the selection.
    std::vector<double> late(c.h.size(), 0.0);
    // The total over all rows is 1 and passes the first check, so a refusal can come only from the
    // selected rows.
    late.back() = 1.0;
    BandingRows sparse = c.rows(0.3);
    sparse.h = late;
    BandingOptions few = opt;
    few.max_select_rows = 1;
    auto r = band_bank(c.bank, sparse, few);
    // Both outcomes are accepted, because this test does not fix which single row gets selected.
    // The message is checked only if the last row was missed.
    EXPECT_TRUE(!r || r->second.budget >= 0.0);
    if (!r) {
        EXPECT_EQ(render(r),
                  "invalid input: banding needs a finite, positive curvature total over the selected rows, got 0");
    }
    few.max_select_rows = 0;
    EXPECT_EQ(render(band_bank(c.bank, c.rows(0.3), few)), "invalid input: banding needs max_select_rows >= 1, got 0");
}

}  // namespace banding_driver_test

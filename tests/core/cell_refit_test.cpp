/*
 * Tests the fit of per-cell correction tables to weighted residuals, from its parts up to the
 * whole call. The lower tests build a design from hand-made tables, which maps rows to coarse
 * columns, and pass it to the ridge solver. The others call `fit_cell_correction` on the fixture
 * model with data small enough to work out the expected cell values by hand. The last test fits a
 * larger random data set in two thread arenas and needs equal banks.
 */
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cstdint>
#include <vector>

#include "core/cell_refit.hpp"
#include "core/util/cancel.hpp"
#include "core/util/rng.hpp"
#include "model_fixture.hpp"

namespace cell_refit_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Gives each bin its own cell, so a test can use bin and cell numbers interchangeably. `shape` is
// copied rather than moved because the loop still reads it. `values` isn't set here; the design
// tests use these tables for their layout.
CorrectionTable identity_table(std::vector<std::uint32_t> axes, std::vector<std::uint32_t> shape) {
    CorrectionTable t;
    t.axes = std::move(axes);
    t.shape = shape;
    for (const std::uint32_t n : shape) {
        std::vector<std::uint32_t> map(n);
        for (std::uint32_t c = 0; c < n; ++c) map[c] = c;
        t.bin_to_cell.push_back(map);
    }
    return t;
}

// Switches both penalty terms off, so a single-support fit reduces to plain weighted means that
// can be checked by hand. Tests that need shrinkage start from this and raise `base`.
CellRefitSpec least_squares() {
    CellRefitSpec s;
    s.base = 0.0;
    s.gamma = 0.0;
    return s;
}

// make_model's axis 0 merges into cells {missing}, {bins 1-2}, {bins 3-4};
// axis 1 into four cells.
struct Rows {
    // Indexed by axis first, then by row. `z` holds the residuals and `w` the weights, one entry
    // per row.
    std::vector<std::vector<std::uint8_t>> data;
    std::vector<double> z, w;
};

// Varies axis 0 alone. The other axes hold bin 1 in each row, so they are valid input but carry no
// signal. The row count must be read before `bins0` is moved from.
Rows rows_on_axis0(std::vector<std::uint8_t> bins0, std::vector<double> z, std::vector<double> w) {
    Rows r;
    const std::size_t n = bins0.size();
    r.data.assign(kNumericAxes + 2, std::vector<std::uint8_t>(n, 1));
    r.data[0] = std::move(bins0);
    r.z = std::move(z);
    r.w = std::move(w);
    return r;
}

}  // namespace

TEST(CellRefit, CoarseGroupsAndWidths) {
    const std::vector<CorrectionTable> scaffold = {identity_table({0, 1}, {10, 3}), identity_table({2}, {10}),
                                                   identity_table({3, 4}, {10, 30}), identity_table({5, 6}, {5, 3})};
    // Two rows on seven axes: bins 0 and 2 everywhere except axis 0, which gets 9 and 4 so that
    // the rows land in different coarse groups.
    std::vector<std::vector<std::uint8_t>> data(7, std::vector<std::uint8_t>{0, 2});
    data[0] = {9, 4};
    const auto d = build_design(scaffold, std::vector<std::uint32_t>{0, 1}, data, 4);
    ASSERT_TRUE(d) << render(d);
    // Ten cells in four groups: runs {0,1,2} {3,4} {5,6,7} {8,9}; the missing
    // cell shares the lowest group.
    EXPECT_EQ(d->groups[0][0], (std::vector<std::uint32_t>{0, 0, 0, 1, 1, 2, 2, 2, 3, 3}));
    // A single-axis support keeps every cell; G never exceeds the cell count.
    EXPECT_EQ(d->widths, (std::vector<std::uint32_t>{12, 10, 16, 12}));
    // Offsets are running sums of the widths 4*3, 10, 4*4 and 4*3, so each support owns its own
    // block of columns and the total is 50.
    EXPECT_EQ(d->offsets, (std::vector<std::uint32_t>{0, 12, 22, 38}));
    EXPECT_EQ(d->n_cols, 50u);
    // Row 0 has cell 9 on axis 0, which is group 3, and cell 0 on axis 1, giving column 9. Row 1
    // has cell 4, group 1, and cell 2, giving column 5. The last axis varies fastest.
    EXPECT_EQ(d->row_cols[0], (std::vector<std::uint16_t>{3 * 3 + 0, 1 * 3 + 2}));

    const std::vector<CorrectionTable> wide = {identity_table({0, 1}, {10, 30})};
    const auto d24 = build_design(wide, std::vector<std::uint32_t>{}, data, 24);
    ASSERT_TRUE(d24);
    // With 24 groups allowed, the 10-cell axis stays whole and the 30-cell axis is cut to 24, so
    // the width is 10*24.
    EXPECT_EQ(d24->widths[0], 240u);

    // Both axes are cut to 256 groups, and 256*256 is one more than the largest u16. The row list
    // is empty, so the error comes from the widths and not from a row.
    const std::vector<CorrectionTable> huge = {identity_table({0, 1}, {300, 300})};
    EXPECT_EQ(render(build_design(huge, std::vector<std::uint32_t>{}, data, 256)),
              "internal bug: cell-refit support coarse width 65536 exceeds u16");
    // The first six columns are axes 0 to 5, while the last support also needs axis 6.
    EXPECT_EQ(render(build_design(scaffold, std::vector<std::uint32_t>{0}, std::span(data).first(6), 4)),
              "shape mismatch: cell-refit: data has no axis 6");
}

TEST(CellRefit, UnpenalisedFitIsTheWeightedCellMean) {
    const Model m = make_model();
    const std::vector<std::vector<std::uint32_t>> supports = {{0}};
    // Cell 1 holds bins 1-2, cell 2 bins 3-4; the missing cell is never visited.
    const Rows r = rows_on_axis0({1, 2, 3, 4, 4}, {1.0, 4.0, -2.0, 3.0, 0.0}, {1.0, 2.0, 1.0, 1.0, 0.0});
    const auto bank = fit_cell_correction(m, r.data, r.z, r.w, supports, least_squares());
    ASSERT_TRUE(bank) << render(bank);
    ASSERT_EQ(bank->tables.size(), 1u);
    const CorrectionTable& t = bank->tables[0];
    EXPECT_EQ(t.shape, std::vector<std::uint32_t>{3});
    EXPECT_EQ(t.bin_to_cell[0], (std::vector<std::uint32_t>{0, 1, 1, 2, 2}));
    ASSERT_EQ(t.values.size(), 3u);
    // Compared exactly: a cell that no row reaches must stay at zero, not come out as 0/0.
    EXPECT_EQ(t.values[0], 0.0);
    EXPECT_NEAR(t.values[1], 3.0, 1e-12);  // (1 + 2*4) / 3
    EXPECT_NEAR(t.values[2], 0.5, 1e-12);  // the zero-weight row is left out

    // A ridge penalty shrinks towards zero: a / (a + base) of the mean.
    CellRefitSpec ridge = least_squares();
    // Cell 1 has weight 3 and mean 3, so the penalty of 3 halves it: 3/(3+3) * 3 = 1.5.
    ridge.base = 3.0;
    const auto shrunk = fit_cell_correction(m, r.data, r.z, r.w, supports, ridge);
    ASSERT_TRUE(shrunk);
    EXPECT_NEAR(shrunk->tables[0].values[1], 9.0 / 6.0, 1e-12);
}

// Each row falls in the same cell and its residual equals its index, so the fitted mean shows
// which row was left out. For instance, losing row 3 would give (15-3)/5 = 2.4.
TEST(CellRefit, RowCapDropsTheLargestKeys) {
    const Model m = make_model();
    const std::vector<std::vector<std::uint32_t>> supports = {{0}};
    const Rows r = rows_on_axis0({1, 1, 1, 1, 1, 1}, {0, 1, 2, 3, 4, 5}, {1, 1, 1, 1, 1, 1});
    CellRefitSpec refit_spec = least_squares();
    // A cap equal to the row count drops nothing, so the mean is 15/6 = 2.5.
    refit_spec.max_fit_rows = 6;
    EXPECT_NEAR(fit_cell_correction(m, r.data, r.z, r.w, supports, refit_spec)->tables[0].values[1], 2.5, 1e-12);
    // Finds the row with the largest hashed index using the same key as the fit. A change to that
    // key changes which rows are kept, and this expectation with it.
    std::uint32_t dropped = 0;
    for (std::uint32_t i = 1; i < 6; ++i)
        if (splitmix64_mix(i + kSplitMixGolden) > splitmix64_mix(dropped + kSplitMixGolden)) dropped = i;
    refit_spec.max_fit_rows = 5;
    EXPECT_NEAR(fit_cell_correction(m, r.data, r.z, r.w, supports, refit_spec)->tables[0].values[1],
                (15.0 - dropped) / 5.0, 1e-12);
}

TEST(CellRefit, EdgeCasesAndErrors) {
    const Model m = make_model();
    const Rows r = rows_on_axis0({1, 3}, {1.0, 2.0}, {1.0, 1.0});
    const std::vector<std::vector<std::uint32_t>> pair = {{0}, {0, 1}};
    EXPECT_TRUE(fit_cell_correction(m, r.data, r.z, r.w, {}, least_squares())->tables.empty());

    // No row has positive weight, so there is nothing to fit. The call still succeeds and returns
    // tables of full shape, 3*4 = 12 cells for the pair, filled with zeros.
    const std::vector<double> zero_w = {0.0, -1.0};
    const auto scaffold = fit_cell_correction(m, r.data, r.z, zero_w, pair, least_squares());
    ASSERT_TRUE(scaffold);
    ASSERT_EQ(scaffold->tables.size(), 2u);
    EXPECT_EQ(scaffold->tables[1].shape, (std::vector<std::uint32_t>{3, 4}));
    EXPECT_EQ(scaffold->tables[1].values, std::vector<double>(12, 0.0));

    CellRefitSpec no_rows = least_squares();
    no_rows.max_fit_rows = 0;
    EXPECT_EQ(render(fit_cell_correction(m, r.data, r.z, r.w, pair, no_rows)),
              "invalid config: CellRefitSpec::max_fit_rows must be >= 1 (0 is not an 'unlimited' sentinel; omit the "
              "cell-refit correction entirely to skip it)");
    EXPECT_EQ(render(fit_cell_correction(m, r.data, r.z, std::vector<double>{1.0}, pair, least_squares())),
              "shape mismatch: cell-refit sample_weight len 1 != residual len 2");
    const std::vector<std::vector<std::uint32_t>> joint = {{5}};
    EXPECT_EQ(render(fit_cell_correction(m, r.data, r.z, r.w, joint, least_squares())),
              "internal bug: model_bin_to_cell called on a P1 multi-channel joint axis; use cell_for_row_bins or "
              "cell_for_every_row instead");
    Rows bad = r;
    // Axis 0 maps bins 0 to 4 only, so bin 7 has no cell. The change is made on a copy to keep `r`
    // valid.
    bad.data[0][1] = 7;
    EXPECT_EQ(render(fit_cell_correction(m, bad.data, bad.z, bad.w, pair, least_squares())),
              "invalid input: cell-refit: bin 7 outside bin_to_cell axis 0");
}

TEST(CellRefit, SolverStartsAndStops) {
    // Two supports of two cells give four columns: 0 and 1 for axis 0, 2 and 3 for axis 1. The
    // rows use columns {0,3}, {1,2} and {1,3}.
    const std::vector<CorrectionTable> scaffold = {identity_table({0}, {2}), identity_table({1}, {2})};
    const std::vector<std::vector<std::uint8_t>> data = {{0, 1, 1}, {1, 0, 1}};
    const auto d = build_design(scaffold, std::vector<std::uint32_t>{0, 1, 2}, data, 24);
    ASSERT_TRUE(d);
    // Both supports cover each row, so without a penalty a constant could move from one to the
    // other at no cost. The positive `lambda` makes the solution unique.
    const std::vector<double> w = {1, 1, 1}, z = {1, 2, 3}, lambda(4, 0.5), warm = {0.1, 0.2, 0.3, 0.4};
    // `rmatvec` adds each row's value into its columns, so applied to the weights it gives the
    // weight per column. Column 1 gets rows 1 and 2, hence 2.
    const std::vector<double> mass = *d->rmatvec(w);
    EXPECT_EQ(mass, (std::vector<double>{1, 2, 1, 2}));
    // With no sweeps allowed, the warm start must come back unchanged, which shows it is really
    // used as the starting point.
    EXPECT_EQ(*solve_ridge_backfit(*d, w, z, mass, lambda, std::span<const double>(warm), 0, 1e-4), warm);
    // Converged coefficients satisfy the normal equations of the ridge problem.
    const std::vector<double> beta = *solve_ridge_backfit(*d, w, z, mass, lambda, std::nullopt, 10000, 1e-14);
    const std::vector<double> fitted = *d->matvec(beta);
    std::vector<double> resid(3);
    for (std::size_t i = 0; i < 3; ++i) resid[i] = z[i] - fitted[i];
    // The weights are all 1, so the residuals go in unweighted; other weights would have to
    // multiply `resid` first.
    const std::vector<double> grad = *d->rmatvec(resid);
    for (std::size_t j = 0; j < 4; ++j) EXPECT_NEAR(grad[j], lambda[j] * beta[j], 1e-9);
    // Its sweeps over millions of rows stop when the call is asked to.
    CancelFlag stop{true};
    // The flag is already set when the solve starts, so the outcome doesn't depend on timing. It
    // is declared before the scope and so outlives it.
    const CancelScope scope(&stop);
    const auto stopped = solve_ridge_backfit(*d, w, z, mass, lambda, std::nullopt, 10000, 1e-14);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, ErrorKind::Interrupted);
}

TEST(CellRefit, SameBankAtOneAndEightThreads) {
    const Model m = make_model();
    const std::size_t n = 20000;
    Rows r;
    r.data.assign(kNumericAxes + 2, std::vector<std::uint8_t>(n));
    Pcg64 rng = qm_rng(3, 0, 0, 0);
    for (std::size_t i = 0; i < n; ++i) {
        // Only the numeric axes get random bins; the last two columns keep the zeros from
        // `assign`.
        for (std::size_t a = 0; a < kNumericAxes; ++a) r.data[a][i] = static_cast<std::uint8_t>(rng.next_u64() % 5);
        // The product of the two bins is an effect that separate tables for axes 0 and 1 can't
        // fully express, which leaves something for the pair table to fit.
        r.z.push_back(uniform_unit(rng) - 0.3 + 0.2 * r.data[0][i] * r.data[1][i]);
        r.w.push_back(uniform_unit(rng));
    }
    const std::vector<std::vector<std::uint32_t>> supports = {{0}, {1}, {0, 1}};
    CellRefitSpec refit_spec;
    refit_spec.base = 5.0;
    auto run = [&](int threads) {
        // TBB work started inside `execute` is limited to the arena's slots, so the thread count
        // applies to the fit alone.
        tbb::task_arena arena(threads);
        return arena.execute([&] { return *fit_cell_correction(m, r.data, r.z, r.w, supports, refit_spec); });
    };
    const CorrectionBank one = run(1);
    // Equality is exact, without a tolerance. Floating-point sums depend on their order, so the
    // fit must not let the thread count decide how partial sums are grouped.
    EXPECT_TRUE(one == run(8));
    // Guards against a hollow pass in which both banks match because the pair table was left at
    // zero.
    EXPECT_NE(one.tables[2].values[5], 0.0);
}

}  // namespace cell_refit_test

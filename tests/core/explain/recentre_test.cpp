/*
 * Checks that re-centring a bank of effect tables under a reference measure leaves the score of
 * the cell combinations unchanged. Many tests build a bank with small_bank() and pass it to
 * recompute_under_with(), which takes marginals from stored supports or an explicit list, or to
 * recentre_on(), which gets them from cell columns and masses. They then compare scores, weighted
 * means and supports. The last test runs recentred_bank() on a fitted model with one and eight
 * threads. kRows and kCells are shared constants, and the same rows fill supports and columns, so
 * expected sums can be recounted from them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include <tbb/task_arena.h>

#include "core/explain/driver.hpp"
#include "core/explain/recentre.hpp"
#include "core/purify/repurify.hpp"
#include "core/tables/table_model.hpp"
#include "explain_fit_fixture.hpp"
#include "explain_fixture.hpp"
#include "purify_fixture.hpp"

namespace quorvel {
namespace explain_recentre_test {

using namespace testing;

// Parallel TBB work started inside f is limited to the n slots of this arena, and the result of f
// is handed back by value. That lets one computation be repeated at different thread counts within
// a process.
template <class F>
auto on_threads(int n, F&& f) {
    tbb::task_arena arena(n);
    return arena.execute(f);
}

AxisId plain_axis(std::uint32_t raw, std::uint32_t cells) {
    AxisId a;
    a.raw = FeatureId{raw};
    // Gives cells - 2 borders: four cells get 0.5 and 1.5. Writing k + 2 < cells rather than k <
    // cells - 2 avoids unsigned wraparound when cells is below 2.
    for (std::uint32_t k = 0; k + 2 < cells; ++k) a.borders.push_back(static_cast<float>(k) + 0.5f);
    a.cells = cells;
    return a;
}

// A hand-built bank over features with the given merged cell counts: one
// dense table per listed support, values varying with the cell, supports
// from `row_cells` (one merged-cell list per row) so every marginal is known.
TableBank small_bank(const std::vector<std::uint32_t>& cells, const std::vector<std::vector<std::uint32_t>>& supports,
                     const std::vector<std::vector<std::uint32_t>>& rows) {
    TableBank b;
    b.f0 = 0.5;
    b.w = RefMeasure::product_marginals(1.0f);
    // Needs c >= 2, since the subtraction is unsigned. The position in cells is the raw feature
    // id, so the ids in supports and the entries of a row index the same list.
    for (std::uint32_t c : cells) b.merged_grids.push_back(borders_grid(c - 2));
    // v runs on across tables rather than restarting, so tables of equal shape do not simply
    // repeat each other.
    double v = 0.25;
    for (const auto& ids : supports) {
        EffectTable t;
        t.u = FeatureSet::from_raw(ids);
        std::vector<std::uint64_t> shape;
        // Axes are pushed in the order of ids, while expect_centred reads the feature of axis ax
        // from t.u[ax]. The lists in this suite are ascending, which keeps the two in step.
        for (std::uint32_t r : ids) {
            t.axes.push_back(plain_axis(r, cells[r]));
            shape.push_back(cells[r]);
        }
        t.values = *Tensor::try_zeros(shape);
        t.support = *Tensor::try_zeros(shape);
        std::vector<std::uint64_t> coord(ids.size(), 0);
        for_each_tuple(std::vector<std::uint32_t>(shape.begin(), shape.end()), [&](const auto& tuple) {
            for (std::size_t k = 0; k < tuple.size(); ++k) coord[k] = tuple[k];
            (void)t.values.set(coord, v);
            // The sequence starts 0.25, 0.625, -0.25, -0.875. fmod keeps the sign of its argument,
            // so values stay between -2.5 and 1.5, and all of them are multiples of 0.125, which
            // doubles hold exactly.
            v = std::fmod(v * 3.0 + 0.375, 2.0) - 0.5;
        });
        // A row adds 1 to one cell of the table: row {2, 3, 2} lands in cell (2, 3) of a table
        // over {0, 1}. With no rows the support stays zero.
        for (const auto& row : rows) {
            for (std::size_t k = 0; k < ids.size(); ++k) coord[k] = row[ids[k]];
            (void)t.support.add(coord, 1.0);
        }
        b.tables.push_back(std::move(t));
    }
    return b;
}

// Transposes rows into one column per raw feature, the layout recentre_on takes. With no rows it
// still returns n_raw columns, each empty.
std::vector<std::vector<std::uint32_t>> columns_of(const std::vector<std::vector<std::uint32_t>>& rows, std::size_t n_raw) {
    std::vector<std::vector<std::uint32_t>> cols(n_raw);
    for (const auto& row : rows)
        for (std::size_t r = 0; r < n_raw; ++r) cols[r].push_back(row[r]);
    return cols;
}

// Every cell tuple of the bank's merged grids scores as in `before`.
void expect_same_scores(const TableBank& before, const TableBank& after, double tol) {
    std::vector<std::uint32_t> counts;
    for (const BorderGrid& g : before.merged_grids) counts.push_back(g.n_bins);
    // The cell counts come from before alone, so both banks need the same merged grids. A failed
    // ASSERT leaves just the lambda, and the walk goes on to the next tuple.
    for_each_tuple(counts, [&](const std::vector<std::uint32_t>& x) {
        const auto a = before.score_cells(x);
        const auto b = after.score_cells(x);
        ASSERT_TRUE(a && b) << render(a) << render(b);
        ASSERT_NEAR(*a, *b, tol);
    });
}

// Each dense table's weighted mean along every axis under `w` (per raw
// feature, per merged cell) is zero.
void expect_centred(const TableBank& bank, const std::vector<std::vector<double>>& w) {
    for (const EffectTable& t : bank.tables) {
        for (std::size_t ax = 0; ax < t.axes.size(); ++ax) {
            std::vector<std::uint32_t> counts(t.values.shape.begin(), t.values.shape.end());
            const std::size_t n = counts[ax];
            // Pinning this axis to one cell makes the walk visit each line along it once. For a 3
            // by 4 table and axis 1 the counts become {3, 1}, giving three lines, and the inner
            // loop sums the four cells of each.
            counts[ax] = 1;
            for_each_tuple(counts, [&](const std::vector<std::uint32_t>& rest) {
                double mean = 0.0;
                std::vector<std::uint64_t> c(rest.begin(), rest.end());
                for (std::size_t k = 0; k < n; ++k) {
                    c[ax] = k;
                    // w is indexed by raw feature id, not by the position of the axis within the
                    // table; for a table over {1, 2}, axis 0 reads w[1].
                    mean += w[t.u[ax].value][k] * *t.values.at(c);
                }
                ASSERT_NEAR(mean, 0.0, 1e-12) << feature_set_ids_text(t.u) << " axis " << ax;
            });
        }
    }
}

// Weights of 1/n per merged cell, in the layout expect_centred wants: the outer index is the raw
// feature, the inner one the cell.
std::vector<std::vector<double>> uniform_for(const TableBank& b) {
    std::vector<std::vector<double>> w;
    for (const BorderGrid& g : b.merged_grids) w.emplace_back(g.n_bins, 1.0 / g.n_bins);
    return w;
}

// Rows over three features of 3, 4 and 3 cells.
const std::vector<std::vector<std::uint32_t>> kRows = {{1, 1, 0}, {1, 2, 1}, {2, 3, 2}, {0, 1, 1},
                                                       {2, 2, 2}, {1, 3, 1}, {2, 1, 0}, {1, 0, 2}};
// Indexed by raw feature id. Entries of kRows must stay below these counts, because they are used
// as tensor coordinates and as indexes into sums.
const std::vector<std::uint32_t> kCells = {3, 4, 3};

TEST(Recompute, UniformCentresEveryTableAndKeepsEveryCellScore) {
    // Supports all zero: Uniform needs neither marginals nor supports.
    const TableBank bank = small_bank(kCells, {{0}, {1}, {0, 1}, {1, 2}}, {});
    auto out = recompute_under_with(bank, RefMeasure::uniform(), nullptr);
    ASSERT_TRUE(out) << render(out);
    EXPECT_EQ(out->w, RefMeasure::uniform());
    // Centring moves amounts between tables and f0, so single tables may change while their sum at
    // a cell tuple must not.
    expect_same_scores(bank, *out, 1e-12);
    expect_centred(*out, uniform_for(*out));
    // Mass moved into the sub-tables the pair {1, 2} implies.
    bool has_2 = false;
    // No {2} table was supplied, so finding one shows that it was split off the pair.
    for (const EffectTable& t : out->tables) has_2 = has_2 || t.u == FeatureSet{2};
    EXPECT_TRUE(has_2);
    EXPECT_EQ(out->merged_grids, bank.merged_grids);
}

TEST(Recompute, OwnMeasureFromRecoverableSupportsIsAFixedPoint) {
    // Each feature has its own main effect with a support from the same eight rows, so the
    // marginals the stored measure needs can be read back from the bank.
    const TableBank raw = small_bank(kCells, {{0}, {1}, {2}, {0, 1}, {1, 2}}, kRows);
    // Purify once under the stored measure, then again: nothing moves.
    auto once = recompute_under_with(raw, raw.w, nullptr);
    ASSERT_TRUE(once) << render(once);
    auto twice = recompute_under_with(*once, once->w, nullptr);
    ASSERT_TRUE(twice) << render(twice);
    EXPECT_NEAR(twice->f0, once->f0, 1e-12);
    // The comparison goes index by index, so the order of the tables has to be stable as well.
    // Sets, axes and supports must match exactly, while values get a tolerance for rounding.
    ASSERT_EQ(twice->tables.size(), once->tables.size());
    for (std::size_t i = 0; i < once->tables.size(); ++i) {
        EXPECT_EQ(twice->tables[i].u, once->tables[i].u);
        EXPECT_EQ(twice->tables[i].axes, once->tables[i].axes);
        EXPECT_EQ(twice->tables[i].support, once->tables[i].support);
        const auto a = *once->tables[i].values.dense_values(), b = *twice->tables[i].values.dense_values();
        for (std::size_t k = 0; k < a.size(); ++k) EXPECT_NEAR(a[k], b[k], 1e-12);
    }
}

TEST(Recompute, CreatedSubTableTakesThePairSupport) {
    // Only a pair is stored; purification splits main effects off it, and
    // they take the pair's support summed onto their axis.
    const TableBank bank = small_bank(kCells, {{0, 1}}, kRows);
    auto out = recompute_under_with(bank, RefMeasure::exposure_marginals(0.01f), nullptr);
    ASSERT_TRUE(out) << render(out);
    expect_same_scores(bank, *out, 1e-12);
    const EffectTable* main0 = nullptr;
    for (const EffectTable& t : out->tables)
        if (t.u == FeatureSet{0}) main0 = &t;
    ASSERT_NE(main0, nullptr);
    // Feature 0 takes the cells 1, 1, 2, 0, 2, 1, 2, 1 over the rows, so the expected support is
    // {1, 4, 3}.
    std::vector<double> want(3, 0.0);
    for (const auto& row : kRows) want[row[0]] += 1.0;
    EXPECT_EQ(*main0->support.dense_values(), want);
}

// Carrying the stored parts over purifies the same values, but a table
// keeps only its own stored support: the split-off main effects stay at zero.
TEST(Repurify, CarryOverKeepsOnlyEachTablesOwnSupport) {
    const TableBank bank = small_bank(kCells, {{0, 1}}, kRows);
    const RefMeasure measure = RefMeasure::exposure_marginals(0.01f);
    // Both calls purify the same bank under the same measure and differ in how stored parts are
    // treated, hence the exact comparison of f0 and values below.
    auto carried = repurify_bank(bank, measure, nullptr, StoredParts::CarryOver);
    auto recomputed = repurify_bank(bank, measure, nullptr, StoredParts::Recompute);
    ASSERT_TRUE(carried && recomputed) << render(carried) << render(recomputed);
    expect_same_scores(bank, *carried, 1e-12);
    EXPECT_EQ(carried->f0, recomputed->f0);
    // The stored pair plus the two main effects split off it.
    ASSERT_EQ(carried->tables.size(), 3u);
    ASSERT_EQ(recomputed->tables.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const EffectTable& t = carried->tables[i];
        EXPECT_EQ(t.u, recomputed->tables[i].u);
        EXPECT_EQ(t.values, recomputed->tables[i].values);
        const std::vector<double> support = *t.support.dense_values();
        if (t.u.order() == 2) {
            // The input bank holds the pair as its single table, so index 0 is the support to
            // carry over.
            EXPECT_EQ(support, *bank.tables[0].support.dense_values());
        } else {
            EXPECT_EQ(support, std::vector<double>(support.size(), 0.0)) << feature_set_ids_text(t.u);
        }
    }
}

TEST(Recompute, AxisRecordsOfTheInputAreKept) {
    TableBank bank = small_bank(kCells, {{0}, {0, 1}}, kRows);
    // Feature 1 is a joint categorical axis in the stored tables.
    bank.merged_grids[1].borders.clear();
    for (EffectTable& t : bank.tables)
        for (AxisId& a : t.axes)
            if (a.raw.value == 1) {
                // The axis records are changed together with the merged grid above, so that grid
                // and tables agree that feature 1 has no borders. Its four cells stay as they are.
                a.borders.clear();
                a.joint_channels = std::vector<std::uint8_t>{0, 1};
            }
    auto out = recompute_under_with(bank, RefMeasure::uniform(), nullptr);
    ASSERT_TRUE(out) << render(out);
    // The walk covers the tables in the result, including a {1} table split off the pair, whose
    // record has to be taken from the pair's axis since no {1} table was stored.
    for (const EffectTable& t : out->tables)
        for (const AxisId& a : t.axes)
            if (a.raw.value == 1) {
                EXPECT_EQ(a.joint_channels, (std::vector<std::uint8_t>{0, 1}));
            }
}

// A bank whose only effect is one factored box over {0, 1, 2}.
TableBank factored_only() {
    // With no supports listed, small_bank returns the constant, measure and grids but no dense
    // tables.
    TableBank b = small_bank(kCells, {}, {});
    FactoredEffect f;
    f.u = FeatureSet{0, 1, 2};
    for (std::uint32_t r = 0; r < 3; ++r) {
        f.axes.push_back(plain_axis(r, kCells[r]));
        f.per_axis_w.emplace_back(kCells[r], 1.0 / kCells[r]);
    }
    FactoredBox box;
    box.p = {0.5, -0.25, 0.125, 1.0, -0.5, 0.75, 0.25, -1.0};
    // One flag per merged cell, so the lists have 3, 4 and 3 entries like kCells. Two sides on
    // three axes make 2^3 = 8 combinations, the length of p.
    box.low = {{true, true, false}, {true, false, false, false}, {false, true, true}};
    f.boxes.push_back(box);
    // Has to come after the boxes and axis weights are filled in, because it is computed from the
    // effect itself.
    f.variance = f.compute_variance();
    b.factored.push_back(f);
    return b;
}

TEST(Recompute, FactoredOnlyFeatureNeedsRowsButRecentresOnThem) {
    const TableBank bank = factored_only();
    // The bank has no dense table and hence no stored support, so marginals for this measure
    // cannot be recovered. The same bank and measure succeed below once cell columns are given.
    EXPECT_EQ(render(recompute_under_with(bank, RefMeasure::product_marginals(1.0f), nullptr)),
              "invalid input: stored support cannot recover this marginal; supply aligned rows and mass for "
              "recentering");
    const auto cols = columns_of(kRows, 3);
    auto out = recentre_on(bank, cols, std::nullopt, RefMeasure::product_marginals(1.0f));
    ASSERT_TRUE(out) << render(out);
    expect_same_scores(bank, *out, 1e-12);
    ASSERT_EQ(out->factored.size(), 1u);
    // Zero tolerance: the stored variance has to be the one recomputed from the re-centred effect,
    // not the value carried over from the input.
    EXPECT_NEAR(out->factored[0].variance, out->factored[0].compute_variance(), 0.0);
    // The box's centring shed its marginals into the three pair tables.
    std::size_t pairs = 0;
    for (const EffectTable& t : out->tables) pairs += t.u.order() == 2 ? 1 : 0;
    EXPECT_EQ(pairs, 3u);
}

TEST(Recentre, SupportsAreTheRowsMassAndMarginalsCountThem) {
    const TableBank bank = small_bank(kCells, {{0}, {1}, {0, 1}, {1, 2}}, {});
    const auto cols = columns_of(kRows, 3);
    std::vector<float> mass(kRows.size());
    // Masses repeat 0, 0.5, 1, so rows 0, 3 and 6 carry none. Halves are exact in float and
    // double, which allows the exact support comparison below.
    for (std::size_t i = 0; i < mass.size(); ++i) mass[i] = 0.5f * static_cast<float>(i % 3);
    auto out = recentre_on(bank, cols, std::span<const float>(mass), RefMeasure::exposure_marginals(0.001f));
    ASSERT_TRUE(out) << render(out);
    expect_same_scores(bank, *out, 1e-12);
    for (const EffectTable& t : out->tables) {
        std::vector<double> want(t.values.len(), 0.0);
        for (std::size_t i = 0; i < kRows.size(); ++i) {
            std::size_t flat = 0;
            // Builds the row-major index one axis at a time: row {2, 3, 2} in the table over {0,
            // 1} gives 2 * 4 + 3 = 11.
            for (std::size_t k = 0; k < t.axes.size(); ++k) flat = flat * t.values.shape[k] + kRows[i][t.u[k].value];
            want[flat] += mass[i];
        }
        EXPECT_EQ(*t.support.dense_values(), want) << feature_set_ids_text(t.u);
    }
    // Same rows, explicit marginals: the same bank before the supports.
    std::vector<std::vector<double>> marg = {std::vector<double>(3, 0.0), std::vector<double>(4, 0.0),
                                             std::vector<double>(3, 0.0)};
    for (std::size_t i = 0; i < kRows.size(); ++i)
        for (std::size_t r = 0; r < 3; ++r) marg[r][kRows[i][r]] += mass[i];
    // The bank was built without rows, so its supports are zero and the marginals have to come
    // from marg. For feature 0 they are {0, 2, 1.5}, since the one row in cell 0 has mass 0.
    auto direct = recompute_under_with(bank, RefMeasure::exposure_marginals(0.001f), &marg);
    ASSERT_TRUE(direct) << render(direct);
    EXPECT_EQ(direct->f0, out->f0);
}

TEST(Recentre, ZeroRowsGiveUniformWeightsAndZeroSupports) {
    const TableBank bank = small_bank(kCells, {{0}, {0, 1}}, kRows);
    // Three columns without entries: the column count must still match the bank's features even
    // when there are no rows.
    const std::vector<std::vector<std::uint32_t>> cols(3);
    auto out = recentre_on(bank, cols, std::nullopt, RefMeasure::product_marginals(1.0f));
    ASSERT_TRUE(out) << render(out);
    auto uni = recompute_under_with(bank, RefMeasure::uniform(), nullptr);
    ASSERT_TRUE(uni) << render(uni);
    EXPECT_NEAR(out->f0, uni->f0, 1e-15);
    // The input bank has non-zero supports from kRows, so zeros here show that supports are
    // replaced by those of the given rows, not kept.
    for (const EffectTable& t : out->tables)
        EXPECT_EQ(*t.support.dense_values(), std::vector<double>(t.support.len(), 0.0));
}

TEST(Recentre, Refusals) {
    const TableBank bank = small_bank(kCells, {{0}, {0, 1}}, kRows);
    const auto good = columns_of(kRows, 3);
    auto short_col = good;
    short_col[2].pop_back();
    auto outside = good;
    // Feature 1 has cells 0 to 3, so 4 is the first index outside its grid.
    outside[1][3] = 4;
    const std::vector<float> mass7(7, 1.0f);
    std::vector<float> negative(8, 1.0f);
    negative[5] = -0.5f;
    std::vector<float> nan_mass(8, 1.0f);
    // NaN fails every ordered comparison, so a test for mass < 0 alone would accept it; this case
    // needs the finiteness check.
    nan_mass[0] = NAN;
    const std::vector<std::vector<std::uint32_t>> two_cols(good.begin(), good.begin() + 2);
    struct Case {
        std::vector<std::vector<std::uint32_t>> cols;
        std::optional<std::vector<float>> mass;
        RefMeasure measure;
        const char* text;
    };
    const RefMeasure pm = RefMeasure::product_marginals(1.0f);
    const std::vector<Case> cases = {
        {two_cols, std::nullopt, pm, "shape mismatch: 2 cell columns for a bank of 3 raw feature(s)"},
        {good, mass7, pm, "shape mismatch: recentre mass len 7 != n_rows 8"},
        {good, negative, pm, "invalid input: recentre mass row 5 must be finite and >= 0, got -0.5"},
        {good, nan_mass, pm, "invalid input: recentre mass row 0 must be finite and >= 0, got NaN"},
        {short_col, std::nullopt, pm, "shape mismatch: recentre cell columns have different row counts"},
        {outside, std::nullopt, pm, "shape mismatch: recentre cell outside its merged grid"},
        {good, std::nullopt, RefMeasure::product_marginals(0.0f),
         "invalid config: ProductMarginals laplace must be finite and > 0"},
        {good, std::nullopt, RefMeasure::joint(),
         "invalid config: Joint reference measure is a v1.5 fork; v1 supports "
         "ProductMarginals/ExposureMarginals/Uniform"},
    };
    for (const Case& c : cases) {
        // The span points into the case's own vector, which cases keeps alive through the call; an
        // empty optional stands for no masses.
        std::optional<std::span<const float>> m;
        if (c.mass) m = std::span<const float>(*c.mass);
        EXPECT_EQ(render(recentre_on(bank, c.cols, m, c.measure)), c.text);
    }
}

// A banded bank is re-purified on its band grid: the same bank as the band
// re-purification gives, and its banded axis kept.
TEST(Recompute, BandedBankGoesThroughTheBandRepurification) {
    TableBank bank = small_bank(kCells, {{1}}, kRows);
    AxisId& a = bank.tables[0].axes[0];
    // Merged cells 1 and 2 share band 1, so the table has three cells while the merged grid still
    // has four. The axis count, values and support are all resized to match.
    a.band_of = std::vector<std::uint32_t>{0, 1, 1, 2};
    a.cells = 3;
    bank.tables[0].values = *Tensor::from_vec(std::vector<std::uint64_t>{3}, {0.5, -0.5, 1.0});
    bank.tables[0].support = *Tensor::try_zeros(std::vector<std::uint64_t>{3});
    auto got = recompute_under_with(bank, RefMeasure::uniform(), nullptr);
    ASSERT_TRUE(got) << render(got);
    // The band re-purification, called directly on the same input, supplies the expected result,
    // so f0 and values are compared without a tolerance.
    auto want = repurify_bank_under_with(bank, RefMeasure::uniform(), nullptr);
    ASSERT_TRUE(want) << render(want);
    EXPECT_EQ(got->f0, want->f0);
    ASSERT_EQ(got->tables.size(), want->tables.size());
    for (std::size_t i = 0; i < got->tables.size(); ++i) EXPECT_EQ(got->tables[i].values, want->tables[i].values);
    ASSERT_TRUE(got->tables[0].axes[0].band_of.has_value());
}

// A fitted model with joint categorical axes and factored effects: the
// re-centred bank scores every row as the stored one, keeps the axis records,
// and is bit-identical at 1 and 8 threads.
TEST(Recentre, FittedBankKeepsEveryRowScore) {
    auto fit = fit_case(Objective::Poisson, 3, 3, 30, true, 3000, 5);
    ASSERT_TRUE(fit) << render(fit);
    auto bank = explain_bank_with_mass(fit->model, fit->design, RefMeasure::product_marginals(1.0f),
                                       TableBudget::engine_default(), false);
    ASSERT_TRUE(bank) << render(bank);
    // Without a factored effect the test would pass while leaving that path unexercised.
    ASSERT_FALSE(bank->factored.empty());
    const TableModel tm = TableModel::from_model_and_bank(fit->model, *bank);
    auto rows = fresh_rows(fit->model, Objective::Poisson, 2000, 17);
    ASSERT_TRUE(rows) << render(rows);
    std::vector<float> mass(rows->n_rows);
    // Masses run from 0.25 to 1.0 in steps of 1/8, so they are uneven, positive and exact in
    // float.
    for (std::size_t i = 0; i < mass.size(); ++i) mass[i] = 0.25f + static_cast<float>(i % 7) / 8.0f;
    const auto run = [&] {
        return recentred_bank(tm, *rows, std::span<const float>(mass), RefMeasure::exposure_marginals(0.001f));
    };
    auto one = on_threads(1, run);
    auto many = on_threads(8, run);
    ASSERT_TRUE(one && many) << render(one) << render(many);
    // Comparing bytes is stricter than ==, which treats 0.0 and -0.0 as equal. Floating-point sums
    // depend on the order of addition, so a result that varied with the thread split would show
    // here.
    EXPECT_TRUE(std::memcmp(&one->f0, &many->f0, sizeof(double)) == 0);
    EXPECT_EQ(one->tables, many->tables);
    EXPECT_EQ(one->factored, many->factored);
    EXPECT_EQ(one->w, RefMeasure::exposure_marginals(0.001f));
    EXPECT_EQ(one->merged_grids, bank->merged_grids);

    const auto cells = tm.row_cells(*rows);
    ASSERT_TRUE(cells) << render(cells);
    for (std::size_t i = 0; i < cells->n_rows; ++i) {
        // The cells lie row after row in one flat array, width entries per row.
        const auto x = std::span<const std::uint32_t>(cells->cells).subspan(i * cells->width, cells->width);
        const double a = *bank->score_cells(x), b = *one->score_cells(x);
        // The tolerance is absolute at 1e-9 for scores up to 1 in size and relative above that, so
        // a score of 50 allows 5e-8.
        ASSERT_NEAR(a, b, 1e-9 * std::max(1.0, std::abs(a)));
    }
    for (const EffectTable& t : one->tables) {
        double total = 0.0;
        const std::vector<double> support = *t.support.dense_values();
        for (double s : support) total += s;
        double want = 0.0;
        // A row falls into exactly one cell of a table, so the support of every table, whatever
        // its order, must add up to the total mass.
        for (float m : mass) want += m;
        EXPECT_NEAR(total, want, 1e-9) << feature_set_ids_text(t.u);
        for (const AxisId& a : t.axes)
            for (const EffectTable& s : bank->tables)
                for (const AxisId& b : s.axes)
                    if (a.raw == b.raw) {
                        // Axes of the same raw feature must match in full, whether the table was
                        // stored or created by the re-centring.
                        EXPECT_EQ(a, b);
                    }
    }
    // The refilled model serves as the stored one.
    TableModel recentred = TableModel::from_model_and_bank(fit->model, *one);
    EXPECT_TRUE(recentred.validate()) << render(recentred.validate());
}

}  // namespace explain_recentre_test
}  // namespace quorvel

/*
 * Tests a table model over five raw features: validation, construction from a tree model, scoring,
 * inverse links and cell queries. The usual pattern takes a good model from the shared fixture,
 * changes one thing in a copy and compares the rendered error text exactly. Scores are compared
 * with ==, without tolerance, so a change in summation order or in the point of rounding to float
 * can fail here. Cell maps from `cell_maps()` can be handed to scoring as a cache; the tests
 * require the same result with and without them, and at one and eight threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include <tbb/task_arena.h>

#include "core/tables/bank_scorer.hpp"
#include "core/tables/table_model.hpp"
#include "core/util/cancel.hpp"
#include "tables_fixture.hpp"

namespace tables_model_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// A success becomes the plain text "ok", so good and bad models can be compared in the same way.
// `error()` is reached only on failure.
std::string render(const Status& s) { return s ? "ok" : s.error().render(); }

}  // namespace

// Starts from a valid model and breaks one rule per case. The expected texts also pin which table,
// axis or cell is named, so rewording a message or reporting a different index fails here.
TEST(TablesModel, ValidatesHandBuiltBank) {
    TableModel t = make_table_model();
    // Raw feature 1 has the merged grid of a feature no tree splits on.
    ASSERT_TRUE(t.bank.merged_grids[1].borders.empty());
    // Bins number the borders plus two, so a grid without borders still has 0 + 2 = 2. The same
    // rule is behind the grid 3 case below, where 3 borders call for 5 bins and 4 is refused.
    ASSERT_EQ(t.bank.merged_grids[1].n_bins, 2);
    EXPECT_EQ(render(t.validate()), "ok");

    const double nan = std::numeric_limits<double>::quiet_NaN();
    // `std::function` is needed because some edits capture `nan`, and a capturing lambda does not
    // convert to a plain function pointer.
    struct Case {
        std::function<void(TableModel&)> edit;
        const char* text;
    };
    // Several cases show which sizes must agree. Table 0 has 2 borders on its axis, hence 4 cells:
    // 5 cells contradict the borders, and a 2 by 2 values tensor is refused although it also holds
    // four numbers, because the shape is compared and not the total. NaN is tried in f0, in
    // variances and in a single values cell, and the message for the cell gives its index.
    const Case cases[] = {
        {[](TableModel& m) { m.schema_version = 6; }, "serialization: tables model schema_version 6 outside 7..=7"},
        {[&](TableModel& m) { m.bank.f0 = nan; }, "invalid input: tables model bank.f0 must be finite, got NaN"},
        {[](TableModel& m) { m.provenance.pop_back(); }, "shape mismatch: tables model grids len 5 != provenance len 4"},
        {[](TableModel& m) { m.bank.merged_grids.pop_back(); },
         "shape mismatch: tables model bank merged_grids len 4 != raw feature count 5"},
        {[](TableModel& m) { m.schema.feature_names.pop_back(); },
         "shape mismatch: tables model feature_names len 4 != feature count 5"},
        {[](TableModel& m) { m.schema.feature_kinds.clear(); },
         "shape mismatch: tables model feature_kinds len 0 != feature count 5"},
        {[](TableModel& m) { m.grids[3].n_bins = 4; },
         "invalid input: serve grid 3 n_bins 4 inconsistent with 3 borders"},
        {[](TableModel& m) { m.bank.merged_grids[2].borders[0] = 20.0f; },
         "invalid input: bank merged grid 2 borders must be strictly ascending"},
        {[&](TableModel& m) { m.bank.tables[1].variance = nan; },
         "invalid input: table 1 FeatureSet([FeatureId(1), FeatureId(3)]) variance must be finite, got NaN"},
        {[](TableModel& m) { m.bank.tables[0].axes.push_back(m.bank.tables[0].axes[0]); },
         "shape mismatch: table 0 FeatureSet([FeatureId(0)]) has 2 axes but feature_set order 1"},
        {[](TableModel& m) { m.bank.tables[3].axes[1].raw = FeatureId{3}; },
         "shape mismatch: table 3 FeatureSet([FeatureId(0), FeatureId(4)]) feature set does not match its ordered "
         "raw axes"},
        {[](TableModel& m) { m.bank.tables[0].axes[0].cells = 5; },
         "shape mismatch: table 0 FeatureSet([FeatureId(0)]) axis 0 cells 5 inconsistent with 2 borders"},
        {[](TableModel& m) { m.bank.tables[0].values = *Tensor::try_zeros(std::vector<std::uint64_t>{2, 2}); },
         "shape mismatch: table 0 FeatureSet([FeatureId(0)]) values tensor shape [2, 2] != axes cells [4]"},
        {[](TableModel& m) { m.bank.tables[0].support = *Tensor::try_zeros(std::vector<std::uint64_t>{3}); },
         "shape mismatch: table 0 FeatureSet([FeatureId(0)]) support tensor shape != values tensor shape"},
        {[&](TableModel& m) { std::get<DenseData>(m.bank.tables[0].values.data).values[1] = nan; },
         "invalid input: table 0 FeatureSet([FeatureId(0)]) values cell 1 must be finite, got NaN"},
        {[](TableModel& m) { m.bank.tables[2].se_band = SeBand{*Tensor::try_zeros(std::vector<std::uint64_t>{5})}; },
         "shape mismatch: table 2 FeatureSet([FeatureId(2)]) se_band tensor shape != values tensor shape"},
        {[](TableModel& m) { m.bank.factored[1].per_axis_w[2].pop_back(); },
         "shape mismatch: factored effect [1, 2, 4] axis 2: 11 weights for 12 merged cells"},
        {[&](TableModel& m) { m.bank.factored[0].variance = nan; },
         "invalid input: factored 0 FeatureSet([FeatureId(0), FeatureId(3), FeatureId(4)]) variance must be finite, "
         "got NaN"},
    };
    for (const auto& c : cases) {
        // A fresh copy per case keeps the edits apart; otherwise an earlier defect could be
        // reported in place of the one under test.
        TableModel m = t;
        c.edit(m);
        EXPECT_EQ(render(m.validate()), c.text);
    }
    // The counterpart of the refused band of 5 above. Table 2 folds five merged cells into three
    // bands, and its error band must have the shape of the values tensor, so length 3 passes and
    // length 5 does not.
    TableModel with_band = t;
    with_band.bank.tables[2].se_band = SeBand{*Tensor::try_zeros(std::vector<std::uint64_t>{3})};
    EXPECT_EQ(render(with_band.validate()), "ok");
}

// Covers two separate version numbers: the schema version a newly built model carries, and the
// lowest tables version that the content of a bank calls for.
TEST(TablesModel, ConstructionAndContentVersion) {
    TableModel base = make_table_model(Link::Log);
    Model tree_model;
    tree_model.grids = base.grids;
    tree_model.provenance = base.provenance;
    tree_model.link = Link::Log;
    tree_model.mode = ExactnessMode::exact();
    tree_model.schema = base.schema;
    // Differs from the table model's own version on purpose: the check for 7 below shows that the
    // number is not copied from the tree model.
    tree_model.schema_version = 5;
    TableModel t = TableModel::from_model_and_bank(tree_model, base.bank);
    EXPECT_EQ(t.schema_version, 7u);
    EXPECT_EQ(t.link, Link::Log);
    EXPECT_EQ(t.grids, base.grids);
    EXPECT_TRUE(t.validate());

    TableBank bank = base.bank;
    // The steps build on each other, because each edit stays in `bank` for the next check.
    // Clearing the factored effects is what lets the order of the tables decide the result
    // afterwards.
    EXPECT_EQ(content_tables_version(bank), 4u);  // factored effects present
    bank.factored.clear();
    EXPECT_EQ(content_tables_version(bank), 2u);  // largest order 3
    // Only the feature set is replaced, not the axes or values, so this bank would no longer
    // validate. That is enough here, as the version follows from the order of the set: 4 ids give
    // 4, 5 ids give 5.
    bank.tables.back().u = FeatureSet{0, 1, 2, 3};
    EXPECT_EQ(content_tables_version(bank), 4u);
    bank.tables.back().u = FeatureSet{0, 1, 2, 3, 4};
    EXPECT_EQ(content_tables_version(bank), 5u);
    // The set of order 5 is still present and would ask for 5, so the answer 6 shows that the
    // higher requirement wins.
    bank.w = RefMeasure::exposure_marginals(0.5f);
    EXPECT_EQ(content_tables_version(bank), 6u);
    EXPECT_EQ(content_tables_version(TableBank{}), 2u);
}

// Compares the matrix scorer with a plain row-by-row evaluation, for empty, tiny and larger
// inputs. Equality is exact, so splitting rows over threads must not change a single sum.
TEST(TablesModel, ScoresMatchDirectEvalWithCachedMaps) {
    TableModel t = make_table_model();
    auto maps = t.cell_maps();
    ASSERT_TRUE(maps);
    for (std::uint32_t n : {0u, 1u, 300u, 9000u}) {
        BinnedMatrix m = random_matrix(make_tables_fixture(), n, 100 + n);
        // The reference: every effect evaluated directly on every row.
        std::vector<float> expect(n);
        std::vector<float> offset(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            std::vector<std::uint32_t> cells(5);
            // Turns the bins of row i into one merged cell per raw feature, which is why `cells`
            // has five entries. `score_cells` expects exactly this vector.
            ASSERT_TRUE(fill_row_cells(m.data, maps->maps, i, cells));
            expect[i] = static_cast<float>(*t.bank.score_cells(cells));
            // The offsets run from -1.0 to 0.5 in steps of 0.25, which float holds exactly; row 5,
            // for example, gets 5 * 0.25 - 1 = 0.25. Any difference therefore comes from the
            // scoring and not from the offset itself.
            offset[i] = static_cast<float>(i % 7) * 0.25f - 1.0f;
        }
        for (int threads : {1, 8}) {
            // The arena caps how many threads the work inside `execute` may use, so the same calls
            // run once serially and once with up to eight threads.
            tbb::task_arena arena(threads);
            arena.execute([&] {
                auto direct = t.score_raw_with(m);
                auto cached = t.score_raw_with(m, std::nullopt, &*maps);
                ASSERT_TRUE(direct && cached);
                EXPECT_EQ(*direct, expect);
                EXPECT_EQ(*cached, expect);
                auto with_offset = t.score_raw_with(m, offset, &*maps);
                ASSERT_TRUE(with_offset);
                // The right side adds two floats, so the offset has to be applied after the score
                // was rounded to 32 bits. Adding it to a wider sum first could change the last
                // bit.
                for (std::uint32_t i = 0; i < n; ++i) EXPECT_EQ((*with_offset)[i], expect[i] + offset[i]);
            });
        }
    }
}

// Scoring refuses inputs that do not belong to the model, since a bin index means something only
// together with the grid and provenance it was made with. The second half covers degenerate banks
// and empty matrices.
TEST(TablesModel, ScoringChecks) {
    TableModel t = make_table_model();
    BinnedMatrix m = random_matrix(make_tables_fixture(), 20, 1);
    std::vector<float> short_offset(19);
    EXPECT_EQ(t.score_raw_with(m, short_offset).error().render(), "shape mismatch: offset len 19 != n_rows 20");
    BinnedMatrix fewer = m;
    // Only the data column goes; grids and provenance keep five entries. The message about 4
    // columns shows that the count is taken from the data.
    fewer.data.pop_back();
    EXPECT_EQ(t.score_raw_with(fewer).error().render(), "shape mismatch: matrix has 4 columns, tables model has 5 features");
    BinnedMatrix other_grid = m;
    // Moves the border one float step above 1.0. Grids have to match exactly, as a value between
    // two slightly different borders would land in different bins.
    other_grid.grids[0].borders[0] = std::nextafter(1.0f, 2.0f);
    EXPECT_EQ(t.score_raw_with(other_grid).error().render(), "shape mismatch: matrix grids do not match tables model grids");
    BinnedMatrix other_prov = m;
    other_prov.provenance[4] = {FeatureId{4}, AxisKind::categorical(TsEncodingId{0})};
    EXPECT_EQ(t.score_raw_with(other_prov).error().render(),
              "shape mismatch: matrix provenance does not match tables model provenance");

    // Maps of another model with identical inputs are accepted; one border off is refused.
    TableModel twin = make_table_model(Link::Log, 1234);
    // The twin has other table contents but the same grids, provenance and encoders. Cell maps
    // depend on those inputs alone, so they can be shared between such models.
    auto twin_maps = twin.cell_maps();
    ASSERT_TRUE(twin_maps);
    EXPECT_TRUE(t.score_raw_with(m, std::nullopt, &*twin_maps));
    CellMaps off = *twin_maps;
    off.merged_grids[4].borders[0] = -0.5f;
    EXPECT_EQ(t.score_raw_with(m, std::nullopt, &off).error().render(),
              "invalid input: cell maps were built for different grids, provenance, or categorical encoders");

    // An empty bank scores f0 (as 32 bits) plus the offset; -0 sums come out as +0.
    TableModel empty = t;
    empty.bank.tables.clear();
    empty.bank.factored.clear();
    // 0.1 has no exact binary form, and its double and float values differ. Comparing with 0.1f
    // shows that f0 is narrowed to 32 bits.
    empty.bank.f0 = 0.1;
    auto s = empty.score_raw_with(m);
    ASSERT_TRUE(s);
    for (float v : *s) EXPECT_EQ(v, 0.1f);
    empty.bank.f0 = -0.0;
    s = empty.score_raw_with(m);
    // The sign bit has to be looked at directly, because -0.0 == 0.0 is true and an equality check
    // would accept either.
    for (float v : *s) EXPECT_FALSE(std::signbit(v));

    // With zero rows an offset of length zero is the matching length, so it passes the check. Each
    // call succeeds with an empty result instead of an error.
    BinnedMatrix none = random_matrix(make_tables_fixture(), 0, 1);
    EXPECT_TRUE(t.score_raw_with(none, std::span<const float>{})->empty());
    EXPECT_TRUE(t.row_cells(none)->cells.empty());
    EXPECT_TRUE(t.effect_contributions(none)->empty());
}

// Pins the functions that turn a raw score into a prediction, including infinities and NaN, and
// then checks that the model applies the very same function.
TEST(TablesModel, InverseLinks) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float e30 = std::exp(-30.0f);
    struct Case {
        Link link;
        float s;
        float expect;
    };
    // Scores for Log and Logit are limited to -30..30 first: a Log score of 31 gives exp(30), the
    // same as infinity. Logit uses a different formula on each side of zero, 1 / (1 + exp(-s)) for
    // 2 and exp(s) / (1 + exp(s)) for -2, and exact equality holds only if the code does the same.
    // At +inf the term exp(-30), about 9e-14, vanishes next to 1, so the result is exactly 1.
    const Case cases[] = {
        {Link::Identity, -2.5f, -2.5f},
        {Link::Log, 0.0f, 1.0f},
        {Link::Log, inf, std::exp(30.0f)},
        {Link::Log, -inf, std::exp(-30.0f)},
        {Link::Log, 31.0f, std::exp(30.0f)},
        {Link::Logit, 0.0f, 0.5f},
        {Link::Logit, inf, 1.0f},
        {Link::Logit, -inf, e30 / (1.0f + e30)},
        {Link::Logit, 2.0f, 1.0f / (1.0f + std::exp(-2.0f))},
        {Link::Logit, -2.0f, std::exp(-2.0f) / (1.0f + std::exp(-2.0f))},
    };
    for (const auto& c : cases) EXPECT_EQ(inverse_link(c.link, c.s), c.expect);
    // NaN is unequal to itself, so it cannot sit in the table above. It must survive the limit to
    // -30..30 and not turn into an ordinary number.
    for (Link l : {Link::Identity, Link::Log, Link::Logit}) EXPECT_TRUE(std::isnan(inverse_link(l, nan)));
    // Thanks to the limit the probability is tiny but not zero, so its logarithm stays finite.
    EXPECT_GT(inverse_link(Link::Logit, -inf), 0.0f);

    // Predictions are the inverse link of the raw scores; a NaN offset stays NaN.
    for (Link l : {Link::Identity, Link::Log, Link::Logit}) {
        TableModel t = make_table_model(l);
        BinnedMatrix m = random_matrix(make_tables_fixture(), 64, 2);
        std::vector<float> offset(64, 0.5f);
        // One bad row among 64: it must come out as NaN, while its neighbours are still checked
        // for exact values.
        offset[3] = nan;
        auto raw = t.score_raw_with(m, offset);
        auto pred = t.predict_binned_with(m, offset);
        ASSERT_TRUE(raw && pred);
        for (std::size_t i = 0; i < 64; ++i) {
            if (i == 3) {
                EXPECT_TRUE(std::isnan((*pred)[i]));
                continue;
            }
            // Comparing bit patterns is stricter than ==, as it also tells the two zeros apart.
            EXPECT_EQ(std::bit_cast<std::uint32_t>((*pred)[i]), std::bit_cast<std::uint32_t>(inverse_link(l, (*raw)[i])));
        }
    }
}

// The three queries give the same cells in different layouts: by row, by column, and as
// coordinates per table. The checks tie them together, so a change of layout in one of them shows
// up against the others.
TEST(TablesModel, CellQueries) {
    TableModel t = make_table_model();
    BinnedMatrix m = random_matrix(make_tables_fixture(), 40, 8);
    auto rows = t.row_cells(m);
    auto cols = t.column_cells(m);
    auto tables = t.table_cells(m);
    ASSERT_TRUE(rows && cols && tables);
    ASSERT_EQ(rows->n_rows, 40u);
    ASSERT_EQ(rows->width, 5u);
    ASSERT_EQ(rows->cells.size(), 200u);
    ASSERT_EQ(cols->size(), 5u);
    ASSERT_EQ(tables->size(), t.bank.tables.size());
    // Cells are stored row after row with five per row, so feature 3 of row 7 sits at 7 * 5 + 3 =
    // 38.
    auto row = [&](std::size_t i, std::size_t r) { return rows->cells[i * 5 + r]; };
    for (std::size_t i = 0; i < 40; ++i) {
        for (std::size_t r = 0; r < 5; ++r) EXPECT_EQ(row(i, r), (*cols)[r][i]);
        // Table 2 is banded on raw 2 (merged cells 0..4 -> bands 0, 1, 1, 2, 2).
        EXPECT_EQ((*tables)[2][i], t.bank.tables[2].axes[0].band_of->at(row(i, 2)));
        // Table 4 is over raws 1, 2, 3, unbanded: merged cells.
        EXPECT_EQ((*tables)[4][i * 3 + 0], row(i, 1));
        // Coordinates of a table of order 3 are interleaved by row: row 7 occupies entries 21, 22
        // and 23, in the order of the axes.
        EXPECT_EQ((*tables)[4][i * 3 + 1], row(i, 2));
        EXPECT_EQ((*tables)[4][i * 3 + 2], row(i, 3));
    }
    // The five tables come first and the two factored effects, {0, 3, 4} and {1, 2, 4}, follow,
    // each group in bank order.
    const std::vector<std::vector<std::uint32_t>> sets{{0}, {1, 3}, {2}, {0, 4}, {1, 2, 3}, {0, 3, 4}, {1, 2, 4}};
    EXPECT_EQ(t.effect_feature_sets(), sets);

    // Row by row over millions of rows: a call asked to stop does.
    CancelFlag stop{true};
    // The flag is already set when the scope begins, so the calls below have to notice it
    // themselves. This stands at the end of the test because the scope lasts until the closing
    // brace and would also interrupt later queries. The flag is declared first so that it outlives
    // the scope pointing to it.
    const CancelScope scope(&stop);
    const auto stopped_rows = t.row_cells(m);
    const auto stopped_tables = t.table_cells(m);
    ASSERT_FALSE(stopped_rows);
    ASSERT_FALSE(stopped_tables);
    EXPECT_EQ(stopped_rows.error().kind, ErrorKind::Interrupted);
    EXPECT_EQ(stopped_tables.error().kind, ErrorKind::Interrupted);
}

// Rows over several tasks: every row's cells are its own cell vector, and
// the table coordinates the same at one and at eight threads.
TEST(TablesModel, CellQueriesOverManyRows) {
    TableModel t = make_table_model();
    auto maps = t.cell_maps();
    ASSERT_TRUE(maps);
    BinnedMatrix m = random_matrix(make_tables_fixture(), 20000, 9);
    auto run = [&](int threads) {
        tbb::task_arena arena(threads);
        // Both queries run inside the arena, so the thread limit covers them both.
        return arena.execute([&] { return std::make_pair(t.row_cells(m), t.table_cells(m)); });
    };
    const auto one = run(1), eight = run(8);
    ASSERT_TRUE(one.first && one.second && eight.first && eight.second);
    EXPECT_EQ(one.first->cells, eight.first->cells);
    EXPECT_EQ(*one.second, *eight.second);
    // Samples the first and last row and both sides of 8192 and 16384, where an error in splitting
    // the rows would show as shifted or missing entries.
    for (std::size_t i : {0u, 8191u, 8192u, 16383u, 16384u, 19999u}) {
        std::vector<std::uint32_t> cells(5);
        ASSERT_TRUE(fill_row_cells(m.data, maps->maps, i, cells));
        EXPECT_TRUE(std::equal(cells.begin(), cells.end(), one.first->cells.begin() + i * 5)) << "row " << i;
    }
}

// A joint feature has no borders to derive cells from, so it follows its own validation rules and
// its cells have to come from the categorical encoders.
TEST(TablesModel, JointCategoricalFeature) {
    TableModel t = make_joint_model();
    ASSERT_EQ(render(t.validate()), "ok");
    BinnedMatrix m = joint_matrix(t);
    auto maps = t.cell_maps();
    ASSERT_TRUE(maps) << maps.error().render();
    auto s = t.score_raw_with(m, std::nullopt, &*maps);
    ASSERT_TRUE(s);
    // Row i falls into cell i, as the coordinates below confirm, and cell i scores i + 0.5. The
    // five rows thus visit each of the five cells once, and a swapped cell would change a score.
    EXPECT_EQ(*s, (std::vector<float>{0.5f, 1.5f, 2.5f, 3.5f, 4.5f}));
    auto cells = t.table_cells(m);
    ASSERT_TRUE(cells);
    EXPECT_EQ((*cells)[0], (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));

    // The merged grid of a joint feature only carries its cell count.
    struct Case {
        BorderGrid g;
        const char* text;
    };
    // The last case would satisfy an ordinary grid, where 3 borders plus two make 5 bins. It is
    // refused because a joint grid must not have borders at all.
    const Case cases[] = {
        {{{}, 1, 0}, "invalid input: bank merged joint grid 1 n_bins must be >= 2, got 1"},
        {{{}, 5, 2}, "invalid input: bank merged joint grid 1 missing_bin must be 0, got 2"},
        {{{0.5f, 1.5f, 2.5f}, 5, 0},
         "invalid input: bank merged joint grid 1 must have empty borders (P1 multi-channel placeholder), got 3 "
         "border(s)"},
    };
    for (const auto& c : cases) {
        TableModel bad = t;
        bad.bank.merged_grids[1] = c.g;
        EXPECT_EQ(render(bad.validate()), c.text);
    }
}

}  // namespace tables_model_test

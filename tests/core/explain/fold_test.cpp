/*
 * Folds correction tables into a bank of raw per-feature-set tables and checks the results cell by
 * cell. A model gives merged grids, whose cell counts fix the layout a correction table must have;
 * folding then maps the table's axes through the provenance to a feature set and adds its values
 * there. The remaining tests purify a correction table into an intercept and a centred effect, and
 * build the scaffold that tells a new table its shape and bin map. Grids must come from the same
 * model as the provenance, and failures are compared by their full rendered text or its start.
 */
#include <gtest/gtest.h>

#include "core/explain/fold.hpp"
#include "explain_fixture.hpp"

namespace quorvel {
namespace explain_fold_test {

using namespace testing;

// Raw 0 and 1 split at borders 2 and 4 (4 cells each); raw 2 unused (2 cells).
Model folded_model() {
    Model m = numeric_model(3);
    // Each tree brings one border per raw, so the four cells appear when the borders of both trees
    // are merged: bin 0, bins 1 to 2, bins 3 to 4, and bins 5 and up.
    m.trees.emplace_back(1.0f, signed_tree_of({{0, 2, false}, {1, 2, false}}));
    m.trees.emplace_back(1.0f, signed_tree_of({{0, 4, false}, {1, 4, true}}));
    return m;
}

// Fills the table with a ramp in flat order, so a misplaced cell shows up as a wrong value. Steps
// of 0.25 are exact in binary, which lets the tests compare with EXPECT_EQ. An empty shape would
// give one value, and bin_to_cell stays empty.
CorrectionTable correction(std::vector<std::uint32_t> axes, std::vector<std::uint32_t> shape, double start) {
    CorrectionTable c;
    c.axes = std::move(axes);
    c.shape = std::move(shape);
    std::size_t n = 1;
    for (auto e : c.shape) n *= e;
    for (std::size_t i = 0; i < n; ++i) c.values.push_back(start + 0.25 * static_cast<double>(i));
    return c;
}

TEST(FoldCorrection, AddsIntoExistingTablesAndCreatesMissingOnes) {
    Model m = folded_model();
    auto g = *MergedGrids::from_model(m);
    RawBank raw;
    raw.f0 = 0.5;
    // The existing table holds 1.0 in all 16 cells, so after the fold cell i must be 1.0 + 0.25 *
    // i; a fold that overwrote instead of adding would lose the 1.0.
    raw.tables[FeatureSet{0, 1}] = RawTable{FeatureSet{0, 1}, {*g.axis_id(0), *g.axis_id(1)},
                                            *Tensor::from_vec(std::vector<std::uint64_t>{4, 4}, std::vector<double>(16, 1.0))};
    const RawBank before = raw;
    ASSERT_TRUE(fold_correction_into_raw(m, g, raw));  // no correction bank: nothing changes
    EXPECT_EQ(raw.tables.at(FeatureSet{0, 1}).values, before.tables.at(FeatureSet{0, 1}).values);

    m.correction = CorrectionBank{{correction({0, 1}, {4, 4}, 0.0), correction({1, 2}, {4, 2}, -1.0)}};
    m.correction->tables[1].values.push_back(99.0);  // values beyond the cells are not read
    ASSERT_TRUE(fold_correction_into_raw(m, g, raw));
    ASSERT_EQ(raw.tables.size(), 2u);
    const auto pair01 = *raw.tables.at(FeatureSet{0, 1}).values.dense_values();
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(pair01[i], 1.0 + 0.25 * i);
    const RawTable& pair12 = raw.tables.at(FeatureSet{1, 2});
    EXPECT_TRUE(pair12.values.is_dense());
    // Drops the extra 99.0 and keeps the eight values of the 4 by 2 table, -1.0 up to 0.75. This
    // set had no raw table before, so the created one must equal the correction itself.
    std::vector<double> expect(m.correction->tables[1].values.begin(), m.correction->tables[1].values.end() - 1);
    EXPECT_EQ(*pair12.values.dense_values(), expect);
    EXPECT_EQ(pair12.axes[1], *g.axis_id(2));
    EXPECT_EQ(raw.f0, 0.5);
}

TEST(FoldCorrection, RefusesLayoutsThatDoNotMatchTheMergedCells) {
    Model m = folded_model();
    auto g = *MergedGrids::from_model(m);
    struct Case {
        CorrectionTable table;
        const char* text;
    };
    // The shape still matches the merged extents, so this case gets past the shape check and fails
    // when the fourth cell is looked up among three values.
    CorrectionTable short_values = correction({0}, {4}, 0.0);
    short_values.values.pop_back();
    const Case cases[] = {
        {correction({0, 1}, {4, 3}, 0.0),
         "internal bug: correction shape [4, 3] != merged extents [4, 4] for FeatureSet([FeatureId(0), FeatureId(1)])"},
        {short_values, "internal bug: correction flat index escaped values during fold"},
        {correction({7}, {2}, 0.0), "internal bug: correction axis 7 absent from provenance"},
    };
    for (const Case& c : cases) {
        // A fresh bank for each case keeps one refusal from influencing the next.
        RawBank raw;
        const CorrectionTable tables[] = {c.table};
        EXPECT_EQ(render(fold_correction_bank_into_raw(m.provenance, g, tables, raw)), c.text);
    }
    // Two channel axes of one categorical feature: one member, two extents.
    Model cat = make_model();
    auto cg = *MergedGrids::from_model(cat);
    // Axes 5 and 6 both belong to raw feature 5, so the feature set collapses to one member and
    // the merged extents to a single joint cell count, which cannot equal the two-entry shape [4,
    // 4].
    const std::uint64_t joint = cg.axes[kCatRaw].cell_count();
    RawBank raw;
    const CorrectionTable both[] = {correction({5, 6}, {4, 4}, 0.0)};
    EXPECT_EQ(render(fold_correction_bank_into_raw(cat.provenance, cg, both, raw)),
              format("internal bug: correction shape [4, 4] != merged extents [{}] for FeatureSet([FeatureId(5)])", joint));
}

TEST(PurifyCorrection, MainEffectGivesItsWeightedMeanToTheIntercept) {
    Model m = folded_model();
    // Rows: raw 0 in cells 1, 1, 2, 3 (bins 1, 2, 3, 5); raw 1 and 2 present.
    BinnedMatrix rows = matrix_for(m, {{1, 2, 3, 5}, {1, 1, 1, 1}, {1, 1, 1, 1}});
    const CorrectionTable tables[] = {correction({0}, {4}, 1.0)};  // 1, 1.25, 1.5, 1.75
    auto bank = purify_correction(m, rows, RefMeasure::uniform(), std::nullopt, tables);
    ASSERT_TRUE(bank);
    // Uniform weights count each cell once: (1 + 1.25 + 1.5 + 1.75) / 4 = 1.375. Weighting by the
    // rows would give 1.4375, so this also shows that the row counts do not enter. The table keeps
    // what is left, for example 1 - 1.375 = -0.375 in cell 0.
    EXPECT_EQ(bank->f0, 1.375);
    ASSERT_EQ(bank->tables.size(), 1u);
    EXPECT_EQ(*bank->tables[0].values.dense_values(), (std::vector<double>{-0.375, -0.125, 0.125, 0.375}));
    EXPECT_TRUE(bank->factored.empty());
    EXPECT_EQ(bank->w, RefMeasure::uniform());
}

TEST(CorrectionScaffold, ShapeAndBinMapFollowTheMergedAxes) {
    Model m = folded_model();
    auto g = *MergedGrids::from_model(m);
    const std::uint32_t axes[] = {1, 2};
    auto s = correction_scaffold(m.provenance, m.grids, g, axes);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->shape, (std::vector<std::uint32_t>{4, 2}));
    EXPECT_EQ(s->bin_to_cell[0], (std::vector<std::uint32_t>{0, 1, 1, 2, 2, 3, 3, 3}));
    // Raw 2 has no split, so its present bins 1 to 7 share cell 1 while bin 0 keeps cell 0.
    EXPECT_EQ(s->bin_to_cell[1], (std::vector<std::uint32_t>{0, 1, 1, 1, 1, 1, 1, 1}));
    // A table laid out by the scaffold folds without complaint.
    CorrectionTable c = correction({1, 2}, s->shape, 0.0);
    c.bin_to_cell = s->bin_to_cell;
    RawBank raw;
    const CorrectionTable tables[] = {c};
    EXPECT_TRUE(fold_correction_bank_into_raw(m.provenance, g, tables, raw));

    Model cat = make_model();
    auto cg = *MergedGrids::from_model(cat);
    const std::uint32_t channel[] = {5};
    // rfind with position 0 can match only at the start, so this compares the prefix and leaves
    // the rest of the message open.
    EXPECT_EQ(render(correction_scaffold(cat.provenance, cat.grids, cg, channel)).rfind("internal bug: model_bin_to_cell called on a P1", 0), 0u);
    const std::uint32_t far[] = {9};
    EXPECT_EQ(render(correction_scaffold(m.provenance, m.grids, g, far)),
              "internal bug: correction scaffold axis 9 absent from provenance");
}

}  // namespace explain_fold_test
}  // namespace quorvel

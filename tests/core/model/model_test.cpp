/*
 * Checks which models, multiclass models and binned matrices are accepted, and the exact message
 * when one is not. Most cases take a new fixture model, change one part and compare the rendered
 * outcome, where "ok" stands for success. The fixture has seven axes, of which 5 and 6 are two
 * encodings of the same categorical raw feature, so axis counts and raw feature counts differ.
 * Indexes and lengths in the expected messages come from that fixture and move with it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/model/validate.hpp"
#include "model_fixture.hpp"

namespace model_model_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// A tree with the given depth spread over the first `raws` raw features.
ObliviousTree tree_over(std::size_t depth, std::size_t raws) {
    std::vector<Split> splits;
    // Levels cycle through the axes: depth 7 over 2 splits on 0, 1, 0, 1, 0, 1, 0. Axis numbers
    // equal raw feature numbers up to 5 only, because axis 6 shares raw feature 5.
    for (std::size_t l = 0; l < depth; ++l) splits.push_back({static_cast<std::uint32_t>(l % raws), 1, false});
    return make_tree(splits);
}

}  // namespace

// A tree's depth and its number of distinct raw features both count, and the model needs the
// highest version that any of its trees needs. Depth 7 over a single feature needs 5, as does
// depth 5 over five features.
TEST(ModelSchemaVersion, RequiredVersionByTreeShape) {
    // Seven raw features are enough for every shape below: axes 0..4 plus the
    // categorical raw 5 (axes 5 and 6 count once) and a sixth numeric axis.
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, std::size_t>> trees;  // (depth, raw features)
        std::uint32_t want;
    };
    const Case cases[] = {
        {"no trees", {}, 2},
        {"depth 3 over 3", {{3, 3}}, 2},
        {"depth 5 over 3", {{5, 3}}, 3},
        {"depth 4 over 4", {{4, 4}}, 4},
        {"depth 6 over 4 after depth 4 over 2", {{4, 2}, {6, 4}}, 4},
        {"depth 5 over 5", {{5, 5}}, 5},
        {"depth 7 over 1", {{7, 1}}, 5},
        {"depth 8 over 6", {{2, 2}, {8, 6}}, 5},
    };
    for (const auto& c : cases) {
        Model m = make_model();
        // The added axis gets index 7 and raw feature 6. Grid, provenance, name and kind have to
        // grow together, because validation compares their lengths.
        m.grids.push_back(numeric_grid());
        m.provenance.push_back({FeatureId{6}, AxisKind::numeric()});
        m.schema.feature_names.push_back("x6");
        m.schema.feature_kinds.push_back(AxisKind::numeric());
        // The fixture's own trees would add their needs to the result, so only the listed shapes
        // remain.
        m.trees.clear();
        for (auto [d, r] : c.trees) {
            // Map raw feature index k to an axis: 0..4 numeric, 5 -> axis 5, 6 -> axis 7.
            std::vector<Split> splits;
            for (std::size_t l = 0; l < d; ++l) {
                // For depth 8 over 6, the levels use features 0 to 5 and then 0 and 1 again, which
                // makes six distinct features.
                const std::size_t k = l % r;
                splits.push_back({static_cast<std::uint32_t>(k < 6 ? k : 7), 1, false});
            }
            m.trees.emplace_back(1.0f, make_tree(splits));
        }
        EXPECT_EQ(m.required_schema_version(), c.want) << c.name;
        // Validation is tried at both ends of the accepted range: the lowest version these trees
        // allow, and 7, the highest version accepted for any model here.
        m.schema_version = c.want;
        EXPECT_EQ(render(m.validate()), "ok") << c.name;
        m.schema_version = 7;
        EXPECT_EQ(render(m.validate()), "ok") << c.name;
    }
}

TEST(ModelSchemaVersion, StoredVersionOutsideRange) {
    Model m = make_model();
    // Without trees the lower bound falls to 2, so the loop can try the whole range.
    m.trees.clear();
    for (std::uint32_t v = 2; v <= 7; ++v) {
        m.schema_version = v;
        EXPECT_EQ(render(m.validate()), "ok") << v;
    }
    m.schema_version = 8;
    EXPECT_EQ(render(m.validate()), "serialization: model schema_version 8 outside 2..=7 for this model's contents");
    // A tree of depth 7 raises the lower bound to 5. Version 4 passed in the loop above and is now
    // refused, so the bound depends on the contents and is not a constant.
    m.trees.emplace_back(1.0f, tree_over(7, 2));
    m.schema_version = 4;
    EXPECT_EQ(render(m.validate()), "serialization: model schema_version 4 outside 5..=7 for this model's contents");
}

// Every check of the model validation, one broken field per case.
TEST(ModelValidate, Messages) {
    using Edit = std::function<void(Model&)>;
    struct Case {
        const char* name;
        Edit edit;
        std::string want;
    };
    // Depth faults are reported as a broken invariant. The text is taken from the library, so
    // those rows follow its wording.
    const auto fb = QmError::invariant_violated(Invariant::FeatureBudget).render();
    // Where a message depends on a number, these are the rules behind it. A grid with borders has
    // two more bins than borders: 3 borders need 5 bins, so 4 is inconsistent, and 65534 borders
    // would need 65536 bins, more than 16 bits can count. A tree of depth 3 needs 2^3 = 8 leaf
    // slots, so 9 is refused. The bin in a split must be below the bin count of its grid, so 5
    // fails for 5 bins. Equal borders fail as well, since the order must be strict.
    const Case cases[] = {
        {"valid", [](Model&) {}, "ok"},
        {"f0", [](Model& m) { m.f0 = kNaN; }, "invalid input: model f0 must be finite, got NaN"},
        {"grids vs provenance", [](Model& m) { m.grids.pop_back(); },
         "shape mismatch: model grids len 6 != provenance len 7"},
        {"names", [](Model& m) { m.schema.feature_names.pop_back(); },
         "shape mismatch: schema feature_names len 6 != grid count 7"},
        {"kinds", [](Model& m) { m.schema.feature_kinds.push_back(AxisKind::numeric()); },
         "shape mismatch: schema feature_kinds len 8 != grid count 7"},
        {"link", [](Model& m) { m.schema.objective.link = Link::Log; },
         "invalid input: schema objective link does not match model link"},
        {"kind vs provenance", [](Model& m) { m.schema.feature_kinds[6] = AxisKind::numeric(); },
         "shape mismatch: schema feature_kinds[6] Numeric != provenance kind CategoricalTS { encoding: "
         "TsEncodingId(1) }"},
        {"channel vs provenance", [](Model& m) { m.schema.feature_kinds[5] = AxisKind::categorical(TsEncodingId{1}); },
         "shape mismatch: schema feature_kinds[5] CategoricalTS { encoding: TsEncodingId(1) } != provenance kind "
         "CategoricalTS { encoding: TsEncodingId(0) }"},
        {"missing kind", [](Model& m) { m.schema.feature_kinds[2] = AxisKind::missing(); },
         "shape mismatch: schema feature_kinds[2] Missing != provenance kind Numeric"},
        {"encoder", [](Model& m) { m.schema.cat_encoders.encoders.erase(m.schema.cat_encoders.encoders.begin()); },
         "invalid input: categorical axis 5 references missing encoder FeatureId(5)/TsEncodingId(0)"},
        {"duplicate level label",
         [](Model& m) {
             // Encoder 1 is the one with encoding id 1, which is why the message names that id.
             // Level 2 takes a label already present in the same encoder; the lookup from label to
             // level would then be ambiguous.
             auto& lv = m.schema.cat_encoders.encoders[1].levels;
             lv[2].label = "a";
             lv[2].members = {"a"};
         },
         "invalid input: categorical encoder FeatureId(5)/TsEncodingId(1) has duplicate label `a`"},
        {"label both level and pooled member",
         [](Model& m) { m.schema.cat_encoders.encoders[0].levels[1].members = {"b", "x"}; },
         "invalid input: categorical encoder FeatureId(5)/TsEncodingId(0) has duplicate label `b`"},
        {"missing_bin", [](Model& m) { m.grids[1].missing_bin = 1; },
         "invalid input: grid 1 missing_bin must be 0, got 1"},
        {"n_bins 0", [](Model& m) { m.grids[1].n_bins = 0; },
         "invalid input: grid 1 n_bins must be in 1..=255, got 0"},
        {"n_bins 256", [](Model& m) { m.grids[1].n_bins = 256; },
         "invalid input: grid 1 n_bins must be in 1..=255, got 256"},
        {"too many borders", [](Model& m) { m.grids[2].borders.assign(65534, 0.0f); m.grids[2].n_bins = 255; },
         "invalid input: grid 2 has too many borders"},
        {"border not finite", [](Model& m) { m.grids[2].borders[1] = -std::numeric_limits<float>::infinity(); },
         "invalid input: grid 2 border 1 must be finite"},
        {"n_bins vs borders", [](Model& m) { m.grids[2].n_bins = 4; },
         "invalid input: grid 2 n_bins 4 inconsistent with 3 borders"},
        {"borders ascending", [](Model& m) { m.grids[3].borders = {1.0f, 1.0f, 3.0f}; },
         "invalid input: grid 3 borders must be strictly ascending"},
        {"alpha", [](Model& m) { m.trees[1].alpha = std::numeric_limits<float>::infinity(); },
         "invalid input: tree 1 alpha must be finite, got inf"},
        {"depth 0", [](Model& m) { m.trees[0].tree = ObliviousTree{{}, std::vector<float>(8), 0}; }, fb},
        {"depth vs splits", [](Model& m) { m.trees[0].tree.depth = 3; }, fb},
        {"split axis", [](Model& m) { m.trees[1].tree.splits[2].axis = 7; },
         "shape mismatch: tree 1 split axis 7 absent from provenance"},
        {"bin_le", [](Model& m) { m.trees[0].tree.splits[0].bin_le = 5; },
         "invalid input: tree 0 split bin_le 5 outside grid 0 n_bins 5"},
        {"leaf slots", [](Model& m) { m.trees[1].tree.leaves.resize(9); },
         "shape mismatch: tree 1 at depth 3 needs 8 leaf slots, got 9"},
        {"zero slot NaN", [](Model& m) { m.trees[0].tree.leaves[6] = kNaN; },
         "invalid input: tree 0 leaf 6 must be finite, got NaN"},
    };
    for (const auto& c : cases) {
        // Each case edits its own model, so a fault cannot carry over into the next case.
        Model m = make_model();
        c.edit(m);
        EXPECT_EQ(render(m.validate()), c.want) << c.name;
    }
    // bin_le = n_bins - 1 passes.
    Model m = make_model();
    // Grid 0 has 5 bins, so 4 is the last bin a split may name; the table above shows 5 being
    // refused.
    m.trees[0].tree.splits[0].bin_le = 4;
    EXPECT_EQ(render(m.validate()), "ok");
}

// Without borders a grid may have 1 or 2 bins. With borders the count is fixed at borders + 2, so
// 253 borders give the maximum of 255 bins, and 1 border with 1 bin fails because it needs 3.
TEST(ModelValidate, GridShapes) {
    struct Case {
        std::uint16_t n_bins;
        std::size_t borders;
        bool ok;
    };
    for (const Case c : {Case{1, 0, true}, Case{2, 0, true}, Case{3, 0, false}, Case{1, 1, false}, Case{255, 253, true}}) {
        Model m = make_model();
        m.grids[4].borders.clear();
        // The borders are 0, 1, 2 and so on: finite and ascending, so only the count can cause a
        // failure.
        for (std::size_t i = 0; i < c.borders; ++i) m.grids[4].borders.push_back(static_cast<float>(i));
        // With one bin, the only bin a split may name is 0. A fixture tree that split axis 4 at a
        // higher bin would break the first case.
        m.grids[4].n_bins = c.n_bins;
        EXPECT_EQ(m.validate().has_value(), c.ok) << c.n_bins << " bins, " << c.borders << " borders";
    }
}

TEST(ModelValidate, CorrectionTables) {
    using Edit = std::function<void(CorrectionTable&)>;
    struct Case {
        const char* name;
        Edit edit;
        std::string want;
    };
    // The order of a table is its number of axes, so an empty table has order 0. Repeated axes
    // such as {2, 2} are refused along with descending ones. A cell must be below the shape of its
    // axis: with shape 3 the cells are 0 to 2, so 3 fails.
    const Case cases[] = {
        {"valid", [](CorrectionTable&) {}, "ok"},
        {"order 0", [](CorrectionTable& t) { t = {}; }, "invalid input: correction table 1 order 0 not in 1..=8"},
        {"shape count", [](CorrectionTable& t) { t.shape.pop_back(); },
         "shape mismatch: correction table 1: axes 2, shape 1, bin_to_cell 2"},
        {"ascending", [](CorrectionTable& t) { t.axes = {2, 2}; },
         "invalid input: correction table 1 axes not strictly ascending"},
        {"axis", [](CorrectionTable& t) { t.axes[1] = 9; },
         "shape mismatch: correction table 1 axis 9 absent from grids"},
        {"map len", [](CorrectionTable& t) { t.bin_to_cell[1].pop_back(); },
         "shape mismatch: correction table 1 axis 5 bin_to_cell len 3 != n_bins 4"},
        {"cell", [](CorrectionTable& t) { t.bin_to_cell[0][4] = 3; },
         "invalid input: correction table 1 axis 2 cell 3 >= shape 3"},
        {"values len", [](CorrectionTable& t) { t.values.pop_back(); },
         "shape mismatch: correction table 1 values len 11 != cell count 12"},
        {"value", [](CorrectionTable& t) { t.values[7] = std::nan(""); },
         "invalid input: correction table 1 value 7 must be finite, got NaN"},
    };
    for (const auto& c : cases) {
        Model m = make_model();
        // Axis 2 has 5 bins, the categorical axis 5 has 4.
        CorrectionBank bank;
        // A valid table goes in first, so the table under test has index 1 and the messages prove
        // that the index is counted. All five bins of axis 0 map to cell 1; cell 0 stays unused,
        // and that is accepted.
        bank.tables.push_back({{0}, {2}, {std::vector<std::uint32_t>(5, 1)}, {0.5, -0.5}});
        // The shape 3 by 4 needs 12 values. Each map has one entry per bin of its axis, 5 for axis
        // 2 and 4 for axis 5.
        CorrectionTable t{{2, 5}, {3, 4}, {{0, 0, 1, 2, 2}, {0, 3, 1, 2}}, std::vector<double>(12, 0.25)};
        // The edit must come before push_back, which stores a copy; later changes to t would not
        // reach the bank.
        c.edit(t);
        bank.tables.push_back(t);
        m.correction = bank;
        EXPECT_EQ(render(m.validate()), c.want) << c.name;
    }
}

TEST(ModelValidate, MultiClass) {
    // Builds k equal classes with distinct labels, so the result is valid and each block below can
    // introduce its own fault.
    auto make = [](std::size_t k) {
        MultiClassModel mc;
        for (std::size_t i = 0; i < k; ++i) mc.classes.push_back(make_model(Link::Identity));
        for (std::size_t i = 0; i < k; ++i) mc.class_labels.push_back(format("c{}", i));
        // The version is derived from the classes, so it is set after they are added. Classes
        // changed later do not update it.
        mc.schema_version = mc.required_schema_version();
        return mc;
    };
    MultiClassModel ok = make(3);
    EXPECT_EQ(render(ok.validate()), "ok");

    MultiClassModel one = make(1);
    // The model now has two labels for one class, which is a fault too, but the class count is
    // checked first.
    one.class_labels.push_back("extra");
    EXPECT_EQ(render(one.validate()), "invalid input: multiclass model must have >= 2 classes, got 1");

    MultiClassModel labels = make(3);
    labels.class_labels.pop_back();
    EXPECT_EQ(render(labels.validate()), "shape mismatch: multiclass class_labels len 2 != class count 3");

    // A repeated label would let a per-class export keep one class only.
    MultiClassModel repeated = make(3);
    repeated.class_labels[2] = "c0";
    EXPECT_EQ(render(repeated.validate()), "invalid input: class label `c0` occurs more than once");
    Model single = make_model(Link::Logit);
    // A single model with class labels in its schema is held to the same rule against repeats.
    single.schema.class_labels = std::vector<std::string>{"no", "no"};
    EXPECT_EQ(render(single.validate()), "invalid input: class label `no` occurs more than once");

    MultiClassModel version = make(2);
    version.classes[1].trees.emplace_back(1.0f, tree_over(7, 1));
    // Class 1 gets the version its deep tree needs, so it is valid by itself. The outer version
    // stays at the 2 that make stored, and that is what fails.
    version.classes[1].schema_version = 5;
    EXPECT_EQ(version.required_schema_version(), 5u);
    EXPECT_EQ(render(version.validate()),
              "serialization: multiclass schema_version 2 outside 5..=7 for this model's contents");

    MultiClassModel bad_class = make(2);
    // The error of a class is passed on as it is, without saying which class it came from.
    bad_class.classes[1].f0 = kNaN;
    EXPECT_EQ(render(bad_class.validate()), "invalid input: model f0 must be finite, got NaN");

    MultiClassModel grids = make(3);
    // The border becomes the next float above 1.0. Grids are compared exactly, so a difference
    // that small would still count.
    grids.classes[2].grids[0].borders[0] = std::nextafter(1.0f, 2.0f);
    EXPECT_EQ(render(grids.validate()), "shape mismatch: multiclass class 2 grids differ from class 0");

    MultiClassModel prov = make(2);
    // Only the raw feature id changes. The grids still match, so validation gets past them to the
    // provenance comparison.
    prov.classes[1].provenance[0].raw = FeatureId{9};
    EXPECT_EQ(render(prov.validate()), "shape mismatch: multiclass class 1 provenance differ from class 0");

    // Class 1 would be served through class 0's encoders.
    MultiClassModel enc = make(2);
    // The changed weight leaves class 1 valid when checked alone, as the next line shows. Only the
    // comparison with class 0 can detect it.
    enc.classes[1].schema.cat_encoders.encoders[0].levels[0].weight += 1.0f;
    EXPECT_EQ(render(enc.classes[1].validate()), "ok");
    EXPECT_EQ(render(enc.validate()), "shape mismatch: multiclass class 1 categorical encoders differ from class 0");
}

TEST(ModelValidate, BinnedMatrix) {
    const Model m = make_model();
    // Returns a new matrix on each call, so every case starts from a valid one.
    auto good = [&] {
        std::vector<std::vector<std::uint8_t>> cols(7, std::vector<std::uint8_t>{0, 1, 4});
        // The bins reach the last valid value in each column: 4 for the numeric axes with 5 bins,
        // and 3 for the two categorical axes with 4 bins.
        cols[5] = cols[6] = {0, 1, 3};
        return matrix_for(m, cols);
    };
    EXPECT_EQ(render(m.validate_binned_matrix(good())), "ok");

    using Edit = std::function<void(BinnedMatrix&)>;
    // The matrix must have the model's grids and provenance, and all columns must be as long as
    // the row count. Bins one past the end are refused, 5 of 5 and 4 of 4, and the message gives
    // both column and row. A border moved by one float step is already a mismatch.
    const std::pair<Edit, std::string> cases[] = {
        {[](BinnedMatrix& x) { x.data.pop_back(); }, "shape mismatch: matrix has 6 columns, model has 7 features"},
        {[](BinnedMatrix& x) { x.grids[3].borders[2] = std::nextafter(3.0f, 4.0f); },
         "shape mismatch: matrix grids do not match model grids"},
        {[](BinnedMatrix& x) { x.grids.pop_back(); }, "shape mismatch: matrix grids do not match model grids"},
        {[](BinnedMatrix& x) { x.provenance[6].kind = AxisKind::categorical(TsEncodingId{2}); },
         "shape mismatch: matrix provenance does not match model provenance"},
        {[](BinnedMatrix& x) { x.data[2].pop_back(); }, "shape mismatch: column 2 len 2 != n_rows 3"},
        {[](BinnedMatrix& x) { x.data[4][1] = 5; }, "invalid input: column 4 row 1 bin 5 outside grid n_bins 5"},
        {[](BinnedMatrix& x) { x.data[6][2] = 4; }, "invalid input: column 6 row 2 bin 4 outside grid n_bins 4"},
    };
    for (const auto& [edit, want] : cases) {
        BinnedMatrix x = good();
        edit(x);
        EXPECT_EQ(render(m.validate_binned_matrix(x)), want);
    }
    // A NaN border never matches, even against itself.
    Model nan_model = make_model();
    nan_model.grids[0].borders[0] = kNaN;
    // The matrix is built from the same model, so its grids have the same contents. NaN compares
    // unequal to itself, and that alone causes the mismatch.
    BinnedMatrix x = matrix_for(nan_model, good().data);
    EXPECT_EQ(render(nan_model.validate_binned_matrix(x)), "shape mismatch: matrix grids do not match model grids");
}

// The optional records are filled in first, because a record left at its default would compare
// equal even if copying lost it. The values need not form a valid model, since validate is not
// called.
TEST(ModelRecords, CloneKeepsEveryField) {
    Model m = make_model();
    m.bag_partition = std::vector<BagRange>{{0, 1}, {1, 2}};
    m.bag_f0 = std::vector<float>{0.25f};
    m.bag_membership = std::vector<std::vector<bool>>{{true, false}, {false, true}};
    m.train_cat_bins = std::vector<AxisBins>{{5, {1, 2}}, {6, {3, 1}}};
    m.fit_reports = std::vector<BagFitReport>(2);
    m.correction = CorrectionBank{};
    m.mode = ExactnessMode::approximate("banded");
    const Model copy = m;
    EXPECT_EQ(copy, m);
    EXPECT_FALSE(copy.mode.is_exact());
    // An approximate mode carries its reason as text, and the copy must keep that text as well as
    // the inexact flag.
    EXPECT_EQ(copy.mode.reason, "banded");
    EXPECT_TRUE(ExactnessMode::exact().is_exact());
}

}  // namespace model_model_test

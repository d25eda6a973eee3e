/*
 * Builds a small hand-made bank of effect tables and exports it as rating tables, checking values,
 * order, errors and JSON output. Tests start from a fixture, alter its bank, mode or schema, and
 * pass the bank with inputs() to the exporter. Some also give a basis, which moves the value of a
 * reference cell out of its table and into the intercept. The last tests take the export on to
 * text and to a JSON value, and read the text back to compare it with the original.
 */
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <string>

#include "core/serialize/rating_export.hpp"

namespace serialize_rating_export_test {

using namespace quorvel;

namespace {

AxisId num_axis(std::uint32_t raw, std::vector<float> borders) {
    AxisId a;
    a.raw = FeatureId{raw};
    // Two cells more than borders: n borders split the line into n + 1 intervals, and one further
    // cell is kept besides. Borders 30 and 50 give 4 cells, and no borders give 2. The size has to
    // be read before the move below empties the vector.
    a.cells = static_cast<std::uint32_t>(borders.size() + 2);
    a.borders = std::move(borders);
    return a;
}

// Takes the tensor shape from the axes, so the shape loop must run before the axes are moved into
// the table. The number of values must equal the product of the cell counts, with the last axis
// varying fastest: 4 by 3 cells need 12 values.
EffectTable table(FeatureSet u, std::vector<AxisId> axes, std::vector<double> values, double variance) {
    EffectTable t;
    t.u = std::move(u);
    std::vector<std::uint64_t> shape;
    for (const AxisId& a : axes) shape.push_back(a.cells);
    t.axes = std::move(axes);
    t.values = *Tensor::from_vec(shape, std::move(values));
    t.support = *Tensor::try_zeros(shape);
    t.variance = variance;
    return t;
}

// Three numeric raw features; tables [0], [0, 2], [1] with chosen variances.
struct Fixture {
    // The bank, schema, mode and provenance are public so that a test can change one of them
    // before exporting.
    ModelSchema schema;
    std::vector<AxisProvenance> provenance;
    ExactnessMode mode = ExactnessMode::exact();
    TableBank bank;
    Fixture() {
        schema.feature_names = {"age", "power", "bm"};
        for (std::uint32_t r = 0; r < 3; ++r) provenance.push_back({FeatureId{r}, AxisKind::numeric()});
        schema.objective = {Link::Log, LossId::Poisson, std::nullopt};
        bank.f0 = -2.0;
        bank.merged_grids.resize(3);
        // Variances 1, 1 and 2 make shares of 0.25, 0.25 and 0.5, which gives the order test both
        // a clear winner and a tie.
        bank.tables.push_back(table({0}, {num_axis(0, {30.0f, 50.0f})}, {0.0, 0.25, -0.5, 0.1}, 1.0));
        bank.tables.push_back(table({0, 2}, {num_axis(0, {30.0f, 50.0f}), num_axis(2, {5.0f})},
                                    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 1.0));
        bank.tables.push_back(table({1}, {num_axis(1, {})}, {0.3, -0.3}, 2.0));
    }
    // The result points at this fixture's mode and schema, so the fixture must outlive its use.
    // The link is passed separately and does not change the one stored in the schema's objective.
    RatingExportInputs inputs(Link link = Link::Log) const { return {link, &mode, &schema, provenance}; }
};

// Looks a table up by its feature set, because the export sorts by share and positions differ from
// the bank's. The reference points into the export, which must stay alive; a missing table throws
// and fails the test.
const RatingTable& find(const RatingExport& e, FeatureSet u) {
    for (const RatingTable& t : e.tables)
        if (t.feature_set == u) return t;
    throw std::runtime_error("no table");
}

// Success gives an empty string, so comparing with an expected error text also fails when the
// export unexpectedly succeeds.
std::string message(const auto& r) { return r ? std::string() : r.error().text; }

}  // namespace

TEST(RatingExport, ValuesRelativitiesSharesAndOrder) {
    Fixture fx;
    auto e = to_rating_export(fx.bank, fx.inputs());
    ASSERT_TRUE(e) << e.error().render();
    EXPECT_EQ(e->format_version, 1u);
    EXPECT_EQ(e->schema_version, 2u);
    EXPECT_EQ(e->f0, -2.0);
    // [1] has the larger share; [0] and [0, 2] tie and keep support order.
    ASSERT_EQ(e->tables.size(), 3u);
    EXPECT_EQ(e->tables[0].feature_set, FeatureSet({1}));
    EXPECT_EQ(e->tables[1].feature_set, FeatureSet({0}));
    EXPECT_EQ(e->tables[2].feature_set, FeatureSet({0, 2}));
    // Variance 2 out of a total of 1 + 1 + 2.
    EXPECT_DOUBLE_EQ(e->tables[0].sobol, 0.5);
    const RatingTable& age = find(*e, {0});
    ASSERT_TRUE(age.relativities);
    // Compared exactly, not within a tolerance: a relativity is std::exp of the stored value.
    for (std::size_t i = 0; i < age.values.size(); ++i) EXPECT_EQ((*age.relativities)[i], std::exp(age.values[i]));
    EXPECT_EQ(age.feature_names, std::vector<std::string>{"age"});
    EXPECT_FALSE(age.axes[0].levels);
    EXPECT_EQ(find(*e, {0, 2}).shape, (std::vector<std::uint32_t>{4, 3}));
    EXPECT_TRUE(e->factored.empty());

    auto id = to_rating_export(fx.bank, fx.inputs(Link::Identity));
    ASSERT_TRUE(id);
    // Relativities belong to the log link; under the identity link the optional stays unset.
    EXPECT_FALSE(id->tables[0].relativities);
    const std::string text = rating_export_text(*e);
    EXPECT_NE(text.find("\"reference_measure\""), std::string::npos);
    EXPECT_EQ(text.find("\"relativities\": null"), std::string::npos);
}

TEST(RatingExport, RefusalsOfUnrepresentableExponentialsApproximateAndJoint) {
    Fixture fx;
    // exp(-800) underflows to zero in a double, so the relativity would lose the value. The
    // identity link takes no exponential and accepts the same table.
    fx.bank.tables[2].values = *Tensor::from_vec(std::vector<std::uint64_t>{2}, {-800.0, 0.0});
    EXPECT_EQ(message(to_rating_export(fx.bank, fx.inputs())),
              "rating relativity cannot represent exp(component); use raw values");
    EXPECT_TRUE(to_rating_export(fx.bank, fx.inputs(Link::Identity)));

    Fixture empty;
    empty.bank.tables.clear();
    // The natural log of the largest double is about 709.78, so exp(710) overflows. With the
    // tables cleared, only the intercept can cause the refusal.
    empty.bank.f0 = 710.0;
    EXPECT_EQ(message(to_rating_export(empty.bank, empty.inputs())),
              "rating intercept exponential cannot be represented; use raw values");
    auto plain = to_rating_export(empty.bank, empty.inputs(Link::Identity));
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->tables.empty());
    EXPECT_NE(rating_export_text(*plain).find("\"tables\": []"), std::string::npos);

    Fixture approx;
    // The reason given here comes back unchanged as the error text.
    approx.mode = ExactnessMode::approximate("trees were pruned");
    auto a = to_rating_export(approx.bank, approx.inputs());
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind, ErrorKind::ExactnessFirewall);
    EXPECT_EQ(a.error().text, "trees were pruned");

    Fixture joint;
    joint.bank.w = RefMeasure::joint();
    // Under the joint measure the shares need a joint variance on the bank; setting it below is
    // enough for the same bank to export.
    EXPECT_EQ(message(to_rating_export(joint.bank, joint.inputs())),
              "joint variance shares require aligned rows: call measure_joint_variance before export");
    joint.bank.joint_variance = 4.0;
    EXPECT_TRUE(to_rating_export(joint.bank, joint.inputs()));
}

TEST(RatingBasis, RebasesOntoTheReferenceCellAndKeepsEveryCellTotal) {
    Fixture fx;
    // The export without a basis is the baseline for the cell totals compared below.
    auto plain = to_rating_export(fx.bank, fx.inputs());
    auto basis = read_rating_basis(R"({"reference": [{"feature_set": [0], "coord": [1]},
                                                     {"feature_set": [0], "coord": [3]},
                                                     {"feature_set": [0, 2], "coord": [2, 1]}], "note": "x"})");
    ASSERT_TRUE(basis) << basis.error().render();
    auto e = to_rating_export(fx.bank, fx.inputs(), *basis);
    ASSERT_TRUE(e) << e.error().render();
    // The first reference of a support wins: cell 1 of [0] held 0.25; cell (2, 1) of [0, 2] held 7.
    EXPECT_DOUBLE_EQ(e->f0, -2.0 + 0.25 + 7.0);
    const RatingTable& age = find(*e, {0});
    EXPECT_EQ(age.values[1], 0.0);
    EXPECT_EQ((*age.relativities)[1], 1.0);
    // Flat index 7 is cell (2, 1) of the 4 by 3 table: 2 * 3 + 1.
    EXPECT_EQ(find(*e, {0, 2}).values[7], 0.0);
    // What leaves a table enters the intercept, so each sum must survive. For a = 1, b = 0 it is
    // -2 + 0.25 + 3 = 1.25 before and 5.25 + 0 + (3 - 7) = 1.25 after. Table [1] has no reference
    // and is left out of both sums.
    for (std::size_t a = 0; a < 4; ++a)
        for (std::size_t b = 0; b < 3; ++b) {
            const double before = plain->f0 + find(*plain, {0}).values[a] + find(*plain, {0, 2}).values[a * 3 + b];
            const double after = e->f0 + age.values[a] + find(*e, {0, 2}).values[a * 3 + b];
            EXPECT_NEAR(after, before, 1e-12);
        }
    // The empty basis changes nothing.
    auto none = to_rating_export(fx.bank, fx.inputs(), *read_rating_basis(R"({"reference": []})"));
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, *plain);
}

TEST(RatingBasis, BandedCoordinateIsAMergedCellMappedToItsBand) {
    Fixture fx;
    AxisId banded = num_axis(0, {10.0f, 20.0f, 30.0f, 40.0f});
    // Four borders make six merged cells, which this map folds into four bands. The cell count is
    // then set to the number of bands, because table() sizes the tensor from it.
    banded.band_of = std::vector<std::uint32_t>{0, 1, 1, 2, 2, 3};
    banded.cells = 4;
    fx.bank.tables[0] = table({0}, {banded}, {0.0, 0.5, 1.5, 2.5}, 1.0);
    fx.bank.tables.erase(fx.bank.tables.begin() + 1);
    // Coordinate 5 is a merged cell, not a band: band_of[5] is 3, whose value 2.5 moves into the
    // intercept. Read as a band index, 5 would lie outside the four bands.
    auto e = to_rating_export(fx.bank, fx.inputs(), RatingBasis{{{{0}, {5}}}});
    ASSERT_TRUE(e) << e.error().render();
    EXPECT_DOUBLE_EQ(e->f0, -2.0 + 2.5);
    const RatingTable& t = find(*e, {0});
    // Only borders where the band changes remain. 10 lies between cells 1 and 2, both in band 1,
    // and 30 between cells 3 and 4, both in band 2, so both drop out.
    EXPECT_EQ(t.axes[0].borders, (std::vector<float>{20.0f, 40.0f}));
    EXPECT_EQ(t.axes[0].cells, 4u);
    EXPECT_EQ(t.values[3], 0.0);
    // The limit is the merged count: cells run from 0 to 5, so 6 is the first coordinate refused.
    auto out = to_rating_export(fx.bank, fx.inputs(), RatingBasis{{{{0}, {6}}}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, ErrorKind::InvalidConfig);
}

TEST(RatingBasis, RefusedReferences) {
    Fixture fx;
    FactoredEffect f;
    // Puts the support in the bank only as a factored effect, so a reference to it gets its own
    // error and not the one for an absent support.
    f.u = FeatureSet({0, 1, 2});
    fx.bank.factored.push_back(f);
    struct Case {
        RatingBasis basis;
        ErrorKind kind;
        std::string text;
    };
    // The first case shows that id order counts: the bank holds [0, 2], yet [2, 0] is not found.
    // The second is refused although its other reference is valid. In the last, coordinate 1 fits
    // the first axis and 3 is one past the end of the second, whose cells are 0 to 2.
    const Case cases[] = {
        {{{{{2, 0}, {1, 1}}}}, ErrorKind::InvalidConfig, "rating basis references support [2, 0] not present in the bank"},
        {{{{{0, 1, 2}, {1, 1, 1}}, {{0}, {1}}}},
         ErrorKind::InvalidConfig,
         "rating basis cannot rebase factored high-order effect [0, 1, 2]"},
        {{{{{0}, {1, 1}}}}, ErrorKind::ShapeMismatch, "rating basis for order-1 table has 2 coordinates"},
        {{{{{0, 2}, {1, 3}}}},
         ErrorKind::InvalidConfig,
         "rating basis coordinate 3 on axis 1 of table [0, 2] is outside the table (3 cells)"},
    };
    for (const Case& c : cases) {
        auto e = to_rating_export(fx.bank, fx.inputs(), c.basis);
        ASSERT_FALSE(e) << c.text;
        EXPECT_EQ(e.error().kind, c.kind);
        EXPECT_EQ(e.error().text, c.text);
    }
}

// Tables are exported in parallel; the error is still the first one in
// table order, whichever table a thread reaches first.
TEST(RatingExport, FirstFailingTableInBankOrderAtAnyThreadCount) {
    const RatingBasis outside{{{{0, 2}, {1, 3}}}};  // table 1's reference cell is outside it
    const std::string too_large = "rating relativity cannot represent exp(component); use raw values";
    const std::string coord = "rating basis coordinate 3 on axis 1 of table [0, 2] is outside the table (3 cells)";
    // Table 1 fails in both rounds because of the basis. A bad table 0 comes before it, so the
    // exponential error is expected; a bad table 2 comes after it, so the coordinate error is.
    for (std::size_t unrepresentable : {0, 2}) {
        Fixture fx;
        Tensor& values = fx.bank.tables[unrepresentable].values;
        // A shape of one dimension suits both tables, since each has a single axis. exp(800)
        // overflows a double, so every cell is unrepresentable.
        values = *Tensor::from_vec(std::vector<std::uint64_t>{values.shape[0]},
                                   std::vector<double>(values.shape[0], 800.0));
        // One thread gives the serial result; eight allow a later table to fail before an earlier
        // one, which must not change the error.
        for (int threads : {1, 8}) {
            tbb::task_arena arena(threads);
            const std::string text =
                arena.execute([&] { return message(to_rating_export(fx.bank, fx.inputs(), outside)); });
            EXPECT_EQ(text, unrepresentable == 0 ? too_large : coord) << threads << " threads";
        }
    }
}

// The text reads back through the descriptors that wrote it, every absent
// optional kept as a null key.
TEST(RatingExport, TextReadsBackThroughItsCodec) {
    Fixture fx;
    // The identity link leaves the relativities unset, which is what puts their null key in the
    // text.
    auto e = to_rating_export(fx.bank, fx.inputs(Link::Identity));
    ASSERT_TRUE(e) << e.error().render();
    // Only this axis gets levels and a default cell. The other axes keep theirs unset, so the null
    // key searched for below still appears.
    AxisExport& axis = e->tables[0].axes[0];
    axis.levels = std::vector<CatLevelExport>{{"a", 1, {"x", "y"}, false}, {"<rare>", 2, {}, true}};
    axis.default_cell = 2;
    // The middle entry has a false flag and a list where its neighbours have true and null, so
    // both states of the optional pass through the codec.
    const FactoredBoxExport box{{1.5f, 0.0f, 0.25f},
                                {true, false, true},
                                {std::nullopt, std::vector<std::uint32_t>{1, 3}, std::nullopt},
                                {0.5, -0.5, 0.0, 1.0, -1.0, 2.0, 0.125, -0.25}};
    e->factored.push_back({FeatureSet({0, 1, 2}), {"age", "power", "bm"}, {box, box}, 0.25, 0.125});
    const std::string text = rating_export_text(*e);
    for (const char* null_key : {"\"relativities\": null", "\"se_band\": null", "\"default_cell\": null"})
        EXPECT_NE(text.find(null_key), std::string::npos) << null_key;
    auto back = from_json_text<RatingExport>(text);
    ASSERT_TRUE(back) << back.error().render();
    EXPECT_EQ(*back, *e);
    // The compact layout must read back to the same export, so the reader cannot depend on the
    // pretty spacing.
    EXPECT_EQ(from_json_text<RatingExport>(to_json_text(*e, JsonWriter::Layout::Compact)).value(), *e);
}

// The value form of one class: keys sorted at every depth, 32-bit floats
// printed with their widened digits, the same numbers otherwise.
TEST(RatingExport, ValueFormSortsKeysAndWidensSinglePrecision) {
    Fixture fx;
    // 0.1 has no exact binary form, so its single precision value shows extra digits once widened
    // to double. The measure and the border below both use it; 1.5 is exact and prints the same
    // either way.
    fx.bank.w = RefMeasure::product_marginals(0.1f);
    fx.bank.tables[0].axes[0].borders = {0.1f, 50.0f};
    fx.schema.objective = {Link::Log, LossId::Tweedie, 1.5f};
    auto e = to_rating_export(fx.bank, fx.inputs());
    ASSERT_TRUE(e) << e.error().render();
    const std::string text = rating_export_text(*e);
    const JsonValue value = rating_export_value(*e);
    std::vector<std::string> keys;
    // Keys are collected in stored order without sorting here, so the comparison checks the order
    // of the value itself.
    for (const auto& [k, v] : value.members()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"f0", "factored", "format_version", "link", "mode", "objective",
                                              "reference_measure", "schema_version", "tables"}));
    const std::string printed = value.pretty();
    // The text prints the shortest digits that identify the float, while the value form prints
    // those of the double it was widened to.
    EXPECT_NE(text.find("0.1,"), std::string::npos);
    EXPECT_EQ(text.find("0.10000000149011612"), std::string::npos);
    EXPECT_NE(printed.find("0.10000000149011612"), std::string::npos);
    EXPECT_NE(printed.find("1.5"), std::string::npos);
    // A table object reads "axes" first; an axis reads "borders" first.
    const auto& tables = value.members().back().second.elements();
    ASSERT_EQ(tables.size(), 3u);
    EXPECT_EQ(tables[0].members().front().first, "axes");
    EXPECT_EQ(tables[0].members().front().second.elements()[0].members().front().first, "borders");

    // Classes keyed by label print in sorted order.
    JsonValue classes = JsonValue::object();
    // Inserted in reverse, so "a" can only print first if the object sorts its keys.
    classes.set("b", value);
    classes.set("a", value);
    EXPECT_LT(classes.pretty().find("\"a\""), classes.pretty().find("\"b\""));
}

}  // namespace serialize_rating_export_test

/*
 * Pins down the JSON text form of the model records: what the writer emits, which looser spellings
 * the reader accepts, and the exact message for input it refuses. Small templates at the top wrap
 * from_json_text and to_json_text, and the tests feed them literal texts or texts spliced together
 * from fixture models. Refusals are compared as whole strings, so a change of wording, of field
 * order or of the order of checks in the reader shows up here. Later tests write whole models,
 * read them back and write them again, then cover fixed arrays, maps, a locally declared record
 * and non-finite numbers.
 */
#include "core/serialize/records_json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model_fixture.hpp"
#include "tables_fixture.hpp"

namespace quorvel {
namespace serialize_records_json_test {

using testing::make_model;
using testing::make_table_model;

// The reader's full error text, or "ok".
template <class T>
std::string read_error(std::string_view text) {
    // Reading reports failure through the returned object, so a refused text can be compared as a
    // plain string. Success gives "ok", which lets one table hold accepted and refused inputs side
    // by side.
    auto r = from_json_text<T>(text);
    return r ? std::string("ok") : r.error().text;
}

// The message without its position suffix.
template <class T>
std::string read_message(std::string_view text) {
    std::string e = read_error<T>(text);
    // Searches from the end, so a message that quotes input containing the same words loses just
    // its real suffix. Text without a suffix, including "ok", comes back unchanged.
    const std::size_t at = e.rfind(" at line ");
    return at == std::string::npos ? e : e.substr(0, at);
}

// A refused text fails the test without stopping it: the EXPECT records the text and the error,
// and a default T goes back so that the caller's next checks still run. T must therefore be
// default constructible.
template <class T>
T read_ok(std::string_view text) {
    auto r = from_json_text<T>(text);
    EXPECT_TRUE(r.has_value()) << text << "\n" << (r ? "" : r.error().text);
    return r ? *r : T{};
}

// Gives the one-line layout, which keeps expected texts short. Calling to_json_text without a
// layout gives the indented form.
template <class T>
std::string compact(const T& v) {
    return to_json_text(v, JsonWriter::Layout::Compact);
}

TEST(RecordsJson, ObjectiveTagFormsAndPositions) {
    // Object keys may come in any order, and the unknown key "note" is skipped along with its
    // nested array and object. The array form on the next line has no names, so its values must
    // follow the declared order: link, loss, tweedie_rho.
    const ObjectiveTag loose = read_ok<ObjectiveTag>(
        R"({"loss": "Tweedie", "link": "Log", "tweedie_rho": 1.5, "note": [1, {"x": 2}]})");
    EXPECT_EQ(loose, read_ok<ObjectiveTag>(R"(["Log", "Tweedie", 1.5])"));
    EXPECT_EQ(loose.tweedie_rho, 1.5f);
    // Leaving out an optional key reads as no value in the object form. The array form is stricter
    // for this record: the two-value array in the table below is a length error.
    EXPECT_FALSE(read_ok<ObjectiveTag>(R"({"link": "Log", "loss": "Poisson"})").tweedie_rho.has_value());
    // A variant without data has two accepted spellings, the bare string "Log" and a one-key
    // object whose value is null.
    EXPECT_EQ(read_ok<ObjectiveTag>(R"({"link": {"Log": null}, "loss": "Poisson"})").link, Link::Log);
    // The default layout indents by two spaces, and an empty optional is written as an explicit
    // null instead of being dropped.
    EXPECT_EQ(to_json_text(ObjectiveTag{Link::Log, LossId::Poisson, std::nullopt}),
              "{\n  \"link\": \"Log\",\n  \"loss\": \"Poisson\",\n  \"tweedie_rho\": null\n}");

    // Positions: a length error at the closing bracket, a repeated key right
    // after it, a missing key after the closing brace, a variant name after
    // its string, a stray member at its comma.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {R"(["Log", "Poisson"])", "invalid length 2, expected struct ObjectiveTag with 3 elements at line 1 column 18"},
        {R"({"link": "Log", "link": "Log", "loss": "Poisson"})", "duplicate field `link` at line 1 column 23"},
        {R"({"loss": "Poisson"})", "missing field `link` at line 1 column 19"},
        {R"({"link": "log", "loss": "Poisson"})",
         "unknown variant `log`, expected one of `Identity`, `Log`, `Logit` at line 1 column 14"},
        {R"({"link": 1, "loss": "Poisson"})", "expected value at line 1 column 10"},
        {R"({"link": {"Log": null, "x": 1}, "loss": "Poisson"})", "expected value at line 1 column 22"},
        {R"({"link": {"Log": 1}})", "invalid type: integer `1`, expected unit at line 1 column 18"},
        {R"("x")", "invalid type: string \"x\", expected struct ObjectiveTag at line 1 column 3"},
        {"[\"Log\",\n \"Poisson\", null, 1]", "trailing characters at line 2 column 18"},
        {R"(["Log", "Poisson", null,])", "trailing comma at line 1 column 25"},
        {R"({"link": "Log", "loss": "Poisson", "tweedie_rho": "1"})",
         "invalid type: string \"1\", expected f32 at line 1 column 53"},
    };
    // The full text is compared here, position included. Columns count from 1 and restart on each
    // line: in {"link": 1, ...} the digit is the tenth character, hence column 10.
    for (const auto& c : cases) EXPECT_EQ(read_error<ObjectiveTag>(c.text), c.error) << c.text;
}

TEST(RecordsJson, SkippedValuesCountTowardTheNestingLimit) {
    // Puts depth nested arrays under a key the record does not know, so the brackets are met while
    // a value is being skipped, not while a field is being read.
    auto with_extra = [](int depth) {
        return R"({"link": "Log", "loss": "Poisson", "x": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    // The enclosing object counts as one level, so 126 arrays make 127 levels and still pass.
    EXPECT_EQ(read_error<ObjectiveTag>(with_extra(126)), "ok");
    // One more array makes 128 levels and is refused. The text before the brackets is 40
    // characters long, so column 167 is the 127th opening bracket: the reader stops on the way in,
    // before it sees a closing one.
    EXPECT_EQ(read_error<ObjectiveTag>(with_extra(127)), "recursion limit exceeded at line 1 column 167");
}

TEST(RecordsJson, GridAxisAndExactnessForms) {
    // The data of a variant with named fields may be given by position too, so [3] stands for
    // {"encoding": 3}.
    EXPECT_EQ(read_ok<AxisProvenance>(R"({"raw": 4, "kind": {"CategoricalTS": [3]}})").kind,
              AxisKind::categorical(TsEncodingId{3}));
    EXPECT_EQ(read_ok<AxisProvenance>(R"({"raw": 4, "kind": {"Numeric": null}})").kind, AxisKind::numeric());
    // Borders in falling order are accepted, and the whole numbers 3 and 1 are read as floats.
    // Reading checks form and number range, not whether the values make sense together.
    const BorderGrid odd = read_ok<BorderGrid>(R"({"borders": [3, 1], "n_bins": 4, "missing_bin": 0, "x": 1})");
    EXPECT_EQ(odd.borders, (std::vector<float>{3.0f, 1.0f}));  // order is for validation to judge
    // Whatever spelling was read, writing uses one form: a variant with data becomes a one-key
    // object with named fields, and a variant without data becomes a bare string.
    EXPECT_EQ(compact(AxisProvenance{FeatureId{2}, AxisKind::categorical(TsEncodingId{1})}),
              R"({"raw":2,"kind":{"CategoricalTS":{"encoding":1}}})");
    EXPECT_EQ(compact(ExactnessMode::approximate("why")), R"({"Approximate":{"reason":"why"}})");
    EXPECT_EQ(compact(ExactnessMode::exact()), R"("Exact")");

    // The bare string names a known variant, but that variant carries data, so the complaint is
    // about its form and not about an unknown name.
    EXPECT_EQ(read_message<AxisProvenance>(R"({"raw": 0, "kind": "CategoricalTS"})"),
              "invalid type: unit variant, expected struct variant");
    // Variant names are matched with case, so "numeric" is unknown. The message lists three or
    // more choices after "one of", while two choices, as for ExactnessMode below, are joined by
    // "or".
    EXPECT_EQ(read_message<AxisProvenance>(R"({"raw": 0, "kind": "numeric"})"),
              "unknown variant `numeric`, expected one of `Numeric`, `CategoricalTS`, `Missing`");
    // Two kinds of refusal are kept apart: "invalid value" is a number of the right kind outside
    // the field's range, here a negative for u32, and "invalid type" is another kind of JSON value
    // altogether.
    EXPECT_EQ(read_message<AxisProvenance>(R"({"raw": -1, "kind": "Numeric"})"),
              "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(read_message<AxisProvenance>(R"({"raw": 0, "kind": {"CategoricalTS": {}}})"),
              "missing field `encoding`");
    EXPECT_EQ(read_message<AxisProvenance>(R"([0])"),
              "invalid length 1, expected struct AxisProvenance with 2 elements");
    EXPECT_EQ(read_message<ExactnessMode>(R"("Approximate")"), "invalid type: unit variant, expected struct variant");
    EXPECT_EQ(read_message<ExactnessMode>(R"("exact")"), "unknown variant `exact`, expected `Exact` or `Approximate`");
    // The array is taken as the variant's fields by position, so its 1 lands in the string field
    // and the error concerns that field, not the array.
    EXPECT_EQ(read_message<ExactnessMode>(R"({"Approximate": [1]})"),
              "invalid type: integer `1`, expected a string");
    EXPECT_EQ(read_message<BorderGrid>(R"([[1.0], 3])"), "invalid length 2, expected struct BorderGrid with 3 elements");
    // 70000 is above the u16 maximum of 65535. It is refused instead of being wrapped to 4464.
    EXPECT_EQ(read_message<BorderGrid>(R"({"borders": [], "n_bins": 70000, "missing_bin": 0})"),
              "invalid value: integer `70000`, expected u16");
    EXPECT_EQ(read_message<BorderGrid>(R"({"borders": [null], "n_bins": 2, "missing_bin": 0})"),
              "invalid type: null, expected f32");
    EXPECT_EQ(read_message<BorderGrid>(R"(7)"), "invalid type: integer `7`, expected struct BorderGrid");
}

TEST(RecordsJson, SchemaAndEncoderForms) {
    ModelSchema schema = make_model().schema;
    const std::string text = compact(schema);
    EXPECT_EQ(read_ok<ModelSchema>(text), schema);

    // A default schema shows how each empty member is written. Its class_labels come out as null,
    // and the text below without that key reads back equal to it.
    ModelSchema bare;
    EXPECT_EQ(compact(bare),
              R"({"feature_names":[],"feature_kinds":[],"cat_encoders":{"encoders":[]},"class_labels":null,)"
              R"("objective":{"link":"Identity","loss":"SquaredError","tweedie_rho":null}})");
    const std::string objective = R"({"link":"Identity","loss":"SquaredError"})";
    const std::string no_labels =
        R"({"feature_names":[],"feature_kinds":[],"cat_encoders":{"encoders":[]},"objective":)" + objective + "}";
    EXPECT_EQ(read_ok<ModelSchema>(no_labels), bare);
    EXPECT_EQ(read_message<ModelSchema>(R"({"feature_names":[],"feature_kinds":[],"cat_encoders":{"encoders":[]}})"),
              "missing field `objective`");
    // Both feature_kinds and objective are absent here. The error names the one that comes first
    // in the declared order.
    EXPECT_EQ(read_message<ModelSchema>(R"({"feature_names":[],"cat_encoders":{"encoders":[]}})"),
              "missing field `feature_kinds`");
    EXPECT_EQ(read_message<ModelSchema>(R"([[], [], {"encoders": []}, null])"),
              "invalid length 4, expected struct ModelSchema with 5 elements");
    // class_labels may be left out of an object but not out of an array, where its place must hold
    // at least null. Three values therefore stop at index 3, and that index is the length
    // reported.
    EXPECT_EQ(read_message<ModelSchema>(R"([[], [], {"encoders": []}])"),
              "invalid length 3, expected struct ModelSchema with 5 elements");

    const std::string level = R"({"label":"__quorvel_rare__","members":["x","y"],"encoding":0.5,"bin":2,"weight":1,"z":0})";
    // The unknown key "z" is skipped and so is gone when the record is written again. The weight
    // given as 1 comes back as 1.0, because floats are written with a fractional part.
    const CatLevel rare = read_ok<CatLevel>(level);
    EXPECT_EQ(rare.members, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(compact(rare), R"({"label":"__quorvel_rare__","members":["x","y"],"encoding":0.5,"bin":2,"weight":1.0})");
    // A repeated key is an error even with a different value. The reader does not pick one of the
    // two.
    EXPECT_EQ(read_message<CatLevel>(R"({"label":"a","members":[],"encoding":0,"bin":1,"bin":2,"weight":1})"),
              "duplicate field `bin`");
    EXPECT_EQ(read_message<CatLevel>(R"({"label":"a","members":[],"encoding":0,"bin":300,"weight":1})"),
              "invalid value: integer `300`, expected u8");

    // The three arguments are pasted in as raw JSON, so a string variant must bring its own
    // quotes. The other settings stay fixed, so a refusal in the table below comes from the pasted
    // parts.
    auto config = [](std::string_view leakage, std::string_view smooth, std::string_view target) {
        return std::string(R"({"leakage":)") + std::string(leakage) + R"(,"smooth":)" + std::string(smooth) +
               R"(,"target":)" + std::string(target) +
               R"(,"target_borders":0,"one_hot_max_size":3,"min_data_per_group":-1})";
    };
    // k of 1 and m of -2 are read as they stand, as is the negative min_data_per_group in the
    // shared text. A caller that needs sensible settings must validate after reading.
    const TsConfig lenient = read_ok<TsConfig>(config(R"({"KFold":{"k":1}})", R"({"Fixed":{"m":-2}})", R"("Count")"));
    EXPECT_EQ(lenient.leakage, LeakageScheme::kfold(1));  // settings are not checked on reading
    EXPECT_EQ(lenient.smooth, Smooth::fixed(-2.0f));
    EXPECT_EQ(read_ok<TsConfig>(config(R"({"KFold":[5]})", R"("Auto")", R"({"ClassFreq":{"class":2}})")).target,
              CatTarget::class_freq(2));
    EXPECT_EQ(read_ok<TsConfig>(config(R"({"LeaveOneOut":null})", R"("Auto")", R"("Mean")")).leakage,
              LeakageScheme::leave_one_out());
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {config(R"("KFold")", R"("Auto")", R"("Mean")"), "invalid type: unit variant, expected struct variant"},
        {config(R"({"KFold":{}})", R"("Auto")", R"("Mean")"), "missing field `k`"},
        {config(R"({"Ordered":[]})", R"("Auto")", R"("Mean")"),
         "invalid length 0, expected struct variant LeakageScheme::Ordered with 1 element"},
        {config(R"({"KFold":5})", R"("Auto")", R"("Mean")"),
         "invalid type: integer `5`, expected struct variant LeakageScheme::KFold"},
        {config(R"("LeaveOneOut")", R"("auto")", R"("Mean")"), "unknown variant `auto`, expected `Fixed` or `Auto`"},
        {config(R"("LeaveOneOut")", R"("Auto")", R"("Median")"),
         "unknown variant `Median`, expected one of `Mean`, `LogMean`, `Count`, `ClassFreq`"},
        {config(R"({"Bagging":null})", R"("Auto")", R"("Mean")"),
         "unknown variant `Bagging`, expected one of `Ordered`, `KFold`, `LeaveOneOut`"},
    };
    // In these cases the variant name is resolved before its data is looked at: "Bagging" fails on
    // its name although null follows it. Errors in the data then name the variant itself, as in
    // LeakageScheme::Ordered.
    for (const auto& c : cases) EXPECT_EQ(read_message<TsConfig>(c.text), c.message) << c.text;
}

TEST(RecordsJson, EffectComponentForms) {
    // A set read from text keeps the order and the repeats it was given, so [5, 2, 5] is neither
    // sorted nor reduced to two ids.
    EXPECT_EQ(read_ok<FeatureSet>("[5, 2, 5]").raw_ids(), (std::vector<std::uint32_t>{5, 2, 5}));
    EXPECT_EQ(compact(FeatureSet{}), "[]");
    // An empty list stays on one line even in the indented layout.
    EXPECT_EQ(to_json_text(FeatureSet{}), "[]");
    EXPECT_EQ(feature_set_value(FeatureSet{2, 5}).compact(), "[2,5]");
    EXPECT_EQ(read_message<FeatureSet>("5"), "invalid type: integer `5`, expected a sequence");

    // Here the array form may stop early: joint_channels and band_of are the trailing fields and
    // fall back to no value. ModelSchema and ObjectiveTag refuse the same shortcut for their
    // optional fields.
    const AxisId short_axis = read_ok<AxisId>(R"([1, [0.5], 3])");
    EXPECT_FALSE(short_axis.joint_channels || short_axis.band_of);
    EXPECT_EQ(compact(short_axis), R"({"raw":1,"borders":[0.5],"cells":3,"joint_channels":null,"band_of":null})");
    // An empty list is a present value and differs from null. The checks below make sure the
    // difference survives reading and writing, as [] on one side and null on the other.
    const AxisId empty_lists = read_ok<AxisId>(R"({"raw":1,"borders":[],"cells":1,"joint_channels":[],"band_of":[],"label":"x"})");
    ASSERT_TRUE(empty_lists.joint_channels && empty_lists.band_of);
    EXPECT_TRUE(empty_lists.joint_channels->empty());
    EXPECT_EQ(compact(empty_lists), R"({"raw":1,"borders":[],"cells":1,"joint_channels":[],"band_of":[]})");
    EXPECT_EQ(read_ok<AxisId>(R"({"raw":1,"borders":[],"cells":4})"), read_ok<AxisId>(R"([1, [], 4, null])"));

    const Tensor loose = read_ok<Tensor>(R"({"shape":[2,3],"data":{"Dense":[1,2,3,4]}})");
    // A 2 by 3 shape calls for 6 values and the text holds 4. The reader keeps the 4.
    EXPECT_EQ(loose.dense()->size(), 4u);  // the length is for validation to judge
    // The two entries are spelled differently, one by position as index then value, the other by
    // name in the opposite order. Both are written as objects with index first.
    const Tensor sparse = read_ok<Tensor>(R"({"shape":[4],"data":{"Sparse":[[2, 0.5], {"value": 1, "index": 3}]}})");
    ASSERT_TRUE(sparse.sparse());
    EXPECT_EQ(compact(sparse), R"({"shape":[4],"data":{"Sparse":[{"index":2,"value":0.5},{"index":3,"value":1.0}]}})");
    EXPECT_EQ(compact(read_ok<Tensor>(R"({"shape":[4],"data":{"Sparse":[]}})")), R"({"shape":[4],"data":{"Sparse":[]}})");

    const struct {
        const char* text;
        const char* message;
    } tensors[] = {
        {R"({"shape":[1],"data":"Dense"})", "invalid type: unit variant, expected newtype variant"},
        {R"({"shape":[1],"data":"dense"})", "unknown variant `dense`, expected `Dense` or `Sparse`"},
        {R"({"shape":[1],"data":{"dense":[1]}})", "unknown variant `dense`, expected `Dense` or `Sparse`"},
        {R"({"shape":[1],"data":{"Dense":[1],"Sparse":[]}})", "expected value"},
        {R"({"shape":[1],"data":{}})", "expected value"},
        {R"({"shape":[1],"data":{"Dense":[1]})", "EOF while parsing an object"},
        {R"({"shape":[1],"data":{1:[1]}})", "key must be a string"},
        {R"({"shape":[1],"data":[1]})", "expected value"},
        {R"({"shape":[1],"data":{"Dense":[null]}})", "invalid type: null, expected f64"},
        {R"({"data":{"Dense":[]}})", "missing field `shape`"},
        {R"([[1]])", "invalid length 1, expected struct Tensor with 2 elements"},
        {R"({"shape":[1],"data":{"Sparse":[[1]]}})", "invalid length 1, expected struct SparseEntry with 2 elements"},
    };
    // The data object must hold exactly one variant key, so both {} and an object with Dense and
    // Sparse fail with "expected value". In the entry with the missing brace the inner object is
    // complete and the text ends inside the outer one.
    for (const auto& c : tensors) EXPECT_EQ(read_message<Tensor>(c.text), c.message) << c.text;

    EXPECT_EQ(read_message<FactoredBox>(R"({"p":[1],"low":[[0, 1]]})"), "invalid type: integer `0`, expected a boolean");
    EXPECT_EQ(read_message<FactoredEffect>(R"({"u":[0,1,2],"axes":[],"boxes":[],"variance":0})"),
              "missing field `per_axis_w`");
    EXPECT_EQ(read_message<CorrectionBank>("{}"), "missing field `tables`");
    EXPECT_EQ(read_message<CorrectionTable>(R"({"axes":[0],"bin_to_cell":[[0]]})"), "missing field `shape`");
    // Two values are too few because cells, the third field, is required. Three were enough above.
    EXPECT_EQ(read_message<AxisId>(R"([1, []])"), "invalid length 2, expected struct AxisId with 5 elements");
    EXPECT_EQ(read_message<AxisId>(R"({"raw":1,"borders":[],"cells":1,"joint_channels":[256]})"),
              "invalid value: integer `256`, expected u8");
    EXPECT_EQ(read_message<AxisId>(R"({"raw":1,"borders":[],"cells":1,"joint_channels":7})"),
              "invalid type: integer `7`, expected a sequence");
}

TEST(RecordsJson, BankAndTableModelForms) {
    const TableModel model = make_table_model(Link::Log);
    // The fixture's parts are turned to text once and spliced into larger documents below. Each
    // document is then right except for the one thing under test.
    const std::string bank = compact(model.bank);
    const std::string grids = compact(model.grids);
    const std::string schema = compact(model.schema);

    const std::string no_factored = R"({"f0":0.5,"tables":[],"merged_grids":[],"w":"Joint"})";
    // factored is the last of the five fields and may be missing in both forms, so four array
    // values are accepted. Three are not, since w has no fallback.
    EXPECT_TRUE(read_ok<TableBank>(no_factored).factored.empty());
    EXPECT_TRUE(read_ok<TableBank>(R"([0.5, [], [], "Joint"])").factored.empty());
    EXPECT_EQ(read_message<TableBank>(R"([0.5, [], []])"), "invalid length 3, expected struct TableBank with 5 elements");
    // f0 is read as f64 here, while the f0 of Model is read as f32, as the last test shows. The
    // messages differ accordingly.
    EXPECT_EQ(read_message<TableBank>(R"({"f0":null,"tables":[],"merged_grids":[],"w":"Joint"})"),
              "invalid type: null, expected f64");

    // Left without its closing brace so that each line below can add its own ending.
    const std::string table_head = R"({"u":[0],"axes":[[0,[],2]],"values":[[2],{"Dense":[1,2]}],"support":[[2],{"Dense":[0,0]}])";
    EXPECT_FALSE(read_ok<EffectTable>(table_head + R"(,"variance":0})").se_band.has_value());
    EXPECT_FALSE(read_ok<EffectTable>(table_head + R"(,"se_band":null,"variance":0})").se_band.has_value());
    EXPECT_EQ(read_message<EffectTable>(table_head + R"(,"se_band":{},"variance":0})"), "missing field `per_cell`");
    // Four values are given but the message says 5. The optional se_band at index 4 is filled in
    // as absent, and variance at index 5 is the first field that cannot be supplied. The number is
    // that index, not a count of the values present.
    EXPECT_EQ(read_message<EffectTable>(R"([[0],[],[[2],{"Dense":[1,2]}],[[2],{"Dense":[0,0]}]])"),
              "invalid length 5, expected struct EffectTable with 6 elements");

    const struct {
        const char* text;
        const char* message;
    } measures[] = {
        {R"("Uniform")", "ok"},
        {R"({"Uniform": null})", "ok"},
        {R"({"ProductMarginals": {"laplace": 0.5, "extra": 1}})", "ok"},
        {R"({"ExposureMarginals": [0.25]})", "ok"},
        {R"("ProductMarginals")", "invalid type: unit variant, expected struct variant"},
        {R"("uniform")", "unknown variant `uniform`, expected one of `ProductMarginals`, `Uniform`, `Joint`, "
                         "`ExposureMarginals`"},
        {R"(null)", "expected value"},
        {R"({"Uniform": null, "Joint": null})", "expected value"},
        {R"({})", "expected value"},
        {R"({"Joint": 0})", "invalid type: integer `0`, expected unit"},
        {R"({"ExposureMarginals": {}})", "missing field `floor`"},
        {R"({"ExposureMarginals": {"floor": 1, "floor": 2}})", "duplicate field `floor`"},
        {R"({"ProductMarginals": []})",
         "invalid length 0, expected struct variant RefMeasure::ProductMarginals with 1 element"},
        {R"({"ProductMarginals": "x"})",
         "invalid type: string \"x\", expected struct variant RefMeasure::ProductMarginals"},
        {R"({"Joint": null)", "EOF while parsing an object"},
    };
    // The table mixes accepted and refused spellings, with "ok" standing for success. Unknown keys
    // are skipped inside a variant's data, as "extra" is, but a second key beside the variant name
    // is not tolerated.
    for (const auto& c : measures) EXPECT_EQ(read_message<RefMeasure>(c.text), c.message) << c.text;
    EXPECT_EQ(read_ok<RefMeasure>(R"({"ExposureMarginals": [0.25]})"), RefMeasure::exposure_marginals(0.25f));

    // Holds the middle of a TableModel object: it starts with a comma, lacks the closing brace and
    // leaves out schema_version. The cases below add or omit those pieces.
    const std::string rest = R"(,"grids":)" + grids + R"(,"provenance":[],"link":"Log","mode":"Exact","schema":)" + schema;
    EXPECT_EQ(read_message<TableModel>(R"({"bank":)" + bank + R"(,"bank":)" + bank + rest + R"(,"schema_version":7})"),
              "duplicate field `bank`");
    EXPECT_EQ(read_message<TableModel>(R"({"schema":)" + schema + "}"), "missing field `bank`");
    EXPECT_EQ(read_message<TableModel>(R"({"bank":)" + bank + rest + "}"), "missing field `schema_version`");
    EXPECT_EQ(read_message<TableModel>(R"({"bank":)" + bank + rest + R"(,"schema_version":-7})"),
              "invalid value: integer `-7`, expected u32");
    // The array form in declared order: bank, grids, provenance, link, mode, schema. It stops
    // before schema_version and the bracket, so the next lines can try six, seven and eight
    // values.
    const std::string array = "[" + bank + "," + grids + R"(,[],"Log","Exact",)" + schema;
    EXPECT_EQ(read_message<TableModel>(array + "]"), "invalid length 6, expected struct TableModel with 7 elements");
    EXPECT_TRUE(read_message<TableModel>(array + ",7]") == "ok");
    // One value too many is reported as trailing characters, not as a wrong length. Length errors
    // are kept for arrays that are too short.
    EXPECT_EQ(read_message<TableModel>(array + ",7,8]"), "trailing characters");
    EXPECT_EQ(read_message<MultiClassTableModel>(R"({"classes":{},"class_labels":[],"schema_version":7})"),
              "invalid type: map, expected a sequence");
    EXPECT_EQ(read_message<MultiClassModel>(R"({"classes":[],"class_labels":[]})"), "missing field `schema_version`");
}

// A tree object with the given splits, leaves and depth texts.
std::string tree_object(std::string_view splits, std::string_view leaves, std::string_view depth) {
    // The parts are pasted in unchecked, so callers can pass a depth that disagrees with the
    // splits or does not fit its type.
    return std::string(R"({"splits":)") + std::string(splits) + R"(,"leaves":)" + std::string(leaves) +
           R"(,"depth":)" + std::string(depth) + "}";
}

TEST(RecordsJson, TreeForms) {
    // Two splits give 2 * 2 = 4 real leaves, yet 8 are written: the array is padded with zeros. A
    // tree of depth 3 fills the 8 slots exactly.
    const ObliviousTree depth2 = testing::make_tree({{0, 1, false}, {1, 2, true}});
    const std::string written = compact(depth2);
    EXPECT_EQ(written, R"({"splits":[{"axis":0,"bin_le":1,"missing_left":false},{"axis":1,"bin_le":2,"missing_left":true}],)"
                       R"("leaves":[-0.25,-0.125,0.0,0.125,0.0,0.0,0.0,0.0],"depth":2})");
    EXPECT_EQ(read_ok<ObliviousTree>(written), depth2);
    const std::string split = R"({"axis":0,"bin_le":1,"missing_left":false})";
    const std::string splits5 = "[" + split + "," + split + "," + split + "," + split + "," + split + "]";
    // Depth 5 needs 2^5 = 32 leaves, beyond the padded size. The text starts with one value and
    // the loop adds 31 more.
    std::string leaves32 = "[0";
    for (int i = 1; i < 32; ++i) leaves32 += ",0.5";
    leaves32 += "]";
    EXPECT_EQ(read_ok<ObliviousTree>(tree_object(splits5, leaves32, "5")).leaves.size(), 32u);
    // Padding slots keep what the document holds.
    EXPECT_EQ(read_ok<ObliviousTree>(tree_object("[" + split + "]", "[1,2,3,4,5,6,7,8]", "1")).leaves[7], 8.0f);
    // A repeated key replaces the earlier value.
    EXPECT_EQ(read_ok<ObliviousTree>(R"({"splits":[)" + split + R"(],"leaves":[1],"depth":1,"leaves":[0,0,0,0,0,0,0,0]})")
                  .leaves[0],
              0.0f);

    // Nine splits are one more than the allowed depth of 8.
    std::string splits9 = "[" + split;
    for (int i = 1; i < 9; ++i) splits9 += "," + split;
    splits9 += "]";
    const std::string splits3 = "[" + split + "," + split + "," + split + "]";
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {tree_object("[" + split + "," + split + "]", "[1,2,3,4]", "2"),
         "oblivious tree at depth 2 needs 8 leaf slots, got 4"},
        {tree_object("[" + split + "," + split + "]", "[]", "3"), "oblivious tree depth 3 != splits len 2"},
        {tree_object("[]", "[]", "0"), "oblivious tree depth 0 outside 1..=8"},
        {tree_object("[]", "[]", "300"), "invalid value: integer `300`, expected u8"},
        {R"({"splits":[],"leaves":[],"depth":1,"x":0})", "unknown field `x`, expected one of `splits`, `leaves`, `depth`"},
        {R"({"leaves":[],"depth":1})", "missing field `splits`"},
        {"[" + splits9 + ", \"never read\", 9]", "oblivious tree depth 9 outside 1..=8"},
        {"[" + splits3 + ", [1,2,3,4,5,6,7], 3]", "invalid length 7, expected 8 oblivious-tree leaf values"},
        {"[" + splits3 + ", [1,2,3,4,5,6,7,8,9], 3]", "trailing characters"},
        {"[" + splits3 + ", 1, 3]", "invalid type: integer `1`, expected 8 oblivious-tree leaf values"},
        {"[" + splits3 + "]", "invalid length 1, expected struct ObliviousTree"},
        {"[" + splits3 + ", [1,2,3,4,5,6,7,8]]", "invalid length 2, expected struct ObliviousTree"},
        {"[" + splits3 + ", [1,2,3,4,5,6,7,8], 3, 4]", "trailing characters"},
        {"[]", "invalid length 0, expected struct ObliviousTree"},
        {"[[]]", "oblivious tree depth 0 outside 1..=8"},
        {"7", "invalid type: integer `7`, expected struct ObliviousTree"},
        {R"({"splits":[[0, 1]],"leaves":[],"depth":1})", "invalid length 2, expected struct Split with 3 elements"},
        {R"({"splits":[{"axis":-1,"bin_le":1,"missing_left":false}],"leaves":[],"depth":1})",
         "invalid value: integer `-1`, expected u32"},
    };
    // Trees are stricter than the other records: unknown keys are refused. In the object form,
    // depth is checked against its range, then against the number of splits, then the leaf count
    // is checked. In the array form the depth comes from the splits, so a bad count is refused
    // before the leaves are touched, and the string "never read" raises no error of its own.
    for (const auto& c : cases) EXPECT_EQ(read_message<ObliviousTree>(c.text), c.message) << c.text;

    using Pair = WeightedTree;
    // A weighted tree is a pair and exists only as a two-value array, alpha first and the tree
    // second. It has no object form, so {} is a type error instead of a missing field.
    EXPECT_EQ(read_message<Pair>("{}"), "invalid type: map, expected a tuple of size 2");
    EXPECT_EQ(read_message<Pair>("[1.0]"), "invalid length 1, expected a tuple of size 2");
    EXPECT_EQ(read_message<Pair>("[1.0, " + written + ", 3]"), "trailing characters");
    EXPECT_EQ(read_ok<Pair>("[2, " + written + "]").alpha, 2.0f);
}

TEST(RecordsJson, ModelForms) {
    const Model model = make_model(Link::Log);
    const std::string text = compact(model);
    // Cuts off the final correction field together with the closing brace, so the cases below can
    // end the object in their own way. Searching from the end finds the last match.
    const std::size_t tail = text.rfind(R"(,"correction":null})");
    // Stops the test if the ending is not found. Otherwise substr would return the whole text, and
    // the failures below would point to the wrong cause.
    ASSERT_NE(tail, std::string::npos);
    const std::string head = text.substr(0, tail);
    EXPECT_EQ(read_ok<Model>(head + "}"), model);
    EXPECT_EQ(read_ok<Model>(head + R"(,"extra":[1,{"a":null}]})"), model);
    // The second key is refused even though both values are null: what counts is that the key was
    // seen, not that it holds something.
    EXPECT_EQ(read_message<Model>(head + R"(,"correction":null,"correction":null})"), "duplicate field `correction`");
    EXPECT_EQ(read_message<Model>(R"({"trees":[],"grids":[]})"), "missing field `f0`");
    // The wrong type for trees ends the read at once, so the other missing fields are not
    // reported.
    EXPECT_EQ(read_message<Model>(R"({"f0":1.5,"trees":{}})"), "invalid type: map, expected a sequence");

    // The array form: 8 values read with no correction, 7 are refused.
    const std::string values = "[" + compact(model.f0) + "," + compact(model.trees) + "," + compact(model.grids) +
                               "," + compact(model.provenance) + ",\"Log\",\"Exact\"," + compact(model.schema);
    EXPECT_EQ(read_ok<Model>(values + "," + std::to_string(model.schema_version) + "]"), model);
    // schema_version at index 7 is the first value missing, hence length 7 against the 9 declared
    // fields.
    EXPECT_EQ(read_message<Model>(values + "]"), "invalid length 7, expected struct Model with 9 elements");
    EXPECT_EQ(read_message<Model>("[]"), "invalid length 0, expected struct Model with 9 elements");
}

// Written, read and written again: the same record and the same text, pretty
// and compact alike; the compact text is the pretty one without whitespace.
template <class T>
void expect_round_trip(const T& v) {
    // Texts are compared instead of records, so T needs no equality operator. The ASSERTs below
    // return from this helper alone, and the calling test goes on with its next record.
    const std::string pretty = to_json_text(v);
    const std::string tight = compact(v);
    auto back = from_json_text<T>(pretty);
    ASSERT_TRUE(back.has_value()) << back.error().text;
    EXPECT_EQ(to_json_text(*back), pretty);
    auto back_compact = from_json_text<T>(tight);
    ASSERT_TRUE(back_compact.has_value()) << back_compact.error().text;
    EXPECT_EQ(to_json_text(*back_compact), pretty);
    std::string squeezed;
    bool in_string = false;
    // Drops spaces and newlines outside strings. A quote toggles the string state unless a
    // backslash comes right before it. Just one character is looked back at, so record strings
    // used here must not end in a backslash, which would be written as two before the closing
    // quote.
    for (std::size_t i = 0; i < pretty.size(); ++i) {
        const char c = pretty[i];
        if (c == '"' && (i == 0 || pretty[i - 1] != '\\')) in_string = !in_string;
        if (in_string || (c != ' ' && c != '\n')) squeezed += c;
    }
    EXPECT_EQ(squeezed, tight);
}

TEST(RecordsJson, EveryRecordRoundTrips) {
    Model model = make_model(Link::Log);
    // Quotes and a newline here, then a backslash and a two-byte UTF-8 character in the labels,
    // put the writer's escaping and the reader's unescaping to work.
    model.mode = ExactnessMode::approximate("soup of \"bags\"\n");
    model.schema.class_labels = std::vector<std::string>{"a", "b\\c", "\xc3\xa9"};
    model.schema.objective = {Link::Log, LossId::Tweedie, 1.5f};
    // The fixture must supply at least two encoders, since elements 0 and 1 are changed in place.
    // Between them the settings cover variants with and without data.
    model.schema.cat_encoders.encoders[0].config.leakage = LeakageScheme::ordered(4);
    model.schema.cat_encoders.encoders[1].config.leakage = LeakageScheme::leave_one_out();
    model.schema.cat_encoders.encoders[1].config.target = CatTarget::class_freq(3);
    model.schema.cat_encoders.encoders[1].config.smooth = Smooth::automatic();
    model.provenance.push_back({FeatureId{9}, AxisKind::missing()});
    CorrectionTable ct;
    ct.axes = {0, 2};
    ct.shape = {2, 3};
    // One row per axis, mapping each bin to a cell. The highest cells are 1 and 2, matching the
    // shape of 2 and 3, which in turn calls for the 6 values below.
    ct.bin_to_cell = {{0, 1, 1, 1, 1}, {0, 1, 2, 2, 2}};
    // Mixes small, large and signed-zero values. Since -0.0 equals 0.0 under ==, a sign lost in
    // reading could only show in the text comparison.
    ct.values = {0.1, -2.5e-7, 3.0, 1e20, -0.0, 0.0};
    model.correction = CorrectionBank{{ct}};
    expect_round_trip(model);
    EXPECT_EQ(from_json_text<Model>(to_json_text(model)).value(), model);

    TableModel tables = make_table_model(Link::Log);
    tables.bank.w = RefMeasure::exposure_marginals(0.125f);
    tables.bank.tables[0].se_band = SeBand{tables.bank.tables[0].support};
    tables.mode = ExactnessMode::approximate("x");
    expect_round_trip(tables);
    expect_round_trip(testing::make_joint_model());

    MultiClassTableModel mct;
    mct.classes = {tables, make_table_model(Link::Log, 9)};
    mct.class_labels = {"one", "two"};
    expect_round_trip(mct);

    MultiClassModel mc;
    mc.classes = {make_model(), make_model()};
    mc.class_labels = {"x", "y"};
    mc.schema_version = 2;
    expect_round_trip(mc);
    EXPECT_EQ(from_json_text<MultiClassModel>(compact(mc)).value(), mc);
}

TEST(RecordsJson, FixedArrayAndIntegerKeyedMapForms) {
    using Arr = std::array<std::uint32_t, 3>;
    using Map = std::map<std::uint8_t, std::uint64_t>;
    EXPECT_EQ(to_json_text(Arr{1, 2, 3}, JsonWriter::Layout::Compact), "[1,2,3]");
    // The map orders its keys as numbers, so 2 is written before 10. The same map turned into a
    // JSON value gives "10" first, because there the keys are strings compared byte by byte.
    EXPECT_EQ(to_json_text(Map{{10, 5}, {2, 7}}, JsonWriter::Layout::Compact), R"({"2":7,"10":5})");
    EXPECT_EQ(to_json_text(Map{}, JsonWriter::Layout::Compact), "{}");
    EXPECT_EQ(*from_json_text<Arr>("[4,5,6]"), (Arr{4, 5, 6}));
    EXPECT_EQ(*from_json_text<Map>(R"({"10":5,"2":7})"), (Map{{2, 7}, {10, 5}}));
    // The in-memory value sorts keys byte-wise, as every JSON value does.
    EXPECT_EQ(to_json_value(Map{{2, 7}, {10, 5}}).compact(), R"({"10":5,"2":7})");
    // A fixed array must be filled exactly. Unlike a record, it has no object form.
    const std::pair<std::string_view, std::string> refused[] = {
        {"[1,2]", "invalid length 2, expected an array of length 3"},
        {"{}", "invalid type: map, expected an array of length 3"},
    };
    for (const auto& [text, message] : refused) EXPECT_EQ(read_message<Arr>(text), message) << text;
    EXPECT_NE(read_message<Arr>("[1,2,3,4]"), "ok");  // no element past the fixed length
    // Keys are strings in JSON and must convert fully to the key type: letters, an empty key, a
    // minus sign, 256 for an 8-bit key and a leading space are all refused. The rfind with
    // position 0 tests for a prefix, leaving the rest of the message open.
    for (std::string_view text : {R"({"x":1})", R"({"":1})", R"({"-1":1})", R"({"256":1})", R"({" 1":1})"})
        EXPECT_EQ(read_message<Map>(text).rfind("invalid map key", 0), 0u) << text;
    EXPECT_EQ(read_message<Map>("[]"), "invalid type: sequence, expected a map");
}

// Labels are keys in byte order ("10" before "9"), escaped as strings are,
// and a label given twice keeps the later value.
TEST(RecordsJson, StringKeyedMapForm) {
    using Map = std::map<std::string, std::uint32_t>;
    const Map m{{"9", 1}, {"10", 2}, {"a\"b", 3}, {"", 4}};
    EXPECT_EQ(to_json_text(m, JsonWriter::Layout::Compact), R"({"":4,"10":2,"9":1,"a\"b":3})");
    EXPECT_EQ(to_json_value(m).compact(), R"({"":4,"10":2,"9":1,"a\"b":3})");
    // Differs from records, where a repeated key is an error: here b first gets 1 and ends up as
    // 3.
    EXPECT_EQ(*from_json_text<Map>(R"({"b":1,"a":2,"b":3})"), (Map{{"a", 2}, {"b", 3}}));
    EXPECT_EQ(*from_json_text<Map>(to_json_text(m)), m);
    EXPECT_EQ(read_message<Map>("[]"), "invalid type: sequence, expected a map");
    EXPECT_NE(read_message<Map>(R"({"a":"x"})"), "ok");
}

// A record whose middle key is written only when its value is present.
struct Sparse {
    std::uint32_t id = 0;
    std::optional<std::vector<std::uint32_t>> extra;
    // Contrasts with extra: this field keeps its key and is written as null when empty, while
    // extra loses its key.
    std::optional<std::uint32_t> note;
    bool operator==(const Sparse&) const = default;
};
// The order of the entries is the order of keys when writing and of values in the array form, so
// moving one changes both.
inline constexpr FieldDesc<Sparse> kSparseFields[] = {
    field<&Sparse::id>("id"),
    field_if_present<&Sparse::extra>("extra"),
    field<&Sparse::note>("note", Presence::Optional),
};
// The second string is what a length error quotes, as the "[1]" case below shows. Its count of 3
// has to be kept in step with the field list by hand.
inline constexpr RecordDesc<Sparse> kSparse{"struct Sparse", "struct Sparse with 3 elements", kSparseFields};

}  // namespace serialize_records_json_test

// A specialization must be declared in a namespace that encloses the template's own, so the test
// namespace is closed around it and reopened after. It also has to come before the first use of
// the codec for this type, which is in the test below.
template <>
struct JsonCodec<serialize_records_json_test::Sparse>
    : RecordCodec<serialize_records_json_test::Sparse, serialize_records_json_test::kSparse> {};

namespace serialize_records_json_test {

TEST(RecordsJson, IfPresentFieldIsLeftOutWhenAbsent) {
    // The three records cover the states of extra: absent, present but empty, and filled. note is
    // set in just one of them.
    const Sparse bare{1, std::nullopt, std::nullopt};
    const Sparse empty{2, std::vector<std::uint32_t>{}, 5};
    const Sparse full{3, std::vector<std::uint32_t>{4, 6}, std::nullopt};
    // Absent: no key (an optional field keeps its null); present, even empty: the value.
    EXPECT_EQ(compact(bare), R"({"id":1,"note":null})");
    EXPECT_EQ(to_json_text(bare), "{\n  \"id\": 1,\n  \"note\": null\n}");
    EXPECT_EQ(to_json_value(bare).compact(), R"({"id":1,"note":null})");
    EXPECT_EQ(compact(empty), R"({"id":2,"extra":[],"note":5})");
    EXPECT_EQ(compact(full), R"({"id":3,"extra":[4,6],"note":null})");
    // Shows that nothing is lost by leaving the key out: an absent list comes back absent, and an
    // empty one comes back empty.
    for (const Sparse& s : {bare, empty, full}) EXPECT_EQ(read_ok<Sparse>(compact(s)), s);
    // Read as an optional field: missing or null in the object form, always
    // there (maybe null) in the array form.
    EXPECT_EQ(read_ok<Sparse>(R"({"id":1,"extra":null,"note":null})"), bare);
    EXPECT_EQ(read_ok<Sparse>(R"({"note":null,"id":1})"), bare);
    EXPECT_EQ(read_ok<Sparse>("[3,[4,6],null]"), full);
    // The array form has no names to mark a gap, so extra cannot be left out there. The read stops
    // at index 1, which gives length 1.
    EXPECT_EQ(read_message<Sparse>("[1]"), "invalid length 1, expected struct Sparse with 3 elements");
    EXPECT_EQ(read_message<Sparse>(R"({"extra":[]})"), "missing field `id`");
}

TEST(RecordsJson, NonFiniteFloatsAreWrittenAsNullAndRefused) {
    Model model = make_model();
    // JSON has no spelling for NaN or infinity. Writing still succeeds and puts null in the
    // number's place, but such a text cannot be read back as the record.
    model.f0 = std::numeric_limits<float>::quiet_NaN();
    const std::string text = compact(model);
    // The first 10 characters run exactly to the end of null, which is also the column given in
    // the error below.
    EXPECT_EQ(text.substr(0, 10), R"({"f0":null)");
    EXPECT_EQ(read_error<Model>(text), "invalid type: null, expected f32 at line 1 column 10");
    TableModel tables = make_table_model();
    // The same rule deep inside a table, for a double this time, so the message names f64 instead
    // of f32.
    tables.bank.tables[0].variance = std::numeric_limits<double>::infinity();
    EXPECT_EQ(read_message<TableModel>(compact(tables)), "invalid type: null, expected f64");
}

}  // namespace serialize_records_json_test
}  // namespace quorvel

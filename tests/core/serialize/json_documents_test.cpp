/*
 * Checks the JSON form of four document kinds (tree models, table models and the multiclass form
 * of both) by encoding fixture models, decoding the text and comparing the outcome. Refusals are
 * tested by editing valid text: helpers overwrite versions, kinds or values found by search, and
 * the edited document goes to the decoder. Its result is reduced to "ok" or the full error text,
 * so a case table compares plain strings. The helpers depend on the pretty layout, where
 * indentation tells an envelope field from a model or class field, so a change of layout breaks
 * them as well as the expected positions.
 */
#include "core/serialize/json_documents.hpp"

#include <gtest/gtest.h>

#include <string>

#include "model_fixture.hpp"
#include "tables_fixture.hpp"

namespace quorvel {
namespace serialize_json_documents_test {

using testing::make_model;
using testing::make_table_model;

// Held as a std::string so that a string literal can be joined to it with +. It ends the expected
// errors for unsupported versions and for missing migration paths.
const std::string kHint(kVersionHint);

// Folds success and failure into one string, which lets accepted and refused inputs sit in the
// same case table. The value of a successful result is dropped, so tests that need it decode
// separately.
template <class T>
std::string render(const Result<T>& r) {
    return r ? std::string("ok") : r.error().render();
}

// Replaces the number after the first `"schema_version": ` found after a
// line break and `indent` spaces.
std::string set_version(std::string text, std::size_t indent, std::uint32_t v) {
    // The line break and exact indent pick the nesting level: at indent 2 the quote must follow
    // two spaces, so the model's own field at four spaces can't match.
    const std::string key = "\n" + std::string(indent, ' ') + "\"schema_version\": ";
    const std::size_t at = text.find(key);
    EXPECT_NE(at, std::string::npos);
    const std::size_t start = at + key.size();
    // The old number runs up to a comma or a line break, so it is replaced whole whatever its
    // digit count and whether or not the field is the last one in its object.
    const std::size_t end = text.find_first_of(",\n", start);
    return text.replace(start, end - start, std::to_string(v));
}

// The envelope's fields sit at two spaces and the model's at four. Each call searches the text
// afresh, so a first edit that changes the length doesn't disturb the second.
std::string with_versions(std::string text, std::uint32_t envelope, std::uint32_t model) {
    return set_version(set_version(std::move(text), 2, envelope), 4, model);
}

std::string model_json(const Model& m) {
    auto text = encode_model_json(m);
    // EXPECT is needed here because an ASSERT macro leaves with a plain return, which doesn't
    // compile in a function that returns a string. On failure the test is marked failed and goes
    // on with an empty text.
    EXPECT_TRUE(text.has_value()) << render(text);
    return text ? *text : std::string();
}

TEST(JsonDocuments, TreeModelRoundTripPredictsBitIdentically) {
    const Model model = make_model(Link::Log);
    const std::string text = model_json(model);
    EXPECT_TRUE(text.starts_with("{\n  \"format_version\": 1,\n  \"schema_version\": 2,\n  \"model\": {\n    \"f0\"")) << text;
    // The text ends at the brace with no line break after it. Other tests rely on this when they
    // cut the last two bytes, a line break and the brace, to get at the model's own text.
    EXPECT_EQ(text.back(), '}');
    auto doc = decode_doc_json(text);
    ASSERT_TRUE(doc.has_value()) << render(doc);
    EXPECT_EQ(doc->model, model);
    // Encoding the decoded document must give the same bytes, which also catches differences in
    // field order or number text that comparing the models wouldn't show.
    EXPECT_EQ(encode_doc_json(*doc).value(), text);
    const BinnedMatrix x = testing::matrix_for(
        model, {{0, 1, 2, 3, 4, 1}, {4, 3, 2, 1, 0, 0}, {1, 1, 1, 1, 1, 1}, {2, 2, 2, 2, 2, 2}, {3, 3, 3, 3, 3, 3},
                {0, 1, 2, 3, 1, 2}, {1, 2, 0, 3, 2, 1}});
    EXPECT_EQ(doc->model.predict_binned(x).value(), model.predict_binned(x).value());
}

TEST(JsonDocuments, TreeModelVersionsAndMigration) {
    Model empty = make_model();
    empty.trees.clear();
    // The encoder doesn't write this stored 6. Both version fields come out as 2, the version a
    // model without trees needs, and decoding gives 2 as well.
    empty.schema_version = 6;
    const std::string empty_text = model_json(empty);
    EXPECT_NE(empty_text.find("\n  \"schema_version\": 2,"), std::string::npos);
    EXPECT_NE(empty_text.find("\n    \"schema_version\": 2,"), std::string::npos);
    EXPECT_EQ(decode_doc_json(empty_text).value().model.schema_version, 2u);

    // Version 1 migrates to 2 when the trees need no more.
    const std::string shallow = model_json(make_model());
    EXPECT_EQ(decode_doc_json(with_versions(shallow, 1, 1)).value().model.schema_version, 2u);

    Model deep = make_model();
    // This extra tree raises the required version to 3. The assertion below pins that number,
    // because the migration cases depend on the contents needing more than 2.
    deep.trees.emplace_back(1.0f, testing::make_tree({{0, 1, false}, {1, 1, false}, {2, 1, false}, {0, 2, true}}));
    deep.schema_version = deep.required_schema_version();
    ASSERT_EQ(deep.schema_version, 3u);
    const std::string deep_text = model_json(deep);

    // A tree model's envelope and model versions must agree, and a lower version must have a path
    // up to what the contents need. The deep text needs 3: stored as 1 it first moves to 2, so
    // versions 1 and 2 give the same error about the step from 2 to 3. Stored as 4 it already has
    // enough and passes. Version 8 is above the highest supported, 7, and is refused even though
    // the contents need only 2.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {with_versions(deep_text, 1, 1),
         "serialization: no migration path registered from schema_version 2 to 3; " + kHint},
        {with_versions(deep_text, 2, 2),
         "serialization: no migration path registered from schema_version 2 to 3; " + kHint},
        {with_versions(deep_text, 2, 3), "serialization: envelope schema_version 2 disagrees with model schema_version 3"},
        {with_versions(empty_text, 0, 0),
         "serialization: no migration path registered from schema_version 0 to 2; " + kHint},
        {with_versions(empty_text, 1, 2), "serialization: envelope schema_version 1 disagrees with model schema_version 2"},
        {with_versions(empty_text, 3, 4), "serialization: envelope schema_version 3 disagrees with model schema_version 4"},
        {with_versions(empty_text, 8, 8),
         "serialization: unsupported schema_version 8 (this build supports exactly 7); " + kHint},
        {with_versions(deep_text, 4, 4), "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(decode_doc_json(c.text)), c.error) << c.text.substr(0, 80);

    // The over-range check comes before the format check.
    std::string both = with_versions(empty_text, 9, 9);
    // The 19 bytes replaced are the quoted key (16), the colon and space (2) and the one-digit
    // value (1).
    both.replace(both.find("\"format_version\": 1"), 19, "\"format_version\": 5");
    EXPECT_EQ(render(decode_doc_json(both)),
              "serialization: unsupported schema_version 9 (this build supports exactly 7); " + kHint);
    // With both schema versions back in range, the same kind of edit now reaches the format check
    // and gets its error.
    both = with_versions(empty_text, 2, 2);
    both.replace(both.find("\"format_version\": 1"), 19, "\"format_version\": 2");
    EXPECT_EQ(render(decode_doc_json(both)),
              "serialization: unsupported format_version 2 (this build supports exactly 1); " + kHint);
}

// "trailing characters" at the end of `consumed`: its last line, and the
// bytes of that line.
std::string trailing_at(const std::string& consumed) {
    const std::size_t lines = 1 + static_cast<std::size_t>(std::count(consumed.begin(), consumed.end(), '\n'));
    // The column counts the bytes after the last line break: for "ab\nxyz" the size is 6 and the
    // break is at 2, which gives 3. Without a line break rfind returns npos, and the unsigned
    // arithmetic wraps round to the whole size.
    const std::size_t column = consumed.size() - consumed.rfind('\n') - 1;
    return format("serialization: trailing characters at line {} column {}", lines, column);
}

TEST(JsonDocuments, EnvelopeReaderForms) {
    const Model model = make_model();
    const std::string text = model_json(model);
    // Cuts out the model's object. The 9 skips the key with its colon and space, and the 11 is
    // that 9 plus the closing line break and brace of the envelope.
    const std::string body = text.substr(text.find("\"model\": ") + 9, text.size() - text.find("\"model\": ") - 11);
    // An envelope may also be an array, with its values in field order: format version, schema
    // version, model.
    EXPECT_EQ(decode_doc_json("[1, 2, " + body + "]").value().model, model);
    // Keys may come in any order, and the unknown key "note" is skipped without an error.
    EXPECT_EQ(decode_doc_json(R"({"note": "x", "model": )" + body + R"(, "schema_version": 2, "format_version": 1})")
                  .value()
                  .model,
              model);
    EXPECT_EQ(render(decode_doc_json(text + " \n\t\r\n")), "ok");
    // Columns count the bytes consumed on the last line. The duplicate field is reported at the
    // colon after the second key (column 39), the missing field at the closing brace (column 42),
    // and a number at its last digit. A fourth array element is reported just after the comma and
    // space before it. 4294967296 is one more than a u32 can hold.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {text + "x", trailing_at(text + "x")},
        {R"({"format_version": 1, "format_version": 1})",
         "serialization: duplicate field `format_version` at line 1 column 39"},
        {R"({"format_version": 1, "schema_version": 2})", "serialization: missing field `model` at line 1 column 42"},
        {"[1, 2]", "serialization: invalid length 2, expected struct ModelDoc with 3 elements at line 1 column 6"},
        {"[1, 2, " + body + ", 3]", trailing_at("[1, 2, " + body + ", ")},
        {"\"doc\"", "serialization: invalid type: string \"doc\", expected struct ModelDoc at line 1 column 5"},
        {R"({"format_version": -1})", "serialization: invalid value: integer `-1`, expected u32 at line 1 column 21"},
        {R"({"format_version": 4294967296})",
         "serialization: invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
        {"", "serialization: EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(decode_doc_json(c.text)), c.error) << c.text.substr(0, 60);
}

TEST(JsonDocuments, MulticlassTreeModel) {
    MultiClassModel mc;
    mc.classes = {make_model(), make_model()};
    mc.classes[1].trees.emplace_back(
        0.5f, testing::make_tree({{0, 1, false}, {1, 1, false}, {2, 1, false}, {3, 1, true}}));
    mc.class_labels = {"a", "b"};
    // The model and both of its classes carry 4, the number the text starts with below, so the
    // decoded object can equal this one in its version fields too.
    mc.schema_version = 4;
    for (Model& c : mc.classes) c.schema_version = 4;
    auto text = encode_multiclass_json(mc);
    ASSERT_TRUE(text.has_value()) << render(text);
    EXPECT_TRUE(text->starts_with(
        "{\n  \"kind\": \"quorvel-multiclass\",\n  \"format_version\": 1,\n  \"schema_version\": 4,\n  \"model\""));
    auto back = decode_multiclass_json(*text);
    ASSERT_TRUE(back.has_value()) << render(back);
    EXPECT_EQ(*back, mc);
    EXPECT_EQ(encode_multiclass_json(*back).value(), *text);

    // Both versions are lowered together, so the range error is the one expected here. The next
    // case changes the envelope alone and gets the disagreement error instead.
    EXPECT_EQ(render(decode_multiclass_json(set_version(set_version(*text, 2, 1), 4, 1))),
              "serialization: unsupported multiclass schema_version 1 (this build supports 2..=7); " + kHint);
    EXPECT_EQ(render(decode_multiclass_json(set_version(*text, 2, 3))),
              "serialization: multiclass envelope schema_version 3 disagrees with model schema_version 4");
    EXPECT_EQ(render(decode_multiclass_json("{}")), "serialization: missing field `kind` at line 1 column 2");
    const std::size_t model_at = text->find("\"model\": ") + 9;
    const std::string body = text->substr(model_at, text->size() - model_at - 2);
    EXPECT_EQ(decode_multiclass_json(R"(["quorvel-multiclass", 1, 4, )" + body + "]").value(), mc);
    // Same model text and versions as the accepted array above; the kind is the one difference, so
    // it alone causes the refusal.
    EXPECT_EQ(render(decode_multiclass_json(R"(["quorvel-tables", 1, 4, )" + body + "]")),
              "serialization: not a multiclass envelope: kind \"quorvel-tables\" != \"quorvel-multiclass\"");
    MultiClassModel one = mc;
    one.classes.pop_back();
    // The label goes with its class so that the two counts still match and the minimum of two
    // classes is the rule that fails. The encoder itself refuses here, so no text is produced.
    one.class_labels.pop_back();
    auto one_text = encode_multiclass_json(one);
    EXPECT_EQ(render(one_text), "invalid input: multiclass model must have >= 2 classes, got 1");
}

// The fixture's table model without its banded table, triple and factored
// effects: content version 2.
TableModel pairs_only_model(std::uint64_t seed = 7) {
    TableModel t = make_table_model(Link::Log, seed);
    // Index 2 is the banded table, the entry that other tests erase by position. The braces copy
    // the three kept tables before the assignment replaces the list they come from.
    t.bank.tables = {t.bank.tables[0], t.bank.tables[1], t.bank.tables[3]};
    t.bank.factored.clear();
    return t;
}

std::string tables_json(const TableModel& t) {
    auto text = encode_tables_json(t);
    EXPECT_TRUE(text.has_value()) << render(text);
    return text ? *text : std::string();
}

TEST(JsonDocuments, TablesModelRoundTripAndMigration) {
    const TableModel model = make_table_model(Link::Log);
    const std::string text = tables_json(model);
    EXPECT_TRUE(
        text.starts_with("{\n  \"kind\": \"quorvel-tables\",\n  \"format_version\": 1,\n  \"schema_version\": 7,\n  \"model\""));
    auto back = decode_tables_json(text);
    ASSERT_TRUE(back.has_value()) << render(back);
    EXPECT_EQ(encode_tables_json(*back).value(), text);
    const BinnedMatrix x = testing::random_matrix(testing::make_tables_fixture(), 300, 5);
    EXPECT_EQ(back->score_raw_with(x).value(), model.score_raw_with(x).value());

    const std::string pairs = tables_json(pairs_only_model());
    // The contents need only 2, so a document stored at 4 is accepted. Decoding lifts its version
    // to 7, and encoding then gives back the exact text it was made from.
    auto old = decode_tables_json(with_versions(pairs, 4, 4));
    ASSERT_TRUE(old.has_value()) << render(old);
    EXPECT_EQ(old->schema_version, 7u);
    EXPECT_EQ(encode_tables_json(*old).value(), pairs);

    TableModel exposure = pairs_only_model();
    // Exposure marginals raise the needed version to 6 without any change to the tables, which
    // makes 5 too low for this model.
    exposure.bank.w = RefMeasure::exposure_marginals(0.5f);
    const std::string exposure_text = tables_json(exposure);
    // Versions 3 and 2 would both do for these contents, so the kind is what gets refused. Its 14
    // letters are replaced by a shorter name.
    std::string other_kind = with_versions(pairs, 3, 2);
    other_kind.replace(other_kind.find("quorvel-tables"), 14, "quorvel-x");
    // Unlike the tree documents, the envelope and model versions here may differ. Each must lie
    // within 2 to 7 and be no lower than the contents need, and the error says which of the two
    // fell short. For the full model, 7 with 3 fails on the model's number and 6 with 7 on the
    // envelope's.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {with_versions(exposure_text, 5, 5),
         "serialization: tables JSON schema_version 5 is below the 6 its contents require (a tree deeper than the "
         "legacy cap needs schema_version 7)"},
        {with_versions(tables_json(model), 7, 3),
         "serialization: tables JSON model schema_version 3 is below the 7 its contents require (a tree deeper than "
         "the legacy cap needs schema_version 7)"},
        {with_versions(text, 6, 7),
         "serialization: tables JSON schema_version 6 is below the 7 its contents require (a tree deeper than the "
         "legacy cap needs schema_version 7)"},
        {with_versions(pairs, 8, 7),
         "serialization: unsupported tables JSON schema_version 8 (this build supports 2..=7); " + kHint},
        {with_versions(pairs, 7, 1),
         "serialization: unsupported tables JSON model schema_version 1 (this build supports 2..=7); " + kHint},
        {other_kind, "serialization: not a tables-only envelope: kind \"quorvel-x\" != \"quorvel-tables\""},
        {R"({"kind": "quorvel-tables", "kind": "quorvel-tables"})",
         "serialization: duplicate field `kind` at line 1 column 34"},
        {R"(["quorvel-tables", 1, 7])",
         "serialization: invalid length 3, expected struct TablesDoc with 4 elements at line 1 column 24"},
        {"7", "serialization: invalid type: integer `7`, expected struct TablesDoc at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(decode_tables_json(c.text)), c.error);

    // A model whose content needs 4, stored at 4 with its envelope at 7.
    TableModel factored = make_table_model(Link::Log);
    factored.bank.tables.erase(factored.bank.tables.begin() + 2);  // drop the band map
    // json_tables_version works from the contents: without the band map the same fixture drops
    // from 7 to 4.
    EXPECT_EQ(json_tables_version(factored), 4u);
    EXPECT_EQ(render(decode_tables_json(with_versions(tables_json(factored), 7, 4))), "ok");
    EXPECT_EQ(json_tables_version(model), 7u);
    EXPECT_EQ(json_tables_version(exposure), 6u);
}

TEST(JsonDocuments, TablesEnvelopeKeysInAnyOrder) {
    const std::string pairs = tables_json(pairs_only_model());
    const std::size_t at = pairs.find("\"model\": ") + 9;
    const std::string body = pairs.substr(at, pairs.size() - at - 2);
    // The model arrives before the kind and versions that decide whether it is acceptable, so
    // decoding can't depend on meeting those first. The unknown key "x" is skipped, its array
    // included.
    EXPECT_EQ(render(decode_tables_json(R"({"model": )" + body +
                                         R"(, "x": [], "schema_version": 7, "format_version": 1, "kind": "quorvel-tables"})")),
              "ok");
}

// Gives two labels to match the two classes. The test of a wrong label count removes one from the
// encoded text instead of changing this.
MultiClassTableModel multiclass_tables(TableModel a, TableModel b) {
    MultiClassTableModel m;
    m.classes = {std::move(a), std::move(b)};
    m.class_labels = {"low", "high"};
    return m;
}

// Sets the envelope, model and per-class versions of a multiclass tables
// document (classes sit two levels deeper than the model's own fields).
std::string mc_versions(std::string text, std::uint32_t envelope, std::uint32_t model, std::uint32_t c0,
                        std::uint32_t c1) {
    text = set_version(set_version(std::move(text), 2, envelope), 4, model);
    // Model fields sit at four spaces, the class objects at six and their fields at eight, so this
    // key matches neither the envelope's version nor the model's.
    const std::string key = "\n        \"schema_version\": ";
    const std::size_t first = text.find(key);
    const std::size_t second = text.find(key, first + 1);
    // The later position is edited first, which keeps the earlier offset valid whatever length is
    // written. One byte is replaced, so each class version in the text must be a single digit.
    text.replace(second + key.size(), 1, std::to_string(c1));
    text.replace(first + key.size(), 1, std::to_string(c0));
    return text;
}

TEST(JsonDocuments, MulticlassTablesModel) {
    const MultiClassTableModel mc = multiclass_tables(make_table_model(Link::Log), make_table_model(Link::Log, 11));
    auto text = encode_multiclass_tables_json(mc);
    ASSERT_TRUE(text.has_value()) << render(text);
    auto back = decode_multiclass_tables_json(*text);
    ASSERT_TRUE(back.has_value()) << render(back);
    EXPECT_EQ(encode_multiclass_tables_json(*back).value(), *text);

    TableModel exposure = pairs_only_model();
    exposure.bank.w = RefMeasure::exposure_marginals(0.5f);
    TableModel factored = make_table_model(Link::Log);
    factored.bank.tables.erase(factored.bank.tables.begin() + 2);
    // The document as a whole needs the highest version among its classes: 2 and 6 give 6 here,
    // and 4 and 2 give 4 in the next text.
    const std::string mixed = encode_multiclass_tables_json(multiclass_tables(pairs_only_model(), exposure)).value();
    const std::string fours = encode_multiclass_tables_json(multiclass_tables(factored, pairs_only_model())).value();
    const std::string below = " is below the {} its contents require (a tree deeper than the legacy cap needs "
                              "schema_version 7)";
    // Takes the version stored in the text as s and the version the contents require as r; r fills
    // the braces in the shared ending.
    auto below_text = [&](std::string label, int s, int r) {
        return "serialization: " + label + " schema_version " + std::to_string(s) +
               format(std::string_view(below), r);
    };
    // Envelope and model are held to the need of the whole document, but each class only to its
    // own: in the second text a class at 2 passes beside one at 4. Lowering the first class to 3
    // fails with the message used for a single tables model.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {mc_versions(mixed, 5, 5, 5, 5), below_text("multiclass tables JSON", 5, 6)},
        {mc_versions(mixed, 7, 5, 7, 7), below_text("multiclass tables JSON model", 5, 6)},
        {mc_versions(fours, 7, 4, 4, 2), "ok"},
        {mc_versions(fours, 7, 4, 3, 2), below_text("tables JSON model", 3, 4)},
        {mc_versions(mixed, 7, 9, 7, 7),
         "serialization: unsupported multiclass tables JSON model schema_version 9 (this build supports 2..=7); " +
             kHint},
    };
    for (const auto& c : cases) EXPECT_EQ(render(decode_multiclass_tables_json(c.text)), c.error);
    auto migrated = decode_multiclass_tables_json(mc_versions(fours, 7, 4, 4, 2));
    ASSERT_TRUE(migrated.has_value());
    // Decoding lifts every level to 7, including the second class, which was stored at 2.
    EXPECT_EQ(migrated->schema_version, 7u);
    EXPECT_EQ(migrated->classes[1].schema_version, 7u);

    EXPECT_EQ(render(decode_multiclass_tables_json(
                  R"({"kind":"quorvel-multiclass-tables","format_version":1,"schema_version":2,)"
                  R"("model":{"classes":[],"class_labels":[],"schema_version":2}})")),
              "invalid input: multiclass tables model must have >= 2 classes, got 0");
    std::string one_label = *text;
    // Removes the 6 bytes of the first label and its comma, which leaves valid JSON with one label
    // for two classes.
    one_label.replace(one_label.find("\"low\","), 6, "");
    EXPECT_EQ(render(decode_multiclass_tables_json(one_label)),
              "shape mismatch: multiclass tables class_labels len 1 != class count 2");
}

// The JSON form refuses what the binary form refuses, with the same texts: a
// value no served score can hold finite, and a measure parameter outside its
// domain. A parameter beyond even the 32-bit range keeps the reader's text.
TEST(JsonDocuments, TablesRefuseUnservableValuesAndBadMeasures) {
    TableModel big_f0 = make_table_model(Link::Log);
    // This is finite as a double but beyond the largest float, about 3.4028e38; the 3.5e38 cell
    // below lies just past the same limit. Encoding accepts both values, and the refusal comes on
    // decoding.
    big_f0.bank.f0 = -1e39;
    TableModel big_cell = make_table_model(Link::Log);
    std::get<DenseData>(big_cell.bank.tables[0].values.data).values[1] = 3.5e38;
    const std::string valid = tables_json(make_table_model(Link::Log));
    // Edits the text and not the model, so it can also write a number that the 32-bit field
    // couldn't hold.
    auto with_laplace = [&](const std::string& v) {
        std::string text = valid;
        const std::string key = "\"laplace\": ";
        const std::size_t start = text.find(key) + key.size();
        return text.replace(start, text.find_first_of(",\n}", start) - start, v);
    };
    const std::string laplace = "invalid config: ProductMarginals laplace must be finite and > 0";
    // 1e-45 passes because it rounds to the smallest positive float and so stays above zero. 1e39
    // fails in the number reader, before the domain check sees it, which is why its error carries
    // a position: ten spaces of indent, 11 bytes of key and 4 of number make column 25. The line
    // number depends on the whole fixture, so a change to its tables can move it.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {with_laplace("1e-45"), "ok"},
        {tables_json(big_f0),
         "serialization: tables model bank.f0 must lie within the 32-bit range, got "
         "-1000000000000000000000000000000000000000"},
        {tables_json(big_cell),
         "serialization: table 0 FeatureSet([FeatureId(0)]) values cell 1 must lie within the 32-bit range, got "
         "350000000000000000000000000000000000000"},
        {with_laplace("-1"), laplace},
        {with_laplace("0.0"), laplace},
        {with_laplace("1e39"),
         "serialization: invalid value: floating point `1e+39`, expected f32 at line 542 column 25"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(decode_tables_json(c.text)), c.error);

    // The bad value sits in the second class. Encoding still succeeds, and the decoding error is
    // the one a single model gives, without naming the class.
    auto mc = encode_multiclass_tables_json(multiclass_tables(make_table_model(Link::Log), big_f0));
    ASSERT_TRUE(mc.has_value()) << render(mc);
    EXPECT_EQ(render(decode_multiclass_tables_json(*mc)),
              "serialization: tables model bank.f0 must lie within the 32-bit range, got "
              "-1000000000000000000000000000000000000000");
}

}  // namespace serialize_json_documents_test
}  // namespace quorvel

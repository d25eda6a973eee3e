/*
 * Pins down the binary form of the four model documents: their leading bytes, the schema version
 * they are stamped with, the exact error text for damaged input, and round trips that give back
 * the same bytes. Valid documents come from the encoders, while damaged ones are put together by
 * helpers that write the envelope and the model record separately, so that the two can contradict
 * each other. Each decoder runs its checks in a fixed order, and many cases break two rules at
 * once to show which one is reported. A change to the layout, to the order of checks or to a
 * message therefore shows up here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "boost_fit_fixture.hpp"
#include "core/engine/boost/loop.hpp"
#include "core/loss/objectives.hpp"
#include "core/serialize/binary_documents.hpp"
#include "core/serialize/records_binary.hpp"
#include "document_samples.hpp"
#include "serialize_test_support.hpp"

namespace serialize_documents_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Ends the messages about an unsupported schema version, and the tree model's message about its
// format version. The format messages of the other three documents go without it.
const std::string kHint(kVersionHint);

// Prefix that serialization errors get when rendered. Errors from model validation start with
// their own kind instead, such as "invalid input: ", so the cases using this helper also pin which
// kind of error is raised.
std::string ser(const std::string& text) { return "serialization: " + text; }

// Documents with any envelope, written field by field (the encoders would
// refuse or restamp what these tests need to feed the decoders).
Bytes model_doc(std::uint32_t format_version, std::uint32_t schema_version, const Model& m) {
    // A tree document has no magic and no kind string: two varints, then the model record. The
    // record carries a schema version of its own, which is why the envelope can be made to
    // disagree with it.
    return written([&](ByteWriter& w) {
        w.varint(format_version);
        w.varint(schema_version);
        write_model(w, m);
    });
}

// Shared layout of the three documents with a magic: the raw magic, the length-prefixed kind, the
// two envelope versions, then the record. The magic has to be in the buffer before the writer
// appends to it. The record writer does not see the envelope versions, so they may contradict the
// model.
template <class M, class F>
Bytes kinded_doc(std::string_view magic, std::string_view kind, std::uint32_t format_version,
                 std::uint32_t schema_version, const M& model, F&& write_record) {
    Bytes out = ascii(magic);
    ByteWriter w(out);
    w.str(kind);
    w.varint(format_version);
    w.varint(schema_version);
    write_record(w, model);
    return out;
}

// The kind is a parameter so that a document can have the right magic and still name another kind.
Bytes multiclass_doc(std::uint32_t fv, std::uint32_t sv, const MultiClassModel& m,
                     std::string_view kind = kMulticlassKind) {
    return kinded_doc("QVMC", kind, fv, sv, m, write_multiclass_model);
}
Bytes tables_doc(std::uint32_t fv, std::uint32_t sv, const TableModel& m, std::string_view kind = kTablesKind) {
    return kinded_doc("QVTM", kind, fv, sv, m, write_table_model);
}
Bytes multiclass_tables_doc(std::uint32_t fv, std::uint32_t sv, const MultiClassTableModel& m,
                            std::string_view kind = kMulticlassTablesKind) {
    return kinded_doc("QVMT", kind, fv, sv, m, write_multiclass_table_model);
}

// One extra zero byte is enough to make an otherwise complete document fail as having trailing
// bytes.
Bytes plus_byte(Bytes b) {
    b.push_back(0);
    return b;
}

// A model whose trees need `version`: 3 adds a depth-5 tree over three raw
// features, 5 a depth-7 tree.
Model model_needing(std::uint32_t version) {
    // The base model needs version 2. Arguments other than 3 and 5 add no tree and give the base
    // model back, stamped with what it needs.
    Model m = make_model();
    if (version == 3) m.trees.emplace_back(0.5f, make_tree({{0, 1, true}, {0, 2, false}, {1, 1, true}, {1, 2, false}, {2, 1, true}}));
    if (version == 5)
        m.trees.emplace_back(0.5f, make_tree({{0, 1, true}, {0, 2, false}, {1, 1, true}, {1, 2, false}, {2, 1, true},
                                              {2, 2, false}, {0, 3, true}}));
    // Computed from the contents rather than copied from the argument, so the model is consistent
    // until a test changes the field on purpose.
    m.schema_version = m.required_schema_version();
    return m;
}

// Input of `body_len` bytes (after `magic`) that starts with a string
// declaring 70 000 bytes: over the 2^16 limit of a body up to 2^12 bytes,
// merely truncated under the 2^20 limit of a longer one.
Bytes long_string_body(std::string_view magic, const Bytes& before, std::size_t body_len) {
    // After FC come the four bytes of the length, lowest first: 0x00011170 is 70 000.
    Bytes b = cat({ascii(magic), before, hex("FC 70 11 01 00")});
    // The length counts everything after the magic, including the bytes in before and the five
    // length bytes. The zero padding gives the string some content, but far less than it declares.
    b.resize(magic.size() + body_len, 0);
    return b;
}

}  // namespace

// The prefix lengths follow from the layout: 4 magic bytes, 1 length byte, the kind, and one byte
// for each of the two versions. For the multiclass document that is 4 + 1 + 18 + 2 = 25, with 0x12
// being 18. The tree document starts directly with its two versions.
TEST(ModelDocuments, FixedPrefixes) {
    const Bytes tree = *encode_model(make_model());
    EXPECT_EQ(Bytes(tree.begin(), tree.begin() + 2), hex("01 02"));

    const Bytes mc = *encode_multiclass(sample_multiclass());
    EXPECT_EQ(Bytes(mc.begin(), mc.begin() + 25), cat({ascii("QVMC"), hex("12"), ascii("quorvel-multiclass"), hex("01 02")}));

    const Bytes tables = *encode_tables(make_table_model());
    EXPECT_EQ(Bytes(tables.begin(), tables.begin() + 21), cat({ascii("QVTM"), hex("0E"), ascii("quorvel-tables"), hex("01 07")}));

    const Bytes mct = *encode_multiclass_tables(sample_multiclass_tables());
    EXPECT_EQ(Bytes(mct.begin(), mct.begin() + 32),
              cat({ascii("QVMT"), hex("19"), ascii("quorvel-multiclass-tables"), hex("01 07")}));
    // The last byte is 7 as well, the same value as the schema version in the envelope.
    EXPECT_EQ(mct.back(), 0x07);
}

// The encoder works out the version from the trees and ignores the one the model holds, whether
// that is too high for the contents or not. The largest need among the trees wins, wherever that
// tree stands in the list.
TEST(ModelDocuments, TreeModelIsStampedWithItsContentVersion) {
    Model no_trees = make_model();
    no_trees.trees.clear();
    Model deep_first = model_needing(5);
    // Moves the depth-7 tree from the end to the front, so that a scan keeping just the last
    // tree's need would give 2 instead of 5.
    std::rotate(deep_first.trees.begin(), deep_first.trees.end() - 1, deep_first.trees.end());
    Model four_raw = model_needing(3);
    // A fourth raw feature needs version 4, more than the 3 of the depth-5 tree already there. The
    // held version 7 must not leak into the document.
    four_raw.trees.emplace_back(1.0f, make_tree({{0, 1, true}, {1, 1, true}, {2, 1, true}, {3, 1, true}}));
    four_raw.schema_version = 7;
    Model stale = make_model();
    stale.schema_version = 6;
    struct Case {
        const char* name;
        Model model;
        std::uint32_t version;
    };
    for (const Case& c : std::vector<Case>{{"no trees", no_trees, 2},
                                           {"depth 7 first", deep_first, 5},
                                           {"four raw features and depth 5", four_raw, 4},
                                           {"held at 6, needs 2", stale, 2}}) {
        const Model before = c.model;
        auto bytes = encode_model(c.model);
        ASSERT_TRUE(bytes) << c.name << ": " << bytes.error().render();
        EXPECT_EQ(c.model, before) << c.name;  // the caller's model is not restamped
        // Byte 0 is the format version and byte 1 the schema version, as small varints take a
        // single byte. The version inside the model record is checked after decoding, below.
        EXPECT_EQ((*bytes)[1], c.version) << c.name;
        auto doc = decode_doc(*bytes);
        ASSERT_TRUE(doc) << c.name << ": " << doc.error().render();
        EXPECT_EQ(doc->model.schema_version, c.version) << c.name;
    }
}

TEST(ModelDocuments, MulticlassClassesShareTheLargestVersion) {
    MultiClassModel mc = sample_multiclass(3);
    mc.classes[1] = model_needing(5);
    // The whole class was replaced by a plain tree model, so its loss has to be set to softmax
    // again for the class to fit into a multiclass model.
    mc.classes[1].schema.objective.loss = LossId::Softmax;
    mc.schema_version = 5;
    auto bytes = encode_multiclass(mc);
    ASSERT_TRUE(bytes) << bytes.error().render();
    // Skips the magic, the length byte, the 18 bytes of the kind and the format version, which
    // leads to the schema version at index 24.
    EXPECT_EQ((*bytes)[4 + 1 + 18 + 1], 5);
    auto back = decode_multiclass(*bytes);
    ASSERT_TRUE(back) << back.error().render();
    EXPECT_EQ(back->schema_version, 5u);
    // Classes 0 and 2 would need just version 2 on their own, but after the round trip they carry
    // the shared 5.
    for (const Model& c : back->classes) EXPECT_EQ(c.schema_version, 5u);
    EXPECT_EQ(back->class_labels, mc.class_labels);
    EXPECT_FALSE(back->cell_refit_report.has_value());
    EXPECT_EQ(*encode_multiclass(*back), *bytes);
}

// Maps each damaged document to the full text of its error, since callers get to see these texts.
// The valid documents are run through the same table and must give "ok", which shows that the
// failures come from the damage and not from the fixtures.
TEST(ModelDocuments, CorruptDocumentTexts) {
    using Decode = std::function<std::string(const Bytes&)>;
    // The four decoders return different result types. Wrapping each as a function from bytes to
    // text lets one table hold cases for all of them.
    auto as = [](auto decode) -> Decode {
        return [decode](const Bytes& b) {
            auto r = decode(ByteSpan(b));
            return r ? std::string("ok") : r.error().render();
        };
    };
    const Decode tree = as(decode_doc), mc = as(decode_multiclass), tables = as(decode_tables),
                 mct = as(decode_multiclass_tables);

    const Model m = make_model();
    const Bytes tree_ok = *encode_model(m);
    Model bad_f0 = m;
    bad_f0.f0 = NAN;
    Model at1 = m, at8 = m;
    at1.schema_version = 1;
    at8.schema_version = 8;
    // The contents need 3 but both the model and, later, the envelope say 2, so the versions agree
    // with each other and just the comparison with the contents can fail.
    Model needs3_at2 = model_needing(3);
    needs3_at2.schema_version = 2;
    Model at4 = m;
    // The bytes in front of the string take 11 bytes of the body, which the expected count of
    // missing bytes has to subtract.
    at4.schema_version = 4;
    // Approximate mode whose reason declares 70 000 bytes, in 100 bytes.
    const Bytes before_reason = hex("01 02  00000000  00 00 00 00  01");

    const MultiClassModel mcm = sample_multiclass(3);
    const Bytes mc_ok = *encode_multiclass(mcm);
    // Each copy breaks one rule: a model version that differs from the envelope, too few classes,
    // a missing label, or a third class that needs more than the declared version. The
    // single-class copy also drops its labels to one, so that the label count does not fail as
    // well.
    MultiClassModel mc_at4 = mcm, mc_one = mcm, mc_short = mcm, mc_needs3 = mcm;
    mc_at4.schema_version = 4;
    mc_one.classes.resize(1);
    mc_one.class_labels.resize(1);
    mc_short.class_labels.pop_back();
    mc_needs3.classes[2] = model_needing(3);
    mc_needs3.schema_version = 2;

    const TableModel t = make_table_model();
    const Bytes tables_ok = *encode_tables(t);
    const MultiClassTableModel mctm = sample_multiclass_tables(3);
    const Bytes mct_ok = *encode_multiclass_tables(mctm);

    struct Case {
        const char* name;
        // Points at one of the wrappers above, which live until the end of the test.
        const Decode* decode;
        Bytes bytes;
        std::string text;
    };
    // Sizes in trailing-byte texts leave out the magic: for a valid multiclass document of n
    // bytes, n - 4 are decoded and the body with the extra byte has n - 3. A kind mismatch is
    // reported before a bad format version, and that before disagreeing schema versions. At the
    // string limit, a tree body of 4097 bytes holds 4097 - 11 - 5 = 4081 bytes of the string, so
    // 65 919 are missing. A multiclass tables model without classes needs no version 7, so at 2 it
    // gets as far as the class count check.
    const std::vector<Case> cases = {
        // Tree model.
        {"tree: valid", &tree, tree_ok, "ok"},
        {"tree: empty", &tree, {}, ser("UnexpectedEnd { additional: 1 }")},
        {"tree: trailing byte, before the version checks", &tree, plus_byte(model_doc(2, 9, m)),
         ser("trailing bytes after ModelDoc: decoded " + std::to_string(tree_ok.size()) + ", input " +
             std::to_string(tree_ok.size() + 1))},
        {"tree: format 2", &tree, model_doc(2, 2, m),
         ser("unsupported format_version 2 (this build supports exactly 1); " + kHint)},
        {"tree: envelope 3, model 4", &tree, model_doc(1, 3, at4),
         ser("envelope schema_version 3 disagrees with model schema_version 4")},
        {"tree: at 1", &tree, model_doc(1, 1, at1),
         ser("unsupported model schema_version 1 (this build supports 2..=7); " + kHint)},
        {"tree: at 8", &tree, model_doc(1, 8, at8),
         ser("unsupported model schema_version 8 (this build supports 2..=7); " + kHint)},
        {"tree: below content", &tree, model_doc(1, 2, needs3_at2),
         ser("model schema_version 2 is below the 3 its contents require (a tree deeper than the legacy cap needs "
             "schema_version 7)")},
        {"tree: model validation", &tree, model_doc(1, 2, bad_f0), "invalid input: model f0 must be finite, got NaN"},
        {"tree: huge string in 100 bytes", &tree, long_string_body("", before_reason, 100), ser("LimitExceeded")},
        {"tree: 2^12 bytes", &tree, long_string_body("", before_reason, 4096), ser("LimitExceeded")},
        {"tree: 2^12 + 1 bytes", &tree, long_string_body("", before_reason, 4097),
         ser("UnexpectedEnd { additional: " + std::to_string(70000 - (4097 - before_reason.size() - 5)) + " }")},

        // Multiclass tree model.
        {"mc: valid", &mc, mc_ok, "ok"},
        {"mc: 3 bytes", &mc, ascii("QVM"), ser("not a quorvel multiclass model (missing magic prefix)")},
        {"mc: tables magic", &mc, tables_ok, ser("not a quorvel multiclass model (missing magic prefix)")},
        {"mc: multiclass tables magic", &mc, mct_ok, ser("not a quorvel multiclass model (missing magic prefix)")},
        {"mc: magic only", &mc, ascii("QVMC"), ser("UnexpectedEnd { additional: 1 }")},
        {"mc: trailing byte", &mc, plus_byte(mc_ok),
         ser("trailing bytes after MultiClassDoc: decoded " + std::to_string(mc_ok.size() - 4) + ", body " +
             std::to_string(mc_ok.size() - 3))},
        {"mc: kind before format", &mc, multiclass_doc(2, 2, mcm, "quorvel-tables"),
         ser("not a multiclass envelope: kind \"quorvel-tables\" != \"quorvel-multiclass\"")},
        {"mc: format before disagreement", &mc, multiclass_doc(2, 3, mc_at4),
         ser("unsupported multiclass format_version 2 (this build supports exactly 1)")},
        {"mc: envelope 3, model 4", &mc, multiclass_doc(1, 3, mc_at4),
         ser("multiclass envelope schema_version 3 disagrees with model schema_version 4")},
        {"mc: at 8", &mc, multiclass_doc(1, 8, [&] { auto x = mcm; x.schema_version = 8; return x; }()),
         ser("unsupported multiclass schema_version 8 (this build supports 2..=7); " + kHint)},
        {"mc: at 1", &mc, multiclass_doc(1, 1, [&] { auto x = mcm; x.schema_version = 1; return x; }()),
         ser("unsupported multiclass schema_version 1 (this build supports 2..=7); " + kHint)},
        {"mc: third class needs 3", &mc, multiclass_doc(1, 2, mc_needs3),
         ser("multiclass schema_version 2 is below the 3 its contents require (a tree deeper than the legacy cap "
             "needs schema_version 7)")},
        {"mc: one class", &mc, multiclass_doc(1, 2, mc_one), "invalid input: multiclass model must have >= 2 classes, got 1"},
        {"mc: a label short", &mc, multiclass_doc(1, 2, mc_short),
         "shape mismatch: multiclass class_labels len 2 != class count 3"},
        {"mc: 4 + 2^12 bytes", &mc, long_string_body("QVMC", {}, 4096), ser("LimitExceeded")},
        {"mc: 4 + 2^12 + 1 bytes", &mc, long_string_body("QVMC", {}, 4097),
         ser("UnexpectedEnd { additional: " + std::to_string(70000 - (4097 - 5)) + " }")},

        // Tables-only model.
        {"tables: valid", &tables, tables_ok, "ok"},
        {"tables: 3 bytes", &tables, ascii("QVT"), ser("not a quorvel tables-only model (missing magic prefix)")},
        {"tables: multiclass tables magic", &tables, mct_ok,
         ser("not a quorvel tables-only model (missing magic prefix)")},
        {"tables: magic only", &tables, ascii("QVTM"), ser("UnexpectedEnd { additional: 1 }")},
        {"tables: trailing byte", &tables, plus_byte(tables_ok),
         ser("trailing bytes after TablesDoc: decoded " + std::to_string(tables_ok.size() - 4) + ", body " +
             std::to_string(tables_ok.size() - 3))},
        {"tables: kind before format", &tables, tables_doc(2, 7, t, "quorvel-multiclass"),
         ser("not a tables-only envelope: kind \"quorvel-multiclass\" != \"quorvel-tables\"")},
        {"tables: kind escaped", &tables, tables_doc(1, 7, t, "a\"b\\\n"),
         ser("not a tables-only envelope: kind \"a\\\"b\\\\\\n\" != \"quorvel-tables\"")},
        {"tables: format 2", &tables, tables_doc(2, 7, t),
         ser("unsupported tables format_version 2 (this build supports exactly 1)")},
        {"tables: at 6", &tables, tables_doc(1, 6, t),
         ser("tables schema_version 6 is below the 7 its contents require (a tree deeper than the legacy cap needs "
             "schema_version 7)")},
        {"tables: at 8", &tables, tables_doc(1, 8, t),
         ser("unsupported tables schema_version 8 (this build supports 2..=7); " + kHint)},
        {"tables: at 1", &tables, tables_doc(1, 1, t),
         ser("unsupported tables schema_version 1 (this build supports 2..=7); " + kHint)},
        {"tables: model at 6", &tables, tables_doc(1, 7, [&] { auto x = t; x.schema_version = 6; return x; }()),
         ser("tables model schema_version 6 outside 7..=7")},

        // Multiclass tables-only model.
        {"mct: valid", &mct, mct_ok, "ok"},
        {"mct: tables magic", &mct, tables_ok, ser("not a quorvel multiclass-tables model (missing magic prefix)")},
        {"mct: trailing byte", &mct, plus_byte(mct_ok),
         ser("trailing bytes after MultiClassTablesDoc: decoded " + std::to_string(mct_ok.size() - 4) + ", body " +
             std::to_string(mct_ok.size() - 3))},
        {"mct: kind", &mct, multiclass_tables_doc(3, 7, mctm, "quorvel-tables"),
         ser("not a multiclass-tables envelope: kind \"quorvel-tables\" != \"quorvel-multiclass-tables\"")},
        {"mct: format 3", &mct, multiclass_tables_doc(3, 7, mctm),
         ser("unsupported multiclass-tables format_version 3 (this build supports 1)")},
        {"mct: at 5 with classes", &mct, multiclass_tables_doc(1, 5, mctm),
         ser("tables schema_version 5 is below the 7 its contents require (a tree deeper than the legacy cap needs "
             "schema_version 7)")},
        {"mct: at 8", &mct, multiclass_tables_doc(1, 8, mctm),
         ser("unsupported tables schema_version 8 (this build supports 2..=7); " + kHint)},
        {"mct: no classes at 2", &mct, multiclass_tables_doc(1, 2, MultiClassTableModel{{}, {}, 2}),
         "invalid input: multiclass tables model must have >= 2 classes, got 0"},
    };
    for (const Case& c : cases) EXPECT_EQ((*c.decode)(c.bytes), c.text) << c.name;
    // Guards the helper itself: 11 leading bytes, 5 length bytes and 84 zeros make up the 100.
    EXPECT_EQ(long_string_body("", before_reason, 100).size(), 100u);
}

// A value no served score can hold finite makes a tables document corrupt,
// and the measure's parameter must lie in its domain; the multiclass
// document reads the same bank records.
TEST(ModelDocuments, TablesDocumentsRefuseUnservableValuesAndBadMeasures) {
    const TableModel t = make_table_model();
    // The sparse case below edits this table through its entries, so the fixture has to keep it
    // sparse. Stopping here is clearer than a failure on the next line.
    ASSERT_TRUE(t.bank.tables[1].values.sparse());
    // The error names the cell by its index in the table, not by its position in the entry list,
    // so the expected text needs the stored index.
    const std::uint64_t sparse_at = t.bank.tables[1].values.sparse()->front().index;
    // Each case edits a fresh copy, so no change carries over into the next one.
    auto edited = [&](auto edit) {
        TableModel x = t;
        edit(x);
        return x;
    };
    // Works on dense tables alone, as std::get throws when the table holds sparse data.
    auto cell = [](TableModel& x, std::size_t table, std::size_t i, double v) {
        std::get<DenseData>(x.bank.tables[table].values.data).values[i] = v;
    };
    const std::string beyond = " must lie within the 32-bit range, got ";
    const std::string laplace = "invalid config: ProductMarginals laplace must be finite and > 0";
    // The limit for values is the float range although they are stored as doubles: the largest
    // float is accepted and 3.5e38 is refused. The texts write the number out in full digits,
    // without an exponent. For the measures, 1e-45f is the smallest positive float, so it shows
    // that the bound is strictly above zero and no higher.
    const struct {
        const char* name;
        TableModel model;
        std::string text;
    } cases[] = {
        {"largest f32 cell", edited([&](TableModel& x) { cell(x, 0, 1, 3.4028234663852886e38); }), "ok"},
        {"intercept", edited([](TableModel& x) { x.bank.f0 = -1e39; }),
         ser("tables model bank.f0" + beyond + "-1000000000000000000000000000000000000000")},
        {"dense cell", edited([&](TableModel& x) { cell(x, 0, 1, 3.5e38); }),
         ser("table 0 FeatureSet([FeatureId(0)]) values cell 1" + beyond + "350000000000000000000000000000000000000")},
        {"sparse entry",
         edited([](TableModel& x) { std::get<SparseData>(x.bank.tables[1].values.data).entries.front().value = 1e39; }),
         ser("table 1 FeatureSet([FeatureId(1), FeatureId(3)]) values cell " + std::to_string(sparse_at) + beyond +
             "1000000000000000000000000000000000000000")},
        {"factored coefficient", edited([](TableModel& x) { x.bank.factored[0].boxes[0].p[2] = 1e39; }),
         ser("factored 0 FeatureSet([FeatureId(0), FeatureId(3), FeatureId(4)]) box 0 coefficient 2" + beyond +
             "1000000000000000000000000000000000000000")},
        {"smallest laplace", edited([](TableModel& x) { x.bank.w = RefMeasure::product_marginals(1e-45f); }), "ok"},
        {"infinite laplace", edited([](TableModel& x) { x.bank.w = RefMeasure::product_marginals(INFINITY); }),
         laplace},
        {"negative laplace", edited([](TableModel& x) { x.bank.w = RefMeasure::product_marginals(-1.0f); }), laplace},
        {"zero floor", edited([](TableModel& x) { x.bank.w = RefMeasure::exposure_marginals(0.0f); }),
         "invalid config: ExposureMarginals floor must be finite and > 0"},
    };
    for (const auto& c : cases) {
        // Written through the helper, because the document has to reach the decoder without
        // passing the encoder's own checks.
        auto one = decode_tables(tables_doc(1, 7, c.model));
        EXPECT_EQ(one ? std::string("ok") : one.error().render(), c.text) << c.name;
        MultiClassTableModel mc = sample_multiclass_tables(2);
        // The edited model sits in the second class, so a check that looked at the first class
        // alone would miss it. The expected text is the same as for the single model and does not
        // name the class.
        mc.classes[1] = c.model;
        auto two = decode_multiclass_tables(multiclass_tables_doc(1, 7, mc));
        EXPECT_EQ(two ? std::string("ok") : two.error().render(), c.text) << "multiclass " << c.name;
    }
}

// Encoding applies the same model checks as decoding and gives the same texts, so an invalid model
// fails before it is written.
TEST(ModelDocuments, EncodersRefuseInvalidModelsUnchanged) {
    Model m = make_model();
    m.f0 = INFINITY;
    EXPECT_EQ(render(encode_model(m)), "invalid input: model f0 must be finite, got inf");
    MultiClassModel mc = sample_multiclass(2);
    mc.class_labels.pop_back();
    EXPECT_EQ(render(encode_multiclass(mc)), "shape mismatch: multiclass class_labels len 1 != class count 2");
    TableModel t = make_table_model();
    // Unlike the tree encoder, which replaces a stale version, the tables encoder refuses a
    // version outside its range.
    t.schema_version = 5;
    EXPECT_EQ(render(encode_tables(t)), "serialization: tables model schema_version 5 outside 7..=7");
    MultiClassTableModel mct = sample_multiclass_tables(2);
    mct.classes.pop_back();
    EXPECT_EQ(render(encode_multiclass_tables(mct)),
              "invalid input: multiclass tables model must have >= 2 classes, got 1");
}

// Uses a model from a real fit, whose trees and leaf values are less regular than those of the
// hand-made fixtures.
TEST(ModelDocuments, FittedModelRoundTripsBitExactly) {
    const Poisson poisson;
    const Portfolio p = make_portfolio(4000, 3);
    const BinnedMatrix x = bin_portfolio(p);
    Config c;
    c.n_trees = 40;
    c.learning_rate = 0.2f;
    FitRequest s;
    // The request holds a pointer to the objective and a view of the exposures, so both have to
    // outlive the fit.
    s.objective = &poisson;
    s.exposure = std::span<const float>(p.exposure);
    s.seed = 9;
    auto fitted = fit_single(c, x, p.y, s, CatEncoderStore{});
    ASSERT_TRUE(fitted) << fitted.error().render();
    // Makes sure there are reports to lose; otherwise the check after decoding that they are
    // absent would prove nothing.
    ASSERT_TRUE(fitted->fit_reports.has_value());

    auto bytes = encode_model(*fitted);
    ASSERT_TRUE(bytes) << bytes.error().render();
    auto doc = decode_doc(*bytes);
    ASSERT_TRUE(doc) << doc.error().render();
    EXPECT_FALSE(doc->model.fit_reports.has_value());
    // Equal bytes on encoding again cover the fields that are not compared one by one.
    EXPECT_EQ(*encode_model(doc->model), *bytes);

    const auto before = fitted->predict_binned(x);
    const auto after = doc->model.predict_binned(x);
    ASSERT_TRUE(before && after);
    ASSERT_EQ(before->size(), after->size());
    // Compares bits rather than values, so even a change from 0.0 to -0.0 would fail. The sizes
    // have to match first, because the byte count is taken from one side alone.
    EXPECT_EQ(std::memcmp(before->data(), after->data(), before->size() * sizeof(float)), 0);
}

TEST(ModelDocuments, TableDocumentsRoundTrip) {
    TableModel t = make_table_model(Link::Log);
    // Both the type of the measure and its parameter have to survive the round trip.
    t.bank.w = RefMeasure::exposure_marginals(0.25f);
    auto bytes = encode_tables(t);
    ASSERT_TRUE(bytes) << bytes.error().render();
    auto back = decode_tables(*bytes);
    ASSERT_TRUE(back) << back.error().render();
    EXPECT_EQ(back->bank.tables, t.bank.tables);
    EXPECT_EQ(back->bank.factored, t.bank.factored);
    EXPECT_EQ(back->bank.w, t.bank.w);
    // The comparisons above cover the parts of the bank, and equal bytes cover what else the
    // document stores, such as the link.
    EXPECT_EQ(*encode_tables(*back), *bytes);

    const MultiClassTableModel mc = sample_multiclass_tables(3);
    auto mbytes = encode_multiclass_tables(mc);
    ASSERT_TRUE(mbytes) << mbytes.error().render();
    auto mback = decode_multiclass_tables(*mbytes);
    ASSERT_TRUE(mback) << mback.error().render();
    EXPECT_EQ(mback->class_labels, mc.class_labels);
    // The classes themselves are compared just through their bytes, which also pins their order.
    EXPECT_EQ(*encode_multiclass_tables(*mback), *mbytes);
}

}  // namespace serialize_documents_test

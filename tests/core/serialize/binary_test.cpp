/*
 * Pins the binary codec for trees, models, tables and tensors: known records against hand-written
 * bytes, damaged input against exact error texts, and larger records by a round trip. The round
 * trip writes, reads back and writes again, and compares bytes, so it also covers values that do
 * not equal themselves. Readers take a limit besides the bytes and charge against it as they go;
 * decode_limit derives one from the input length. The tiny model serves twice, as a worked
 * encoding and as the base for damaged copies.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/serialize/records_binary.hpp"
#include "model_fixture.hpp"
#include "serialize_test_support.hpp"
#include "tables_fixture.hpp"

namespace serialize_binary_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The smallest useful model: one depth-1 tree on one numeric axis.
Model tiny_model() {
    // Has to stay in step with kTinyModelHex, which spells out its encoding; a changed field here
    // means changed bytes there.
    Model m;
    ObliviousTree t;
    t.splits = {{0, 1, false}};
    // All eight slots are stored, though depth 1 uses two.
    t.leaves = {-0.5f, 0.5f, 0, 0, 0, 0, 0, 0};
    t.depth = 1;
    m.trees.emplace_back(1.0f, t);
    m.grids = {BorderGrid{{0.5f}, 3, 0}};
    m.provenance = {{FeatureId{0}, AxisKind::numeric()}};
    m.schema.feature_names = {"x"};
    m.schema.feature_kinds = {AxisKind::numeric()};
    m.schema_version = 2;
    return m;
}

const char* const kTinyModelHex =
    "00 00 00 00  01  00 00 80 3F  01 00 01 00"
    "  00 00 00 BF  00 00 00 3F  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
    "  01  01 01 00 00 00 3F 03 00  01 00 00  00  00  01 01 78  01 00  00  00  00 00 00  02  00";

ObjectiveTag tag(Link link, LossId loss, std::optional<float> rho = std::nullopt) { return {link, loss, rho}; }

}  // namespace

TEST(BinaryCodec, WorkedEncodings) {
    struct Case {
        const char* name;
        std::function<void(ByteWriter&)> write;
        const char* bytes;
    };
    AxisId axis;
    axis.raw = FeatureId{2};
    axis.borders = {0.5f};
    axis.cells = 3;
    AxisId banded = axis;
    // A present but empty map is distinct from none: it is written as 01 00, an absent one as 00.
    banded.band_of = std::vector<std::uint32_t>{};
    Tensor dense = *Tensor::from_vec(std::vector<std::uint64_t>{2}, {1.0, 0.5});
    Tensor sparse{{300}, SparseData{{{7, 1.0}}}};
    // 2^32 is the smallest index that needs the 8-byte form, marker FD.
    Tensor wide_sparse{{1}, SparseData{{{std::uint64_t{1} << 32, 1.0}}}};
    ModelSchema no_labels, empty_labels;
    // Same distinction for class labels: present but empty takes one byte more than absent, 8
    // against 7 here.
    empty_labels.class_labels = std::vector<std::string>{};
    // Integers up to 250 take one byte; from 251 a marker gives the width, FB for two bytes, FC
    // for four and FD for eight, low byte first. So 300, which is 0x012C, becomes FB 2C 01, and
    // the n_bins cases sit on both sides of the step. Floats are little-endian IEEE values: 0.5f
    // is 00 00 00 3F.
    const std::vector<Case> cases = {
        {"split", [](ByteWriter& w) { write_split(w, {300, 5, true}); }, "FB 2C 01 05 01"},
        {"grid", [](ByteWriter& w) { write_border_grid(w, {{0.5f}, 3, 0}); }, "01 00 00 00 3F 03 00"},
        {"empty grid", [](ByteWriter& w) { write_border_grid(w, {{}, 1, 0}); }, "00 01 00"},
        {"n_bins 250", [](ByteWriter& w) { write_border_grid(w, {{}, 250, 0}); }, "00 FA 00"},
        {"n_bins 251", [](ByteWriter& w) { write_border_grid(w, {{}, 251, 0}); }, "00 FB FB 00 00"},
        {"n_bins 255", [](ByteWriter& w) { write_border_grid(w, {{}, 255, 0}); }, "00 FB FF 00 00"},
        {"provenance",
         [](ByteWriter& w) { write_axis_provenance(w, {FeatureId{7}, AxisKind::categorical(TsEncodingId{1})}); },
         "07 01 01"},
        {"poisson tag", [](ByteWriter& w) { write_objective_tag(w, tag(Link::Log, LossId::Poisson)); }, "01 02 00"},
        {"tweedie tag", [](ByteWriter& w) { write_objective_tag(w, tag(Link::Log, LossId::Tweedie, 1.5f)); },
         "01 04 01 00 00 C0 3F"},
        {"exact", [](ByteWriter& w) { write_exactness_mode(w, ExactnessMode::exact()); }, "00"},
        {"correction absent", [](ByteWriter& w) { w.option_tag(std::optional<CorrectionBank>{}); }, "00"},
        {"class labels absent", [&](ByteWriter& w) { write_model_schema(w, no_labels); }, "00 00 00 00 00 00 00"},
        {"class labels empty", [&](ByteWriter& w) { write_model_schema(w, empty_labels); },
         "00 00 00 01 00 00 00 00"},
        {"tiny model", [](ByteWriter& w) { write_model(w, tiny_model()); }, kTinyModelHex},
        {"dense tensor", [&](ByteWriter& w) { write_tensor(w, dense); },
         "01 02 00 02 00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 E0 3F"},
        {"sparse tensor", [&](ByteWriter& w) { write_tensor(w, sparse); },
         "01 FB 2C 01 01 01 07 00 00 00 00 00 00 F0 3F"},
        {"sparse index above u32", [&](ByteWriter& w) { write_tensor(w, wide_sparse); },
         "01 01 01 01 FD 00 00 00 00 01 00 00 00 00 00 00 00 00 00 F0 3F"},
        {"axis", [&](ByteWriter& w) { write_axis_id(w, axis); }, "02 01 00 00 00 3F 03 00 00"},
        {"axis with empty band map", [&](ByteWriter& w) { write_axis_id(w, banded); },
         "02 01 00 00 00 3F 03 00 01 00"},
        {"feature set", [](ByteWriter& w) { write_feature_set(w, FeatureSet{1, 4}); }, "02 01 04"},
        {"uniform", [](ByteWriter& w) { write_ref_measure(w, RefMeasure::uniform()); }, "01"},
        {"product marginals", [](ByteWriter& w) { write_ref_measure(w, RefMeasure::product_marginals(1.0f)); },
         "00 00 00 80 3F"},
        {"empty bank", [](ByteWriter& w) { write_table_bank(w, TableBank{}); },
         "00 00 00 00 00 00 00 00  00  00  00 00 00 00 00  00"},
    };
    for (const Case& c : cases) EXPECT_EQ(written(c.write), hex(c.bytes)) << c.name;
    // Catches a byte lost or doubled in the hand-split string.
    EXPECT_EQ(hex(kTinyModelHex).size(), 71u);
}

TEST(BinaryCodec, TreeStoresEverySlotWithoutACount) {
    // Depths 1 and 3 both keep 8 slots; the deeper cases have 2^depth, 16 and 256 here.
    for (const auto& [depth, slots] : std::vector<std::pair<int, std::size_t>>{{1, 8}, {3, 8}, {4, 16}, {8, 256}}) {
        std::vector<Split> splits(depth, Split{0, 1, false});
        const ObliviousTree t = make_tree(splits);
        const Bytes bytes = written([&](ByteWriter& w) { write_tree(w, t); });
        // One byte for the split count, three a split while the axis fits in one byte, four a
        // slot, and the depth byte: depth 4 gives 1 + 12 + 64 + 1 = 78.
        EXPECT_EQ(bytes.size(), 1 + 3 * static_cast<std::size_t>(depth) + 4 * slots + 1) << depth;
        ByteReader r(bytes, 1 << 20);
        // The slot count is not stored and the depth byte comes after the leaves, so the reader
        // has to derive it from the number of splits.
        auto back = read_tree(r);
        ASSERT_TRUE(back) << back.error().describe();
        EXPECT_EQ(*back, t);
        EXPECT_EQ(r.consumed(), bytes.size());
    }
}

// Every reader failure text, each with the smallest input that shows it.
TEST(BinaryCodec, CorruptInputTexts) {
    using Reader = std::function<std::string(const Bytes&)>;
    // Turns a typed reader into one that yields text, "ok" or the error, so readers of different
    // result types fit one case table.
    auto as = [](auto read) -> Reader {
        return [read](const Bytes& b) { return read_text(b, read); };
    };
    const Reader split = as(read_split), tree = as(read_tree), grid = as(read_border_grid),
                 model = as(read_model), tensor = as(read_tensor), measure = as(read_ref_measure),
                 tag_reader = as(read_objective_tag), box_bank = as(read_table_bank), axis = as(read_axis_id);
    const Reader u32 = as([](ByteReader& r) { return r.u32(); });
    const Reader str = as([](ByteReader& r) { return r.str(); });
    const Reader seq = as([](ByteReader& r) { return read_seq<std::uint8_t>(r, [](ByteReader& rr) { return rr.u8(); }); });
    const Bytes tiny = hex(kTinyModelHex);
    // The byte removed is the correction tag, which ends the model.
    Bytes cut_tiny(tiny.begin(), tiny.end() - 1);
    Bytes depth_off = tiny;
    // Offset 45 follows from the layout: the tree starts at 9, behind f0, the tree count and alpha
    // (4 + 1 + 4), and its 37 bytes end with the depth.
    depth_off[45] = 3;  // the depth byte of the only tree
    // 64 hex digits are 32 bytes, the eight zero floats of a shallow tree.
    const std::string ok_leaves(8 * 8, '0');
    // A factored effect (no dense tables) whose first box flag is 2.
    const Bytes bad_flag = hex(
        "00 00 00 00 00 00 00 00  00  00  01  01"
        "  01 03  01 03 00 01 00 00  01 01 00 00 00 00 00 00 00 00  01 00 01 01 02");
    struct Case {
        const char* name;
        const Reader* read;
        Bytes bytes;
        std::string text;
    };
    // additional counts the bytes still missing: FC promises four, so FC 01 lacks three. A small
    // number in a wider form is accepted, but a marker wider than the field's type is refused even
    // when the value is 0. In the text errors, valid_up_to counts the good bytes before the fault
    // and error_len the bytes of the broken sequence: 61 E2 82 28 gives 1 and 2, because E2 82
    // begins well and 28 cannot continue it. None means the text ended inside a sequence.
    const std::vector<Case> cases = {
        {"u32 written long", &u32, hex("FB 05 00"), "ok"},
        {"u32 with a 64-bit marker", &u32, hex("FD 00 00 00 00 00 00 00 00"),
         "InvalidIntegerType { expected: U32, found: U64 }"},
        {"u16 with a 32-bit marker", &grid, hex("00 FC 00 00 00 00 00"),
         "InvalidIntegerType { expected: U16, found: U32 }"},
        {"sequence count with marker FE", &seq, hex("FE"), "InvalidIntegerType { expected: Usize, found: U128 }"},
        {"string length with marker FF", &str, hex("FF"), "InvalidIntegerType { expected: U64, found: Reserved }"},
        {"empty input", &u32, {}, "UnexpectedEnd { additional: 1 }"},
        {"ends after a marker", &u32, hex("FB"), "UnexpectedEnd { additional: 2 }"},
        {"ends inside a marked value", &u32, hex("FC 01"), "UnexpectedEnd { additional: 3 }"},
        {"model cut inside the last f32", &model, cut_tiny, "UnexpectedEnd { additional: 1 }"},
        {"string shorter than declared", &str, hex("05 61 62"), "UnexpectedEnd { additional: 3 }"},
        {"missing_left 2", &split, hex("00 01 02"), "InvalidBooleanValue(2)"},
        {"correction tag 2", &model, [&] {
             // The last byte is the option tag of the correction; only 0 and 1 are valid.
             Bytes b = tiny;
             b.back() = 2;
             return b;
         }(),
         "UnexpectedVariant { type_name: \"Option<T>\", allowed: Range { min: 0, max: 1 }, found: 2 }"},
        {"link 3", &tag_reader, hex("03 00 00"),
         "OtherString(\"invalid value: integer `3`, expected variant index 0 <= i < 3\")"},
        {"loss 6", &tag_reader, hex("01 06 00"),
         "OtherString(\"invalid value: integer `6`, expected variant index 0 <= i < 6\")"},
        {"tensor data 2", &tensor, hex("01 02 02"),
         "OtherString(\"invalid value: integer `2`, expected variant index 0 <= i < 2\")"},
        {"ref measure 4", &measure, hex("04"),
         "OtherString(\"invalid value: integer `4`, expected variant index 0 <= i < 4\")"},
        {"joint channels tag 3", &axis, hex("00 00 02 03"),
         "UnexpectedVariant { type_name: \"Option<T>\", allowed: Range { min: 0, max: 1 }, found: 3 }"},
        {"low flag 2", &box_bank, bad_flag, "InvalidBooleanValue(2)"},
        {"tree without splits", &tree, hex("00"), "OtherString(\"oblivious tree depth 0 outside 1..=8\")"},
        {"tree with 9 splits", &tree, hex("09 000000 000000 000000 000000 000000 000000 000000 000000 000000"),
         "OtherString(\"oblivious tree depth 9 outside 1..=8\")"},
        {"depth 3 on two splits", &tree, cat({hex("02 000100 000100"), hex(ok_leaves), hex("03")}),
         "OtherString(\"oblivious tree depth 3 != splits len 2\")"},
        {"model tree depth byte off", &model, depth_off,
         "OtherString(\"oblivious tree depth 3 != splits len 1\")"},
        {"bad lead byte", &str, hex("03 61 FF 62"), "Utf8 { inner: Utf8Error { valid_up_to: 1, error_len: Some(1) } }"},
        {"bad second byte", &str, hex("03 E2 28 A1"), "Utf8 { inner: Utf8Error { valid_up_to: 0, error_len: Some(1) } }"},
        {"bad third byte", &str, hex("04 61 E2 82 28"), "Utf8 { inner: Utf8Error { valid_up_to: 1, error_len: Some(2) } }"},
        {"surrogate", &str, hex("03 ED A0 80"), "Utf8 { inner: Utf8Error { valid_up_to: 0, error_len: Some(1) } }"},
        {"ends inside a sequence", &str, hex("03 61 62 E2"), "Utf8 { inner: Utf8Error { valid_up_to: 2, error_len: None } }"},
        {"four-byte ok", &str, hex("04 F0 9F 98 80"), "ok"},
    };
    for (const Case& c : cases) EXPECT_EQ((*c.read)(c.bytes), c.text) << c.name;
}

// The reader adds up the size of what it decodes and compares the total with the limit before it
// looks for the bytes or reserves storage, so a huge declared length costs little.
TEST(BinaryCodec, ChargesComeBeforeBytesAndStorage) {
    // A string declaring 70 000 bytes in a short input stops at the limit,
    // not at the missing bytes.
    EXPECT_EQ(read_text(hex("FC 70 11 01 00 61"), [](ByteReader& r) { return r.str(); }, 1 << 16), "LimitExceeded");
    // u32 charges 4 whatever its width on the wire; the limit is inclusive.
    EXPECT_EQ(read_text(hex("01 02"), [](ByteReader& r) -> BinResult<int> {
                  QB_TRY(r.u32());
                  QB_TRY(r.u32());
                  return 0;
              }, 8), "ok");
    EXPECT_EQ(read_text(hex("01 02"), [](ByteReader& r) -> BinResult<int> {
                  QB_TRY(r.u32());
                  QB_TRY(r.u32());
                  return 0;
              }, 7), "LimitExceeded");
    // The bulk float read fails where a one-by-one read would: the limit is
    // checked before the bytes of the failing value.
    auto three_f64 = [](ByteReader& r) -> BinResult<std::vector<double>> {
        std::vector<double> v;
        QB_TRY(r.f64s(3, v));
        return v;
    };
    // 20 bytes: two doubles and half of a third.
    const Bytes two_and_half = hex("00000000 0000F03F 00000000 0000F03F 00000000");
    // 24 allows the third value's charge, so the 4 missing bytes are reported; with 23 the charge
    // fails first.
    EXPECT_EQ(read_text(two_and_half, three_f64, 24), "UnexpectedEnd { additional: 4 }");
    EXPECT_EQ(read_text(two_and_half, three_f64, 23), "LimitExceeded");
    // A sequence declaring 2^40 elements reserves at most 1 MiB and then
    // fails on its first missing element.
    EXPECT_EQ(read_text(hex("FD 00 00 00 00 00 01 00 00"),
                        [](ByteReader& r) { return read_seq<double>(r, [](ByteReader& rr) { return rr.f64(); }); }),
              "UnexpectedEnd { additional: 8 }");
    // 1 MiB of 8-byte doubles is 131072 elements; the reservation is capped, not the declared
    // count.
    EXPECT_EQ(seq_reserve<double>(std::uint64_t{1} << 40), (std::size_t{1} << 20) / sizeof(double));
    // A charge that would overflow is the limit failure.
    ByteReader r(Bytes{}, std::numeric_limits<std::uint64_t>::max());
    ASSERT_TRUE(r.charge(std::numeric_limits<std::uint64_t>::max() - 1));
    // A plain sum would wrap: 2^64 - 2 plus 2 is 0, which would pass as within the limit.
    EXPECT_EQ(r.charge(2).error().describe(), "LimitExceeded");
}

TEST(BinaryCodec, DecodeLimitFollowsLength) {
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    // The rows fit one rule: 16 times the length, rounded up to a power of 16, at least 2^16. So
    // 4096 gives 2^16 exactly and 4097 jumps to 2^20; past 2^56 the result would not fit in 64
    // bits and becomes the maximum.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
        {0, 1ull << 16},          {4096, 1ull << 16},       {4097, 1ull << 20},       {1ull << 16, 1ull << 20},
        {(1ull << 16) + 1, 1ull << 24}, {1ull << 20, 1ull << 24}, {(1ull << 24) + 1, 1ull << 32},
        {1ull << 52, 1ull << 56}, {1ull << 56, 1ull << 60}, {(1ull << 56) + 1, top}, {top, top},
    };
    for (const auto& [n, limit] : cases) EXPECT_EQ(decode_limit(n), limit) << n;
}

TEST(BinaryCodec, RecordsRoundTripByteForByte) {
    // Optional fields and non-default variants are filled in so their branches are written and
    // read too.
    Model m = make_model(Link::Log);
    m.mode = ExactnessMode::approximate("soup of ünequal bags");
    m.schema.class_labels = std::vector<std::string>{"a", "b"};
    m.schema.objective.tweedie_rho = 1.25f;
    m.schema.cat_encoders.encoders[0].config.leakage = LeakageScheme::ordered(3);
    m.schema.cat_encoders.encoders[1].config.target = CatTarget::class_freq(4);
    m.trees[0].alpha = std::numeric_limits<float>::quiet_NaN();  // floats travel as bits
    // The table is 2 by 3, hence six values; the maps cover 5 and 4 bins.
    m.correction = CorrectionBank{{CorrectionTable{{0, 5}, {2, 3}, {{0, 1, 1, 1, 1}, {0, 1, 2, 2}}, {1, 2, 3, 4, 5, 6}}}};
    m.bag_f0 = std::vector<float>{1.0f};  // run-time only: not written
    const Bytes bytes = written([&](ByteWriter& w) { write_model(w, m); });
    ByteReader r(bytes, decode_limit(bytes.size()));
    auto back = read_model(r);
    ASSERT_TRUE(back) << back.error().describe();
    EXPECT_EQ(r.consumed(), bytes.size());
    EXPECT_FALSE(back->bag_f0.has_value());
    // Comparing whole models would fail on the NaN, which is not equal to itself; its bytes are.
    EXPECT_EQ(written([&](ByteWriter& w) { write_model(w, *back); }), bytes);
    EXPECT_EQ(back->correction, m.correction);
    EXPECT_EQ(back->schema, m.schema);

    TableModel t = make_table_model(Link::Log);
    // Copying the values gives a band of matching shape and makes the optional present.
    t.bank.tables[0].se_band = SeBand{t.bank.tables[0].values};
    t.bank.joint_variance = 0.5;  // run-time only: not written
    const Bytes tb = written([&](ByteWriter& w) { write_table_model(w, t); });
    ByteReader tr(tb, decode_limit(tb.size()));
    auto tback = read_table_model(tr);
    ASSERT_TRUE(tback) << tback.error().describe();
    // Nothing may be left over: trailing bytes would mean reader and writer disagree on some
    // field.
    EXPECT_EQ(tr.consumed(), tb.size());
    EXPECT_FALSE(tback->bank.joint_variance.has_value());
    EXPECT_EQ(written([&](ByteWriter& w) { write_table_model(w, *tback); }), tb);
    EXPECT_EQ(tback->bank.tables, t.bank.tables);
    EXPECT_EQ(tback->bank.factored, t.bank.factored);
}

}  // namespace serialize_binary_test

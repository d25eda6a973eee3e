/*
 * Pins the exact text and error messages of the JSON layer, from single numbers up to whole
 * records. Floats and strings are checked as text first, then the writer, which turns a sequence
 * of begin, key, value and end calls into pretty text, compact text or an in-memory value. The
 * reader is tested the other way round: a call returns false on failure, and the message with its
 * line and column is then taken from the same reader. The last tests cover signed integers and a
 * list codec that may work in parallel but must match the serial one byte for byte.
 */
#include "core/serialize/json.hpp"
#include "core/serialize/json_record.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "core/util/rng.hpp"

namespace quorvel {
namespace serialize_json_test {

// Keeps the argument's own type, because the digits depend on it: 0.1f gives "0.1" as a float but
// would give 0.10000000149011612 once widened to a double.
template <class F>
std::string float_text(F v) {
    std::string s;
    append_json_float(s, v);
    return s;
}

TEST(JsonFloatText, ShortestDigitsAtTheFieldWidthWithFixedNotationThresholds) {
    const double inf = std::numeric_limits<double>::infinity();
    // For doubles, fixed notation covers 1e15 and 0.00001, while 1e16 and 0.000001 switch to an
    // exponent. A whole number in fixed notation keeps ".0", negative zero keeps its sign, and NaN
    // and infinity become null.
    const struct {
        double v;
        const char* text;
    } f64_cases[] = {
        {1e16, "1e+16"},       {1e15, "1000000000000000.0"}, {0.00001, "0.00001"}, {0.000001, "1e-6"},
        {1.0, "1.0"},          {100.0, "100.0"},             {12.5, "12.5"},       {0.25, "0.25"},
        {0.001, "0.001"},      {2.5e-6, "2.5e-6"},           {1.5e16, "1.5e+16"},  {0.0, "0.0"},
        {-0.0, "-0.0"},        {-12.5, "-12.5"},             {0.1, "0.1"},         {123456789012345.6, "123456789012345.6"},
        {1e300, "1e+300"},     {5e-324, "5e-324"},           {std::nan(""), "null"}, {-inf, "null"},
    };
    for (const auto& c : f64_cases) EXPECT_EQ(float_text(c.v), c.text) << c.text;
    // The limits differ for floats: 1e12 is still fixed and 1e13 isn't, and 0.000001 stays fixed
    // where the double takes an exponent.
    const struct {
        float v;
        const char* text;
    } f32_cases[] = {
        {1e13f, "1e+13"},          {1e12f, "1000000000000.0"}, {0.000001f, "0.000001"}, {1e-7f, "1e-7"},
        {0.1f, "0.1"},             {16777216.0f, "16777216.0"}, {3.4028235e38f, "3.4028235e+38"},
        {-0.0f, "-0.0"},           {std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& c : f32_cases) EXPECT_EQ(float_text(c.v), c.text) << c.text;
}

TEST(JsonFloatText, EveryFiniteValueReadsBackBitForBit) {
    std::uint64_t state = 42;
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t bits = splitmix64_mix(state += 0x9e3779b97f4a7c15ULL);
        // Taking random bits as the value, and not a random number from some range, spreads the
        // samples over all exponents and both signs. NaN and infinity are skipped because they are
        // written as null, which doesn't read back as a number.
        const double d = std::bit_cast<double>(bits);
        const float f = std::bit_cast<float>(static_cast<std::uint32_t>(bits >> 17));
        if (std::isfinite(d)) {
            const std::string text = float_text(d);
            JsonReader r(text);
            double back = 0.0;
            ASSERT_TRUE(r.read_f64(back)) << r.error_text();
            // Compares bits because == would let 0.0 pass for -0.0.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(back), bits) << float_text(d);
        }
        if (std::isfinite(f)) {
            const std::string text = float_text(f);
            JsonReader r(text);
            float back = 0.0f;
            ASSERT_TRUE(r.read_f32(back)) << r.error_text();
            EXPECT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(f)) << float_text(f);
        }
    }
}

TEST(JsonWriter, PrettyAndCompactLayouts) {
    for (auto layout : {JsonWriter::Layout::Pretty, JsonWriter::Layout::Compact}) {
        JsonWriter w(layout);
        w.begin_object();
        w.key("a");
        w.begin_array();
        w.uint(1);
        // Empty containers are written as {} and [] on one line even in the pretty layout, while a
        // filled one puts each element on its own line.
        w.begin_object();
        w.end_object();
        w.begin_array();
        w.end_array();
        w.end_array();
        w.key("b");
        w.begin_object();
        w.key("c");
        w.null();
        w.key("d");
        w.boolean(true);
        w.end_object();
        w.key("e");
        w.number(0.5f);
        w.end_object();
        if (layout == JsonWriter::Layout::Pretty) {
            EXPECT_EQ(w.text(),
                      "{\n  \"a\": [\n    1,\n    {},\n    []\n  ],\n  \"b\": {\n    \"c\": null,\n"
                      "    \"d\": true\n  },\n  \"e\": 0.5\n}");
        } else {
            EXPECT_EQ(w.text(), R"({"a":[1,{},[]],"b":{"c":null,"d":true},"e":0.5})");
        }
    }
}

// A number list written in one call is the text of its elements written
// one by one, in every layout, after a key or as an element, at any depth.
TEST(JsonWriter, NumberListsWriteTheElementText) {
    const double inf = std::numeric_limits<double>::infinity();
    // The lists are empty, of one element, and a mix of values that take different paths to text:
    // signed zero, both notations, the smallest and largest magnitudes, and values written as
    // null.
    const std::vector<double> f64_cases[] = {
        {}, {0.5}, {-0.0, 1e16, 0.00001, 5e-324, -1.7976931348623157e308, std::nan(""), -inf, 123456789012345.6}};
    const std::vector<float> f32_cases[] = {{}, {1e-7f, -3.4028235e38f, 0.000001f, 16777216.0f}};
    // Writes the same document either with one numbers call per list or with a begin, number and
    // end sequence, so any difference in the output comes from numbers.
    auto write = [](JsonWriter& w, const auto& list, bool at_once) {
        w.begin_object();
        w.key("k");
        w.begin_array();
        // The first pass writes the list as the first element of an array, the second after
        // another element, where a comma must come before it.
        for (int twice = 0; twice < 2; ++twice) {
            if (at_once) {
                w.numbers(std::span(list));
            } else {
                w.begin_array();
                for (auto x : list) w.number(x);
                w.end_array();
            }
        }
        w.end_array();
        w.key("after");
        if (at_once) w.numbers(std::span(list));
        else {
            w.begin_array();
            for (auto x : list) w.number(x);
            w.end_array();
        }
        w.end_object();
    };
    auto check = [&](const auto& list) {
        for (auto layout : {JsonWriter::Layout::Pretty, JsonWriter::Layout::Compact, JsonWriter::Layout::Value}) {
            JsonWriter one_by_one(layout), at_once(layout);
            write(one_by_one, list, false);
            write(at_once, list, true);
            // The Value layout builds a value and not text, so its result is taken and compared as
            // a value.
            if (layout == JsonWriter::Layout::Value)
                EXPECT_EQ(at_once.take_value(), one_by_one.take_value());
            else
                EXPECT_EQ(at_once.text(), one_by_one.text()) << list.size() << " numbers";
        }
    };
    for (const auto& list : f64_cases) check(list);
    for (const auto& list : f32_cases) check(list);
}

// Lists whose values recur, more distinct ones than a writer keeps texts
// of, and values of both widths with the same bits, in one writer: every
// element still has its own text.
TEST(JsonWriter, RecurringNumbersInListsKeepTheirOwnText) {
    std::vector<double> wide;
    std::vector<float> narrow;
    std::uint64_t state = 7;
    for (int i = 0; i < 3000; ++i) {
        const std::uint64_t r = splitmix64_mix(state += 0x9e3779b97f4a7c15ULL);
        // About one value in five is a zero whose sign comes from another bit of r, so both signs
        // recur. The rest come from 700 possible values between -100 and about 158.6.
        const double v = r % 5 == 0 ? (r & 8 ? 0.0 : -0.0) : static_cast<double>(r % 700) * 0.37 - 100.0;
        wide.push_back(v);
        // The same bits read at the other width: a subnormal double beside the float.
        narrow.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(r % 700) | 0x3F800000u));
        // Widening the float's 32 bits with zeros leaves the exponent of the double at zero, which
        // makes it subnormal. A store of texts looked up by bits alone would give one width the
        // text of the other.
        wide.push_back(std::bit_cast<double>(std::uint64_t{std::bit_cast<std::uint32_t>(narrow.back())}));
    }
    JsonWriter one_by_one(JsonWriter::Layout::Compact), at_once(JsonWriter::Layout::Compact);
    // The second round repeats every value after the writer has already met it. The arrays follow
    // one another at the top level, so the text isn't a single document; what counts is that both
    // writers agree.
    for (int round = 0; round < 2; ++round) {
        at_once.numbers(std::span<const double>(wide));
        at_once.numbers(std::span<const float>(narrow));
        one_by_one.begin_array();
        for (double v : wide) one_by_one.number(v);
        one_by_one.end_array();
        one_by_one.begin_array();
        for (float v : narrow) one_by_one.number(v);
        one_by_one.end_array();
    }
    EXPECT_EQ(at_once.text(), one_by_one.text());
}

TEST(JsonWriter, StringEscapes) {
    std::string out;
    append_json_string(out, std::string("q\"b\\ \b\t\n\f\r\x01\x1f/\xc3\xa9", 15));
    EXPECT_EQ(out, "\"q\\\"b\\\\ \\b\\t\\n\\f\\r\\u0001\\u001f/\xc3\xa9\"");
}

// Reads any one value and the end of the text.
std::string read_any(std::string_view text) {
    JsonReader r(text);
    // skip_value checks the syntax of one value without keeping it, and finish then allows nothing
    // but whitespace. The && stops at the first failure, so the message is that of the call that
    // failed.
    return r.skip_value() && r.finish() ? std::string("ok") : r.error_text();
}

TEST(JsonReader, SyntaxErrorsWithTheirPositions) {
    // Positions: the line from 1 and the bytes of that line consumed when the
    // reader stopped, the offending byte included.
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        {R"({"a")", "EOF while parsing an object at line 1 column 4"},
        {R"("abc)", "EOF while parsing a string at line 1 column 4"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"x", "expected value at line 1 column 1"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{a:2}", "expected `\"` at line 1 column 2"},
        {R"("\x")", "invalid escape at line 1 column 3"},
        {R"("\u12G4")", "invalid escape at line 1 column 6"},
        {R"("\u12")", "unexpected end of hex escape at line 1 column 6"},
        {R"("\uDC00")", "invalid unicode code point at line 1 column 7"},
        {R"("\uD800x")", "lone leading surrogate in hex escape at line 1 column 8"},
        {R"("\uD800\u0041")", "invalid unicode code point at line 1 column 13"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"01", "invalid number at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"1e400", "number out of range at line 1 column 5"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"\n\n  x", "expected value at line 3 column 3"},
        {"[\n  1\n]\n", "ok"},
        {R"({"k":[true,false,null,-1.5e-3,"\ud83d\ude00\n"]})", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_any(c.text), c.error) << c.text;
}

TEST(JsonReader, NestingLimitCountsSkippedValues) {
    // 127 open brackets are accepted, and the 128th is refused at its own column.
    EXPECT_EQ(read_any(std::string(127, '[') + std::string(127, ']')), "ok");
    EXPECT_EQ(read_any(std::string(128, '[') + std::string(128, ']')),
              "recursion limit exceeded at line 1 column 128");
    std::string objects;
    for (int i = 0; i < 128; ++i) objects += "{\"a\":";
    // Each repeated piece is 5 bytes, so the 128th brace is byte 127 * 5 + 1 = 636. The objects
    // are never closed, which shows that the limit is reported before the end of the text is
    // reached.
    EXPECT_EQ(read_any(objects), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonReader, NumbersAtEachWidth) {
    // The caller gives both the largest allowed value and the type name for the message, so one
    // function reads several widths.
    auto u = [](std::string_view text, std::uint64_t max, std::string_view name) {
        JsonReader r(text);
        std::uint64_t v = 0;
        return r.read_u64(v, max, name) ? std::to_string(v) : r.error_text();
    };
    EXPECT_EQ(u("255", 255, "u8"), "255");
    EXPECT_EQ(u("300", 255, "u8"), "invalid value: integer `300`, expected u8 at line 1 column 3");
    EXPECT_EQ(u("-1", 0xffffffff, "u32"), "invalid value: integer `-1`, expected u32 at line 1 column 2");
    EXPECT_EQ(u("1.5", 0xffffffff, "u32"), "invalid type: floating point `1.5`, expected u32 at line 1 column 3");
    // A number written with a fraction is refused for an integer field even when the fraction is
    // zero.
    EXPECT_EQ(u("5.0", 0xffffffff, "u32"), "invalid type: floating point `5.0`, expected u32 at line 1 column 3");
    EXPECT_EQ(u("\"5\"", 0xffffffff, "u32"), "invalid type: string \"5\", expected u32 at line 1 column 3");
    EXPECT_EQ(u("[5]", 0xffffffff, "u32"), "invalid type: sequence, expected u32 at line 1 column 1");
    EXPECT_EQ(u("{}", 0xffffffff, "u32"), "invalid type: map, expected u32 at line 1 column 1");
    EXPECT_EQ(u("18446744073709551615", ~0ULL, "u64"), "18446744073709551615");
    // One more than the largest 64-bit integer no longer counts as an integer. It is taken as a
    // floating point number, so the error is about the type and not the range.
    EXPECT_EQ(u("18446744073709551616", ~0ULL, "u64"),
              "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 20");

    JsonReader null_f64("null");
    double d = 0.0;
    // The writer turns NaN and infinity into null, but a float field doesn't accept null, so such
    // a value can be written and not read back.
    EXPECT_FALSE(null_f64.read_f64(d));
    EXPECT_EQ(null_f64.error_text(), "invalid type: null, expected f64 at line 1 column 4");
    // 1e39 fits a double but not a float, and is refused instead of becoming infinity.
    JsonReader big_f32("1e39");
    float f = 0.0f;
    EXPECT_FALSE(big_f32.read_f32(f));
    EXPECT_EQ(big_f32.error_text(), "invalid value: floating point `1e+39`, expected f32 at line 1 column 4");
    JsonReader tiny("-1e-400");
    EXPECT_TRUE(tiny.read_f64(d));
    // A number too small for a double reads as zero with its sign kept, while one too large is an
    // error. The sign check matters because d was 0.0 before the read.
    EXPECT_TRUE(std::signbit(d) && d == 0.0);
    JsonReader integral("7");
    EXPECT_TRUE(integral.read_f32(f));
    EXPECT_EQ(f, 7.0f);
    // A 32-bit field rounds the text once, at its own width.
    JsonReader once("1.00000005960464477539062500000000001");
    EXPECT_TRUE(once.read_f32(f));
    // The text lies just above the midpoint between 1.0 and the next float. Rounded to a double
    // first it would land exactly on that midpoint, and the second rounding, to even, would give
    // 1.0.
    EXPECT_EQ(f, std::nextafter(1.0f, 2.0f));
    JsonReader flag("0");
    bool b = false;
    EXPECT_FALSE(flag.read_bool(b));
    EXPECT_EQ(flag.error_text(), "invalid type: integer `0`, expected a boolean at line 1 column 1");
}

TEST(JsonReader, StringsDecodeEscapes) {
    JsonReader r(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
    std::string s;
    ASSERT_TRUE(r.read_string(s)) << r.error_text();
    // The two escapes d83d and de00 form one surrogate pair, code point U+1F600, which takes four
    // UTF-8 bytes; 00e9 takes two. The escaped slash becomes a plain one.
    EXPECT_EQ(s, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(JsonValue, SortedKeysReplacementAndWidenedFloats) {
    JsonValue v = JsonValue::object();
    v.set("b", JsonValue::uint(1));
    // The value stores the float widened to a double, so its text shows the digits of the double
    // nearest to 0.1f and not the short "0.1" the writer gives for a float.
    v.set("a", JsonValue::number(0.1f));
    v.set("c", JsonValue::number(std::nan("")));
    // Setting a key again replaces its value and leaves a single entry. The output follows key
    // order, so "a" comes first although "b" was set earlier.
    v.set("b", JsonValue::string("x"));
    JsonValue list = JsonValue::array();
    list.push(JsonValue::boolean(false));
    v.set("d", list);
    EXPECT_EQ(v.compact(), R"({"a":0.10000000149011612,"b":"x","c":null,"d":[false]})");
    EXPECT_EQ(JsonValue::object().pretty(), "{}");
}

TEST(JsonCodec, SignedIntegersWithinTheirWidth) {
    const auto compact = [](auto v) { return to_json_text(v, JsonWriter::Layout::Compact); };
    EXPECT_EQ(compact(std::int8_t{-1}), "-1");
    EXPECT_EQ(compact(std::int8_t{127}), "127");
    // The magnitude of this number, 2^63, doesn't fit a signed 64-bit integer, so negating it to
    // print the digits would overflow.
    EXPECT_EQ(compact(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(compact(std::vector<std::int16_t>{-2, 0, 3}), "[-2,0,3]");
    // An in-memory value keeps a negative integer as a parsed one does.
    EXPECT_EQ(to_json_value(std::int32_t{-3}), JsonValue::number(-3.0));
    // A signed value that isn't negative is held in the same form as an unsigned one, and so
    // equals it.
    EXPECT_EQ(to_json_value(std::int32_t{3}), JsonValue::uint(3));

    // Uses the error's text field, which holds the message and position without the
    // "serialization: " prefix that appears in fully rendered errors.
    const auto i8 = [](std::string_view text) {
        const Result<std::int8_t> v = from_json_text<std::int8_t>(text);
        return v ? std::to_string(*v) : v.error().text;
    };
    EXPECT_EQ(i8("-128"), "-128");
    EXPECT_EQ(i8("127"), "127");
    EXPECT_EQ(i8("128"), "invalid value: integer `128`, expected i8 at line 1 column 3");
    EXPECT_EQ(i8("-129"), "invalid value: integer `-129`, expected i8 at line 1 column 4");
    EXPECT_EQ(i8("-1.0"), "invalid type: floating point `-1.0`, expected i8 at line 1 column 4");
    EXPECT_EQ(i8("\"1\""), "invalid type: string \"1\", expected i8 at line 1 column 3");
    const Result<std::int64_t> low = from_json_text<std::int64_t>("-9223372036854775808");
    ASSERT_TRUE(low);
    EXPECT_EQ(*low, std::numeric_limits<std::int64_t>::min());
    // This is 2^63, one past the largest signed 64-bit value, although an unsigned 64-bit field
    // could hold it.
    EXPECT_FALSE(from_json_text<std::int64_t>("9223372036854775808"));
}

// The parallel list writes the serial list's text, byte for byte, at any
// thread count and layout, wherever it sits in the document.
struct TwoLists {
    // The first list changes from case to case, and the second stays at 50 rows, so a list of any
    // size is followed by a large one.
    std::vector<std::vector<double>> a, b;
};
using Rows = std::vector<std::vector<double>>;
// Both field arrays use the same keys in the same order and differ only in the codec. Any
// difference in the output therefore comes from the parallel list.
constexpr FieldDesc<TwoLists> kSerialFields[] = {field<&TwoLists::a>("a"), field<&TwoLists::b>("b")};
constexpr FieldDesc<TwoLists> kParallelFields[] = {field<&TwoLists::a, ParallelListCodec<std::vector<double>>>("a"),
                                                   field<&TwoLists::b, ParallelListCodec<std::vector<double>>>("b")};
constexpr RecordDesc<TwoLists> kSerial{"struct TwoLists", "struct TwoLists with 2 elements", kSerialFields};
constexpr RecordDesc<TwoLists> kParallel{"struct TwoLists", "struct TwoLists with 2 elements", kParallelFields};

TEST(JsonCodec, ParallelListWritesTheSerialText) {
    Rows many;
    // Row i has i % 7 elements, each 0.25 * i, so lengths run from 0 to 6: row 7 is empty and row
    // 8 holds the single number 2.0. A row written out of its place would change the text.
    for (std::size_t i = 0; i < 50; ++i) many.push_back(std::vector<double>(i % 7, 0.25 * static_cast<double>(i)));
    // Covers no rows, one row, only empty rows, an empty row before a filled one, and many rows.
    const Rows cases[] = {{}, {{1.5}}, {{}, {}}, {{}, {2.0, 3.0}}, many};
    for (const Rows& rows : cases) {
        const TwoLists rec{rows, many};
        for (auto layout : {JsonWriter::Layout::Pretty, JsonWriter::Layout::Compact}) {
            JsonWriter serial(layout);
            // The serial text serves as the reference for both thread counts of this layout.
            write_record(serial, rec, kSerial);
            for (int threads : {1, 8}) {
                // Work run through execute is limited to the arena's concurrency, so the same
                // write is made with one thread and with up to eight.
                tbb::task_arena arena(threads);
                const std::string text = arena.execute([&] {
                    JsonWriter w(layout);
                    write_record(w, rec, kParallel);
                    return w.take();
                });
                EXPECT_EQ(text, serial.text()) << rows.size() << " rows, " << threads << " threads";
            }
        }
        // In the Value layout the list builds in-memory values in place of text, so the parallel
        // codec must also match the serial one there. This part runs outside the arenas above.
        JsonWriter serial_value(JsonWriter::Layout::Value), value(JsonWriter::Layout::Value);
        write_record(serial_value, rec, kSerial);
        write_record(value, rec, kParallel);
        EXPECT_EQ(value.take_value(), serial_value.take_value());
    }
}

}  // namespace serialize_json_test
}  // namespace quorvel

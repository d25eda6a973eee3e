/*
 * Checks that values are written as Python literals, comparing the text appended for
 * floating-point numbers, integers, booleans, optionals and strings with what repr prints.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "python/support/literal.hpp"

namespace module_literal_test {

using namespace qpy;

namespace {

// Starts from an empty string because append_literal adds to its output argument instead of
// returning text.
template <class T>
std::string literal(const T& v) {
    std::string out;
    append_literal(out, v);
    return out;
}

}  // namespace

// Each expected text is what Python's repr prints for the same value.
TEST(ModuleLiteral, DoublesAsReprPrintsThem) {
    struct Case {
        double v;
        const char* text;
    };
    // Fixed notation covers decimal exponents from -4 to 15, so 1e15 is written out and 1e16 is
    // not, and 0.0001 stays fixed while 1e-5 does not. Whole numbers in fixed form gain .0 to
    // remain floats in Python, and exponents have a sign and at least two digits.
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {0.05, "0.05"},
        {1.5, "1.5"},
        {-2.25, "-2.25"},
        {2000000.0, "2000000.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e17, "1.5e+17"},
        {1e100, "1e+100"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {1e-5, "1e-05"},
        {-2.5e-7, "-2.5e-07"},
        {0.1 + 0.2, "0.30000000000000004"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    // Comparing text also covers nan, which equals nothing as a number, and -0.0, which equals
    // 0.0.
    for (const Case& c : cases) EXPECT_EQ(literal(c.v), c.text) << c.text;
}

// A 32-bit value prints its own shortest digits, not those of its widening.
TEST(ModuleLiteral, FloatsAtTheirOwnWidth) {
    EXPECT_EQ(literal(0.001f), "0.001");
    EXPECT_EQ(literal(1.0f), "1.0");
    EXPECT_EQ(literal(0.1f), "0.1");
    EXPECT_EQ(literal(16777216.0f), "16777216.0");
    EXPECT_EQ(literal(1e-5f), "1e-05");
    // Widening first exposes the rounding error of the 32-bit value, so the overload must be
    // chosen before any conversion to double.
    EXPECT_EQ(literal(static_cast<double>(0.001f)), "0.0010000000474974513");
}

TEST(ModuleLiteral, IntegersBoolsAndNone) {
    // An 8-bit integer must print as a number, not as the character with that code.
    EXPECT_EQ(literal(std::uint8_t{3}), "3");
    EXPECT_EQ(literal(std::uint64_t{2000000}), "2000000");
    EXPECT_EQ(literal(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(literal(std::int64_t{-7}), "-7");
    EXPECT_EQ(literal(true), "True");
    EXPECT_EQ(literal(false), "False");
    EXPECT_EQ(literal(std::optional<double>{}), "None");
    EXPECT_EQ(literal(std::optional<double>{0.5}), "0.5");
    // An empty optional prints None without quotes, whatever type it would hold.
    EXPECT_EQ(literal(std::optional<std::string>{}), "None");
}

TEST(ModuleLiteral, StringsQuotedAsReprQuotesThem) {
    EXPECT_EQ(literal(std::string("auto")), "'auto'");
    // Double quotes are used only when the text has a single quote and no double quote. With both
    // present, single quotes stay and the inner single quote is escaped.
    EXPECT_EQ(literal(std::string("it's")), "\"it's\"");
    EXPECT_EQ(literal(std::string("a'b\"c")), "'a\\'b\"c'");
    EXPECT_EQ(literal(std::string("x\\y\n\t\x01")), "'x\\\\y\\n\\t\\x01'");
    // These two bytes are one printable UTF-8 character, so they pass through unescaped, unlike
    // the control byte above.
    EXPECT_EQ(literal(std::string("\xc3\xa9")), "'\xc3\xa9'");
}

}  // namespace module_literal_test

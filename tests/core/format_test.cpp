/*
 * Pins the exact text of the number formatters, the debug quoting and the pattern-based format
 * function. The tests share no state and compare whole strings, so any change in digits, signs or
 * escapes shows up.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/format.hpp"

namespace format_test {

using namespace quorvel;

TEST(Format, FloatsAreShortestPlainDecimalAtTheirOwnWidth) {
    const float inf = std::numeric_limits<float>::infinity();
    // The float 16777217 (2^24 + 1) has no 32-bit representation and rounds to 16777216 before
    // formatting. Comparing text also lets NaN and -0 be checked, which == on floats could not do.
    const std::pair<float, const char*> f32[] = {
        {1.0f, "1"},        {-1.0f, "-1"},      {0.5f, "0.5"},         {0.1f, "0.1"},
        {0.0625f, "0.0625"}, {-0.0f, "-0"},      {0.0f, "0"},           {1e-7f, "0.0000001"},
        {1e10f, "10000000000"}, {NAN, "NaN"},    {inf, "inf"},          {-inf, "-inf"},
        {16777217.0f, "16777216"}, {3.4028235e38f, "340282350000000000000000000000000000000"},
    };
    for (auto [v, text] : f32) EXPECT_EQ(format_float(v), text) << text;
    // A 32-bit value prints as 32-bit, not with the digits of its widening.
    EXPECT_EQ(format_float(0.1f), "0.1");
    EXPECT_EQ(format_float(static_cast<double>(0.1f)), "0.10000000149011612");
    // The 1 stands at the 300th decimal place, after 299 zeros, since no exponent is used.
    EXPECT_EQ(format_float(1e-300), std::string("0.") + std::string(299, '0') + "1");
    EXPECT_EQ(format_float(123456789.125), "123456789.125");
}

TEST(Format, FixedDecimalsAndDebugText) {
    EXPECT_EQ(format_fixed(1.005, 2), "1.00");  // 1.005 is below the tie in binary
    EXPECT_EQ(format_fixed(0.125, 2), "0.12");   // exact tie rounds to even
    EXPECT_EQ(format_fixed(2.0, 4), "2.0000");
    EXPECT_EQ(format_fixed(NAN, 2), "NaN");
    EXPECT_EQ(format_scientific(-0.0015), "-1.5e-3");
    EXPECT_EQ(format_scientific(2.0), "2e0");
    EXPECT_EQ(format_scientific(123.25), "1.2325e2");
    EXPECT_EQ(format_scientific(-INFINITY), "-inf");
    EXPECT_EQ(format_debug("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
}

TEST(Format, Patterns) {
    EXPECT_EQ(format("grid {} n_bins must be in 1..=255, got {}", 3u, std::uint16_t{256}),
              "grid 3 n_bins must be in 1..=255, got 256");
    EXPECT_EQ(format("x {:.2}s y {}", 1.23456, -2.5f), "x 1.23s y -2.5");
    EXPECT_EQ(format("mode {:?}", std::string("au\"to")), "mode \"au\\\"to\"");
    // An 8-bit integer must print as a number, not as a character.
    EXPECT_EQ(format("{} and {}", "text", std::uint8_t{7}), "text and 7");
    EXPECT_EQ(format("braces {{}} {}", true), "braces {} true");
    // A placeholder with no argument left stays in the text as it is.
    EXPECT_EQ(format("missing {} {}", 1), "missing 1 {}");
    EXPECT_EQ(format("{}", std::int64_t{-5}), "-5");
}

}  // namespace format_test

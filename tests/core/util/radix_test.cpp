/*
 * Compares radix_sort with the standard library's sorts on seeded pseudo-random data, once with
 * 32-bit keys taken from pairs and once with 64-bit keys made from doubles.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/util/radix.hpp"
#include "core/util/rng.hpp"

namespace util_radix_test {

using namespace quorvel;

// Both key widths, below and above the insertion-sort cut, with many equal
// keys: the order is the stable sort's, element for element.
TEST(Radix, MatchesStableSortForBothKeyWidths) {
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{50}, std::size_t{70000}}) {
        SCOPED_TRACE(n);
        Pcg64 rng = qm_rng(5, 1, 0, 0);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs(n);
        std::vector<double> values(n);
        for (std::size_t i = 0; i < n; ++i) {
            // At most 1000 distinct keys, all with their low 20 bits zero, so 70000 items must tie
            // often. The second member is the starting index, which exposes any swap of equal
            // keys.
            pairs[i] = {static_cast<std::uint32_t>(rng.next_u64() % 1000) << 20, static_cast<std::uint32_t>(i)};
            // The values are positive, and for positive doubles the bit patterns, read as unsigned
            // integers, sort in numeric order.
            values[i] = 1e-12 + uniform_unit(rng) * 1e6;
        }
        auto want_pairs = pairs;
        std::stable_sort(want_pairs.begin(), want_pairs.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::pair<std::uint32_t, std::uint32_t>> tmp;
        ASSERT_TRUE(radix_sort(pairs, tmp, [](const auto& p) { return p.first; }, "pairs"));
        EXPECT_EQ(pairs, want_pairs);

        auto want_values = values;
        // Equal doubles here are indistinguishable, so an unstable sort is enough for the
        // reference.
        std::sort(want_values.begin(), want_values.end());
        std::vector<double> scratch;
        ASSERT_TRUE(radix_sort(values, scratch, [](double x) { return std::bit_cast<std::uint64_t>(x); }, "values"));
        EXPECT_EQ(values, want_values);
    }
}

}  // namespace util_radix_test

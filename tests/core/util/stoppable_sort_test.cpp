#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/util/cancel.hpp"
#include "core/util/rng.hpp"
#include "core/util/stoppable_sort.hpp"

namespace util_stoppable_sort_test {

using namespace quorvel;

namespace {

// Keys with many ties, each item tagged with its first position, so that an
// order that moved two equal keys shows.
std::vector<std::pair<int, std::size_t>> tied_items(std::size_t n, std::uint64_t seed) {
    std::vector<std::pair<int, std::size_t>> items(n);
    for (std::size_t i = 0; i < n; ++i) items[i] = {static_cast<int>(splitmix64_mix(seed + i) % 17), i};
    return items;
}

bool by_key(const std::pair<int, std::size_t>& a, const std::pair<int, std::size_t>& b) { return a.first < b.first; }

}  // namespace

// Whatever the run length, the order is std::stable_sort's, item for item:
// runs that divide the list, runs that leave a short last one, a list of one
// run, and lists too short to sort.
TEST(StoppableSort, GivesTheStableSortsOrder) {
    for (std::size_t n : {0u, 1u, 2u, 5u, 64u, 1000u, 4097u}) {
        for (std::size_t run : {1u, 2u, 3u, 7u, 64u, 100000u}) {
            auto items = tied_items(n, 17 * n + run);
            auto expected = items;
            std::stable_sort(expected.begin(), expected.end(), by_key);
            ASSERT_TRUE(stoppable_stable_sort(items, by_key, run).has_value());
            EXPECT_EQ(items, expected) << n << " items in runs of " << run;
        }
    }
}

TEST(StoppableSort, StopsOnARaisedFlag) {
    CancelFlag flag{true};
    CancelScope scope(&flag);
    for (std::size_t run : {8u, 100000u}) {
        auto items = tied_items(1000, 3);
        auto r = stoppable_stable_sort(items, by_key, run);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, ErrorKind::Interrupted);
    }
}

}  // namespace util_stoppable_sort_test

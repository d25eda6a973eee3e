/*
 * Checks the cost of merging two key-ordered groups against hand-worked sums, for lists of equal
 * and of very unequal length.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/banding/cut_merge.hpp"

namespace banding_cut_merge_test {

using namespace quorvel::banding;

TEST(BandingCuts, MergeCostCountsSharedKeysOnly) {
    const std::vector<Group> a{{1, 1.0, 2.0}, {5, 2.0, 2.0}}, b{{1, 1.0, 4.0}, {7, 1.0, 9.0}};
    // Key 1: 4 + 16 - 36 / 2 = 2.
    EXPECT_DOUBLE_EQ(merge_cost(a, b), 2.0);
    std::vector<Group> longb;
    // Only key 5 is shared with the single-key list below: 1 + 9 - 4 * 4 / 2 = 2.
    for (unsigned k = 0; k < 100; ++k) longb.push_back({k, 1.0, k == 5 ? 3.0 : 0.0});
    const std::vector<Group> one{{5, 1.0, 1.0}};
    EXPECT_DOUBLE_EQ(merge_cost(one, longb), 1.0 + 9.0 - 8.0);  // binary-search path
    // Key 5 is shared but weighs 0 here, so it must add exactly 0 instead of dividing by that
    // weight.
    const std::vector<Group> zero{{5, 0.0, 1.0}};
    EXPECT_EQ(merge_cost(zero, longb), 0.0);
}

}  // namespace banding_cut_merge_test

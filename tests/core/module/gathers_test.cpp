/*
 * Checks the helpers that pick values by a list of row numbers, which keep the list's order and
 * repeats and return an error for a row past the end.
 */
#include <gtest/gtest.h>

#include "python/support/gathers.hpp"

namespace module_gathers_test {

using namespace qpy;

TEST(ModuleGathers, RowsInListOrderWithRepeats) {
    const std::vector<std::size_t> rows{2, 0, 2};
    const std::vector<float> f{1.0f, 2.0f, 3.0f};
    EXPECT_EQ(*gather_f32(f, rows), (std::vector<float>{3.0f, 1.0f, 3.0f}));
    const std::vector<std::string> s{"a", "b", "c"};
    EXPECT_EQ(*gather_str(s, rows), (std::vector<std::string>{"c", "a", "c"}));
    EXPECT_EQ(*gather_bool({true, false, false}, rows), (std::vector<bool>{false, true, false}));
    const std::vector<std::uint32_t> g{7, 8, 9};
    EXPECT_EQ(*gather_groups(g, rows), (std::vector<std::uint32_t>{9, 7, 9}));
    // An empty row list is valid and gives an empty result, even when the source is empty too.
    EXPECT_TRUE(gather_f32({}, {})->empty());
}

TEST(ModuleGathers, RowPastTheEnd) {
    // Row 0 is valid and row 5 is not, so one bad row fails the whole gather and is named in the
    // message.
    const std::vector<std::size_t> rows{0, 5};
    const std::vector<float> f{1.0f, 2.0f, 3.0f};
    EXPECT_EQ(gather_f32(f, rows).error().render(), "internal bug: fold gather row 5 out of range (len 3)");
    EXPECT_EQ(gather_bool({true, true, true}, rows).error().render(),
              "internal bug: fold gather row 5 out of range (len 3)");
    const std::vector<std::uint32_t> g{1, 2, 3};
    // Group gathers report a shape mismatch naming bag_groups, while the float and bool gathers
    // report an internal bug.
    EXPECT_EQ(gather_groups(g, rows).error().render(), "shape mismatch: bag_groups len 3 has no row 5");
}

}  // namespace module_gathers_test

/*
 * Exercises oblivious trees, where each level tests one axis and sets one bit of the leaf index,
 * from construction to lookup. Trees come from a checked build with provenance, from a second
 * build that gets an explicit depth and no provenance, or are assembled by hand to reach the
 * lookup guards. Lookup is then tried over a whole row of bins and over one column view per level,
 * and both must land in the same leaf. Failures come back as error values, so the tests compare
 * kind and text.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/model/tree.hpp"

namespace model_tree_test {

using namespace quorvel;

namespace {

// Axes 0 and 1 numeric (raw 0, 1); axes 2..4 channels of categorical raw 5.
const std::vector<AxisProvenance> kProv = {
    {FeatureId{0}, AxisKind::numeric()},
    {FeatureId{1}, AxisKind::numeric()},
    {FeatureId{5}, AxisKind::categorical(TsEncodingId{0})},
    {FeatureId{5}, AxisKind::categorical(TsEncodingId{1})},
    {FeatureId{5}, AxisKind::categorical(TsEncodingId{2})},
};

// Slot i holds 10 + i, so a looked-up value names the slot it came from: 10 is slot 0 and 13 is
// slot 3. No slot holds zero, which keeps a real read distinct from a zero-filled one.
std::vector<float> slots(std::size_t n) {
    std::vector<float> v(n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) v[i] = 10.0f + static_cast<float>(i);
    return v;
}

}  // namespace

TEST(TreeTest, TryNewChecks) {
    struct Case {
        std::vector<Split> splits;
        std::size_t leaves;
        ErrorKind kind;  // InternalBug with empty text: accepted
        const char* message;
    };
    // 512 leaves is the right count for depth 9, so the leaf count cannot be what rejects this
    // tree.
    const std::vector<Split> nine(9, Split{99, 1, false});  // bad axes: depth checked first
    // A tree needs 2^depth leaf slots but at least 8, so depth 2 wants 8 rather than 4, and depth
    // 4 wants 16. The count must match exactly: 16 slots at depth 2 are refused just as 4 are.
    // Axis 5 is the first index past the five provenance entries.
    const Case cases[] = {
        {{}, 8, ErrorKind::InvariantViolated, ""},
        {nine, 512, ErrorKind::InvariantViolated, ""},
        {{{0, 1, false}, {5, 1, false}}, 8, ErrorKind::InternalBug, "split axis 5 absent from provenance"},
        {{{0, 1, false}, {1, 2, true}}, 4, ErrorKind::ShapeMismatch, "tree at depth 2 needs 8 leaf slots, got 4"},
        {{{0, 1, false}, {1, 2, true}}, 16, ErrorKind::ShapeMismatch, "tree at depth 2 needs 8 leaf slots, got 16"},
        {{{0, 1, false}, {1, 2, true}, {0, 3, false}, {2, 1, false}}, 8, ErrorKind::ShapeMismatch,
         "tree at depth 4 needs 16 leaf slots, got 8"},
    };
    for (const Case& c : cases) {
        auto t = ObliviousTree::try_new(c.splits, slots(c.leaves), kProv);
        ASSERT_FALSE(t.has_value()) << c.message;
        EXPECT_EQ(t.error().kind, c.kind);
        // Budget failures are identified by their invariant instead of a message, which is why
        // those cases leave the text empty.
        if (c.kind == ErrorKind::InvariantViolated)
            EXPECT_EQ(t.error().invariant, Invariant::FeatureBudget);
        else
            EXPECT_EQ(t.error().text, c.message);
    }
    // Accepted: three levels on one axis (one raw feature); depth 1 and 3
    // with 8 slots; channels of one categorical feature; depth 8.
    const std::vector<std::vector<Split>> ok = {
        {{0, 1, false}, {0, 2, false}, {0, 3, true}},
        {{1, 4, false}},
        {{2, 1, false}, {3, 1, false}, {4, 1, false}},
        std::vector<Split>(8, Split{1, 7, true}),
    };
    for (const auto& s : ok) {
        // The slot count is derived from the depth, so depths 1 and 3 both ask for 8 slots and
        // depth 8 asks for 256.
        auto t = ObliviousTree::try_new(s, slots(ObliviousTree::slot_count(s.size())), kProv);
        ASSERT_TRUE(t.has_value()) << t.error().render();
        EXPECT_EQ(t->depth, s.size());
        EXPECT_EQ(t->splits, s);
    }
}

TEST(TreeTest, LeafIndexRule) {
    // Level 0 on axis 1 (bins 1..=3 left, missing right); level 1 on axis 0
    // (bins 1..=255 left, missing left). Level 0 is the low bit.
    std::vector<float> leaves = {1, 2, 3, 4, 0, 0, 0, 0};
    // Only the first four slots are non-zero, because two levels can form no index above 3; the
    // other four are padding up to the minimum of 8.
    auto t = ObliviousTree::try_new({{1, 3, false}, {0, 255, true}}, leaves, kProv);
    ASSERT_TRUE(t.has_value());
    ASSERT_EQ(t->leaves.size(), 8u);
    struct Case {
        std::uint8_t axis0, axis1;
        float value;
    };
    // The index is bit0 + 2 * bit1, where a bit is set when the row goes left. For bins {1, 4},
    // level 0 fails since 4 > 3 and level 1 passes, giving index 2 and value 3. Bin 0 means
    // missing and is decided by missing_left alone, not by comparing 0 with bin_le.
    const Case cases[] = {
        {1, 3, 4},    // bin == bin_le sets both bits
        {1, 4, 3},    // bin_le + 1 clears level 0
        {1, 0, 3},    // missing, not missing_left: cleared
        {0, 1, 4},    // missing with missing_left set, even at bin_le 255
        {255, 2, 4},
        {0, 0, 3},
    };
    for (const Case& c : cases) {
        // The third bin belongs to axis 2, which this tree does not test; a row may be longer than
        // the tree needs.
        const std::vector<std::uint8_t> row = {c.axis0, c.axis1, 9};
        auto v = t->lookup(row);
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(*v, c.value) << int(c.axis0) << "," << int(c.axis1);
    }
    // bin 0 with missing_left false never satisfies a test, even at bin_le 255.
    auto t2 = ObliviousTree::try_new({{0, 255, false}}, slots(8), kProv);
    // One bin is enough here because the only split reads axis 0. A failed test gives index 0 and
    // value 10; a passed one gives index 1 and value 11.
    EXPECT_EQ(*t2->lookup(std::vector<std::uint8_t>{0}), 10.0f);
    EXPECT_EQ(*t2->lookup(std::vector<std::uint8_t>{255}), 11.0f);

    // A depth-2 tree only ever reads slots 0..3, whatever the bins.
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; b += 5) {
            const std::vector<std::uint8_t> row = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)};
            const float v = *t->lookup(row);
            // Slots 4..7 hold 0, so a non-zero value proves that the read stayed within the first
            // four.
            EXPECT_NE(v, 0.0f);
        }

    // This row has axis 0 but lacks axis 1, which level 0 tests, so the lookup must report the
    // missing axis by number.
    auto short_row = t->lookup(std::vector<std::uint8_t>{1});
    ASSERT_FALSE(short_row.has_value());
    EXPECT_EQ(short_row.error().kind, ErrorKind::ShapeMismatch);
    EXPECT_EQ(short_row.error().text, "row has no axis 1 for tree lookup");

    // A hand-assembled record whose slots are too few is caught, not read.
    ObliviousTree broken{{{0, 1, false}, {0, 1, false}, {0, 1, false}}, {1, 2, 3, 4}, 3};
    auto esc = broken.lookup(std::vector<std::uint8_t>{1});
    ASSERT_FALSE(esc.has_value());
    EXPECT_EQ(esc.error().kind, ErrorKind::InternalBug);
    EXPECT_EQ(esc.error().text, "oblivious leaf index 7 escaped 0..4");
}

TEST(TreeTest, FinishObliviousTreeCheckOrder) {
    struct Case {
        std::size_t n_splits, n_leaves;
        std::uint8_t depth;
        const char* message;  // nullptr: accepted
    };
    // Some rows break two rules to fix which one is reported. With depth 3, two splits and three
    // leaves, the split count wins over the leaf count; with depth 9 and one leaf, the depth range
    // wins. The 8-slot minimum holds here too, so depth 2 with four leaves is refused.
    const Case cases[] = {
        {0, 8, 0, "oblivious tree depth 0 outside 1..=8"},
        {2, 3, 3, "oblivious tree depth 3 != splits len 2"},
        {9, 1, 9, "oblivious tree depth 9 outside 1..=8"},
        {2, 4, 2, "oblivious tree at depth 2 needs 8 leaf slots, got 4"},
        {5, 16, 5, "oblivious tree at depth 5 needs 32 leaf slots, got 16"},
        {2, 8, 2, nullptr},
        {8, 256, 8, nullptr},
    };
    for (const Case& c : cases) {
        // Axes far outside any provenance: not this check's concern.
        auto t = finish_oblivious_tree(std::vector<Split>(c.n_splits, Split{1000, 1, false}),
                                       std::vector<float>(c.n_leaves, 0.5f), c.depth);
        if (c.message == nullptr) {
            ASSERT_TRUE(t.has_value());
            EXPECT_EQ(t->depth, c.depth);
            EXPECT_EQ(t->leaves.size(), c.n_leaves);
        } else {
            ASSERT_FALSE(t.has_value()) << c.message;
            EXPECT_EQ(t.error().kind, ErrorKind::Serialization);
            EXPECT_EQ(t.error().text, c.message);
        }
    }
}

TEST(TreeTest, DistinctRawCount) {
    EXPECT_EQ(distinct_raw_count({}, kProv), 0u);
    // Axes 9 and 17 have no provenance entry and add nothing to the count. Axis 0 appears twice
    // and counts once.
    const std::vector<Split> s = {{2, 1, false}, {0, 1, false}, {4, 1, false}, {9, 1, false}, {0, 2, true},
                                  {3, 1, false}, {17, 1, false}};
    EXPECT_EQ(distinct_raw_count(s, kProv), 2u);  // raw 5 (three channels) and raw 0
    EXPECT_EQ(distinct_raw_count(s, {}), 0u);
}

TEST(TreeTest, ColumnLookupsAgreeWithRowLookups) {
    // Four axes of 6 rows; a depth-3 tree over axes 3, 0, 3.
    const std::vector<std::vector<std::uint8_t>> cols = {
        {0, 1, 2, 3, 4, 5}, {1, 1, 1, 1, 1, 1}, {9, 9, 9, 9, 9, 9}, {5, 4, 3, 2, 1, 0}};
    const std::vector<AxisProvenance> prov(4, {FeatureId{0}, AxisKind::numeric()});
    // Level 0 sends missing left and level 2 does not, though both test axis 3, so a missing bin
    // there must set one bit and clear the other.
    auto t = ObliviousTree::try_new({{3, 2, true}, {0, 3, false}, {3, 4, false}}, slots(8), prov);
    ASSERT_TRUE(t.has_value());
    // Views are ordered by split level, not by axis: they cover columns 3, 0 and 3, and the
    // untested columns 1 and 2 are left out. They borrow from cols, which must outlive them.
    auto views = tree_split_columns(t->splits, cols);
    ASSERT_TRUE(views.has_value());
    ASSERT_EQ(views->size(), 3u);
    EXPECT_EQ((*views)[0].data(), cols[3].data());  // views, not copies
    for (std::size_t r = 0; r < 6; ++r) {
        std::vector<std::uint8_t> row;
        for (const auto& c : cols) row.push_back(c[r]);
        auto idx = tree_leaf_index_for_row_with_columns(t->splits, *views, r);
        auto v = tree_value_for_row_with_columns(*t, *views, r);
        ASSERT_TRUE(idx.has_value());
        ASSERT_TRUE(v.has_value());
        // The row lookup picks bins by axis while the column lookup picks them by level, so
        // agreement shows that the views line up with the splits.
        EXPECT_EQ(*v, *t->lookup(row));
        EXPECT_EQ(*v, t->leaves[*idx]);
    }
    // Level bits per row (level 0 lowest): the same axis may be tested twice,
    // and missing_left applies per level.
    const std::size_t want[6] = {0, 6, 6, 7, 5, 1};
    for (std::size_t r = 0; r < 6; ++r)
        EXPECT_EQ(*tree_leaf_index_for_row_with_columns(t->splits, *views, r), want[r]) << r;
}

TEST(TreeTest, ColumnLookupGuards) {
    // The columns differ in length on purpose: row 1 exists in the first but not in the second.
    const std::vector<std::vector<std::uint8_t>> cols = {{1, 1}, {1}};
    const std::vector<Split> splits = {{0, 1, false}, {1, 1, false}};
    auto out_of_range = tree_split_columns(std::vector<Split>{{2, 1, false}}, cols);
    ASSERT_FALSE(out_of_range.has_value());
    EXPECT_EQ(out_of_range.error().text, "tree scorer: split axis out of range");

    auto views = tree_split_columns(splits, cols);
    ASSERT_TRUE(views.has_value());
    struct Case {
        std::vector<Split> splits;
        std::size_t row;
        const char* message;
    };
    const std::vector<Split> nine(9, Split{0, 1, false});
    const std::vector<ColumnView> nine_views(9, ColumnView(cols[0]));
    // The first case pairs one split with two views. Row 1 fits the first column and fails only at
    // the second, so the bound has to be checked per column; row 7 is past the end of both.
    const Case cases[] = {
        {{{0, 1, false}}, 0, "tree scorer: split column count mismatch"},
        {splits, 1, "tree scorer: row out of split column"},
        {splits, 7, "tree scorer: row out of split column"},
    };
    for (const Case& c : cases) {
        auto r = tree_leaf_index_for_row_with_columns(c.splits, *views, c.row);
        ASSERT_FALSE(r.has_value()) << c.message;
        EXPECT_EQ(r.error().kind, ErrorKind::InternalBug);
        EXPECT_EQ(r.error().text, c.message);
    }
    // Nine passing levels give 2^9 - 1 = 511, beyond the 256 leaves that the maximum depth of 8
    // allows. No tree is passed to this function, so the limit is a fixed one.
    auto wide = tree_leaf_index_for_row_with_columns(nine, nine_views, 0);
    ASSERT_FALSE(wide.has_value());
    EXPECT_EQ(wide.error().text, "tree scorer: leaf index 511 escaped 0..256");

    // Both levels pass in row 0, giving index 3 against three leaves, one past the last. The value
    // lookup checks against the tree's own leaf count, unlike the index lookup.
    ObliviousTree broken{splits, {1, 2, 3}, 2};
    auto esc = tree_value_for_row_with_columns(broken, *views, 0);
    ASSERT_FALSE(esc.has_value());
    EXPECT_EQ(esc.error().text, "tree scorer: leaf index 3 escaped 0..3");
}

}  // namespace model_tree_test

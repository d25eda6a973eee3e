/*
 * Checks how a tree becomes factored boxes and how the factored pass merges boxes and sheds their
 * marginals into lower-order raw tables. A box has one list of low-side flags per support feature
 * and one value per corner. Box contents are compared with masks written by hand or with the tree
 * read at the same cells. The pass tests share a fixture whose trees must be in place before its
 * grids and weights are derived from them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/explain/boxes.hpp"
#include "explain_fixture.hpp"

namespace quorvel {
namespace explain_boxes_test {

using namespace testing;

// Lets a mask be written as a row of ones and zeros, where 1 marks a cell on the low side. With a
// single border the cells are missing, up to the border, and above it.
std::vector<bool> flags(std::initializer_list<int> v) {
    std::vector<bool> out;
    for (int x : v) out.push_back(x != 0);
    return out;
}

TEST(TreeBoxes, OneSplitPerFeatureIsOneBoxOverTheSplitMasks) {
    Model m = numeric_model(4);
    // Levels split on raw 3, 0, 1 in that order; u = {0, 1, 3}.
    ObliviousTree t = signed_tree_of({{3, 2, false}, {0, 4, true}, {1, 1, false}});
    // A zero leaf is an ordinary corner here: leaf 5 (levels 0 and 2) is corner 6 (raw 1 and raw
    // 3), and the tree still gives one box.
    t.leaves[5] = 0.0f;
    m.trees.emplace_back(2.0f, t);
    auto g = *MergedGrids::from_model(m);
    const FeatureSet u{0, 1, 3};
    auto boxes = build_tree_boxes(m.trees[0], u, m.provenance, g);
    ASSERT_TRUE(boxes);
    ASSERT_EQ(boxes->size(), 1u);
    const FactoredBox& b = (*boxes)[0];
    // Axis j of u takes the mask of its own split: raw 0 split at level 1.
    EXPECT_EQ(b.low[0], flags({1, 1, 0}));  // missing left, cut at bin 4 (merged border 4)
    EXPECT_EQ(b.low[1], flags({0, 1, 0}));
    EXPECT_EQ(b.low[2], flags({0, 1, 0}));
    const auto& leaves = t.leaves;
    // Corner bits follow the order of u, leaf bits the order of the levels. Corner 1 (raw 0) is
    // therefore leaf 2, corner 2 (raw 1) is leaf 4 and corner 4 (raw 3) is leaf 1. Corner values
    // already include the tree's weight of 2.
    for (std::size_t c = 0; c < 8; ++c) {
        const std::size_t leaf = ((c & 1) << 1) | (((c >> 1) & 1) << 2) | ((c >> 2) & 1);
        EXPECT_EQ(b.p[c], 2.0 * leaves[leaf]) << c;
    }
}

struct LiftedCase {
    const char* name;
    std::vector<Split> splits;  // three levels on raw 0, one each on raw 1 and 2
    // Number of groups of raw 0 cells that get the same answers from both of its splits.
    std::size_t regions_raw0;
};

TEST(TreeBoxes, LiftedTreesGiveOneBoxPerNonZeroRegionTuple) {
    // With thresholds 2 and 5 the answers are true/true, false/true and false/false. Missing joins
    // the first group when both splits send it left, but true/false is a fourth group of its own.
    // Repeating one threshold leaves two groups. Raw 1 and raw 2 have two groups each, so the
    // first case makes 3 * 2 * 2 - 1 = 11 boxes.
    const LiftedCase cases[] = {
        {"two thresholds, missing with both", {{0, 2, true}, {1, 3, false}, {0, 5, true}, {2, 1, false}}, 3},
        {"missing apart from every pattern", {{0, 2, true}, {1, 3, false}, {0, 5, false}, {2, 1, false}}, 4},
        {"one threshold twice", {{0, 3, false}, {1, 3, false}, {0, 3, false}, {2, 1, false}}, 2},
    };
    for (const LiftedCase& c : cases) {
        SCOPED_TRACE(c.name);
        Model m = numeric_model(3);
        m.trees.emplace_back(-1.5f, signed_tree_of(c.splits, /*zero=*/0));
        auto g = *MergedGrids::from_model(m);
        const FeatureSet u{0, 1, 2};
        auto boxes = build_tree_boxes(m.trees[0], u, m.provenance, g);
        ASSERT_TRUE(boxes);
        // The region tuple holding leaf 0 (every split false) makes no box.
        EXPECT_EQ(boxes->size(), c.regions_raw0 * 2 * 2 - 1);
        // A region box carries its value only in the last corner, where every axis is on its low
        // side, and so adds nothing outside its region.
        for (const FactoredBox& b : *boxes)
            for (std::size_t corner = 0; corner + 1 < b.p.size(); ++corner) EXPECT_EQ(b.p[corner], 0.0);
        // Visits the grid's cell tuples one by one, so a cell put in the wrong region shows up at
        // that cell.
        for_each_tuple(cell_counts(g, u), [&](const std::vector<std::uint32_t>& t) {
            EXPECT_EQ(boxes_at(*boxes, t), tree_at(m.trees[0], g, u, t));
        });
    }
}

TEST(TreeBoxes, RefusesATreeThatMissesAFeatureOfTheSupport) {
    Model m = numeric_model(4);
    // The tree splits raw 0 and raw 1 only. Support {0, 1, 2} has an axis without a split; {0, 2,
    // 3} also lacks raw 1, and that mismatch is the one reported.
    m.trees.emplace_back(1.0f, signed_tree_of({{0, 2, false}, {1, 3, false}, {1, 1, false}}));
    auto g = *MergedGrids::from_model(m);
    EXPECT_EQ(render(build_tree_boxes(m.trees[0], FeatureSet{0, 1, 2}, m.provenance, g)),
              "internal bug: factored support axis 2 has no split in this tree");
    EXPECT_EQ(render(build_tree_boxes(m.trees[0], FeatureSet{0, 2, 3}, m.provenance, g)),
              "internal bug: factored split raw absent from support");
}

struct SupportPass {
    Model m = numeric_model(5);
    MergedGrids g;
    WeightCache cache;
    std::map<FeatureSet, RawTable> raw;
    DepositMap deposits;

    // Call once, after the last tree is added: the grid borders come from the trees, and a second
    // call would append the weights again.
    void finish() {
        g = *MergedGrids::from_model(m);
        for (const MergedAxis& a : g.axes) {
            const std::size_t n = a.cell_count();
            std::vector<double> w(n);
            // The weights rise with the cell and sum to 1; three cells get 1/6, 1/3 and 1/2. Being
            // uneven, they let a mixed-up cell change the result.
            for (std::size_t c = 0; c < n; ++c) w[c] = static_cast<double>(c + 1) * 2.0 / (n * (n + 1.0));
            cache.axis_weights.push_back(w);
        }
    }
};

TEST(FactoredPass, RefusesATreeListedUnderAnotherSupport) {
    SupportPass s;
    s.m.trees.emplace_back(1.0f, signed_tree_of({{0, 2, false}, {1, 3, false}, {2, 1, false}}));
    s.m.trees.emplace_back(1.0f, signed_tree_of({{0, 2, false}, {1, 3, false}, {3, 1, false}}));
    s.finish();
    const std::size_t idx[] = {0, 1};
    EXPECT_EQ(render(factored_shed_into_raw_for(s.m, FeatureSet{0, 1, 2}, idx, s.g, s.cache, s.raw, {}, s.deposits)),
              "internal bug: tree 1 indexed under FeatureSet([FeatureId(0), FeatureId(1), FeatureId(2)]) realizes "
              "another support");
    const std::size_t bad[] = {7};
    EXPECT_EQ(render(factored_shed_into_raw_for(s.m, FeatureSet{0, 1, 2}, bad, s.g, s.cache, s.raw, {}, s.deposits)),
              "internal bug: factored tree index 7 escaped the ensemble");
    // The order is refused even with no trees listed, so this check does not depend on a tree
    // being read.
    EXPECT_EQ(render(factored_shed_into_raw_for(s.m, FeatureSet{0, 1}, {}, s.g, s.cache, s.raw, {}, s.deposits)),
              "internal bug: a factored effect needs an order in 3..=8, got 2");
}

TEST(FactoredPass, DepositsOnlySupportHoldsItsMergedInheritedBoxes) {
    SupportPass s;
    s.m.trees.emplace_back(1.0f, signed_tree_of({{0, 2, false}, {1, 3, false}, {2, 1, false}}));
    s.finish();
    // Builds a box that is worth v where all three features are in cells 0 to cut, and zero
    // elsewhere.
    auto box = [&](double v, std::uint32_t cut) {
        FactoredBox b;
        b.p.assign(8, 0.0);
        b.p[7] = v;
        for (FeatureId r : FeatureSet{0, 1, 2}) {
            std::vector<bool> low(s.g.axes[r.value].cell_count());
            for (std::uint32_t c = 0; c < low.size(); ++c) low[c] = c <= cut;
            b.low.push_back(low);
        }
        return b;
    };
    // Cuts 1, 0 and 1: merging keeps the order of first appearance, so the result has cut 1 first
    // and cut 0 second.
    std::vector<FactoredBox> inherited = {box(1.0, 1), box(2.0, 0), box(0.5, 1)};
    const FeatureSet u{0, 1, 2};
    // The tree list is empty, so the effect can come only from the inherited boxes.
    auto e = factored_shed_into_raw_for(s.m, u, {}, s.g, s.cache, s.raw, inherited, s.deposits);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->boxes.size(), 2u);  // the first and third share their masks
    EXPECT_EQ(e->boxes[0].low, inherited[0].low);
    EXPECT_EQ(e->boxes[1].low, inherited[1].low);
    EXPECT_EQ(e->per_axis_w[1], s.cache.axis_weights[1]);
    EXPECT_TRUE(s.deposits.empty());
    EXPECT_EQ(s.raw.size(), 3u);  // the three pairs received the marginals
}

TEST(FactoredPass, ProfileLineOnlyWhenSwitchPresent) {
    std::optional<std::string> saved;
    // Copied into a string because later setenv and unsetenv calls may invalidate the pointer from
    // getenv.
    if (const char* v = std::getenv("QUORVEL_PROFILE")) saved = v;
    for (bool on : {false, true}) {
        SupportPass s;
        s.m.trees.emplace_back(1.0f, signed_tree_of({{0, 2, false}, {3, 3, false}, {1, 1, false}}));
        s.finish();
        // The value is set to an empty string on purpose: the variable's presence, not its
        // content, turns the line on.
        if (on)
            setenv("QUORVEL_PROFILE", "", 1);
        else
            unsetenv("QUORVEL_PROFILE");
        const std::size_t idx[] = {0};
        ::testing::internal::CaptureStderr();
        auto e = factored_shed_into_raw_for(s.m, FeatureSet{0, 1, 3}, idx, s.g, s.cache, s.raw, {}, s.deposits);
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(e);
        // Only the start of the line is compared, up to "scan=". The support is printed in feature
        // order although the tree splits raw 0, 3, 1.
        if (on)
            EXPECT_EQ(err.rfind("[shed] u=[0, 1, 3] trees=1 boxes=1 | scan=", 0), 0u) << err;
        else
            EXPECT_EQ(err, "");
    }
    // A variable that was absent must be unset again, since an empty one would leave profiling on
    // for later tests in this process.
    if (saved)
        setenv("QUORVEL_PROFILE", saved->c_str(), 1);
    else
        unsetenv("QUORVEL_PROFILE");
}

}  // namespace explain_boxes_test
}  // namespace quorvel

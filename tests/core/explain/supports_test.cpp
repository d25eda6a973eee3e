/*
 * Checks which raw features a tree, a model and extra effect tables depend on, with split axes
 * mapped back to features through provenance records.
 */
#include <gtest/gtest.h>

#include "core/explain/supports.hpp"
#include "model_fixture.hpp"
#include "purify_fixture.hpp"

namespace explain_supports_test {

using namespace quorvel;
using namespace quorvel::testing;

TEST(TreeSupports, RawFeaturesOfTheSplits) {
    std::vector<AxisProvenance> prov(5);
    prov[4].raw = FeatureId{2};
    prov[1].raw = FeatureId{0};
    // Axis 4 is split twice but feature 2 appears once in the result, and the order of the splits
    // does not matter.
    const Split splits[] = {{4, 1, false}, {1, 1, false}, {4, 2, false}};
    EXPECT_EQ(*tree_support(prov, splits), (FeatureSet{0, 2}));
    EXPECT_EQ(*tree_support(prov, {}), FeatureSet{});
    // Five records cover axes 0 to 4, so 5 is the first one absent.
    const Split beyond[] = {{5, 1, false}};
    EXPECT_EQ(render(tree_support(prov, beyond)), "internal bug: split axis 5 absent from provenance");

    // Two channels of one categorical feature count once.
    const Model m = make_model();
    const auto s = tree_supports(m);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, (std::vector<FeatureSet>{{0, 5}, {1, 5}}));
    EXPECT_EQ(*model_features(m), (std::vector<FeatureId>{{0}, {1}, {5}}));
}

TEST(TreeSupports, GateFeaturesJoinModelAndTables) {
    const Model empty = numeric_model({1});
    EXPECT_TRUE(tree_supports(empty)->empty());
    EffectTable t;
    t.u = FeatureSet{3, 5};
    EXPECT_EQ(*gate_features(empty, std::span<const EffectTable>(&t, 1)), (std::vector<FeatureId>{{3}, {5}}));
    Model m = numeric_model({1, 1, 1, 1});
    // Feature 3 now comes from both the tree and the table and must be listed once.
    add_tree(m, 1.0f, {{3, 1, false}});
    EXPECT_EQ(*gate_features(m, std::span<const EffectTable>(&t, 1)), (std::vector<FeatureId>{{3}, {5}}));
}

}  // namespace explain_supports_test

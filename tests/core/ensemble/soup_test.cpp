/*
 * Checks that several models can be merged into one whose score is the weighted sum of the
 * members' scores. Members are variants of one fixture model, so they share grids and differ in
 * intercept, leaves or the single property under test. The tests cover the merged trees,
 * intercepts and bag ranges, then the refusals, then how run-time reports are combined.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/ensemble/soup.hpp"
#include "model_fixture.hpp"

namespace ensemble_soup_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Scaling the leaves scales the tree part of the score by the same factor and leaves the grids
// alone, so members made here can be merged.
Model member(float f0, float leaf_scale) {
    Model m = make_model();
    m.f0 = f0;
    for (WeightedTree& wt : m.trees)
        for (float& v : wt.tree.leaves) v *= leaf_scale;
    return m;
}

// The check is EXPECT because ASSERT returns without a value and does not compile in a function
// that returns one.
std::vector<float> raw_scores(const Model& m, const BinnedMatrix& x) {
    std::vector<float> out(x.n_rows);
    EXPECT_TRUE(m.score_trees_prevalidated(x, std::nullopt, out));
    return out;
}

}  // namespace

TEST(ModelSoup, WeightedSumOfMembers) {
    const BinnedMatrix x = matrix_for(make_model(), {{0, 1, 3, 4}, {2, 1, 0, 4}, {1, 1, 1, 1}, {1, 2, 3, 4},
                                                     {4, 3, 2, 1}, {0, 1, 2, 0}, {1, 0, 2, 1}});
    const std::vector<WeightedModel> two = {{member(1.0f, 1.0f), 0.5}, {member(3.0f, -2.0f), 0.5}};
    const auto soup = soup_models(two);
    ASSERT_TRUE(soup) << render(soup);
    // 0.5 * 1 + 0.5 * 3 = 2. The ranges are half-open over the joined tree list, two trees per
    // member, and bag_f0 keeps the intercepts unweighted.
    EXPECT_EQ(soup->f0, 2.0f);
    EXPECT_EQ(*soup->bag_partition, (std::vector<BagRange>{{0, 2}, {2, 4}}));
    EXPECT_EQ(*soup->bag_f0, (std::vector<float>{1.0f, 3.0f}));
    const std::vector<float> a = raw_scores(two[0].model, x), b = raw_scores(two[1].model, x), s = raw_scores(*soup, x);
    for (std::size_t i = 0; i < s.size(); ++i) EXPECT_NEAR(s[i], 0.5f * (a[i] + b[i]), 1e-6f);

    // One member of weight 1 is the member itself.
    const std::vector<WeightedModel> one = {{member(0.25f, 1.0f), 1.0}};
    const Model single = *soup_models(one);
    EXPECT_EQ(single.trees, one[0].model.trees);
    EXPECT_EQ(single.f0, 0.25f);
    EXPECT_EQ(*single.bag_partition, (std::vector<BagRange>{{0, 2}}));
    // A zero weight keeps the member's trees at alpha 0.
    const std::vector<WeightedModel> with_zero = {{member(1.0f, 1.0f), 1.0}, {member(2.0f, 1.0f), 0.0}};
    // Trees 2 and 3 belong to the zero-weight member; dropping them would break the ranges that
    // map trees to members.
    const Model z = *soup_models(with_zero);
    EXPECT_EQ(z.trees.size(), 4u);
    EXPECT_EQ(z.trees[3].alpha, 0.0f);
}

TEST(ModelSoup, Refusals) {
    const Model ok = make_model();
    Model approx = ok;
    approx.mode = ExactnessMode::approximate("test");
    Model other_grid = ok;
    other_grid.grids[2].borders[1] = 2.5f;
    Model renamed = ok;
    renamed.schema.feature_names[0] = "renamed";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<WeightedModel> members;
        std::string error;
    };
    // Weights are checked one by one before their sum: 1.0 and -0.5 also miss 1, yet the error
    // names member 1. A sum off by 1e-7 is tolerated, and -0.0 passes because it compares equal to
    // 0. Feature names are not part of what members must share.
    const std::vector<Case> cases = {
        {{}, "invalid config: model soup requires at least one member"},
        {{{ok, 0.5}, {ok, 0.4}}, "invalid config: model soup alphas must sum to 1.0, got 0.9"},
        {{{ok, 0.5}, {ok, 0.5 + 1e-7}}, "ok"},
        {{{ok, 1.0}, {ok, -0.5}}, "invalid config: model soup member 1 alpha must be finite and >= 0"},
        {{{ok, nan}}, "invalid config: model soup member 0 alpha must be finite and >= 0"},
        {{{ok, 1.0}, {ok, -0.0}}, "ok"},
        {{{ok, 0.5}, {approx, 0.5}}, "exactness firewall: model soup accepts only Exact members"},
        {{{ok, 0.5}, {other_grid, 0.5}},
         "shape mismatch: model soup members must share grids, provenance, link, and objective"},
        {{{ok, 0.5}, {renamed, 0.5}}, "ok"},
    };
    for (const Case& c : cases) EXPECT_EQ(render(soup_models(c.members)), c.error);
}

TEST(ModelSoup, RunTimeReports) {
    Model a = make_model(), b = make_model();
    a.fit_reports = std::vector<BagFitReport>(1);
    b.fit_reports = std::vector<BagFitReport>(2);
    // Only one side has a round and only the other a usable ratio, so the merge must take 7 from
    // ga and -2 from gb rather than let NaN spread. Bag counts add, and one engaged member is
    // enough.
    DeltaStepGateReport ga, gb;
    ga.engaged_round = 7;
    ga.bags_total = 1;
    ga.min_log_rate_ratio = std::numeric_limits<double>::quiet_NaN();
    gb.bags_total = 1;
    gb.min_log_rate_ratio = -2.0;
    gb.engaged = true;
    a.delta_step_gate = ga;
    b.delta_step_gate = gb;
    const Model s = *soup_models(std::vector<WeightedModel>{{a, 0.5}, {b, 0.5}});
    EXPECT_EQ(s.fit_reports->size(), 3u);
    ASSERT_TRUE(s.delta_step_gate);
    EXPECT_EQ(s.delta_step_gate->engaged_round, 7u);
    EXPECT_EQ(s.delta_step_gate->bags_total, 2u);
    EXPECT_TRUE(s.delta_step_gate->engaged);
    EXPECT_EQ(s.delta_step_gate->min_log_rate_ratio, -2.0);
    // With a round on both sides the earlier one wins, 4 over 7.
    gb.engaged_round = 4;
    EXPECT_EQ(merge_gate_reports(ga, gb).engaged_round, 4u);

    // One member without fit reports drops them for the soup, as a partial list could not be
    // matched to the bags.
    b.fit_reports.reset();
    EXPECT_FALSE(soup_models(std::vector<WeightedModel>{{a, 0.5}, {b, 0.5}})->fit_reports);
}

}  // namespace ensemble_soup_test

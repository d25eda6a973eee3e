/*
 * Checks per-row sums of raw scores taken over just those bags that left the row out, split into
 * intercept, chosen groups of supports and, on request, the full score. Single-class sums are
 * rebuilt from per-bag scores and the membership bits; the multiclass call is then checked for one
 * jury shared by its classes and for equal results at 1 and 8 threads. Tests that need a broken
 * model copy the shared fit and damage the copy.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "core/explain/bag_banks.hpp"
#include "core/prune/multiclass_banks.hpp"
#include "core/prune/oob_group_sums.hpp"
#include "core/engine/retention.hpp"
#include "model_fixture.hpp"
#include "multiclass_prune_fixture.hpp"
#include "prune_fixture.hpp"

namespace prune_oob_group_sums_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

const McCase& bagged() {
    static const McCase c = *fit_mc_case(1200, 61, 4);
    return c;
}

const RefMeasure kPm = RefMeasure::product_marginals(1.0f);

// Main effects in one group, everything else in a second, the first pair in
// both, and one group nobody realizes.
std::vector<SupportGroup> groups_of(const McCase& c) {
    std::vector<SupportGroup> g(4);
    const auto realized = *multiclass_realized_supports(c.model, c.design, kPm, std::nullopt);
    for (const auto& [u, v] : realized)
        g[u.order() == 1 ? 0 : 1].push_back(u);
    // Needs at least one realized interaction, since front() of an empty group is undefined. This
    // second listing makes groups overlap, so just groups 0 and 1 may be added up to a full score.
    g[2].push_back(g[1].front());
    g[3].push_back(FeatureSet{0, 1, 2, 3});
    return g;
}

}  // namespace

TEST(OobGroupSums, SumsOverTheBagsThatLeftEachRowOut) {
    const McCase& c = bagged();
    const Model& soup = c.model.classes[0];
    const std::vector<SupportGroup> groups = groups_of(c);
    const auto full = bag_oob_group_sums_with(soup, c.design, kPm, std::nullopt, groups, true);
    ASSERT_TRUE(full) << render(full);
    std::vector<std::uint32_t> rows(c.design.n_rows);
    std::iota(rows.begin(), rows.end(), 0u);
    // Per-bag scores come from a separate call over all rows, so the sums can be rebuilt here one
    // bag at a time.
    const auto bag_scores = *bag_raw_scores_for_rows(soup, c.design, kPm, std::nullopt, std::nullopt, rows);
    const auto& members = *soup.bag_membership;
    std::size_t never_out = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::uint32_t count = 0;
        double score = 0.0;
        // A set bit means the row was drawn into the bag. A row left out by 2 of the 4 bags gets
        // count 2 and the sum of those two scores, not their mean.
        for (std::size_t b = 0; b < members.size(); ++b)
            if (!members[b][r]) {
                ++count;
                score += bag_scores[b][r];
            }
        ASSERT_EQ(full->counts[r], count);
        never_out += count == 0;
        EXPECT_NEAR(full->full_sum[r], score, 1e-9);
        // The groups split the bank, so intercept plus groups 0 and 1 is the full score.
        EXPECT_NEAR(full->f0_sum[r] + full->group_sums[0][r] + full->group_sums[1][r], full->full_sum[r], 1e-9);
        EXPECT_EQ(full->group_sums[3][r], 0.0);
        // With no bag to add, the sum must be exactly 0, not merely close to it.
        if (count == 0) {
            EXPECT_EQ(full->full_sum[r], 0.0);
        }
    }
    EXPECT_GT(never_out, 0u);  // rows drawn into every bag exist at this size
    // Without full scoring only full_sum changes.
    const auto lean = bag_oob_group_sums_with(soup, c.design, kPm, std::nullopt, groups, false);
    ASSERT_TRUE(lean);
    EXPECT_EQ(lean->full_sum, std::vector<double>(rows.size(), 0.0));
    EXPECT_EQ(lean->f0_sum, full->f0_sum);
    EXPECT_EQ(lean->group_sums, full->group_sums);
    EXPECT_EQ(lean->counts, full->counts);
    // An empty group list is valid input: counts and intercept sums are still filled in.
    const auto none = bag_oob_group_sums_with(soup, c.design, kPm, std::nullopt, {}, false);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->group_sums.empty());
    EXPECT_EQ(none->counts, full->counts);
    EXPECT_EQ(none->f0_sum, full->f0_sum);
}

TEST(OobGroupSums, RefusalsOfSoupAndDesign) {
    const McCase& c = bagged();
    Model no_partition = c.model.classes[0];
    no_partition.bag_partition.reset();
    Model no_membership = c.model.classes[0];
    no_membership.bag_membership.reset();
    Model short_membership = c.model.classes[0];
    // The copy keeps its partition of 4 bags but now has membership for 3.
    short_membership.bag_membership->pop_back();
    const BinnedMatrix fewer = *subset_binned(c.design, std::vector<std::uint64_t>{0, 1, 2});
    struct Case {
        const Model* soup;
        const BinnedMatrix* design;
        const char* text;
    };
    const Case cases[] = {
        {&no_partition, &c.design,
         "invalid input: out-of-bag evidence needs the outer-bag soup's runtime bag partition (single fit or "
         "deserialized model?)"},
        {&no_membership, &c.design,
         "invalid input: out-of-bag evidence needs the outer-bag soup's runtime bag membership (single fit or "
         "deserialized model?)"},
        {&short_membership, &c.design, "internal bug: bag membership has 3 bags but the partition has 4"},
        {&c.model.classes[0], &fewer,
         "shape mismatch: out-of-bag evidence must be scored on the FIT design: bag 0 membership covers 1200 rows "
         "but serve has 3"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(render(bag_oob_group_sums_with(*k.soup, *k.design, kPm, std::nullopt, {}, true)), k.text);
}

TEST(OobGroupSums, MulticlassJuryAndThreads) {
    const McCase& c = bagged();
    const std::vector<SupportGroup> groups = groups_of(c);
    auto run = [&](const MultiClassModel& m) {
        return multiclass_bag_oob_group_sums_with(m, c.design, kPm, std::nullopt, groups, true);
    };
    const auto one = in_arena(1, [&] { return run(c.model); });
    ASSERT_TRUE(one) << render(one);
    ASSERT_EQ(one->classes.size(), 3u);
    for (const BagOobGroupSums& s : one->classes) EXPECT_EQ(s.counts, one->counts);
    const auto eight = in_arena(8, [&] { return run(c.model); });
    ASSERT_TRUE(eight);
    for (std::size_t k = 0; k < 3; ++k) {
        // Plain equality without a tolerance, so the thread count may not change even the
        // rounding.
        EXPECT_EQ(one->classes[k].full_sum, eight->classes[k].full_sum);
        EXPECT_EQ(one->classes[k].group_sums, eight->classes[k].group_sums);
    }
    MultiClassModel drifted = c.model;
    // A reference into the copy, so flipping row 5 of bag 0 changes class 2 and leaves class 0 and
    // the shared model as they were.
    std::vector<bool>& bag0 = (*drifted.classes[2].bag_membership)[0];
    bag0[5] = !bag0[5];
    EXPECT_EQ(render(run(drifted)),
              "internal bug: multiclass out-of-bag jury for class 2 disagrees with class 0: the K classes of a bag "
              "share one row draw, so their membership must match");
    EXPECT_EQ(render(run(MultiClassModel{})), "invalid input: multiclass out-of-bag evidence needs at least one class");
}

}  // namespace prune_oob_group_sums_test

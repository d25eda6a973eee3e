/*
 * Checks how per-support totals are gathered from table banks and how the box and table budgets
 * cut a keep-set with them. Small hand-made banks carry just supports, box counts and variances;
 * these are summed into maps keyed by support, and the budget functions take such maps together
 * with a limit and a gain map. Results are read as the surviving keep-set and as a report that
 * separates supports dropped by rank from those dropped for containing a dropped one.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/prune/budgets.hpp"
#include "core/prune/variances.hpp"

namespace prune_budgets_test {

using namespace quorvel;

namespace {

FeatureSet fs(std::initializer_list<std::uint32_t> ids) { return FeatureSet(ids); }

// The boxes are default-made; the tests use only their number, which box_costs adds up as the
// cost.
FactoredEffect boxed(FeatureSet u, std::size_t n, double variance) {
    FactoredEffect f;
    f.u = std::move(u);
    f.boxes.resize(n);
    f.variance = variance;
    return f;
}

EffectTable dense(FeatureSet u, double variance) {
    EffectTable t;
    t.u = std::move(u);
    t.variance = variance;
    return t;
}

}  // namespace

TEST(PruneVariances, SumBySupportInBankOrder) {
    TableBank a, b;
    a.tables = {dense(fs({0}), 1.0), dense(fs({0, 3}), 0.5)};
    a.factored = {boxed(fs({1, 2, 3}), 4, 0.25)};
    b.tables = {dense(fs({1, 2, 3}), 2.0)};
    b.factored = {boxed(fs({0, 3}), 2, 0.125), boxed(fs({1, 2, 3}), 3, NAN)};
    const TableBank* both[] = {&a, &b};
    const SupportValues tv = table_variances(both), bv = box_variances(both);
    EXPECT_EQ(tv.size(), 3u);
    // 0.5 from the dense table in a plus 0.125 from the factored effect in b, all exact in binary,
    // so plain equality holds.
    EXPECT_EQ(tv.at(fs({0, 3})), 0.625);
    // One NaN term must turn the whole sum into NaN instead of being skipped to give 2.25.
    EXPECT_TRUE(std::isnan(tv.at(fs({1, 2, 3}))));
    EXPECT_EQ(bv.size(), 2u);
    EXPECT_EQ(bv.at(fs({0, 3})), 0.125);
    const TableBank* only_a[] = {&a};
    EXPECT_EQ(box_costs(both).at(fs({1, 2, 3})), 7u);
    // Bank a holds {0,3} only as a dense table, which has no boxes, so there is no entry at all,
    // not a zero.
    EXPECT_EQ(box_costs(only_a).count(fs({0, 3})), 0u);
    EXPECT_TRUE(table_variances({}).empty());
}

TEST(PruneBoxBudget, RanksByGainPerBoxAndCascades) {
    // A (6 boxes, gain 3), B (5, gain 4), C (2, gain 0.2): order B, A, C under budget 10.
    const FeatureSet A = fs({1, 2, 3}), B = fs({4, 5, 6}), C = fs({0, 7, 8});
    TableBank bank;
    bank.factored = {boxed(A, 6, 1.0), boxed(B, 5, 1.0), boxed(C, 2, 1.0)};
    const TableBank* one[] = {&bank};
    const BoxCosts costs = box_costs(one);
    const SupportValues gains{{A, 3.0}, {B, 4.0}, {C, 0.2}};
    const std::vector<FeatureSet> keep{fs({1}), fs({1, 2}), A, B, C, fs({1, 2, 3, 4}), fs({0, 1, 2, 3, 5})};
    // Gains per box are B 4/5 = 0.8, A 3/6 = 0.5, C 0.2/2 = 0.1. B takes 5 of the 10, A would make
    // 11 and is passed over, and C still fits, ending at 7.
    auto r = apply_box_budget(keep, costs, box_variances(one), 10, gains);
    EXPECT_TRUE(r.report.engaged);
    EXPECT_EQ(r.report.boxes_before, 13u);
    EXPECT_EQ(r.report.boxes_after, 7u);
    EXPECT_EQ(r.report.effects_before, 3u);
    EXPECT_EQ(r.report.effects_after, 2u);
    EXPECT_EQ(r.report.dropped, std::vector<FeatureSet>{A});
    EXPECT_EQ(r.report.cascade_dropped, (std::vector<FeatureSet>{fs({0, 1, 2, 3, 5}), fs({1, 2, 3, 4})}));
    // The kept sets come back in ascending order, not input order, which puts {0,7,8} first.
    EXPECT_EQ(r.keep, (std::vector<FeatureSet>{C, fs({1}), fs({1, 2}), B}));

    // Budget 1: every boxed support goes, and what contains one of them.
    auto tight = apply_box_budget(keep, costs, box_variances(one), 1, gains);
    EXPECT_EQ(tight.report.boxes_after, 0u);
    EXPECT_EQ(tight.keep, (std::vector<FeatureSet>{fs({1}), fs({1, 2})}));

    // Off, or not exceeded: the keep-set unchanged, duplicates and order kept.
    std::vector<FeatureSet> dup{B, fs({1}), B};
    // Zero means no limit, not room for nothing. Under 10, B fits with 5 boxes, and even counted
    // twice would not exceed the limit.
    for (std::uint64_t budget : {0ull, 10ull}) {
        auto off = apply_box_budget(dup, costs, {}, budget, gains);
        EXPECT_FALSE(off.report.engaged);
        EXPECT_EQ(off.keep, dup);
        EXPECT_EQ(off.report.boxes_after, off.report.boxes_before);
        EXPECT_TRUE(off.report.dropped.empty() && off.report.cascade_dropped.empty());
    }
}

TEST(PruneBoxBudget, TiesGoToTheSmallerSupportAndAbsentGainRanksAtZero) {
    const FeatureSet P = fs({2, 3, 4}), Q = fs({1, 3, 4}), N = fs({0, 3, 4});
    TableBank bank;
    // Budget 4 has room for two of these. N is the lowest support, so it would survive if support
    // were ranked before gain.
    bank.factored = {boxed(P, 2, 1.0), boxed(Q, 2, 1.0), boxed(N, 2, 1.0)};
    const TableBank* one[] = {&bank};
    // Q and P tie at gain 0 (absent); N has a negative gain and ranks last.
    auto r = apply_box_budget(std::vector<FeatureSet>{P, Q, N}, box_costs(one), box_variances(one), 4,
                              SupportValues{{N, -1.0}});
    EXPECT_EQ(r.keep, (std::vector<FeatureSet>{Q, P}));
    EXPECT_EQ(r.report.dropped, std::vector<FeatureSet>{N});
}

TEST(PruneTableBudget, CutsCountedAritiesAndCascades) {
    const std::vector<FeatureSet> keep{fs({0}), fs({0, 1}), fs({1, 2, 3}), fs({0, 1, 2}), fs({2, 3, 4}),
                                       fs({0, 1, 2, 3}), fs({1, 2, 3, 4})};
    const SupportValues gains{{fs({1, 2, 3}), 5.0}, {fs({2, 3, 4}), 4.0}, {fs({0, 1, 2}), 1.0}};
    // Five supports have at least three features and compete for two places, won by gains 5 and 4.
    // The smaller two are neither counted nor cut.
    auto r = apply_table_budget(keep, {}, 2, 3, gains);
    EXPECT_TRUE(r.report.engaged);
    EXPECT_EQ(r.report.min_arity, 3);
    EXPECT_EQ(r.report.tables_before, 5u);
    // Slot i counts the supports with i + 1 features.
    EXPECT_EQ(r.report.arity_before, (ArityCounts{1, 1, 3, 2, 0, 0, 0, 0}));
    EXPECT_EQ(r.report.dropped, (std::vector<FeatureSet>{fs({0, 1, 2}), fs({0, 1, 2, 3}), fs({1, 2, 3, 4})}));
    // The two four-feature sets have no gain and already lose by rank, leaving nothing to cascade.
    EXPECT_TRUE(r.report.cascade_dropped.empty());
    EXPECT_EQ(r.keep, (std::vector<FeatureSet>{fs({0}), fs({0, 1}), fs({1, 2, 3}), fs({2, 3, 4})}));
    EXPECT_EQ(r.report.tables_after, 2u);
    EXPECT_EQ(r.report.arity_after, (ArityCounts{1, 1, 2, 0, 0, 0, 0, 0}));

    // The minimum arity is clamped to 1 through 8, so 0 becomes 1 and 12 becomes 8.
    EXPECT_EQ(apply_table_budget(keep, {}, 0, 0, gains).report.min_arity, 1);
    auto eight = apply_table_budget(keep, {}, 0, 12, gains);
    EXPECT_EQ(eight.report.min_arity, 8);
    EXPECT_EQ(eight.report.tables_before, 0u);
    EXPECT_FALSE(eight.report.engaged);

    // Dropping {1,2,3} cascades both of its strict supersets in one pass, in
    // ascending order; subsets and overlapping sets stay.
    const std::vector<FeatureSet> nest{fs({1, 2, 3}), fs({1, 2, 3, 4}), fs({1, 2, 3, 4, 5}), fs({1, 2}), fs({1, 4}),
                                       fs({1, 2, 4})};
    // {1,2,4} has the only gain and takes the single place; the other three counted supports rank
    // at zero and are listed as dropped.
    auto c = apply_table_budget(nest, {}, 1, 3, SupportValues{{fs({1, 2, 4}), 1.0}});
    EXPECT_EQ(c.report.dropped, (std::vector<FeatureSet>{fs({1, 2, 3}), fs({1, 2, 3, 4}), fs({1, 2, 3, 4, 5})}));
    EXPECT_EQ(c.keep, (std::vector<FeatureSet>{fs({1, 2}), fs({1, 2, 4}), fs({1, 4})}));
}

}  // namespace prune_budgets_test

/*
 * Checks the steps that turn a seed and a bag index into training rows: keyed row draws,
 * whole-group draws, the early-stopping mask, the repair of a bag without weight, and the copy of
 * the chosen rows. Draws are pure functions of their arguments, so expected values are rebuilt
 * here from the same keys, or from a simpler draw, instead of being stored. The later steps take
 * the drawn row list as input, where position matters: a mask entry belongs to a place in the bag,
 * not to a source row.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "core/ensemble/bags.hpp"
#include "core/ensemble/outer_bag.hpp"
#include "core/util/rng.hpp"
#include "model_fixture.hpp"

namespace ensemble_bags_test {

using namespace quorvel;
using namespace quorvel::testing;

using Rows = std::vector<std::uint32_t>;

TEST(EnsembleBags, SharedKeysAndBagSeed) {
    // The bag seed is the hash of seed ^ k*golden ^ 2*mul1, i.e. the key of
    // the bag's first bootstrap draw.
    for (const std::uint64_t seed : {0ull, 42ull, 0xdeadbeefcafeull})
        for (const std::uint32_t k : {0u, 1u, 7u}) {
            // The ULL constant widens k to 64 bits before the multiplication, so the product wraps
            // modulo 2^64; a 32-bit product would give other seeds for k above 0.
            const std::uint64_t x = seed ^ (k * 0x9E3779B97F4A7C15ULL) ^ 0x7EB08EDA39C9CB72ULL;
            EXPECT_EQ(bag_seed(seed, k), splitmix64_mix(x));
            EXPECT_EQ(bag_seed(seed, k), seed_key(seed, k, 2, 0));
        }
}

TEST(EnsembleBags, BootstrapRows) {
    // The third argument is the number of source rows and the fourth the number of draws. A draw
    // is a key modulo the row count, so zero rows must end in an empty bag before any modulo is
    // taken.
    EXPECT_TRUE(bootstrap_rows(1, 0, 0, 5)->empty());
    EXPECT_EQ(*bootstrap_rows(1, 0, 1, 4), Rows(4, 0));
    const Rows a = *bootstrap_rows(9, 3, 50, 50);
    ASSERT_EQ(a.size(), 50u);
    // Draw i depends on its own position alone, not on earlier draws, and the bag stays in draw
    // order rather than sorted.
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], seed_key(9, 3, 2, i) % 50);
    EXPECT_EQ(a, *bootstrap_rows(9, 3, 50, 50));
    EXPECT_NE(a, *bootstrap_rows(9, 4, 50, 50));
    EXPECT_LT(std::set<std::uint32_t>(a.begin(), a.end()).size(), 50u);  // repeats kept
}

TEST(EnsembleBags, SubaggingRows) {
    Rows all(10);
    for (std::uint32_t i = 0; i < 10; ++i) all[i] = i;
    // Asking for 12 of 10 rows is capped at the full set, in ascending order, instead of failing.
    EXPECT_EQ(*subagging_rows_dispatch(1, 0, 10, std::nullopt, 12), all);
    EXPECT_TRUE(subagging_rows_dispatch(1, 0, 10, std::nullopt, 0)->empty());
    const Rows half = *subagging_rows_dispatch(1, 0, 10, std::nullopt, 5);
    EXPECT_EQ(half.size(), 5u);
    EXPECT_TRUE(std::is_sorted(half.begin(), half.end()));
    EXPECT_EQ(std::set<std::uint32_t>(half.begin(), half.end()).size(), 5u);

    // Strata of sizes 3, 3, 4 and m = 5: shares 1.5, 1.5, 2.0 give quotas
    // 1, 1, 2 and the spare row goes to the first stratum (tie on remainder).
    const std::vector<std::uint64_t> sizes = {3, 3, 4};
    EXPECT_EQ(stratified_apportionment(sizes, 5), (std::vector<std::uint64_t>{2, 1, 2}));
    const std::vector<std::uint32_t> strata = {9, 9, 9, 4, 4, 4, 7, 7, 7, 7};  // ascending values: 4, 7, 9
    const Rows drawn = *subagging_rows_dispatch(3, 1, 10, strata, 5);
    std::map<std::uint32_t, int> per;
    for (const std::uint32_t r : drawn) ++per[strata[r]];
    // Strata are taken by ascending value, so sizes are 3, 4, 3 and shares 1.5, 2.0, 1.5. Values 4
    // and 9 tie for the spare row and 4 gets it; going by first appearance would favour 9.
    EXPECT_EQ(per, (std::map<std::uint32_t, int>{{4, 2}, {7, 2}, {9, 1}}));
    EXPECT_EQ(render(subagging_rows_dispatch(3, 1, 10, std::span(strata).first(9), 5)),
              "shape mismatch: stratified subagging strata len 9 != n_rows 10");
}

TEST(EnsembleBags, GroupSubagging) {
    const std::vector<std::uint32_t> groups = {7, 7, 3, 3, 3, 9};
    for (std::uint32_t bag = 0; bag < 6; ++bag) {
        // round(3 * 3 / 6) = 2 whole groups.
        const Rows rows = *group_subagging_rows(5, bag, groups, std::nullopt, 3);
        std::set<std::uint32_t> chosen;
        for (const std::uint32_t r : rows) chosen.insert(groups[r]);
        EXPECT_EQ(chosen.size(), 2u);
        std::size_t expect = 0;
        // A chosen group comes in whole, so the row count can pass the 3 requested: groups 7 and 3
        // give 2 + 3 = 5 rows, groups 7 and 9 give 3.
        for (const std::uint32_t g : chosen) expect += static_cast<std::size_t>(std::count(groups.begin(), groups.end(), g));
        EXPECT_EQ(rows.size(), expect);
        EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()));
        // The group draw is a row draw over groups numbered by first appearance.
        const Rows numbers = *subagging_rows_dispatch(5, bag, 3, std::nullopt, 2);
        const std::uint32_t first_seen[] = {7, 3, 9};
        EXPECT_EQ(chosen, (std::set<std::uint32_t>{first_seen[numbers[0]], first_seen[numbers[1]]}));
    }
    EXPECT_FALSE(group_subagging_rows(5, 0, groups, std::nullopt, 0)->empty());  // at least one group
    const std::vector<std::uint32_t> strata(5, 0);
    EXPECT_EQ(render(group_subagging_rows(5, 0, groups, strata, 3)), "shape mismatch: bag strata len 5 != groups len 6");
}

TEST(EnsembleBags, BootstrapHoldoutMask) {
    const Rows one = {4, 4, 4};
    // Three copies of row 4 are one distinct source row, which cannot be split into two sides, so
    // no mask comes back despite the 0.5 fraction.
    EXPECT_FALSE(bootstrap_holdout_mask(one, 0.5f, 1, 0, std::nullopt)->has_value());
    const Rows rows = {3, 8, 3, 1, 3, 8, 5, 6, 2, 9, 0, 7};
    EXPECT_FALSE(bootstrap_holdout_mask(rows, std::nullopt, 1, 0, std::nullopt)->has_value());
    const auto mask = *bootstrap_holdout_mask(rows, 0.4f, 1, 0, std::nullopt);
    ASSERT_TRUE(mask.has_value());
    // Positions 0, 2 and 4 all hold row 3, and 1 and 5 hold row 8. Copies must share a side, or a
    // row would be trained on and also used to judge early stopping.
    EXPECT_EQ((*mask)[0], (*mask)[2]);
    EXPECT_EQ((*mask)[0], (*mask)[4]);
    EXPECT_EQ((*mask)[1], (*mask)[5]);
    EXPECT_TRUE(std::find(mask->begin(), mask->end(), true) != mask->end());
}

TEST(EnsembleBags, TrainingMassRepair) {
    const std::vector<float> w = {0, 0, 2, 1, 3, 0};
    const std::vector<std::uint32_t> groups = {1, 1, 5, 6, 5, 5};
    // A plain array, because std::vector<bool> packs its flags and cannot back a span of bool.
    const bool fixed_buf[] = {false, false, false, false, true, false};
    FitRequest fit_request;
    fit_request.weight = std::span<const float>(w);
    fit_request.bag_groups = std::span<const std::uint32_t>(groups);
    fit_request.es_holdout = std::span<const bool>(fixed_buf, 6);

    // Drawn rows 0, 5 (weight 0) and 2 held out: donor 2 (lowest positive,
    // unmarked), with its group {2, 4, 5}; 4 is in the fixed holdout.
    Rows drawn = {0, 5, 2};
    std::optional<std::vector<bool>> mask = std::vector<bool>{false, false, true};
    ASSERT_TRUE(ensure_bag_training_mass(drawn, mask, fit_request));
    EXPECT_EQ(drawn, (Rows{0, 5, 2}));
    EXPECT_EQ(*mask, (std::vector<bool>{false, false, false}));

    // Both drawn rows weigh 0 and there is no mask. Donor 2 brings its group {2, 4, 5}, but 4 is
    // in the fixed holdout, so only 2 and 5 are appended.
    drawn = {0, 1};
    mask.reset();
    ASSERT_TRUE(ensure_bag_training_mass(drawn, mask, fit_request));
    EXPECT_EQ(drawn, (Rows{0, 1, 2, 5}));

    const std::vector<float> zero(6, 0.0f);
    fit_request.weight = std::span<const float>(zero);
    EXPECT_EQ(render(ensure_bag_training_mass(drawn, mask, fit_request)),
              "invalid input: bag has no eligible positive training mass");
}

TEST(EnsembleBags, RowSubset) {
    const Model m = make_model();
    const BinnedMatrix x = matrix_for(m, std::vector<std::vector<std::uint8_t>>(7, {1, 2, 3}));
    const std::vector<float> y = {10, 20, 30}, w = {1, 2, 3};
    // Order and repeats of the row list carry over to matrix, targets and weights alike, which
    // keeps them aligned: rows 2, 0, 2 turn bins 1, 2, 3 into 3, 1, 3.
    const auto sub = row_subset(x, y, std::span<const float>(w), std::nullopt, Rows{2, 0, 2});
    ASSERT_TRUE(sub) << render(sub);
    EXPECT_EQ(sub->matrix.n_rows, 3u);
    EXPECT_EQ(sub->matrix.data[0], (std::vector<std::uint8_t>{3, 1, 3}));
    EXPECT_EQ(sub->matrix.grids, x.grids);
    EXPECT_EQ(sub->y, (std::vector<float>{30, 10, 30}));
    EXPECT_EQ(*sub->weight, (std::vector<float>{3, 1, 3}));
    EXPECT_FALSE(sub->exposure);
    // Row 2 is the first index past a two-value y, so the copy is refused rather than read out of
    // bounds.
    EXPECT_EQ(render(row_subset(x, std::span(y).first(2), std::nullopt, std::nullopt, Rows{2})),
              "internal bug: y subset escaped source rows");
}

}  // namespace ensemble_bags_test

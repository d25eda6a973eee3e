/*
 * Tests how rows are set aside for validation. A row's place in the draw depends on a key hashed
 * from the seed and the row number, and the rows with the smallest keys are held out, per stratum
 * when strata are given. The tests recompute those keys independently and compare exact row sets.
 * They then follow the result through carving into train and valid lists, splitting by an explicit
 * mask, and ensure_validation_mass, which edits both lists in place when the weights leave one
 * side without mass.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "core/engine/boost/holdout.hpp"
#include "core/util/rng.hpp"

namespace engine_boost_holdout_test {

using namespace quorvel;

namespace {

// Independent statement of the row key: the SplitMix64 finaliser of
// seed ^ purpose ^ row·M, wrapping.
std::uint64_t reference_key(std::uint64_t seed, std::uint64_t row) {
    // Unsigned arithmetic wraps modulo 2^64, which the mixing depends on. Only the seed and the
    // row number enter, so a row keeps its key whatever the row count or stratum.
    std::uint64_t z = seed ^ 0xba1a82d6040c1381ULL ^ (row * 0x94d049bb133111ebULL);
    z ^= z >> 30;
    z *= 0xbf58476d1ce4e5b9ULL;
    z ^= z >> 27;
    z *= 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return z;
}

// Rows of `rows` with the k smallest (key, row) pairs, ascending.
std::vector<std::uint32_t> smallest_keys(std::vector<std::uint32_t> rows, std::uint64_t seed, std::size_t k) {
    // The row number breaks ties between equal keys, which makes the order total and the selection
    // unique.
    std::sort(rows.begin(), rows.end(), [&](std::uint32_t a, std::uint32_t b) {
        return std::pair(reference_key(seed, a), a) < std::pair(reference_key(seed, b), b);
    });
    // k must not exceed the number of rows, since resize would otherwise pad the list with row 0.
    rows.resize(k);
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Returns the marked rows in ascending order, the same order smallest_keys produces, so the two
// can be compared directly.
std::vector<std::uint32_t> marked(const std::vector<std::uint8_t>& mask) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t r = 0; r < mask.size(); ++r)
        if (mask[r]) out.push_back(r);
    return out;
}

std::vector<std::uint32_t> iota_rows(std::uint32_t n) {
    std::vector<std::uint32_t> v(n);
    std::iota(v.begin(), v.end(), 0u);
    return v;
}

}  // namespace

TEST(BoostHoldout, UnstratifiedSizeAndRowsFollowTheSeededKeys) {
    struct Case {
        std::uint32_t n;
        float fraction;
        std::size_t expect;
    };
    // The fraction is the 32-bit value widened: 0.3f·10 is just above 3.
    const Case cases[] = {{10, 0.05f, 1}, {10, 0.99f, 9}, {10, 0.3f, 4},     {10, 0.25f, 3}, {2, 0.01f, 1},
                          {2, 0.99f, 1},  {1000, 0.2f, 201}, {1000, 0.125f, 125}, {7, 0.5f, 4}};
    // The expected counts are the product rounded up and kept between 1 and n - 1. For 10 rows,
    // 0.25 gives 2.5 and so 3, while 0.99 gives 9.9, which would round to 10 but is held at 9 so
    // that one row still trains.
    for (std::uint64_t seed : {0ULL, 42ULL, 0xdeadbeefULL}) {
        for (const auto& c : cases) {
            auto mask = holdout_mask(c.n, c.fraction, seed, std::nullopt);
            ASSERT_TRUE(mask.has_value());
            // Two layers are checked: the outer result says the call succeeded, the inner optional
            // says that a holdout was requested.
            ASSERT_TRUE(mask->has_value());
            ASSERT_EQ((*mask)->size(), c.n);
            EXPECT_EQ(marked(**mask), smallest_keys(iota_rows(c.n), seed, c.expect)) << c.n << " " << c.fraction;
        }
    }
    // Another seed gives another draw.
    auto a = holdout_mask(1000, 0.2f, 1, std::nullopt);
    auto b = holdout_mask(1000, 0.2f, 2, std::nullopt);
    EXPECT_NE(**a, **b);
}

TEST(BoostHoldout, StratifiedDrawPerGroupWithTheSameKeys) {
    const std::vector<std::uint32_t> strata = {0, 0, 0, 0, 1, 1};
    for (std::uint64_t seed : {0ULL, 7ULL, 123456789ULL}) {
        auto mask = holdout_mask(6, 0.5f, seed, std::span<const std::uint32_t>(strata));
        ASSERT_TRUE(mask.has_value());
        auto rows = marked(**mask);
        // Group 0 has four rows and gives up two, group 1 has two and gives up one. All rows of
        // group 0 come before those of group 1, so joining the lists keeps them ascending.
        auto expect0 = smallest_keys({0, 1, 2, 3}, seed, 2);
        auto expect1 = smallest_keys({4, 5}, seed, 1);
        expect0.insert(expect0.end(), expect1.begin(), expect1.end());
        EXPECT_EQ(rows, expect0);
    }
    // Labels need not be contiguous or sorted.
    const std::vector<std::uint32_t> mixed = {9, 3, 9, 3, 9, 3, 9, 77};
    // Label 9 has four rows and label 3 has three; at 0.25 each gives up one, from 1 and from 0.75
    // rounded up. Label 77 has a single row, which stays in training.
    auto m = holdout_mask(8, 0.25f, 5, std::span<const std::uint32_t>(mixed));
    auto expect = smallest_keys({0, 2, 4, 6}, 5, 1);
    auto e3 = smallest_keys({1, 3, 5}, 5, 1);
    expect.insert(expect.end(), e3.begin(), e3.end());
    // The two groups interleave, so the joined list has to be sorted before it is compared with
    // the mask.
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(marked(**m), expect);

    // Every row its own stratum: nothing is held out, the carve gives an
    // empty (present) validation list and the mass check drops it.
    const std::vector<std::uint32_t> singles = {0, 1, 2, 3, 4};
    // In a stratum of one row the upper limit n - 1 is 0, so the row stays in training whatever
    // the fraction.
    auto carved = carve_validation_rows_stratified(5, 0.5f, 3, std::span<const std::uint32_t>(singles));
    ASSERT_TRUE(carved.has_value());
    EXPECT_EQ(carved->train, iota_rows(5));
    ASSERT_TRUE(carved->valid.has_value());
    EXPECT_TRUE(carved->valid->empty());
    const std::vector<float> w(5, 1.0f);
    ASSERT_TRUE(ensure_validation_mass(carved->train, carved->valid, w, false).has_value());
    EXPECT_FALSE(carved->valid.has_value());
}

TEST(BoostHoldout, StrataFollowTheObjective) {
    const std::vector<float> y = {0.0f, 0.4f, 0.5f, 2.0f, -1.0f};
    // Poisson and Tweedie split at y > 0, so 0.4 falls in group 1, while logistic splits at 0.5
    // with the boundary itself in group 1. Negative targets join group 0.
    EXPECT_EQ(*es_strata_for_loss(LossId::Poisson, y), (std::vector<std::uint32_t>{0, 1, 1, 1, 0}));
    EXPECT_EQ(*es_strata_for_loss(LossId::Tweedie, y), (std::vector<std::uint32_t>{0, 1, 1, 1, 0}));
    EXPECT_EQ(*es_strata_for_loss(LossId::Logistic, y), (std::vector<std::uint32_t>{0, 0, 1, 1, 0}));
    for (LossId id : {LossId::SquaredError, LossId::Gamma, LossId::Softmax})
        EXPECT_FALSE(es_strata_for_loss(id, y).has_value());
}

TEST(BoostHoldout, CarveAndExplicitMaskPartitions) {
    // No fraction: every row trains, no holdout at all.
    auto all = carve_validation_rows_stratified(4, std::nullopt, 9, std::nullopt);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->train, iota_rows(4));
    EXPECT_FALSE(all->valid.has_value());
    // Zero rows are accepted here because the rule of at least two rows applies only when a
    // fraction is given.
    auto none = holdout_mask(0, std::nullopt, 9, std::nullopt);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    auto carved = carve_validation_rows_stratified(10, 0.25f, 11, std::nullopt);
    ASSERT_TRUE(carved.has_value());
    std::vector<std::size_t> expect_valid;
    // Validation rows are stored as size_t and training rows as 32-bit numbers, so the expected
    // list is widened one element at a time.
    for (auto r : smallest_keys(iota_rows(10), 11, 3)) expect_valid.push_back(r);
    EXPECT_EQ(*carved->valid, expect_valid);
    // 2.5 rounds up to 3 held out, which leaves 7 of the 10 rows.
    EXPECT_EQ(carved->train.size(), 7u);
    EXPECT_TRUE(std::is_sorted(carved->train.begin(), carved->train.end()));

    const bool mask[] = {false, true, false, true};
    auto split = split_rows_by_mask(4, std::span<const bool>(mask));
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->train, (std::vector<std::uint32_t>{0, 2}));
    EXPECT_EQ(*split->valid, (std::vector<std::size_t>{1, 3}));
    const bool unmarked[] = {false, false};
    auto plain = split_rows_by_mask(2, std::span<const bool>(unmarked));
    ASSERT_TRUE(plain.has_value());
    // A mask with no marks gives no validation list at all, unlike a stratified carve that selects
    // nothing, which gives an empty one.
    EXPECT_FALSE(plain->valid.has_value());
}

TEST(BoostHoldout, Errors) {
    const std::vector<std::uint32_t> strata = {0, 1, 0};
    struct Case {
        Result<std::optional<std::vector<std::uint8_t>>> got;
        const char* text;
    };
    const Case cases[] = {
        {holdout_mask(1, 0.5f, 0, std::nullopt), "invalid config: validation_fraction requires at least two rows"},
        {holdout_mask(0, 0.5f, 0, std::nullopt), "invalid config: validation_fraction requires at least two rows"},
        {holdout_mask(4, 0.5f, 0, std::span<const std::uint32_t>(strata)),
         "shape mismatch: holdout strata len 3 != n_rows 4"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.got.has_value()) << c.text;
        // The rendered text starts with the kind of error, so comparing it checks the kind and the
        // message together.
        EXPECT_EQ(c.got.error().render(), c.text);
    }
    const bool mask[] = {true, false, true};
    auto bad = split_rows_by_mask(4, std::span<const bool>(mask));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().render(), "shape mismatch: fixed_holdout len 3 != n_rows 4");
}

TEST(BoostHoldout, ValidationMassRules) {
    using Rows = std::vector<std::uint32_t>;
    using Valid = std::optional<std::vector<std::size_t>>;
    struct Case {
        const char* name;
        Rows train;
        Valid valid;
        std::vector<float> w;
        bool explicit_mask;
        Rows want_train;
        Valid want_valid;
    };
    // A side has mass when at least one of its rows has a positive weight. A holdout without mass
    // is dropped while its rows stay out of training. If training has none, a drawn holdout is
    // merged back in ascending order; with no holdout to merge, the call still succeeds and
    // changes nothing.
    const Case cases[] = {
        {"holdout with mass is kept", {0, 2}, Valid({1, 3}), {1, 0, 1, 2}, false, {0, 2}, Valid({1, 3})},
        {"zero-weight holdout is dropped", {0, 2}, Valid({1, 3}), {1, 0, 1, 0}, true, {0, 2}, std::nullopt},
        {"rows past the weights have none", {0, 2}, Valid({1, 5}), {1, 0, 1}, false, {0, 2}, std::nullopt},
        {"drawn holdout folds back", {1, 3}, Valid({0, 2}), {1, 0, 1, 0}, false, {0, 1, 2, 3}, std::nullopt},
        {"no holdout, no training mass", {0, 1}, std::nullopt, {0, 0}, false, {0, 1}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Works on copies because the call modifies both lists.
        Rows train = c.train;
        Valid valid = c.valid;
        ASSERT_TRUE(ensure_validation_mass(train, valid, c.w, c.explicit_mask).has_value()) << c.name;
        EXPECT_EQ(train, c.want_train) << c.name;
        EXPECT_EQ(valid, c.want_valid) << c.name;
    }
    Rows train = {1, 3};
    Valid valid = Valid({0, 2});
    // Training rows 1 and 3 weigh 0 and -1. An explicitly chosen holdout is not folded back as a
    // drawn one would be, so this is an error, and both lists must be left as they were.
    auto err = ensure_validation_mass(train, valid, std::vector<float>{1, 0, 1, -1}, true);
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().render(), "invalid input: training partition has no positive sample weight");
    EXPECT_EQ(train, (Rows{1, 3}));
    EXPECT_EQ(valid, Valid({0, 2}));
}

}  // namespace engine_boost_holdout_test

/*
 * Covers the steps that turn raw labels into dense level codes. Rows first become pairs of a
 * weighted target and a mass, labels whose summed mass falls below a threshold are merged into one
 * reserved rare label, and the remaining labels are numbered by first appearance. A combined
 * function does pooling and numbering in one pass and a third reports just the level count;
 * randomised trials hold both to the step-by-step result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/cat/intern.hpp"
#include "core/util/rng.hpp"

namespace cat_intern_test {

using namespace quorvel;

namespace {
using Strings = std::vector<std::string>;
const std::string kRare(kRareLabel);

// Puts the same number in both fields, as a mean target would with y = 1 and no exposure, so the
// argument is directly the mass that pooling sums.
std::vector<CatRowTerm> unit_terms(std::vector<double> w) {
    std::vector<CatRowTerm> t;
    for (double x : w) t.push_back({x, x});
    return t;
}
}  // namespace

TEST(CatRowTerms, PerTargetFormulas) {
    const std::vector<float> y = {2.0f, 2.5f, 4.0f};
    // The negative zero checks that a weight of -0.0 is accepted as zero.
    const std::vector<float> w = {1.0f, 2.0f, -0.0f};
    const std::vector<float> e = {0.5f, 3.0f, 1.0f};

    auto mean = categorical_row_terms(y, w, e, CatTarget::mean());
    ASSERT_TRUE(mean);
    // The terms are w * y and w * e: 1 * 2 and 1 * 0.5. The exposure scales the denominator and
    // leaves the numerator alone.
    EXPECT_EQ((*mean)[0], (CatRowTerm{2.0, 0.5}));
    EXPECT_EQ((*mean)[1], (CatRowTerm{5.0, 6.0}));

    // LogMean validates the exposure but does not apply it.
    auto logm = categorical_row_terms(y, w, e, CatTarget::log_mean());
    ASSERT_TRUE(logm);
    // The terms are w * ln(y) and w. The exposure 0.5 would have shown up in the second field had
    // it been applied.
    EXPECT_EQ((*logm)[0], (CatRowTerm{std::log(2.0), 1.0}));
    EXPECT_EQ((*logm)[1], (CatRowTerm{2.0 * std::log(2.5), 2.0}));

    auto freq = categorical_row_terms(y, w, std::nullopt, CatTarget::class_freq(2));
    ASSERT_TRUE(freq);
    // y equals class 2, so the numerator is the full weight; for other rows it is 0 while the
    // weight still counts in the denominator.
    EXPECT_EQ((*freq)[0], (CatRowTerm{1.0, 1.0}));
    EXPECT_EQ((*freq)[1], (CatRowTerm{0.0, 2.0}));  // 2.5 matches no class
}

TEST(CatRowTerms, RefusesBadRows) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> y, w;
        std::optional<std::vector<float>> e;
        CatTarget target;
        ErrorKind kind;
        const char* message;
    };
    // Each value error sits in row 1, so the text also proves that the index is reported. An
    // exposure of -0.0 is refused, unlike such a weight, because exposure has to be strictly
    // positive.
    const Case cases[] = {
        {{1, 1}, {1, 1}, std::vector<float>{1}, CatTarget::mean(), ErrorKind::ShapeMismatch,
         "categorical fit: y=2, exposure=1"},
        {{1, nan}, {1, 1}, std::nullopt, CatTarget::mean(), ErrorKind::InvalidInput,
         "invalid categorical row 1: y=NaN, weight=1"},
        {{1, 1}, {1, -0.5f}, std::nullopt, CatTarget::mean(), ErrorKind::InvalidInput,
         "invalid categorical row 1: y=1, weight=-0.5"},
        {{1, 1}, {1, 1}, std::vector<float>{1, -0.0f}, CatTarget::mean(), ErrorKind::InvalidInput,
         "categorical exposure[1] must be finite and > 0, got -0"},
        {{1, 0}, {1, 1}, std::nullopt, CatTarget::log_mean(), ErrorKind::InvalidInput,
         "cat_target='log_mean' requires y[1] > 0, got 0"},
        {{1}, {1}, std::nullopt, CatTarget::count(), ErrorKind::InternalBug,
         "categorical_row_terms called with target-free CatTarget::Count"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::optional<std::span<const float>> e;
        // Left empty when the case has no exposure; otherwise it views the vector held by the
        // case.
        if (c.e) e = std::span<const float>(*c.e);
        auto r = categorical_row_terms(c.y, c.w, e, c.target);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().text, c.message);
    }
}

TEST(CatRarePooling, PoolsLabelsBelowThreshold) {
    // "b" has mass 10 (== threshold, kept), "a" 4 and "c" 1 are rare.
    const Strings labels = {"b", "a", "c", "b", "a"};
    // Row masses add up per label: "b" has 5 + 5 and "a" has 2 + 2. Only a sum strictly below the
    // threshold is rare.
    auto r = collapse_rare_levels(labels, unit_terms({5, 2, 1, 5, 2}), 10.0f);
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(r->labels, (Strings{"b", kRare, kRare, "b", kRare}));
    ASSERT_EQ(r->groups.size(), 2u);
    // Groups map a final label to its original labels, each listed once even though "a" fills two
    // rows.
    EXPECT_EQ(r->groups.at(kRare), (Strings{"a", "c"}));
    EXPECT_EQ(r->groups.at("b"), (Strings{"b"}));

    // Every weight zero: one level holding every label in byte order.
    const Strings many = {"zz", "b", "Z", "a", "b"};
    auto all = collapse_rare_levels(many, unit_terms({0, 0, 0, 0, 0}), 10.0f);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->groups.size(), 1u);
    // Byte order puts the uppercase "Z" before "a".
    EXPECT_EQ(all->groups.at(kRare), (Strings{"Z", "a", "b", "zz"}));

    // Threshold 0: nothing pooled, every label its own group.
    auto none = collapse_rare_levels(labels, unit_terms({0, 0, 0, 0, 0}), 0.0f);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->labels, labels);
    EXPECT_EQ(none->groups.size(), 3u);
}

// The reserved label would otherwise vanish from the known labels and be
// reported as a pooled bucket, so it is refused with and without pooling.
TEST(CatRarePooling, RefusesReservedLabelInEveryCase) {
    const Strings labels = {"a", kRare, "a"};
    // The thresholds cover no pooling, pooling that would keep both labels (masses 10 and 5), and
    // pooling that would merge everything.
    for (float threshold : {0.0f, -0.0f, 1.0f, 100.0f}) {
        SCOPED_TRACE(threshold);
        auto r = collapse_rare_levels(labels, unit_terms({5, 5, 5}), threshold);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
        EXPECT_EQ(r.error().text, "categorical label `__quorvel_rare__` is reserved for rare buckets");
        auto p = pool_and_intern(labels, unit_terms({5, 5, 5}), threshold);
        ASSERT_FALSE(p);
        // The entry points must agree on the whole error, so a caller gets the same refusal
        // whichever it uses.
        EXPECT_EQ(p.error(), r.error());
        auto n = post_pooling_level_count(labels, std::nullopt, std::nullopt, threshold, CatTarget::mean());
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error(), r.error());
    }
    // A label that merely contains the reserved text is an ordinary label.
    const Strings near = {"__quorvel_rare__x", "__quorvel_rare_"};
    EXPECT_TRUE(collapse_rare_levels(near, unit_terms({1, 1}), 0.0f));
}

TEST(CatIntern, FirstAppearanceOrder) {
    const Strings labels = {"b", "a", "b", "c"};
    auto r = intern_levels(labels);
    ASSERT_TRUE(r);
    // The repeated "b" reuses code 0. A code indexes the label list, so labels[codes[i]] restores
    // row i.
    EXPECT_EQ(r->codes, (std::vector<std::uint32_t>{0, 1, 0, 2}));
    EXPECT_EQ(r->labels, (Strings{"b", "a", "c"}));
    auto empty = intern_levels({});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->codes.empty());
    EXPECT_TRUE(empty->labels.empty());
}

// The one-pass form must agree with pooling followed by interning.
TEST(CatIntern, PoolAndInternMatchesTwoSteps) {
    // A fixed seed makes the twenty trials repeat exactly, so a failure can be reproduced.
    Pcg64 g = qm_rng(7, 0, 0, 0);
    for (int trial = 0; trial < 20; ++trial) {
        const std::size_t n = 1 + g.next_u64() % 300;
        const std::size_t levels = 1 + g.next_u64() % 40;
        Strings labels;
        std::vector<double> w;
        for (std::size_t i = 0; i < n; ++i) {
            std::string label = "L";
            label += std::to_string(g.next_u64() % levels);
            labels.push_back(std::move(label));
            // Weights 0 to 3 and thresholds 0 to 11 are small integers, so sums are exact in float
            // and double. They also make sums equal to the threshold and levels without weight
            // likely.
            w.push_back(static_cast<double>(g.next_u64() % 4));
        }
        const auto terms = unit_terms(w);
        const float threshold = static_cast<float>(g.next_u64() % 12);
        auto two = collapse_rare_levels(labels, terms, threshold);
        ASSERT_TRUE(two);
        auto interned = intern_levels(two->labels);
        ASSERT_TRUE(interned);
        auto one = pool_and_intern(labels, terms, threshold);
        ASSERT_TRUE(one);
        // Comparing codes as well as labels matters: the one-pass form has to number levels by
        // their pooled name, in the order those names first appear.
        EXPECT_EQ(one->codes, interned->codes);
        EXPECT_EQ(one->labels, interned->labels);
        EXPECT_EQ(one->groups, two->groups);
        // The weights convert to float without loss, so this call pools on the same masses as the
        // two-step form.
        auto count = post_pooling_level_count(labels, std::vector<float>(w.begin(), w.end()), std::nullopt,
                                              threshold, CatTarget::mean());
        ASSERT_TRUE(count);
        EXPECT_EQ(*count, two->groups.size());
    }
}

TEST(CatPostPoolingCount, TargetsPoolDifferentlyUnderExposure) {
    // No rows means no levels; an empty rare level is not counted.
    EXPECT_EQ(*post_pooling_level_count({}, std::nullopt, std::nullopt, 10.0f, CatTarget::mean()), 0u);

    // Mean pools by sum w*e, LogMean by sum w.
    const Strings labels = {"a", "a", "b", "c"};
    const std::vector<float> w = {3, 3, 6, 1};
    const std::vector<float> e = {0.5f, 0.5f, 2.0f, 1.0f};
    // "c" has mass 1 and joins "a" in the rare level, leaving "b" and the rare one.
    EXPECT_EQ(*post_pooling_level_count(labels, w, e, 5.0f, CatTarget::mean()), 2u);      // a: 3 rare, b: 12
    // A single rare label still forms a rare level, so pooling does not lower the count here.
    EXPECT_EQ(*post_pooling_level_count(labels, w, e, 5.0f, CatTarget::log_mean()), 3u);  // a: 6, b: 6, c rare

    // The length mismatch is reported under this function's own name, with the label count first.
    auto bad = post_pooling_level_count(labels, std::vector<float>{1, 1}, std::nullopt, 5.0f, CatTarget::mean());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "post_pooling_level_count: levels=4, weight=2");
}

}  // namespace cat_intern_test

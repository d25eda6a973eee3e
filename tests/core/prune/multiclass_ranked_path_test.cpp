/*
 * Checks pruning of a bagged multiclass model along a ranked list of supports. Ranked scores
 * become a base, an admission sequence and prefix sizes; each prefix gets a deviance over
 * out-of-bag rows, and a choice rule picks the prefix whose supports are kept. The first tests
 * feed hand-made scores and deviances to single steps. The later ones run the whole path on one
 * shared fitted model and rebuild its answer from those steps and from separately computed
 * out-of-bag sums.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/prune/multiclass_banks.hpp"
#include "core/prune/multiclass_ranked_path.hpp"
#include "core/prune/oob_group_sums.hpp"
#include "model_fixture.hpp"
#include "multiclass_prune_fixture.hpp"
#include "prune_fixture.hpp"

namespace prune_multiclass_ranked_path_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

using Ranked = std::vector<std::pair<FeatureSet, double>>;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const RefMeasure kPm = RefMeasure::product_marginals(1.0f);

// n distinct pairs over features 0..n, scored descending.
Ranked pairs(std::size_t n) {
    // The offset of 1000 keeps the pairs distinct, and no main effect is in the list, so the base
    // stays empty and the sizes count pairs alone.
    Ranked r;
    for (std::uint32_t i = 0; i < n; ++i) r.push_back({FeatureSet{i, i + 1000}, 1000.0 - i});
    return r;
}

std::vector<std::size_t> sizes_of(std::size_t n, std::uint64_t steps) {
    return ranked_path_sequence(pairs(n), steps, false).sizes;
}

// Fitted once and shared by the tests below, so a test that alters the model has to copy it first.
const McCase& bagged() {
    static const McCase c = *fit_mc_case(1200, 71, 3);
    return c;
}

}  // namespace

TEST(RankedPathSequence, GeometricPrefixSizes) {
    struct Case {
        std::size_t n;
        std::uint64_t steps;
        std::vector<std::size_t> sizes;
    };
    // Size 0 comes first, then sizes growing by a constant ratio from 1 to n, repeats merged. For
    // n 100 and 4 steps the ratio is the cube root of 100, about 4.64, so 1, 4.64, 21.5 and 100
    // become 1, 5, 22 and 100. Fewer than two steps still give both ends.
    const Case cases[] = {
        {100, 4, {0, 1, 5, 22, 100}},
        {10, 32, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {0, 32, {0}},
        {50, 0, {0, 1, 50}},
        {50, 1, {0, 1, 50}},
        {1, 8, {0, 1}},
        // Step counts past 32 bits, and past what any loop over them could
        // take, give every size.
        {10, (std::uint64_t{1} << 32) + 5, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {10, std::uint64_t{1} << 62, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
    };
    for (const Case& c : cases) EXPECT_EQ(sizes_of(c.n, c.steps), c.sizes) << c.n << " steps " << c.steps;
}

TEST(RankedPathSequence, AdmitsInteractionsAfterTheirFaces) {
    const FeatureSet a{0}, b{1}, d{2}, ab{0, 1}, ad{0, 2}, bd{1, 2}, abd{0, 1, 2}, ae{0, 4}, abe{0, 1, 4};
    // The triple outranks its pairs and waits for the last of them; a triple
    // with an unrealized face never enters; NaN scores sort last.
    const Ranked ranked{{a, 1.0},   {b, 1.0},   {d, 1.0},  {abd, 9.0}, {abe, 8.5}, {ab, 5.0},
                        {bd, kNaN}, {ad, 3.0}, {ae, kNaN}, {ab, 0.5}};
    const RankedSequence s = ranked_path_sequence(ranked, 32, false);
    EXPECT_EQ(s.base, (std::vector<FeatureSet>{a, b, d}));
    // abd waits for bd, whose NaN score puts it behind ad; ae precedes bd because tied scores fall
    // back to set order. ab is listed twice and enters once, at its 5.0. Feature 4 has no main
    // effect in the list, yet ae is admitted.
    EXPECT_EQ(s.sequence, (std::vector<FeatureSet>{ab, ad, ae, bd, abd}));
    // Main effects pruned: each pair brings its realized main effects first.
    const RankedSequence p = ranked_path_sequence(ranked, 32, true);
    EXPECT_TRUE(p.base.empty());
    EXPECT_EQ(p.sequence, (std::vector<FeatureSet>{a, b, ab, d, ad, ae, bd, abd}));
    EXPECT_EQ(p.sizes.back(), p.sequence.size());
    // Only main effects kept: one prefix of size 0.
    const RankedSequence mains = ranked_path_sequence(Ranked{{b, 2.0}, {a, 1.0}, {b, 0.5}}, 32, false);
    // The base is in set order, not score order: b outscores a and still comes second.
    EXPECT_EQ(mains.base, (std::vector<FeatureSet>{a, b}));
    EXPECT_TRUE(mains.sequence.empty());
    EXPECT_EQ(mains.sizes, std::vector<std::size_t>{0});
}

TEST(RankedPathChoice, MinimumFractionAndTolerance) {
    struct Case {
        std::vector<double> dev;
        double fraction, tolerance;
        std::size_t best;
    };
    const std::vector<double> falling{10.0, 6.0, 5.2, 5.04, 5.0};
    // For falling, the whole gain is 10 - 5 = 5. A fraction of 0.9 asks for a gain of 4.5, first
    // met by 5.2 at index 2; a tolerance of 0.01 asks for at most 5.05, first met by 5.04 at index
    // 3; the later index wins. Equal minima resolve to the earliest, NaN deviances are passed
    // over, and a NaN fraction falls back to the minimum.
    const Case cases[] = {
        {falling, 1.0, 0.0, 4},
        {falling, 0.9, 0.0, 4},    // tolerance 0: always the minimum
        {falling, 0.9, 0.01, 3},   // 90 % of the gain at 2, within 1 % at 3
        {falling, 0.5, 0.05, 2},   // both at 1 and 2: the later
        {{3.0, 2.0, 2.0, 2.5}, 1.0, 0.0, 1},
        {{kNaN, 2.0, kNaN, 1.0}, 1.0, 0.0, 3},
        {{1.0, 2.0}, 0.5, 0.5, 0},  // no gain: the minimum
        {{2.0, 1.0}, kNaN, 0.5, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(choose_ranked_prefix(c.dev, c.fraction, c.tolerance), c.best);
}

TEST(RankedPath, ScoresEveryPrefixOutOfBag) {
    const McCase& c = bagged();
    const auto ranked = *multiclass_realized_supports(c.model, c.design, kPm, std::nullopt);
    RankedPathSettings settings;
    settings.steps = 4;
    settings.min_oob_rows = 100;
    auto run = [&] { return multiclass_ranked_path(c.model, c.design, c.labels, c.weights, kPm, ranked, settings); };
    const auto one = in_arena(1, run);
    ASSERT_TRUE(one) << render(one);
    ASSERT_TRUE(*one);
    const RankedPathResult& r = **one;
    const RankedSequence seq = ranked_path_sequence(ranked, 4, false);
    ASSERT_EQ(r.report.sizes.size(), seq.sizes.size());
    ASSERT_EQ(r.report.oob_deviance.size(), seq.sizes.size());
    std::vector<FeatureSet> keep = seq.base;
    // Sizes count entries of the sequence only, so the base is kept whichever prefix wins.
    keep.insert(keep.end(), seq.sequence.begin(), seq.sequence.begin() + static_cast<std::ptrdiff_t>(r.report.sizes[r.report.best]));
    EXPECT_EQ(r.keep, keep);
    EXPECT_EQ(r.report.best, choose_ranked_prefix(r.report.oob_deviance, 1.0, 0.0));
    // The last prefix holds every support: its deviance is that of the mean
    // full out-of-bag score.
    const auto ev = *multiclass_bag_oob_group_sums_with(c.model, c.design, kPm, std::nullopt, {}, true);
    std::size_t oob = 0;
    double num = 0.0, den = 0.0;
    for (std::size_t i = 0; i < c.labels.size(); ++i) {
        // A row drawn into every bag has no out-of-bag score; it would divide by zero below and
        // must stay out of the row count and the weights.
        if (ev.counts[i] == 0) continue;
        ++oob;
        double z[3], m = -INFINITY, s = 0.0;
        for (std::size_t k = 0; k < 3; ++k) m = std::max(m, z[k] = ev.classes[k].full_sum[i] / ev.counts[i]);
        // Subtracting the largest score keeps the exponents at or below 0, so the softmax sum
        // cannot overflow.
        for (std::size_t k = 0; k < 3; ++k) s += std::exp(z[k] - m);
        num -= c.weights[i] * std::log(std::exp(z[c.labels[i]] - m) / s);
        den += c.weights[i];
    }
    EXPECT_EQ(r.report.oob_rows, oob);
    EXPECT_NEAR(r.report.oob_deviance.back(), num / den, 1e-5);
    const auto eight = in_arena(8, run);
    ASSERT_TRUE(eight && *eight);
    for (std::size_t i = 0; i < r.report.oob_deviance.size(); ++i)
        EXPECT_TRUE(same_bits(r.report.oob_deviance[i], (**eight).report.oob_deviance[i]));
}

TEST(RankedPath, AnswersNothingOrRefuses) {
    const McCase& c = bagged();
    const auto ranked = *multiclass_realized_supports(c.model, c.design, kPm, std::nullopt);
    RankedPathSettings settings;
    // One more than the 1200 fit rows, so the demand cannot be met and the call succeeds with an
    // empty result instead of an error.
    settings.min_oob_rows = 1201;
    EXPECT_FALSE(*multiclass_ranked_path(c.model, c.design, c.labels, c.weights, kPm, ranked, settings));
    MultiClassModel loaded = c.model;
    loaded.classes[1].bag_membership.reset();
    // Lowered to 1 so that the missing membership of class 1, and not the row minimum, explains
    // the empty result.
    settings.min_oob_rows = 1;
    EXPECT_FALSE(*multiclass_ranked_path(loaded, c.design, c.labels, c.weights, kPm, ranked, settings));
    std::vector<float> short_w(c.weights.begin(), c.weights.end() - 1);
    EXPECT_EQ(render(multiclass_ranked_path(c.model, c.design, c.labels, short_w, kPm, ranked, settings)),
              "shape mismatch: ranked path: labels 1200 / w 1199 != fit rows 1200");
    std::vector<std::uint32_t> bad = c.labels;
    bad[0] = 3;
    EXPECT_EQ(render(multiclass_ranked_path(c.model, c.design, bad, c.weights, kPm, ranked, settings)),
              "invalid input: ranked path: label 3 of row 0 >= n_classes 3");
}

TEST(RankedPath, ReportJsonKeysSortedAndNullForNonFinite) {
    RankedPathReport r;
    r.sizes = {0, 2};
    r.oob_deviance = {1.5, kNaN};
    r.best = 0;
    r.oob_rows = 9;
    EXPECT_EQ(ranked_path_report_value(r).compact(), R"({"best":0,"oob_deviance":[1.5,null],"oob_rows":9,"sizes":[0,2]})");
}

}  // namespace prune_multiclass_ranked_path_test

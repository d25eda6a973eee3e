/*
 * Checks how a boosting round picks its rows and axes, and the small helpers that use such a pick.
 * Rows are drawn with probability min(s/μ, 1), where s is the norm of a row's gradient and
 * hessian, and carry the inverse of that probability as weight. The tests recompute μ by bisection
 * and compare it with the returned weights and with observed frequencies. Sampled rows and weights
 * are parallel arrays, rows ascending, and seed and round together fix a draw. Axes are chosen by
 * the smallest hashed keys instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include <tbb/task_arena.h>

#include "core/engine/boost/sampling.hpp"

namespace engine_boost_sampling_test {

using namespace quorvel;

namespace {

// n is the number of values, not their upper bound: four values with step 2 are 0, 2, 4, 6.
std::vector<std::uint32_t> iota_rows(std::uint32_t n, std::uint32_t step = 1) {
    std::vector<std::uint32_t> v(n);
    for (std::uint32_t i = 0; i < n; ++i) v[i] = i * step;
    return v;
}

// Threshold with Σ min(s/μ, 1) = h, found by bisection (independent of the
// sorted-prefix search).
double reference_mu(const std::vector<double>& s, double h) {
    // The sum shrinks as the threshold grows, so lo stays on the side where it exceeds h and hi on
    // the other. This needs h below the number of positive scores. For scores {1, 3} and h = 1 the
    // answer is 4, since 1/4 + 3/4 = 1.
    double lo = 1e-300, hi = 1e300;
    for (int it = 0; it < 200; ++it) {
        // The geometric mean halves the range in orders of magnitude. An arithmetic midpoint would
        // still be near 1e239 after 200 halvings. Taking the roots separately keeps the product of
        // two large bounds from overflowing.
        const double mid = std::sqrt(lo) * std::sqrt(hi);
        double total = 0;
        for (double v : s) total += std::min(v / mid, 1.0);
        (total > h ? lo : hi) = mid;
        if (hi / lo < 1 + 1e-15) break;
    }
    return hi;
}

}  // namespace

TEST(BoostSampling, NothingIsDrawnWhenTheTargetCoversAllRows) {
    GradHess gh{std::vector<float>(10, 1.0f), std::vector<float>(10, 1.0f)};
    const auto train = iota_rows(10);
    // Four ways to keep all ten rows: no setting, a rate of 1, a minimum equal to the row count,
    // and a minimum above it.
    const std::optional<MvsSetting> cases[] = {std::nullopt, MvsSetting{1.0f, 1}, MvsSetting{0.1f, 10},
                                               MvsSetting{0.5f, 50}};
    for (const auto& c : cases) {
        auto s = sample_rows(c, gh, 1, 0, train);
        ASSERT_TRUE(s.has_value());
        EXPECT_FALSE(s->drawn());
        EXPECT_EQ(s->rows_or(train).data(), train.data());  // no copy
    }
    // With no training rows there is nothing to draw, whatever the rate.
    auto none = sample_rows(MvsSetting{0.5f, 1}, gh, 1, 0, {});
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->drawn());
}

TEST(BoostSampling, EqualScoresDrawExactlyTheTargetWithEqualWeights) {
    const std::uint32_t n = 40;
    // Each row scores hypot(0.3, 0.4) = 0.5, so inclusion is 10/40 = 0.25 and the weight is 4.
    GradHess gh{std::vector<float>(n, 0.3f), std::vector<float>(n, 0.4f)};
    const auto train = iota_rows(n);
    for (std::uint32_t round = 0; round < 20; ++round) {
        auto s = sample_rows(MvsSetting{0.25f, 1}, gh, 99, round, train);
        ASSERT_TRUE(s.has_value());
        ASSERT_TRUE(s->drawn());
        ASSERT_EQ(s->rows.size(), 10u);
        EXPECT_TRUE(std::is_sorted(s->rows.begin(), s->rows.end()));
        for (double w : *s->weights) EXPECT_NEAR(w, 4.0, 1e-12);
    }
    // min_rows raises the target above the rate.
    auto s = sample_rows(MvsSetting{0.25f, 13}, gh, 99, 0, train);
    // The rate alone would give 10 rows; the minimum of 13 wins.
    EXPECT_EQ(s->rows.size(), 13u);
}

TEST(BoostSampling, InclusionFollowsTheMinimalVarianceProbabilities) {
    const std::uint32_t n = 48;
    // Equals 0.25 * 48, the target size that the sampler works out from the rate.
    const std::size_t h = 12;
    GradHess gh;
    std::vector<double> scores;
    // Rows 0, 11, 22, 33 and 44 get the gradient 40 and are certain to be taken. The remaining 7
    // places are shared by the other rows in proportion to their scores.
    for (std::uint32_t i = 0; i < n; ++i) {
        // A spread of scores, a few far above the rest, one exactly zero.
        const float g = i == 7 ? 0.0f : (i % 11 == 0 ? 40.0f : 0.05f * static_cast<float>(i % 13 + 1));
        const float hh = i == 7 ? 0.0f : 0.5f;
        gh.g.push_back(g);
        gh.h.push_back(hh);
        // The floor of 1e-12 gives row 7 a tiny positive score, so its inclusion probability is
        // not zero and its inverse stays finite.
        scores.push_back(std::max(std::hypot(double(g), double(hh)), 1e-12));
    }
    const double mu = reference_mu(scores, static_cast<double>(h));
    // Training rows need not start at 0 or be contiguous.
    std::vector<std::uint32_t> train = iota_rows(n);
    std::vector<double> hits(n, 0.0);
    const int rounds = 3000;
    for (int t = 0; t < rounds; ++t) {
        // The seed stays fixed and the round number alone makes the draws differ.
        auto s = sample_rows(MvsSetting{0.25f, 1}, gh, 5, static_cast<std::uint32_t>(t), train);
        ASSERT_TRUE(s.has_value());
        ASSERT_EQ(s->rows.size(), h);
        for (std::size_t j = 0; j < h; ++j) {
            const std::uint32_t r = s->rows[j];
            const double p = std::min(scores[r] / mu, 1.0);
            // Weights are indexed by position in the sample, scores by row id.
            EXPECT_NEAR((*s->weights)[j] * p, 1.0, 1e-9) << r;
            hits[r] += 1.0;
        }
    }
    for (std::uint32_t r = 0; r < n; ++r) {
        const double p = std::min(scores[r] / mu, 1.0);
        // With 3000 rounds the standard error of a frequency is at most about 0.009, so 0.04 is
        // more than four of them.
        EXPECT_NEAR(hits[r] / rounds, p, 0.04) << r;
        // Exact comparison works because min returns the literal 1.0 for scores above the
        // threshold.
        if (p == 1.0) {
            EXPECT_EQ(hits[r], rounds) << r;  // rows above the threshold are always taken
        }
    }
    EXPECT_EQ(hits[7], 0.0);  // a zero gradient and hessian is practically never drawn
}

TEST(BoostSampling, DrawsAreSeededAndIndependentOfThreads) {
    const std::uint32_t n = 9 * 8192 + 17;  // several chunks, a partial last one, the large-sort path
    GradHess gh;
    // Twice as many gradients as training rows, because the row ids below run up to 2 * (n - 1).
    for (std::uint32_t i = 0; i < 2 * n; ++i) {
        gh.g.push_back(std::sin(0.37f * static_cast<float>(i)));
        gh.h.push_back(0.1f + 0.01f * static_cast<float>(i % 7));
    }
    const auto train = iota_rows(n, 2);  // every other row
    auto run = [&](int threads, std::uint64_t seed, std::uint32_t round) {
        tbb::task_arena arena(threads);
        Result<SampledRows> out;
        arena.execute([&] { out = sample_rows(MvsSetting{0.3f, 1}, gh, seed, round, train); });
        return out;
    };
    auto one = run(1, 7, 3);
    auto eight = run(8, 7, 3);
    ASSERT_TRUE(one.has_value() && eight.has_value());
    EXPECT_EQ(one->rows, eight->rows);
    EXPECT_EQ(*one->weights, *eight->weights);
    // The target rounds up: 0.3 * 73745 = 22123.5 gives 22124 rows.
    EXPECT_EQ(one->rows.size(), static_cast<std::size_t>(std::ceil(0.3 * n)));
    // The weights are the inverse inclusion probabilities of the threshold.
    std::vector<double> scores;
    // Sampled rows are row ids, not positions in train, so both here and below they index the
    // gradients directly.
    for (auto r : train) scores.push_back(std::max(std::hypot(double(gh.g[r]), double(gh.h[r])), 1e-12));
    // Uses the rounded-up sample size, since the threshold has to make the probabilities add up to
    // that count.
    const double mu = reference_mu(scores, static_cast<double>(one->rows.size()));
    for (std::size_t j = 0; j < one->rows.size(); ++j) {
        const std::uint32_t r = one->rows[j];
        const double s = std::max(std::hypot(double(gh.g[r]), double(gh.h[r])), 1e-12);
        ASSERT_NEAR((*one->weights)[j] * std::min(s / mu, 1.0), 1.0, 1e-9) << r;
    }
    // Changing the round alone, or the seed alone, must change the sample.
    EXPECT_NE(one->rows, run(8, 7, 4)->rows);
    EXPECT_NE(one->rows, run(8, 8, 3)->rows);
}

TEST(BoostSampling, RowErrors) {
    const auto train = iota_rows(4);
    struct Case {
        GradHess gh;
        const char* text;
    };
    const float nan = std::nanf("");
    // Training rows are 0 to 3, so three gradients or two hessians leave a row without a value. A
    // NaN gradient or an infinite hessian makes the norm non-finite.
    const Case cases[] = {
        {{{1, 1, 1}, {1, 1, 1, 1}}, "internal bug: MVS row escaped gradients"},
        {{{1, 1, 1, 1}, {1, 1}}, "internal bug: MVS row escaped hessians"},
        {{{1, nan, 1, 1}, {1, 1, 1, 1}}, "internal bug: MVS requires finite gradient norms"},
        {{{1, 1, 1, 1}, {1, 1, INFINITY, 1}}, "internal bug: MVS requires finite gradient norms"},
    };
    for (const auto& c : cases) {
        // Half of four rows is a target of 2, so the call really has to draw and look at the
        // scores.
        auto s = sample_rows(MvsSetting{0.5f, 1}, c.gh, 0, 0, train);
        ASSERT_FALSE(s.has_value()) << c.text;
        EXPECT_EQ(s.error().render(), c.text);
    }
}

TEST(BoostSampling, ReweightedCopy) {
    GradHess gh{{1.0f, 2.0f, 3.0f}, {0.5f, 0.5f, 0.5f}};
    const std::vector<std::uint32_t> rows = {0, 2};
    const std::vector<double> w = {2.0, 1.0 / 3.0};
    auto r = reweighted_gh(gh, rows, w);
    ASSERT_TRUE(r.has_value());
    // The copy keeps full length. Rows 0 and 2 are scaled by their weights, while row 1 was not
    // sampled and keeps its 2 and 0.5.
    EXPECT_EQ(r->g, (std::vector<float>{2.0f, 2.0f, static_cast<float>(3.0 / 3.0)}));
    EXPECT_EQ(r->h, (std::vector<float>{1.0f, 0.5f, static_cast<float>(0.5 / 3.0)}));
    EXPECT_EQ(gh.g[0], 1.0f);  // the source is untouched

    const std::vector<std::uint32_t> far = {3};
    const std::vector<double> one = {1.0};
    EXPECT_EQ(reweighted_gh(gh, rows, one).error().render(),
              "internal bug: MVS reweight length does not match sampled rows");
    EXPECT_EQ(reweighted_gh(gh, far, one).error().render(), "internal bug: MVS reweight row escaped gradients");
    // Four gradients let row 3 pass the gradient check, so the single hessian is what fails.
    GradHess short_h{{1, 2, 3, 4}, {1}};
    EXPECT_EQ(reweighted_gh(short_h, far, one).error().render(), "internal bug: MVS reweight row escaped hessians");
}

TEST(BoostSampling, AxesBySeededKeys) {
    std::vector<std::uint32_t> axes = iota_rows(10);
    struct Case {
        float rate;
        std::size_t k;
    };
    // Of ten axes, 0.01 still yields one, 0.95 goes up to ten, and a rate above 1 is capped at the
    // number of axes.
    for (auto [rate, k] : {Case{0.3f, 3}, Case{0.01f, 1}, Case{0.95f, 10}, Case{1.0f, 10}, Case{2.0f, 10}}) {
        auto got = sample_axes(axes, 4, 2, rate);
        EXPECT_EQ(got.size(), k) << rate;
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    }
    // The chosen axes are those with the smallest keys of (seed, round, axis id).
    auto key = [](std::uint64_t seed, std::uint64_t t, std::uint64_t a) {
        // Has to match the sampler bit for bit, as the expected axes are ranked by it. All
        // arithmetic is unsigned and wraps modulo 2^64.
        std::uint64_t z = seed ^ 0xfac23b68e7272dc8ULL ^ (t * 0x9e3779b97f4a7c15ULL) ^ (a * 0x94d049bb133111ebULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    };
    // Gaps between the ids make a key based on the axis id differ from one based on its position.
    const std::vector<std::uint32_t> ids = {3, 8, 21, 40, 41, 99};
    auto got = sample_axes(ids, 17, 5, 0.5f);
    std::vector<std::uint32_t> expect = ids;
    std::sort(expect.begin(), expect.end(), [&](auto a, auto b) { return key(17, 5, a) < key(17, 5, b); });
    expect.resize(3);
    // Ranking by key decides which three axes survive; the result is then returned in ascending id
    // order.
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(got, expect);
    EXPECT_NE(sample_axes(axes, 4, 2, 0.3f), sample_axes(axes, 4, 3, 0.3f));
    EXPECT_TRUE(sample_axes({}, 4, 2, 0.3f).empty());
}

TEST(BoostSampling, RoundLambdaAndGather) {
    const std::vector<float> h = {2.0f, 2.0f, 2.0f, 6.0f};
    const std::vector<std::uint32_t> rows = {0, 1, 2};
    // Scales lambda by the mean hessian of the given rows: 1.5 * 2 = 3. Including row 3 would give
    // a mean of 3 and a result of 4.5.
    EXPECT_EQ(*round_lambda(true, h, rows, 1.5), 3.0);
    EXPECT_EQ(*round_lambda(false, h, rows, 1.5), 1.5);
    // Without rows there is no mean, and lambda comes back unchanged.
    EXPECT_EQ(*round_lambda(true, h, {}, 1.5), 1.5);
    const std::vector<std::uint32_t> far = {4};
    EXPECT_EQ(round_lambda(true, h, far, 1.0).error().render(), "internal bug: round_lambda: row escaped gh.h");

    const std::vector<std::uint32_t> pick = {3, 0, 3};
    // Gathering follows the order of the request and repeats duplicates.
    EXPECT_EQ(*gather_rows(h, pick), (std::vector<float>{6.0f, 2.0f, 6.0f}));
    EXPECT_EQ(gather_rows(h, far).error().render(), "internal bug: leaf refinement subset gather row escaped");
}

}  // namespace engine_boost_sampling_test

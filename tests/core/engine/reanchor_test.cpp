/*
 * Checks two ways of recalibrating model scores against observed data. reanchor_delta finds a
 * single shift that makes the weighted predicted total equal the observed one under an identity,
 * log or logit link. fit_affine_reanchor fits a slope and a shift on holdout rows and may decline,
 * and apply_affine_reanchor carries such a map into the tree weights, cached scores and intercept
 * together, so that these stay consistent. The two paths treat offsets differently: the first adds
 * them to the scores, while the second expects scores that already contain them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "core/engine/reanchor.hpp"
#include "core/loss/objectives.hpp"
#include "core/util/profiler.hpp"

namespace engine_reanchor_test {

using namespace quorvel;

namespace {

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

struct Rows {
    std::vector<float> y, w, raw, off;
};

// 40 rows with a spread of scores, weights and offsets.
Rows sample_rows(double y_scale) {
    Rows r;
    for (int i = 0; i < 40; ++i) {
        r.raw.push_back(0.05f * static_cast<float>(i % 13) - 0.3f);
        r.w.push_back(0.5f + 0.25f * static_cast<float>(i % 3));
        r.off.push_back(std::log(0.5f + 0.1f * static_cast<float>(i % 5)));
        // Multiples of 4 are tested first, so i = 28 gives 1 while i = 7 gives 2; other rows give
        // 0.
        r.y.push_back(static_cast<float>(y_scale * ((i % 4 == 0) ? 1.0 : (i % 7 == 0 ? 2.0 : 0.0))));
    }
    return r;
}

}  // namespace

TEST(BoostReanchor, DeltaBalancesTotalsForEveryLink) {
    for (bool with_offset : {false, true}) {
        Rows r = sample_rows(1.0);
        std::optional<std::span<const float>> off;
        if (with_offset) off = std::span<const float>(r.off);
        double W = 0, O = 0;
        for (std::size_t i = 0; i < r.y.size(); ++i) {
            W += r.w[i];
            O += double(r.w[i]) * r.y[i];
        }
        // The offset is added here because reanchor_delta receives it separately from the raw
        // scores.
        auto eta = [&](std::size_t i) { return double(r.raw[i]) + (with_offset ? double(r.off[i]) : 0.0); };

        auto id = reanchor_delta(Link::Identity, r.y, r.w, r.raw, off);
        ASSERT_TRUE(id.has_value());
        double p = 0;
        // Under the identity link a shift d moves the weighted total by d * W, so the balance can
        // be checked to rounding error.
        for (std::size_t i = 0; i < r.y.size(); ++i) p += r.w[i] * (eta(i) + *id);
        EXPECT_NEAR(p, O, 1e-12 * W);

        auto lg = reanchor_delta(Link::Log, r.y, r.w, r.raw, off);
        ASSERT_TRUE(lg.has_value());
        p = 0;
        // Under the log link the shift multiplies each prediction by the same factor, hence the
        // check on the ratio of totals.
        for (std::size_t i = 0; i < r.y.size(); ++i) p += r.w[i] * std::exp(eta(i) + *lg);
        EXPECT_NEAR(p / O, 1.0, 1e-12);

        Rows b = r;
        // Labels of 2 become 1, since the logit link needs an observed total strictly between 0
        // and the total weight.
        for (auto& v : b.y) v = v > 0 ? 1.0f : 0.0f;
        double Ob = 0;
        for (std::size_t i = 0; i < b.y.size(); ++i) Ob += double(b.w[i]) * b.y[i];
        auto lt = reanchor_delta(Link::Logit, b.y, b.w, b.raw, off);
        ASSERT_TRUE(lt.has_value());
        EXPECT_GT(*lt, -60.0);
        EXPECT_LT(*lt, 60.0);
        p = 0;
        for (std::size_t i = 0; i < b.y.size(); ++i) p += b.w[i] * sigmoid(eta(i) + *lt);
        EXPECT_NEAR(p, Ob, 1e-9);
    }
}

TEST(BoostReanchor, DeltaEdgeCasesAndErrors) {
    const std::vector<float> y = {0, 0, 0}, w = {1, 1, 1}, raw = {0.1f, -0.2f, 0.3f};
    struct Case {
        Link link;
        std::vector<float> y, w;
        const char* text;
    };
    const float nan = std::nanf("");
    // The failing totals differ by link: a zero total has no logarithm, and for logit both 0 and
    // the full weight of 3 would need an infinite shift. A NaN weight is reported as a weight
    // problem, a NaN label as an observed total problem.
    const Case cases[] = {
        {Link::Log, y, w, "invalid input: log-link reanchor requires positive observed total"},
        {Link::Identity, {1, 2, 3}, {0, 0, 0}, "invalid input: reanchor requires positive finite total weight"},
        {Link::Identity, {1, 2, 3}, {1, nan, 1}, "invalid input: reanchor requires positive finite total weight"},
        {Link::Identity, {1, nan, 3}, w, "invalid input: reanchor observed total is not finite"},
        {Link::Logit, {1, 1, 1}, w,
         "invalid input: logit-link reanchor requires observed positives strictly inside (0, total_weight)"},
        {Link::Logit, y, w,
         "invalid input: logit-link reanchor requires observed positives strictly inside (0, total_weight)"},
    };
    for (const auto& c : cases) {
        auto d = reanchor_delta(c.link, c.y, c.w, raw, std::nullopt);
        ASSERT_FALSE(d.has_value()) << c.text;
        EXPECT_EQ(d.error().render(), c.text);
    }
    // Saturated scores: the exponent clamp keeps the predicted total finite.
    const std::vector<float> huge = {1000.0f, 2000.0f, 1e30f};
    auto d = reanchor_delta(Link::Log, std::vector<float>{1, 1, 1}, w, huge, std::nullopt);
    ASSERT_TRUE(d.has_value());
    // Each score counts as exp(30) after the clamp, so the expected shift is log(3 / (3 *
    // exp(30))) = -30.
    EXPECT_NEAR(*d, std::log(3.0 / (3.0 * std::exp(30.0))), 1e-12);
    // Weight decides the rows: y past the weights is ignored, W sums every weight.
    auto extra = reanchor_delta(Link::Identity, std::vector<float>{1, 1, 1, 100}, std::vector<float>{1, 1, 1, 1},
                                std::vector<float>{0, 0}, std::nullopt);
    // Both scores are 0, so the predicted total is 0 and the shift is the observed total of 103
    // over the full weight of 4, or 25.75.
    EXPECT_NEAR(*extra, 103.0 / 4.0, 1e-12);
    // A short offset is refused instead of being read past its end.
    const std::vector<float> short_off = {0.0f};
    auto bad = reanchor_delta(Link::Log, std::vector<float>{1, 1, 1}, w, raw, std::span<const float>(short_off));
    EXPECT_EQ(bad.error().render(), "shape mismatch: reanchor offset len 1 < 3 scored rows");
}

TEST(BoostReanchor, AffineDeclinesOnCalibratedScores) {
    // Squared error, y = score ± 0.5 in pairs of equal score: the least
    // squares map is the identity.
    std::vector<float> y, raw, w;
    for (int i = 0; i < 200; ++i) {
        // Integer division gives rows i and i + 1 (i even) the same score, so their +0.5 and -0.5
        // residuals cancel.
        const float s = 0.01f * static_cast<float>(i / 2) - 0.5f;
        raw.push_back(s);
        y.push_back(s + (i % 2 == 0 ? 0.5f : -0.5f));
        w.push_back(1.0f);
    }
    std::vector<std::size_t> rows(200);
    std::iota(rows.begin(), rows.end(), 0);
    auto r = fit_affine_reanchor(squared_error_loss(), y, raw, w, std::nullopt, rows);
    ASSERT_TRUE(r.has_value());
    // The result has two layers: the outer one says no error occurred, and an empty inner one
    // means the fit declined to change anything.
    EXPECT_FALSE(r->has_value());

    // Log link with offsets: a Poisson model whose scores are the log means.
    const Poisson poisson;
    std::vector<float> py, praw, poff;
    for (int i = 0; i < 300; ++i) {
        const float off = std::log(0.5f + 0.01f * static_cast<float>(i % 50));
        const float s = -1.0f + 0.004f * static_cast<float>(i);
        poff.push_back(off);
        // These scores include the offset, unlike those given to reanchor_delta.
        praw.push_back(s + off);
        py.push_back(std::exp(s + off));  // the mean itself: perfectly calibrated
    }
    std::vector<std::size_t> prow(300);
    std::iota(prow.begin(), prow.end(), 0);
    std::vector<float> pw(300, 1.0f);
    auto pr = fit_affine_reanchor(poisson, py, praw, pw, std::span<const float>(poff), prow);
    ASSERT_TRUE(pr.has_value());
    EXPECT_FALSE(pr->has_value());

    // No holdout rows: declined without touching the objective.
    auto none = fit_affine_reanchor(squared_error_loss(), y, raw, w, std::nullopt, {});
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
}

TEST(BoostReanchor, AffineCorrectsOverconfidentScoresWithinLimits) {
    // Scores twice as spread as the truth, shifted by 0.3: the map pulls them
    // back, shrunk toward the identity by its ridge penalty.
    const int n = 4000;
    std::vector<float> y, raw, w;
    for (int i = 0; i < n; ++i) {
        // Truth runs from -9.9 to 9.9 in steps of 0.2 and repeats 40 times.
        const double truth = 0.2 * (i % 100) - 9.9;
        y.push_back(static_cast<float>(truth));
        raw.push_back(static_cast<float>(2.0 * truth + 0.3));
        w.push_back(1.0f);
    }
    std::vector<std::size_t> rows(n);
    std::iota(rows.begin(), rows.end(), 0);
    auto r = fit_affine_reanchor(squared_error_loss(), y, raw, w, std::nullopt, rows);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value());
    // Inverting raw = 2 * truth + 0.3 gives truth = 0.5 * raw - 0.15; the tolerances leave room
    // for the ridge penalty's pull.
    EXPECT_NEAR((*r)->a, 0.5, 0.01);
    EXPECT_NEAR((*r)->x, -0.15, 0.02);

    // A far too flat model wants a slope near 10: it is clamped to 4.
    std::vector<float> flat(n);
    for (int i = 0; i < n; ++i) flat[i] = 0.1f * y[i];
    auto c = fit_affine_reanchor(squared_error_loss(), y, flat, w, std::nullopt, rows);
    ASSERT_TRUE(c.has_value() && c->has_value());
    // Exact equality works because the value is the limit itself and not a fitted number.
    EXPECT_EQ((*c)->a, 4.0);

    // A shift beyond 20 is declined.
    std::vector<float> shifted(n);
    // Here the slope is already 1 and the needed shift is 30. An excessive slope is clamped, but
    // an excessive shift rejects the whole map.
    for (int i = 0; i < n; ++i) shifted[i] = y[i] - 30.0f;
    auto s = fit_affine_reanchor(squared_error_loss(), y, shifted, w, std::nullopt, rows);
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE(s->has_value());
}

TEST(BoostReanchor, ApplyingTheMap) {
    std::vector<WeightedTree> trees(2);
    trees[0].alpha = 1.0f;
    trees[1].alpha = 0.5f;
    std::vector<float> raw = {1.0f, 2.0f, 3.0f};
    const std::vector<float> off = {0.0f, 1.0f, -1.0f};
    double f0 = 0.25;
    // The profiler flag is shared global state that switches the stderr line on, so its value is
    // saved and put back once both settings have been tried.
    const bool saved = prof::ENABLED;
    prof::ENABLED = true;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(apply_affine_reanchor({0.5, 1.25}, trees, raw, std::span<const float>(off), f0, 17).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[affine] a=0.5000 b=+1.25000 (17 holdout rows)\n");
    prof::ENABLED = false;
    ::testing::internal::CaptureStderr();
    std::vector<float> raw2 = {2.0f};
    double g0 = 1.0;
    ASSERT_TRUE(apply_affine_reanchor({2.0, -0.5}, {}, raw2, std::nullopt, g0, 3).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    prof::ENABLED = saved;

    // Tree weights take the slope but not the shift, which goes into the intercept.
    EXPECT_EQ(trees[0].alpha, 0.5f);
    EXPECT_EQ(trees[1].alpha, 0.25f);
    // The offset is removed before scaling and added back unscaled. Row 1 has score 2 and offset
    // 1, giving 0.5 * 1 + 1 + 1.25 = 2.75.
    EXPECT_EQ(raw, (std::vector<float>{1.75f, 0.5f * 1.0f + 1.0f + 1.25f, 0.5f * 4.0f - 1.0f + 1.25f}));
    EXPECT_EQ(f0, 0.5 * 0.25 + 1.25);
    // Without an offset the whole score is scaled: 2 * 2 - 0.5 = 3.5.
    EXPECT_EQ(raw2[0], 3.5f);
    EXPECT_EQ(g0, 1.5);

    std::vector<WeightedTree> big(1);
    // Doubling 3e38 gives 6e38, above the float maximum of about 3.4e38, so an error is returned
    // instead of an infinite weight.
    big[0].alpha = 3e38f;
    EXPECT_EQ(apply_affine_reanchor({2.0, 0.0}, big, raw2, std::nullopt, g0, 1).error().render(),
              "invalid input: affine-reanchored tree weight is not representable as f32");
    // This is the largest finite float, so the limit itself is accepted while 3.5e38 and NaN are
    // refused.
    EXPECT_TRUE(check_reanchored_intercept(3.4028234663852886e38).has_value());
    EXPECT_EQ(check_reanchored_intercept(3.5e38).error().render(),
              "invalid input: reanchored intercept is not representable as f32");
    EXPECT_FALSE(check_reanchored_intercept(std::nan("")).has_value());
}

}  // namespace engine_reanchor_test

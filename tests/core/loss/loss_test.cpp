/*
 * Pins down the five training objectives (squared error, logistic, Poisson, gamma, Tweedie)
 * through their common Loss interface: constants, gradients, deviances, starting scores and exact
 * error texts. Most tests feed a few rows whose results can be worked by hand and compare floats
 * for equality, so a change in rounding or in the order of checks shows up as a failure. Longer
 * inputs are used where two routes must agree bit for bit: kept means against raw scores, and a
 * stretch of rows against the whole vector. Failing calls are also checked for what they leave
 * untouched, by prefilling the outputs with marker values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "core/loss/incremental.hpp"
#include "core/loss/loss.hpp"
#include "core/loss/objectives.hpp"
#include "core/loss/row_checks.hpp"
#include "core/util/rng.hpp"
#include "loss_fixture.hpp"

namespace loss_loss_test {

using namespace quorvel;

using namespace quorvel::testing;

// ------------------------------------------------------------ interface

TEST(LossInterface, ConstantAnswersOfTheFiveObjectives) {
    // The case table below holds plain pointers to these objects, so they are locals that live
    // until the end of the test.
    const Tweedie tw = tweedie(1.5f);
    struct Case {
        const Loss* loss;
        Link link;
        Metric metric;
        // An empty optional means the objective must answer with no step limit at all, which is
        // different from a limit of zero. The same goes for gate.
        std::optional<float> step;
        std::optional<GatedDeltaStep> gate;
        bool incremental, hess_raw;
        ObjectiveTag tag;
    };
    const SquaredError se;
    const Logistic lg;
    const Poisson po;
    const Gamma ga;
    // Squared error is the one row with hess_raw false: its h is the weight, whatever the raw
    // score. That is what lets its h be kept between rounds. Poisson is the one row with
    // incremental support, which the refresh_mu tests further down rely on.
    const Case cases[] = {
        {&se, Link::Identity, {MetricKind::SquaredError, 0}, std::nullopt, std::nullopt, false, false,
         {Link::Identity, LossId::SquaredError, std::nullopt}},
        {&lg, Link::Logit, {MetricKind::Logistic, 0}, std::nullopt, std::nullopt, false, true,
         {Link::Logit, LossId::Logistic, std::nullopt}},
        {&po, Link::Log, {MetricKind::Poisson, 0}, 0.7f, std::nullopt, true, true,
         {Link::Log, LossId::Poisson, std::nullopt}},
        {&ga, Link::Log, {MetricKind::Gamma, 0}, 0.7f, std::nullopt, false, true,
         {Link::Log, LossId::Gamma, std::nullopt}},
        {&tw, Link::Log, {MetricKind::Tweedie, 1.5f}, 0.7f, GatedDeltaStep{0.001f, 0.3f}, false, true,
         {Link::Log, LossId::Tweedie, 1.5f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(loss_id_name(c.tag.loss));
        EXPECT_EQ(c.loss->link(), c.link);
        EXPECT_EQ(c.loss->default_metric(), c.metric);
        EXPECT_EQ(c.loss->hessian_floor(), 1e-16f);
        EXPECT_EQ(c.loss->max_delta_step(), c.step);
        EXPECT_EQ(c.loss->gated_max_delta_step(), c.gate);
        EXPECT_EQ(c.loss->supports_incremental_mu(), c.incremental);
        EXPECT_EQ(c.loss->hessian_depends_on_raw(), c.hess_raw);
        EXPECT_EQ(c.loss->objective_tag(), c.tag);
        // A stored tag rebuilds the same objective.
        auto back = loss_from_tag(c.tag);
        // Stops here on failure, because the next line dereferences the result.
        ASSERT_TRUE(back);
        EXPECT_EQ((*back)->objective_tag(), c.tag);
    }
}

// A tag without rho falls back to 1.5, while a rho that is present goes through the same range
// check as Tweedie::try_new. Softmax has an id but no objective to build from it here, so the
// lookup must fail; its message is left open.
TEST(LossInterface, TagLookupDefaultsTweedieRhoAndRefusesSoftmax) {
    auto tw = loss_from_tag({Link::Log, LossId::Tweedie, std::nullopt});
    ASSERT_TRUE(tw);
    EXPECT_EQ((*tw)->objective_tag().tweedie_rho, 1.5f);
    // err_of puts the error kind in front of the text ("invalid config: "), whereas error().text,
    // used in the next test, is the bare message.
    EXPECT_EQ(err_of(loss_from_tag({Link::Log, LossId::Tweedie, 2.0f})),
              "invalid config: Tweedie rho must be in (1, 2) exclusive, got 2");
    EXPECT_FALSE(loss_from_tag({Link::Identity, LossId::Softmax, std::nullopt}));
}

// Both ends are excluded. NaN needs its own attention: it compares false with everything, so a
// check written as "rho <= 1 or rho >= 2 is bad" would let it pass.
TEST(LossInterface, TweedieRhoMustLieStrictlyInsideOneTwo) {
    const std::pair<float, const char*> bad[] = {{1.0f, "1"}, {2.0f, "2"}, {kNaN, "NaN"},
                                                  {kInf, "inf"}, {-1.5f, "-1.5"}, {0.9f, "0.9"}};
    for (auto [rho, shown] : bad) {
        auto t = Tweedie::try_new(rho);
        ASSERT_FALSE(t) << shown;
        EXPECT_EQ(t.error().kind, ErrorKind::InvalidConfig);
        EXPECT_EQ(t.error().text, std::string("Tweedie rho must be in (1, 2) exclusive, got ") + shown);
    }
    // The nearest floats inside the interval, about 1.00000012 and 1.99999988. Accepting them
    // proves that the limits carry no safety margin, and the rho() comparison that the value is
    // kept without rounding.
    const float above_one = std::nextafter(1.0f, 2.0f), below_two = std::nextafter(2.0f, 1.0f);
    ASSERT_TRUE(Tweedie::try_new(above_one));
    EXPECT_EQ(Tweedie::try_new(above_one)->rho(), above_one);
    ASSERT_TRUE(Tweedie::try_new(below_two));
}

TEST(LossInterface, GatedDeltaStepReportsTheFirstFailingField) {
    // The smallest positive float, about 1.4e-45. It satisfies both "> 0" conditions, and its
    // negative must still be refused, so neither check may use a tolerance or treat subnormals as
    // zero.
    const float sub = std::numeric_limits<float>::denorm_min();
    struct Case {
        GatedDeltaStep g;
        const char* want;  // nullptr: passes
    };
    // The last row breaks both fields, and collapse_threshold is the one reported: the fields are
    // checked in declaration order and the first failure ends the check. Numbers in the messages
    // are written out in plain decimals, without an exponent, even for the subnormal.
    const Case cases[] = {
        {{0.001f, 0.3f}, nullptr},
        {{sub, sub}, nullptr},
        {{1.0f, 0.3f}, "max_delta_step_gated collapse_threshold must be finite and in (0, 1), got 1"},
        {{0.0f, 0.3f}, "max_delta_step_gated collapse_threshold must be finite and in (0, 1), got 0"},
        {{-sub, 0.3f},
         "max_delta_step_gated collapse_threshold must be finite and in (0, 1), got "
         "-0.000000000000000000000000000000000000000000001"},
        {{kNaN, 0.3f}, "max_delta_step_gated collapse_threshold must be finite and in (0, 1), got NaN"},
        {{0.5f, 0.0f}, "max_delta_step_gated capped_step must be finite and > 0, got 0"},
        {{0.5f, kNaN}, "max_delta_step_gated capped_step must be finite and > 0, got NaN"},
        {{0.5f, -kInf}, "max_delta_step_gated capped_step must be finite and > 0, got -inf"},
        {{2.0f, -1.0f}, "max_delta_step_gated collapse_threshold must be finite and in (0, 1), got 2"},
    };
    for (const auto& c : cases) {
        Status s = c.g.validate();
        if (!c.want) {
            EXPECT_TRUE(s);
            continue;
        }
        ASSERT_FALSE(s) << c.want;
        EXPECT_EQ(s.error().kind, ErrorKind::InvalidConfig);
        EXPECT_EQ(s.error().text, c.want);
    }
}

TEST(LossInterface, IncrementalOperationsWithoutSupportFailAndWriteNothing) {
    const Gamma ga;
    const Tweedie tw = tweedie(1.5f);
    const float raw[] = {0.0f, 1.0f};
    // Marker values: the comparison after the failed call shows that mu was not written. The
    // length matches raw, so the refusal can't come from a shape check.
    std::vector<double> mu = {7.0, 7.0};
    for (const Loss* l : std::initializer_list<const Loss*>{&ga, &tw}) {
        Status s = l->refresh_mu(raw, mu);
        EXPECT_EQ(err_of(s), "internal bug: refresh_mu called on a loss without incremental-mu support");
        EXPECT_EQ(mu, (std::vector<double>{7.0, 7.0}));
        GradHess gh;
        // raw also stands for the targets and the weights. Any lists of equal length will do,
        // since the call is refused for lack of support.
        EXPECT_EQ(err_of(l->grad_hess_from_mu(raw, mu, raw, gh)),
                  "internal bug: grad_hess_from_mu called on a loss without incremental-mu support");
    }
}

// Poisson is used here to exercise the aggregate that computes gradients for the whole input into
// scratch and then adds up the listed rows. full supplies the expected per-row values, so the test
// doesn't depend on the Poisson formula.
TEST(LossInterface, SharedAggregateSumsListedRowsByLeaf) {
    const Poisson po;
    const std::vector<float> y = {0.0f, 1.0f, 2.0f, 3.0f}, raw = {0.1f, 0.2f, 0.3f, 0.4f}, w = ones(4);
    GradHess scratch, full;
    ASSERT_TRUE(po.grad_hess(y, raw, w, full));

    const std::uint32_t rows[] = {3};
    const std::uint8_t leaf[] = {7};
    auto sums = po.grad_hess_aggregate(y, raw, w, rows, leaf, scratch);
    ASSERT_TRUE(sums);
    // Leaf ids are bytes, so there are 256 sums. Those of unlisted leaves must be exactly zero,
    // not left unset.
    for (int k = 0; k < 256; ++k) {
        EXPECT_EQ(sums->g[k], k == 7 ? static_cast<double>(full.g[3]) : 0.0);
        EXPECT_EQ(sums->h[k], k == 7 ? static_cast<double>(full.h[3]) : 0.0);
    }

    // Pairs run to the shorter list: five rows with three leaves use three.
    const std::uint32_t rows5[] = {0, 1, 2, 3, 3};
    const std::uint8_t leaf3[] = {0, 0, 1};
    sums = po.grad_hess_aggregate(y, raw, w, rows5, leaf3, scratch);
    ASSERT_TRUE(sums);
    // Each float is widened before the addition. Adding in f32 first could round differently and
    // miss the expected sum. Leaf 1 gets row 2 alone, because the two entries for row 3 have no
    // leaf to pair with.
    EXPECT_EQ(sums->g[0], static_cast<double>(full.g[0]) + static_cast<double>(full.g[1]));
    EXPECT_EQ(sums->g[1], static_cast<double>(full.g[2]));
    EXPECT_EQ(sums->h[1], static_cast<double>(full.h[2]));

    // Four rows give gradients 0 to 3, so 4 is the first index out of range.
    const std::uint32_t escaped[] = {4};
    EXPECT_EQ(err_of(po.grad_hess_aggregate(y, raw, w, escaped, leaf, scratch)),
              "internal bug: grad_hess_aggregate gradient row escaped");
}

// ------------------------------------------------------------ squared error

TEST(SquaredErrorLoss, WorkedExample) {
    // With g = w·(raw − y) and h = w, the rows give −1 and −3 with h = 1. The deviance is 0.5·1 +
    // 0.5·9 = 5. The starting score is the weighted mean of y, (1 + 3) / 2 = 2, and with offsets
    // of 1 it is the mean of y − offset, (0 + 2) / 2 = 1.
    const SquaredError se;
    const std::vector<float> y = {1.0f, 3.0f}, raw = {0.0f, 0.0f}, w = ones(2);
    GradHess gh;
    ASSERT_TRUE(se.grad_hess(y, raw, w, gh));
    EXPECT_EQ(gh.g, (std::vector<float>{-1.0f, -3.0f}));
    EXPECT_EQ(gh.h, (std::vector<float>{1.0f, 1.0f}));
    EXPECT_EQ(*se.deviance(y, raw, w), 5.0f);
    EXPECT_EQ(*se.grad_hess_and_deviance(y, raw, w, gh), 5.0f);
    EXPECT_EQ(*se.init_score(y, w, std::nullopt), 2.0);
    const std::vector<float> off = {1.0f, 1.0f};
    EXPECT_EQ(*se.init_score(y, w, RowsF32(off)), 1.0);
    EXPECT_EQ(se.pred_from_raw(-2.5f), -2.5f);

    // A zero-weight row: g = 0, h = the floor.
    const std::vector<float> w0 = {0.0f, 1.0f};
    ASSERT_TRUE(se.grad_hess(y, raw, w0, gh));
    EXPECT_EQ(gh.g[0], 0.0f);
    // The weight would make h zero; the floor, the value hessian_floor() reports, keeps it
    // positive.
    EXPECT_EQ(gh.h[0], 1e-16f);
}

TEST(SquaredErrorLoss, ReusingTheHessianWritesOnlyGradients) {
    const SquaredError se;
    // g is 2·(0.5 − 1) = −1 and 1·(0 − 3) = −3, and h equals the weights, 2 and 1. These differ
    // from the 42 and 43 planted below, so a rewritten h can't go unnoticed.
    const std::vector<float> y = {1.0f, 3.0f}, raw = {0.5f, 0.0f}, w = {2.0f, 1.0f};
    GradHess gh;
    ASSERT_TRUE(se.fill_grad_reusing_hessian(y, raw, w, gh));  // empty h: both lists
    EXPECT_EQ(gh.g, (std::vector<float>{-1.0f, -3.0f}));
    EXPECT_EQ(gh.h, (std::vector<float>{2.0f, 1.0f}));

    gh.h = {42.0f, 43.0f};  // right length: left alone
    // A g of the wrong length is resized and refilled; the length of h alone decides whether the
    // Hessian is reused.
    gh.g = {9.0f};
    ASSERT_TRUE(se.fill_grad_reusing_hessian(y, raw, w, gh));
    EXPECT_EQ(gh.g, (std::vector<float>{-1.0f, -3.0f}));
    EXPECT_EQ(gh.h, (std::vector<float>{42.0f, 43.0f}));

    // −3e38 − 3e38 is −6e38, past the largest float of about 3.4e38, so finite inputs still
    // produce −inf. The reusing call reports g alone because it computes no h; the full call
    // reports both.
    const std::vector<float> huge = {3e38f, 0.0f}, neg = {-3e38f, 0.0f};
    EXPECT_EQ(err_of(se.fill_grad_reusing_hessian(huge, neg, ones(2), gh)),
              "invalid input: squared-error grad row 0 produced non-finite g: g=-inf");
    EXPECT_EQ(err_of(se.grad_hess(huge, neg, ones(2), gh)),
              "invalid input: squared-error grad_hess row 0 produced non-finite g/h: g=-inf, h=1");
}

TEST(SquaredErrorLoss, AggregateVisitsOnlyListedRows) {
    const SquaredError se;
    const std::vector<float> y = {1.0f, 3.0f, kNaN}, raw = {0.0f, 0.0f, 0.0f}, w = {2.0f, 1.0f, 1.0f};
    GradHess scratch;
    // A row listed twice counts twice: g = 2·(0 − 1) = −2 each time gives −4, and h = 2 each time
    // gives 4.
    const std::uint32_t rows[] = {0, 0};
    const std::uint8_t leaf[] = {5, 5};
    auto s = se.grad_hess_aggregate(y, raw, w, rows, leaf, scratch);  // row 2's NaN is never read
    ASSERT_TRUE(s);
    EXPECT_EQ(s->g[5], -4.0);
    EXPECT_EQ(s->h[5], 4.0);
    // Squared error has its own aggregate, which works out each listed row directly and leaves
    // scratch alone, unlike the Poisson case above, where a full gradient pass would have met the
    // NaN.
    EXPECT_TRUE(scratch.g.empty());

    const std::uint32_t nan_row[] = {2};
    EXPECT_EQ(err_of(se.grad_hess_aggregate(y, raw, w, nan_row, leaf, scratch)),
              "invalid input: squared-error y[2] must be finite, got NaN");
    // Row 1 exists in y but not in raw, so the message names raw. Row 3 below is missing from all
    // three lists, and y is named because it is looked up first.
    const std::vector<float> short_raw = {0.0f};
    const std::uint32_t row1[] = {1};
    EXPECT_EQ(err_of(se.grad_hess_aggregate(y, short_raw, w, row1, leaf, scratch)),
              "internal bug: se grad_hess_aggregate raw row escaped");
    const std::uint32_t row3[] = {3};
    EXPECT_EQ(err_of(se.grad_hess_aggregate(y, raw, w, row3, leaf, scratch)),
              "internal bug: se grad_hess_aggregate y row escaped");
}

TEST(SquaredErrorLoss, MessagesForLengthsWeightsAndOverflow) {
    const SquaredError se;
    const std::vector<float> y3 = {1, 2, 3}, v2 = {0, 0}, w3 = ones(3);
    GradHess gh;
    EXPECT_EQ(err_of(se.grad_hess(y3, v2, w3, gh)), "shape mismatch: grad_hess: y=3, raw=2, weight=3");
    EXPECT_EQ(err_of(se.deviance(y3, w3, v2)), "shape mismatch: deviance: y=3, raw=3, weight=2");
    EXPECT_EQ(err_of(se.fill_grad_reusing_hessian(y3, w3, v2, gh)),
              "shape mismatch: grad(reuse-h): y=3, raw=3, weight=2");
    EXPECT_EQ(err_of(se.init_score(y3, v2, std::nullopt)), "shape mismatch: init_score: y=3, weight=2");
    EXPECT_EQ(err_of(se.init_score(y3, w3, RowsF32(v2))), "shape mismatch: init_score: y=3, offset=2");

    // −0.0 passes the ">= 0" check on each weight, so this input fails for lack of total weight
    // and not for a negative one.
    const std::vector<float> zero_w = {0.0f, -0.0f, 0.0f};
    EXPECT_EQ(err_of(se.deviance(y3, w3, zero_w)),
              "invalid input: squared-error deviance: all-zero (or non-positive) weights");
    EXPECT_EQ(err_of(se.init_score(y3, zero_w, std::nullopt)),
              "invalid input: squared-error init_score: all-zero (or non-positive) weights");
    const std::vector<float> bad_w = {1.0f, -2.0f, 1.0f};
    EXPECT_EQ(err_of(se.deviance(y3, w3, bad_w)),
              "invalid input: squared-error weight[1] must be finite and >= 0, got -2");
    const std::vector<float> bad_off = {0.0f, 0.0f, kInf};
    EXPECT_EQ(err_of(se.init_score(y3, w3, RowsF32(bad_off))),
              "invalid input: squared-error offset[2] must be finite, got inf");

    // 0.5·(3e19)² overflows f32 while the f64 sum stays finite.
    const std::vector<float> y1 = {3e19f}, r1 = {0.0f};
    const auto r = se.deviance(y1, r1, ones(1));
    ASSERT_FALSE(r);
    // rfind with position 0 is a "starts with" test. The number printed after the prefix is
    // deliberately not compared.
    EXPECT_EQ(r.error().text.rfind("squared-error deviance is not finite/representable as f32: ", 0), 0u);
}

// ------------------------------------------------------------ logistic

TEST(LogisticLoss, WorkedExamples) {
    // At raw 0 the probability is 0.5, so g = p − y = −0.5, h = p·(1 − p) = 0.25, and the deviance
    // is −2·ln 0.5 = 2·ln 2.
    const Logistic lg;
    GradHess gh;
    const std::vector<float> y = {1.0f}, raw0 = {0.0f}, w = ones(1);
    ASSERT_TRUE(lg.grad_hess(y, raw0, w, gh));
    EXPECT_EQ(gh.g[0], -0.5f);
    EXPECT_EQ(gh.h[0], 0.25f);
    EXPECT_EQ(*lg.deviance(y, raw0, w), static_cast<float>(2.0 * std::log(2.0)));
    EXPECT_EQ(lg.pred_from_raw(0.0f), 0.5f);

    // raw 100 acts as 30: p rounds to 1, h drops to the floor, and a y = 0 row
    // still has a finite deviance through the clamped probability.
    const std::vector<float> y0 = {0.0f}, raw100 = {100.0f};
    ASSERT_TRUE(lg.grad_hess(y0, raw100, w, gh));
    EXPECT_EQ(gh.g[0], 1.0f);
    EXPECT_EQ(gh.h[0], 1e-16f);
    EXPECT_EQ(lg.pred_from_raw(100.0f), 1.0f);
    // The upper limit for the probability inside the deviance. The expected value computes 1.0 −
    // pd instead of using 1e-12, because in doubles the subtraction does not give exactly that
    // number.
    const double pd = 0.999999999999;
    EXPECT_EQ(*lg.deviance(y0, raw100, w), static_cast<float>(2.0 * std::log(1.0 / (1.0 - pd))));
    EXPECT_EQ(lg.pred_from_raw(-100.0f), std::exp(-30.0f) / (1.0f + std::exp(-30.0f)));
    // NaN must come out as NaN. Clamping with fmin and fmax alone would replace it by a bound and
    // return an ordinary-looking probability.
    EXPECT_TRUE(std::isnan(lg.pred_from_raw(kNaN)));
}

TEST(LogisticLoss, TargetRangeIsCheckedWhereDevianceIsTaken) {
    const Logistic lg;
    GradHess gh;
    // Targets between the two classes are allowed: the accepted range is the whole of [0, 1], not
    // just its ends.
    const std::vector<float> frac = {0.3f, 0.6f}, raw = {0.0f, 0.0f}, w = ones(2);
    EXPECT_TRUE(lg.deviance(frac, raw, w));
    EXPECT_TRUE(lg.init_score(frac, w, std::nullopt));

    const std::vector<float> bad = {0.5f, 1.5f};
    // Gradients are defined for a target of 1.5, so grad_hess accepts it. The combined call also
    // takes the deviance and therefore refuses it with the same text as deviance itself.
    EXPECT_TRUE(lg.grad_hess(bad, raw, w, gh));
    const char* msg = "invalid input: logistic: y[1] must be in [0, 1], got 1.5";
    EXPECT_EQ(err_of(lg.deviance(bad, raw, w)), msg);
    EXPECT_EQ(err_of(lg.grad_hess_and_deviance(bad, raw, w, gh)), msg);
    EXPECT_EQ(err_of(lg.init_score(bad, w, std::nullopt)), msg);
}

TEST(LogisticLoss, StartingScore) {
    const Logistic lg;
    // With one class missing the log-odds would be infinite, so there is no finite starting score
    // to return.
    const std::vector<float> all1 = {1.0f, 1.0f}, w2 = ones(2);
    EXPECT_EQ(err_of(lg.init_score(all1, w2, std::nullopt)),
              "invalid input: logistic: no positive (or no negative) class under w");
    // These targets also lack a negative class, yet the zero-weight message is expected: total
    // weight is checked before the classes.
    const std::vector<float> zw = {0.0f, 0.0f};
    EXPECT_EQ(err_of(lg.init_score(all1, zw, std::nullopt)), "invalid input: logistic init_score: all-zero weights");

    // One positive in four gives odds of 0.25 / 0.75 = 1/3.
    const std::vector<float> y = {1.0f, 0.0f, 0.0f, 0.0f}, w4 = ones(4);
    EXPECT_NEAR(*lg.init_score(y, w4, std::nullopt), std::log(1.0 / 3.0), 1e-15);

    // Offsets are checked, then ignored.
    const std::vector<float> y2 = {1.0f, 0.0f}, off = {5.0f, -5.0f}, inf_off = {0.0f, -kInf};
    EXPECT_EQ(*lg.init_score(y2, w2, RowsF32(off)), *lg.init_score(y2, w2, std::nullopt));
    EXPECT_EQ(err_of(lg.init_score(y2, w2, RowsF32(inf_off))),
              "invalid input: logistic offset[1] must be finite, got -inf");
}

// ------------------------------------------------------------ log-link objectives

TEST(LogLinkLoss, PoissonRow) {
    // At raw 0 the mean is 1, so g = mean − y = −1 and h = mean = 1. The unit deviance is y·ln(y /
    // mean) − (y − mean) = 2·ln 2 − 1, doubled.
    const Poisson po;
    GradHess gh;
    const std::vector<float> y = {2.0f}, raw = {0.0f}, w = ones(1);
    ASSERT_TRUE(po.grad_hess(y, raw, w, gh));
    EXPECT_EQ(gh.g[0], -1.0f);
    EXPECT_EQ(gh.h[0], 1.0f);
    EXPECT_EQ(*po.deviance(y, raw, w), static_cast<float>(2.0 * (2.0 * std::log(2.0) - 1.0)));

    // raw 40 is taken as 30 everywhere.
    const std::vector<float> r40 = {40.0f}, r30 = {30.0f};
    GradHess gh30;
    ASSERT_TRUE(po.grad_hess(y, r40, w, gh));
    ASSERT_TRUE(po.grad_hess(y, r30, w, gh30));
    EXPECT_EQ(gh.g, gh30.g);
    EXPECT_EQ(gh.h, gh30.h);
    EXPECT_EQ(*po.deviance(y, r40, w), *po.deviance(y, r30, w));
    EXPECT_EQ(po.pred_from_raw(40.0f), std::exp(30.0f));
    EXPECT_EQ(po.pred_from_raw(-1e9f), std::exp(-30.0f));
}

TEST(LogLinkLoss, GammaRow) {
    // At mean 1, g = w·(1 − y / mean) is 0 and h = w·y / mean is 1. With y = 0 and weight 3 the
    // same formulas give g = 3 and h = 0, which the floor raises to 1e-16.
    const Gamma ga;
    GradHess gh;
    const std::vector<float> y = {1.0f}, raw = {0.0f}, w = ones(1);
    ASSERT_TRUE(ga.grad_hess(y, raw, w, gh));
    EXPECT_EQ(gh.g[0], 0.0f);
    EXPECT_EQ(gh.h[0], 1.0f);
    EXPECT_EQ(*ga.deviance(y, raw, w), 0.0f);
    EXPECT_EQ(*ga.grad_hess_and_deviance(y, raw, w, gh), 0.0f);

    // y = 0 is outside the range: gradients still computed, deviance refused.
    const std::vector<float> y0 = {0.0f}, w3 = {3.0f};
    ASSERT_TRUE(ga.grad_hess(y0, raw, w3, gh));
    EXPECT_EQ(gh.g[0], 3.0f);
    EXPECT_EQ(gh.h[0], 1e-16f);
    EXPECT_EQ(err_of(ga.deviance(y0, raw, w)), "invalid input: gamma: y[0] must be > 0, got 0");
    EXPECT_EQ(err_of(ga.init_score(y0, w, std::nullopt)), "invalid input: gamma: y[0] must be > 0, got 0");
}

TEST(LogLinkLoss, TweedieRow) {
    // For y = 0 and mean 1, g = mean^(2 − rho) = 1 and h = (2 − rho)·mean^(2 − rho) = 0.5. The
    // deviance is 2·mean^(2 − rho) / (2 − rho) = 2 / 0.5 = 4.
    const Tweedie tw = tweedie(1.5f);
    GradHess gh;
    const std::vector<float> y = {0.0f}, raw = {0.0f}, w = ones(1);
    ASSERT_TRUE(tw.grad_hess(y, raw, w, gh));
    EXPECT_EQ(gh.g[0], 1.0f);
    EXPECT_EQ(gh.h[0], 0.5f);
    EXPECT_EQ(*tw.deviance(y, raw, w), 4.0f);
    EXPECT_EQ(*tw.grad_hess_and_deviance(y, raw, w, gh), 4.0f);
    EXPECT_EQ(err_of(tw.deviance(std::vector<float>{-1.0f}, raw, w)),
              "invalid input: tweedie: y[0] must be >= 0, got -1");

    // Positive target: the unit deviance at its own mean is zero.
    const std::vector<float> y2 = {2.0f}, r2 = {std::log(2.0f)};
    // A tolerance is needed because ln 2 is rounded to a float, so the mean is not exactly 2.
    EXPECT_NEAR(*tw.deviance(y2, r2, w), 0.0f, 1e-6f);
}

TEST(LogLinkLoss, StartingScores) {
    const Poisson po;
    const Gamma ga;
    const Tweedie tw = tweedie(1.3f);
    const std::vector<float> y = {1.0f, 3.0f}, w = ones(2);
    const float ln2 = std::log(2.0f);
    const std::vector<float> off_ln2 = {ln2, ln2}, off0 = {0.0f, 0.0f};

    EXPECT_DOUBLE_EQ(*po.init_score(y, w, std::nullopt), std::log(2.0));
    // Offsets of ln 2 double each row's exposure: Σ w·y = 4 over Σ w·e = 2 + 2 = 4 gives ln 1 = 0.
    // The float ln 2 makes this approximate.
    EXPECT_NEAR(*po.init_score(y, w, RowsF32(off_ln2)), 0.0, 1e-7);
    const std::vector<float> y22 = {2.0f, 2.0f};
    EXPECT_NEAR(*ga.init_score(y22, w, RowsF32(off_ln2)), 0.0, 1e-7);
    // Zero offsets must agree exactly with having none, whichever way each case is solved.
    EXPECT_EQ(*tw.init_score(y, w, RowsF32(off0)), *tw.init_score(y, w, std::nullopt));

    // A weighted constant model at the returned intercept solves the score
    // equation Σ w·(y − μ)·μ^(1−rho) = 0 for Tweedie with offsets.
    const std::vector<float> yt = {0.0f, 2.0f, 5.0f}, wt = {1.0f, 2.0f, 0.5f}, ot = {0.1f, -0.4f, 0.7f};
    const double b = *tw.init_score(yt, wt, RowsF32(ot));
    double score = 0.0;
    for (int i = 0; i < 3; ++i) {
        const double mu = std::exp(ot[i] + b);
        // 1.3f, not 1.3: the objective was built from the float, which differs from the double by
        // about 5e-8. Using the double would test a slightly different equation, too far off for
        // the 1e-12 tolerance.
        score += wt[i] * (yt[i] - mu) * std::pow(mu, 1.0 - 1.3f);
    }
    EXPECT_NEAR(score, 0.0, 1e-12);

    const std::vector<float> zeros = {0.0f, 0.0f};
    // All-zero targets have mean 0 and a logarithm of −inf, so the mean is raised to 1e-12 first.
    // Zero targets are valid, unlike zero weights below.
    EXPECT_DOUBLE_EQ(*po.init_score(zeros, w, std::nullopt), std::log(1e-12));

    const char* sigma =
        "invalid input: poisson init_score: non-positive Σ w·e (all-zero weights or non-positive exposure)";
    EXPECT_EQ(err_of(po.init_score(y, zeros, std::nullopt)), sigma);
    // exp(−800) underflows to 0 even in double, so the offsets are finite and pass their own
    // check, but the summed exposure is 0 and gives the same error as zero weights.
    const std::vector<float> under = {-800.0f, -800.0f}, inf_off = {0.0f, kInf};
    EXPECT_EQ(err_of(po.init_score(y, w, RowsF32(under))), sigma);
    EXPECT_EQ(err_of(po.init_score(y, w, RowsF32(inf_off))), "invalid input: poisson offset[1] must be finite, got inf");
    EXPECT_EQ(err_of(po.init_score(y, ones(3), std::nullopt)), "shape mismatch: poisson init_score: y=2, weight=3");
    EXPECT_EQ(err_of(ga.init_score(y, w, RowsF32(ones(1)))), "shape mismatch: gamma init_score: y=2, offset=1");
}

TEST(LossInterface, FitRowChecksReadEveryRowWithTheStartingScoreTexts) {
    const std::string kNoMass = "invalid input: sample weights must be finite, nonnegative, and have positive total mass";
    const SquaredError se;
    const Logistic lg;
    const Poisson po;
    const Gamma ga;
    const Tweedie tw = tweedie(1.5f);
    struct Case {
        const Loss* loss;
        std::vector<float> y, w;
        std::string text;
    };
    // In the first two rows, negative targets suit squared error, and −0.0 and a subnormal weight
    // both count as valid. The last row has a bad target and no weight at all: the target is
    // reported, since total mass is judged after the rows have been read.
    const std::vector<Case> cases = {
        {&se, {-5, 0, 7}, {0, -0.0f, 2}, "<ok>"},
        {&po, {0, 2, 1}, {1, 1, 1e-45f}, "<ok>"},
        {&po, {1, 2, 1, -1}, {1, 1, 1, 1}, "invalid input: poisson: y[3] must be >= 0, got -1"},
        {&po, {1, 2, 1, 1}, {1, 1, 1, -1}, "invalid input: poisson weight[3] must be finite and >= 0, got -1"},
        // Within a row: y finite, then the weight, then the target range.
        {&po, {1, -1}, {1, kNaN}, "invalid input: poisson weight[1] must be finite and >= 0, got NaN"},
        {&po, {kInf, 1}, {-1, 1}, "invalid input: poisson y[0] must be finite, got inf"},
        {&se, {1, 1}, {1, kInf}, "invalid input: squared-error weight[1] must be finite and >= 0, got inf"},
        {&lg, {0, 1, 1.5f}, {1, 1, 1}, "invalid input: logistic: y[2] must be in [0, 1], got 1.5"},
        {&ga, {1, 0}, {1, 1}, "invalid input: gamma: y[1] must be > 0, got 0"},
        {&tw, {0, -0.5f}, {1, 1}, "invalid input: tweedie: y[1] must be >= 0, got -0.5"},
        // Rows past the shorter list are read too.
        {&po, {1}, {1, -2}, "invalid input: poisson weight[1] must be finite and >= 0, got -2"},
        {&po, {1, -3}, {1}, "invalid input: poisson: y[1] must be >= 0, got -3"},
        // Then, as a fit, weights without mass; targets of zero are no fault.
        {&po, {0, 0}, {1, 0}, "<ok>"},
        {&po, {1, 2}, {0, -0.0f}, kNoMass},
        {&se, {}, {}, kNoMass},
        {&po, {1, -1}, {0, 0}, "invalid input: poisson: y[1] must be >= 0, got -1"},
    };
    for (const Case& c : cases) EXPECT_EQ(err_of(check_fit_rows(*c.loss, c.y, c.w)), c.text) << c.text;
}

TEST(LossInterface, RowValuesHaveOnePerRowAndAreCheckedInRowOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<double> h, target;
        std::string text;
    };
    // The first row shows what is allowed: −0.0 in h, and in target negative values and sizes far
    // beyond the f32 range.
    const std::vector<Case> cases = {
        {{0, -0.0, 2}, {-1, 0, 1e300}, "<ok>"},
        {{1, 1}, {0, 0, 0}, "shape mismatch: banding h len 2 != n_rows 3"},
        {{1, 1, 1}, {0, 0}, "shape mismatch: banding target len 2 != n_rows 3"},
        {{1, -0.5, 1}, {0, 0, 0}, "invalid input: banding h[1] must be finite and >= 0, got -0.5"},
        {{1, 1, nan}, {0, 0, 0}, "invalid input: banding h[2] must be finite and >= 0, got NaN"},
        {{1, 1, 1}, {0, -inf, 0}, "invalid input: banding target[1] must be finite, got -inf"},
        // Rows first, then the lists within a row.
        {{1, 1, -1}, {0, 0, nan}, "invalid input: banding h[2] must be finite and >= 0, got -1"},
        {{1, 1, -1}, {0, nan, 0}, "invalid input: banding target[1] must be finite, got NaN"},
    };
    for (const Case& c : cases) {
        // The flag asks for values >= 0 as well as finite ones. It is set for h and not for
        // target, which is why −0.5 is refused in one and −1 accepted in the other. The order of
        // this array is also the order of checking within a row.
        const RowValues lists[] = {{"h", c.h, true}, {"target", c.target, false}};
        EXPECT_EQ(err_of(check_row_values("banding", 3, lists)), c.text) << c.text;
    }
}

// ------------------------------------------------------------ incremental mean

TEST(IncrementalMu, BoundsAreTheF32ExtremesOfTheClampedExponential) {
    // The bounds are the f32 exponentials widened to double, not exp(±30) taken in double. Kept
    // means have to stop at the very values the f32 route reaches, or the bit-for-bit comparison
    // below would break at the clamp.
    EXPECT_EQ(kMuMin, static_cast<double>(std::exp(-30.0f)));
    EXPECT_EQ(kMuMax, static_cast<double>(std::exp(30.0f)));

    const Poisson po;
    const std::vector<float> raw = {0.0f, 40.0f, -40.0f};
    std::vector<double> mu(3);
    ASSERT_TRUE(po.refresh_mu(raw, mu));
    EXPECT_EQ(mu, (std::vector<double>{1.0, kMuMax, kMuMin}));
    std::vector<double> short_mu(2);
    EXPECT_EQ(err_of(po.refresh_mu(raw, short_mu)), "shape mismatch: poisson refresh_mu: y=3, mu=2");
}

TEST(IncrementalMu, KeptMeansAreClampedAndChecked) {
    const Poisson po;
    GradHess gh;
    const std::vector<float> y = {1.0f, 1.0f}, w = {2.0f, 1.0f};
    // Both means lie outside [kMuMin, kMuMax] and are pulled to the nearest bound before use, so a
    // kept mean of 0 still gives a positive h.
    const std::vector<double> mu = {1e20, 0.0};
    ASSERT_TRUE(po.grad_hess_from_mu(y, mu, w, gh));
    const float hi = static_cast<float>(kMuMax), lo = static_cast<float>(kMuMin);
    EXPECT_EQ(gh.g[0], (hi - 1.0f) * 2.0f);
    EXPECT_EQ(gh.h[0], 2.0f * hi);
    EXPECT_EQ(gh.g[1], (lo - 1.0f) * 1.0f);
    EXPECT_EQ(gh.h[1], lo);

    const double inf = std::numeric_limits<double>::infinity();
    // Clamping applies to finite means. An infinite one is an error instead of being taken as
    // kMuMax, and NaN is refused as well.
    EXPECT_EQ(err_of(po.grad_hess_from_mu(y, std::vector<double>{0.5, inf}, w, gh)),
              "invalid input: poisson mu[1] must be finite, got inf");
    EXPECT_EQ(err_of(po.grad_hess_from_mu(y, std::vector<double>{NAN, 1.0}, w, gh)),
              "invalid input: poisson mu[0] must be finite, got NaN");
    EXPECT_EQ(err_of(po.grad_hess_from_mu(y, std::vector<double>{1.0}, w, gh)),
              "shape mismatch: poisson grad_hess_from_mu: y=2, mu=1");
    EXPECT_EQ(err_of(po.grad_hess_from_mu(y, mu, ones(3), gh)),
              "shape mismatch: poisson grad_hess_from_mu: y=2, weight=3");
}

TEST(IncrementalMu, RefreshedMeansGiveTheOrdinaryGradientsBitForBit) {
    const Poisson po;
    // 24593 rows: three full runs of 8192 and a tail of 17, so that both whole and partial runs
    // are compared.
    const std::size_t n = 3 * 8192 + 17;
    std::vector<float> y(n), raw(n), w(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t z = splitmix64_mix(i + 1);
        // z % 80001 runs from 0 to 80000, which maps to −40 to 40 in steps of 0.001. The targets
        // and weights take other bits of z; the weights run from 0 to 2 in halves, so zero-weight
        // rows are included.
        raw[i] = static_cast<float>(static_cast<double>(z % 80001) / 1000.0 - 40.0);  // beyond ±30 too
        y[i] = static_cast<float>((z >> 20) % 7);
        w[i] = static_cast<float>((z >> 40) % 5) * 0.5f;
    }
    std::vector<double> mu(n);
    ASSERT_TRUE(po.refresh_mu(raw, mu));
    GradHess a, b;
    ASSERT_TRUE(po.grad_hess_from_mu(y, mu, w, a));
    ASSERT_TRUE(po.grad_hess(y, raw, w, b));
    // The size is settled first because memcmp reads n floats from each list. Comparing bytes also
    // tells −0.0 from 0.0, which == would not.
    ASSERT_EQ(a.g.size(), n);
    EXPECT_EQ(std::memcmp(a.g.data(), b.g.data(), n * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(a.h.data(), b.h.data(), n * sizeof(float)), 0);
}

// Filling one stretch of a longer gradient vector gives the bits grad_hess
// gives for those rows, for every objective (the ones with their own kernel
// and squared error through the shared fallback); a stretch of the wrong
// length is refused before anything is written.
TEST(LossInterface, GradHessIntoAStretchMatchesGradHess) {
    const std::size_t n = 20000;
    std::vector<float> y(n), raw(n), w(n);
    for (std::size_t i = 0; i < n; ++i) {
        y[i] = static_cast<float>(i % 3) * 0.5f;
        raw[i] = -2.0f + static_cast<float>(i % 97) * 0.041f;
        w[i] = 0.25f + static_cast<float>(i % 5) * 0.5f;
    }
    const Tweedie tw = tweedie(1.5f);
    const SquaredError se;
    const Logistic lg;
    const Poisson po;
    const Gamma ga;
    for (const Loss* loss : std::initializer_list<const Loss*>{&se, &lg, &po, &ga, &tw}) {
        SCOPED_TRACE(std::string(loss_id_name(loss->objective_tag().loss)));
        std::vector<float> yy = y;
        // The shared targets are 0, 0.5 and 1. Logistic gets them as the classes 0 and 1, and
        // gamma gets them shifted by 0.5 so that they are strictly positive.
        if (loss == &lg) for (float& v : yy) v = v > 0.0f ? 1.0f : 0.0f;
        if (loss == &ga) for (float& v : yy) v += 0.5f;
        GradHess whole;
        ASSERT_TRUE(loss->grad_hess(yy, raw, w, whole));
        // The stretch covers rows 8192 to 17191 of 20000, leaving rows on both sides that must
        // keep the −7 marker.
        const std::size_t lo = 8192, k = 9000;
        std::vector<float> g(n, -7.0f), h(n, -7.0f);
        ASSERT_TRUE(loss->grad_hess_into(std::span(yy).subspan(lo, k), std::span(raw).subspan(lo, k),
                                         std::span(w).subspan(lo, k), std::span(g).subspan(lo, k),
                                         std::span(h).subspan(lo, k)));
        for (std::size_t i = 0; i < n; ++i) {
            const bool inside = i >= lo && i < lo + k;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(g[i]), std::bit_cast<std::uint32_t>(inside ? whole.g[i] : -7.0f));
            ASSERT_EQ(std::bit_cast<std::uint32_t>(h[i]), std::bit_cast<std::uint32_t>(inside ? whole.h[i] : -7.0f));
        }
        // Only g is one element short. h has the right length but must stay untouched too, so both
        // lengths have to be checked before the first write.
        std::vector<float> short_g(k - 1, -7.0f), full_h(k, -7.0f);
        EXPECT_FALSE(loss->grad_hess_into(std::span(yy).first(k), std::span(raw).first(k), std::span(w).first(k),
                                          short_g, full_h));
        EXPECT_TRUE(std::all_of(short_g.begin(), short_g.end(), [](float v) { return v == -7.0f; }));
        EXPECT_TRUE(std::all_of(full_h.begin(), full_h.end(), [](float v) { return v == -7.0f; }));
    }
}

}  // namespace loss_loss_test

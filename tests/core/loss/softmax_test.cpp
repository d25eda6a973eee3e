/*
 * Checks the multiclass softmax code from input to loss: float labels become class indices,
 * weights are screened, class shares give starting scores, and raw scores become probabilities
 * that feed the gradients of one class at a time. Raw scores are held as one column per class,
 * raw[c][i], while multiclass_softmax writes a flat buffer row by row. Refusals are compared by
 * their full text, so wording and the order of checks are pinned as well as the numbers. The last
 * test covers functions that work in doubles and keep probabilities in class columns.
 */
#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/loss/row_checks.hpp"
#include "core/loss/softmax.hpp"

namespace loss_softmax_test {

using namespace quorvel;

namespace {

// Status and value results both fit, and success reads "ok", so one table can mix accepted and
// refused inputs.
template <class R>
std::string err(const R& r) {
    return r ? "ok" : r.error().render();
}

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

}  // namespace

TEST(SoftmaxLabels, ConversionAndRefusals) {
    // Negative zero compares equal to zero, so it passes the non-negative test and becomes class
    // 0.
    const auto ok = multiclass_labels(std::vector<float>{0.0f, 2.0f, 1.0f, -0.0f}, 3);
    ASSERT_TRUE(ok) << err(ok);
    EXPECT_EQ(*ok, (std::vector<std::uint32_t>{0, 2, 1, 0}));

    struct Case {
        std::vector<float> y;
        const char* want;
    };
    // Rows are judged in order and the first bad one is reported: for {3, NaN} the message names
    // row 0 for its range and leaves the NaN behind it unmentioned.
    const Case cases[] = {
        {{0, 1, 2, 2.5f}, "invalid input: multiclass label[3] must be a non-negative integer, got 2.5"},
        {{3, kNan}, "invalid input: multiclass label[0] = 3 >= n_classes 3"},
        {{0, kNan}, "invalid input: multiclass label[1] must be a non-negative integer, got NaN"},
        {{kInf}, "invalid input: multiclass label[0] must be a non-negative integer, got inf"},
        {{-1.0f}, "invalid input: multiclass label[0] must be a non-negative integer, got -1"},
        // A whole number beyond 32 bits saturates, then fails the class range.
        {{1, 5e9f}, "invalid input: multiclass label[1] = 4294967295 >= n_classes 3"},
    };
    for (const Case& c : cases) EXPECT_EQ(err(multiclass_labels(c.y, 3)), c.want);
    // Converting no labels succeeds; it is multiclass_init that refuses an empty set, because its
    // total weight is zero.
    EXPECT_TRUE(multiclass_labels(std::vector<float>{}, 3)->empty());
}

TEST(SoftmaxInit, LogPriorShares) {
    const std::vector<float> unit(4, 1.0f);
    const auto p = multiclass_init(std::vector<std::uint32_t>{0, 0, 1, 2}, unit, 3);
    ASSERT_TRUE(p) << err(p);
    EXPECT_EQ(*p, (std::vector<double>{std::log(0.5), std::log(0.25), std::log(0.25)}));

    // Class 2 has no rows, so its share of 0 is raised to 1e-12 and its score is about -27.6, not
    // minus infinity.
    const auto empty_class = multiclass_init(std::vector<std::uint32_t>{0, 1, 1, 0}, unit, 3);
    EXPECT_EQ((*empty_class)[2], std::log(1e-12));

    const std::string no_mass = "invalid input: multiclass init: non-positive total weight";
    EXPECT_EQ(err(multiclass_init(std::vector<std::uint32_t>{}, unit, 3)), no_mass);
    EXPECT_EQ(err(multiclass_init(std::vector<std::uint32_t>{0, 1}, std::vector<float>{0.0f, 0.0f}, 3)), no_mass);
    // A label of K or more is refused before any class total is indexed.
    EXPECT_EQ(err(multiclass_init(std::vector<std::uint32_t>{0, 3}, unit, 3)),
              "internal bug: multiclass init label escaped");
}

TEST(SoftmaxRows, ClampsAndUniformFallback) {
    // Rows (columns are classes): (0, 0, 0), (1000, 0, 0), all NaN, and
    // (+inf, 2, 2), where +inf contributes e^30 instead of an infinity.
    const std::vector<std::vector<float>> raw = {{0.0f, 1000.0f, kNan, kInf}, {0.0f, 0.0f, kNan, 2.0f},
                                                 {0.0f, 0.0f, kNan, 2.0f}};
    std::vector<float> probs(100, 7.0f);  // longer than needed: cut to n x K
    ASSERT_TRUE(multiclass_softmax(raw, 3, 4, probs));
    ASSERT_EQ(probs.size(), 12u);
    const float third = 1.0f / 3.0f;
    // The gap of 1000 in row 1 counts as only 30, so each losing class keeps e^-30 / (1 + 2e^-30),
    // about 9.36e-14, instead of dropping to zero.
    const float tail = std::exp(-30.0f);
    const float e30 = std::exp(30.0f), e2 = std::exp(2.0f), s_inf = e30 + e2 + e2;
    // Entry i * 3 + c is row i, class c. The comparison is exact, so rewriting these float
    // expressions, even into equal algebra, can break it in the last bit.
    const std::vector<float> want = {third, third, third, 1.0f / (1.0f + 2.0f * tail), tail / (1.0f + 2.0f * tail),
                                     tail / (1.0f + 2.0f * tail), third, third, third, e30 / s_inf, e2 / s_inf, e2 / s_inf};
    EXPECT_EQ(probs, want);
    EXPECT_NEAR(probs[4], 9.3576e-14, 1e-17);

    EXPECT_EQ(err(multiclass_softmax(raw, 4, 4, probs)),
              "shape mismatch: multiclass softmax has 3 raw columns, expected 4");
    const std::vector<std::vector<float>> ragged = {{0, 0}, {0}};
    EXPECT_EQ(err(multiclass_softmax(ragged, 2, 2, probs)),
              "shape mismatch: multiclass softmax raw class 1 has 1 rows, expected 2");
}

TEST(SoftmaxGradients, WeightedGradientAndFlooredHessian) {
    // Rows: p = 0.25 with w = 2 and the label equal to the class; the same p
    // with w = 0; a label of K or more counts as no class.
    const std::vector<float> probs = {0.25f, 0.75f, 0.25f, 0.75f, 0.25f, 0.75f};
    const std::vector<std::uint32_t> labels = {0, 0, 9};
    const std::vector<float> w = {2.0f, 0.0f, 1.0f};
    GradHess gh;
    // Starts too long and filled with 5, so the check below also proves that the vector is cut to
    // three rows and overwritten.
    gh.g.assign(10, 5.0f);
    ASSERT_TRUE(fill_grad_hess_from_probs(probs, labels, w, 0, 2, gh));
    // The gradient is w * (p - 1) for the row's own class and w * p otherwise: 2 * (0.25 - 1) =
    // -1.5, and 1 * 0.25 for label 9.
    EXPECT_EQ(gh.g, (std::vector<float>{-1.5f, 0.0f, 0.25f}));
    // The hessian is w * p * (1 - p): 2 * 0.25 * 0.75 = 0.375. A zero weight would give 0, which
    // the floor lifts to 1e-16.
    EXPECT_EQ(gh.h, (std::vector<float>{0.375f, 1e-16f, 0.1875f}));

    EXPECT_EQ(err(fill_grad_hess_from_probs(probs, labels, std::vector<float>{1.0f}, 0, 2, gh)),
              "shape mismatch: multiclass gradient weight len 1 != label len 3");
    EXPECT_EQ(err(fill_grad_hess_from_probs(probs, labels, w, 2, 2, gh)),
              "internal bug: multiclass gradient class 2 >= n_classes 2");
    EXPECT_EQ(err(fill_grad_hess_from_probs(probs, labels, w, 0, 3, gh)),
              "shape mismatch: multiclass gradient probability len 6 != n*K 9");
}

TEST(SoftmaxWeights, EveryWeightFiniteAndNotNegative) {
    // 1e-45f rounds to the smallest positive float, so even a tiny weight passes, as does negative
    // zero, which is not below zero.
    for (const WeightTotal total : {WeightTotal::Any, WeightTotal::Positive})
        EXPECT_TRUE(check_multiclass_weights(std::vector<float>{0.0f, -0.0f, 1e-45f, 2.0f}, total));
    const std::string no_mass =
        "invalid input: sample weights must be finite, nonnegative, and have positive total mass";
    // Any judges the rows alone, while Positive also demands a total above zero, so the same zero
    // weights pass under one and fail under the other.
    const struct {
        std::vector<float> w;
        WeightTotal total;
        std::string text;
    } cases[] = {
        {{1.0f, kNan}, WeightTotal::Any, "invalid input: multiclass weight[1] must be finite and >= 0, got NaN"},
        {{1.0f, 1.0f, kInf}, WeightTotal::Positive,
         "invalid input: multiclass weight[2] must be finite and >= 0, got inf"},
        {{-1.0f, kNan}, WeightTotal::Any, "invalid input: multiclass weight[0] must be finite and >= 0, got -1"},
        // A bad row is named before the total is judged.
        {{0.0f, -0.0f, -1.0f}, WeightTotal::Positive,
         "invalid input: multiclass weight[2] must be finite and >= 0, got -1"},
        {{0.0f, -0.0f}, WeightTotal::Any, "ok"},
        {{0.0f, -0.0f}, WeightTotal::Positive, no_mass},
        {{}, WeightTotal::Positive, no_mass},
    };
    for (const auto& c : cases) EXPECT_EQ(err(check_multiclass_weights(c.w, c.total)), c.text);
}

TEST(SoftmaxDeviance, MeanNegativeLogLikelihood) {
    const std::vector<std::vector<float>> raw = {{0.0f, 5.0f}, {0.0f, 0.0f}};
    const std::vector<std::uint32_t> labels = {1, 0};
    const std::vector<float> w = {3.0f, 0.0f};
    // Row 0 has p_y = 0.5 and weight 3; row 1 weighs nothing.
    const auto d = multiclass_deviance_for_rows(raw, labels, w, std::vector<std::size_t>{0, 1});
    ASSERT_TRUE(d) << err(d);
    // The result is a weighted mean, 3 * ln 2 / 3 = ln 2, without the factor 2 that the
    // class-major deviances in the last test carry.
    EXPECT_DOUBLE_EQ(*d, std::log(2.0));

    const std::string no_mass = "invalid input: multiclass deviance: non-positive total weight over eval rows";
    EXPECT_EQ(err(multiclass_deviance_for_rows(raw, labels, w, std::vector<std::size_t>{})), no_mass);
    // Row 1 alone has weight 0, which leaves the mean no divisor, so it is refused just like an
    // empty row list.
    EXPECT_EQ(err(multiclass_deviance_for_rows(raw, labels, w, std::vector<std::size_t>{1})), no_mass);
    // A NaN total is no positive total.
    EXPECT_EQ(err(multiclass_deviance_for_rows(raw, labels, std::vector<float>{kNan, 1.0f},
                                               std::vector<std::size_t>{0, 1})),
              no_mass);
    EXPECT_EQ(err(multiclass_deviance_for_rows(std::vector<std::vector<float>>{}, labels, w,
                                               std::vector<std::size_t>{0})),
              "invalid input: multiclass deviance requires at least one raw class");
    // Row 0 exists in both columns, yet the short class is refused: whole column lengths are
    // compared, not just the listed rows.
    const std::vector<std::vector<float>> short_class = {{0.0f, 5.0f}, {0.0f}};
    EXPECT_EQ(err(multiclass_deviance_for_rows(short_class, labels, w, std::vector<std::size_t>{0})),
              "shape mismatch: multiclass deviance raw class 1 has 1 rows, expected 2");
    // A label beyond the classes is refused before its column is read.
    EXPECT_EQ(err(multiclass_deviance_for_rows(raw, std::vector<std::uint32_t>{2, 0}, w,
                                               std::vector<std::size_t>{0})),
              "internal bug: multiclass deviance label class escaped");
    EXPECT_EQ(err(multiclass_deviance_for_rows(raw, labels, w, std::vector<std::size_t>{2})),
              "internal bug: multiclass deviance raw row escaped");
}

// The parallel kernels over many blocks give the one-thread values bit for bit.
TEST(SoftmaxKernels, IdenticalAtOneAndEightThreads) {
    const std::size_t n = 3 * 8192 * 8 + 17, k = 5;
    std::vector<std::vector<float>> raw(k, std::vector<float>(n));
    std::vector<std::uint32_t> labels(n);
    std::vector<float> w(n);
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t c = 0; c < k; ++c) raw[c][i] = static_cast<float>(std::sin(0.37 * i + c)) * 4.0f;
        labels[i] = static_cast<std::uint32_t>((i * 7) % k);
        w[i] = 0.5f + static_cast<float>(i % 3);
        // Leaves out every third row, so the deviance works over a list with gaps.
        if (i % 3 != 1) rows.push_back(i);
    }
    struct Out {
        std::vector<float> probs;
        GradHess gh;
        double dev = 0.0;
    };
    // Softmax has to run first, since the gradients read o.probs. A failed ASSERT_TRUE leaves only
    // the inner lambda; run still returns o with whatever was filled by then.
    auto run = [&](int threads) {
        Out o;
        tbb::task_arena arena(threads);
        arena.execute([&] {
            ASSERT_TRUE(multiclass_softmax(raw, k, n, o.probs));
            ASSERT_TRUE(fill_grad_hess_from_probs(o.probs, labels, w, 3, k, o.gh));
            o.dev = *multiclass_deviance_for_rows(raw, labels, w, rows);
        });
        return o;
    };
    const Out one = run(1), eight = run(8);
    EXPECT_EQ(one.probs, eight.probs);
    EXPECT_EQ(one.gh.g, eight.gh.g);
    EXPECT_EQ(one.gh.h, eight.gh.h);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(one.dev), std::bit_cast<std::uint64_t>(eight.dev));
}

TEST(SoftmaxClassMajor, ProbabilitiesAndBothDeviances) {
    // Two classes over three rows; the third row's second logit is missing.
    const std::vector<std::vector<double>> logits{{0.0, std::log(3.0), 1.0}, {0.0, 0.0}};
    // Columns keep their own length up to the row count, so class 1 has two entries. Row 1 gives 3
    // / (3 + 1) = 0.75 for class 0.
    const auto p = class_softmax(logits, 3);
    ASSERT_EQ(p.size(), 2u);
    ASSERT_EQ(p[0].size(), 3u);
    ASSERT_EQ(p[1].size(), 2u);
    EXPECT_DOUBLE_EQ(p[0][0], 0.5);
    EXPECT_DOUBLE_EQ(p[0][1], 0.75);
    EXPECT_DOUBLE_EQ(p[1][1], 0.25);
    EXPECT_DOUBLE_EQ(p[0][2], 1.0);  // the only logit of its row
    EXPECT_EQ(class_softmax(logits, 1)[0].size(), 1u);

    // Rows 0 and 1 count; row 2's class has no probability there, row 3's
    // class is out of range.
    const std::vector<double> w{2.0, 1.0, 5.0, 7.0};
    const std::vector<std::uint32_t> y{0, 1, 1, 2};
    // This is a sum, not a mean: -2 w ln p gives 2.77 for row 0 (w 2, p 0.5) and 2.77 for row 1 (w
    // 1, p 0.25), about 5.55 in all.
    EXPECT_DOUBLE_EQ(observed_class_deviance(p, w, y), -2.0 * 2.0 * std::log(0.5) - 2.0 * std::log(0.25));
    // A probability of zero is floored at 1e-15.
    const std::vector<std::vector<double>> certain{{1.0}, {0.0}};
    // The log of 0 would make this infinite; with the floor the row costs about 69.1.
    EXPECT_DOUBLE_EQ(observed_class_deviance(certain, std::vector<double>{1.0}, std::vector<std::uint32_t>{1}),
                     -2.0 * std::log(1e-15));

    // From the logits: 2 w (log-sum-exp - own logit) = -2 w ln p.
    const std::vector<std::vector<double>> full{{0.0, std::log(3.0)}, {0.0, 0.0}};
    const std::vector<float> wf{2.0f, 1.0f};
    const std::vector<std::uint32_t> yf{0, 1};
    // Same rows and weights as above, so again about 5.55; the small tolerance allows for rounding
    // on the route through log-sum-exp.
    EXPECT_NEAR(multinomial_deviance_of_logits(full, yf, wf), -4.0 * std::log(0.5) - 2.0 * std::log(0.25), 1e-15);
    // A label beyond the classes makes the sum NaN, which the guard refuses.
    EXPECT_TRUE(std::isnan(multinomial_deviance_of_logits(full, std::vector<std::uint32_t>{0, 2}, wf)));
}

}  // namespace loss_softmax_test

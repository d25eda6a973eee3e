// The weighted deviance of predicted means under each loss kind.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/loss/mean_deviance.hpp"

namespace loss_mean_deviance_test {

using namespace quorvel;

TEST(MeanDeviance, TermOfEveryLossKind) {
    struct Case {
        std::string name;
        MeanDeviance form;
        float y, pred, weight, exposure;
        double want;
    };
    const std::vector<Case> cases{
        {"squared error", {LossId::SquaredError, Link::Identity, {}}, 3.0f, 1.0f, 2.0f, 1.0f, 8.0},
        // Under the identity link a negative mean is compared as it is.
        {"negative mean", {LossId::SquaredError, Link::Identity, {}}, 0.0f, -2.0f, 1.0f, 1.0f, 4.0},
        {"softmax as squared", {LossId::Softmax, Link::Identity, {}}, 1.0f, 0.5f, 4.0f, 1.0f, 1.0},
        {"poisson exposure", {LossId::Poisson, Link::Log, {}}, 2.0f, 1.0f, 1.0f, 2.0f, 0.0},
        // Under the log link the mean never drops below 1e-12.
        {"poisson floor", {LossId::Poisson, Link::Log, {}}, 0.0f, 0.0f, 1.0f, 1.0f, 2e-12},
        {"gamma", {LossId::Gamma, Link::Log, {}}, 2.0f, 1.0f, 1.0f, 1.0f, 2.0 * (1.0 - std::log(2.0))},
        {"gamma zero target", {LossId::Gamma, Link::Log, {}}, 0.0f, 3.0f, 1.0f, 1.0f, 0.0},
        {"logistic", {LossId::Logistic, Link::Logit, {}}, 1.0f, 0.5f, 1.0f, 1.0f, 2.0 * std::log(2.0)},
        {"tweedie default power", {LossId::Tweedie, Link::Log, {}}, 0.0f, 1.0f, 1.0f, 1.0f, 4.0},
        {"tweedie power", {LossId::Tweedie, Link::Log, 1.25f}, 0.0f, 1.0f, 1.0f, 1.0f, 2.0 / 0.75},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(c.form.term(c.y, c.pred, c.weight, c.exposure), c.want, 1e-15) << c.name;
}

TEST(MeanDeviance, SumOverEveryRowOrTheListedOnes) {
    const MeanDeviance form{LossId::SquaredError, Link::Identity, {}};
    const std::vector<float> y{1.0f, 2.0f, 3.0f}, pred{0.0f, 0.0f, 0.0f}, w{1.0f, 1.0f, 2.0f}, e{1.0f, 0.5f, 1.0f};
    auto all = mean_deviance_sum(form, y, pred, w, std::nullopt, std::nullopt);
    ASSERT_TRUE(all);
    EXPECT_DOUBLE_EQ(*all, 1.0 + 4.0 + 18.0);
    // A listed row counts as often as it is listed; exposure scales the mean.
    const std::vector<std::uint32_t> rows{1, 1, 0};
    const std::vector<float> p1{2.0f, 2.0f, 2.0f};
    auto some = mean_deviance_sum(form, y, p1, w, e, rows);
    ASSERT_TRUE(some);
    EXPECT_DOUBLE_EQ(*some, 1.0 + 1.0 + 1.0);
}

}  // namespace loss_mean_deviance_test

/*
 * Checks the refinement that adjusts the leaf values of an already grown tree, from the single
 * leaf step up to the whole pass. Most tests build a portfolio and a tree with given leaves,
 * refine it, and then measure the deviance again from the base scores plus the tree. The closed
 * form replaces row scans by per-leaf sums, so its result is held against a direct evaluation. It
 * may decline a problem without an error and then leaves the tree as it was. Profiler state is
 * global, so the test that uses it puts the switch back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "boost_fit_fixture.hpp"
#include "core/engine/boost/loop.hpp"
#include "core/engine/boost/refine.hpp"
#include "core/engine/boost/refine_closed.hpp"
#include "core/engine/boost/update.hpp"
#include "core/engine/leaf.hpp"
#include "core/loss/objectives.hpp"
#include "core/util/profiler.hpp"

namespace engine_boost_refine_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// The refinement entry points take their inputs as records; the tests spell
// them positionally.
Status refine_after_grow(const Config& config, const Loss& loss, std::span<const float> y,
                         std::span<const float> weight, std::span<const float> base_raw, const BinnedMatrix& matrix,
                         std::span<const std::uint32_t> train_rows,
                         std::optional<std::span<const std::uint8_t>> monotone, ObliviousTree& tree,
                         const GrowParams& params, std::optional<std::span<const std::uint8_t>> leaf_map,
                         std::optional<GatheredRows> gathered) {
    // The record holds plain pointers to the config, loss, matrix and parameters, so these must
    // live until the call returns. The tree is passed on its own because it is the one thing the
    // call changes.
    RefineInputs in;
    in.config = &config;
    in.data.loss = &loss;
    in.data.matrix = &matrix;
    in.params = &params;
    in.data.y = y;
    in.data.weight = weight;
    in.base_raw = base_raw;
    in.train_rows = train_rows;
    in.data.monotone = monotone;
    in.leaf_map = leaf_map;
    in.gathered = gathered;
    return refine_tree_leaves_after_grow(in, tree);
}

Result<bool> refine_closed(const Config& config, const Loss& loss, std::span<const float> y,
                           std::span<const float> weight, std::span<const float> base_raw,
                           std::span<const std::uint8_t> membership,
                           std::optional<std::span<const std::uint8_t>> monotone, ObliviousTree& tree,
                           const GrowParams& params, std::size_t n_leaves) {
    // The initialiser is positional, so its order must follow the fields of LeafRefineProblem. The
    // result has three outcomes: true for refined leaves, false for a declined problem, and an
    // error for bad input.
    const LeafRefineProblem problem{&config, &loss, &params, y, weight, base_raw, membership, monotone, n_leaves};
    return refine_leaves_loglink_closed(problem, tree);
}


GrowParams params(std::optional<double> cap, double lr) {
    GrowParams p;
    p.max_delta_step = cap;
    p.lambda = 1.0;
    p.leaf_scale = lr;
    return p;
}

// Zero steps switch refinement off, as OffByDefaultAndProfiled checks.
Config refine_config(std::uint8_t steps) {
    Config c;
    c.leaf_refine_steps = steps;
    return c;
}

// Every row of a portfolio, with the objective's target derived from the claims.
struct Fixture {
    // The portfolio has to stay the first member: members are initialised in the order of
    // declaration, and both the binned matrix and the weights are built from it.
    Portfolio p = make_portfolio(12000, 21);
    BinnedMatrix m = bin_portfolio(p);
    std::vector<std::uint32_t> rows;
    std::vector<float> w = std::vector<float>(p.y.size(), 1.0f);

    Fixture() {
        for (std::uint32_t i = 0; i < p.y.size(); ++i) rows.push_back(i);
    }
    // Gamma needs targets above zero, so claims are shifted by 1 and a row without claims becomes
    // 1. Logistic needs 0 or 1, so a claim of 2 becomes 1. The other losses take the claims as
    // they are.
    std::vector<float> target(LossId id) const {
        std::vector<float> y = p.y;
        for (auto& v : y) {
            if (id == LossId::Gamma) v = 1.0f + v;
            if (id == LossId::Logistic) v = v > 0.0f ? 1.0f : 0.0f;
        }
        return y;
    }
    // Exposure enters as an offset on the log scale. At level -2 a row with exposure 0.5 starts
    // from -2 + ln 0.5, about -2.69.
    std::vector<float> base(float level) const {
        std::vector<float> b(p.y.size());
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = level + std::log(p.exposure[i]);
        return b;
    }
    double objective(const Loss& loss, std::span<const float> y, std::span<const float> base,
                     const ObliviousTree& t) const {
        // The tree is added to a copy, so the same base scores can serve for the value before and
        // after refinement. Without that copy the second call would count the tree twice.
        std::vector<float> raw(base.begin(), base.end());
        // A helper that returns a value cannot use ASSERT_TRUE, which needs a void function, so a
        // failed update is recorded with EXPECT_TRUE.
        EXPECT_TRUE(update_raw(raw, std::nullopt, m.data, t, std::nullopt));
        return static_cast<double>(*loss.deviance(y, raw, w));
    }
};

}  // namespace

TEST(BoostRefine, LeafDeltaRule) {
    struct Case {
        double g, h, lambda, l1;
        std::optional<double> cap;
        double lr, smooth, mass;
        float expect;
    };
    // Worked by hand: the l1 case gives -(2 - 1) / (3 + 1) = -0.25, and with g = -2 a threshold of
    // 3 leaves nothing. The cap cuts -0.5 to -0.1. Smoothing with s = 1 and mass 3 scales -0.5 by
    // 3/4 to -0.375. A curvature of -2 + 1 = -1 gives no step at all.
    const Case cases[] = {
        {2, 3, 1, 0, std::nullopt, 1, 0, 0, -0.5f},    // −G/(H + λ)
        {2, 3, 1, 0, std::nullopt, 0.5, 0, 0, -0.25f},  // times the learning rate
        {2, 3, 1, 1, std::nullopt, 1, 0, 0, -0.25f},   // soft threshold
        {-2, 3, 1, 3, std::nullopt, 1, 0, 0, 0.0f},    // thresholded to zero
        {2, 3, 1, 0, 0.1, 1, 0, 0, -0.1f},             // step cap
        {2, -2, 1, 0, std::nullopt, 1, 0, 0, 0.0f},    // H + λ <= 0
        {2, 3, 1, 0, std::nullopt, 1, 1, 3, -0.375f},  // path smoothing n/(n + s)
    };
    for (const Case& c : cases) {
        RefineStepRule rule;
        rule.lambda = c.lambda;
        rule.l1_leaf = c.l1;
        rule.max_delta_step = c.cap;
        rule.learning_rate = c.lr;
        rule.path_smooth = c.smooth;
        const auto d = incremental_leaf_delta(c.g, c.h, rule, c.mass);
        ASSERT_TRUE(d) << err(d);
        EXPECT_EQ(*d, c.expect);
    }
    RefineStepRule rule;
    // An infinite gradient must end in an error, because the step would otherwise spread into the
    // scores of all rows in the leaf.
    EXPECT_EQ(err(incremental_leaf_delta(INFINITY, 1.0, rule, 0.0)),
              "invalid input: leaf refinement step is not finite/representable");
    // Four leaves have ids 0 to 3, so 4 is the first id past the end and must be caught before it
    // is used as an index.
    EXPECT_EQ(err(leaf_row_counts(std::vector<std::uint8_t>{0, 1, 4}, 4)),
              "internal bug: leaf membership 4 outside 0..4 in leaf_row_counts");
}

// Every method lowers its objective on the training rows, and leaves stay
// inside the monotone cone when one is declared.
TEST(BoostRefine, RefinementLowersTheObjective) {
    const Fixture f;
    const Poisson poisson;
    const Gamma gamma;
    const Logistic logistic;
    const SquaredError se;
    const Tweedie tweedie = *Tweedie::try_new(1.5f);
    // Name labels the trace, cap is the step limit, tier2 goes to refine_closed_form_tier2, and
    // level is the score at which all rows start before the exposure offset.
    struct Case {
        const char* name;
        const Loss* loss;
        std::optional<double> cap;
        bool tier2;
        float level;
    };
    const Case cases[] = {
        {"poisson closed tier 2", &poisson, 0.7, true, -2.0f},
        {"poisson closed tier 1", &poisson, 0.7, false, -2.0f},
        {"poisson general (no cap)", &poisson, std::nullopt, true, -2.0f},
        {"gamma closed", &gamma, 0.7, true, 0.0f},
        {"tweedie closed", &tweedie, 0.7, true, -2.0f},
        {"logistic", &logistic, std::nullopt, true, -1.0f},
        {"squared error", &se, std::nullopt, true, 0.0f},
    };
    // There is one entry per axis of the portfolio, and only axis 0 is constrained to increase.
    const std::vector<std::uint8_t> mono = {kMonoIncreasing, kMonoNone, kMonoNone, kMonoNone};
    for (const Case& k : cases) {
        for (const bool constrained : {false, true}) {
            SCOPED_TRACE(std::string(k.name) + (constrained ? " monotone" : ""));
            const std::vector<float> y = f.target(k.loss->objective_tag().loss);
            const std::vector<float> base = f.base(k.level);
            // The leaves start close to zero, so the objective still has room to fall. Refinement
            // works on these values in place, which is why the deviance is taken before the call.
            ObliviousTree t = small_tree({0.01f, 0.0f, -0.01f, 0.0f});
            const double before = f.objective(*k.loss, y, base, t);
            Config c = refine_config(4);
            c.refine_closed_form_tier2 = k.tier2;
            std::optional<std::span<const std::uint8_t>> mono_view;
            if (constrained) mono_view = std::span<const std::uint8_t>(mono);
            const Status s = refine_after_grow(c, *k.loss, y, f.w, base, f.m, f.rows, mono_view, t,
                                                           params(k.cap, 0.5), std::nullopt, std::nullopt);
            ASSERT_TRUE(s) << err(s);
            const double after = f.objective(*k.loss, y, base, t);
            EXPECT_LT(after, before);
            if (constrained) {
                // Clamping a copy is the test for the constraint: leaves that already respect the
                // order come back unchanged, while a violation would move at least one of them.
                // The comparison is exact, so a small violation fails as well.
                std::vector<float> projected = t.leaves;
                ASSERT_TRUE(clamp_monotone(projected, t.splits, t.depth, mono_view));
                EXPECT_EQ(projected, t.leaves);
            }
        }
    }
}

TEST(BoostRefine, ClosedFormMatchesTheObjective) {
    const Fixture f;
    const Poisson poisson;
    const Gamma gamma;
    const Tweedie tweedie = *Tweedie::try_new(1.3f);
    ObliviousTree t = small_tree({0.2f, -0.1f, 0.05f, 0.3f});
    std::vector<std::uint8_t> membership(f.rows.size());
    for (std::size_t i = 0; i < f.rows.size(); ++i) {
        const std::uint8_t row[4] = {f.m.data[0][i], f.m.data[1][i], f.m.data[2][i], f.m.data[3][i]};
        // Bit k of the leaf index is set when the row goes left at split k. With two splits, left
        // then right gives leaf 1, right then left gives leaf 2, and left at both gives leaf 3.
        // The index must agree with how update_raw routes rows, or the two deviances below would
        // differ.
        std::size_t leaf = 0;
        for (std::size_t k = 0; k < t.splits.size(); ++k)
            leaf |= std::size_t(split_goes_left(t.splits[k], row[t.splits[k].axis])) << k;
        membership[i] = static_cast<std::uint8_t>(leaf);
    }
    const std::vector<float> base = f.base(-1.5f);
    for (const Loss* loss : {static_cast<const Loss*>(&poisson), static_cast<const Loss*>(&gamma),
                             static_cast<const Loss*>(&tweedie)}) {
        const LossId id = loss->objective_tag().loss;
        const std::vector<float> y = f.target(id);
        ClosedCoeffs c;
        // Tweedie needs its power for the sums, so it has its own entry point. The 1.3 passed here
        // must be the power the loss was built with.
        if (id == LossId::Tweedie) {
            c = *tweedie_leaf_coeffs(y, f.w, base, membership, 1.3f);
        } else {
            c = *chunked_leaf_coeffs(id, y, f.w, base, membership);
        }
        // The first value uses only the per-leaf sums and the leaf values, the second goes through
        // all rows again. The ratio is compared because the deviances of the three losses differ
        // in scale.
        const double closed = closed_form_deviance(c, t.leaves, 4);
        const double direct = f.objective(*loss, y, base, t);
        EXPECT_NEAR(closed / direct, 1.0, 1e-5) << loss_id_name(id);
    }
}

TEST(BoostRefine, ClosedFormCoefficientPass) {
    // 2^18 − 1 rows fold serially, 2^18 rows in chunks: the same sums up to
    // the order of summation, and chunked sums do not depend on the threads.
    for (const std::size_t n : {kClosedFormSerialRows - 1, kClosedFormSerialRows}) {
        std::vector<float> y(n), w(n), r(n);
        std::vector<std::uint8_t> mem(n);
        for (std::size_t i = 0; i < n; ++i) {
            // The periods 3, 7, 11 and 8 share no common factor, so targets, weights and scores
            // mix freely within each of the eight leaves. Weights stay between 0.5 and 2, and
            // targets are 0, 1 or 2.
            y[i] = static_cast<float>(i % 3);
            w[i] = 0.5f + static_cast<float>(i % 7) * 0.25f;
            r[i] = -1.0f + static_cast<float>(i % 11) * 0.1f;
            mem[i] = static_cast<std::uint8_t>(i % 8);
        }
        const auto serial = poisson_leaf_coeffs_serial(y, w, r, mem);
        ASSERT_TRUE(serial);
        auto run = [&](int threads) {
            // The error is a placeholder that the task overwrites. execute() returns only after
            // the task has finished, so capturing the local result by reference is fine.
            tbb::task_arena arena(threads);
            Result<PoissonLeafCoeffs> out = err_internal("not run");
            arena.execute([&] { out = chunked_leaf_coeffs(LossId::Poisson, y, w, r, mem); });
            return *out;
        };
        const PoissonLeafCoeffs one = run(1), eight = run(8);
        // Floating-point addition depends on its order, so exact equality holds only if the chunk
        // limits and the order in which chunks are merged do not depend on the thread count.
        EXPECT_EQ(one.a, eight.a);
        EXPECT_EQ(one.b, eight.b);
        EXPECT_EQ(one.c, eight.c);
        EXPECT_EQ(one.w, eight.w);
        EXPECT_EQ(one.r, serial->r);
        // Chunked and serial sums add the same terms in a different order, so a relative
        // difference of 1e-12 is allowed here.
        for (std::size_t l = 0; l < 8; ++l) EXPECT_NEAR(one.a[l] / serial->a[l], 1.0, 1e-12);
        EXPECT_NEAR(one.c / serial->c, 1.0, 1e-12);
    }

    // These one-row inputs are valid, and each call below spoils a single one of them, so the
    // message can be tied to that input. Zero is refused as a target for gamma but was accepted
    // for poisson above.
    const std::vector<float> one_row_r{0.0f};
    const std::vector<std::uint8_t> one_row_m{0};
    const std::vector<float> ones{1.0f};
    EXPECT_EQ(err(gamma_leaf_coeffs_serial(std::vector<float>{0.0f}, ones, one_row_r, one_row_m)),
              "invalid input: gamma: y must be finite and > 0, got 0");
    EXPECT_EQ(err(poisson_leaf_coeffs_serial(std::vector<float>{-1.0f}, ones, one_row_r, one_row_m)),
              "invalid input: poisson: y must be finite and >= 0, got -1");
    EXPECT_EQ(err(tweedie_leaf_coeffs_serial(ones, std::vector<float>{NAN}, one_row_r, one_row_m, 1.5f)),
              "invalid input: tweedie: weight must be finite and >= 0, got NaN");
    EXPECT_EQ(err(poisson_leaf_coeffs_serial(ones, ones, std::vector<float>{INFINITY}, one_row_m)),
              "invalid input: poisson: base raw must be finite, got inf");
    EXPECT_EQ(err(poisson_leaf_coeffs_serial(ones, ones, one_row_r, std::vector<std::uint8_t>{})),
              "internal bug: closed-form coeff length mismatch");
}

TEST(BoostRefine, ClosedFormDeclinesAndRefuses) {
    const Fixture f;
    const Poisson poisson;
    // All rows sit in leaf 0 of four, so the other three leaves stay empty throughout this test.
    const std::vector<std::uint8_t> membership(f.rows.size(), 0);
    const std::vector<float> y = f.target(LossId::Poisson);
    Config c = refine_config(2);
    {  // scores near the ±30 clamp: declined, leaves untouched
        ObliviousTree t = small_tree({0.1f, 0.0f, 0.0f, 0.0f});
        // The score starts at 29.5 + 0.1 = 29.6, still below 30, but two steps of up to 0.7 * 0.5
        // = 0.35 could carry it to 30.3.
        const std::vector<float> base(f.rows.size(), 29.5f);
        const auto r = refine_closed(c, poisson, y, f.w, base, membership, std::nullopt, t,
                                                    params(0.7, 0.5), 4);
        ASSERT_TRUE(r) << err(r);
        // Declining is a success with the value false, so a caller can tell it from bad input and
        // go on with another method.
        EXPECT_FALSE(*r);
        EXPECT_EQ(t.leaves, small_tree({0.1f, 0.0f, 0.0f, 0.0f}).leaves);
    }
    {  // no step cap: declined
        ObliviousTree t = small_tree({0.1f});
        const auto r = refine_closed(c, poisson, y, f.w, f.base(-2.0f), membership, std::nullopt, t,
                                                    params(std::nullopt, 0.5), 4);
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
    }
    {  // all-zero weights
        // Unlike the two cases above this is an error and not a refusal to take part: a deviance
        // averaged over zero weight has no value.
        ObliviousTree t = small_tree({0.1f});
        const std::vector<float> zero(f.rows.size(), 0.0f);
        EXPECT_EQ(err(refine_closed(c, poisson, y, zero, f.base(-2.0f), membership, std::nullopt, t,
                                                   params(0.7, 0.5), 4)),
                  "invalid input: poisson deviance: all-zero weights");
    }
    {  // a leaf whose rows have no claims moves down by at most cap · lr per step
        // With all targets at zero the Poisson deviance keeps falling as the score falls, so there
        // is no finite minimum and only the cap bounds the step. A single step is configured
        // because the bound of 0.35 holds per step.
        const std::vector<float> none(f.rows.size(), 0.0f);
        ObliviousTree t = small_tree({0.0f});
        Config one = refine_config(1);
        const auto r = refine_closed(one, poisson, none, f.w, f.base(-2.0f), membership, std::nullopt,
                                                    t, params(0.7, 0.5), 4);
        ASSERT_TRUE(r) << err(r);
        EXPECT_TRUE(*r);
        EXPECT_LT(t.leaves[0], 0.0f);
        EXPECT_GE(t.leaves[0], -0.35f);
    }
}

TEST(BoostRefine, OffByDefaultAndProfiled) {
    const Fixture f;
    const Poisson poisson;
    const std::vector<float> y = f.target(LossId::Poisson);
    const std::vector<float> base = f.base(-2.0f);
    // The switch is global to the process, so its old value is kept and put back for the tests
    // that follow. The reset clears phases recorded earlier, which would spoil the check for an
    // empty list.
    const bool was = prof::ENABLED;
    prof::ENABLED = true;
    prof::reset();
    ObliviousTree t = small_tree({0.1f, -0.1f});
    ASSERT_TRUE(refine_after_grow(refine_config(0), poisson, y, f.w, base, f.m, f.rows, std::nullopt, t,
                                              params(0.7, 0.5), std::nullopt, std::nullopt));
    EXPECT_EQ(t.leaves, small_tree({0.1f, -0.1f}).leaves);
    EXPECT_TRUE(prof::phases().empty());
    ASSERT_TRUE(refine_after_grow(refine_config(2), poisson, y, f.w, base, f.m, f.rows, std::nullopt, t,
                                              params(0.7, 0.5), std::nullopt, std::nullopt));
    // The names are copied out before the reset below clears the recorded phases.
    std::vector<std::string> names;
    for (const auto& ph : prof::phases()) names.push_back(ph.name);
    prof::ENABLED = was;
    prof::reset();
    EXPECT_NE(std::find(names.begin(), names.end(), "refine.members"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "refine.coeff_fold"), names.end());

    const std::vector<float> short_base(3, 0.0f);
    EXPECT_EQ(err(refine_after_grow(refine_config(1), poisson, y, f.w, short_base, f.m, f.rows,
                                                std::nullopt, t, params(0.7, 0.5), std::nullopt, std::nullopt)),
              "shape mismatch: leaf refinement base_raw len 3 != n_rows 12000");
}

TEST(BoostRefine, StepsThatDoNotHelpLeaveTheLeaves) {
    const Fixture f;
    const SquaredError se;
    const std::vector<float> y = f.target(LossId::SquaredError);
    const std::vector<float> base(f.rows.size(), 0.0f);
    // A learning rate of 2.5 overshoots the quadratic's minimum by 1.5 times
    // the distance to it: with one trial per step nothing is accepted.
    Config c = refine_config(3);
    c.leaf_refine_backtracks = 1;
    ObliviousTree t = small_tree({0.3f, -0.2f, 0.1f, 0.0f});
    GrowParams p = params(std::nullopt, 2.5);
    // The helper sets lambda to 1, which would shorten the step. Without it the full step lands
    // exactly on the minimum of the quadratic, so the factor 2.5 is the true overshoot.
    p.lambda = 0.0;
    ASSERT_TRUE(refine_after_grow(c, se, y, f.w, base, f.m, f.rows, std::nullopt, t, p, std::nullopt,
                                              std::nullopt));
    // At 2.5 times the step the distance to the minimum grows by 1.5, and the excess loss by 1.5
    // squared, or 2.25, so the trial is rejected and the leaves stay bit for bit the same.
    EXPECT_EQ(t.leaves, small_tree({0.3f, -0.2f, 0.1f, 0.0f}).leaves);
    // With halving allowed, the second trial (1.25 times the step) is accepted.
    c.leaf_refine_backtracks = 2;
    // The first call changed nothing, so this one starts from the same leaves. Halving 2.5 gives
    // 1.25, which leaves a quarter of the distance and 0.0625 of the excess loss.
    ASSERT_TRUE(refine_after_grow(c, se, y, f.w, base, f.m, f.rows, std::nullopt, t, p, std::nullopt,
                                              std::nullopt));
    EXPECT_NE(t.leaves, small_tree({0.3f, -0.2f, 0.1f, 0.0f}).leaves);
}

TEST(BoostRefine, DepthEightTree) {
    const Fixture f;
    const SquaredError se;
    ObliviousTree t;
    // The four axes are used twice, axis 0 with 5 and 29 and axis 3 with 23 and 47. Two splits on
    // one axis read the same bin, so their outcomes are tied and rows spread unevenly over the
    // leaves.
    for (std::uint8_t k = 0; k < 8; ++k) t.splits.push_back(Split{static_cast<std::uint32_t>(k % 4), std::uint8_t(5 + 6 * k), false});
    t.depth = 8;
    // Eight splits give 2^8 = 256 leaves, and the highest index, 255, is the last one that fits
    // the 8-bit leaf membership.
    t.leaves.assign(256, 0.0f);
    const std::vector<float> y = f.target(LossId::SquaredError);
    const std::vector<float> base(f.rows.size(), 0.0f);
    const double before = f.objective(se, y, base, t);
    ASSERT_TRUE(refine_after_grow(refine_config(2), se, y, f.w, base, f.m, f.rows, std::nullopt, t,
                                              params(std::nullopt, 0.5), std::nullopt, std::nullopt));
    EXPECT_LT(f.objective(se, y, base, t), before);
}

}  // namespace engine_boost_refine_test

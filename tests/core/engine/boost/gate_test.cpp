/*
 * Tests the gate that switches training to a smaller step when predicted log rates fall too far
 * below their starting point. resolve_delta_step_gate or arm_delta_step_gate sets the threshold
 * and the cap, observe is then called once per round with the raw scores, and report summarises
 * the outcome. The gate carries its running minimum and round count between observe calls, so the
 * order of the calls in a test matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include <tbb/task_arena.h>

#include "core/engine/boost/gate.hpp"
#include "core/loss/objectives.hpp"

namespace engine_boost_gate_test {

using namespace quorvel;

TEST(BoostGate, ResolvesFromConfigurationAndObjective) {
    const Tweedie tweedie = *Tweedie::try_new(1.5f);
    const Poisson poisson;
    Config cfg;

    // Automatic policy: only Tweedie offers a pair; its cap 0.3 is below the
    // default step 0.7.
    auto g = resolve_delta_step_gate(cfg, tweedie, tweedie.max_delta_step());
    EXPECT_TRUE(g.armed);
    // The threshold is widened from float before the logarithm is taken. The double literal 0.001
    // would give a slightly different value and fail the exact comparison.
    EXPECT_EQ(g.log_threshold, std::log(static_cast<double>(0.001f)));
    EXPECT_EQ(g.capped_step, static_cast<double>(0.3f));
    EXPECT_FALSE(g.engaged);
    // Starting at infinity lets the first observed ratio replace it.
    EXPECT_EQ(g.min_log_rate_ratio, std::numeric_limits<double>::infinity());
    EXPECT_EQ(g.rounds_checked, 0u);
    EXPECT_FALSE(resolve_delta_step_gate(cfg, poisson, poisson.max_delta_step()).armed);
    EXPECT_FALSE(resolve_delta_step_gate(cfg, squared_error_loss(), std::nullopt).armed);

    // An explicit pair arms any objective; the cap never exceeds the default.
    cfg.max_delta_step_gated = DeltaStepGatePolicy::explicit_gate({0.01f, 2.0f});
    auto e = resolve_delta_step_gate(cfg, poisson, poisson.max_delta_step());
    EXPECT_TRUE(e.armed);
    EXPECT_EQ(e.log_threshold, std::log(static_cast<double>(0.01f)));
    EXPECT_EQ(e.capped_step, static_cast<double>(0.7f));
    auto sq = resolve_delta_step_gate(cfg, squared_error_loss(), std::nullopt);
    // With no default step there is nothing to limit the cap, so the configured 2.0 stands;
    // Poisson above is held to its default of 0.7.
    EXPECT_EQ(sq.capped_step, 2.0);

    // A configured step or the off policy never arm it.
    cfg.max_delta_step_gated = DeltaStepGatePolicy::off();
    EXPECT_FALSE(resolve_delta_step_gate(cfg, tweedie, tweedie.max_delta_step()).armed);
    cfg.max_delta_step_gated = DeltaStepGatePolicy::objective_default();
    cfg.max_delta_step = 0.5f;
    auto unarmed = resolve_delta_step_gate(cfg, tweedie, 0.5f);
    EXPECT_FALSE(unarmed.armed);
    EXPECT_FALSE(unarmed.report().has_value());

    // A NaN cap yields the default step.
    EXPECT_EQ(arm_delta_step_gate({0.5f, std::nanf("")}, 0.7f).capped_step, static_cast<double>(0.7f));
}

TEST(BoostGate, ObserveEngagesOnceBelowTheThreshold) {
    auto g = arm_delta_step_gate({0.001f, 0.3f}, 0.7f);
    const double init = -2.0;
    const std::vector<float> offset = {0.0f, std::log(2.0f), 0.0f, 0.0f};
    std::vector<float> raw(4);
    // Scores start at init plus offset, so raw - init - offset is zero up to float rounding.
    for (std::size_t i = 0; i < 4; ++i) raw[i] = static_cast<float>(init) + offset[i];
    const std::vector<std::uint32_t> train = {0, 1, 3};

    // Round 0 sees the initial scores: ratios ~0, no engagement.
    EXPECT_FALSE(g.observe(0, raw, std::span<const float>(offset), init, train));
    EXPECT_EQ(g.rounds_checked, 1u);
    EXPECT_NEAR(g.min_log_rate_ratio, 0.0, 1e-6);

    // A validation row (2) collapsing does not count; a training row does.
    raw[2] = -40.0f;
    raw[3] = static_cast<float>(init) - 5.0f;
    // Row 3 is at -5, still above log(0.001), about -6.9, so the minimum moves but the gate does
    // not engage. Row 2 is absent from train, so its far lower score leaves no trace.
    EXPECT_FALSE(g.observe(1, raw, std::span<const float>(offset), init, train));
    EXPECT_EQ(g.min_log_rate_ratio, -5.0);
    raw[1] = static_cast<float>(init) + offset[1] - 8.0f;
    // Row 1 reaches -8 once its offset of log 2 is taken out, which is below the threshold. The
    // return value is true for the engaging round and false afterwards.
    EXPECT_TRUE(g.observe(2, raw, std::span<const float>(offset), init, train));
    EXPECT_TRUE(g.engaged);
    EXPECT_EQ(g.engaged_round, 2u);
    EXPECT_EQ(g.rounds_checked, 3u);
    EXPECT_NEAR(g.min_log_rate_ratio, -8.0, 1e-5);

    // Once engaged it is not checked again.
    raw[0] = -100.0f;
    EXPECT_FALSE(g.observe(3, raw, std::span<const float>(offset), init, train));
    EXPECT_EQ(g.rounds_checked, 3u);

    auto report = g.report();
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(report->engaged);
    EXPECT_EQ(report->engaged_round, 2u);
    // A single gate reports itself as one bag.
    EXPECT_EQ(report->bags_engaged, 1u);
    EXPECT_EQ(report->bags_total, 1u);
    EXPECT_EQ(report->rounds_checked, 3u);
    EXPECT_EQ(report->capped_step, static_cast<double>(0.3f));

    // Rows past raw are skipped; an offset shorter than raw counts as 0.
    auto h = arm_delta_step_gate({0.5f, 1.0f}, std::nullopt);
    const std::vector<float> short_off = {0.0f};
    const std::vector<float> r2 = {0.0f, -1.0f};
    const std::vector<std::uint32_t> rows = {0, 1, 9};
    // Row 1 has no offset entry and gives -1, below log(0.5), about -0.69; row 9 lies outside the
    // two scores.
    EXPECT_TRUE(h.observe(0, r2, std::span<const float>(short_off), 0.0, rows));
    EXPECT_EQ(h.min_log_rate_ratio, -1.0);
    auto never = arm_delta_step_gate({0.5f, 1.0f}, std::nullopt);
    // Without training rows no ratio is formed, so the minimum stays infinite; the report still
    // exists because the gate is armed.
    EXPECT_FALSE(never.observe(0, r2, std::nullopt, 0.0, {}));
    EXPECT_EQ(never.min_log_rate_ratio, std::numeric_limits<double>::infinity());
    auto rep = never.report();
    EXPECT_FALSE(rep->engaged);
    EXPECT_FALSE(rep->engaged_round.has_value());
    EXPECT_EQ(rep->bags_engaged, 0u);
}

TEST(BoostGate, MinimumIsIndependentOfThreads) {
    // 40963 rows, which leaves a tail of 3 after five blocks of 8192.
    const std::size_t n = 5 * 8192 + 3;
    std::vector<float> raw(n);
    std::vector<std::uint32_t> rows(n);
    for (std::size_t i = 0; i < n; ++i) {
        raw[i] = std::cos(0.001f * static_cast<float>(i)) * 3.0f;
        rows[i] = static_cast<std::uint32_t>(i);
    }
    auto run = [&](int threads) {
        auto g = arm_delta_step_gate({0.001f, 0.3f}, std::nullopt);
        tbb::task_arena arena(threads);
        arena.execute([&] { g.observe(0, raw, std::nullopt, 0.5, rows); });
        return g;
    };
    // Compares whole gates for equality, so the minimum must match exactly and not just closely.
    EXPECT_EQ(run(1), run(8));
    // The cosine bottoms out at -3, and subtracting the initial score of 0.5 gives -3.5.
    EXPECT_EQ(run(1).min_log_rate_ratio, -3.5);
}

}  // namespace engine_boost_gate_test

/*
 * Runs fit_single from end to end on generated portfolios and on tiny hand-made data, then checks
 * the returned model and its first fit report. Many tests fit the same data more than once with
 * one thing changed, such as the thread count, the kernels, a config switch or the loss, and
 * compare models with == where they must be bit-identical and with a tolerance where rounding may
 * differ. The TwoLevel data is simple enough to work out by hand, which pins the learning rate and
 * patience rules. Requests hold pointers and spans, so the loss, exposure and mask must outlive
 * the fit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "boost_fit_fixture.hpp"
#include "core/engine/boost/loop.hpp"
#include "core/util/cancel.hpp"
#include "core/loss/objectives.hpp"
#include "core/util/cpu.hpp"

namespace engine_boost_loop_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {


// Uses at(0), so a model with an empty report list throws here instead of reading out of range.
// The result is a reference into the model's reports, so keep the model alive while using it.
const BagFitReport& report_of(const Model& m) { return m.fit_reports->at(0); }

// The request borrows the loss by pointer and the exposure by span, so both arguments must outlive
// it. The seed is fixed, which lets two fits of the same data be compared exactly.
FitRequest poisson_spec(const Portfolio& p, const Loss& loss) {
    FitRequest s;
    s.objective = &loss;
    s.exposure = std::span<const float>(p.exposure);
    s.seed = 5;
    return s;
}

Config base_config(std::uint32_t n_trees, float lr) {
    Config c;
    c.n_trees = n_trees;
    c.learning_rate = lr;
    return c;
}

// Mean deviance of a model over the listed rows of a matrix.
double rows_deviance(const Loss& loss, const Model& m, const BinnedMatrix& mat, const Portfolio& p,
                     const std::vector<std::uint32_t>& rows) {
    const std::vector<float> off = *compute_offset(p.exposure, p.y.size());
    // Scores are rebuilt for the whole matrix from the offset, the initial score and the trees,
    // and the listed rows are picked out afterwards, because the raw vector is indexed by matrix
    // row.
    const std::vector<float> raw = *raw_from_tree_alphas_kept(std::span<const float>(off), mat, m.trees, m.f0, std::nullopt);
    std::vector<float> y, r, w;
    for (const auto i : rows) {
        y.push_back(p.y[i]);
        r.push_back(raw[i]);
        w.push_back(1.0f);
    }
    // With unit weights the row count is also the total weight, so this is a mean per row like the
    // fit's own history. The list must not be empty, or this divides by zero.
    return static_cast<double>(*loss.deviance(y, r, w)) / static_cast<double>(rows.size());
}

// Poisson in every answer, counting full gradient passes; with
// `refuse_stretches` it fails every request to fill a stretch of rows, so
// no gradients can be taken ahead of their round.
class CountingPoisson final : public Loss {
public:
    explicit CountingPoisson(bool refuse_stretches) : refuse_(refuse_stretches) {}
    // Mutable because grad_hess is const, and atomic so that the count stays exact if calls come
    // from several threads.
    mutable std::atomic<int> full_passes{0};

    Status grad_hess(RowsF32 y, RowsF32 raw, RowsF32 weight, GradHess& out) const override {
        ++full_passes;
        return base_.grad_hess(y, raw, weight, out);
    }
    Status grad_hess_into(RowsF32 y, RowsF32 raw, RowsF32 weight, std::span<float> g,
                          std::span<float> h) const override {
        // The fit has to take this error as "no gradients ahead" and carry on. If it passed the
        // error up, the runs with a refusing loss would fail.
        if (refuse_) return err_internal("stretch refused");
        return base_.grad_hess_into(y, raw, weight, g, h);
    }
    Result<double> init_score(RowsF32 y, RowsF32 weight, std::optional<RowsF32> offset) const override {
        return base_.init_score(y, weight, offset);
    }
    Link link() const override { return base_.link(); }
    float pred_from_raw(float raw) const override { return base_.pred_from_raw(raw); }
    Result<float> deviance(RowsF32 y, RowsF32 raw, RowsF32 weight) const override {
        return base_.deviance(y, raw, weight);
    }
    Metric default_metric() const override { return base_.default_metric(); }
    ObjectiveTag objective_tag() const override { return base_.objective_tag(); }
    std::optional<float> max_delta_step() const override { return base_.max_delta_step(); }
    std::optional<GatedDeltaStep> gated_max_delta_step() const override { return base_.gated_max_delta_step(); }

private:
    Poisson base_;
    bool refuse_;
};

}  // namespace

TEST(BoostLoop, PoissonWithExposureLowersTrainAndHeldOutDeviance) {
    const Poisson poisson;
    const Portfolio train = make_portfolio(30000, 1);
    const Portfolio test = make_portfolio(20000, 2);
    const BinnedMatrix m = bin_portfolio(train);
    // The held-out rows are binned with the training matrix as the model, since tree splits are
    // bin numbers and mean something only on the same grids.
    const BinnedMatrix tm = bin_like(test, m);

    Config c = base_config(150, 0.1f);
    c.validation_fraction = 0.2f;
    const auto model = fit_single(c, m, train.y, poisson_spec(train, poisson), CatEncoderStore{});
    ASSERT_TRUE(model) << err(model);

    const std::vector<float> off = *compute_offset(train.exposure, train.y.size());
    const std::vector<float> ones(train.y.size(), 1.0f);
    // The baseline to beat is a model with no trees, just the best constant score given the
    // exposure offset.
    const float init = static_cast<float>(*poisson.init_score(train.y, ones, std::span<const float>(off)));
    const double const_train = mean_deviance(poisson, m, train, init, {});
    const double const_test = mean_deviance(poisson, tm, test, init, {});
    const double fit_train = mean_deviance(poisson, m, train, model->f0, model->trees);
    const double fit_test = mean_deviance(poisson, tm, test, model->f0, model->trees);
    // The margins ask for a real gain: at least 3% below the constant model on the training
    // portfolio and 2% on the unseen one.
    EXPECT_LT(fit_train, 0.97 * const_train);
    EXPECT_LT(fit_test, 0.98 * const_test);

    const BagFitReport& r = report_of(*model);
    // The validation fraction gives one holdout deviance per trained round, while trees after the
    // best round are dropped. That is why trees_kept may be smaller than rounds_trained but never
    // larger.
    EXPECT_EQ(r.eval_deviance_history.size(), r.rounds_trained);
    EXPECT_TRUE(r.train_deviance_history.empty());  // no observer
    EXPECT_EQ(r.trees_kept, model->trees.size());
    EXPECT_LE(r.trees_kept, r.rounds_trained);
    EXPECT_LT(r.eval_deviance_history.back(), r.eval_deviance_history.front());

    EXPECT_EQ(model->link, Link::Log);
    EXPECT_EQ(model->schema.objective, poisson.objective_tag());
    EXPECT_EQ(model->schema.feature_names, (std::vector<std::string>{"f0", "f1", "f2", "f3"}));
    EXPECT_EQ(model->schema_version, model->required_schema_version());
    EXPECT_TRUE(model->mode.is_exact());
    EXPECT_FALSE(model->delta_step_gate.has_value());  // Poisson has no gate
    // Without dart no tree is rescaled after it is added, so the weights stay at exactly 1.
    for (const auto& [alpha, tree] : model->trees) EXPECT_EQ(alpha, 1.0f);
    EXPECT_TRUE(model->validate()) << err(model->validate());
}

// The same inputs and seed give the same model, bit for bit, on 1 and 8
// threads, over several row chunks and with every randomised part switched on.
TEST(BoostLoop, BitIdenticalOnOneAndEightThreads) {
    const Poisson poisson;
    // 3 * 8192 + 17 = 24593 rows, so the last chunk is a short one and its handling is compared as
    // well.
    const Portfolio p = make_portfolio(3 * 8192 + 17, 3);
    const BinnedMatrix m = bin_portfolio(p);
    struct Case {
        const char* name;
        void (*set)(Config&);
    };
    const Case cases[] = {
        {"plain", [](Config&) {}},
        {"sampled+refined",
         [](Config& c) {
             c.row_sampling = RowSampling::mvs(0.6f, 100);
             c.colsample_bytree = 0.75f;
             c.leaf_refine_steps = 2;
             c.booster.random_strength = 0.5f;
         }},
        {"refined general",
         [](Config& c) {
             c.leaf_refine_steps = 3;
             c.refine_closed_form_tier2 = false;
         }},
        {"dart",
         [](Config& c) {
             c.booster.dart = Dart{0.2f, DartNormalization::Normalize};
         }},
        {"incremental mu", [](Config& c) { c.incremental_mu = true; }},
        {"ridge refit",
         [](Config& c) {
             c.booster.refit = RidgeRefit{RefitSchedule::EveryK, 7, 1.0f, 2};
             c.booster.reanchor = true;
             // The slope part needs holdout rows to do anything. The validation fraction of 0.25
             // set for all cases provides them.
             c.booster.reanchor_slope = true;
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Config c = base_config(25, 0.2f);
        c.validation_fraction = 0.25f;
        k.set(c);
        auto run = [&](int threads) {
            tbb::task_arena arena(threads);
            // Starts as an error so that, if the lambda never ran, the assertion below would fail
            // with "not run" instead of comparing two empty results.
            Result<Model> out = err_internal("not run");
            arena.execute([&] { out = fit_single(c, m, p.y, poisson_spec(p, poisson), CatEncoderStore{}); });
            return out;
        };
        const auto one = run(1);
        const auto eight = run(8);
        ASSERT_TRUE(one) << err(one);
        ASSERT_TRUE(eight) << err(eight);
        // Two models without trees could agree trivially, so the comparison counts only if
        // something was fitted.
        EXPECT_FALSE(one->trees.empty());
        EXPECT_TRUE(*one == *eight);
    }
}

// The plain copies of the vector kernels (histogram scatter, split scoring,
// exp-link gradients) fit the same model, bit for bit, as the wide ones, on
// 1 and 8 threads: a CPU without 256-bit vectors gets the same tariff.
TEST(BoostLoop, PlainKernelsFitTheSameModel) {
    const Portfolio p = make_portfolio(5 * 8192 + 33, 7);
    const BinnedMatrix m = bin_portfolio(p, 254);
    const Poisson poisson;
    const SquaredError squared;
    for (const Loss* loss : {static_cast<const Loss*>(&poisson), static_cast<const Loss*>(&squared)}) {
        SCOPED_TRACE(loss == &poisson ? "poisson" : "squared error");
        Config c = base_config(12, 0.2f);
        FitRequest fit_request = poisson_spec(p, *loss);
        // Depth and order are raised together, because an order above the depth is rejected.
        // Deeper trees give the split scoring more leaves to work on than the default does.
        fit_request.interaction.max_depth = 6;
        fit_request.interaction.max_order = 6;
        // The shared helper always sets the exposure, so it has to be taken out again for the
        // squared error fit.
        if (loss == &squared) fit_request.exposure.reset();
        auto run = [&](int threads, bool plain) {
            // The switch is not part of the config and stays in force after the call. It must be
            // set before the fit and put back afterwards, or later fits would silently use the
            // plain kernels too.
            use_plain_kernels_only(plain);
            tbb::task_arena arena(threads);
            Result<Model> out = err_internal("not run");
            arena.execute([&] { out = fit_single(c, m, p.y, fit_request, CatEncoderStore{}); });
            use_plain_kernels_only(false);
            return out;
        };
        // One wide run on 8 threads is the reference for both plain runs, so a difference in
        // either kernels or thread count shows up.
        const auto wide = run(8, false);
        ASSERT_TRUE(wide) << err(wide);
        ASSERT_FALSE(wide->trees.empty());
        for (const int threads : {1, 8}) {
            SCOPED_TRACE(threads);
            const auto plain = run(threads, true);
            ASSERT_TRUE(plain) << err(plain);
            EXPECT_TRUE(*plain == *wide);
        }
    }
}

// Rounds beyond the best validation round are dropped, and for each kind of
// snapshot the restored model scores the holdout exactly as the best round did.
TEST(BoostLoop, EarlyStoppingRestoresTheBestRound) {
    const Poisson poisson;
    const Portfolio p = make_portfolio(4000, 4);
    const BinnedMatrix m = bin_portfolio(p, 254);
    std::vector<bool> mask_storage(p.y.size());
    std::vector<std::uint32_t> holdout;
    for (std::size_t i = 0; i < p.y.size(); ++i) {
        // Every third row from row 0 is held out, 1334 of the 4000. The list collects them in
        // ascending order for the later replay.
        mask_storage[i] = i % 3 == 0;
        if (mask_storage[i]) holdout.push_back(static_cast<std::uint32_t>(i));
    }
    // std::vector<bool> packs its values into bits and cannot give a span of bool, so the mask is
    // copied into a plain array.
    const std::unique_ptr<bool[]> mask(new bool[p.y.size()]);
    for (std::size_t i = 0; i < p.y.size(); ++i) mask[i] = mask_storage[i];

    struct Case {
        const char* name;
        void (*set)(Config&, FitRequest&);
        bool exact_replay;  // the final refit moves the leaves after the restore
    };
    const Case cases[] = {
        {"truncate", [](Config&, FitRequest& s) { s.interaction.max_depth = 6; }, true},
        {"dart weights", [](Config& c, FitRequest&) { c.booster.dart = Dart{0.3f, DartNormalization::Normalize}; },
         true},
        {"periodic refit trees",
         [](Config& c, FitRequest&) { c.booster.refit = RidgeRefit{RefitSchedule::EveryK, 4, 1.0f, 2}; }, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A high learning rate, no leaf penalty and room for 400 trees make the fit overfit early,
        // so that it stops on patience and not on the tree limit.
        Config c = base_config(400, 0.6f);
        c.early_stopping_rounds = 6;
        c.lambda = 0.0f;
        FitRequest s = poisson_spec(p, poisson);
        s.es_holdout = std::span<const bool>(mask.get(), p.y.size());
        k.set(c, s);
        const auto model = fit_single(c, m, p.y, s, CatEncoderStore{});
        ASSERT_TRUE(model) << err(model);
        const BagFitReport& r = report_of(*model);
        EXPECT_EQ(r.stop_reason, static_cast<std::uint8_t>(StopReason::EarlyStopping));
        ASSERT_EQ(r.eval_deviance_history.size(), r.rounds_trained);
        // min_element returns the first of equal minima, so a later round that only ties with the
        // best is not expected to replace it.
        const auto best = std::min_element(r.eval_deviance_history.begin(), r.eval_deviance_history.end());
        const std::size_t best_round = static_cast<std::size_t>(best - r.eval_deviance_history.begin());
        // Rounds are counted from 0 here, so a best round at index 9 means 10 trees are kept.
        EXPECT_EQ(r.trees_kept, best_round + 1);
        EXPECT_EQ(model->trees.size(), r.trees_kept);
        EXPECT_LT(r.trees_kept, r.rounds_trained);
        if (k.exact_replay) {
            // Exact equality is intended: a restore that left one leaf or tree weight slightly off
            // would change the deviance in its last bits.
            EXPECT_EQ(rows_deviance(poisson, *model, m, p, holdout), *best);
        }
    }
}

TEST(BoostLoop, AdaptivePatience) {
    // The patience is the factor times the best round, kept between a floor of 50 and the
    // configured limit. Here 0.5 * 300 = 150 lies between 50 and 200 and is used as it is.
    EXPECT_EQ(early_stopping_patience(200, 0.5, 300), 150u);
    // 0.5 * 40 = 20 is below the floor, so 50 applies.
    EXPECT_EQ(early_stopping_patience(200, 0.5, 40), 50u);
    EXPECT_EQ(early_stopping_patience(200, 0.5, 0), 50u);
    // A configured limit of 20 is below the floor, and the limit wins whatever the best round is.
    for (std::size_t best : {0u, 40u, 300u, 100000u}) EXPECT_EQ(early_stopping_patience(20, 0.5, best), 20u);
    EXPECT_EQ(early_stopping_patience(200, std::nullopt, 300), 200u);
    // The product is far beyond any integer type, so it must be capped before or during the
    // conversion. The result is the limit of 200.
    EXPECT_EQ(early_stopping_patience(200, 1e300, 300), 200u);  // saturating
}

namespace {

// One feature with two values. Training rows have y = ±1, holdout rows
// y = ±0.3 with the same sign: the first tree (learning rate 0.5) moves the
// scores to ±0.5 and helps the holdout; every later tree hurts it.
struct TwoLevel {
    std::vector<std::vector<float>> cols{std::vector<float>(400)};
    std::vector<float> y = std::vector<float>(400);
    std::unique_ptr<bool[]> mask{new bool[400]};
    BinnedMatrix m;

    TwoLevel() {
        for (std::size_t i = 0; i < 400; ++i) {
            const bool hi = i % 2 == 1;
            // Rows alternate in pairs, 0 and 1 for training, 2 and 3 for holdout, and so on. Both
            // sides therefore get 100 rows of each feature value, which keeps the training mean at
            // 0.
            mask[i] = (i / 2) % 2 == 1;
            cols[0][i] = hi ? 1.0f : 0.0f;
            y[i] = (hi ? 1.0f : -1.0f) * (mask[i] ? 0.3f : 1.0f);
        }
        m = *bin_columns(cols, std::nullopt, BinConfig{}, 1);
    }
    FitRequest fit_request() const {
        // No objective is set, so the default one applies. The numbers expected in the tests are
        // those of half the squared error.
        FitRequest s;
        s.es_holdout = std::span<const bool>(mask.get(), 400);
        return s;
    }
    static Config config() {
        Config c = base_config(50, 0.5f);
        // Without a penalty a leaf is simply the learning rate times the mean residual, which
        // makes the expected values exact.
        c.lambda = 0.0f;
        c.early_stopping_rounds = 2;
        return c;
    }
};

}  // namespace

TEST(BoostLoop, PatienceCountsTreesSinceTheBestRound) {
    const TwoLevel d;
    const auto model = fit_single(TwoLevel::config(), d.m, d.y, d.fit_request(), CatEncoderStore{});
    ASSERT_TRUE(model) << err(model);
    const BagFitReport& r = report_of(*model);
    EXPECT_EQ(r.stop_reason, static_cast<std::uint8_t>(StopReason::EarlyStopping));
    // Training scores go 0.5, 0.75, 0.875 against a holdout target of 0.3, so the holdout deviance
    // goes 0.02, 0.101, 0.165. Round 1 is the best, and the two worse rounds after it use up the
    // patience of 2.
    EXPECT_EQ(r.rounds_trained, 3u);
    EXPECT_EQ(r.trees_kept, 1u);
    ASSERT_EQ(model->trees.size(), 1u);
    // The mean residual is 1 and the rate 0.5. The absolute value is taken because the test does
    // not depend on which side leaf 0 is.
    EXPECT_FLOAT_EQ(std::fabs(model->trees[0].tree.leaves[0]), 0.5f);
    EXPECT_NEAR(r.eval_deviance_history[0], 0.02, 1e-6);  // 0.5 · 0.2² per row

    // With min_delta 0.6 the first round no longer counts as an improvement
    // (0.02 is not below 0.4 · 0.045): nothing is kept and the model is the
    // initial score.
    Config c = TwoLevel::config();
    c.early_stopping_min_delta = 0.6;
    const auto none = fit_single(c, d.m, d.y, d.fit_request(), CatEncoderStore{});
    ASSERT_TRUE(none) << err(none);
    // The starting deviance is 0.5 * 0.3² = 0.045, which puts the bar at 0.018. No round gets
    // below it, so patience counts from the start and runs out after 2 rounds.
    EXPECT_EQ(report_of(*none).rounds_trained, 2u);
    EXPECT_EQ(report_of(*none).trees_kept, 0u);
    EXPECT_TRUE(none->trees.empty());
    EXPECT_EQ(none->f0, 0.0f);
}

TEST(BoostLoop, LearningRateDecayStartsAtTheConfiguredRate) {
    const TwoLevel d;
    Config c = TwoLevel::config();
    c.n_trees = 2;
    // The rate is divided by 1 plus the decay times the number of earlier rounds: by 1 in the
    // first round and by 1.5 in the second. Counting from 1 instead would already shrink the first
    // step.
    c.learning_rate_decay = 0.5f;
    const auto model = fit_single(c, d.m, d.y, FitRequest{}, CatEncoderStore{});
    ASSERT_TRUE(model) << err(model);
    ASSERT_EQ(model->trees.size(), 2u);
    // All rows train (no holdout): the targets are ±1 and ±0.3 in equal
    // numbers, so the first step is ±0.65 · 0.5 and the second the remaining
    // residual times 0.5 / 1.5.
    const float first = std::fabs(model->trees[0].tree.leaves[0]);
    const float second = std::fabs(model->trees[1].tree.leaves[0]);
    EXPECT_NEAR(first, 0.325f, 1e-6f);
    EXPECT_NEAR(second, (0.65f - 0.325f) / 3.0f, 1e-6f);
    EXPECT_EQ(report_of(*model).stop_reason, static_cast<std::uint8_t>(StopReason::MaxTrees));
}

TEST(BoostLoop, StopReasonsAndTheObserver) {
    const Poisson poisson;
    const Portfolio p = make_portfolio(5000, 6);
    const BinnedMatrix m = bin_portfolio(p);

    {  // no holdout: every round kept, no histories
        const auto model = fit_single(base_config(12, 0.1f), m, p.y, poisson_spec(p, poisson), CatEncoderStore{});
        ASSERT_TRUE(model) << err(model);
        const BagFitReport& r = report_of(*model);
        EXPECT_EQ(r.stop_reason, static_cast<std::uint8_t>(StopReason::MaxTrees));
        EXPECT_EQ(r.rounds_trained, 12u);
        EXPECT_EQ(r.trees_kept, 12u);
        EXPECT_TRUE(r.eval_deviance_history.empty());
        EXPECT_TRUE(r.train_deviance_history.empty());
    }
    {  // an observer that records every round
        std::vector<RoundEvent> events;
        Config c = base_config(10, 0.1f);
        c.validation_fraction = 0.2f;
        c.bag_index = 7;
        // Returning false lets the fit go on. The lambda writes to the local vector by reference
        // and takes no lock, so it relies on being called for one round at a time.
        c.observer = std::make_shared<const RoundObserver>([&](const RoundEvent& e) {
            events.push_back(e);
            return false;
        });
        const auto model = fit_single(c, m, p.y, poisson_spec(p, poisson), CatEncoderStore{});
        ASSERT_TRUE(model) << err(model);
        const BagFitReport& r = report_of(*model);
        ASSERT_EQ(events.size(), r.rounds_trained);
        ASSERT_EQ(r.train_deviance_history.size(), events.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            // The event counts finished rounds starting at 1, while n_trees is the configured
            // total and stays at 10 throughout.
            EXPECT_EQ(events[i].rounds, i + 1);
            EXPECT_EQ(events[i].n_trees, 10u);
            EXPECT_EQ(events[i].bag, 7u);
            EXPECT_EQ(events[i].train_deviance, r.train_deviance_history[i]);
            ASSERT_TRUE(events[i].eval_deviance.has_value());
            EXPECT_EQ(*events[i].eval_deviance, r.eval_deviance_history[i]);
        }
        EXPECT_LT(events.back().train_deviance, events.front().train_deviance);
    }
    {  // an observer that stops after the first round
        Config c = base_config(10, 0.1f);
        // Returning true ends the fit after the round just reported, and that round's tree is
        // kept.
        c.observer = std::make_shared<const RoundObserver>([](const RoundEvent&) { return true; });
        const auto model = fit_single(c, m, p.y, poisson_spec(p, poisson), CatEncoderStore{});
        ASSERT_TRUE(model) << err(model);
        EXPECT_EQ(report_of(*model).stop_reason, static_cast<std::uint8_t>(StopReason::Observer));
        EXPECT_EQ(report_of(*model).rounds_trained, 1u);
        EXPECT_EQ(report_of(*model).trees_kept, 1u);
    }
    {  // a cancel flag: raised, the fit ends with the interrupted error; lowered, nothing changes
        // The flag is declared before the scope, so the scope, which holds a pointer to it, is
        // destroyed first.
        CancelFlag flag{true};
        const CancelScope scope(&flag);
        Config c = base_config(10, 0.1f);
        const auto stopped = fit_single(c, m, p.y, poisson_spec(p, poisson), CatEncoderStore{});
        EXPECT_EQ(err(stopped), "interrupted");

        flag.store(false);
        const auto free_run = fit_single(c, m, p.y, poisson_spec(p, poisson), CatEncoderStore{});
        const auto plain = fit_single(base_config(10, 0.1f), m, p.y, poisson_spec(p, poisson), CatEncoderStore{});
        ASSERT_TRUE(free_run && plain);
        EXPECT_TRUE(*free_run == *plain);
        EXPECT_EQ(report_of(*free_run).rounds_trained, 10u);
    }
    {  // an observer that throws ends the fit with an error, not a crash
        Config c = base_config(10, 0.1f);
        // Throws an int, which a handler for std::exception would miss, so the fit needs a
        // catch-all. The written return type is required, as a body without a return would
        // otherwise make the lambda void.
        c.observer = std::make_shared<const RoundObserver>([](const RoundEvent&) -> bool { throw 1; });
        const auto model = fit_single(c, m, p.y, poisson_spec(p, poisson), CatEncoderStore{});
        EXPECT_EQ(err(model), "internal bug: fit observer raised an exception");
    }
}

TEST(BoostLoop, FirstRoundWithoutASplitReturnsTheInitialScore) {
    // A constant column leaves nothing to split on. The targets run through 0 to 4 evenly, so the
    // initial score is their mean, 2.
    const std::vector<std::vector<float>> cols{std::vector<float>(100, 3.0f)};
    const BinnedMatrix m = *bin_columns(cols, std::nullopt, BinConfig{}, 1);
    std::vector<float> y(100);
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<float>(i % 5);
    const auto model = fit_single(base_config(10, 0.1f), m, y, FitRequest{}, CatEncoderStore{});
    ASSERT_TRUE(model) << err(model);
    EXPECT_TRUE(model->trees.empty());
    EXPECT_EQ(model->f0, 2.0f);
    // The round that found no split is not counted as trained.
    EXPECT_EQ(report_of(*model).rounds_trained, 0u);
    EXPECT_EQ(report_of(*model).stop_reason, static_cast<std::uint8_t>(StopReason::NoSplit));
}

TEST(BoostLoop, InterceptReanchoringWithoutHoldout) {
    const Poisson poisson;
    const Portfolio p = make_portfolio(6000, 8);
    const BinnedMatrix m = bin_portfolio(p);
    Config c = base_config(20, 0.3f);
    const auto plain = fit_single(c, m, p.y, poisson_spec(p, poisson), CatEncoderStore{});
    c.booster.reanchor_slope = true;  // needs holdout rows: does nothing here
    const auto slope = fit_single(c, m, p.y, poisson_spec(p, poisson), CatEncoderStore{});
    ASSERT_TRUE(plain && slope);
    EXPECT_TRUE(*plain == *slope);

    c.booster.reanchor = true;
    const auto anchored = fit_single(c, m, p.y, poisson_spec(p, poisson), CatEncoderStore{});
    ASSERT_TRUE(anchored) << err(anchored);
    const std::vector<float> off = *compute_offset(p.exposure, p.y.size());
    const std::vector<float> raw =
        *raw_from_tree_alphas_kept(std::span<const float>(off), m, anchored->trees, anchored->f0, std::nullopt);
    double predicted = 0.0, observed = 0.0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // With a log link, shifting the intercept by d multiplies each prediction by exp(d), so a
        // single shift can make the two totals equal. The tolerance leaves room for the intercept
        // and scores being 32-bit floats.
        predicted += std::exp(static_cast<double>(raw[i]));
        observed += p.y[i];
    }
    EXPECT_NEAR(predicted / observed, 1.0, 1e-5);
}

namespace {

// Poisson with an intercept beyond the 32-bit range.
struct HugeInit final : Loss {
    Poisson inner;
    Status grad_hess(RowsF32 y, RowsF32 r, RowsF32 w, GradHess& o) const override { return inner.grad_hess(y, r, w, o); }
    // 1e39 is finite as a double but above the largest float, about 3.4e38, so a plain conversion
    // would turn it into infinity. The fit must test the value after narrowing, not before.
    Result<double> init_score(RowsF32, RowsF32, std::optional<RowsF32>) const override { return 1e39; }
    Link link() const override { return Link::Log; }
    float pred_from_raw(float r) const override { return inner.pred_from_raw(r); }
    Result<float> deviance(RowsF32 y, RowsF32 r, RowsF32 w) const override { return inner.deviance(y, r, w); }
    Metric default_metric() const override { return inner.default_metric(); }
    ObjectiveTag objective_tag() const override { return inner.objective_tag(); }
    std::optional<float> max_delta_step() const override { return inner.max_delta_step(); }
};

}  // namespace

TEST(BoostLoop, InputErrors) {
    const Poisson poisson;
    const Portfolio p = make_portfolio(200, 9);
    const BinnedMatrix m = bin_portfolio(p);
    const Config c = base_config(5, 0.1f);

    // One target short of the 200 rows, which is enough to be rejected before any training.
    const std::vector<float> short_y(p.y.begin(), p.y.end() - 1);
    EXPECT_EQ(err(fit_single(c, m, short_y, poisson_spec(p, poisson), {})), "shape mismatch: y len 199 != n_rows 200");

    const std::vector<float> w(3, 1.0f);
    FitRequest s = poisson_spec(p, poisson);
    s.weight = std::span<const float>(w);
    EXPECT_EQ(err(fit_single(c, m, p.y, s, {})), "shape mismatch: weight len 3 != n_rows 200");

    Config bad = c;
    bad.n_trees = 0;
    EXPECT_FALSE(fit_single(bad, m, p.y, poisson_spec(p, poisson), {}));

    const HugeInit huge;
    EXPECT_EQ(err(fit_single(c, m, p.y, poisson_spec(p, huge), {})),
              "invalid input: initial score 1000000000000000000000000000000000000000 is not finite/representable as "
              "f32");
}

// Kept means follow the scores: the fit matches the one that recomputes the
// gradients from the scores every round, up to rounding.
TEST(BoostLoop, IncrementalMeanFollowsTheScores) {
    const Poisson poisson;
    const Portfolio p = make_portfolio(20000, 10);
    const BinnedMatrix m = bin_portfolio(p);
    // Eighty rounds give small errors in the kept means time to add up, so drift would show in the
    // final deviance.
    Config c = base_config(80, 0.2f);
    c.validation_fraction = 0.2f;
    const auto plain = fit_single(c, m, p.y, poisson_spec(p, poisson), CatEncoderStore{});
    c.incremental_mu = true;
    const auto kept = fit_single(c, m, p.y, poisson_spec(p, poisson), CatEncoderStore{});
    ASSERT_TRUE(plain && kept) << err(kept);
    const double a = mean_deviance(poisson, m, p, plain->f0, plain->trees);
    const double b = mean_deviance(poisson, m, p, kept->f0, kept->trees);
    // Compares the two deviances as a ratio, allowing one part in ten thousand, because updating a
    // mean step by step rounds differently from recomputing it.
    EXPECT_NEAR(b / a, 1.0, 1e-4);
}

// The pass that adds a tree takes the next round's gradients; they must be
// the ones that round would compute itself. A loss that refuses to fill
// stretches forces every round to compute its own, and the models agree bit
// for bit (with and without a validation holdout, on 1 and 8 threads).
TEST(BoostLoop, GradientsTakenAheadMatchTheRoundsOwn) {
    const Portfolio p = make_portfolio(2 * 8192 + 300, 4);
    const BinnedMatrix m = bin_portfolio(p);
    for (std::optional<float> valid : {std::optional<float>(), std::optional<float>(0.2f)}) {
        SCOPED_TRACE(valid.value_or(0.0f));
        Config c = base_config(12, 0.3f);
        c.validation_fraction = valid;
        // Patience far above the 12 rounds keeps early stopping from ending a fit, so the pass
        // counts below are fixed numbers.
        c.early_stopping_rounds = 1000;
        auto run = [&](const Loss& loss, int threads) {
            tbb::task_arena arena(threads);
            Result<Model> out = err_internal("not run");
            arena.execute([&] { out = fit_single(c, m, p.y, poisson_spec(p, loss), CatEncoderStore{}); });
            return out;
        };
        // Each loss has its own counter. The first serves one fit, the second serves both the
        // 8-thread and the 1-thread fit.
        const CountingPoisson ahead(false), own(true);
        const auto fused = run(ahead, 8);
        const auto plain = run(own, 8);
        const auto plain_one = run(own, 1);
        ASSERT_TRUE(fused) << err(fused);
        ASSERT_TRUE(plain && plain_one);
        ASSERT_EQ(fused->trees.size(), 12u);
        EXPECT_TRUE(*fused == *plain);
        EXPECT_TRUE(*fused == *plain_one);
        EXPECT_EQ(ahead.full_passes.load(), 1);  // round 0 only
        // Two fits of 12 rounds with a full pass in each round give 24. A lower count would mean
        // that some round got its gradients ahead in spite of the refusal.
        EXPECT_EQ(own.full_passes.load(), 2 * 12);
    }
}

}  // namespace engine_boost_loop_test

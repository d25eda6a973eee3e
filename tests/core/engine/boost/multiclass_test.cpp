/*
 * Fits small softmax models through fit_multiclass_single and checks the trees kept, the stop
 * reason, the deviance histories and the refusals. A typical test makes labelled data, may mark
 * one row in five as holdout, fits, and then recomputes priors or deviance with the library's
 * helpers to compare them with the model and its report. Raw scores come back as one flat array,
 * which raw_columns splits by class before a deviance is taken. Recorded deviances are twice what
 * the helper returns, hence the factor of 2 in the comparisons.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/boost/multiclass.hpp"
#include "core/loss/softmax.hpp"
#include "grow_fixture.hpp"
#include "multiclass_fixture.hpp"

namespace engine_boost_multiclass_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Everything but the tree count and the learning rate stays at its default, so a test that needs
// early stopping, sampling or a carved holdout has to switch it on itself.
Config mc_config(std::uint32_t n_trees) {
    Config c;
    c.n_trees = n_trees;
    c.learning_rate = 0.3f;
    return c;
}

Result<MultiClassModel> fit(const Config& c, const ClassData& d, std::size_t k, const FitRequest& s = FitRequest{}) {
    return fit_multiclass_single(c, d.m, d.y, k, d.labels, s, CatEncoderStore{});
}

// A holdout mask owning its storage; every fifth row is held out.
struct Holdout {
    // A plain bool array is needed because std::vector<bool> packs its bits and cannot back a
    // std::span<const bool>. The span from view() points into this storage, so the Holdout must
    // outlive the fit that reads it.
    std::unique_ptr<bool[]> mask;
    std::vector<std::size_t> rows;
    std::span<const bool> view(std::size_t n) const { return {mask.get(), n}; }
};
Holdout every_fifth(std::size_t n) {
    Holdout h{std::make_unique<bool[]>(n), {}};
    // Rows 2, 7, 12 and so on are held out, which makes 40 of 200. The list in rows repeats the
    // mask as indices in ascending order, for the deviance helper that takes row numbers.
    for (std::size_t i = 0; i < n; ++i)
        if (i % 5 == 2) {
            h.mask[i] = true;
            h.rows.push_back(i);
        }
    return h;
}

// K raw columns of a fitted model at every row of the matrix.
std::vector<std::vector<float>> raw_columns(const MultiClassModel& m, const BinnedMatrix& x) {
    const std::vector<float> flat = *m.predict_raw(x);
    const std::size_t k = m.classes.size();
    std::vector<std::vector<float>> cols(k, std::vector<float>(x.n_rows));
    // The flat array holds the K scores of one row next to each other: with 3 classes, row 2 and
    // class 1 sit at 2 * 3 + 1 = 7.
    for (std::size_t r = 0; r < x.n_rows; ++r)
        for (std::size_t c = 0; c < k; ++c) cols[c][r] = flat[r * k + c];
    return cols;
}

const BagFitReport& report_of(const MultiClassModel& m, std::size_t c = 0) { return m.classes[c].fit_reports->at(0); }

}  // namespace

TEST(MulticlassBoost, InputRefusals) {
    const ClassData d = make_class_data(200, 3, 1);
    std::vector<float> big = d.y;
    // With 3 classes the valid ids are 0 to 2, so 3 is the smallest id that must be refused.
    big[5] = 3.0f;
    const std::vector<float> w_short(10, 1.0f), w_zero(200, 0.0f);
    const Holdout h = every_fifth(200);
    FitRequest short_w, zero_w;
    short_w.weight = std::span<const float>(w_short);
    zero_w.weight = std::span<const float>(w_zero);
    // The mask makes the holdout explicit, so the check on the weight of the training partition is
    // the one that fires. The same zero weights without a mask reach a later check below.
    zero_w.es_holdout = h.view(200);
    const std::vector<std::string> three = {"a", "b", "c"};
    const Config c = mc_config(3);
    const CatEncoderStore none;

    // One label goes with one class here, so the lengths agree and only the class count can be at
    // fault.
    EXPECT_EQ(err(fit_multiclass_single(c, d.m, d.y, 1, std::vector<std::string>{"a"}, {}, none)),
              "invalid input: multiclass requires >= 2 classes, got 1");
    EXPECT_EQ(err(fit_multiclass_single(c, d.m, d.y, 4, three, {}, none)),
              "shape mismatch: class_labels len 3 != n_classes 4");
    // A class id of K or more is refused before any per-class array is indexed.
    EXPECT_EQ(err(fit_multiclass_single(c, d.m, big, 3, three, {}, none)),
              "invalid input: multiclass label[5] = 3 >= n_classes 3");
    EXPECT_EQ(err(fit_multiclass_single(c, d.m, std::vector<float>(7, 0.0f), 3, three, {}, none)),
              "shape mismatch: y len 7 != n_rows 200");
    EXPECT_EQ(err(fit_multiclass_single(c, d.m, d.y, 3, three, short_w, none)),
              "shape mismatch: weight len 10 != n_rows 200");
    EXPECT_EQ(err(fit_multiclass_single(c, d.m, d.y, 3, three, zero_w, none)),
              "invalid input: training partition has no positive sample weight");
    // Without a mask the carved holdout folds back and the priors find no mass.
    Config carved = c;
    carved.validation_fraction = 0.2f;
    zero_w.es_holdout = std::nullopt;
    EXPECT_EQ(err(fit_multiclass_single(carved, d.m, d.y, 3, three, zero_w, none)),
              "invalid input: multiclass init: non-positive total weight");
}

TEST(MulticlassBoost, WithoutHoldoutEveryRoundIsKept) {
    const ClassData d = make_class_data(3000, 3, 2);
    const auto m = fit(mc_config(6), d, 3);
    ASSERT_TRUE(m) << err(m);
    ASSERT_EQ(m->classes.size(), 3u);
    EXPECT_EQ(m->class_labels, d.labels);
    const std::vector<std::uint32_t> labels = *multiclass_labels(d.y, 3);
    // The fit gets no weights, which has to equal a weight of 1 on each row. The priors are
    // therefore recomputed with unit weights and must match f0 exactly after the cast to float.
    const std::vector<double> priors = *multiclass_init(labels, std::vector<float>(3000, 1.0f), 3);
    for (std::size_t c = 0; c < 3; ++c) {
        const Model& cm = m->classes[c];
        EXPECT_EQ(cm.f0, static_cast<float>(priors[c]));
        EXPECT_EQ(cm.trees.size(), 6u);
        EXPECT_EQ(cm.schema.objective, (ObjectiveTag{Link::Identity, LossId::Softmax, std::nullopt}));
        EXPECT_FALSE(cm.correction);
        const BagFitReport& r = report_of(*m, c);
        EXPECT_EQ(r.stop_reason, static_cast<std::uint8_t>(StopReason::MaxTrees));
        EXPECT_EQ(r.rounds_trained, 6u);
        EXPECT_EQ(r.trees_kept, 6u);
        EXPECT_TRUE(r.eval_deviance_history.empty());
        EXPECT_TRUE(r.train_deviance_history.empty());
    }
    // The fit improves on the priors.
    std::vector<std::size_t> all(3000);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    const std::vector<float> w(3000, 1.0f);
    std::vector<std::vector<float>> prior_cols(3);
    for (std::size_t c = 0; c < 3; ++c) prior_cols[c].assign(3000, static_cast<float>(priors[c]));
    // The margin of 0.05 asks for a real gain: a model that stayed at its priors would give equal
    // deviances and fail.
    EXPECT_LT(*multiclass_deviance_for_rows(raw_columns(*m, d.m), labels, w, all),
              *multiclass_deviance_for_rows(prior_cols, labels, w, all) - 0.05);
}

// A holdout whose labels run against the training pattern never improves:
// rounds 0 to 3 run, the fit stops early and every class keeps its prior.
TEST(MulticlassBoost, HoldoutThatNeverImprovesKeepsOnlyPriors) {
    ClassData d = make_class_data(2000, 3, 3);
    const Holdout h = every_fifth(2000);
    // The labels must be replaced before the fit and before multiclass_labels below, so that the
    // model and the recomputed deviance see the same targets.
    d.y = age_classes(d, std::vector<bool>(h.mask.get(), h.mask.get() + 2000));
    Config c = mc_config(50);
    c.early_stopping_rounds = 3;
    FitRequest s;
    s.es_holdout = h.view(2000);
    const auto m = fit(c, d, 3, s);
    ASSERT_TRUE(m) << err(m);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_TRUE(m->classes[k].trees.empty());
        const BagFitReport& r = report_of(*m, k);
        EXPECT_EQ(r.stop_reason, static_cast<std::uint8_t>(StopReason::EarlyStopping));
        // With a patience of 3 the stop comes after round 3, the fourth round, just as if round 0
        // had been the best. No tree is kept all the same, because the starting value was never
        // beaten.
        EXPECT_EQ(r.rounds_trained, 4u);
        EXPECT_EQ(r.trees_kept, 0u);
        ASSERT_EQ(r.eval_deviance_history.size(), 4u);
    }
    // The starting value, over the holdout at the training priors, is below
    // every recorded (doubled) round.
    const std::vector<std::uint32_t> labels = *multiclass_labels(d.y, 3);
    // The model has no trees, so its raw columns are the priors at each row and this deviance is
    // the starting value.
    const double start = *multiclass_deviance_for_rows(raw_columns(*m, d.m), labels,
                                                       std::vector<float>(2000, 1.0f), h.rows);
    for (const double e : report_of(*m).eval_deviance_history) EXPECT_GT(e, 2.0 * start);
}

// Early stopping cuts every class back to its trees at the best round; the
// history holds twice the holdout deviance of the kept model.
TEST(MulticlassBoost, EarlyStoppingTruncatesToTheBestRound) {
    const ClassData d = make_class_data(2500, 4, 4, 1.5);
    const Holdout h = every_fifth(2500);
    // The checks below need a stop before round 300. A high learning rate, no leaf penalty and
    // deep trees push the model towards overfitting, so the holdout deviance turns upwards early.
    Config c = mc_config(300);
    c.learning_rate = 0.8f;
    c.lambda = 0.0f;
    c.early_stopping_rounds = 4;
    FitRequest s;
    s.es_holdout = h.view(2500);
    s.interaction.max_depth = 6;
    const auto m = fit(c, d, 4, s);
    ASSERT_TRUE(m) << err(m);
    const BagFitReport& r = report_of(*m);
    EXPECT_EQ(r.stop_reason, static_cast<std::uint8_t>(StopReason::EarlyStopping));
    ASSERT_LT(r.rounds_trained, 300u);
    ASSERT_EQ(r.eval_deviance_history.size(), r.rounds_trained);
    // min_element returns the first of equal minima, so a tie counts for the earlier round and the
    // shorter model.
    const auto best = std::min_element(r.eval_deviance_history.begin(), r.eval_deviance_history.end());
    const auto best_round = static_cast<std::uint32_t>(best - r.eval_deviance_history.begin());
    // Rounds count from 0. If round 20 were the best, 21 would be kept and 25 trained, the last 4
    // being the patience used up without a better value.
    EXPECT_EQ(r.trees_kept, best_round + 1);
    EXPECT_EQ(r.rounds_trained, best_round + 1 + 4);
    // A class may hold fewer trees than trees_kept, so this is a bound and not an equality.
    for (const Model& cm : m->classes) EXPECT_LE(cm.trees.size(), r.trees_kept);

    const std::vector<std::uint32_t> labels = *multiclass_labels(d.y, 4);
    const double kept = *multiclass_deviance_for_rows(raw_columns(*m, d.m), labels, std::vector<float>(2500, 1.0f),
                                                      h.rows);
    // The recorded value was doubled, so the recomputed one is doubled too. The tolerance is
    // relative because the scores are rounded to float.
    EXPECT_NEAR(2.0 * kept, *best, 1e-5 * *best);
}

TEST(MulticlassBoost, NoSplitEndsTheFitWithoutCountingTheRound) {
    const ClassData d = make_class_data(500, 3, 5);
    Config c = mc_config(10);
    // No split can reach this gain, so round 0 already finds nothing. That is a normal end of the
    // fit and not an error, and the model consists of its priors.
    c.min_split_gain = 1e30f;
    const auto m = fit(c, d, 3);
    ASSERT_TRUE(m) << err(m);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_TRUE(m->classes[k].trees.empty());
        EXPECT_EQ(report_of(*m, k).stop_reason, static_cast<std::uint8_t>(StopReason::NoSplit));
        EXPECT_EQ(report_of(*m, k).rounds_trained, 0u);
        EXPECT_EQ(report_of(*m, k).trees_kept, 0u);
    }
}

// A holdout without weight is dropped: no early stopping, the priors come
// from the training rows only, and the dropped rows still move with every
// tree (they are routed through it).
TEST(MulticlassBoost, WeightlessHoldoutIsDropped) {
    const ClassData d = make_class_data(1500, 3, 6);
    const Holdout h = every_fifth(1500);
    std::vector<float> w(1500, 1.0f);
    // Zero weights on exactly the held-out rows leave the holdout without mass while the training
    // rows keep theirs.
    for (const std::size_t r : h.rows) w[r] = 0.0f;
    FitRequest s;
    s.es_holdout = h.view(1500);
    s.weight = std::span<const float>(w);
    const auto m = fit(mc_config(4), d, 3, s);
    ASSERT_TRUE(m) << err(m);
    const BagFitReport& r = report_of(*m);
    EXPECT_TRUE(r.eval_deviance_history.empty());
    EXPECT_EQ(r.trees_kept, 4u);
    const std::vector<std::uint32_t> labels = *multiclass_labels(d.y, 3);
    // The weights in w are zero on the dropped rows, so this call yields the priors of the
    // training rows alone.
    EXPECT_EQ(m->classes[1].f0, static_cast<float>((*multiclass_init(labels, w, 3))[1]));
}

// A whole fit, every random part on (sampled rows and axes, split noise,
// carved holdout), over several row chunks: bit-identical at 1 and 8 threads.
TEST(MulticlassBoost, IdenticalAtOneAndEightThreads) {
    // This makes 24653 rows: three blocks of 8192 and a short tail of 77, so work is shared out
    // unevenly between threads.
    const ClassData d = make_class_data(3 * 8192 + 77, 4, 7);
    Config c = mc_config(12);
    c.row_sampling = RowSampling::mvs(0.5f, 1);
    c.colsample_bytree = 0.75f;
    c.booster.random_strength = 0.5f;
    c.validation_fraction = 0.2f;
    c.learning_rate_decay = 0.1f;
    c.interaction_gain_hurdle = 0.01f;
    c.interaction_gain_hurdle_adaptive = true;
    FitRequest s;
    s.seed = 99;
    auto run = [&](int threads) { return with_threads(threads, [&] { return fit(c, d, 4, s); }); };
    const auto one = run(1), eight = run(8);
    ASSERT_TRUE(one && eight) << err(one) << err(eight);
    EXPECT_TRUE(*one == *eight);
    // Two models without trees would also compare equal, so the test insists that something was
    // grown.
    EXPECT_FALSE(one->classes[0].trees.empty());
    // One recorded value per round shows that the carved holdout was really in use.
    EXPECT_EQ(report_of(*one).eval_deviance_history.size(), report_of(*one).rounds_trained);
}

}  // namespace engine_boost_multiclass_test

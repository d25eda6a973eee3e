/*
 * Pins the default settings, the validation rules with their exact messages, and the mapping from
 * keyword arguments to settings. The table tests give each case a new default Config, apply its
 * edit, validate, and compare the rendered error with the expected text. Validation reports one
 * error, the first it meets, so cases with several bad settings fix the order of the checks. That
 * order is part of what callers see: moving a check changes which message they get.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "core/model/config.hpp"

namespace model_config_test {

using namespace quorvel;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// "" when the status is success, else the rendered error.
std::string outcome(const Status& s) { return s ? std::string() : s.error().render(); }

// One table row. The edit receives a default Config and changes just what the row is about, so the
// defaults have to be valid for the row to mean anything.
struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    std::string want;  // "" = passes; otherwise the message after "invalid config: "
};

// Compares the whole message, so a change of wording, number format or check order fails the row.
// The row's name is printed on failure, since the rows share one assertion.
void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        Config cfg;
        c.edit(cfg);
        const std::string want = c.want.empty() ? "" : "invalid config: " + c.want;
        EXPECT_EQ(outcome(cfg.validate()), want) << c.name;
    }
}

// Builds a valid greedy selection and lets the caller spoil part of it. The edit runs last, so it
// overrides the values set here, and an empty edit leaves a specification that passes.
EnsembleSpec greedy(std::function<void(EnsembleSpec::GreedySelect&)> edit) {
    EnsembleSpec::GreedySelect g;
    // The lists are filled by position, so this line depends on the field order of HpGrid. Each
    // list holds one valid candidate, which means clearing or replacing a single list gives
    // exactly one fault.
    g.grid = HpGrid{{254}, {1.0f}, {0.05f}, {100}, {3}, {0.0f}};
    g.library_size = 4;
    g.selection_bags = 2;
    // The valid range is 1 to library_size, here 1 to 4. The table below tries 0 and 5, the values
    // just outside it.
    g.seed_top_n = 2;
    edit(g);
    return EnsembleSpec{g};
}

}  // namespace

// Changing a default here changes the starting point of every table row that uses run_cases.
TEST(TrainingConfig, DefaultsAreTheBoosterDefaultsAndValidate) {
    const Config c;
    EXPECT_EQ(c.n_trees, 1000u);
    EXPECT_EQ(c.learning_rate, 0.05f);
    EXPECT_EQ(c.lambda, 1.0f);
    EXPECT_EQ(c.early_stopping_rounds, 50u);
    EXPECT_EQ(c.leaf_refine_backtracks, 4);
    EXPECT_TRUE(c.refine_closed_form_tier2);
    EXPECT_FALSE(c.row_sampling.is_mvs());
    EXPECT_TRUE(c.booster.ensemble.is_off());
    EXPECT_EQ(c.max_delta_step_gated.mode, DeltaStepGatePolicy::Mode::ObjectiveDefault);
    EXPECT_EQ(c.observer, nullptr);
    // The untouched defaults must pass; otherwise the rows expecting success would fail for a
    // reason unrelated to their edit.
    EXPECT_EQ(outcome(c.validate()), "");

    // A fit request carries its own interaction and credibility defaults, separate from Config,
    // and starts with the squared error objective.
    const FitRequest fit;
    EXPECT_EQ(fit.interaction.table_budget_cells, 2000000u);
    EXPECT_EQ(fit.interaction.table_budget_beta, 0.5f);
    EXPECT_EQ(fit.interaction.max_order, 3);
    EXPECT_EQ(fit.interaction.max_depth, 3);
    EXPECT_EQ(fit.objective->objective_tag().loss, LossId::SquaredError);
    EXPECT_EQ(outcome(fit.credibility.validate()), "");
}

TEST(TrainingConfig, ValidateReportsTheFirstFailingSetting) {
    // The threshold 1.5 lies outside (0, 1) while the step 0.3 is valid. The same pair serves two
    // rows: rejected when the gate is explicit, ignored when the gate is off.
    const GatedDeltaStep bad_gate{1.5f, 0.3f};
    // Negative zero shows the difference between the two kinds of bound: it is not > 0, so
    // learning_rate refuses it, but it is >= 0, so lambda accepts it. NaN and infinity are refused
    // as well. Numbers are printed at the precision of their own type: -0.1f must appear as -0.1,
    // not as the longer digits it would show after widening to double.
    run_cases({
        {"n_trees 0", [](Config& c) { c.n_trees = 0; }, "n_trees must be > 0"},
        {"learning_rate 0", [](Config& c) { c.learning_rate = 0.0f; }, "learning_rate must be finite and > 0, got 0"},
        {"learning_rate -0", [](Config& c) { c.learning_rate = -0.0f; }, "learning_rate must be finite and > 0, got -0"},
        {"learning_rate 32-bit digits", [](Config& c) { c.learning_rate = -0.1f; },
         "learning_rate must be finite and > 0, got -0.1"},
        {"lambda -0 passes", [](Config& c) { c.lambda = -0.0f; }, ""},
        {"lambda NaN", [](Config& c) { c.lambda = kNaN; }, "lambda must be finite and >= 0, got NaN"},
        {"l1_leaf", [](Config& c) { c.l1_leaf = -1.0f; }, "l1_leaf must be finite and >= 0, got -1"},
        {"min_split_gain", [](Config& c) { c.min_split_gain = kInf; }, "min_split_gain must be finite and >= 0, got inf"},
        {"max_delta_step 0", [](Config& c) { c.max_delta_step = 0.0f; },
         "max_delta_step must be finite and > 0 when set, got 0"},
        {"gate explicit", [&](Config& c) { c.max_delta_step_gated = DeltaStepGatePolicy::explicit_gate(bad_gate); },
         "max_delta_step_gated collapse_threshold must be finite and in (0, 1), got 1.5"},
        {"gate off ignores its pair", [&](Config& c) { c.max_delta_step_gated = {DeltaStepGatePolicy::Mode::Off, bad_gate}; },
         ""},
        {"subsample 1 gives no sampling", [](Config& c) { c.row_sampling = row_sampling_from_subsample(1.0f, 1); }, ""},
        {"subsample 0", [](Config& c) { c.row_sampling = row_sampling_from_subsample(0.0f, 1); },
         "MVS rate must be finite and in (0, 1], got 0"},
        {"subsample NaN", [](Config& c) { c.row_sampling = row_sampling_from_subsample(kNaN, 1); },
         "MVS rate must be finite and in (0, 1], got NaN"},
        {"mvs rate above 1", [](Config& c) { c.row_sampling = RowSampling::mvs(1.5f, 1); },
         "MVS rate must be finite and in (0, 1], got 1.5"},
        {"mvs min_rows 0", [](Config& c) { c.row_sampling = RowSampling::mvs(0.5f, 0); }, "MVS min_rows must be > 0"},
        {"colsample 1 passes", [](Config& c) { c.colsample_bytree = 1.0f; }, ""},
        {"colsample above 1", [](Config& c) { c.colsample_bytree = 1.0000001f; },
         "colsample_bytree must be finite and in (0, 1], got 1.0000001"},
        {"learning_rate_decay", [](Config& c) { c.learning_rate_decay = -0.5f; },
         "learning_rate_decay must be finite and >= 0, got -0.5"},
        {"validation_fraction 1", [](Config& c) { c.validation_fraction = 1.0f; },
         "validation_fraction must be finite and in (0, 1), got 1"},
        {"validation_fraction needs rounds",
         [](Config& c) {
             // The fraction 0.2 is valid on its own; the fault is the pair, because zero rounds
             // are accepted when no validation fraction is set, as the next row shows.
             c.validation_fraction = 0.2f;
             c.early_stopping_rounds = 0;
         },
         "early_stopping_rounds must be > 0 when validation_fraction is set"},
        {"rounds 0 alone passes", [](Config& c) { c.early_stopping_rounds = 0; }, ""},
        {"adaptive", [](Config& c) { c.early_stopping_adaptive = 0.0; },
         "early_stopping_adaptive must be finite and > 0 when set, got 0"},
        {"min_delta 1", [](Config& c) { c.early_stopping_min_delta = 1.0; },
         "early_stopping_min_delta must be finite and in [0.0, 1.0), got 1"},
        {"min_delta 0.999 passes", [](Config& c) { c.early_stopping_min_delta = 0.999; }, ""},
        {"min_delta 64-bit digits", [](Config& c) { c.early_stopping_min_delta = -0.1; },
         "early_stopping_min_delta must be finite and in [0.0, 1.0), got -0.1"},
        {"hurdle", [](Config& c) { c.interaction_gain_hurdle = -2.0f; },
         "interaction_gain_hurdle must be finite and >= 0, got -2"},
        {"refine without backtracks",
         [](Config& c) {
             // Zero backtracks matter only once refinement steps are enabled. The row after this
             // one sets the backtracks to 0 alone and passes.
             c.leaf_refine_steps = 2;
             c.leaf_refine_backtracks = 0;
         },
         "leaf_refine_backtracks must be > 0 when leaf_refine_steps is enabled"},
        {"backtracks 0 without steps", [](Config& c) { c.leaf_refine_backtracks = 0; }, ""},
        {"booster checked last", [](Config& c) { c.booster.random_strength = -1.0f; },
         "random_strength must be finite and >= 0, got -1"},
        // Several bad settings: the earliest check wins.
        {"first of many",
         [](Config& c) {
             // The faults are assigned in the reverse of the order in which they are checked, so
             // the result shows that check order decides, not assignment order. lambda comes
             // before colsample_bytree, and the booster settings come last.
             c.booster.random_strength = -1.0f;
             c.colsample_bytree = 0.0f;
             c.lambda = -1.0f;
         },
         "lambda must be finite and >= 0, got -1"},
        {"gate before sampling",
         [&](Config& c) {
             // An MVS rate of 0 would be refused by itself, but the gate is checked earlier. Its
             // threshold 0.5 is valid, so the gate fails on capped_step 0.
             c.row_sampling = RowSampling::mvs(0.0f, 1);
             c.max_delta_step_gated = DeltaStepGatePolicy::explicit_gate({0.5f, 0.0f});
         },
         "max_delta_step_gated capped_step must be finite and > 0, got 0"},
    });
}

TEST(TrainingConfig, BoosterValidateChecksRefitEnsembleDartAndNoise) {
    // Stores the values unchecked, so a bag count of 0 or a subsample of 0 reaches validation
    // instead of being refused while the specification is built.
    auto bag = [](std::uint16_t n, float sub, std::optional<CellRefit> cr) {
        EnsembleSpec::OuterBag ob;
        ob.n_bags = n;
        ob.bag_subsample = sub;
        ob.cell_refit = cr;
        return EnsembleSpec{ob};
    };
    // Some limits here are easy to misread. A zero tree interval is refused for the EveryK
    // schedule but ignored for AtEnd. bag_subsample has no upper bound of 1, so 1.5 passes, unlike
    // the MVS rate. A cell refit needs a second bag, so one bag fails and two pass. In the max_bin
    // list {254, 255} the first entry is valid and the second is reported, so checking does not
    // stop at the first entry.
    run_cases({
        {"refit l2", [](Config& c) { c.booster.refit = RidgeRefit{RefitSchedule::AtEnd, 0, -1.0f, 5}; },
         "refit l2 must be finite and >= 0, got -1"},
        {"refit max_iter", [](Config& c) { c.booster.refit = RidgeRefit{RefitSchedule::AtEnd, 0, 1.0f, 0}; },
         "refit max_iter must be > 0"},
        {"refit every_k at end is unused", [](Config& c) { c.booster.refit = RidgeRefit{RefitSchedule::AtEnd, 0, 1.0f, 5}; },
         ""},
        {"refit every_k", [](Config& c) { c.booster.refit = RidgeRefit{RefitSchedule::EveryK, 0, 1.0f, 5}; },
         "refit every_k_trees must be > 0 when set"},
        {"bag n 0", [&](Config& c) { c.booster.ensemble = bag(0, 1.0f, std::nullopt); }, "OuterBag n_bags must be > 0"},
        {"bag subsample", [&](Config& c) { c.booster.ensemble = bag(3, 0.0f, std::nullopt); },
         "OuterBag bag_subsample must be finite and > 0"},
        {"bag subsample above 1 passes", [&](Config& c) { c.booster.ensemble = bag(3, 1.5f, std::nullopt); }, ""},
        {"cell refit base", [&](Config& c) { c.booster.ensemble = bag(3, 1.0f, CellRefit{0.0, 2.0}); },
         "OuterBag cell_refit base must be finite and > 0"},
        {"cell refit gamma", [&](Config& c) { c.booster.ensemble = bag(3, 1.0f, CellRefit{1.0, -1.0}); },
         "OuterBag cell_refit gamma must be finite and >= 0"},
        {"cell refit one bag", [&](Config& c) { c.booster.ensemble = *ensemble_from_keywords(1, 1.0f, 1.0, 2.0); },
         "OuterBag cell_refit requires n_bags >= 2 (needs an OOB residual)"},
        {"cell refit two bags", [&](Config& c) { c.booster.ensemble = *ensemble_from_keywords(2, 1.0f, 1.0, 2.0); }, ""},
        {"greedy ok", [](Config& c) { c.booster.ensemble = greedy([](auto&) {}); }, ""},
        {"greedy library", [](Config& c) { c.booster.ensemble = greedy([](auto& g) { g.library_size = 0; }); },
         "GreedySelect library_size must be > 0"},
        {"greedy selection bags", [](Config& c) { c.booster.ensemble = greedy([](auto& g) { g.selection_bags = 0; }); },
         "GreedySelect selection_bags must be > 0"},
        {"greedy seed_top_n 0", [](Config& c) { c.booster.ensemble = greedy([](auto& g) { g.seed_top_n = 0; }); },
         "GreedySelect seed_top_n must be in 1..=library_size"},
        {"greedy seed_top_n above", [](Config& c) { c.booster.ensemble = greedy([](auto& g) { g.seed_top_n = 5; }); },
         "GreedySelect seed_top_n must be in 1..=library_size"},
        {"grid empty list", [](Config& c) { c.booster.ensemble = greedy([](auto& g) { g.grid.random_strength.clear(); }); },
         "HpGrid candidate lists must be non-empty"},
        {"grid max_bin", [](Config& c) { c.booster.ensemble = greedy([](auto& g) { g.grid.max_bin = {254, 255}; }); },
         "HpGrid max_bin must be in 2..=254, got 255"},
        {"grid lambda", [](Config& c) { c.booster.ensemble = greedy([](auto& g) { g.grid.lambda = {kNaN}; }); },
         "HpGrid lambda must be finite and >= 0, got NaN"},
        {"grid learning_rate", [](Config& c) { c.booster.ensemble = greedy([](auto& g) { g.grid.learning_rate = {0.1f, 0.0f}; }); },
         "HpGrid learning_rate must be finite and > 0, got 0"},
        {"grid n_trees", [](Config& c) { c.booster.ensemble = greedy([](auto& g) { g.grid.n_trees = {0}; }); },
         "HpGrid n_trees must be > 0"},
        {"grid order", [](Config& c) { c.booster.ensemble = greedy([](auto& g) { g.grid.max_interaction_order = {9}; }); },
         "HpGrid max_interaction_order must be in 1..=8, got 9"},
        {"grid noise", [](Config& c) { c.booster.ensemble = greedy([](auto& g) { g.grid.random_strength = {-0.5f}; }); },
         "HpGrid random_strength must be finite and >= 0, got -0.5"},
        {"grid lists checked in order",
         [](Config& c) {
             // Both lists are bad: random_strength holds -1 and max_bin holds 1, below its minimum
             // of 2. max_bin is reported because its list is checked first, although it is
             // assigned second.
             c.booster.ensemble = greedy([](auto& g) {
                 g.grid.random_strength = {-1.0f};
                 g.grid.max_bin = {1};
             });
         },
         "HpGrid max_bin must be in 2..=254, got 1"},
        {"dart rate 1", [](Config& c) { c.booster.dart = Dart{1.0f}; }, "DART drop_rate must be finite and in [0, 1), got 1"},
        {"dart rate 0 passes", [](Config& c) { c.booster.dart = Dart{0.0f}; }, ""},
        {"dart with momentum",
         [](Config& c) {
             // A drop rate of 0.1 passes by itself, so the error comes from combining dropout with
             // Nesterov momentum.
             c.booster.dart = Dart{0.1f};
             c.booster.momentum = Momentum::Nesterov;
         },
         "DART and Nesterov/AGBM cannot be combined in the v1.5 booster pipeline"},
        {"refit before ensemble",
         [&](Config& c) {
             // Zero bags and zero iterations are both faults; the refit is reported because it is
             // checked before the ensemble.
             c.booster.ensemble = bag(0, 1.0f, std::nullopt);
             c.booster.refit = RidgeRefit{RefitSchedule::AtEnd, 0, 1.0f, 0};
         },
         "refit max_iter must be > 0"},
    });
}

// The floor has its own validate, so no Config is involved.
TEST(TrainingConfig, CredibilityFloorChecksThreeFieldsInOrder) {
    struct FloorCase {
        CredibilityFloor f;
        std::string want;
    };
    // The first field is a count with no limit checked here: 4000000000 passes. The other three
    // must be finite and >= 0, where negative zero counts as zero. The last row has two faults, -2
    // and -3, and the one in the earlier field is reported.
    const FloorCase cases[] = {
        {{0, 0.0f, 0.0f, 0.0f}, ""},
        {{0, -0.0f, 0.0f, 0.0f}, ""},
        {{4000000000u, 1.0f, 2.0f, 3.0f}, ""},
        {{0, -1.0f, 0.0f, 0.0f}, "CredibilityFloor.min_sum_hessian_in_leaf must be finite and >= 0, got -1"},
        {{0, 0.0f, kInf, 0.0f}, "CredibilityFloor.min_weight_sum_in_leaf must be finite and >= 0, got inf"},
        {{0, 0.0f, 0.0f, kNaN}, "CredibilityFloor.path_smooth must be finite and >= 0, got NaN"},
        {{0, 0.0f, -2.0f, -3.0f}, "CredibilityFloor.min_weight_sum_in_leaf must be finite and >= 0, got -2"},
    };
    for (const auto& c : cases) {
        const std::string want = c.want.empty() ? "" : "invalid config: " + c.want;
        EXPECT_EQ(outcome(c.f.validate()), want);
    }
}

// These helpers turn keyword arguments into settings. Some odd values are normalized, some are
// refused at once, and others are passed on for validate to refuse.
TEST(TrainingConfig, KeywordMappings) {
    // subsample: absent or >= 1 is no sampling; below 1 is MVS; min_rows 0 stored as 1.
    EXPECT_EQ(row_sampling_from_subsample(std::nullopt, 7), RowSampling::full());
    // A value above 1 means full sampling here, whereas an MVS rate above 1 set directly fails
    // validation.
    EXPECT_EQ(row_sampling_from_subsample(2.0f, 7), RowSampling::full());
    EXPECT_EQ(row_sampling_from_subsample(0.5f, 7), RowSampling::mvs(0.5f, 7));
    // Only this mapping raises 0 to 1. RowSampling::mvs keeps a 0, which validation then refuses.
    EXPECT_EQ(row_sampling_from_subsample(0.5f, 0), RowSampling::mvs(0.5f, 1));

    // Bagging keywords.
    EXPECT_TRUE(ensemble_from_keywords(0, 1.0f, std::nullopt, 2.0)->is_off());
    // With zero bags and a base of 1.0 the mapping itself returns the error. With one bag it
    // succeeds, and validate refuses the result later.
    auto refused = ensemble_from_keywords(0, 1.0f, 1.0, 2.0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(),
              "invalid config: cell_refit_base requires n_bags >= 2 (OOB cell refit needs bag partitions)");
    auto bagged = ensemble_from_keywords(5, 0.8f, 0.5, 3.0);
    ASSERT_TRUE(bagged && bagged->outer_bag());
    // The expected value is filled by position, and its fields run in the reverse of the argument
    // order: refit pair first, then subsample 0.8, then 5 bags.
    EXPECT_EQ(*bagged->outer_bag(), (EnsembleSpec::OuterBag{CellRefit{0.5, 3.0}, 0.8f, 5}));
    // Without a base there is no cell refit, and the gamma of 3.0 is dropped.
    EXPECT_FALSE(ensemble_from_keywords(5, 0.8f, std::nullopt, 3.0)->outer_bag()->cell_refit);

    // Order shrink as readers take it.
    InteractionPolicy p;
    // The default of 2 is used unchanged, but a stored value below 1 reads as 1, so 0.5 becomes 1.
    // NaN also reads as 1, which keeps it out of later arithmetic.
    EXPECT_EQ(p.effective_order_shrink(), 2.0f);
    p.table_budget_order_shrink = 0.5f;
    EXPECT_EQ(p.effective_order_shrink(), 1.0f);
    p.table_budget_order_shrink = kNaN;
    EXPECT_EQ(p.effective_order_shrink(), 1.0f);
}

// Copying a Config copies the pointer to the observer, not the observer, so all copies report to
// the same callback and share its captured state.
TEST(TrainingConfig, CopiesShareTheObserver) {
    Config c;
    int calls = 0;
    // The counter is captured by reference, so it must outlive every copy that may call the
    // observer. The callback returns true from round 2 on.
    c.observer = std::make_shared<const RoundObserver>([&](const RoundEvent& e) {
        ++calls;
        return e.rounds >= 2;
    });
    Config copy = c;
    // Plain fields are independent: this changes the copy, and the last check confirms that the
    // source still has bag 0.
    copy.bag_index = 3;
    EXPECT_EQ(copy.observer, c.observer);
    RoundEvent ev;
    ev.bag = copy.bag_index;
    ev.rounds = 2;
    // The event has rounds = 2, which meets the callback's limit, so the call returns true.
    EXPECT_TRUE((*copy.observer)(ev));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(c.bag_index, 0u);
}

}  // namespace model_config_test

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/boost/multiclass.hpp"
#include "core/ensemble/dispatch.hpp"
#include "core/ensemble/multiclass_bagged.hpp"
#include "core/ensemble/multiclass_oob_correction.hpp"
#include "core/ensemble/oob_correction.hpp"
#include "core/loss/softmax.hpp"
#include "grow_fixture.hpp"
#include "multiclass_fixture.hpp"

namespace ensemble_multiclass_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

constexpr std::array<double, 8> kSteps = {0.0, 0.0625, 0.125, 0.25, 0.375, 0.5, 0.75, 1.0};

Config mc_config(std::uint32_t n_trees) {
    Config c;
    c.n_trees = n_trees;
    c.learning_rate = 0.3f;
    return c;
}

Config bagged(Config c, std::uint16_t n_bags, float subsample, std::optional<double> refit_base) {
    std::optional<CellRefit> refit;
    if (refit_base) refit = CellRefit{*refit_base, 2.0};
    c.booster.ensemble.kind = EnsembleSpec::OuterBag{refit, subsample, n_bags};
    return c;
}

Result<MultiClassModel> fit_mc(const Config& c, const ClassData& d, std::size_t k, const FitRequest& s = FitRequest{}) {
    return fit_multiclass(c, d.m, d.y, k, d.labels, s, CatEncoderStore{});
}

}  // namespace

TEST(MulticlassDispatch, StrategyRefusals) {
    const ClassData d = make_class_data(300, 3, 1);
    Config greedy = mc_config(3);
    greedy.booster.ensemble.kind = EnsembleSpec::GreedySelect{HpGrid{{64}, {1.0f}, {0.1f}, {3}, {2}, {0.0f}}, 2, 1, 1};
    const std::vector<std::uint32_t> groups(300, 0);
    FitRequest grouped;
    grouped.bag_groups = std::span<const std::uint32_t>(groups);
    struct Case {
        Config config;
        FitRequest fit_inputs;
        const char* want;
    };
    const Case cases[] = {
        {greedy, {},
         "invalid config: greedy-select ensembles are single-output-only; multiclass (K>=3) supports Off or OuterBag"},
        {bagged(mc_config(3), 1, 1.0f, 0.5), {},
         "invalid config: OuterBag cell_refit requires n_bags >= 2 (needs an OOB residual)"},
        // No bags at all is refused by the configuration's own check.
        {bagged(mc_config(3), 0, 1.0f, std::nullopt), {}, "invalid config: OuterBag n_bags must be > 0"},
        // Whole groups drawn without replacement at full size put every group
        // in every bag: identical bags and nothing out of bag.
        {bagged(mc_config(3), 3, 1.0f, std::nullopt), grouped,
         "invalid config: OuterBag with bag_groups draws whole groups without replacement, so bag_subsample 1 puts "
         "every group in every bag; set bag_subsample below 1"},
    };
    for (const Case& c : cases) EXPECT_EQ(err(fit_mc(c.config, d, 3, c.fit_inputs)), c.want);
}

TEST(MulticlassDispatch, OneBagIsTheUnbaggedFit) {
    const ClassData d = make_class_data(800, 3, 2);
    Config off = mc_config(4);
    off.validation_fraction = 0.2f;
    FitRequest s;
    s.seed = 5;
    const auto single = fit_mc(off, d, 3, s);
    const auto one_bag = fit_mc(bagged(off, 1, 0.5f, std::nullopt), d, 3, s);
    ASSERT_TRUE(single && one_bag) << err(single) << err(one_bag);
    EXPECT_TRUE(*single == *one_bag);
    EXPECT_FALSE(one_bag->classes[0].bag_membership);
    EXPECT_FALSE(one_bag->cell_refit_report);
}

// Subsampled bags beside an explicit holdout: every bag holds the holdout
// rows and stops early on them; each class soup records every bag.
TEST(MulticlassBagged, SoupsCarryBagsMasksAndReports) {
    const std::size_t n = 1000;
    const ClassData d = make_class_data(n, 3, 3);
    std::unique_ptr<bool[]> mask = std::make_unique<bool[]>(n);
    for (std::size_t i = 0; i < n; i += 5) mask[i] = true;
    FitRequest s;
    s.es_holdout = std::span<const bool>(mask.get(), n);
    Config c = bagged(mc_config(200), 3, 0.5f, std::nullopt);
    c.learning_rate = 0.8f;
    c.early_stopping_rounds = 3;
    const auto m = fit_mc(c, d, 3, s);
    ASSERT_TRUE(m) << err(m);
    EXPECT_FALSE(m->cell_refit_report);
    for (const Model& cm : m->classes) {
        ASSERT_TRUE(cm.bag_membership);
        ASSERT_EQ(cm.bag_membership->size(), 3u);
        EXPECT_EQ(*cm.bag_membership, *m->classes[0].bag_membership);
        ASSERT_TRUE(cm.fit_reports);
        ASSERT_EQ(cm.fit_reports->size(), 3u);
        for (const BagFitReport& r : *cm.fit_reports) {
            EXPECT_EQ(r.stop_reason, static_cast<std::uint8_t>(StopReason::EarlyStopping));
            EXPECT_LT(r.trees_kept, r.rounds_trained);
            EXPECT_EQ(r.eval_deviance_history.size(), r.rounds_trained);
        }
    }
    for (const std::vector<bool>& in_bag : *m->classes[0].bag_membership) {
        // 400 of the 800 other rows, plus the 200 holdout rows.
        EXPECT_EQ(std::count(in_bag.begin(), in_bag.end(), true), 600);
        for (std::size_t i = 0; i < n; i += 5) EXPECT_TRUE(in_bag[i]);
    }
}

// Bootstrap bags with the out-of-bag cell refit: the report is filled and
// consistent, and the whole fit is bit-identical at 1 and 8 threads.
TEST(MulticlassBagged, CellRefitReportAndThreadInvariance) {
    const ClassData d = make_class_data(6000, 3, 4, 1.5);
    Config c = bagged(mc_config(10), 4, 1.0f, 1.0);
    c.validation_fraction = 0.15f;
    c.row_sampling = RowSampling::mvs(0.7f, 1);
    FitRequest s;
    s.seed = 17;
    auto run = [&](int threads) { return with_threads(threads, [&] { return fit_mc(c, d, 3, s); }); };
    const auto one = run(1), eight = run(8);
    ASSERT_TRUE(one && eight) << err(one) << err(eight);
    EXPECT_TRUE(*one == *eight);

    ASSERT_TRUE(one->cell_refit_report);
    const CellRefitReport& r = *one->cell_refit_report;
    EXPECT_NE(std::find(kSteps.begin(), kSteps.end(), r.lambda), kSteps.end());
    EXPECT_EQ(r.n_rejected, static_cast<std::uint64_t>(std::count_if(kSteps.begin(), kSteps.end(),
                                                                     [&](double x) { return x > r.lambda; })));
    EXPECT_GT(r.n_supports, 0u);
    EXPECT_EQ(r.n_blocked, 0u);  // every raw factor has one axis
    EXPECT_GT(r.guard_rows, 0u);
    for (const Model& cm : one->classes) EXPECT_EQ(cm.correction.has_value(), r.lambda > 0.0);
}

namespace {

// K class models with trees that split but score nothing (every leaf and
// the intercept 0), so their out-of-bag scores are 0 and their supports are
// those of a real fit; one bag that left every row out.
struct FlatSoups {
    std::vector<Model> classes;
    std::vector<std::vector<bool>> in_bag;
    std::vector<ClassColumns> oob;
};
FlatSoups flat_soups(const ClassData& d, std::size_t k) {
    const MultiClassModel fitted = *fit_multiclass_single(mc_config(3), d.m, d.y, k, d.labels, {}, {});
    FlatSoups f;
    f.classes = fitted.classes;
    for (Model& m : f.classes) {
        m.f0 = 0.0f;
        for (WeightedTree& t : m.trees) std::fill(t.tree.leaves.begin(), t.tree.leaves.end(), 0.0f);
    }
    f.in_bag = {std::vector<bool>(d.m.n_rows, false)};
    f.oob = {ClassColumns(k, std::vector<float>(d.m.n_rows, 0.0f))};
    return f;
}

MulticlassOobInputs oob_inputs(const ClassData& d, const FlatSoups& f, std::span<const std::uint32_t> labels,
                               std::size_t k) {
    MulticlassOobInputs in;
    in.binned = &d.m;
    in.base = 1.0;
    in.labels = labels;
    in.n_classes = k;
    in.in_bag = f.in_bag;
    in.oob_columns = f.oob;
    return in;
}

}  // namespace

// The shared step is judged on the guard rows: when their labels follow the
// pattern the corrections were fitted to, some of the correction is kept;
// when they run against it, every class loses its correction.
TEST(MulticlassOobCorrection, GuardRowsChooseTheSharedStep) {
    ClassData d = make_class_data(4000, 3, 5);
    d.y = age_classes(d, std::vector<bool>(4000, false));
    const FlatSoups f = flat_soups(d, 3);
    std::vector<std::uint32_t> labels = *multiclass_labels(d.y, 3);
    const MulticlassOobInputs in = oob_inputs(d, f, labels, 3);

    const auto kept = attach_multiclass_cell_correction(f.classes, in);
    ASSERT_TRUE(kept) << err(kept);
    EXPECT_GT(kept->report.lambda, 0.0);
    EXPECT_GT(kept->report.guard_rows, 0u);
    EXPECT_TRUE(kept->classes[0].correction);

    std::size_t guards = 0;
    for (std::size_t r = 0; r < labels.size(); ++r)
        if (is_guard_key(r)) {
            labels[r] = (labels[r] + 1) % 3;
            ++guards;
        }
    const auto declined = attach_multiclass_cell_correction(f.classes, in);
    ASSERT_TRUE(declined) << err(declined);
    EXPECT_EQ(declined->report.lambda, 0.0);
    EXPECT_EQ(declined->report.n_rejected, 7u);
    EXPECT_EQ(declined->report.guard_rows, guards);
    EXPECT_EQ(declined->report.n_supports, kept->report.n_supports);
    for (const Model& m : declined->classes) EXPECT_FALSE(m.correction);
}

// Guard rows that are not out of bag, or that weigh nothing, give no
// evidence against the corrections: they stay whole.
TEST(MulticlassOobCorrection, NoUsableGuardRowsKeepsTheWholeCorrection) {
    const ClassData d = make_class_data(3000, 3, 6, 3.0);
    FlatSoups f = flat_soups(d, 3);
    const std::vector<std::uint32_t> labels = *multiclass_labels(d.y, 3);
    std::vector<float> w(3000, 1.0f);
    for (std::size_t r = 0; r < 3000; ++r)
        if (is_guard_key(r)) w[r] = 0.0f;
    MulticlassOobInputs weightless = oob_inputs(d, f, labels, 3);
    weightless.weights = std::span<const float>(w);

    FlatSoups in_bag_guards = f;
    for (std::size_t r = 0; r < 3000; ++r) in_bag_guards.in_bag[0][r] = is_guard_key(r);
    const MulticlassOobInputs no_guard = oob_inputs(d, in_bag_guards, labels, 3);

    for (const MulticlassOobInputs* in : std::array<const MulticlassOobInputs*, 2>{&weightless, &no_guard}) {
        const auto out = attach_multiclass_cell_correction(f.classes, *in);
        ASSERT_TRUE(out) << err(out);
        EXPECT_EQ(out->report.lambda, 1.0);
        EXPECT_EQ(out->report.n_rejected, 0u);
        EXPECT_EQ(out->report.guard_rows, 0u);
        for (const Model& m : out->classes) EXPECT_TRUE(m.correction);
    }
    EXPECT_EQ(err(attach_multiclass_cell_correction(std::vector<Model>(f.classes.begin(), f.classes.begin() + 2),
                                                    no_guard)),
              "internal bug: multiclass cell refit got 2 class models for 3 classes");
}

}  // namespace ensemble_multiclass_test

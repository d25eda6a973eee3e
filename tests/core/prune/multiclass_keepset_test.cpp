/*
 * Prunes a fitted three-class model to a list of feature sets through the plain and the budgeted
 * entry point, then checks the returned banks and reports. Most tests share one fitted case that
 * they only read; helpers turn the model's realized supports into keep lists and score the
 * deployed banks to compare predicted with observed class totals. The remaining checks cover input
 * errors and what the rebalancing step reports, including equal results under one and eight
 * threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "core/prune/multiclass_banks.hpp"
#include "core/prune/multiclass_keepset.hpp"
#include "core/tables/bank_scorer.hpp"
#include "model_fixture.hpp"
#include "multiclass_prune_fixture.hpp"
#include "prune_fixture.hpp"

namespace prune_multiclass_keepset_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Fitted once on first call and shared by reference, so a test that needs different labels,
// weights or class modes copies them first. Its 1500 rows are the count quoted in the length error
// below.
const McCase& single_case() {
    static const McCase c = *fit_mc_case(1500, 41);
    return c;
}

std::vector<FeatureSet> supports_up_to(const McCase& c, std::size_t max_order) {
    std::vector<FeatureSet> out;
    const auto realized =
        *multiclass_realized_supports(c.model, c.design, RefMeasure::product_marginals(1.0f), std::nullopt);
    for (const auto& [u, v] : realized)
        if (u.order() <= max_order) out.push_back(u);
    return out;
}

// Largest |predicted − observed| class total of the deployed banks, in 64 bits.
double worst_total_gap(const MultiClassTableModel& tm, const McCase& c) {
    const std::size_t k = tm.classes.size(), n = c.design.n_rows;
    std::vector<std::vector<double>> s(k, std::vector<double>(n));
    for (std::size_t j = 0; j < k; ++j) EXPECT_TRUE(score_bank_binned(tm.classes[j].bank, CatEncoderStore{}, c.design, s[j]));
    std::vector<double> gap(k, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        // Subtracting the row maximum m before exponentiating keeps the largest term at exp(0) =
        // 1, so large scores cannot overflow and z is at least 1.
        double m = -INFINITY, z = 0.0;
        for (std::size_t j = 0; j < k; ++j) m = std::max(m, s[j][i]);
        for (std::size_t j = 0; j < k; ++j) z += std::exp(s[j][i] - m);
        // Each row spreads its weight over the classes by predicted probability, then takes the
        // whole weight off its own label. With weight 2, label 0 and three equal scores the gaps
        // move by 2/3 - 2 = -4/3, 2/3 and 2/3, so the moves of one row cancel.
        for (std::size_t j = 0; j < k; ++j) gap[j] += c.weights[i] * std::exp(s[j][i] - m) / z;
        gap[c.labels[i]] -= c.weights[i];
    }
    double worst = 0.0;
    for (double g : gap) worst = std::max(worst, std::fabs(g));
    return worst;
}

}  // namespace

TEST(MulticlassKeepset, RetainsAndReanchorsEveryClass) {
    const McCase& c = single_case();
    std::vector<FeatureSet> keep = supports_up_to(c, 1);
    keep.push_back(FeatureSet{0, 1, 2, 3});  // realized by no class: ignored
    const RefMeasure pm = RefMeasure::product_marginals(1.0f);
    const auto plain = prune_multiclass_to_keepset(c.model, c.design, c.labels, c.weights, pm, keep);
    ASSERT_TRUE(plain) << render(plain);
    // Rebalancing off and both budgets 0 leave the budgeted call with the same result to reach as
    // the plain one, so tables and intercepts are compared exactly instead of within a tolerance.
    const auto budgeted =
        prune_multiclass_to_keepset_budgeted(c.model, c.design, c.labels, c.weights, pm, keep, false, 0, 0, 3, {});
    ASSERT_TRUE(budgeted);
    EXPECT_FALSE(budgeted->box_report.engaged);
    EXPECT_FALSE(budgeted->table_report.engaged);
    EXPECT_FALSE(budgeted->rebalance);
    const MultiClassTableModel full = *multiclass_full_tables(c.model, c.design, c.weights, pm);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(plain->classes[k].bank.tables, budgeted->model.classes[k].bank.tables);
        EXPECT_EQ(plain->classes[k].bank.f0, budgeted->model.classes[k].bank.f0);
        for (const EffectTable& t : plain->classes[k].bank.tables) EXPECT_EQ(t.u.order(), 1u);
        // Dropping tables shifts the class totals, and the intercepts absorb the shift. Softmax
        // depends on score differences alone, so one class can stay fixed.
        if (k < 2) {
            EXPECT_NE(plain->classes[k].bank.f0, full.classes[k].bank.f0);  // the last class is the reference
        }
    }
    // The allowance grows with the rows: 1e-10 * 1500 = 1.5e-7 of total weight.
    EXPECT_LE(worst_total_gap(*plain, c), 1e-10 * c.design.n_rows);
}

TEST(MulticlassKeepset, BoxReportDescribesTheKeepSetAfterTheTableBudget) {
    const McCase& c = single_case();
    const RefMeasure pm = RefMeasure::product_marginals(1.0f);
    const std::vector<FeatureSet> keep = supports_up_to(c, 8);
    // Box budget 0 and table budget 1: the box stage stays off, yet its report still has to count
    // what is left after the table stage.
    const auto r =
        prune_multiclass_to_keepset_budgeted(c.model, c.design, c.labels, c.weights, pm, keep, false, 0, 1, 3, {});
    ASSERT_TRUE(r) << render(r);
    EXPECT_FALSE(r->box_report.engaged);
    EXPECT_TRUE(r->table_report.engaged);
    std::uint64_t boxes = 0;
    // Boxes add up over classes while supports are counted once. Two classes holding the same
    // support with 4 and 5 boxes give 9 boxes but one effect.
    std::set<FeatureSet> factored;
    for (const TableModel& tm : r->model.classes)
        for (const FactoredEffect& f : tm.bank.factored) {
            boxes += f.boxes.size();
            factored.insert(f.u);
        }
    EXPECT_LT(r->box_report.boxes_after, r->box_report.boxes_before);
    EXPECT_EQ(r->box_report.boxes_after, boxes);
    EXPECT_EQ(r->box_report.effects_after, factored.size());
}

TEST(MulticlassKeepset, ChecksLengthsAndLabelsBeforeExplaining) {
    const McCase& c = single_case();
    const RefMeasure pm = RefMeasure::product_marginals(1.0f);
    std::vector<float> short_w(c.weights.begin(), c.weights.end() - 1);
    EXPECT_EQ(render(prune_multiclass_to_keepset(c.model, c.design, c.labels, short_w, pm, {})),
              "shape mismatch: keepset reanchor: labels 1500 / w 1499 != serve rows 1500");
    std::vector<std::uint32_t> bad = c.labels;
    bad[7] = 5;
    EXPECT_EQ(render(prune_multiclass_to_keepset(c.model, c.design, bad, c.weights, pm, {})),
              "invalid input: keepset reanchor: label 5 of row 7 >= n_classes 3");
    MultiClassModel approx = c.model;
    // One approximate class out of three is enough for the call to be refused.
    approx.classes[1].mode = ExactnessMode::approximate("test");
    EXPECT_EQ(prune_multiclass_to_keepset(approx, c.design, c.labels, c.weights, pm, {}).error().kind,
              ErrorKind::ExactnessFirewall);
}

TEST(MulticlassKeepset, RebalanceReportsWhatItDid) {
    const McCase& c = single_case();
    const RefMeasure pm = RefMeasure::product_marginals(1.0f);
    // Nothing of order 1 or 2 kept: nothing to correct, no row split.
    std::vector<FeatureSet> high;
    const auto realized = *multiclass_realized_supports(c.model, c.design, pm, std::nullopt);
    for (const auto& [u, v] : realized)
        if (u.order() >= 3) high.push_back(u);
    const auto none = prune_multiclass_to_keepset_budgeted(c.model, c.design, c.labels, c.weights, pm, high, true, 0,
                                                           0, 3, {});
    ASSERT_TRUE(none) << render(none);
    ASSERT_TRUE(none->rebalance);
    EXPECT_FALSE(none->rebalance->adopted);
    EXPECT_EQ(none->rebalance->supports, 0u);
    EXPECT_EQ(none->rebalance->holdout_rows, 0u);
    EXPECT_FALSE(none->rebalance->holdout_deviance_before);

    const std::vector<FeatureSet> low = supports_up_to(c, 2);
    auto run = [&] {
        return prune_multiclass_to_keepset_budgeted(c.model, c.design, c.labels, c.weights, pm, low, true, 0, 0, 3, {});
    };
    const auto one = in_arena(1, run);
    ASSERT_TRUE(one) << render(one);
    const RebalanceReport& rep = *one->rebalance;
    EXPECT_EQ(rep.supports, low.size());
    EXPECT_EQ(rep.holdout_rows, holdout_slice(c.design.n_rows).holdout.size());
    ASSERT_TRUE(rep.holdout_deviance_before && rep.holdout_deviance_after);
    // A step is adopted only when it strictly lowers the holdout deviance. Together the three
    // checks mean that a step of 0 goes with equal deviances before and after.
    EXPECT_LE(*rep.holdout_deviance_after, *rep.holdout_deviance_before);
    EXPECT_EQ(rep.adopted, rep.step > 0.0);
    EXPECT_EQ(rep.adopted, *rep.holdout_deviance_after < *rep.holdout_deviance_before);
    EXPECT_LE(worst_total_gap(one->model, c), 1e-10 * c.design.n_rows);
    const auto eight = in_arena(8, run);
    ASSERT_TRUE(eight);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(one->model.classes[k].bank.tables, eight->model.classes[k].bank.tables);
        EXPECT_TRUE(same_bits(one->model.classes[k].bank.f0, eight->model.classes[k].bank.f0));
    }
}

TEST(MulticlassKeepset, RebalanceExcludesMultiChannelFeatures) {
    const McCase c = *fit_mc_case(900, 43, 0, 8, 2, true);
    const RefMeasure pm = RefMeasure::product_marginals(1.0f);
    const std::vector<FeatureSet> keep{FeatureSet{4}};  // region: two encoding channels
    const auto r =
        prune_multiclass_to_keepset_budgeted(c.model, c.design, c.labels, c.weights, pm, keep, true, 0, 0, 3, {});
    ASSERT_TRUE(r) << render(r);
    ASSERT_TRUE(r->rebalance);
    // A kept feature that cannot be rebalanced is no error: the call succeeds, adopts nothing and
    // lists the feature set as excluded instead of counting it as a support.
    EXPECT_FALSE(r->rebalance->adopted);
    EXPECT_EQ(r->rebalance->supports, 0u);
    EXPECT_EQ(r->rebalance->excluded, keep);
}

}  // namespace prune_multiclass_keepset_test

/*
 * Exercises the backward pruning walk for a three-class model and the table banks it starts from.
 * The bank tests show that the full tables reproduce the tree scores and that a support's variance
 * is summed over the classes. The path tests hold out selection rows, follow the walk from the
 * full model down one support at a time, and compare the report with the deployed banks and with a
 * deviance recomputed from them. Refused inputs and equality across thread counts close the set.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "core/loss/softmax.hpp"
#include "core/prune/multiclass_banks.hpp"
#include "core/prune/multiclass_path.hpp"
#include "core/engine/retention.hpp"
#include "core/tables/bank_scorer.hpp"
#include "model_fixture.hpp"
#include "multiclass_prune_fixture.hpp"
#include "prune_fixture.hpp"

namespace prune_multiclass_path_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

const McCase& single_case() {
    static const McCase c = *fit_mc_case(1500, 31);
    return c;
}

// Gives 0, 2, 4 and so on, 750 held-out rows for the 1500-row case, ascending and without repeats.
std::vector<std::uint64_t> every_other_row(std::size_t n) {
    std::vector<std::uint64_t> rows;
    for (std::size_t i = 0; i < n; i += 2) rows.push_back(i);
    return rows;
}

PruneConfig config(double se_rule, bool prune_main) {
    PruneConfig c;
    c.se_rule = se_rule;
    c.prune_main_effects = prune_main;
    return c;
}

}  // namespace

TEST(MulticlassBanks, FullTablesReproduceEveryClassTreeScore) {
    const McCase& c = single_case();
    const auto tables = multiclass_full_tables(c.model, c.design, c.weights, RefMeasure::product_marginals(1.0f));
    ASSERT_TRUE(tables) << render(tables);
    ASSERT_EQ(tables->classes.size(), 3u);
    EXPECT_EQ(tables->class_labels, c.model.class_labels);
    const std::vector<float> raw = *c.model.predict_raw(c.design);
    for (std::size_t k = 0; k < 3; ++k) {
        std::vector<double> s(c.design.n_rows);
        ASSERT_TRUE(score_bank_binned(tables->classes[k].bank, CatEncoderStore{}, c.design, s));
        // Raw scores lie row by row with three classes each, so row 2, class 1 sits at 2 * 3 + 1 =
        // 7. They are floats while the bank scores are doubles, hence a tolerance.
        for (std::size_t i = 0; i < s.size(); ++i) ASSERT_NEAR(s[i], raw[i * 3 + k], 2e-5) << "class " << k << " row " << i;
    }
    std::vector<float> short_w(c.weights.begin(), c.weights.end() - 1);
    EXPECT_EQ(render(multiclass_full_tables(c.model, c.design, short_w, RefMeasure::product_marginals(1.0f))),
              "shape mismatch: full tables: w 1499 != serve rows 1500");
}

TEST(MulticlassBanks, RealizedSupportsSumVariancesOverClasses) {
    const McCase& c = single_case();
    const RefMeasure pm = RefMeasure::product_marginals(1.0f);
    const auto sup = multiclass_realized_supports(c.model, c.design, pm, std::nullopt);
    ASSERT_TRUE(sup) << render(sup);
    const MultiClassTableModel full = *multiclass_full_tables(c.model, c.design, c.weights, pm);
    // The map is ordered by feature set, so it can be stepped in parallel with the returned list.
    // A support found in two classes with variances 2 and 0.5 must show 2.5.
    std::map<FeatureSet, double> expect;
    for (const TableModel& tm : full.classes)
        for (const EffectTable& t : tm.bank.tables) expect[t.u] += t.variance;
    for (const TableModel& tm : full.classes)
        for (const FactoredEffect& f : tm.bank.factored) expect[f.u] += f.variance;
    ASSERT_EQ(sup->size(), expect.size());
    auto it = expect.begin();
    for (const auto& [u, v] : *sup) {
        EXPECT_EQ(u, it->first);
        EXPECT_DOUBLE_EQ(v, it->second);
        ++it;
    }
    EXPECT_TRUE(std::is_sorted(sup->begin(), sup->end()));
    // Weights are explain mass only under ExposureMarginals.
    std::vector<float> w(c.weights.size());
    // Weights cycle from 0.25 to 6.25, for instance 1.25 at row 8; they are uneven so that
    // weighted and unweighted marginals differ.
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = 0.25f + static_cast<float>(i % 7);
    EXPECT_EQ(*multiclass_realized_supports(c.model, c.design, pm, w), *sup);
    const RefMeasure em = RefMeasure::exposure_marginals(0.001f);
    EXPECT_NE(*multiclass_realized_supports(c.model, c.design, em, w),
              *multiclass_realized_supports(c.model, c.design, em, std::nullopt));
    // A model without classes gives an empty list, not an error.
    EXPECT_TRUE(multiclass_realized_supports(MultiClassModel{}, c.design, pm, std::nullopt)->empty());
}

TEST(MulticlassPath, WalksToTheMainEffectsAndDeploysTheChosenKeepSet) {
    const McCase& c = single_case();
    const auto sel = every_other_row(c.design.n_rows);
    const auto r = prune_multiclass_to_tables(c.model, c.design, c.labels, c.weights,
                                              RefMeasure::product_marginals(1.0f), sel, 3, config(1.0, false));
    ASSERT_TRUE(r) << render(r);
    const PruneReport& rep = r->report;
    const std::size_t n = rep.table_scores.size();
    ASSERT_EQ(rep.path.front().n_tables, n);
    EXPECT_FALSE(rep.path.front().dropped);
    // Each step removes one support from the whole model, not from one class: with n = 5 the
    // counts run 5, 4, 3. The first point is the full model and names no drop.
    for (std::size_t i = 1; i < rep.path.size(); ++i) {
        EXPECT_EQ(rep.path[i].n_tables, n - i);
        ASSERT_TRUE(rep.path[i].dropped);
        EXPECT_GE(rep.path[i].dropped->order(), 2u);  // main effects are sticky
    }
    std::size_t mains = 0;
    for (const PruneTableScore& s : rep.table_scores) {
        mains += s.order == 1;
        EXPECT_EQ(s.sticky, s.order == 1);
        EXPECT_EQ(s.selected, std::find(rep.kept.begin(), rep.kept.end(), s.u) != rep.kept.end());
    }
    EXPECT_EQ(rep.path.back().n_tables, mains);
    EXPECT_EQ(rep.kept.size() + rep.dropped.size(), n);
    // Every class deploys exactly its kept tables.
    const MultiClassTableModel full = *multiclass_full_tables(c.model, c.design, c.weights, RefMeasure::product_marginals(1.0f));
    // Pruning must leave the surviving tables as they were in the full banks. Intercepts are not
    // compared here.
    for (std::size_t k = 0; k < 3; ++k)
        EXPECT_EQ(r->model.classes[k].bank.tables, retain_tables(full.classes[k].bank, rep.kept).tables);
}

TEST(MulticlassPath, SingleFoldPointIsTheDeployedHeldOutDeviance) {
    const McCase& c = single_case();
    const auto sel = every_other_row(c.design.n_rows);
    const auto r = prune_multiclass_to_tables(c.model, c.design, c.labels, c.weights,
                                              RefMeasure::product_marginals(1.0f), sel, 1, config(0.0, true));
    ASSERT_TRUE(r) << render(r);
    EXPECT_EQ(r->report.path.back().n_tables, 0u);  // with main effects prunable the walk empties the model
    // A single fold gives no spread between folds, so the standard errors are reported as 0 and
    // not as NaN.
    for (const PrunePoint& p : r->report.path) EXPECT_EQ(p.se, 0.0);
    for (const PruneTableScore& s : r->report.table_scores) EXPECT_EQ(s.se_gain, 0.0);
    // Recompute the chosen point's deviance from the deployed model.
    const BinnedMatrix held = *subset_binned(c.design, sel);
    std::vector<std::vector<float>> raw(3, std::vector<float>(sel.size()));
    for (std::size_t k = 0; k < 3; ++k) {
        std::vector<double> s(sel.size());
        ASSERT_TRUE(score_bank_binned(r->model.classes[k].bank, CatEncoderStore{}, held, s));
        // Narrowed to float because the deviance function is fed float scores; the 1e-6 tolerance
        // below leaves room for the rounding.
        for (std::size_t i = 0; i < s.size(); ++i) raw[k][i] = static_cast<float>(s[i]);
    }
    std::vector<std::uint32_t> labels;
    std::vector<float> w;
    for (std::uint64_t row : sel) {
        labels.push_back(c.labels[row]);
        w.push_back(c.weights[row]);
    }
    // The scores, labels and weights were gathered in sel order, so the deviance call takes
    // positions 0 to 749 and not the original row numbers 0, 2, 4.
    std::vector<std::size_t> rows(sel.size());
    std::iota(rows.begin(), rows.end(), std::size_t{0});
    std::vector<double> scratch;
    const double d = *multiclass_deviance_for_rows_with_scratch(raw, labels, w, rows, scratch);
    bool found = false;
    // Table counts fall by one per step, so the number of kept supports picks out a single path
    // point.
    for (const PrunePoint& p : r->report.path)
        if (p.n_tables == r->report.kept.size()) {
            EXPECT_NEAR(p.mean_deviance, d, 1e-6);
            // The difference is full minus chosen, so a positive value means pruning lowered the
            // deviance: 1.00 against 0.97 gives 0.03.
            EXPECT_NEAR(r->report.delta_vs_full, r->report.path.front().mean_deviance - p.mean_deviance, 1e-15);
            found = true;
        }
    // Without this check a path with no matching point would pass, as the loop would compare
    // nothing.
    EXPECT_TRUE(found);
}

TEST(MulticlassPath, RefusesBadSelectionsAndLabels) {
    const McCase& c = single_case();
    const RefMeasure pm = RefMeasure::product_marginals(1.0f);
    std::vector<std::uint32_t> bad = c.labels;
    bad[4] = 3;
    // Ten weights cover selection rows 0 and 4 but not 12, so the message names row 12.
    std::vector<float> short_w(c.weights.begin(), c.weights.begin() + 10);
    const std::vector<std::uint64_t> sel{0, 4, 12};
    EXPECT_EQ(render(prune_multiclass_to_tables(c.model, c.design, c.labels, c.weights, pm, {}, 5, {})),
              "invalid input: prune_multiclass_to_tables requires a non-empty held-out selection set");
    EXPECT_EQ(render(prune_multiclass_to_tables(c.model, c.design, bad, c.weights, pm, sel, 1, {})),
              "invalid input: selection row 4 label 3 >= n_classes 3");
    EXPECT_EQ(render(prune_multiclass_to_tables(c.model, c.design, c.labels, short_w, pm, sel, 1, {})),
              "invalid input: selection row 12 out of w range");
    const std::vector<std::uint64_t> far{0, 99999};
    // Labels and weights reach row 99999, which leaves the 1500-row design as the one input too
    // short for it.
    std::vector<std::uint32_t> long_labels(100000, 0);
    std::vector<float> long_w(100000, 1.0f);
    EXPECT_EQ(render(prune_multiclass_to_tables(c.model, c.design, long_labels, long_w, pm, far, 1, {})),
              "invalid input: prune selection row 99999 out of column range");
}

TEST(MulticlassPath, SameResultAtOneAndEightThreads) {
    const McCase& c = single_case();
    const auto sel = every_other_row(c.design.n_rows);
    auto run = [&] {
        return *prune_multiclass_to_tables(c.model, c.design, c.labels, c.weights, RefMeasure::product_marginals(1.0f),
                                           sel, 4, config(0.5, false));
    };
    // No tolerance is used: the thread count must not change a deviance, a drop or the kept set.
    const MulticlassPruneResult one = in_arena(1, run), eight = in_arena(8, run);
    ASSERT_EQ(one.report.path.size(), eight.report.path.size());
    for (std::size_t i = 0; i < one.report.path.size(); ++i) {
        EXPECT_TRUE(same_bits(one.report.path[i].mean_deviance, eight.report.path[i].mean_deviance));
        EXPECT_TRUE(same_bits(one.report.path[i].se, eight.report.path[i].se));
        EXPECT_EQ(one.report.path[i].dropped, eight.report.path[i].dropped);
    }
    EXPECT_EQ(one.report.kept, eight.report.kept);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(one.model.classes[k].bank.tables, eight.model.classes[k].bank.tables);
}

}  // namespace prune_multiclass_path_test

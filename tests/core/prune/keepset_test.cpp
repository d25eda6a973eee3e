/*
 * Checks pruning a fitted model to a keep-set chosen by the caller, with optional budgets,
 * re-anchoring of the intercept and a rebalancing correction. make_case fits a model and also
 * explains it into an unpruned bank, and apply prunes that same model with the same offsets,
 * weights and reference measure, so the two banks can be compared directly. Banks are compared as
 * JSON text, and predictions by their totals against the observed targets. The last two tests
 * cover a rebalance that the holdout slice confirms and one that it rejects.
 */
#include <gtest/gtest.h>

#include "core/prune/driver.hpp"
#include "core/prune/keepset.hpp"
#include "core/prune/rebalance.hpp"
#include "core/serialize/records_json.hpp"
#include "explain_fit_fixture.hpp"
#include "prune_fixture.hpp"

namespace prune_keepset_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

const Poisson kPoisson;
const SquaredError kSquared;
const Logistic kLogistic;

// Gives a whole bank as one string, so a single comparison covers everything the codec writes, the
// intercept and cell values as well as the supports.
std::string bank_text(const TableBank& b) {
    JsonWriter w(JsonWriter::Layout::Compact);
    JsonCodec<TableBank>::write(w, b);
    return w.take();
}

// The full bank is the unpruned reference: tests take supports from it and compare the pruned
// intercept f0 with its own.
struct Case {
    FittedCase fit;
    FitRows rows;
    std::vector<float> offset, weight;
    TableBank full;
};

// The same 3000 and 33 go to both fixture calls, so that targets and exposures line up row for row
// with the fitted design. A failed fit is reported with EXPECT because gtest's ASSERT macros
// cannot be used in a function that returns a value.
Case make_case(Objective obj, bool categorical) {
    auto fit = fit_case(obj, 3, 3, 30, categorical, 3000, 33);
    EXPECT_TRUE(fit) << fit.error().render();
    Case c{std::move(*fit), make_fit_rows(3000, 33, obj), {}, {}, {}};
    for (float e : c.rows.exposure) c.offset.push_back(std::log(e));
    c.weight.assign(c.rows.y.size(), 1.0f);
    c.full = *explain_full_bank(c.fit.model, c.fit.design, c.weight, std::span<const float>(c.offset),
                                RefMeasure::product_marginals(1.0f));
    return c;
}

// Adds floats in double, so that rounding over thousands of rows stays well below the tolerances
// used on the totals.
double total(std::span<const float> v) {
    double t = 0.0;
    for (float x : v) t += x;
    return t;
}

// A budget of zero leaves that limit off, so calls that omit both get the plain keep-set. The
// fixed 3 is the arity from which the table budget counts.
Result<KeepsetResult> apply(const Case& c, const Loss& loss, bool reanchor, std::span<const FeatureSet> keep,
                            bool rebalance, std::uint64_t boxes = 0, std::uint64_t tables = 0) {
    return prune_model_to_keepset_budgeted(c.fit.model, c.fit.design, c.rows.y, c.weight,
                                           std::span<const float>(c.offset), loss, RefMeasure::product_marginals(1.0f),
                                           reanchor, keep, rebalance, boxes, tables, 3, {});
}

}  // namespace

TEST(PruneKeepset, UnbudgetedEntriesAgreeAndRetainTheKeepSet) {
    const Case c = make_case(Objective::Poisson, true);
    // {77,78} stands for a requested support the model lacks: it must be ignored, not reported as
    // an error.
    const std::vector<FeatureSet> keep{FeatureSet{0}, FeatureSet{1}, FeatureSet{0, 1}, FeatureSet{77, 78}};
    auto budgeted = apply(c, kPoisson, true, keep, false);
    ASSERT_TRUE(budgeted) << budgeted.error().render();
    auto plain = prune_model_to_keepset(c.fit.model, c.fit.design, c.rows.y, c.weight, std::span<const float>(c.offset),
                                        kPoisson, RefMeasure::product_marginals(1.0f), true, keep, false);
    ASSERT_TRUE(plain);
    EXPECT_EQ(bank_text(plain->bank), bank_text(budgeted->model.bank));
    EXPECT_FALSE(budgeted->box_report.engaged || budgeted->table_report.engaged);
    EXPECT_FALSE(budgeted->rebalance);
    // Only supports that have a dense table in the full bank can be retained, so the expected size
    // is the number of matches, not keep.size().
    std::size_t kept = 0;
    for (const FeatureSet& u : keep)
        for (const EffectTable& t : c.full.tables) kept += t.u == u;
    EXPECT_EQ(plain->bank.tables.size(), kept);
    EXPECT_NE(plain->bank.f0, c.full.f0);  // re-anchored
    auto raw = apply(c, kPoisson, false, keep, false);
    ASSERT_TRUE(raw);
    // Without re-anchoring, dropping effects leaves the intercept exactly as explained.
    EXPECT_EQ(raw->model.bank.f0, c.full.f0);
}

TEST(PruneKeepset, BudgetsCutTheKeepSet) {
    const Case c = make_case(Objective::Poisson, false);
    std::vector<FeatureSet> all;
    for (const EffectTable& t : c.full.tables) all.push_back(t.u);
    for (const FactoredEffect& f : c.full.factored) all.push_back(f.u);
    // Everything is offered, with no box limit and a table limit of 1, so whatever is cut is the
    // table budget's doing.
    auto r = apply(c, kPoisson, true, all, false, 0, 1);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->table_report.engaged);
    EXPECT_LE(r->table_report.tables_after, 1u);
    std::size_t triples = 0;
    for (const EffectTable& t : r->model.bank.tables) triples += t.u.order() >= 3;
    // Factored effects are added to the dense tables of order 3 and up, because the one place is
    // shared by both forms.
    EXPECT_LE(triples + r->model.bank.factored.size(), 1u);
    // The box report counts what the table budget left.
    std::uint64_t boxes = 0;
    for (const FactoredEffect& f : r->model.bank.factored) boxes += f.boxes.size();
    EXPECT_EQ(r->box_report.boxes_after, boxes);
}

TEST(PruneKeepset, LinksAndRebalanceRequests) {
    const Case sq = make_case(Objective::Squared, false);
    const std::vector<FeatureSet> keep{FeatureSet{0}, FeatureSet{2}, FeatureSet{0, 1, 2}};
    // The identity link is re-anchored too, and so is its rebalance
    // candidate: the served total meets the observed one either way.
    const std::optional<std::span<const float>> offset = std::span<const float>(sq.offset);
    // Contains only orders 1 and 2, the ones rebalancing works on, so the second pass has
    // something to correct.
    const std::vector<FeatureSet> low{FeatureSet{0}, FeatureSet{1}, FeatureSet{2}, FeatureSet{3}, FeatureSet{0, 2}};
    for (const bool rebalance : {false, true}) {
        auto ident = apply(sq, kSquared, true, rebalance ? low : keep, rebalance);
        ASSERT_TRUE(ident) << ident.error().render();
        EXPECT_NE(ident->model.bank.f0, sq.full.f0);
        // Adoption is required here; otherwise the total below would be that of the unbalanced
        // model and say nothing about the candidate.
        if (rebalance) EXPECT_TRUE(ident->rebalance->adopted);
        auto pred = ident->model.predict_binned_with(sq.fit.design, offset);
        ASSERT_TRUE(pred);
        double scale = 0.0;
        for (float y : sq.rows.y) scale += std::fabs(y);
        // The gap is scaled by the sum of |y|, since squared-error targets may have either sign
        // and their plain total could lie near zero.
        EXPECT_LT(std::fabs(total(*pred) - total(sq.rows.y)) / scale, 1e-8);
    }
    auto raw = apply(sq, kSquared, false, keep, false);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->model.bank.f0, sq.full.f0);
    // Nothing of order 1-2 to rebalance: the model is the unbalanced one.
    const std::vector<FeatureSet> high{FeatureSet{0, 1, 2}};
    auto none = apply(sq, kSquared, true, high, true);
    ASSERT_TRUE(none);
    // The report is present because rebalancing was requested, even though it had no support to
    // work on. The deviance is an empty optional, not zero, as nothing was scored.
    ASSERT_TRUE(none->rebalance);
    EXPECT_FALSE(none->rebalance->adopted);
    EXPECT_EQ(none->rebalance->supports, 0u);
    EXPECT_EQ(none->rebalance->holdout_rows, 0u);
    EXPECT_FALSE(none->rebalance->holdout_deviance_before);

    // A loaded model (no training-time bins) with categorical axes cannot
    // score its fit rows.
    Case cat = make_case(Objective::Poisson, true);
    cat.fit.model.train_cat_bins.reset();
    const std::vector<FeatureSet> mains{FeatureSet{0}};
    EXPECT_EQ(apply(cat, kPoisson, true, mains, true).error().kind, ErrorKind::InvalidInput);
    // The same model passes without rebalancing, which ties the error above to scoring the fit
    // rows and not to pruning.
    EXPECT_TRUE(apply(cat, kPoisson, true, mains, false));

    // A logistic model whose targets are all 1 cannot be re-anchored.
    Case lg = make_case(Objective::Logistic, false);
    // With unit weights the positives then equal the total weight, a rate of 1, and no finite
    // intercept has that as its logistic mean.
    lg.rows.y.assign(lg.rows.y.size(), 1.0f);
    EXPECT_EQ(apply(lg, kLogistic, true, mains, false).error().render(),
              "invalid input: logit-link reanchor requires observed positives strictly inside (0, total_weight)");
}

// Main effects alone leave the interactions' cells unbalanced: the correction
// fitted on the fit rows improves the holdout slice and is adopted, and the
// re-anchored totals still match.
TEST(PruneKeepset, RebalanceAdoptsAnImprovingCorrectionIdenticallyAcrossThreads) {
    // The fitted model reaches order 3 while the keep-set below stops at one pair, so there is
    // dropped signal for the correction to recover.
    const Case c = make_case(Objective::Poisson, false);
    const std::vector<FeatureSet> keep{FeatureSet{0}, FeatureSet{1}, FeatureSet{2}, FeatureSet{3}, FeatureSet{0, 2}};
    auto one = in_arena(1, [&] { return apply(c, kPoisson, true, keep, true); });
    auto eight = in_arena(8, [&] { return apply(c, kPoisson, true, keep, true); });
    auto plain = apply(c, kPoisson, true, keep, false);
    ASSERT_TRUE(one) << one.error().render();
    ASSERT_TRUE(eight && plain);
    EXPECT_EQ(bank_text(one->model.bank), bank_text(eight->model.bank));
    const RebalanceReport& rep = *one->rebalance;
    EXPECT_TRUE(rep.adopted);
    // A step of 1 means the correction was taken whole; the rejected case further down reports 0.
    EXPECT_EQ(rep.step, 1.0);
    EXPECT_EQ(rep.supports, 5u);
    EXPECT_TRUE(rep.excluded.empty());
    EXPECT_EQ(rep.holdout_rows, holdout_slice(3000).holdout.size());
    ASSERT_TRUE(rep.holdout_deviance_before && rep.holdout_deviance_after);
    EXPECT_LE(*rep.holdout_deviance_after, *rep.holdout_deviance_before);
    // Guards against a report that claims adoption while the bank is still the unbalanced one.
    EXPECT_NE(bank_text(one->model.bank), bank_text(plain->model.bank));
    EXPECT_TRUE(one->model.validate());
    // The rebalanced model still predicts the observed total.
    auto pred = one->model.predict_binned_with(c.fit.design, std::span<const float>(c.offset));
    ASSERT_TRUE(pred);
    EXPECT_NEAR(total(*pred) / total(c.rows.y), 1.0, 1e-4);
}

// A pattern only the fit rows carry does not hold on the holdout slice: the
// correction is rejected and the model is the unbalanced one.
TEST(PruneKeepset, RebalanceRejectsACorrectionTheSliceDoesNotConfirm) {
    Case c = make_case(Objective::Squared, false);
    // Shifts targets by +2 or -2 around 40, but only outside the holdout slice. The model was
    // fitted before this edit, so the pattern is new to it: a correction learned from the shifted
    // rows moves predictions away from the untouched slice.
    for (std::size_t i = 0; i < c.rows.y.size(); ++i)
        if (!in_holdout_slice(i)) c.rows.y[i] += c.rows.num[0][i] < 40.0f ? 2.0f : -2.0f;
    const std::vector<FeatureSet> keep{FeatureSet{0}, FeatureSet{2}};
    auto balanced = apply(c, kSquared, true, keep, true);
    auto plain = apply(c, kSquared, true, keep, false);
    ASSERT_TRUE(balanced) << balanced.error().render();
    ASSERT_TRUE(plain);
    const RebalanceReport& rep = *balanced->rebalance;
    EXPECT_FALSE(rep.adopted);
    EXPECT_EQ(rep.step, 0.0);
    // Both deviances are reported even on rejection, since the comparison between them is what
    // decides it.
    ASSERT_TRUE(rep.holdout_deviance_before && rep.holdout_deviance_after);
    EXPECT_GT(*rep.holdout_deviance_after, *rep.holdout_deviance_before);
    // Rejection must leave no trace: the bank, intercept included, is the one obtained without
    // asking for a rebalance.
    EXPECT_EQ(bank_text(balanced->model.bank), bank_text(plain->model.bank));
}

}  // namespace prune_keepset_test

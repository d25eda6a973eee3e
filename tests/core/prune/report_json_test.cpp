/*
 * Pins the two JSON forms of the pruning, budget and rebalance reports. The _json functions write
 * compact text with keys in declaration order, while the _value functions build a JsonValue whose
 * members are sorted by key. Both are fed the same hand-filled reports, so the tests show that
 * only the key order differs between the forms. Text is compared whole in most places, which makes
 * renaming, adding or reordering a field a visible change.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/prune/report_json.hpp"

namespace prune_report_json_test {

using namespace quorvel;

namespace {

// The numbers are set by hand and need not come from a real pruning run. The two path points cover
// both states of the optional dropped support: the full model has removed nothing and prints null,
// the next point names {0,1}. The arity counts start at arity 1, so {1,1,0,...} means one main
// effect and one pair.
PruneReport two_effect_report() {
    PruneReport r;
    r.kept = {FeatureSet{0}};
    r.dropped = {FeatureSet{0, 1}};
    r.effective_order = 1;
    PrunePoint full{2, 0, {1, 1, 0, 0, 0, 0, 0, 0}, std::nullopt, 0.52, 0.01};
    PrunePoint one{1, 0, {1, 0, 0, 0, 0, 0, 0, 0}, FeatureSet{0, 1}, 0.51, 0.01};
    r.path = {full, one};
    r.table_scores = {{FeatureSet{0}, 1, 0.08, 0.01, 0.3, true, true}, {FeatureSet{0, 1}, 2, -0.01, 0.01, 0.02, false, false}};
    r.delta_vs_full = 0.01;
    return r;
}

}  // namespace

TEST(PruneReportJson, CompactTextInDeclarationOrder) {
    EXPECT_EQ(*prune_report_json(two_effect_report()),
              R"({"kept":[[0]],"dropped":[[0,1]],"effective_order":1,"path":[{"n_tables":2,"n_boxes":0,)"
              R"("n_tables_by_arity":[1,1,0,0,0,0,0,0],"dropped":null,"mean_deviance":0.52,"se":0.01},)"
              R"({"n_tables":1,"n_boxes":0,"n_tables_by_arity":[1,0,0,0,0,0,0,0],"dropped":[0,1],)"
              R"("mean_deviance":0.51,"se":0.01}],"table_scores":[{"u":[0],"order":1,"mean_gain":0.08,)"
              R"("se_gain":0.01,"variance":0.3,"sticky":true,"selected":true},{"u":[0,1],"order":2,)"
              R"("mean_gain":-0.01,"se_gain":0.01,"variance":0.02,"sticky":false,"selected":false}],)"
              R"("delta_vs_full":0.01})");
    PruneReport empty;
    // JSON has no NaN, so the deviance must come out as null, while a whole double keeps its
    // decimal point, as in 1.0. The arity list keeps its eight entries even when they are zero.
    empty.path = {PrunePoint{0, 0, {}, std::nullopt, NAN, 1.0, }};
    EXPECT_EQ(*prune_report_json(empty),
              R"({"kept":[],"dropped":[],"effective_order":0,"path":[{"n_tables":0,"n_boxes":0,)"
              R"("n_tables_by_arity":[0,0,0,0,0,0,0,0],"dropped":null,"mean_deviance":null,"se":1.0}],)"
              R"("table_scores":[],"delta_vs_full":0.0})");
}

TEST(PruneReportJson, ValueKeepsKeysSorted) {
    auto v = prune_report_value(two_effect_report());
    ASSERT_TRUE(v);
    // The first 60 characters end just after effective_order, enough to show that kept, the first
    // key of the text form, no longer leads.
    EXPECT_EQ(v->compact().substr(0, 60), R"({"delta_vs_full":0.01,"dropped":[[0,1]],"effective_order":1,)");
    // Sorted, the keys run delta_vs_full, dropped, effective_order, kept, path, table_scores,
    // which puts path at index 4. The reference points into v, so v has to outlive it.
    const JsonValue& path = v->members()[4].second;
    ASSERT_EQ(v->members()[4].first, "path");
    ASSERT_EQ(v->members()[5].first, "table_scores");
    EXPECT_EQ(v->members()[5].second.elements()[0].compact(),
              R"({"mean_gain":0.08,"order":1,"se_gain":0.01,"selected":true,"sticky":true,"u":[0],"variance":0.3})");
    // Sorting reaches nested objects too: a path point starts with dropped here but with n_tables
    // in the text form.
    EXPECT_EQ(path.elements()[0].members()[0].first, "dropped");
}

TEST(PruneReportJson, BudgetAndRebalanceReports) {
    BoxBudgetReport box{0, 5, 5, 1, 1, false, {}, {}};
    EXPECT_EQ(*box_budget_report_json(box),
              R"({"max_boxes":0,"boxes_before":5,"boxes_after":5,"effects_before":1,"effects_after":1,)"
              R"("engaged":false,"dropped":[],"cascade_dropped":[]})");
    // With min_arity 3 the sample's table counts cover arity 3 and up: 3 + 1 = 4 before and 2 + 0
    // = 2 after. The triple is dropped directly and the quadruple containing it goes to the
    // cascade list.
    TableBudgetReport table{2, 3, 4, 2, {1, 1, 3, 1, 0, 0, 0, 0}, {1, 1, 2, 0, 0, 0, 0, 0}, true,
                            {FeatureSet{0, 1, 2}}, {FeatureSet{0, 1, 2, 3}}};
    EXPECT_EQ(*table_budget_report_json(table),
              R"({"max_tables":2,"min_arity":3,"tables_before":4,"tables_after":2,"arity_before":[1,1,3,1,0,0,0,0],)"
              R"("arity_after":[1,1,2,0,0,0,0,0],"engaged":true,"dropped":[[0,1,2]],"cascade_dropped":[[0,1,2,3]]})");
    // A default report stands for a rebalance that did not run: its holdout deviances are null,
    // not 0.0, which could be read as a real score.
    RebalanceReport none;
    EXPECT_EQ(*rebalance_report_json(none),
              R"({"adopted":false,"step":0.0,"supports":0,"excluded":[],"holdout_rows":0,)"
              R"("holdout_deviance_before":null,"holdout_deviance_after":null})");
    RebalanceReport ran{true, 1.0, 3, {FeatureSet{4}}, 120, 0.61, 0.6};
    EXPECT_EQ(*rebalance_report_json(ran),
              R"({"adopted":true,"step":1.0,"supports":3,"excluded":[[4]],"holdout_rows":120,)"
              R"("holdout_deviance_before":0.61,"holdout_deviance_after":0.6})");
    // Sorted keys put the deviance after the step ahead of the one before it, so readers must look
    // members up by name and not by position.
    EXPECT_EQ(rebalance_report_value(ran)->compact(),
              R"({"adopted":true,"excluded":[[4]],"holdout_deviance_after":0.6,"holdout_deviance_before":0.61,)"
              R"("holdout_rows":120,"step":1.0,"supports":3})");
    EXPECT_EQ(table_budget_report_value(table)->members().size(), 9u);
    EXPECT_EQ(box_budget_report_value(box)->members()[0].first, "boxes_after");
}

}  // namespace prune_report_json_test

/*
 * Pins the helper functions around the multiclass fit-and-prune pipeline without fitting a model.
 * The tests roughly follow a run: input shapes and labels are checked first, then the settings for
 * selection and fold fits are derived, then the result of a fold vote or a ranked path becomes a
 * selection outcome, and that outcome is written as the JSON report. Stage timing, the JSON reader
 * and the split of rows by fold are tested at the end. Inputs are small hand-made cases, so a
 * change in an error text, a key name or a rounding rule shows up directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/prune/multiclass_pipeline.hpp"
#include "core/serialize/json_parse.hpp"

namespace prune_multiclass_pipeline_test {

using namespace quorvel;

namespace {

// NaN differs from itself, so results that should be NaN are tested with std::isnan rather than by
// equality.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The inputs of one entry check, edited per case from a valid 10-row call.
struct Shape {
    std::size_t n_rows = 10;
    std::vector<std::size_t> columns{10, 10};
    std::optional<std::size_t> weight;
    std::vector<std::size_t> cats;
    std::optional<std::vector<std::int64_t>> fold_of;
    std::uint64_t k_folds = 0;
    std::optional<std::size_t> fold_es;
    std::vector<std::uint64_t> sel{1, 4};

    Result<std::vector<bool>> check() const {
        PipelineShape s;
        s.n_rows = n_rows;
        s.column_lengths = columns;
        s.weight_length = weight;
        s.cat_lengths = cats;
        // Only a present fold_of is passed on, and its presence is what selects the fold road. A
        // present but empty vector is a different input: it is refused for having length 0. The
        // span borrows this object's storage, which outlives the call below.
        if (fold_of) s.fold_of = std::span<const std::int64_t>(*fold_of);
        s.k_folds = k_folds;
        s.fold_es_holdout_length = fold_es;
        s.sel_rows = sel;
        return check_pipeline_shape(s);
    }
};

std::vector<std::int64_t> folds10() { return {0, 1, 2, 0, 1, 2, 0, 1, 2, 0}; }

PruneReport fold_report(std::vector<std::pair<FeatureSet, double>> gains) {
    PruneReport r;
    for (auto& [u, g] : gains) {
        PruneTableScore s;
        s.u = u;
        s.mean_gain = g;
        r.table_scores.push_back(s);
    }
    return r;
}

// A parse failure is recorded and a default value returned, so the caller goes on to its own
// checks instead of dereferencing an empty result.
JsonValue parsed(const std::string& text) {
    auto v = parse_json_value(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : JsonValue();
}

// Returns a pointer into o, or null when the key is absent. o must outlive the pointer; a
// temporary passed in lasts until the end of the full expression, which is enough for a chained
// call.
const JsonValue* member(const JsonValue& o, std::string_view key) {
    for (const auto& [k, v] : o.members())
        if (k == key) return &v;
    return nullptr;
}

// Keeps the stored order, so comparing with a sorted list also checks the sorting.
std::vector<std::string> keys_of(const JsonValue& o) {
    std::vector<std::string> out;
    for (const auto& [k, v] : o.members()) out.push_back(k);
    return out;
}

}  // namespace

TEST(MulticlassPipelineEntry, RefusesEachBadShapeWithItsText) {
    struct Case {
        const char* name;
        Shape shape;
        ErrorKind kind;
        std::string text;
    };
    // Each case starts from a fresh valid Shape and edits it, so no edit leaks into the next case.
    auto with = [](auto edit) {
        Shape s;
        edit(s);
        return s;
    };
    // Some cases carry two faults and so fix which one is reported. With no rows the selection is
    // empty too, but the row message wins. {0, 0} gets the mask hint even with two entries, while
    // {3, 3} gets the plain text because 3 cannot come from a mask.
    const Case cases[] = {
        {"no rows", with([](Shape& s) { s.n_rows = 0, s.columns = {0}, s.sel = {}; }), ErrorKind::InvalidInput,
         "multiclass fit-and-prune requires at least one row"},
        {"column", with([](Shape& s) { s.columns = {10, 9}; }), ErrorKind::ShapeMismatch,
         "x column 1 len 9 != y len 10"},
        {"weight", with([](Shape& s) { s.weight = 11; }), ErrorKind::ShapeMismatch, "weight len 11 != y len 10"},
        {"cat", with([](Shape& s) { s.cats = {10, 3}; }), ErrorKind::ShapeMismatch,
         "categorical column 1 len 3 != y len 10"},
        {"empty sel", with([](Shape& s) { s.sel = {}; }), ErrorKind::InvalidInput,
         "selection rows must be non-empty and leave training data (got 0 of 10)"},
        {"all sel", with([](Shape& s) { s.sel = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}; }), ErrorKind::InvalidInput,
         "selection rows must be non-empty and leave training data (got 10 of 10)"},
        {"fold len", with([](Shape& s) { s.fold_of = std::vector<std::int64_t>{}, s.k_folds = 3; }),
         ErrorKind::ShapeMismatch, "fold_of len 0 != n_rows 10"},
        // k_folds is refused before any fold id is looked at.
        {"k_folds", with([](Shape& s) { s.fold_of = std::vector<std::int64_t>(10, -1); }), ErrorKind::InvalidInput,
         "k_folds must be >= 2 for CV selection, got 0"},
        {"fold -1", with([](Shape& s) { s.fold_of = folds10(), (*s.fold_of)[4] = -1, s.k_folds = 3; }),
         ErrorKind::InvalidInput,
         "fold_of values must be in 0..k_folds (3); an out-of-range value matches no fold id and would silently "
         "train on every fold, held out by none"},
        {"fold k", with([](Shape& s) { s.fold_of = folds10(), (*s.fold_of)[9] = 3, s.k_folds = 3; }),
         ErrorKind::InvalidInput,
         "fold_of values must be in 0..k_folds (3); an out-of-range value matches no fold id and would silently "
         "train on every fold, held out by none"},
        {"fold es", with([](Shape& s) { s.fold_of = folds10(), s.k_folds = 3, s.fold_es = 9; }),
         ErrorKind::ShapeMismatch, "fold_es_holdout len 9 != n_rows 10"},
        {"sel range", with([](Shape& s) { s.sel = {2, 10}; }), ErrorKind::InvalidInput,
         "selection row 10 out of range for 10 rows"},
        {"sel repeat", with([](Shape& s) { s.sel = {3, 3}; }), ErrorKind::InvalidInput,
         "selection row 3 appears more than once"},
        // A boolean mask as long as the rows is named as one, before the count
        // of selection rows is looked at.
        {"sel mask", with([](Shape& s) { s.sel = {0, 1, 1, 0, 0, 0, 0, 1, 0, 0}; }), ErrorKind::InvalidInput,
         "selection row 1 appears more than once; sel_rows holds only 0s and 1s, so it looks like a boolean mask: "
         "pass the row indices numpy.flatnonzero(mask) instead"},
        {"fold sel mask", with([](Shape& s) { s.fold_of = folds10(), s.k_folds = 3, s.sel = {0, 0}; }),
         ErrorKind::InvalidInput,
         "selection row 0 appears more than once; sel_rows holds only 0s and 1s, so it looks like a boolean mask: "
         "pass the row indices numpy.flatnonzero(mask) instead"},
        // On the fold road the selection rows are still checked entry by entry.
        {"fold sel repeat", with([](Shape& s) { s.fold_of = folds10(), s.k_folds = 3, s.sel = {3, 3}; }),
         ErrorKind::InvalidInput, "selection row 3 appears more than once"},
    };
    for (const Case& c : cases) {
        auto r = c.shape.check();
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
        EXPECT_EQ(r.error().text, c.text) << c.name;
    }
}

TEST(MulticlassPipelineEntry, BuildsTheSelectionMask) {
    auto mask = Shape{}.check();
    ASSERT_TRUE(mask.has_value());
    EXPECT_EQ(*mask, (std::vector<bool>{false, true, false, false, true, false, false, false, false, false}));
    // The fold road takes no selection rows, and all of them too; the
    // fold_es_holdout length is only checked there.
    for (std::vector<std::uint64_t> sel : {std::vector<std::uint64_t>{}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}) {
        // Both lists would be refused without fold ids, since one holds nothing out and the other
        // leaves no training rows.
        Shape s;
        s.fold_of = folds10();
        s.k_folds = 3;
        s.sel = sel;
        EXPECT_TRUE(s.check().has_value());
    }
    Shape s;
    s.fold_es = 3;
    EXPECT_TRUE(s.check().has_value());
}

TEST(MulticlassPipelineEntry, ClassIdsFollowTheLabelRule) {
    // -0.0 compares equal to 0.0 and becomes class 0.
    auto ok = multiclass_class_ids(std::vector<float>{0.0f, -0.0f, 2.0f, 1.0f}, 3);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, (std::vector<std::uint32_t>{0, 0, 2, 1}));
    struct Case {
        float bad;
        std::string text;
    };
    const Case cases[] = {
        {2.5f, "multiclass label[1] must be an integer in 0..3, got 2.5"},
        {-1.0f, "multiclass label[1] must be an integer in 0..3, got -1"},
        {std::numeric_limits<float>::quiet_NaN(), "multiclass label[1] must be an integer in 0..3, got NaN"},
        {3.0f, "multiclass label[1] must be an integer in 0..3, got 3"},
        {std::numeric_limits<float>::infinity(), "multiclass label[1] must be an integer in 0..3, got inf"},
    };
    for (const Case& c : cases) {
        // The 7 at index 2 is out of range as well, so an answer naming index 1 shows that the
        // first bad label is the one reported.
        auto r = multiclass_class_ids(std::vector<float>{1.0f, c.bad, 7.0f}, 3);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
        EXPECT_EQ(r.error().text, c.text);
    }
}

TEST(MulticlassPipelineSettings, FoldTreeCap) {
    struct Case {
        std::uint32_t n_trees;
        std::uint64_t deploy_trees, bags;
        std::uint32_t want;
    };
    // The results follow min(n_trees, max(64, 2 * ceil(deploy_trees / bags))), with 0 bags taken
    // as 1. For 101 trees in 2 bags that is 2 * 51 = 102. At 2^31 trees a bag the doubled count no
    // longer fits in 32 bits and n_trees is returned as it is; one tree less doubles to
    // 4294967294, which still fits.
    const Case cases[] = {
        {1000, 100, 4, 64},   // 25 trees a bag: the floor of 64
        {1000, 400, 1, 800},  // twice the deploy size
        {500, 400, 1, 500},   // never above the booster's own count
        {1000, 0, 1, 64},     // an empty deploy model still allows the floor
        {1000, 101, 2, 102},  // ceil(101 / 2) = 51
        {1000, 300, 0, 600},  // 0 bags read as 1
        {1000, std::uint64_t{1} << 31, 1, 1000},           // too many trees a bag: unchanged
        {1000, (std::uint64_t{1} << 31) - 1, 1, 1000},     // exactly the limit: capped by n_trees
        {50, 10, 1, 50},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fold_tree_cap(c.n_trees, c.deploy_trees, c.bags), c.want) << c.deploy_trees << "/" << c.bags;
}

TEST(MulticlassPipelineSettings, SelectionAndFoldFitsReplaceTheEnsemble) {
    Config bagged;
    bagged.n_trees = 1000;
    EnsembleSpec::OuterBag own;
    own.n_bags = 4;
    own.bag_subsample = 0.7f;
    own.cell_refit = CellRefit{};
    bagged.booster.ensemble.kind = own;
    Config single;

    // 0 and 1 both mean a single fit, so the booster's own four bags are switched off rather than
    // kept.
    for (std::uint16_t b : {0, 1}) EXPECT_TRUE(selection_fit_config(bagged, b).booster.ensemble.is_off()) << b;
    // The bag count is replaced and the subsample 0.7 carried over, while the cell refit is
    // dropped. With no bags of its own, the single booster falls back to a subsample of 1.
    const Config three = selection_fit_config(bagged, 3);
    ASSERT_NE(three.booster.ensemble.outer_bag(), nullptr);
    EXPECT_EQ(three.booster.ensemble.outer_bag()->n_bags, 3);
    EXPECT_EQ(three.booster.ensemble.outer_bag()->bag_subsample, 0.7f);
    EXPECT_FALSE(three.booster.ensemble.outer_bag()->cell_refit.has_value());
    EXPECT_EQ(selection_fit_config(single, 3).booster.ensemble.outer_bag()->bag_subsample, 1.0f);

    // The booster's own bag count sizes the cap, not the selection's.
    const Config fold = fold_fit_config(three, bagged, 100, std::nullopt);
    // 100 trees in 4 bags make 25 a bag, and twice that is lifted to the floor of 64. The
    // selection's 3 bags would have given 2 * 34 = 68.
    EXPECT_EQ(fold.n_trees, 64u);
    EXPECT_EQ(fold.early_stopping_rounds, bagged.early_stopping_rounds);
    // 400 trees without bags allow 800, and a given patience of 7 replaces the booster's
    // early-stopping rounds; nullopt above leaves them alone.
    const Config patient = fold_fit_config(selection_fit_config(single, 1), single, 400, 7u);
    EXPECT_EQ(patient.n_trees, 800u);
    EXPECT_EQ(patient.early_stopping_rounds, 7u);
}

TEST(MulticlassPipelineOutcome, FoldVoteScoresEveryRealizedSupport) {
    const FeatureSet a{0}, b{1}, ab{0, 1}, bc{1, 2};
    // Each pair is a support and its variance; the outcome's scores keep this order, so
    // table_scores[1] is b.
    const std::vector<std::pair<FeatureSet, double>> realized{{a, 5.0}, {b, 4.0}, {ab, 2.0}, {bc, 1.0}};
    // Fold 1 produced no report; ab scored twice, bc once, b never.
    const std::vector<std::optional<PruneReport>> folds{fold_report({{a, 1.0}, {ab, 0.5}, {bc, -0.2}}), std::nullopt,
                                                        fold_report({{a, 3.0}, {ab, 1.5}})};
    PruneSelection sel;
    sel.keep = {{0}, {0, 1}};
    // The report text has its keys out of order and ends in whitespace. Both are accepted, and the
    // stored selection prints with sorted keys.
    sel.report = "{\"b\":1,\"a\":[true,null]} \r\n\t";
    auto out = fold_vote_outcome(realized, folds, sel, false);
    ASSERT_TRUE(out.has_value()) << out.error().text;
    const PruneReport& r = out->report;
    EXPECT_EQ(out->selector, KeepSelector::CvFoldVote);
    EXPECT_EQ(r.kept, (std::vector<FeatureSet>{a, ab}));
    EXPECT_EQ(r.dropped, (std::vector<FeatureSet>{b, bc}));
    EXPECT_EQ(r.effective_order, 2);
    EXPECT_TRUE(r.path.empty());
    // The vote has no walk to report, so path is empty and the difference from the full model is
    // NaN rather than 0.
    EXPECT_TRUE(std::isnan(r.delta_vs_full));
    ASSERT_EQ(r.table_scores.size(), 4u);
    // Only folds that scored the support enter the mean: (1 + 3) / 2 = 2, where counting the
    // missing fold as 0 would give 4 / 3.
    EXPECT_DOUBLE_EQ(r.table_scores[0].mean_gain, 2.0);
    EXPECT_DOUBLE_EQ(r.table_scores[0].se_gain, 1.0);  // sqrt((2 / 1) / 2)
    EXPECT_TRUE(r.table_scores[0].sticky && r.table_scores[0].selected);
    EXPECT_EQ(r.table_scores[1].mean_gain, 0.0);  // b: never scored
    // No score and a single score both leave the standard error undefined, as it divides by the
    // count minus one. A 0 would read as a certain result.
    EXPECT_TRUE(std::isnan(r.table_scores[1].se_gain));
    EXPECT_FALSE(r.table_scores[1].selected);
    EXPECT_EQ(r.table_scores[2].order, 2);
    EXPECT_FALSE(r.table_scores[2].sticky);
    EXPECT_DOUBLE_EQ(r.table_scores[3].mean_gain, -0.2);  // bc: one fold
    EXPECT_TRUE(std::isnan(r.table_scores[3].se_gain));
    EXPECT_EQ(r.table_scores[3].variance, 1.0);
    ASSERT_TRUE(out->selection.has_value());
    EXPECT_EQ(out->selection->compact(), "{\"a\":[true,null],\"b\":1}");

    // The last argument makes main effects prunable, so a loses its sticky flag.
    EXPECT_TRUE(fold_vote_outcome(realized, folds, sel, true)->report.table_scores[0].sticky == false);
    sel.report = "{\"a\":1} x";
    auto bad = fold_vote_outcome(realized, folds, sel, false);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, ErrorKind::Serialization);
    // rfind with start 0 matches at the very beginning or not at all, so this tests the prefix and
    // leaves the parser's own detail open.
    EXPECT_EQ(bad.error().text.rfind("could not parse selection report: ", 0), 0u) << bad.error().text;
}

TEST(MulticlassPipelineOutcome, RankedPathKeepsItsScreenedSets) {
    const FeatureSet a{0}, b{1}, ab{0, 1}, bc{1, 2};
    const std::vector<std::pair<FeatureSet, double>> realized{{a, 50.0}, {b, 40.0}, {ab, 9.0}, {bc, 1.0}};
    RankedPathResult ranked;
    ranked.keep = {a, b, ab, bc};
    ranked.report.sizes = {0, 2};
    // The NaN entry has to come out as null, since JSON has no NaN.
    ranked.report.oob_deviance = {1.5, kNaN};
    ranked.report.best = 1;
    ranked.report.oob_rows = 600;
    // The variances add up to 100, so they read as percentages. A share of 0 screens nothing; at
    // 0.05 the bound is 5, which ab passes with 9 and bc misses with 1.
    for (const double share : {0.0, 0.05}) {
        const SelectionOutcome out = ranked_path_outcome(realized, ranked, false, share);
        EXPECT_EQ(out.selector, KeepSelector::RankedPath);
        // Holds in both rounds: a set screened out for its low share is listed under
        // dropped_low_share, not in the report's dropped list.
        EXPECT_TRUE(out.report.dropped.empty());
        EXPECT_EQ(out.report.delta_vs_full, 0.0);
        ASSERT_EQ(out.report.table_scores.size(), 4u);
        // No fold gains exist here, so the variance stands in as the gain and the error is 0.
        EXPECT_EQ(out.report.table_scores[2].mean_gain, 9.0);
        EXPECT_EQ(out.report.table_scores[2].variance, 9.0);
        EXPECT_EQ(out.report.table_scores[2].se_gain, 0.0);
        ASSERT_TRUE(out.selection.has_value());
        const JsonValue* low = member(*out.selection, "dropped_low_share");
        ASSERT_NE(low, nullptr);
        if (share == 0.0) {
            EXPECT_EQ(out.report.kept, ranked.keep);
            EXPECT_TRUE(low->elements().empty());
            EXPECT_EQ(out.selection->compact(),
                      "{\"best\":1,\"dropped_low_share\":[],\"min_variance_share\":0.0,\"oob_deviance\":[1.5,null],"
                      "\"oob_rows\":600,\"sizes\":[0,2]}");
        } else {
            // bc holds 1% of the variance: screened out, and out of the report's selected flags.
            EXPECT_EQ(out.report.kept, (std::vector<FeatureSet>{a, b, ab}));
            EXPECT_EQ(low->compact(), "[[1,2]]");
            EXPECT_FALSE(out.report.table_scores[3].selected);
            EXPECT_EQ(out.report.effective_order, 2);
        }
    }
}

TEST(MulticlassPipelineReport, KeysFollowTheRunAndAreSorted) {
    SelectionOutcome split;
    split.report.kept = {FeatureSet{0}};
    split.report.path.push_back(PrunePoint{});
    split.report.delta_vs_full = 0.25;
    MultiClassModel deploy;
    deploy.classes.resize(2);
    BagFitReport bag;
    bag.eval_deviance_history = {0.9, 0.8};
    bag.stop_reason = 3;
    bag.trees_kept = 7;
    bag.rounds_trained = 9;
    deploy.classes[0].fit_reports = std::vector<BagFitReport>{bag};
    // The budget reports are passed in both runs. With the budgets at 0 their keys stay out of the
    // output; the second run sets 10 and 3, and the keys appear.
    BoxBudgetReport box;
    TableBudgetReport table;

    // The inputs hold pointers to the locals above, so a later change to deploy is seen by the
    // next call.
    PipelineReportInputs in;
    in.outcome = &split;
    in.box = &box;
    in.table = &table;
    in.deploy = &deploy;
    const JsonValue plain = parsed(*pipeline_report_json(in));
    EXPECT_EQ(keys_of(plain),
              (std::vector<std::string>{"cv_folds", "delta_vs_full", "dropped", "effective_order", "fit_report", "kept",
                                        "main_effect_policy", "path", "selector", "table_scores"}));
    EXPECT_EQ(member(plain, "selector")->compact(), "\"single_split_walk\"");
    EXPECT_EQ(member(plain, "main_effect_policy")->compact(), "\"sticky\"");
    EXPECT_EQ(member(plain, "cv_folds")->compact(), "0");
    EXPECT_EQ(member(plain, "fit_report")->compact(),
              "[{\"eval_deviance\":[0.9,0.8],\"reason\":\"callback\",\"rounds_trained\":9,\"trees_kept\":7}]");
    EXPECT_EQ(member(plain, "path")->compact(),
              "[{\"dropped\":null,\"mean_deviance\":0.0,\"n_boxes\":0,\"n_tables\":0,"
              "\"n_tables_by_arity\":[0,0,0,0,0,0,0,0],\"se\":0.0}]");

    // The fold vote with everything switched on.
    SelectionOutcome vote;
    vote.selector = KeepSelector::CvFoldVote;
    vote.report.delta_vs_full = kNaN;
    vote.selection = parsed("{\"z\":1,\"a\":2}");
    // A default refit report counts as declined. With no supports and none blocked, its coverage
    // is 1.0 and not 0 / 0.
    deploy.cell_refit_report = CellRefitReport{};
    RebalanceReport rebalance;
    std::vector<BandingReport> bands(2);
    in.outcome = &vote;
    in.fold_of_given = true;
    in.k_folds = 5;
    in.prune_main_effects = true;
    in.rebalance = &rebalance;
    in.banded = true;
    in.banding = bands;
    in.box_budget = 10;
    in.table_budget = 3;
    const std::string text = *pipeline_report_json(in);
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
    const JsonValue full = parsed(text);
    EXPECT_EQ(keys_of(full),
              (std::vector<std::string>{"banding", "box_budget", "cell_refit", "cv_folds", "delta_vs_full", "dropped",
                                        "effective_order", "fit_report", "kept", "main_effect_policy", "path",
                                        "rebalance", "selection", "selector", "table_budget", "table_scores"}));
    EXPECT_EQ(member(full, "delta_vs_full")->kind(), JsonValue::Kind::Null);
    EXPECT_EQ(member(full, "path")->compact(), "[]");
    EXPECT_EQ(member(full, "cv_folds")->compact(), "5");
    EXPECT_EQ(member(full, "selection")->compact(), "{\"a\":2,\"z\":1}");
    EXPECT_EQ(member(full, "main_effect_policy")->compact(), "\"prunable\"");
    EXPECT_EQ(member(full, "banding")->elements().size(), 2u);
    EXPECT_EQ(member(full, "cell_refit")->compact(),
              "{\"declined\":true,\"guard_rows\":0,\"lambda\":0.0,\"n_blocked\":0,\"n_rejected\":0,\"n_supports\":0,"
              "\"reachable_coverage\":1.0}");

    // The ranked path names itself even with fold ids given.
    SelectionOutcome path = vote;
    path.selector = KeepSelector::RankedPath;
    in.outcome = &path;
    const JsonValue ranked = parsed(*pipeline_report_json(in));
    EXPECT_EQ(member(ranked, "selector")->compact(), "\"ranked_path\"");
    EXPECT_EQ(member(ranked, "cv_folds")->compact(), "5");
}

// "deployed" is read off the returned model's class banks (dense and
// factored), ascending, whatever the selection kept.
TEST(MulticlassPipelineReport, DeployedListsTheSupportsTheModelHolds) {
    SelectionOutcome split;
    // {0, 1, 2} is kept by the selection but held by no class, so it must appear in kept and not
    // in deployed.
    split.report.kept = {FeatureSet{0}, FeatureSet{2}, FeatureSet{0, 1, 2}};
    MultiClassTableModel model;
    model.classes.resize(2);
    const auto table = [](TableModel& m, FeatureSet u) {
        EffectTable t;
        t.u = std::move(u);
        m.bank.tables.push_back(std::move(t));
    };
    // Added out of order and with {0} in both classes: the output is sorted and names it once. {0,
    // 1} comes before {2}, so the order goes by feature index and not by size.
    table(model.classes[0], FeatureSet{2});
    table(model.classes[0], FeatureSet{0});
    table(model.classes[1], FeatureSet{0});
    FactoredEffect boxes;
    boxes.u = FeatureSet{0, 1};
    model.classes[1].bank.factored.push_back(boxes);
    PipelineReportInputs in;
    in.outcome = &split;
    in.deployed = &model;
    const JsonValue o = parsed(*pipeline_report_json(in));
    EXPECT_EQ(member(o, "kept")->compact(), "[[0],[2],[0,1,2]]");
    EXPECT_EQ(member(o, "deployed")->compact(), "[[0],[0,1],[2]]");
    // A model without classes still writes the key, with an empty list.
    model.classes.clear();
    EXPECT_EQ(member(parsed(*pipeline_report_json(in)), "deployed")->compact(), "[]");
}

TEST(MulticlassPipelineReport, CellRefitCoverageAndDecline) {
    SelectionOutcome split;
    MultiClassModel deploy;
    CellRefitReport c;
    c.lambda = 0.5;
    c.n_supports = 3;
    // Coverage is n_supports over n_supports plus n_blocked, here 3 / (3 + 1) = 0.75.
    c.n_blocked = 1;
    deploy.cell_refit_report = c;
    PipelineReportInputs in;
    in.outcome = &split;
    in.deploy = &deploy;
    const JsonValue o = parsed(*pipeline_report_json(in));
    EXPECT_EQ(member(o, "cell_refit")->compact(),
              "{\"declined\":false,\"guard_rows\":0,\"lambda\":0.5,\"n_blocked\":1,\"n_rejected\":0,\"n_supports\":3,"
              "\"reachable_coverage\":0.75}");
    // A NaN lambda is printed as null but does not count as a decline.
    c.lambda = kNaN;
    deploy.cell_refit_report = c;
    const JsonValue nan = parsed(*pipeline_report_json(in));
    EXPECT_EQ(member(*member(nan, "cell_refit"), "declined")->compact(), "false");
    EXPECT_EQ(member(*member(nan, "cell_refit"), "lambda")->kind(), JsonValue::Kind::Null);
}

TEST(MulticlassPipelineTiming, StageLines) {
    using std::chrono::nanoseconds;
    EXPECT_EQ(mc_stage_line("deploy_fit", nanoseconds(1'234'000'000)), "[mc-prune] deploy_fit 1.23s\n");
    // A negative duration is shown as zero; formatted directly it would print as -0.00.
    EXPECT_EQ(mc_stage_line("banding", nanoseconds(-5)), "[mc-prune] banding 0.00s\n");
    EXPECT_EQ(mc_stage_line("fold_fit", nanoseconds(61'005'000'000)), "[mc-prune] fold_fit 61.01s\n");

    // Present but empty switches the lines on; a failed stage still prints.
    ASSERT_EQ(setenv("QUORVEL_PROFILE", "", 1), 0);
    ::testing::internal::CaptureStderr();
    const Status st = mc_stage("keepset_apply", []() -> Status { return err_internal("boom"); });
    const std::string on = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(st.has_value());
    // The elapsed time varies between runs, so just the fixed start of the line is compared.
    EXPECT_EQ(on.rfind("[mc-prune] keepset_apply ", 0), 0u) << on;
    // The environment belongs to the whole process, so the variable is removed here, before the
    // silent case and the tests that follow.
    ASSERT_EQ(unsetenv("QUORVEL_PROFILE"), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(mc_stage("banding", [] { return 3; }), 3);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(JsonParse, ReadsValuesBackAndRefusesJunk) {
    auto v = parse_json_value(" {\"b\":[1,-2,2.5e3,\"x\\n\"],\"a\":{\"t\":true,\"f\":false,\"n\":null}}\n");
    ASSERT_TRUE(v.has_value()) << v.error().text;
    // Keys come back sorted, and -2 prints as -2.0 while 1 stays an integer.
    EXPECT_EQ(v->compact(), "{\"a\":{\"f\":false,\"n\":null,\"t\":true},\"b\":[1,-2.0,2500.0,\"x\\n\"]}");
    // Covers empty input, an unclosed object, a trailing comma, text after a complete value and
    // literals cut short.
    for (const char* bad : {"", "{", "[1,]", "{\"a\":1} 2", "nul", "tru"}) {
        auto r = parse_json_value(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().kind, ErrorKind::Serialization) << bad;
    }
}

TEST(FoldSplit, HeldAndTrainingRowsAscending) {
    const std::vector<std::int64_t> fold_of{2, 0, 1, 0, 2};
    const FoldSplit zero = split_fold_rows(fold_of, 0);
    // Rows 1 and 3 carry id 0 and are held out; the others train, both lists in row order.
    EXPECT_EQ(zero.held, (std::vector<std::size_t>{1, 3}));
    EXPECT_EQ(zero.train, (std::vector<std::size_t>{0, 2, 4}));
    // A fold id no row carries holds nothing out.
    EXPECT_TRUE(split_fold_rows(fold_of, 3).held.empty());
}

}  // namespace prune_multiclass_pipeline_test

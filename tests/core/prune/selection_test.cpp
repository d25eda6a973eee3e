/*
 * Checks how the pruning reports of several cross-validation folds are merged into one list of
 * supports to keep, along with a JSON report explaining the choice. Supports first pass a legacy
 * rule on kept and positive rates; with a finite drop_z, an evidence rule may then admit more up
 * to a budget. A cascade removes supports whose parts failed, and a closure adds back missing main
 * effects. The helpers build fold reports, run the merge and cut single values out of the report
 * text, so the tests can compare each stage separately.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/prune/selection.hpp"
#include "core/serialize/json.hpp"

namespace prune_selection_test {

using namespace quorvel;

namespace {

PruneTableScore score(FeatureSet u, double gain, bool selected = false) {
    PruneTableScore s;
    // The order has to be read before u is moved from on the next line. Fields not set here keep
    // their defaults, which the expected reports show as 0.0 and false.
    s.order = static_cast<std::uint8_t>(u.order());
    s.u = std::move(u);
    s.mean_gain = gain;
    s.selected = selected;
    return s;
}

// One fold's report: the supports it kept and its table scores.
std::optional<PruneReport> fold(std::vector<FeatureSet> kept, std::vector<PruneTableScore> scores) {
    PruneReport r;
    r.kept = std::move(kept);
    r.table_scores = std::move(scores);
    return r;
}

using Ids = std::vector<std::vector<std::uint32_t>>;

PruneSelection select(const Ids& full, const std::vector<std::optional<PruneReport>>& reports,
                      SelectionSettings settings = {}) {
    auto r = aggregate_prune_selection(full, reports, settings);
    EXPECT_TRUE(r) << r.error().render();
    // On an error the expectation above has already failed the test; returning an empty selection
    // avoids dereferencing a result that holds no value.
    return r ? *r : PruneSelection{};
}

// The text of one key's value in the compact report.
std::string field(const std::string& report, const std::string& key) {
    // The opening quote is part of the tag, so looking for table_scores does not stop at
    // fold_table_scores. The first match wins, which matters for keys that also occur in nested
    // objects.
    const std::string tag = "\"" + key + "\":";
    const std::size_t at = report.find(tag);
    if (at == std::string::npos) return "<absent>";
    std::size_t end = at + tag.size(), depth = 0;
    for (; end < report.size(); ++end) {
        const char c = report[end];
        if (c == '[' || c == '{') ++depth;
        // A closing bracket at depth 0 belongs to the enclosing object and ends the value; the
        // unsigned depth wraps there, but the loop is left at once. For [[0,1]], the depth goes 1,
        // 2, 1, 0, and the comma after it stops the scan.
        if ((c == ']' || c == '}') && depth-- == 0) break;
        if (c == ',' && depth == 0) break;
    }
    return report.substr(at + tag.size(), end - at - tag.size());
}

}  // namespace

TEST(PruneSelection, LegacyRulePassesThroughThePositiveRate) {
    const FeatureSet pair{0, 1};
    // The pair is kept by one fold in three but gains in two of three, so its kept rate is 1/3 and
    // its positive rate 2/3. The fourth fold has no report and must not enter the denominators,
    // hence cv_folds 3.
    const std::vector<std::optional<PruneReport>> reports{
        fold({FeatureSet{0}, pair}, {score(pair, 0.5, true)}), fold({FeatureSet{0}}, {score(pair, -0.25)}),
        fold({FeatureSet{0}}, {score(pair, 0.5)}), std::nullopt};
    SelectionSettings settings;
    settings.drop_z = 1.0;
    const PruneSelection s = select({{1, 0}, {0}, {1}}, reports, settings);
    // The ids {1,0} come back sorted, and the list is in lexicographic order, not by size. {1} was
    // kept by no fold and stays only because main effects are sticky by default.
    EXPECT_EQ(s.keep, (Ids{{0}, {0, 1}, {1}}));
    EXPECT_EQ(field(s.report, "cv_folds"), "3");
    EXPECT_EQ(field(s.report, "table_scores"),
              "[{\"kept_rate\":1.0,\"mean_gain\":0.0,\"order\":1,\"positive_rate\":0.0,\"selected\":true,\"sticky\":"
              "true,\"u\":[0]},{\"kept_rate\":0.3333333333333333,\"mean_gain\":0.25,\"order\":2,\"positive_rate\":"
              "0.6666666666666666,\"selected\":true,\"sticky\":false,\"u\":[0,1]},{\"kept_rate\":0.0,\"mean_gain\":"
              "0.0,\"order\":1,\"positive_rate\":0.0,\"selected\":true,\"sticky\":true,\"u\":[1]}]");
    // The mean is (0.5 - 0.25 + 0.5) / 3 = 0.25. The squared deviations sum to 0.375, so the
    // standard error is sqrt(0.375 / 2 / 3) = 0.25 and t is 1. Main effects have no scores and do
    // not appear.
    EXPECT_EQ(field(s.report, "evidence_scores"),
              "[{\"evidence_keep\":true,\"gain_n\":3,\"legacy_keep\":true,\"mean_gain\":0.25,\"se_gain\":0.25,\"t\":"
              "1.0,\"u\":[0,1]}]");
    // The pair already passed the legacy rule, so the evidence rule has no candidate left to add.
    EXPECT_EQ(field(s.report, "evidence_candidates"), "0");
    EXPECT_EQ(field(s.report, "legacy_selected"), "3");
    // One entry per scored support and fold, in fold order. The fold_selected flag is the fold's
    // own decision, so the third entry stays false despite its positive gain.
    EXPECT_EQ(field(s.report, "fold_table_scores"),
              "[{\"fold_selected\":true,\"mean_gain\":0.5,\"order\":2,\"se_gain\":0.0,\"sticky\":false,\"u\":[0,1],"
              "\"variance\":0.0},{\"fold_selected\":false,\"mean_gain\":-0.25,\"order\":2,\"se_gain\":0.0,\"sticky\":"
              "false,\"u\":[0,1],\"variance\":0.0},{\"fold_selected\":false,\"mean_gain\":0.5,\"order\":2,\"se_gain\":"
              "0.0,\"sticky\":false,\"u\":[0,1],\"variance\":0.0}]");
    // Keys in byte order, compact.
    EXPECT_EQ(s.report.find(' '), std::string::npos);
    EXPECT_LT(s.report.find("\"cascade_removed\""), s.report.find("\"closure_added\""));
    EXPECT_EQ(field(s.report, "selector"), "\"heldout_contribution_stability\"");
    EXPECT_EQ(field(s.report, "main_effect_policy"), "\"sticky\"");
}

TEST(PruneSelection, EvidenceRuleAdmitsCandidatesUpToTheBudget) {
    const FeatureSet a{0, 1}, b{0, 2}, c{1, 2};
    // a: gains 1/2, -3/4 (mean -1/8, se 5/8, t -0.2), kept by the evidence rule;
    // b: the same mean; c: clearly negative, dropped.
    const std::vector<std::optional<PruneReport>> reports{
        fold({}, {score(a, 0.5), score(b, 0.5), score(c, -1.0)}),
        fold({}, {score(a, -0.75), score(b, -0.75), score(c, -1.0)})};
    SelectionSettings settings;
    settings.drop_z = 1.0;
    // The three sticky main effects use up three of the four places, leaving one for two equally
    // good candidates.
    settings.keep_budget = 4;
    const Ids full{{0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}};
    const PruneSelection s = select(full, reports, settings);
    // Equal gains: the ids decide, so {0,1} is admitted and {0,2} is left out.
    EXPECT_EQ(s.keep, (Ids{{0}, {0, 1}, {1}, {2}}));
    EXPECT_EQ(field(s.report, "evidence_admitted"), "[[0,1]]");
    EXPECT_EQ(field(s.report, "evidence_candidates"), "2");
    EXPECT_EQ(field(s.report, "evidence_budget"), "4");
    EXPECT_EQ(field(s.report, "evidence_budget_bound"), "true");
    const std::string ev = field(s.report, "evidence_scores");
    EXPECT_NE(ev.find("{\"evidence_keep\":true,\"gain_n\":2,\"legacy_keep\":false,\"mean_gain\":-0.125,\"se_gain\":"
                      "0.625,\"t\":-0.2,\"u\":[0,1]}"),
              std::string::npos);
    // Both gains are -1, so the standard error is 0 and t cannot be computed: it prints as null
    // and the support is not kept.
    EXPECT_NE(ev.find("{\"evidence_keep\":false,\"gain_n\":2,\"legacy_keep\":false,\"mean_gain\":-1.0,\"se_gain\":"
                      "0.0,\"t\":null,\"u\":[1,2]}"),
              std::string::npos);
    // Budget 0 (or below the legacy selection) admits nothing.
    settings.keep_budget = 0;
    const PruneSelection none = select(full, reports, settings);
    EXPECT_EQ(none.keep, (Ids{{0}, {1}, {2}}));
    // The reported budget is raised to the size of the legacy selection: a budget below it never
    // removes supports that already passed.
    EXPECT_EQ(field(none.report, "evidence_budget"), "3");
    // Without z: no evidence at all.
    const PruneSelection legacy = select(full, reports);
    EXPECT_EQ(field(legacy.report, "drop_z"), "null");
    EXPECT_EQ(field(legacy.report, "evidence_scores"), "[]");
    EXPECT_EQ(field(legacy.report, "evidence_budget_bound"), "false");
}

TEST(PruneSelection, CascadeAndClosureKeepTheHierarchy) {
    const FeatureSet t{0, 1, 2}, q{0, 1, 2, 3}, p01{0, 1}, p02{0, 2};
    // The triple and the quadruple pass, but pair {1,2} does not: both go.
    const std::vector<std::optional<PruneReport>> reports{
        fold({t, q, p01, p02}, {score(t, 1.0), score(q, 1.0), score(p01, 1.0), score(p02, 1.0)})};
    SelectionSettings settings;
    // Without sticky main effects the singles must pass on their own. No fold kept or scored them,
    // so they can only return through the closure.
    settings.prune_main_effects = true;
    const PruneSelection s = select({{0}, {1}, {2}, {3}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}, {0, 1, 2, 3}}, reports,
                                    settings);
    // The cascade has to come before the closure: the other way round, the quadruple would still
    // be there to bring {3} back. The quadruple falls together with the triple it contains.
    EXPECT_EQ(field(s.report, "cascade_removed"), "[[0,1,2],[0,1,2,3]]");
    // The kept pairs bring their main effects back; {3} only came with the quadruple.
    EXPECT_EQ(field(s.report, "closure_added"), "[[0],[1],[2]]");
    // The missing main effects did not cost the pairs their place; they are added instead, and the
    // effective order is that of the largest support left.
    EXPECT_EQ(s.keep, (Ids{{0}, {0, 1}, {0, 2}, {1}, {2}}));
    EXPECT_EQ(field(s.report, "effective_order"), "2");
    EXPECT_EQ(field(s.report, "main_effect_policy"), "\"prunable\"");
}

TEST(PruneSelection, EmptyInputsAndNonFiniteSettings) {
    // No report: the sticky main effects alone, unsorted and repeated ids normalised.
    const PruneSelection sticky = select({{2, 1, 2}, {3}, {}, {3}}, {std::nullopt, std::nullopt});
    EXPECT_EQ(sticky.keep, Ids{{3}});
    EXPECT_EQ(field(sticky.report, "cv_folds"), "0");
    const PruneSelection empty = select({}, {});
    EXPECT_TRUE(empty.keep.empty());
    EXPECT_EQ(field(empty.report, "table_scores"), "[]");
    EXPECT_EQ(field(empty.report, "effective_order"), "0");
    SelectionSettings nan;
    // Non-finite settings have no JSON form and are reported as null. The pair has a perfect kept
    // rate of 1, yet a comparison with NaN is false, so it fails.
    nan.min_stability = std::nan("");
    nan.drop_z = INFINITY;
    const PruneSelection s = select({{0, 1}}, {fold({FeatureSet{0, 1}}, {score(FeatureSet{0, 1}, 1.0)})}, nan);
    EXPECT_EQ(field(s.report, "min_stability"), "null");
    EXPECT_EQ(field(s.report, "drop_z"), "null");
    EXPECT_TRUE(s.keep.empty());  // no support passes a NaN ratio test
}

}  // namespace prune_selection_test

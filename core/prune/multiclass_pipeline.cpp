/*
 * Checks the inputs of a multiclass fit-and-prune run, derives the settings of its helper fits,
 * and turns selection results into one JSON report, without fitting anything itself. Both outcome
 * builders fill a PruneReport inside a SelectionOutcome. The gain map reads that report's table
 * scores, and the JSON writer uses the whole report as its base object, adding members for the
 * stages that ran. No state is shared between calls; failures travel back as error results.
 */
#include "multiclass_pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "../serialize/json_parse.hpp"
#include "../serialize/json_record.hpp"
#include "../serialize/records_json.hpp"
#include "../banding/report_json.hpp"
#include "../format.hpp"
#include "multiclass_banks.hpp"
#include "path.hpp"
#include "report_json.hpp"
#include "screening.hpp"

namespace quorvel {

// ---------------------------------------------------------------------------
// Entry checks.

namespace {

// The length of y is the yardstick for the other inputs, so zero rows are refused before anything
// is compared with it.
Status check_row_lengths(const PipelineShape& s) {
    if (s.n_rows == 0) return err_invalid_input("multiclass fit-and-prune requires at least one row");
    for (std::size_t j = 0; j < s.column_lengths.size(); ++j)
        if (s.column_lengths[j] != s.n_rows)
            return err_shape("x column {} len {} != y len {}", j, s.column_lengths[j], s.n_rows);
    // Absent weights pass, but a weight vector that is present and empty is still compared and
    // refused.
    if (s.weight_length && *s.weight_length != s.n_rows)
        return err_shape("weight len {} != y len {}", *s.weight_length, s.n_rows);
    for (std::size_t j = 0; j < s.cat_lengths.size(); ++j)
        if (s.cat_lengths[j] != s.n_rows)
            return err_shape("categorical column {} len {} != y len {}", j, s.cat_lengths[j], s.n_rows);
    return {};
}

// The fold road: every row needs a fold id that some fold holds out, or it
// would train every fold and be judged by none.
Status check_fold_road(const PipelineShape& s) {
    // The dereference needs fold_of to be set; the caller branches on that before coming here.
    const std::span<const std::int64_t> fold_of = *s.fold_of;
    if (fold_of.size() != s.n_rows) return err_shape("fold_of len {} != n_rows {}", fold_of.size(), s.n_rows);
    // With one fold, holding it out would leave no rows to train on.
    if (s.k_folds < 2) return err_invalid_input("k_folds must be >= 2 for CV selection, got {}", s.k_folds);
    // The sign is tested before the cast to unsigned, so a negative id never reaches the
    // comparison as a huge number. With k_folds of 5, ids 0 to 4 pass and 5 is refused.
    for (const std::int64_t v : fold_of)
        if (v < 0 || static_cast<std::uint64_t>(v) >= s.k_folds)
            return err_invalid_input(
                "fold_of values must be in 0..k_folds ({}); an out-of-range value matches no fold id and would "
                "silently train on every fold, held out by none",
                s.k_folds);
    if (s.fold_es_holdout_length && *s.fold_es_holdout_length != s.n_rows)
        return err_shape("fold_es_holdout len {} != n_rows {}", *s.fold_es_holdout_length, s.n_rows);
    return {};
}

// An empty list gives a mask that is false throughout, which is what the fold road gets when no
// selection rows are given.
Result<std::vector<bool>> selection_mask(std::span<const std::uint64_t> sel_rows, std::size_t n_rows) {
    std::vector<bool> mask(n_rows, false);
    for (const std::uint64_t r : sel_rows) {
        // The range test comes before the marking, because r is a position in the mask.
        if (r >= n_rows) return err_invalid_input("selection row {} out of range for {} rows", r, n_rows);
        QM_TRY(mark_selection_row(mask, r, sel_rows));
    }
    return mask;
}

}  // namespace

// Lengths are checked first, then one of two roads: fold ids when they are given, otherwise an
// explicit list of selection rows. Row numbers passed alongside fold ids are still range-checked
// when the mask is built.
Result<std::vector<bool>> check_pipeline_shape(const PipelineShape& s) {
    QM_TRY(check_row_lengths(s));
    if (s.fold_of) {
        QM_TRY(check_fold_road(s));
    } else {
        // A boolean mask as long as the rows would otherwise be refused for
        // leaving no training data, which hides what went wrong.
        QM_TRY(refuse_row_mask(s.sel_rows));
        // For 10 rows the list may hold 1 to 9 entries. The count is taken from the list itself,
        // before the mask exists.
        if (s.sel_rows.empty() || s.sel_rows.size() >= s.n_rows)
            return err_invalid_input("selection rows must be non-empty and leave training data (got {} of {})",
                                     s.sel_rows.size(), s.n_rows);
    }
    return selection_mask(s.sel_rows, s.n_rows);
}

Result<std::vector<std::uint32_t>> multiclass_class_ids(std::span<const float> y, std::size_t n_classes) {
    std::vector<std::uint32_t> ids;
    ids.reserve(y.size());
    for (std::size_t i = 0; i < y.size(); ++i) {
        const float v = y[i];
        // -0.0 compares equal to 0 and passes; NaN fails every comparison.
        const bool ok = std::isfinite(v) && v >= 0.0f && std::trunc(v) == v &&
                        static_cast<double>(v) < static_cast<double>(n_classes);
        // The upper bound in the message is exclusive: with 3 classes, 2.0 passes while 3.0 and
        // 1.5 are refused. The bound is compared in double because float cannot hold every whole
        // number above 2^24.
        if (!ok) return err_invalid_input("multiclass label[{}] must be an integer in 0..{}, got {}", i, n_classes, v);
        ids.push_back(static_cast<std::uint32_t>(v));
    }
    return ids;
}

// ---------------------------------------------------------------------------
// Settings of the selection and fold fits.

Config selection_fit_config(const Config& booster, std::uint16_t sel_bags) {
    // Working on a copy keeps the booster's other settings, so the selection fit differs from it
    // in the ensemble kind alone.
    Config out = booster;
    if (sel_bags <= 1) {
        out.booster.ensemble.kind = EnsembleSpec::Off{};
        return out;
    }
    // The bag settings start from their defaults rather than from the booster's bag. Beyond the
    // count, the refit and the subsample set below, nothing of the booster's own bagging carries
    // over.
    EnsembleSpec::OuterBag bag;
    bag.n_bags = sel_bags;
    bag.cell_refit = std::nullopt;
    // A booster that does not bag has no subsample to lend, so the default stays.
    if (const EnsembleSpec::OuterBag* own = booster.booster.ensemble.outer_bag()) bag.bag_subsample = own->bag_subsample;
    out.booster.ensemble.kind = bag;
    return out;
}

std::uint32_t fold_tree_cap(std::uint32_t n_trees, std::uint64_t deploy_trees, std::uint64_t bags) {
    // Reading 0 bags as 1 keeps the division below defined.
    const std::uint64_t b = std::max<std::uint64_t>(bags, 1);
    // Rounding up through the remainder avoids adding b - 1 first, which could overflow for a huge
    // tree count.
    const std::uint64_t per_bag = deploy_trees / b + (deploy_trees % b != 0 ? 1 : 0);
    if (per_bag > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return n_trees;
    // 1000 trees over 8 bags give 125 per bag and a cap of 250. 100 trees over 8 bags give 13 per
    // bag, doubled to 26, so the floor of 64 applies.
    const std::uint64_t cap = std::max<std::uint64_t>(64, 2 * std::max<std::uint64_t>(1, per_bag));
    // The smaller value is at most n_trees, so the narrowing loses nothing, and the cap can lower
    // the configured count but not raise it.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(n_trees, cap));
}

Config fold_fit_config(const Config& selection, const Config& booster, std::uint64_t deploy_trees,
                       std::optional<std::uint32_t> fold_es_patience) {
    Config out = selection;
    // The bag count comes from the booster and not from the selection settings, because the deploy
    // trees are divided by the bags of the deploy fit, which can differ from sel_bags.
    const EnsembleSpec::OuterBag* own = booster.booster.ensemble.outer_bag();
    out.n_trees = fold_tree_cap(selection.n_trees, deploy_trees, own ? own->n_bags : 1);
    // Without a patience of their own the folds keep the selection fit's early stopping.
    if (fold_es_patience) out.early_stopping_rounds = *fold_es_patience;
    return out;
}

// ---------------------------------------------------------------------------
// Selection outcomes.

std::string_view keep_selector_name(KeepSelector s) noexcept {
    switch (s) {
        case KeepSelector::CvFoldVote: return "cv_fold_vote";
        case KeepSelector::RankedPath: return "ranked_path";
        // Breaking out to the final return also gives a value outside the enumerators a defined
        // name.
        case KeepSelector::SingleSplitWalk: break;
    }
    return "single_split_walk";
}

namespace {

// Saturates instead of wrapping: an order of 300 becomes 255, where a plain cast would give 44.
std::uint8_t order_u8(std::size_t n) { return static_cast<std::uint8_t>(std::min<std::size_t>(n, 255)); }

// An empty keep-set has no largest order and reports 0.
std::uint8_t kept_order(std::span<const FeatureSet> kept) { return order_u8(max_order(kept).value_or(0)); }

// A main effect is sticky while main effects may not be pruned; supports of other orders are not.
bool sticky(const FeatureSet& u, bool prune_main_effects) { return !prune_main_effects && u.order() == 1; }

// The folds' mean gains of one support, in fold order.
std::vector<double> fold_gains(const FeatureSet& u, std::span<const std::optional<PruneReport>> folds) {
    std::vector<double> out;
    for (const std::optional<PruneReport>& f : folds) {
        // A fold without a report, or one that did not score this support, adds no value at all.
        // The mean is then taken over the folds that scored it, not diluted by zeros.
        if (!f) continue;
        for (const PruneTableScore& s : f->table_scores)
            if (s.u == u) out.push_back(s.mean_gain);
    }
    return out;
}

// Mean and standard error of the mean (NaN below two values).
std::pair<double, double> mean_and_se(std::span<const double> v) {
    const std::size_t n = v.size();
    // A support no fold scored gets mean 0.0, a usable number for later ordering, while the NaN
    // error shows that nothing was measured.
    if (n == 0) return {0.0, std::numeric_limits<double>::quiet_NaN()};
    double sum = 0.0;
    for (const double x : v) sum += x;
    const double mean = sum / static_cast<double>(n);
    if (n <= 1) return {mean, std::numeric_limits<double>::quiet_NaN()};
    double ss = 0.0;
    for (const double x : v) ss += (x - mean) * (x - mean);
    // The sample variance uses n - 1 and is divided by n once more for the mean. For 1, 2, 3 the
    // squares sum to 2, the variance is 1 and the error is sqrt(1/3), about 0.577.
    return {mean, std::sqrt(ss / static_cast<double>(n - 1) / static_cast<double>(n))};
}

}  // namespace

Result<SelectionOutcome> fold_vote_outcome(RealizedSupports realized,
                                           std::span<const std::optional<PruneReport>> folds,
                                           const PruneSelection& selection, bool prune_main_effects) {
    SelectionOutcome out;
    out.selector = KeepSelector::CvFoldVote;
    PruneReport& r = out.report;
    // The keep-set retains the order of the aggregated selection; the std::set below serves
    // lookups only.
    for (const std::vector<std::uint32_t>& ids : selection.keep) r.kept.push_back(FeatureSet::from_raw(ids));
    const std::set<FeatureSet> kept(r.kept.begin(), r.kept.end());
    // Score rows follow the realized supports, so a kept support that was not realized stays in
    // the keep-set but gets no row.
    for (const auto& [u, evidence] : realized) {
        const std::vector<double> gains = fold_gains(u, folds);
        const auto [mean, se] = mean_and_se(gains);
        PruneTableScore s;
        s.u = u;
        s.order = order_u8(u.order());
        s.mean_gain = mean;
        s.se_gain = se;
        s.variance = evidence;
        s.sticky = sticky(u, prune_main_effects);
        s.selected = kept.contains(u);
        r.table_scores.push_back(std::move(s));
        if (!kept.contains(u)) r.dropped.push_back(u);
    }
    r.effective_order = kept_order(r.kept);
    // This route computes no deviance change against the full model, and NaN marks the value as
    // not available.
    r.delta_vs_full = std::numeric_limits<double>::quiet_NaN();
    // The selection report arrives as JSON text. Parsing it lets it nest as an object in the final
    // report instead of appearing as a quoted string.
    auto parsed = parse_json_value(selection.report);
    if (!parsed) return err_serialization("could not parse selection report: {}", parsed.error().text);
    out.selection = std::move(*parsed);
    return out;
}

SelectionOutcome ranked_path_outcome(RealizedSupports realized, const RankedPathResult& ranked,
                                     bool prune_main_effects, double path_min_share) {
    // The share screen runs before anything is recorded, so the selected flags, the keep-set and
    // its effective order all describe the screened set rather than the raw path.
    const ShareScreen screen = drop_low_share(ranked.keep, realized, prune_main_effects, path_min_share);
    SelectionOutcome out;
    out.selector = KeepSelector::RankedPath;
    PruneReport& r = out.report;
    const std::set<FeatureSet> kept(screen.kept.begin(), screen.kept.end());
    for (const auto& [u, evidence] : realized) {
        PruneTableScore s;
        s.u = u;
        s.order = order_u8(u.order());
        // The evidence stands in for a fold gain, so the gain map built from this report ranks
        // supports by evidence.
        s.mean_gain = evidence;
        s.variance = evidence;
        s.se_gain = 0.0;
        s.sticky = sticky(u, prune_main_effects);
        s.selected = kept.contains(u);
        r.table_scores.push_back(std::move(s));
    }
    r.kept = screen.kept;
    r.effective_order = kept_order(r.kept);
    r.delta_vs_full = 0.0;
    JsonValue report = ranked_path_report_value(ranked.report);
    // The threshold and the supports it removed are added to the path's own report, so a reader
    // can tell a screened support from one the path left out.
    report.set("min_variance_share", JsonValue::number(path_min_share));
    JsonValue dropped = JsonValue::array();
    for (const FeatureSet& u : screen.dropped) {
        JsonValue ids = JsonValue::array();
        for (const FeatureId id : u) ids.push(JsonValue::uint(id.value));
        dropped.push(std::move(ids));
    }
    report.set("dropped_low_share", std::move(dropped));
    out.selection = std::move(report);
    return out;
}

SupportValues selection_gain_map(const PruneReport& report) {
    SupportValues out;
    // Scores of supports that were not selected enter the map too. If a support were listed twice,
    // the later score would win.
    for (const PruneTableScore& s : report.table_scores) out[s.u] = s.mean_gain;
    return out;
}

// ---------------------------------------------------------------------------
// The report.

namespace {

// The deploy fit's cell refit and bag fits as the report lists them: keys in
// byte order, the order of the in-memory value the report is built as.
struct CellRefitSummary {
    bool declined = false;
    std::uint64_t guard_rows = 0;
    double lambda = 0.0;
    std::uint64_t n_blocked = 0;
    std::uint64_t n_rejected = 0;
    std::uint64_t n_supports = 0;
    double reachable_coverage = 1.0;  // corrected share of the reachable supports
};

struct BagFitSummary {
    std::vector<double> eval_deviance;
    std::string reason;
    std::uint32_t rounds_trained = 0;
    std::uint32_t trees_kept = 0;
};

// Coverage counts blocked supports in its base but not rejected ones: 6 corrected and 2 blocked
// give 6 / 8 = 0.75. With nothing reachable it is 1.0, which avoids dividing by zero.
CellRefitSummary cell_refit_summary(const CellRefitReport& c) {
    const std::uint64_t reach = c.n_supports + c.n_blocked;
    const double coverage = reach == 0 ? 1.0 : static_cast<double>(c.n_supports) / static_cast<double>(reach);
    // The values are matched to fields by position, so reordering the struct means reordering this
    // list. A lambda of zero or below is what counts as declined.
    return {c.lambda <= 0.0, c.guard_rows, c.lambda, c.n_blocked, c.n_rejected, c.n_supports, coverage};
}

// The observer's stop is shown to callers as the callback that asked for it.
std::string_view stop_text(std::uint8_t code) noexcept {
    return code == static_cast<std::uint8_t>(StopReason::Observer) ? "callback" : stop_reason_text(code);
}

std::vector<BagFitSummary> bag_fit_summaries(std::span<const BagFitReport> reports) {
    std::vector<BagFitSummary> out;
    for (const BagFitReport& b : reports)
        out.push_back({b.eval_deviance_history, std::string(stop_text(b.stop_reason)), b.rounds_trained,
                       b.trees_kept});
    return out;
}

using C = CellRefitSummary;
constexpr FieldDesc<C> kCellRefitFields[] = {
    field<&C::declined>("declined"),
    field<&C::guard_rows>("guard_rows"),
    field<&C::lambda>("lambda"),
    field<&C::n_blocked>("n_blocked"),
    field<&C::n_rejected>("n_rejected"),
    field<&C::n_supports>("n_supports"),
    field<&C::reachable_coverage>("reachable_coverage"),
};
// The element count in the text is written by hand and has to follow the field table when a field
// is added.
constexpr RecordDesc<C> kCellRefit{"struct CellRefitSummary", "struct CellRefitSummary with 7 elements",
                                   kCellRefitFields};

using B = BagFitSummary;
constexpr FieldDesc<B> kBagFitFields[] = {
    field<&B::eval_deviance>("eval_deviance"),
    field<&B::reason>("reason"),
    field<&B::rounds_trained>("rounds_trained"),
    field<&B::trees_kept>("trees_kept"),
};
constexpr RecordDesc<B> kBagFit{"struct BagFitSummary", "struct BagFitSummary with 4 elements", kBagFitFields};

}  // namespace

// The codecs are specialized in the enclosing namespace, outside the unnamed one, and before
// add_application converts these types; a specialization must be declared before its first use.
template <>
struct JsonCodec<CellRefitSummary> : RecordCodec<CellRefitSummary, kCellRefit> {};
template <>
struct JsonCodec<BagFitSummary> : RecordCodec<BagFitSummary, kBagFit> {};

namespace {

Result<JsonValue> banding_value(std::span<const BandingReport> reports) {
    JsonValue a = JsonValue::array();
    for (const BandingReport& r : reports) {
        // The banding serializer yields text, so each report is parsed back into a value before it
        // joins the array.
        auto v = parse_json_value(banding_report_json(r));
        if (!v) return err_serialization("could not serialize banding report: {}", v.error().text);
        a.push(std::move(*v));
    }
    return a;
}

// The optional members that the keep-set application, banding and the
// deploy fit contribute.
Status add_application(JsonValue& o, const PipelineReportInputs& in) {
    if (in.rebalance) {
        auto v = rebalance_report_value(*in.rebalance);
        if (!v) return err_serialization("could not serialize rebalance report: {}", v.error().text);
        o.set("rebalance", std::move(*v));
    }
    // The flag decides, not the span: a banded run with no reports writes an empty array, while an
    // unbanded run writes no member.
    if (in.banded) {
        QM_TRY_ASSIGN(JsonValue v, banding_value(in.banding));
        o.set("banding", std::move(v));
    }
    // Bag fits are taken from class 0 alone, and the member is left out when that class carries no
    // fit reports.
    if (in.deploy && !in.deploy->classes.empty() && in.deploy->classes[0].fit_reports)
        o.set("fit_report", to_json_value(bag_fit_summaries(*in.deploy->classes[0].fit_reports)));
    if (in.deploy && in.deploy->cell_refit_report)
        o.set("cell_refit", to_json_value(cell_refit_summary(*in.deploy->cell_refit_report)));
    // A budget of 0 suppresses its report even when a pointer is supplied. The table budget
    // follows the same rule.
    if (in.box_budget > 0 && in.box) {
        auto v = box_budget_report_value(*in.box);
        if (!v) return err_serialization("could not serialize BoxBudgetReport: {}", v.error().text);
        o.set("box_budget", std::move(*v));
    }
    if (in.table_budget > 0 && in.table) {
        auto v = table_budget_report_value(*in.table);
        if (!v) return err_serialization("could not serialize TableBudgetReport: {}", v.error().text);
        o.set("table_budget", std::move(*v));
    }
    return {};
}

}  // namespace

Result<std::string> pipeline_report_json(const PipelineReportInputs& in) {
    if (!in.outcome) return err_internal("pipeline report without a selection outcome");
    auto base = prune_report_value(in.outcome->report);
    if (!base) return err_serialization("could not serialize PruneReport: {}", base.error().text);
    JsonValue o = std::move(*base);
    if (in.deployed) o.set("deployed", to_json_value(deployed_supports(*in.deployed)));
    o.set("selector", JsonValue::string(std::string(keep_selector_name(in.outcome->selector))));
    // Without fold ids this reads 0, whatever k_folds holds.
    o.set("cv_folds", JsonValue::uint(in.fold_of_given ? in.k_folds : 0));
    o.set("main_effect_policy", JsonValue::string(in.prune_main_effects ? "prunable" : "sticky"));
    if (in.outcome->selection) o.set("selection", *in.outcome->selection);
    QM_TRY(add_application(o, in));
    // Writing the text can throw, and the catch turns that into the same kind of error result as
    // the failures above.
    try {
        return o.compact();
    } catch (const std::exception& e) {
        return err_serialization("could not serialize PruneReport: {}", std::string_view(e.what()));
    }
}

// ---------------------------------------------------------------------------
// Stage timing.

std::string mc_stage_line(std::string_view name, std::chrono::nanoseconds elapsed) {
    // A negative duration is printed as zero.
    const auto ns = std::max<std::int64_t>(elapsed.count(), 0);
    // Whole seconds and the remainder are converted separately, so a long duration does not push
    // its nanosecond count past what a double holds exactly. 2345678901 ns becomes 2 + 0.345678901
    // and prints as 2.35s.
    const double seconds = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
    std::string out = "[mc-prune] ";
    out += name;
    out += ' ';
    out += format_fixed(seconds, 2);
    out += "s\n";
    return out;
}

}  // namespace quorvel

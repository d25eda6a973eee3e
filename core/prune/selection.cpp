/*
 * Turns per-fold prune reports into one keep-set over the full model's supports, with a JSON
 * account of the decisions. The steps share one Work: fold statistics are gathered, supports are
 * judged, evidence candidates fill what the budget leaves, a cascade removes interactions with
 * missing parts, and a closure adds parts back. Their order matters, since the later steps start
 * from the keep-set the earlier ones left and add their own lists to the report. The keep-set
 * stays a subset of the full supports throughout. Field tables at the end describe how the
 * finished report becomes JSON.
 */
#include "selection.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <map>
#include <set>

#include "../serialize/json_record.hpp"
#include "../serialize/records_json.hpp"
#include "../util/alloc.hpp"
#include "../tables/feature_set_ids.hpp"

namespace quorvel {

namespace {

using SupportSet = std::set<FeatureSet>;

// What the folds said about one support. The scored count equals the length of gains, while
// selected is counted apart and can be above zero for a support that was never scored.
struct SupportStats {
    std::uint64_t selected = 0;
    std::uint64_t scored = 0;
    std::uint64_t positive = 0;
    double gain_sum = 0.0;
    std::vector<double> gains;  // fold order, then table-score order
};

struct Rates {
    double kept_rate = 0.0;
    double mean_gain = 0.0;
    double positive_rate = 0.0;
};

// The selection report's records list their fields in the order its text
// shows them: keys in byte order.

// One support's evidence rule: the fold gains' mean, standard error and t,
// and whether the support stays.
struct EvidenceScore {
    bool evidence_keep = false;
    std::uint64_t gain_n = 0;
    bool legacy_keep = false;
    double mean_gain = 0.0;
    std::optional<double> se_gain;
    double t = std::numeric_limits<double>::quiet_NaN();
    FeatureSet u;
};

// One support of the full model: its rates over the folds and the verdict.
struct TableScore {
    double kept_rate = 0.0;
    double mean_gain = 0.0;
    std::uint64_t order = 0;
    double positive_rate = 0.0;
    bool selected = false;
    bool sticky = false;
    FeatureSet u;
};

// A support the legacy rule turned down but the evidence rule would keep; the raw ids are held
// beside it for breaking ties.
struct Candidate {
    double mean_gain;
    std::vector<std::uint32_t> ids;
    FeatureSet u;
};

// The report is written as an in-memory JSON value, whose keys are sorted.
struct SelectionReport {
    std::vector<FeatureSet> cascade_removed;
    std::vector<FeatureSet> closure_added;
    std::uint64_t cv_folds = 0;
    std::optional<double> drop_z;
    std::uint64_t effective_order = 0;
    std::vector<FeatureSet> evidence_admitted;
    std::uint64_t evidence_budget = 0;
    bool evidence_budget_bound = false;
    std::uint64_t evidence_candidates = 0;
    std::vector<EvidenceScore> evidence_scores;
    bool fold_fidelity = false;
    std::vector<PruneTableScore> fold_table_scores;
    std::uint64_t keep_budget = 0;
    std::vector<FeatureSet> kept;
    std::uint64_t legacy_selected = 0;
    std::string main_effect_policy;
    double min_mean_gain = 0.0;
    double min_stability = 0.0;
    std::string selector = "heldout_contribution_stability";
    std::vector<TableScore> table_scores;
};

// Everything the steps build; what the report lists goes straight into it.
struct Work {
    // Fixed once the supports are read in; supports found only in fold reports gather statistics
    // but can't enter the keep-set, which draws on this set alone.
    SupportSet full;
    std::map<FeatureSet, SupportStats> stats;
    std::uint64_t present = 0;
    SupportSet keep;
    std::vector<Candidate> candidates;
    SelectionReport report;
};

// Absent reports don't count as present folds. A fold's kept list goes through a set, so a
// repeated support counts once for that fold, whereas every table score entry is counted. Empty
// supports are left out of the statistics.
void gather_fold_statistics(std::span<const std::optional<PruneReport>> reports, Work& w) {
    for (const std::optional<PruneReport>& r : reports) {
        if (!r) continue;
        ++w.present;
        const SupportSet kept(r->kept.begin(), r->kept.end());
        for (const FeatureSet& u : kept)
            if (!u.empty()) ++w.stats[u].selected;
        for (const PruneTableScore& s : r->table_scores) {
            if (s.u.empty()) continue;
            SupportStats& st = w.stats[s.u];
            st.gain_sum += s.mean_gain;
            ++st.scored;
            st.gains.push_back(s.mean_gain);
            if (s.mean_gain > 0.0) ++st.positive;
            w.report.fold_table_scores.push_back(s);
        }
    }
}

Rates rates_of(const Work& w, const FeatureSet& u) {
    const auto it = w.stats.find(u);
    if (it == w.stats.end()) return {};
    const SupportStats& s = it->second;
    const double denom = static_cast<double>(std::max<std::uint64_t>(w.present, 1));
    const double scored = static_cast<double>(std::max<std::uint64_t>(s.scored, 1));
    return {static_cast<double>(s.selected) / denom, s.gain_sum / scored, static_cast<double>(s.positive) / scored};
}

// Such a main effect bypasses both rules, and the cascade ignores order 1, so it stays in the
// keep-set to the end.
bool sticky(const FeatureSet& u, const SelectionSettings& settings) {
    return u.order() == 1 && !settings.prune_main_effects;
}

// The fold gains' mean and standard error; the support is dropped only when
// its mean lies more than z standard errors below zero.
EvidenceScore evidence_rule(const FeatureSet& u, std::span<const double> gains, double z, bool legacy_keep) {
    EvidenceScore e;
    e.u = u;
    e.legacy_keep = legacy_keep;
    e.evidence_keep = legacy_keep;
    const std::size_t n = gains.size();
    e.gain_n = n;
    if (n == 0) return e;
    // One gain has no spread to estimate, so the legacy verdict stands, the standard error stays
    // absent and t stays NaN.
    if (n == 1) {
        e.mean_gain = gains[0];
        return e;
    }
    double sum = 0.0;
    for (const double g : gains) sum += g;
    const double m = sum / static_cast<double>(n);
    double sq = 0.0;
    for (const double g : gains) sq += (g - m) * (g - m);
    // The squared standard error: the sample variance over n. Gains 0.3 and -0.1 have mean 0.1 and
    // squared deviations summing to 0.08, so v is 0.08 / 1 / 2 = 0.04, the standard error 0.2 and
    // t 0.5; with z = 1 only a mean below -0.2 would fail.
    const double v = sq / static_cast<double>(n - 1) / static_cast<double>(n);
    e.mean_gain = m;
    e.se_gain = std::sqrt(v);
    // The negated comparison lets a NaN mean pass as keep.
    e.evidence_keep = !(m < -z * *e.se_gain);
    // Equal gains can leave no spread; t then becomes an infinity with the mean's sign rather than
    // a division by zero.
    if (v > 0.0)
        e.t = m / *e.se_gain;
    else if (!std::isnan(m))
        e.t = std::copysign(std::numeric_limits<double>::infinity(), m);
    return e;
}

// Sticky main effects, then the legacy rule per support, with the evidence
// rule beside it when a z is given.
void judge_supports(const SelectionSettings& settings, Work& w) {
    for (const FeatureSet& u : w.full)
        if (sticky(u, settings)) w.keep.insert(u);
    static const std::vector<double> kNoGains;
    for (const FeatureSet& u : w.full) {
        if (sticky(u, settings)) continue;
        const Rates r = rates_of(w, u);
        // The gain must be strictly above its minimum, while either rate may just reach the
        // stability threshold. A support without statistics has gain 0, so it fails at the default
        // minimum of 0.
        const bool legacy_keep = r.mean_gain > settings.min_mean_gain &&
                                 (r.kept_rate >= settings.min_stability || r.positive_rate >= settings.min_stability);
        if (legacy_keep) w.keep.insert(u);
        if (!settings.drop_z) continue;
        const auto it = w.stats.find(u);
        const std::vector<double>& gains = it == w.stats.end() ? kNoGains : it->second.gains;
        w.report.evidence_scores.push_back(evidence_rule(u, gains, *settings.drop_z, legacy_keep));
        const bool evidence_keep = w.report.evidence_scores.back().evidence_keep;
        // Passing the evidence rule alone doesn't keep a support; it only queues it for the
        // budget. At least two gains are required, since with fewer the evidence verdict merely
        // copies the legacy one.
        if (!legacy_keep && gains.size() >= 2 && evidence_keep) w.candidates.push_back({r.mean_gain, u.raw_ids(), u});
    }
}

// Best mean gain first under the total order, ties by the ids ascending.
void admit_candidates(const SelectionSettings& settings, Work& w) {
    // The operands are swapped to sort descending. A strong order gives NaN a fixed place too; a
    // plain less-than would break the ordering the sort relies on.
    std::stable_sort(w.candidates.begin(), w.candidates.end(), [](const Candidate& a, const Candidate& b) {
        const std::strong_ordering c = std::strong_order(b.mean_gain, a.mean_gain);
        if (c != 0) return c < 0;
        return a.ids < b.ids;
    });
    w.report.legacy_selected = w.keep.size();
    // The budget caps the whole keep-set, sticky main effects included, and never falls below the
    // legacy selection. With 5 supports already kept, a keep budget of 8 admits up to three
    // candidates and one of 4 admits none.
    w.report.evidence_budget = std::max(settings.keep_budget, w.report.legacy_selected);
    for (const Candidate& c : w.candidates) {
        if (w.keep.size() >= w.report.evidence_budget) break;
        if (w.keep.insert(c.u).second) w.report.evidence_admitted.push_back(c.u);
    }
}

// Interactions of three or more features whose lower-order parts are not
// all kept leave, pass after pass, until nothing more leaves.
void cascade(Work& w) {
    // Only the parts with one feature fewer are looked up: {0,1,2} needs {0,1}, {0,2} and {1,2}.
    // Losing it can strand {0,1,2,3}, which the next pass catches. Removals wait until the pass
    // ends, so the loop doesn't erase from the set it walks, and each further pass follows at
    // least one removal, so the loop ends.
    for (;;) {
        std::vector<FeatureSet> out;
        for (const FeatureSet& u : w.keep) {
            if (u.order() < 3) continue;
            for (std::size_t k = 0; k < u.order(); ++k) {
                FeatureSet sub;
                for (std::size_t j = 0; j < u.order(); ++j)
                    if (j != k) sub.push_back(u[j]);
                if (!w.keep.contains(sub)) {
                    out.push_back(u);
                    break;
                }
            }
        }
        if (out.empty()) return;
        for (const FeatureSet& u : out) w.keep.erase(u);
        w.report.cascade_removed.insert(w.report.cascade_removed.end(), out.begin(), out.end());
    }
}

// Every part of a kept interaction that the full model holds is kept too.
void close_hierarchy(Work& w) {
    // The copy is both the list to expand and the baseline for what was added. After the cascade,
    // a kept support's parts of two or more features are already present, so the additions are
    // main effects, which can only be missing when main effects are prunable.
    const SupportSet before = w.keep;
    for (const FeatureSet& u : before) {
        const std::size_t n = u.order();
        if (n < 2 || n > 63) continue;
        // Each mask picks one proper, non-empty part. For n = 3 it runs from 1 to 6, and mask 5
        // (binary 101) takes the first and third features. The limit of 63 above keeps the shift
        // within 64 bits.
        for (std::uint64_t mask = 1; mask + 1 < (std::uint64_t{1} << n); ++mask) {
            FeatureSet sub;
            for (std::size_t j = 0; j < n; ++j)
                if (mask >> j & 1u) sub.push_back(u[j]);
            if (w.full.contains(sub)) w.keep.insert(sub);
        }
    }
    for (const FeatureSet& u : w.keep)
        if (!before.contains(u)) w.report.closure_added.push_back(u);
}


// Must run after the closure, because selected reports the final keep-set and not the legacy
// verdict.
std::vector<TableScore> table_scores(const SelectionSettings& settings, const Work& w) {
    std::vector<TableScore> out;
    for (const FeatureSet& u : w.full) {
        const Rates r = rates_of(w, u);
        out.push_back(
            {r.kept_rate, r.mean_gain, u.order(), r.positive_rate, w.keep.contains(u), sticky(u, settings), u});
    }
    return out;
}

// The rest of the report: the settings it echoes, the kept supports and the
// rates of every support.
void finish_report(const SelectionSettings& settings, Work& w, std::vector<FeatureSet> kept,
                   std::uint64_t effective_order) {
    SelectionReport& o = w.report;
    o.table_scores = table_scores(settings, w);
    o.cv_folds = w.present;
    o.drop_z = settings.drop_z;
    o.effective_order = effective_order;
    // Every candidate is new to the keep-set, so one that was not admitted was stopped by the
    // budget. Admitted supports the cascade later removed still count as admitted.
    o.evidence_budget_bound = settings.drop_z.has_value() && o.evidence_admitted.size() < w.candidates.size();
    o.evidence_candidates = w.candidates.size();
    o.fold_fidelity = settings.fold_fidelity;
    o.keep_budget = settings.keep_budget;
    o.kept = std::move(kept);
    o.main_effect_policy = settings.prune_main_effects ? "prunable" : "sticky";
    o.min_mean_gain = settings.min_mean_gain;
    o.min_stability = settings.min_stability;
}

using E = EvidenceScore;
constexpr FieldDesc<E> kEvidenceFields[] = {
    field<&E::evidence_keep>("evidence_keep"),
    field<&E::gain_n>("gain_n"),
    field<&E::legacy_keep>("legacy_keep"),
    field<&E::mean_gain>("mean_gain"),
    field<&E::se_gain>("se_gain"),
    field<&E::t>("t"),
    field<&E::u>("u"),
};
constexpr RecordDesc<E> kEvidence{"struct EvidenceScore", "struct EvidenceScore with 7 elements", kEvidenceFields};

using T = TableScore;
constexpr FieldDesc<T> kTableFields[] = {
    field<&T::kept_rate>("kept_rate"),
    field<&T::mean_gain>("mean_gain"),
    field<&T::order>("order"),
    field<&T::positive_rate>("positive_rate"),
    field<&T::selected>("selected"),
    field<&T::sticky>("sticky"),
    field<&T::u>("u"),
};
constexpr RecordDesc<T> kTable{"struct TableScore", "struct TableScore with 7 elements", kTableFields};

// A fold's table score as the selection lists it: its verdict is the fold's.
using F = PruneTableScore;
// The fold's verdict gets its own key, fold_selected, which keeps it apart from the final selected
// of TableScore and puts it first in byte order.
constexpr FieldDesc<F> kFoldFields[] = {
    field<&F::selected>("fold_selected"),
    field<&F::mean_gain>("mean_gain"),
    field<&F::order>("order"),
    field<&F::se_gain>("se_gain"),
    field<&F::sticky>("sticky"),
    field<&F::u>("u"),
    field<&F::variance>("variance"),
};
constexpr RecordDesc<F> kFold{"struct PruneTableScore", "struct PruneTableScore with 7 elements", kFoldFields};
using FoldScores = ListCodec<PruneTableScore, RecordCodec<PruneTableScore, kFold>>;

}  // namespace

// A specialisation can't be declared inside the unnamed namespace, so that one closes here and
// reopens below. Both codecs come before the report's field table, which lists these records.
template <>
struct JsonCodec<EvidenceScore> : RecordCodec<EvidenceScore, kEvidence> {};
template <>
struct JsonCodec<TableScore> : RecordCodec<TableScore, kTable> {};

namespace {

using R = SelectionReport;
constexpr FieldDesc<R> kReportFields[] = {
    field<&R::cascade_removed>("cascade_removed"),
    field<&R::closure_added>("closure_added"),
    field<&R::cv_folds>("cv_folds"),
    field<&R::drop_z>("drop_z"),
    field<&R::effective_order>("effective_order"),
    field<&R::evidence_admitted>("evidence_admitted"),
    field<&R::evidence_budget>("evidence_budget"),
    field<&R::evidence_budget_bound>("evidence_budget_bound"),
    field<&R::evidence_candidates>("evidence_candidates"),
    field<&R::evidence_scores>("evidence_scores"),
    field<&R::fold_fidelity>("fold_fidelity"),
    field<&R::fold_table_scores, FoldScores>("fold_table_scores"),
    field<&R::keep_budget>("keep_budget"),
    field<&R::kept>("kept"),
    field<&R::legacy_selected>("legacy_selected"),
    field<&R::main_effect_policy>("main_effect_policy"),
    field<&R::min_mean_gain>("min_mean_gain"),
    field<&R::min_stability>("min_stability"),
    field<&R::selector>("selector"),
    field<&R::table_scores>("table_scores"),
};
constexpr RecordDesc<R> kReport{"struct SelectionReport", "struct SelectionReport with 20 elements", kReportFields};

}  // namespace

template <>
struct JsonCodec<SelectionReport> : RecordCodec<SelectionReport, kReport> {};

Result<PruneSelection> aggregate_prune_selection(std::span<const std::vector<std::uint32_t>> full_supports,
                                                 std::span<const std::optional<PruneReport>> reports,
                                                 const SelectionSettings& settings) {
    return catch_allocation("prune selection", [&]() -> Result<PruneSelection> {
        Work w;
        for (const std::vector<std::uint32_t>& ids : full_supports) {
            // Duplicate supports merge in the set, and empty ones are skipped.
            FeatureSet u = normalised_feature_set(ids);
            if (!u.empty()) w.full.insert(std::move(u));
        }
        gather_fold_statistics(reports, w);
        judge_supports(settings, w);
        admit_candidates(settings, w);
        cascade(w);
        close_hierarchy(w);
        std::vector<FeatureSet> kept(w.keep.begin(), w.keep.end());
        std::uint64_t effective_order = 0;
        PruneSelection out;
        for (const FeatureSet& u : kept) {
            effective_order = std::max<std::uint64_t>(effective_order, u.order());
            out.keep.push_back(u.raw_ids());
        }
        finish_report(settings, w, std::move(kept), effective_order);
        out.report = to_json_value(w.report).compact();
        return out;
    });
}

// A row whose id matches no fold, such as -1, lands in the training rows of every split. Ids 0, 1,
// 0, 2 with k = 0 give held rows 0 and 2 and training rows 1 and 3.
FoldSplit split_fold_rows(std::span<const std::int64_t> fold_of, std::size_t k) {
    FoldSplit out;
    for (std::size_t i = 0; i < fold_of.size(); ++i)
        (fold_of[i] == static_cast<std::int64_t>(k) ? out.held : out.train).push_back(i);
    return out;
}

// One present report is enough to pass. The aggregation doesn't make this check itself, so callers
// need to run it first.
Status check_fold_reports(std::span<const std::optional<PruneReport>> reports) {
    for (const std::optional<PruneReport>& r : reports)
        if (r) return {};
    return err_invalid_input(
        "no fold produced a prune report: every fold needs held-out rows (its fold id) and training rows (other "
        "fold ids)");
}

}  // namespace quorvel

#include "selection.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <map>
#include <set>

#include "../serialize/json.hpp"
#include "../util/alloc.hpp"
#include "../tables/feature_set_ids.hpp"

namespace quorvel {

namespace {

using SupportSet = std::set<FeatureSet>;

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

struct Evidence {
    double mean = 0.0;
    std::optional<double> se;
    double t = std::numeric_limits<double>::quiet_NaN();
    bool keep = false;
};

struct Candidate {
    double mean_gain;
    std::vector<std::uint32_t> ids;
    FeatureSet u;
};

// Everything the steps build, in the order they build it.
struct Work {
    SupportSet full;
    std::map<FeatureSet, SupportStats> stats;
    std::uint64_t present = 0;
    JsonValue fold_scores = JsonValue::array();
    SupportSet keep;
    JsonValue evidence_scores = JsonValue::array();
    std::vector<Candidate> candidates;
    std::uint64_t legacy_selected = 0;
    std::uint64_t budget = 0;
    std::vector<FeatureSet> admitted;
    std::vector<FeatureSet> cascade_removed;
    std::vector<FeatureSet> closure_added;
};

JsonValue support_json(const FeatureSet& u) {
    JsonValue a = JsonValue::array();
    for (FeatureId id : u) a.push(JsonValue::uint(id.value));
    return a;
}

JsonValue supports_json(std::span<const FeatureSet> list) {
    JsonValue a = JsonValue::array();
    for (const FeatureSet& u : list) a.push(support_json(u));
    return a;
}

JsonValue fold_score_json(const PruneTableScore& s) {
    JsonValue o = JsonValue::object();
    o.set("fold_selected", JsonValue::boolean(s.selected));
    o.set("mean_gain", JsonValue::number(s.mean_gain));
    o.set("order", JsonValue::uint(s.order));
    o.set("se_gain", JsonValue::number(s.se_gain));
    o.set("sticky", JsonValue::boolean(s.sticky));
    o.set("u", support_json(s.u));
    o.set("variance", JsonValue::number(s.variance));
    return o;
}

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
            w.fold_scores.push(fold_score_json(s));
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

bool sticky(const FeatureSet& u, const SelectionSettings& settings) {
    return u.order() == 1 && !settings.prune_main_effects;
}

// The fold gains' mean and standard error; the support is dropped only when
// its mean lies more than z standard errors below zero.
Evidence evidence_rule(std::span<const double> gains, double z, bool legacy_keep) {
    Evidence e;
    e.keep = legacy_keep;
    const std::size_t n = gains.size();
    if (n == 0) return e;
    if (n == 1) {
        e.mean = gains[0];
        return e;
    }
    double sum = 0.0;
    for (const double g : gains) sum += g;
    const double m = sum / static_cast<double>(n);
    double sq = 0.0;
    for (const double g : gains) sq += (g - m) * (g - m);
    const double v = sq / static_cast<double>(n - 1) / static_cast<double>(n);
    e.mean = m;
    e.se = std::sqrt(v);
    e.keep = !(m < -z * *e.se);
    if (v > 0.0)
        e.t = m / *e.se;
    else if (!std::isnan(m))
        e.t = std::copysign(std::numeric_limits<double>::infinity(), m);
    return e;
}

JsonValue evidence_json(const FeatureSet& u, const Evidence& e, std::size_t n, bool legacy_keep) {
    JsonValue o = JsonValue::object();
    o.set("evidence_keep", JsonValue::boolean(e.keep));
    o.set("gain_n", JsonValue::uint(n));
    o.set("legacy_keep", JsonValue::boolean(legacy_keep));
    o.set("mean_gain", JsonValue::number(e.mean));
    o.set("se_gain", e.se ? JsonValue::number(*e.se) : JsonValue());
    o.set("t", JsonValue::number(e.t));
    o.set("u", support_json(u));
    return o;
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
        const bool legacy_keep = r.mean_gain > settings.min_mean_gain &&
                                 (r.kept_rate >= settings.min_stability || r.positive_rate >= settings.min_stability);
        if (legacy_keep) w.keep.insert(u);
        if (!settings.drop_z) continue;
        const auto it = w.stats.find(u);
        const std::vector<double>& gains = it == w.stats.end() ? kNoGains : it->second.gains;
        const Evidence e = evidence_rule(gains, *settings.drop_z, legacy_keep);
        w.evidence_scores.push(evidence_json(u, e, gains.size(), legacy_keep));
        if (!legacy_keep && gains.size() >= 2 && e.keep) w.candidates.push_back({r.mean_gain, u.raw_ids(), u});
    }
}

// Best mean gain first under the total order, ties by the ids ascending.
void admit_candidates(const SelectionSettings& settings, Work& w) {
    std::stable_sort(w.candidates.begin(), w.candidates.end(), [](const Candidate& a, const Candidate& b) {
        const std::strong_ordering c = std::strong_order(b.mean_gain, a.mean_gain);
        if (c != 0) return c < 0;
        return a.ids < b.ids;
    });
    w.legacy_selected = w.keep.size();
    w.budget = std::max(settings.keep_budget, w.legacy_selected);
    for (const Candidate& c : w.candidates) {
        if (w.keep.size() >= w.budget) break;
        if (w.keep.insert(c.u).second) w.admitted.push_back(c.u);
    }
}

// Interactions of three or more features whose lower-order parts are not
// all kept leave, pass after pass, until nothing more leaves.
void cascade(Work& w) {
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
        w.cascade_removed.insert(w.cascade_removed.end(), out.begin(), out.end());
    }
}

// Every part of a kept interaction that the full model holds is kept too.
void close_hierarchy(Work& w) {
    const SupportSet before = w.keep;
    for (const FeatureSet& u : before) {
        const std::size_t n = u.order();
        if (n < 2 || n > 63) continue;
        for (std::uint64_t mask = 1; mask + 1 < (std::uint64_t{1} << n); ++mask) {
            FeatureSet sub;
            for (std::size_t j = 0; j < n; ++j)
                if (mask >> j & 1u) sub.push_back(u[j]);
            if (w.full.contains(sub)) w.keep.insert(sub);
        }
    }
    for (const FeatureSet& u : w.keep)
        if (!before.contains(u)) w.closure_added.push_back(u);
}

JsonValue table_scores_json(const SelectionSettings& settings, const Work& w) {
    JsonValue a = JsonValue::array();
    for (const FeatureSet& u : w.full) {
        const Rates r = rates_of(w, u);
        JsonValue o = JsonValue::object();
        o.set("kept_rate", JsonValue::number(r.kept_rate));
        o.set("mean_gain", JsonValue::number(r.mean_gain));
        o.set("order", JsonValue::uint(u.order()));
        o.set("positive_rate", JsonValue::number(r.positive_rate));
        o.set("selected", JsonValue::boolean(w.keep.contains(u)));
        o.set("sticky", JsonValue::boolean(sticky(u, settings)));
        o.set("u", support_json(u));
        a.push(std::move(o));
    }
    return a;
}

JsonValue report_json(const SelectionSettings& settings, const Work& w, std::span<const FeatureSet> kept,
                      std::uint64_t effective_order) {
    JsonValue o = JsonValue::object();
    o.set("cascade_removed", supports_json(w.cascade_removed));
    o.set("closure_added", supports_json(w.closure_added));
    o.set("cv_folds", JsonValue::uint(w.present));
    o.set("drop_z", settings.drop_z ? JsonValue::number(*settings.drop_z) : JsonValue());
    o.set("effective_order", JsonValue::uint(effective_order));
    o.set("evidence_admitted", supports_json(w.admitted));
    o.set("evidence_budget", JsonValue::uint(w.budget));
    o.set("evidence_budget_bound",
          JsonValue::boolean(settings.drop_z.has_value() && w.admitted.size() < w.candidates.size()));
    o.set("evidence_candidates", JsonValue::uint(w.candidates.size()));
    o.set("evidence_scores", w.evidence_scores);
    o.set("fold_fidelity", JsonValue::boolean(settings.fold_fidelity));
    o.set("fold_table_scores", w.fold_scores);
    o.set("keep_budget", JsonValue::uint(settings.keep_budget));
    o.set("kept", supports_json(kept));
    o.set("legacy_selected", JsonValue::uint(w.legacy_selected));
    o.set("main_effect_policy", JsonValue::string(settings.prune_main_effects ? "prunable" : "sticky"));
    o.set("min_mean_gain", JsonValue::number(settings.min_mean_gain));
    o.set("min_stability", JsonValue::number(settings.min_stability));
    o.set("selector", JsonValue::string("heldout_contribution_stability"));
    o.set("table_scores", table_scores_json(settings, w));
    return o;
}

}  // namespace

Result<PruneSelection> aggregate_prune_selection(std::span<const std::vector<std::uint32_t>> full_supports,
                                                 std::span<const std::optional<PruneReport>> reports,
                                                 const SelectionSettings& settings) {
    return catch_allocation("prune selection", [&]() -> Result<PruneSelection> {
        Work w;
        for (const std::vector<std::uint32_t>& ids : full_supports) {
            FeatureSet u = normalised_feature_set(ids);
            if (!u.empty()) w.full.insert(std::move(u));
        }
        gather_fold_statistics(reports, w);
        judge_supports(settings, w);
        admit_candidates(settings, w);
        cascade(w);
        close_hierarchy(w);
        const std::vector<FeatureSet> kept(w.keep.begin(), w.keep.end());
        std::uint64_t effective_order = 0;
        PruneSelection out;
        for (const FeatureSet& u : kept) {
            effective_order = std::max<std::uint64_t>(effective_order, u.order());
            out.keep.push_back(u.raw_ids());
        }
        out.report = report_json(settings, w, kept, effective_order).compact();
        return out;
    });
}

FoldSplit split_fold_rows(std::span<const std::int64_t> fold_of, std::size_t k) {
    FoldSplit out;
    for (std::size_t i = 0; i < fold_of.size(); ++i)
        (fold_of[i] == static_cast<std::int64_t>(k) ? out.held : out.train).push_back(i);
    return out;
}

Status check_fold_reports(std::span<const std::optional<PruneReport>> reports) {
    for (const std::optional<PruneReport>& r : reports)
        if (r) return {};
    return err_invalid_input(
        "no fold produced a prune report: every fold needs held-out rows (its fold id) and training rows (other "
        "fold ids)");
}

}  // namespace quorvel

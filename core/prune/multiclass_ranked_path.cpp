/*
 * Chooses a keep-set by ranking supports, nesting them into growing prefixes and comparing the
 * prefixes by out-of-bag softmax deviance. The ranking becomes an admission sequence cut at a few
 * sizes, each stretch between cuts becomes a support group, and one evidence pass sums the groups
 * over the bags. Those sums become per-row means that are added up group by group. Index j means
 * the same prefix in the sizes, the groups and the deviances, so the three must stay aligned.
 */
#include "multiclass_ranked_path.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <set>

#include "../loss/softmax.hpp"
#include "../serialize/json_record.hpp"
#include "../util/alloc.hpp"
#include "multiclass_banks.hpp"
#include "oob_group_sums.hpp"

namespace quorvel {

namespace {

using Ranked = std::pair<FeatureSet, double>;

// Score descending, NaN scores last; equal scores by support ascending. A
// total order, so the sort is well defined whatever the scores hold.
bool ranked_before(const Ranked& a, const Ranked& b) {
    const bool na = std::isnan(a.second), nb = std::isnan(b.second);
    // When exactly one score is NaN, a goes first if b is the NaN one.
    if (na != nb) return nb;
    if (!na) {
        // Strong ordering separates the two zeros, so 0.0 ranks ahead of -0.0 rather than tying
        // with it.
        const std::strong_ordering c = std::strong_order(b.second, a.second);
        if (c != 0) return c < 0;
    }
    return a.first < b.first;
}

// Leaves out one feature at a time: {1,4,7} gives {4,7}, {1,7} and {1,4}. The remaining features
// keep their order.
std::vector<FeatureSet> faces(const FeatureSet& s) {
    std::vector<FeatureSet> out;
    for (std::size_t drop = 0; drop < s.order(); ++drop) {
        FeatureSet f;
        for (std::size_t i = 0; i < s.order(); ++i)
            if (i != drop) f.push_back(s[i]);
        out.push_back(std::move(f));
    }
    return out;
}

// Pending holds candidates in rank order until they can enter, and sequence records the order of
// entry. Admitted also contains the base main effects when those are fixed; main_set is filled
// only when main effects are prunable.
struct Admission {
    std::set<FeatureSet> admitted;
    std::set<FeatureSet> main_set;  // main effects admitted on demand
    std::vector<FeatureSet> sequence;
    std::vector<FeatureSet> pending;
};

// One pass over the pending list; true when it admitted something.
bool admission_pass(Admission& a) {
    bool admitted_any = false;
    for (std::size_t i = 0; i < a.pending.size();) {
        // This must be a copy, because the erase below would invalidate a reference into the list.
        const FeatureSet s = a.pending[i];
        // From order 3 up, a support waits until all its faces are in. A pair is not held back,
        // since its main effects are either in the base or pulled in just ahead of it.
        if (s.order() >= 3) {
            const std::vector<FeatureSet> fs = faces(s);
            if (!std::all_of(fs.begin(), fs.end(), [&](const FeatureSet& f) { return a.admitted.contains(f); })) {
                ++i;
                continue;
            }
        }
        // Erasing moves the next entry into position i, so the index does not advance on this
        // path.
        a.pending.erase(a.pending.begin() + static_cast<std::ptrdiff_t>(i));
        // Drops a main effect that a pair already pulled in, and a support ranked twice under
        // different scores.
        if (a.admitted.contains(s)) continue;
        // Main effects enter before the support that needs them, so a cut between them can leave a
        // main effect without its pair but not the pair without a main effect found in the
        // ranking.
        if (s.order() >= 2 && !a.main_set.empty())
            for (FeatureId f : s) {
                const FeatureSet single{f.value};
                if (a.main_set.contains(single) && !a.admitted.contains(single)) {
                    a.admitted.insert(single);
                    a.sequence.push_back(single);
                }
            }
        a.admitted.insert(s);
        a.sequence.push_back(s);
        admitted_any = true;
    }
    return admitted_any;
}

// Sizes are spaced evenly on a log scale, with 0 and n included: n = 100 and 3 steps give 0, 1,
// 10, 100. An empty sequence gives just 0.
std::vector<std::size_t> prefix_sizes(std::size_t n, std::uint64_t steps) {
    std::set<std::size_t> sizes{0, n};
    if (n > 0) {
        // At least two steps are needed, as s - 1 is a divisor below.
        const std::uint64_t s = std::max<std::uint64_t>(steps, 2);
        const double ln_n = std::log(static_cast<double>(n));
        // Once the ratio of neighbouring powers is below half of what
        // separates n - 0.5 from n + 0.5, the powers from 1 to n round to
        // every size in between, whatever the step count: a caller's count
        // in the billions then costs nothing.
        if (static_cast<double>(s - 1) >= 2.0 * static_cast<double>(n) * ln_n + 2.0) {
            // For n = 10 the bound is about 48.05, so 50 steps or more return the sizes 0 to 10
            // directly.
            std::vector<std::size_t> all(n + 1);
            for (std::size_t k = 0; k <= n; ++k) all[k] = k;
            return all;
        }
        for (std::uint64_t i = 0; i < s; ++i) {
            const double r = std::round(std::exp(static_cast<double>(i) * ln_n / static_cast<double>(s - 1)));
            // The minimum guards against the exponential rounding to above n, and the set merges
            // small sizes that round to the same number.
            sizes.insert(std::min(n, static_cast<std::size_t>(r)));
        }
    }
    return {sizes.begin(), sizes.end()};
}

// Group 0 is the base group; group j the sequence entries of prefix j not in
// prefix j - 1.
std::vector<SupportGroup> prefix_groups(const RankedSequence& seq) {
    // The base group is present even when it is empty, because it stands for size 0. With sizes 0,
    // 1, 10, group 1 is entry 0 and group 2 is entries 1 to 9.
    std::vector<SupportGroup> groups{seq.base};
    for (std::size_t j = 1; j < seq.sizes.size(); ++j)
        groups.emplace_back(seq.sequence.begin() + static_cast<std::ptrdiff_t>(seq.sizes[j - 1]),
                            seq.sequence.begin() + static_cast<std::ptrdiff_t>(seq.sizes[j]));
    return groups;
}

bool has_bag_parts(const MultiClassModel& model) {
    // all_of is true for an empty range, so a model without classes has to be turned away first.
    if (model.classes.empty()) return false;
    return std::all_of(model.classes.begin(), model.classes.end(),
                       [](const Model& m) { return m.bag_partition && m.bag_membership; });
}

OobArms build_arms(const MulticlassOobEvidence& ev) {
    OobArms arms;
    // Rows that were out of bag in no bag are left out, which also keeps the divisions below away
    // from zero. From here on, positions are compact and arms.rows maps them back to design rows.
    for (std::size_t r = 0; r < ev.counts.size(); ++r)
        if (ev.counts[r] > 0) {
            arms.rows.push_back(static_cast<std::uint32_t>(r));
            arms.bag_counts.push_back(static_cast<double>(ev.counts[r]));
        }
    const std::size_t k = ev.classes.size(), n_groups = k == 0 ? 0 : ev.classes[0].group_sums.size();
    arms.mean_intercept.assign(k, {});
    // Indexed by group, then class, then compact row position.
    arms.group_means.assign(n_groups, std::vector<std::vector<double>>(k));
    for (std::size_t c = 0; c < k; ++c) {
        const BagOobGroupSums& s = ev.classes[c];
        for (std::size_t i = 0; i < arms.rows.size(); ++i)
            arms.mean_intercept[c].push_back(s.f0_sum[arms.rows[i]] / arms.bag_counts[i]);
        for (std::size_t g = 0; g < n_groups; ++g)
            for (std::size_t i = 0; i < arms.rows.size(); ++i)
                arms.group_means[g][c].push_back(s.group_sums[g][arms.rows[i]] / arms.bag_counts[i]);
    }
    return arms;
}

// Out-of-bag deviance of every prefix: the logits gain one group's means at
// a time and are narrowed to 32 bits for the deviance.
Result<std::vector<double>> prefix_deviances(const OobArms& arms, std::span<const std::uint32_t> labels,
                                             std::span<const float> weights) {
    const std::size_t m = arms.rows.size(), k = arms.mean_intercept.size();
    std::vector<std::uint32_t> y(m);
    std::vector<float> w(m);
    std::vector<std::size_t> eval_rows(m);
    for (std::size_t i = 0; i < m; ++i) {
        y[i] = labels[arms.rows[i]];
        w[i] = weights[arms.rows[i]];
        // Labels and weights are already gathered into compact order, so the evaluation rows are
        // simply 0 to m - 1.
        eval_rows[i] = i;
    }
    // Starts from the mean intercepts, so after group j is added the logits are those of prefix j.
    std::vector<std::vector<double>> logits = arms.mean_intercept;
    std::vector<std::vector<float>> narrow(k, std::vector<float>(m));
    std::vector<double> scratch;
    std::vector<double> out;
    for (const auto& group : arms.group_means) {
        for (std::size_t c = 0; c < k; ++c)
            for (std::size_t i = 0; i < m; ++i) {
                // The running sum stays in double; adding to the narrowed value instead would
                // build up rounding error from group to group.
                logits[c][i] += group[c][i];
                narrow[c][i] = static_cast<float>(logits[c][i]);
            }
        QM_TRY_ASSIGN(const double d, multiclass_deviance_for_rows_with_scratch(narrow, y, w, eval_rows, scratch));
        out.push_back(d);
    }
    return out;
}

std::uint32_t sat_u32(std::size_t v) { return v > 0xFFFF'FFFFu ? 0xFFFF'FFFFu : static_cast<std::uint32_t>(v); }

}  // namespace

namespace {

using RP = RankedPathReport;
constexpr FieldDesc<RP> kReportFields[] = {
    field<&RP::sizes>("sizes"),
    field<&RP::oob_deviance>("oob_deviance"),
    field<&RP::best>("best"),
    field<&RP::oob_rows>("oob_rows"),
};
constexpr RecordDesc<RP> kReport{"struct RankedPathReport", "struct RankedPathReport with 4 elements", kReportFields};

}  // namespace

// Placed outside the unnamed namespace and ahead of the conversion below, which needs the codec
// declared.
template <>
struct JsonCodec<RankedPathReport> : RecordCodec<RankedPathReport, kReport> {};

JsonValue ranked_path_report_value(const RankedPathReport& r) { return to_json_value(r); }

RankedSequence ranked_path_sequence(std::span<const Ranked> ranked, std::uint64_t steps, bool prune_main_effects) {
    std::set<FeatureSet> mains;
    std::vector<Ranked> cands;
    for (const Ranked& r : ranked) {
        if (r.first.order() == 1) mains.insert(r.first);
        if (r.first.order() >= 2 || (prune_main_effects && r.first.order() == 1)) cands.push_back(r);
    }
    // Sorting puts repeats with an identical score side by side for the unique step. Repeats with
    // different scores can survive it and are dropped on admission.
    std::stable_sort(cands.begin(), cands.end(), ranked_before);
    cands.erase(std::unique(cands.begin(), cands.end(), [](const Ranked& a, const Ranked& b) { return a.first == b.first; }),
                cands.end());
    RankedSequence out;
    Admission a;
    // Prunable main effects compete as candidates and can also be pulled in by a higher-order
    // support. Otherwise they form the base and count as admitted from the start.
    if (prune_main_effects) {
        a.main_set = mains;
    } else {
        out.base.assign(mains.begin(), mains.end());
        a.admitted = mains;
    }
    for (const Ranked& c : cands) {
        a.pending.push_back(c.first);
        // Passes repeat because an admission can release an entry already skipped. Ranked {1,2,3},
        // {1,2}, {1,3}, {2,3}, the triple waits and enters on the pass after {2,3}. A support
        // whose faces never all enter stays pending and is left out of the sequence.
        while (admission_pass(a)) {
        }
    }
    out.sequence = std::move(a.sequence);
    out.sizes = prefix_sizes(out.sequence.size(), steps);
    return out;
}

std::size_t choose_ranked_prefix(std::span<const double> deviance, double fraction, double tolerance) {
    std::size_t best = 0;
    bool found = false;
    for (std::size_t i = 0; i < deviance.size(); ++i) {
        if (std::isnan(deviance[i])) continue;
        // The strict comparison keeps the earliest, and so smallest, prefix among equal minima. If
        // all deviances are NaN the answer is 0.
        if (!found || deviance[i] < deviance[best]) best = i;
        found = true;
    }
    // Written as a negation so that a NaN fraction also returns the plain minimum.
    if (deviance.empty() || !(fraction < 1.0)) return best;
    const double gain = deviance[0] - deviance[best];
    // No gain over prefix 0, or a NaN at prefix 0, leaves nothing to trade off.
    if (!(gain > 0.0)) return best;
    std::size_t j1 = best, j2 = best;
    for (std::size_t j = 0; j < deviance.size(); ++j)
        if (deviance[0] - deviance[j] >= fraction * gain) {
            j1 = j;
            break;
        }
    for (std::size_t j = 0; j < deviance.size(); ++j)
        if (deviance[j] <= (tolerance + 1.0) * deviance[best]) {
            j2 = j;
            break;
        }
    // The larger index satisfies both rules. For deviances 1.0, 0.7, 0.52, 0.5 with fraction 0.9
    // and tolerance 0.01, the gain test needs 0.45 and stops at index 2, the tolerance test needs
    // at most 0.505 and stops at 3, so 3 is chosen.
    return std::max(j1, j2);
}

Result<std::optional<RankedPathResult>> multiclass_ranked_path(const MultiClassModel& model,
                                                               const BinnedMatrix& design,
                                                               std::span<const std::uint32_t> labels,
                                                               std::span<const float> weights, RefMeasure measure,
                                                               std::span<const Ranked> ranked,
                                                               const RankedPathSettings& settings) {
    // An empty optional, not an error, says that the path does not apply to a model without bag
    // information in each class.
    if (!has_bag_parts(model)) return std::optional<RankedPathResult>();
    if (labels.size() != design.n_rows || weights.size() != design.n_rows)
        return err_shape("ranked path: labels {} / w {} != fit rows {}", labels.size(), weights.size(), design.n_rows);
    QM_TRY(check_class_labels(labels, model.classes.size(), "ranked path"));
    return catch_allocation("ranked path", [&]() -> Result<std::optional<RankedPathResult>> {
        const RankedSequence seq = ranked_path_sequence(ranked, settings.steps, settings.prune_main_effects);
        const std::vector<SupportGroup> groups = prefix_groups(seq);
        const std::optional<std::vector<float>> mass = class_row_mass(measure, weights);
        // The view points into mass, which therefore has to outlive the evidence call.
        std::optional<std::span<const float>> mass_view;
        if (mass) mass_view = std::span<const float>(*mass);
        QM_TRY_ASSIGN(const MulticlassOobEvidence ev,
                      multiclass_bag_oob_group_sums_with(model, design, measure, mass_view, groups, false));
        const OobArms arms = build_arms(ev);
        // Too few out-of-bag rows also end in an empty optional, before any deviance is computed.
        if (arms.rows.size() < settings.min_oob_rows) return std::optional<RankedPathResult>();
        RankedPathResult out;
        QM_TRY_ASSIGN(out.report.oob_deviance, prefix_deviances(arms, labels, weights));
        const std::size_t best = choose_ranked_prefix(out.report.oob_deviance, settings.fraction, settings.tolerance);
        for (std::size_t s : seq.sizes) out.report.sizes.push_back(sat_u32(s));
        // This is an index into sizes, not a number of supports.
        out.report.best = sat_u32(best);
        out.report.oob_rows = arms.rows.size();
        // The base is kept whichever prefix wins; a best size of 0 keeps nothing more.
        out.keep = seq.base;
        out.keep.insert(out.keep.end(), seq.sequence.begin(),
                        seq.sequence.begin() + static_cast<std::ptrdiff_t>(seq.sizes[best]));
        return std::optional<RankedPathResult>(std::move(out));
    });
}

}  // namespace quorvel

/*
 * Keeps the members of a keep-set that are large enough in share of total variance, or that sit
 * inside such a member, and lists the rest as dropped, both in input order.
 */
#include "screening.hpp"

#include <algorithm>
#include <map>

namespace quorvel {

namespace {

// max(v, 0) with a NaN counting as 0.
double non_negative(double v) { return v > 0.0 ? v : 0.0; }

}  // namespace

ShareScreen drop_low_share(std::span<const FeatureSet> keep, std::span<const std::pair<FeatureSet, double>> variances,
                           bool prune_main_effects, double min_share) {
    ShareScreen out;
    double total = 0.0;
    for (const auto& [u, v] : variances) total += non_negative(v);
    // Without variances, a positive threshold or a positive total there is no usable share, so
    // everything is kept; the negated comparisons send NaN here too.
    if (variances.empty() || !(min_share > 0.0) || !(total > 0.0)) {
        out.kept.assign(keep.begin(), keep.end());
        return out;
    }
    std::map<FeatureSet, double> share;
    for (const auto& [u, v] : variances) share[u] = non_negative(v) / total;
    std::vector<const FeatureSet*> selected;
    for (const FeatureSet& m : keep) {
        const auto it = share.find(m);
        const double s = it == share.end() ? 0.0 : it->second;
        if ((!prune_main_effects && m.order() == 1) || s >= min_share) selected.push_back(&m);
    }
    // With {0,1} selected, {0} stays even at share 0, because its only feature is in {0,1}.
    for (const FeatureSet& m : keep) {
        const bool inside = std::any_of(selected.begin(), selected.end(), [&](const FeatureSet* s) {
            return std::all_of(m.begin(), m.end(), [&](FeatureId id) { return std::find(s->begin(), s->end(), id) != s->end(); });
        });
        (inside ? out.kept : out.dropped).push_back(m);
    }
    return out;
}

}  // namespace quorvel

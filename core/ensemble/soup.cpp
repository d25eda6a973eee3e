/*
 * Merges weighted models into one by concatenating their trees, scaling each tree's alpha by its
 * member's weight and adding up the weighted intercepts. soup_models takes the first member as the
 * reference design, and add_member checks each member against it before appending. Totals build up
 * in double across the members and are checked once the loop ends. The result also records which
 * trees and which intercept came from each member, so the parts can still be told apart.
 */
#include "soup.hpp"

#include <cmath>
#include <limits>

#include "../util/alloc.hpp"

namespace quorvel {

namespace {

// The largest finite float, held as a double so that products can be range-checked before they are
// narrowed.
constexpr double kF32Max = 3.4028234663852886e38;

// Trees refer to axes of the grids, and the merged model keeps one set of grids, so members must
// match exactly. Borders are compared without tolerance, and a NaN border makes the grids differ.
bool same_grids(const std::vector<BorderGrid>& a, const std::vector<BorderGrid>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].n_bins != b[i].n_bins || a[i].missing_bin != b[i].missing_bin) return false;
        if (a[i].borders.size() != b[i].borders.size()) return false;
        for (std::size_t k = 0; k < a[i].borders.size(); ++k)
            if (!(a[i].borders[k] == b[i].borders[k])) return false;
    }
    return true;
}

bool same_design(const Model& a, const Model& b) {
    if (!same_grids(a.grids, b.grids) || a.provenance.size() != b.provenance.size()) return false;
    // AxisKind equality compares the channel of categorical axes only.
    for (std::size_t i = 0; i < a.provenance.size(); ++i)
        if (a.provenance[i].raw != b.provenance[i].raw || !(a.provenance[i].kind == b.provenance[i].kind)) return false;
    return a.link == b.link && a.schema.objective == b.schema.objective;
}

// Checks one member and appends its weighted trees.
Status add_member(std::size_t j, const WeightedModel& member, const Model& first, Model& out, double& total,
                  double& intercept) {
    const double weight = member.weight;
    // Zero is allowed: such a member still adds its trees, with alpha 0, and its own partition
    // entry.
    if (!std::isfinite(weight) || weight < 0.0)
        return err_config("model soup member {} alpha must be finite and >= 0", j);
    const Model& m = member.model;
    if (!m.mode.is_exact()) return fail(QmError::exactness_firewall("model soup accepts only Exact members"));
    if (!same_design(first, m)) return err_shape("model soup members must share grids, provenance, link, and objective");
    QM_TRY(m.validate());
    total += weight;
    intercept += weight * static_cast<double>(m.f0);
    const std::size_t start = out.trees.size();
    QM_TRY(try_reserve(out.trees, start + m.trees.size(), "model soup tree"));
    for (const WeightedTree& wt : m.trees) {
        const double alpha = static_cast<double>(wt.alpha) * weight;
        // Written so that NaN is rejected along with values too large for a float. An alpha of 0.1
        // in a member of weight 0.25 becomes 0.025.
        if (alpha != 0.0 && !(std::abs(alpha) <= kF32Max))
            return err_invalid_input("model soup tree alpha is not representable as f32");
        out.trees.push_back(WeightedTree{static_cast<float>(alpha), wt.tree});
    }
    if (out.trees.size() > std::numeric_limits<std::uint32_t>::max())
        return err_internal("model soup tree count exceeded u32");
    // Half-open tree ranges in member order: members with 3 and 2 trees give (0, 3) and (3, 5).
    // The size check above makes both casts lossless.
    out.bag_partition->emplace_back(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(out.trees.size()));
    return {};
}

// The members' run-time reports: fit reports when every member has them,
// gate reports folded in member order.
void merge_reports(std::span<const WeightedModel> members, Model& out) {
    bool all_reports = true;
    std::vector<BagFitReport> reports;
    for (const WeightedModel& m : members) {
        if (m.model.delta_step_gate)
            out.delta_step_gate = out.delta_step_gate ? merge_gate_reports(*out.delta_step_gate, *m.model.delta_step_gate)
                                                      : *m.model.delta_step_gate;
        if (!m.model.fit_reports) {
            // One member without reports leaves the merged list unset, as a partial list could not
            // be matched to the bags. The loop continues because later members may still carry
            // gate reports.
            all_reports = false;
            continue;
        }
        reports.insert(reports.end(), m.model.fit_reports->begin(), m.model.fit_reports->end());
    }
    if (all_reports) out.fit_reports = std::move(reports);
}

}  // namespace

// Keeps the earliest engaged round and the smallest ratio, and sums the counters. Rounds 12 and 7
// merge to 7; if one side has no round, the other's is used.
DeltaStepGateReport merge_gate_reports(const DeltaStepGateReport& a, const DeltaStepGateReport& b) {
    DeltaStepGateReport out = a;
    out.engaged = a.engaged || b.engaged;
    if (a.engaged_round && b.engaged_round)
        out.engaged_round = std::min(*a.engaged_round, *b.engaged_round);
    else if (b.engaged_round)
        out.engaged_round = b.engaged_round;
    // NaN stands for no value here: it gives way to a number from the other side and remains only
    // when both are NaN.
    if (std::isnan(a.min_log_rate_ratio) || b.min_log_rate_ratio < a.min_log_rate_ratio)
        out.min_log_rate_ratio = std::isnan(b.min_log_rate_ratio) ? a.min_log_rate_ratio : b.min_log_rate_ratio;
    out.rounds_checked = a.rounds_checked + b.rounds_checked;
    out.bags_engaged = a.bags_engaged + b.bags_engaged;
    out.bags_total = a.bags_total + b.bags_total;
    return out;
}

Result<Model> soup_models(std::span<const WeightedModel> members) {
    if (members.empty()) return err_config("model soup requires at least one member");
    const Model& first = members[0].model;
    Model out;
    // Both records must exist before the loop, since add_member appends to bag_partition through
    // the optional.
    out.bag_partition.emplace();
    out.bag_f0.emplace();
    double total = 0.0, intercept = 0.0;
    for (std::size_t j = 0; j < members.size(); ++j) {
        QM_TRY(add_member(j, members[j], first, out, total, intercept));
        out.bag_f0->push_back(members[j].model.f0);
    }
    // The tolerance absorbs rounding in weights such as 1/3; a larger gap would rescale the merged
    // scores.
    if (std::abs(total - 1.0) > 1e-6) return err_config("model soup alphas must sum to 1.0, got {}", total);
    if (!(std::abs(intercept) <= kF32Max)) return err_invalid_input("model soup intercept is not representable as f32");
    out.f0 = static_cast<float>(intercept);
    out.grids = first.grids;
    out.provenance = first.provenance;
    out.link = first.link;
    out.schema = first.schema;
    out.mode = ExactnessMode::exact();
    merge_reports(members, out);
    // Derived from the model's contents, so it follows the other assignments and precedes
    // validation.
    out.schema_version = out.required_schema_version();
    QM_TRY(out.validate());
    return out;
}

}  // namespace quorvel

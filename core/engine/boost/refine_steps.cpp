/*
 * Supplies the pieces that the step loop and its callers combine: per-leaf sums become damped
 * deltas, deltas become trial leaves, and leaves are added back onto row scores. Sums are indexed
 * by an 8-bit leaf number, which is why the arrays hold 256 entries. Values are computed in 64
 * bits and checked for 32-bit range before being stored, so overflow surfaces as an error instead
 * of an infinite score.
 */
#include "refine_steps.hpp"

#include <cmath>

#include "../../util/alloc.hpp"
#include "../../util/f32_range.hpp"
#include "../../util/parallel.hpp"
#include "../leaf.hpp"

namespace quorvel {

// The growth settings' leaf_scale becomes the learning rate, so refinement steps are damped by the
// same factor.
RefineStepRule RefineStepRule::from(const GrowParams& p) {
    RefineStepRule r;
    r.lambda = p.lambda;
    r.l1_leaf = p.l1_leaf;
    r.max_delta_step = p.max_delta_step;
    r.learning_rate = p.leaf_scale;
    r.path_smooth = static_cast<double>(p.credibility.path_smooth);
    r.hessian_weighted = p.hessian_weighted_smoothing;
    return r;
}

Result<float> incremental_leaf_delta(double g, double h, const RefineStepRule& rule, double smoothing_mass) {
    const double n = rule.l1_leaf > 0.0 ? soft_threshold(g, rule.l1_leaf) : g;
    const double denom = h + rule.lambda;
    double delta = denom > 0.0 ? -n / denom : 0.0;
    // The cap applies before the learning rate, so the final move is at most cap × rate; the
    // closed form's range test relies on this order. With g = −6, l1 = 1, h = 9, λ = 1 the raw
    // step is 0.5; a cap of 0.3 and rate 0.1 make it 0.03, and path_smooth 10 with mass 30 shrinks
    // it to 0.0225.
    if (rule.max_delta_step) delta = clamp_step(delta, *rule.max_delta_step);
    delta = rule.learning_rate * delta;
    if (!representable_f32(delta)) return err_invalid_input("leaf refinement step is not finite/representable");
    float out = static_cast<float>(delta);
    // The guard also keeps the divisor positive for a leaf with zero mass, whose step then becomes
    // 0.
    if (rule.path_smooth > 0.0) {
        const double m = smoothing_mass;
        out = static_cast<float>(static_cast<double>(out) * m / (m + rule.path_smooth));
    }
    return out;
}

Result<std::array<float, 256>> leaf_deltas(const LeafSums& sums, std::size_t n_leaves, const RefineStepRule& rule,
                                           const LeafCounts& counts, std::size_t member_rows) {
    std::array<float, 256> delta{};
    if (n_leaves > 256) return err_internal("leaf refinement membership exceeded u8");
    double mean_h = 0.0;
    if (rule.path_smooth > 0.0 && rule.hessian_weighted) {
        double total = 0.0;
        for (std::size_t l = 0; l < n_leaves; ++l) total += sums.h[l];
        // Dividing by the mean hessian per row turns hessian totals into row-like masses. Totals
        // of 3 and 1 over 8 rows give a mean of 0.5 and masses of 6 and 2, which again sum to 8.
        mean_h = total / static_cast<double>(member_rows);
    }
    // A zero, negative or non-finite mean cannot serve as a divisor, so smoothing falls back to
    // plain row counts.
    const bool by_hessian = rule.hessian_weighted && mean_h > 0.0 && std::isfinite(mean_h);
    for (std::size_t l = 0; l < n_leaves; ++l) {
        const double mass = by_hessian ? sums.h[l] / mean_h : static_cast<double>(counts[l]);
        QM_TRY_ASSIGN(delta[l], incremental_leaf_delta(sums.g[l], sums.h[l], rule, mass));
    }
    return delta;
}

Result<LeafCounts> leaf_row_counts(std::span<const std::uint8_t> membership, std::size_t n_leaves) {
    LeafCounts counts{};
    for (const std::uint8_t m : membership) {
        // Checked before the increment, because a leaf number beyond the tree would otherwise be
        // counted in a slot nobody reads.
        if (m >= n_leaves) return err_internal("leaf membership {} outside 0..{} in leaf_row_counts", m, n_leaves);
        ++counts[m];
    }
    return counts;
}

// Membership follows the position in `rows`, while base and out are indexed by the matrix row
// itself. The listed rows must be distinct, since chunks run in parallel and write out[row]
// without locking. Rows not listed keep their old value, and a failure can leave out partly
// written.
Status apply_membership_leaves(std::span<float> out, std::span<const float> base,
                               std::span<const std::uint32_t> rows, std::span<const std::uint8_t> membership,
                               std::span<const float> leaves) {
    if (membership.size() < rows.size()) return err_internal("leaf refinement membership leaf escaped");
    return for_row_chunks(rows.size(), kRowChunk, [&](std::size_t, std::size_t lo, std::size_t hi) -> Status {
        for (std::size_t i = lo; i < hi; ++i) {
            const std::size_t row = rows[i];
            if (row >= base.size()) return err_internal("leaf refinement base_raw row escaped");
            const std::size_t leaf = membership[i];
            if (leaf >= leaves.size()) return err_internal("leaf refinement membership leaf escaped");
            if (row >= out.size()) return err_internal("leaf refinement out row escaped");
            const double v = static_cast<double>(base[row]) + static_cast<double>(leaves[leaf]);
            if (!representable_f32(v)) return err_invalid_input("leaf refinement raw is not finite/representable");
            out[row] = static_cast<float>(v);
        }
        return {};
    });
}

// Here all three lists share one index, so equal lengths replace the per-row bounds checks; only
// the leaf number still needs one.
Status fill_leaf_raw_contiguous(std::span<float> out, std::span<const float> base,
                                std::span<const std::uint8_t> membership, std::span<const float> leaves) {
    if (out.size() != base.size() || base.size() != membership.size())
        return err_internal("leaf refinement contiguous fill length mismatch");
    return for_row_chunks(out.size(), kRowChunk, [&](std::size_t, std::size_t lo, std::size_t hi) -> Status {
        for (std::size_t i = lo; i < hi; ++i) {
            const std::size_t leaf = membership[i];
            if (leaf >= leaves.size()) return err_internal("leaf refinement membership leaf escaped");
            const double v = static_cast<double>(base[i]) + static_cast<double>(leaves[leaf]);
            if (!representable_f32(v)) return err_invalid_input("leaf refinement raw is not finite/representable");
            out[i] = static_cast<float>(v);
        }
        return {};
    });
}

Result<std::vector<float>> trial_leaves(std::span<const float> current, const std::array<float, 256>& delta,
                                        float t, std::size_t n_leaves, const ObliviousTree& tree,
                                        std::optional<std::span<const std::uint8_t>> monotone) {
    QM_TRY_ASSIGN(std::vector<float> trial, try_alloc<float>(current.size(), "leaf refinement trial"));
    // The full copy lets leaves at or beyond n_leaves keep their current values when the trial
    // replaces the tree's leaves.
    for (std::size_t l = 0; l < current.size(); ++l) trial[l] = current[l];
    const std::size_t n = std::min(n_leaves, current.size());
    for (std::size_t l = 0; l < n; ++l) {
        const float step = t * delta[l];
        const double v = static_cast<double>(current[l]) + static_cast<double>(step);
        if (!representable_f32(v)) return err_invalid_input("leaf refinement value is not finite/representable");
        trial[l] = static_cast<float>(v);
    }
    // Clamping happens before the trial is returned, so the objective judges exactly the values
    // that would be stored.
    if (monotone) QM_TRY(clamp_monotone(trial, tree.splits, tree.depth, monotone));
    return trial;
}

Status refine_gradient_sums(std::span<const float> g, std::span<const float> h,
                            std::span<const std::uint8_t> membership, LeafSums& out) {
    // The totals are cleared first, so a reused struct carries nothing over from an earlier step.
    out = LeafSums{};
    const std::size_t n = membership.size();
    if (g.size() < n) return err_internal("leaf refinement gradient row escaped");
    if (h.size() < n) return err_internal("leaf refinement hessian row escaped");
    // Row order, one running sum per leaf.
    for (std::size_t i = 0; i < n; ++i) {
        // An 8-bit leaf number cannot exceed the 256-entry arrays, so no range check is needed.
        const std::uint8_t l = membership[i];
        out.g[l] += static_cast<double>(g[i]);
        out.h[l] += static_cast<double>(h[i]);
    }
    return {};
}

}  // namespace quorvel

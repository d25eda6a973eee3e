/*
 * Gives links and objectives their names, validates the delta-step gate, and supplies default
 * bodies for the optional operations of an objective. Some defaults are composed from the
 * mandatory gradient and deviance passes, at the cost of an extra pass or a temporary buffer. The
 * others return an error or false because the objective lacks the feature, so an objective that
 * reports such a capability must override the operations behind it as well.
 */
#include "loss.hpp"

#include <algorithm>
#include <cmath>

namespace quorvel {

std::string_view link_name(Link link) noexcept {
    switch (link) {
        case Link::Identity: return "Identity";
        case Link::Log: return "Log";
        case Link::Logit: return "Logit";
    }
    // Reached only by a number outside the enum, for example 7 cast to Link.
    return "?";
}

std::string_view loss_id_name(LossId id) noexcept {
    switch (id) {
        case LossId::SquaredError: return "SquaredError";
        case LossId::Logistic: return "Logistic";
        case LossId::Poisson: return "Poisson";
        case LossId::Gamma: return "Gamma";
        case LossId::Tweedie: return "Tweedie";
        case LossId::Softmax: return "Softmax";
    }
    return "?";
}

// The gradient pass resizes its output, which a span cannot do, so the values go through a
// temporary. The caller's g and h stay untouched on any error.
Status Loss::grad_hess_into(RowsF32 y, RowsF32 raw, RowsF32 weight, std::span<float> g,
                            std::span<float> h) const {
    if (g.size() != y.size() || h.size() != y.size())
        return err_shape("grad_hess_into: y={}, g={}, h={}", y.size(), g.size(), h.size());
    GradHess out;
    QM_TRY(grad_hess(y, raw, weight, out));
    // std::copy has no bound on its destination, so a longer result would write past the caller's
    // spans.
    if (out.g.size() != g.size() || out.h.size() != h.size())
        return err_internal("grad_hess_into: grad_hess filled {} rows for {}", out.g.size(), g.size());
    std::copy(out.g.begin(), out.g.end(), g.begin());
    std::copy(out.h.begin(), out.h.end(), h.begin());
    return {};
}

// Both ends of the threshold range are excluded, so a default-constructed gate, with 0.0 in both
// fields, is rejected.
Status GatedDeltaStep::validate() const {
    const float t = collapse_threshold;
    if (!(std::isfinite(t) && t > 0.0f && t < 1.0f))
        return err_config("max_delta_step_gated collapse_threshold must be finite and in (0, 1), got {}", t);
    const float s = capped_step;
    if (!(std::isfinite(s) && s > 0.0f))
        return err_config("max_delta_step_gated capped_step must be finite and > 0, got {}", s);
    return {};
}

bool Loss::deviance_terms(RowsF32, RowsF32, std::span<const float* const>, std::span<double* const>,
                          std::span<bool> ok) const {
    // Callers may look at the flags alone, so they are cleared as well as returning false; the
    // terms are not written.
    std::fill(ok.begin(), ok.end(), false);
    return false;
}

Result<float> Loss::deviance_total(double, double) const {
    return err_internal("deviance_total of an objective without row terms");
}

// If the deviance fails, `out` already holds the new gradients.
Result<float> Loss::grad_hess_and_deviance(RowsF32 y, RowsF32 raw, RowsF32 weight, GradHess& out) const {
    QM_TRY(grad_hess(y, raw, weight, out));
    return deviance(y, raw, weight);
}

// Gradients are computed for every row, then only the listed ones are added, in f64. leaf[i]
// belongs to rows[i], not to row i: rows {5, 2} with leaf {1, 1} puts g[5] + g[2] in sums.g[1]. A
// row listed twice counts twice. An 8-bit leaf cannot exceed 255, so it needs no check against the
// 256 slots.
Result<LeafGradHessSums> Loss::grad_hess_aggregate(RowsF32 y, RowsF32 raw, RowsF32 weight,
                                                   std::span<const std::uint32_t> rows,
                                                   std::span<const std::uint8_t> leaf, GradHess& scratch) const {
    QM_TRY(grad_hess(y, raw, weight, scratch));
    LeafGradHessSums sums;
    const std::size_t m = rows.size() < leaf.size() ? rows.size() : leaf.size();
    for (std::size_t i = 0; i < m; ++i) {
        const std::size_t r = rows[i];
        if (r >= scratch.g.size()) return err_internal("grad_hess_aggregate gradient row escaped");
        sums.g[leaf[i]] += static_cast<double>(scratch.g[r]);
        if (r >= scratch.h.size()) return err_internal("grad_hess_aggregate hessian row escaped");
        sums.h[leaf[i]] += static_cast<double>(scratch.h[r]);
    }
    return sums;
}

Status Loss::refresh_mu(RowsF32, std::span<double>) const {
    return err_internal("refresh_mu called on a loss without incremental-mu support");
}

Status Loss::grad_hess_from_mu(RowsF32, std::span<const double>, RowsF32, GradHess&) const {
    return err_internal("grad_hess_from_mu called on a loss without incremental-mu support");
}

}  // namespace quorvel

/*
 * Turns a bank's row scores into a weighted fitting problem and solves it with a cell correction.
 * offset_raw_scores prepares the 32-bit scores at which working_steps asks the objective for
 * gradients, and the resulting targets and weights are what purified_cell_correction fits before
 * it purifies the fitted tables. An error at any stage is returned at once, so a caller gets a
 * whole result or none.
 */
#include "cell_fit.hpp"

#include "../explain/fold.hpp"
#include "../util/alloc.hpp"

namespace quorvel {

Result<std::vector<float>> offset_raw_scores(std::span<const double> scores,
                                             std::optional<std::span<const float>> offset) {
    QM_TRY_ASSIGN(std::vector<float> raw, try_alloc<float>(scores.size(), "cell-fit raw scores"));
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const float off = offset && i < offset->size() ? (*offset)[i] : 0.0f;
        raw[i] = static_cast<float>(scores[i]) + off;
    }
    return raw;
}

Result<WorkingSteps> working_steps(std::span<const double> scores, std::span<const float> y,
                                   std::span<const float> weight, std::optional<std::span<const float>> offset,
                                   const Loss& objective, std::span<const std::uint64_t> fit_rows) {
    GradHess gh;
    {
        // The inner scope releases the raw scores before the two 64-bit arrays below are
        // allocated, which lowers peak memory on large row counts.
        QM_TRY_ASSIGN(const std::vector<float> raw, offset_raw_scores(scores, offset));
        QM_TRY(objective.grad_hess(y, raw, weight, gh));
    }
    WorkingSteps out;
    QM_TRY_ASSIGN(out.target, try_alloc<double>(scores.size(), "cell-fit working response", 0.0));
    QM_TRY_ASSIGN(out.weight, try_alloc<double>(scores.size(), "cell-fit working response", 0.0));
    for (const std::uint64_t r : fit_rows) {
        if (r >= gh.h.size() || r >= gh.g.size()) return err_internal("cell-fit row {} outside the gradients", r);
        const double raw_h = static_cast<double>(gh.h[r]);
        // The self-comparison is true only for NaN, which would otherwise fail the first test and
        // be replaced by the floor. With gradient 0.5 and hessian 0, the target is -5e11 and the
        // weight 1e-12, so the division is never by zero.
        const double h = raw_h > 1e-12 || raw_h != raw_h ? raw_h : 1e-12;  // a NaN hessian stays NaN
        out.target[r] = -static_cast<double>(gh.g[r]) / h;
        out.weight[r] = h;
        out.h_sum += h;
        ++out.fit_count;
    }
    return out;
}

Result<TableBank> purified_cell_correction(const Model& model, const BinnedMatrix& fit, const BinnedMatrix& serve,
                                           const RefMeasure& measure, std::optional<std::span<const float>> mass,
                                           const WorkingSteps& steps,
                                           std::span<const std::vector<std::uint32_t>> supports,
                                           const CellRefitSpec& refit_spec) {
    // Fitting reads only the `fit` matrix; `serve` and the mass matter only to the purification
    // that follows.
    QM_TRY_ASSIGN(const CorrectionBank correction,
                  fit_cell_correction(model, fit.data, steps.target, steps.weight, supports, refit_spec));
    return purify_correction(model, serve, measure, mass, correction.tables);
}

CellRefitSpec rebalance_refit_settings() {
    CellRefitSpec s;
    s.base = 4000.0;
    s.gamma = 2.0;
    s.pilot_iters = 30;
    s.refit_iters = 100;
    s.tol = 1e-4;
    s.max_fit_rows = 1000000;
    s.coarse_cells = 24;
    return s;
}

}  // namespace quorvel

/*
 * Applies one keep-set to the banks of all outputs and scores what remains. retain_keepset cuts
 * the keep-set, retains it in each bank and scores the results; shift_outputs can then move
 * intercepts and scores together. For a rebalance, rebalance_design prepares the rows and base
 * scores, fit_output_correction fits one output's correction and add_correction folds it into that
 * output's bank. Outputs are matched by position throughout, so models[k], banks[k], scores[k] and
 * shifts[k] must belong together.
 */
#include "output_banks.hpp"

#include <tuple>

#include "../engine/retention.hpp"
#include "../tables/variance.hpp"
#include "../tables/bank_scorer.hpp"
#include "../util/alloc.hpp"
#include "../util/parallel.hpp"

namespace quorvel {

KeepsetCut cut_keepset(std::span<const TableBank> banks, std::span<const FeatureSet> keep,
                       const KeepsetBudgets& budgets, const SupportValues& ranking) {
    std::vector<const TableBank*> ptrs;
    for (const TableBank& b : banks) ptrs.push_back(&b);
    const BoxCosts costs = box_costs(ptrs);
    auto boxed = apply_box_budget(keep, costs, box_variances(ptrs), budgets.max_boxes, ranking);
    // The table budget starts from what the box budget left, not from the original keep-set, so
    // swapping the two calls could change which supports survive.
    auto tabled = apply_table_budget(boxed.keep, table_variances(ptrs), budgets.max_tables, budgets.min_arity, ranking);
    // The box report describes the final keep-set, after the table budget too.
    std::tie(boxed.report.boxes_after, boxed.report.effects_after) = keep_box_cost(tabled.keep, costs);
    return KeepsetCut{std::move(tabled.keep), std::move(boxed.report), std::move(tabled.report)};
}

Result<std::vector<double>> score_output(const Model& model, const TableBank& bank, const BinnedMatrix& design,
                                         std::string_view what) {
    QM_TRY_ASSIGN(std::vector<double> s, try_alloc<double>(design.n_rows, what));
    QM_TRY(score_bank_binned(bank, model.schema.cat_encoders, design, s));
    return s;
}

Result<std::vector<std::vector<double>>> score_outputs(std::span<const Model> models, std::span<const TableBank> banks,
                                                       const BinnedMatrix& design, std::string_view what) {
    // Extra models are tolerated and not read; too few would make models[k] below run past the
    // end.
    if (models.size() < banks.size())
        return err_internal("{} output banks for {} output models", banks.size(), models.size());
    // Sized before any scoring, so that each parallel task writes only its own out[k] and needs no
    // lock.
    std::vector<std::vector<double>> out(banks.size());
    // One output keeps its failures on the calling thread, under the caller's
    // allocation guard; its scoring is parallel over rows already.
    if (banks.size() == 1) {
        QM_TRY_ASSIGN(out[0], score_output(models[0], banks[0], design, what));
        return out;
    }
    QM_TRY(parallel_chunks(banks.size(), [&](std::size_t k) -> Status {
        QM_TRY_ASSIGN(out[k], score_output(models[k], banks[k], design, what));
        return {};
    }));
    return out;
}

Result<RetainedOutputs> retain_keepset(std::span<const Model> models, std::span<const TableBank> full,
                                       std::span<const FeatureSet> keep, const KeepsetBudgets& budgets,
                                       const SupportValues& ranking, const BinnedMatrix& design,
                                       std::string_view what) {
    RetainedOutputs out;
    out.cut = cut_keepset(full, keep, budgets, ranking);
    // Each bank is cut by the same final list, the one left after both budgets.
    for (const TableBank& b : full) out.banks.push_back(retain_tables(b, out.cut.keep));
    QM_TRY_ASSIGN(out.scores, score_outputs(models, out.banks, design, what));
    return out;
}

void shift_outputs(RetainedOutputs& outputs, std::span<const double> shifts) {
    // The loop runs over the banks, so shifts and scores need at least as many entries. A shift of
    // 0.2 turns an intercept of 0.5 into 0.7 and raises each score by 0.2, which keeps both in
    // step without scoring again.
    for (std::size_t k = 0; k < outputs.banks.size(); ++k) {
        outputs.banks[k].f0 += shifts[k];
        for (double& s : outputs.scores[k]) s += shifts[k];
    }
}

Result<RebalanceDesign> rebalance_design(std::span<const Model> models, std::span<const TableBank> banks,
                                         const BinnedMatrix& serve,
                                         std::span<const std::vector<double>> serve_scores, std::string_view what) {
    // models[0] is read just below, so an empty list has to stop here.
    if (models.empty()) return err_internal("a rebalance over no output models");
    RebalanceDesign d;
    // The first model alone supplies the training-time bins; the one matrix then serves the
    // scoring of all outputs.
    QM_TRY_ASSIGN(d.fit_matrix, fit_rows_matrix(models[0], serve));
    if (d.fit_matrix) {
        QM_TRY_ASSIGN(d.base, score_outputs(models, banks, *d.fit_matrix, what));
    } else {
        // Without a separate fit matrix the fit rows are the serving rows, so their scores are
        // copied rather than computed again.
        d.base.assign(serve_scores.begin(), serve_scores.end());
    }
    // A fit matrix is a copy of the serving one with some columns replaced, so these row indices
    // hold for both.
    d.slice = holdout_slice(serve.n_rows);
    return d;
}

Result<OutputCorrection> fit_output_correction(const Model& model, const CorrectionInputs& in,
                                               const WorkingSteps& steps,
                                               std::span<const std::vector<std::uint32_t>> supports,
                                               std::string_view what) {
    OutputCorrection out;
    QM_TRY_ASSIGN(out.bank, purified_cell_correction(model, in.fit, in.serve, in.measure, in.mass, steps, supports,
                                                     rebalance_refit_settings()));
    // Scored on the fit design, not the serving one, so the result lines up row by row with
    // RebalanceDesign::base.
    QM_TRY_ASSIGN(out.score, score_output(model, out.bank, in.fit, what));
    return out;
}

Status add_correction(TableBank& bank, const TableBank& correction, double shift) {
    // If adding the tables fails, the function returns here and the shift is not applied.
    QM_TRY(add_bank_assign(bank, correction));
    bank.f0 += shift;
    return {};
}

}  // namespace quorvel

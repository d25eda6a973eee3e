#include "keepset.hpp"

#include <chrono>

#include "../engine/reanchor.hpp"
#include "../tables/variance.hpp"
#include "../tables/bank_scorer.hpp"
#include "../util/alloc.hpp"
#include "../util/format.hpp"
#include "../util/profiler.hpp"
#include "cell_fit.hpp"
#include "driver.hpp"
#include "../engine/retention.hpp"

namespace quorvel {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(prof::elapsed(t0, Clock::now())).count();
}

// The inputs every step reads, borrowed for the call.
struct KeepsetInputs {
    const Model& model;
    const BinnedMatrix& matrix;
    std::span<const float> y;
    std::span<const float> weight;
    std::optional<std::span<const float>> offset;
    const Loss& loss;
    RefMeasure measure;
};

struct CutKeep {
    std::vector<FeatureSet> keep;
    BoxBudgetReport box_report;
    TableBudgetReport table_report;
};

CutKeep cut_keepset(const TableBank& full, std::span<const FeatureSet> keep, std::uint64_t box_budget,
                    std::uint64_t table_budget, std::uint8_t min_arity, const SupportValues& gains) {
    const TableBank* banks[] = {&full};
    const BoxCosts costs = box_costs(banks);
    auto boxed = apply_box_budget(keep, costs, box_variances(banks), box_budget, gains);
    auto tabled = apply_table_budget(boxed.keep, table_variances(banks), table_budget, min_arity, gains);
    // The box report also reflects what the table budget removed.
    std::tie(boxed.report.boxes_after, boxed.report.effects_after) = keep_box_cost(tabled.keep, costs);
    return CutKeep{std::move(tabled.keep), std::move(boxed.report), std::move(tabled.report)};
}

Result<std::vector<double>> score_rows(const TableBank& bank, const Model& model, const BinnedMatrix& m) {
    QM_TRY_ASSIGN(std::vector<double> s, try_alloc<double>(m.n_rows, "keep-set scores"));
    QM_TRY(score_bank_binned(bank, model.schema.cat_encoders, m, s));
    return s;
}

// The intercept shift of the scores by the objective's link (log: ratio of
// totals; logit: bisection on the narrowed scores).
Result<double> link_shift(const KeepsetInputs& in, std::span<const double> scores) {
    if (in.loss.link() == Link::Log) return reanchor_shift(scores, in.y, in.weight, in.offset, in.loss);
    QM_TRY_ASSIGN(const std::vector<float> raw, narrow_scores(scores));
    return reanchor_delta(Link::Logit, in.y, in.weight, raw, in.offset);
}

// The correction fitted on the fit rows and the scores it gives every row.
struct RebalanceCandidate {
    TableBank correction;          // purified, intercept included
    std::vector<double> base;      // the retained bank's scores on the fit design
    std::vector<double> scores;    // base plus the correction, re-anchored like the base
    double shift = 0.0;            // that second re-anchoring
};

// The retained bank's scores on the fit design: the given ones when the
// serving matrix already is that design, else a fresh scoring.
Result<std::vector<double>> fit_design_scores(const KeepsetInputs& in, const TableBank& bank,
                                              const std::optional<BinnedMatrix>& fit_matrix,
                                              std::span<const double> scores) {
    if (!fit_matrix) return std::vector<double>(scores.begin(), scores.end());
    return score_rows(bank, in.model, *fit_matrix);
}

Result<RebalanceCandidate> fit_rebalance_candidate(const KeepsetInputs& in, const TableBank& bank,
                                                   std::span<const std::vector<std::uint32_t>> supports,
                                                   std::span<const double> scores, bool reanchored,
                                                   std::span<const std::uint64_t> fit_rows) {
    QM_TRY_ASSIGN(const std::optional<BinnedMatrix> fit_matrix, fit_rows_matrix(in.model, in.matrix));
    const BinnedMatrix& design = fit_matrix ? *fit_matrix : in.matrix;
    RebalanceCandidate c;
    QM_TRY_ASSIGN(c.base, fit_design_scores(in, bank, fit_matrix, scores));
    QM_TRY_ASSIGN(const WorkingSteps steps, working_steps(c.base, in.y, in.weight, in.offset, in.loss, fit_rows));
    const std::optional<std::vector<float>> mass = measure_mass(in.measure, in.weight, in.offset);
    std::optional<std::span<const float>> mass_view;
    if (mass) mass_view = std::span<const float>(*mass);
    QM_TRY_ASSIGN(c.correction, purified_cell_correction(in.model, design, in.matrix, in.measure, mass_view, steps,
                                                         supports, rebalance_refit_settings()));
    QM_TRY_ASSIGN(c.scores, score_rows(c.correction, in.model, design));
    for (std::size_t i = 0; i < c.scores.size(); ++i) c.scores[i] += c.base[i];
    if (reanchored) {
        QM_TRY_ASSIGN(c.shift, link_shift(in, c.scores));
        for (double& s : c.scores) s += c.shift;
    }
    return c;
}

// Checks the candidate on the holdout slice and records the deviances; true
// when the correction is adopted (it does not raise the slice deviance, or
// there is no slice to check it on).
Result<bool> slice_check(const KeepsetInputs& in, const RebalanceCandidate& c, std::span<const std::uint64_t> holdout,
                         Clock::time_point t0, RebalanceReport& rep) {
    if (holdout.empty()) return true;
    QM_TRY_ASSIGN(const double before, rows_deviance(c.base, holdout, in.y, in.weight, in.offset, in.loss));
    QM_TRY_ASSIGN(const double after, rows_deviance(c.scores, holdout, in.y, in.weight, in.offset, in.loss));
    rep.holdout_rows = holdout.size();
    rep.holdout_deviance_before = before;
    rep.holdout_deviance_after = after;
    if (prof::present_now())
        prof::emit(format("[rebalance]  slice check {:.2}s (before={:.5} after={:.5})\n", seconds_since(t0), before,
                          after));
    return !(after > before);
}

// Fits a ridge correction of the kept low-order cells on the fit rows and
// adds it to the bank when the holdout slice does not reject it.
Result<RebalanceReport> rebalance_bank(const KeepsetInputs& in, std::span<const FeatureSet> keep, TableBank& bank,
                                       std::span<const double> scores, bool reanchored, bool profile) {
    const Clock::time_point t0 = Clock::now();
    RebalanceSupports sup = rebalance_supports(in.model.provenance, keep);
    RebalanceReport rep;
    rep.supports = sup.axes.size();
    rep.excluded = std::move(sup.excluded);
    if (!sup.axes.empty()) {
        const Clock::time_point slice_t0 = Clock::now();
        const HoldoutSlice slice = holdout_slice(in.matrix.n_rows);
        QM_TRY_ASSIGN(const RebalanceCandidate c,
                      fit_rebalance_candidate(in, bank, sup.axes, scores, reanchored, slice.fit));
        QM_TRY_ASSIGN(const bool adopt, slice_check(in, c, slice.holdout, slice_t0, rep));
        if (adopt) {
            QM_TRY(add_bank_assign(bank, c.correction));
            bank.f0 += c.shift;
            rep.adopted = true;
            rep.step = 1.0;
        }
    }
    if (profile) prof::emit(format("[prune] rebalance TOTAL {:.2}s\n", seconds_since(t0)));
    return rep;
}

}  // namespace

Result<KeepsetResult> prune_model_to_keepset_budgeted(
    const Model& model, const BinnedMatrix& matrix, std::span<const float> y, std::span<const float> weight,
    std::optional<std::span<const float>> offset, const Loss& loss, RefMeasure ref_measure, bool reanchor,
    std::span<const FeatureSet> keep, bool rebalance, std::uint64_t box_budget, std::uint64_t table_budget,
    std::uint8_t table_min_arity, const SupportValues& box_rank) {
    return catch_allocation("keep-set application", [&]() -> Result<KeepsetResult> {
        const bool profile = prof::present_now();
        const KeepsetInputs in{model, matrix, y, weight, offset, loss, ref_measure};
        QM_TRY_ASSIGN(const TableBank full, explain_full_bank(model, matrix, weight, offset, ref_measure));
        CutKeep cut = cut_keepset(full, keep, box_budget, table_budget, table_min_arity, box_rank);
        TableBank kept = retain_tables(full, cut.keep);
        QM_TRY_ASSIGN(std::vector<double> scores, score_rows(kept, model, matrix));
        const bool reanchored = reanchor && loss.link() != Link::Identity;
        if (reanchored) {
            QM_TRY_ASSIGN(const double delta, link_shift(in, scores));
            kept.f0 += delta;
            for (double& s : scores) s += delta;
        }
        if (profile)
            prof::emit(format("[prune] keepset+retain+score+reanchor (kept {}/{} tables)\n", cut.keep.size(),
                              full.tables.size()));
        std::optional<RebalanceReport> rb;
        if (rebalance) {
            QM_TRY_ASSIGN(rb, rebalance_bank(in, cut.keep, kept, scores, reanchored, profile));
        }
        TableModel tm = TableModel::from_model_and_bank(model, std::move(kept));
        QM_TRY(tm.validate());
        return KeepsetResult{std::move(tm), std::move(cut.box_report), std::move(cut.table_report), std::move(rb)};
    });
}

Result<TableModel> prune_model_to_keepset(const Model& model, const BinnedMatrix& matrix, std::span<const float> y,
                                          std::span<const float> weight, std::optional<std::span<const float>> offset,
                                          const Loss& loss, RefMeasure ref_measure, bool reanchor,
                                          std::span<const FeatureSet> keep, bool rebalance) {
    QM_TRY_ASSIGN(KeepsetResult r, prune_model_to_keepset_budgeted(model, matrix, y, weight, offset, loss, ref_measure,
                                                                   reanchor, keep, rebalance, 0, 0, 3, {}));
    return std::move(r.model);
}

}  // namespace quorvel

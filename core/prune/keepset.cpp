#include "keepset.hpp"

#include <chrono>

#include "../engine/retention.hpp"
#include "../util/alloc.hpp"
#include "../format.hpp"
#include "../util/profiler.hpp"
#include "cell_fit.hpp"
#include "driver.hpp"
#include "output_banks.hpp"

namespace quorvel {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(prof::elapsed(t0, Clock::now())).count();
}

// The one model of a single-output keep-set, as the retention steps shared
// with the multiclass path take their models.
std::span<const Model> models_of(const ModelRows& in) { return std::span<const Model>(&in.model, 1); }

constexpr std::string_view kScores = "keep-set scores";

// The intercept shift of the scores on the objective's own link.
Result<double> link_shift(const ModelRows& in, std::span<const double> scores) {
    return link_reanchor_shift(scores, in.y, in.weight, in.offset, in.objective);
}

// The correction fitted on the fit rows and the scores it gives every row.
struct RebalanceCandidate {
    TableBank correction;          // purified, intercept included
    std::vector<double> base;      // the retained bank's scores on the fit design
    std::vector<double> scores;    // base plus the correction, re-anchored like the base
    double shift = 0.0;            // that second re-anchoring
};

Result<RebalanceCandidate> fit_rebalance_candidate(const ModelRows& in,
                                                   std::span<const std::vector<std::uint32_t>> supports,
                                                   bool reanchored, RebalanceDesign& d) {
    RebalanceCandidate c;
    c.base = std::move(d.base[0]);
    QM_TRY_ASSIGN(const WorkingSteps steps,
                  working_steps(c.base, in.y, in.weight, in.offset, in.objective, d.slice.fit));
    const std::optional<std::vector<float>> mass = measure_mass(in.measure, in.weight, in.offset);
    const CorrectionInputs rows{d.fit(in.rows), in.rows, in.measure, mass_span(mass)};
    QM_TRY_ASSIGN(OutputCorrection corr, fit_output_correction(in.model, rows, steps, supports, kScores));
    c.correction = std::move(corr.bank);
    c.scores = std::move(corr.score);
    for (std::size_t i = 0; i < c.scores.size(); ++i) c.scores[i] += c.base[i];
    // A re-anchored base has its candidate re-anchored the same way, so that
    // an adopted correction keeps the totals balanced.
    if (reanchored) {
        QM_TRY_ASSIGN(c.shift, link_shift(in, c.scores));
        for (double& s : c.scores) s += c.shift;
    }
    return c;
}

// Checks the candidate on the holdout slice and records the deviances; true
// when the correction is adopted (it does not raise the slice deviance, or
// there is no slice to check it on).
Result<bool> slice_check(const ModelRows& in, const RebalanceCandidate& c, std::span<const std::uint64_t> holdout,
                         Clock::time_point t0, RebalanceReport& rep) {
    if (holdout.empty()) return true;
    QM_TRY_ASSIGN(const double before, rows_deviance(c.base, holdout, in.y, in.weight, in.offset, in.objective));
    QM_TRY_ASSIGN(const double after, rows_deviance(c.scores, holdout, in.y, in.weight, in.offset, in.objective));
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
Result<RebalanceReport> rebalance_bank(const ModelRows& in, RetainedOutputs& kept, bool reanchored, bool profile) {
    const Clock::time_point t0 = Clock::now();
    RebalanceSupports sup = rebalance_supports(in.model.provenance, kept.cut.keep);
    RebalanceReport rep;
    rep.supports = sup.axes.size();
    rep.excluded = std::move(sup.excluded);
    if (!sup.axes.empty()) {
        const Clock::time_point slice_t0 = Clock::now();
        QM_TRY_ASSIGN(RebalanceDesign d, rebalance_design(models_of(in), kept.banks, in.rows, kept.scores, kScores));
        QM_TRY_ASSIGN(const RebalanceCandidate c, fit_rebalance_candidate(in, sup.axes, reanchored, d));
        QM_TRY_ASSIGN(const bool adopt, slice_check(in, c, d.slice.holdout, slice_t0, rep));
        if (adopt) {
            QM_TRY(add_correction(kept.banks[0], c.correction, c.shift));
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
        const ModelRows in{model, matrix, y, weight, offset, loss, ref_measure};
        QM_TRY_ASSIGN(const TableBank full, explain_full_bank(model, matrix, weight, offset, ref_measure));
        const KeepsetBudgets budgets{box_budget, table_budget, table_min_arity};
        QM_TRY_ASSIGN(RetainedOutputs kept, retain_keepset(models_of(in), std::span<const TableBank>(&full, 1), keep,
                                                           budgets, box_rank, matrix, kScores));
        if (reanchor) {
            QM_TRY_ASSIGN(const double delta, link_shift(in, kept.scores[0]));
            shift_outputs(kept, std::span<const double>(&delta, 1));
        }
        if (profile)
            prof::emit(format("[prune] keepset+retain+score+reanchor (kept {}/{} tables)\n", kept.cut.keep.size(),
                              full.tables.size()));
        std::optional<RebalanceReport> rb;
        if (rebalance) {
            QM_TRY_ASSIGN(rb, rebalance_bank(in, kept, reanchor, profile));
        }
        TableModel tm = TableModel::from_model_and_bank(model, std::move(kept.banks[0]));
        QM_TRY(tm.validate());
        return KeepsetResult{std::move(tm), std::move(kept.cut.box_report), std::move(kept.cut.table_report),
                             std::move(rb)};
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

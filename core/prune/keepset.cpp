#include "keepset.hpp"

#include <chrono>

#include "../engine/boost/reanchor.hpp"
#include "../tables/bank_scorer.hpp"
#include "../util/alloc.hpp"
#include "../util/format.hpp"
#include "../util/profiler.hpp"
#include "driver.hpp"
#include "retention.hpp"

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

// The cell-correction refit is not part of this build; a rebalance that has
// supports to fit is refused instead of silently skipped.
Status require_cell_refit() {
    return err_config("the keep-set rebalance needs the cell-correction refit, which is not available in this build");
}

Result<RebalanceReport> rebalance_bank(const KeepsetInputs& in, std::span<const FeatureSet> keep, TableBank& bank,
                                       bool profile) {
    const Clock::time_point t0 = Clock::now();
    RebalanceSupports sup = rebalance_supports(in.model.provenance, keep);
    RebalanceReport rep;
    rep.supports = sup.axes.size();
    rep.excluded = std::move(sup.excluded);
    if (!sup.axes.empty()) {
        QM_TRY(fit_rows_matrix(in.model, in.matrix));
        QM_TRY(require_cell_refit());
    }
    if (profile) prof::emit(format("[prune] rebalance TOTAL {:.2}s\n", seconds_since(t0)));
    (void)bank;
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
        if (reanchor && loss.link() != Link::Identity) {
            QM_TRY_ASSIGN(const double delta, link_shift(in, scores));
            kept.f0 += delta;
            for (double& s : scores) s += delta;
        }
        if (profile)
            prof::emit(format("[prune] keepset+retain+score+reanchor (kept {}/{} tables)\n", cut.keep.size(),
                              full.tables.size()));
        std::optional<RebalanceReport> rb;
        if (rebalance) {
            QM_TRY_ASSIGN(rb, rebalance_bank(in, cut.keep, kept, profile));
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

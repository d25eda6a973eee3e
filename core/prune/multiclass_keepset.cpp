#include "multiclass_keepset.hpp"

#include "../engine/multiclass_shifts.hpp"
#include "../util/alloc.hpp"
#include "multiclass_banks.hpp"
#include "multiclass_rebalance.hpp"
#include "output_banks.hpp"

namespace quorvel {

namespace {

// Every class bank explained, cut to the keep-set and scored; the full
// banks live only for the cut.
Result<RetainedOutputs> retain_class_keepset(const MultiClassModel& model, const ClassRows& rows,
                                             std::span<const FeatureSet> keep, const KeepsetBudgets& budgets,
                                             const SupportValues& ranking) {
    QM_TRY_ASSIGN(const std::vector<TableBank> full, explain_class_banks(model, rows.design, rows.measure, rows.mass));
    return retain_keepset(model.classes, full, keep, budgets, ranking, rows.design, "keep-set class scores");
}

Result<RebalanceReport> rebalance_banks(const MultiClassModel& model, RetainedOutputs& kept, const ClassRows& rows) {
    QM_TRY_ASSIGN(MulticlassRebalance rb, rebalance_multiclass_cells(model, kept.banks, kept.scores, rows));
    if (rb.correction)
        for (std::size_t k = 0; k < kept.banks.size(); ++k)
            QM_TRY(add_correction(kept.banks[k], rb.correction->banks[k], rb.correction->shifts[k]));
    return std::move(rb.report);
}

}  // namespace

Result<MulticlassKeepsetResult> prune_multiclass_to_keepset_budgeted(
    const MultiClassModel& model, const BinnedMatrix& design, std::span<const std::uint32_t> labels,
    std::span<const float> weights, RefMeasure measure, std::span<const FeatureSet> keep, bool rebalance,
    std::uint64_t max_boxes, std::uint64_t max_tables, std::uint8_t table_min_arity, const SupportValues& ranking) {
    if (labels.size() != design.n_rows || weights.size() != design.n_rows)
        return err_shape("keepset reanchor: labels {} / w {} != serve rows {}", labels.size(), weights.size(),
                         design.n_rows);
    if (!model.classes.empty()) QM_TRY(check_class_labels(labels, model.classes.size(), "keepset reanchor"));
    return catch_allocation("multiclass keep-set", [&]() -> Result<MulticlassKeepsetResult> {
        const std::optional<std::vector<float>> mass = class_row_mass(measure, weights);
        const ClassRows rows{design, labels, weights, measure, mass_span(mass)};
        QM_TRY_ASSIGN(RetainedOutputs kept,
                      retain_class_keepset(model, rows, keep, {max_boxes, max_tables, table_min_arity}, ranking));
        QM_TRY_ASSIGN(const std::vector<double> shifts,
                      multiclass_intercept_shifts(kept.scores, labels, weights, "keepset reanchor"));
        shift_outputs(kept, shifts);
        std::optional<RebalanceReport> rb;
        if (rebalance) {
            QM_TRY_ASSIGN(rb, rebalance_banks(model, kept, rows));
        }
        QM_TRY_ASSIGN(MultiClassTableModel tm, assemble_multiclass_tables(model, std::move(kept.banks)));
        return MulticlassKeepsetResult{std::move(tm), std::move(kept.cut.box_report), std::move(kept.cut.table_report),
                                       std::move(rb)};
    });
}

Result<MultiClassTableModel> prune_multiclass_to_keepset(const MultiClassModel& model, const BinnedMatrix& design,
                                                         std::span<const std::uint32_t> labels,
                                                         std::span<const float> weights, RefMeasure measure,
                                                         std::span<const FeatureSet> keep) {
    QM_TRY_ASSIGN(MulticlassKeepsetResult r, prune_multiclass_to_keepset_budgeted(model, design, labels, weights,
                                                                                   measure, keep, false, 0, 0, 3, {}));
    return std::move(r.model);
}

}  // namespace quorvel

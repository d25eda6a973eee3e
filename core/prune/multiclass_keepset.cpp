/*
 * Cuts a given keep-set by the budgets over the class banks of a softmax model, then trims, scores
 * and re-anchors those banks before assembling them. The budgets are measured on the full banks,
 * so the cut comes before the trimming, and the shifts are computed from the trimmed banks'
 * scores, so scoring comes after it. One cut list serves all classes, which means a support is
 * kept or dropped for the whole model. The optional rebalance starts from the re-anchored state
 * and changes the same banks in place.
 */
#include "multiclass_keepset.hpp"

#include "../engine/multiclass_shifts.hpp"
#include "../tables/variance.hpp"
#include "../tables/bank_scorer.hpp"
#include "../util/alloc.hpp"
#include "../util/parallel.hpp"
#include "multiclass_banks.hpp"
#include "multiclass_rebalance.hpp"
#include "../engine/retention.hpp"

namespace quorvel {

namespace {

// The keep-set that is left after both budgets, with the report of each cut.
struct CutKeep {
    std::vector<FeatureSet> keep;
    BoxBudgetReport box_report;
    TableBudgetReport table_report;
};

// The table budget sees only what the box budget left, so the order of the two cuts can change the
// result. Costs and variances are taken over the banks of all classes together, and the caller's
// ranking goes to both cuts.
CutKeep cut_keepset(std::span<const TableBank> banks, std::span<const FeatureSet> keep, std::uint64_t max_boxes,
                    std::uint64_t max_tables, std::uint8_t min_arity, const SupportValues& ranking) {
    // The pointers refer to the caller's banks, which must stay in place until the costs and
    // variances below are computed.
    std::vector<const TableBank*> ptrs;
    for (const TableBank& b : banks) ptrs.push_back(&b);
    const BoxCosts costs = box_costs(ptrs);
    auto boxed = apply_box_budget(keep, costs, box_variances(ptrs), max_boxes, ranking);
    auto tabled = apply_table_budget(boxed.keep, table_variances(ptrs), max_tables, min_arity, ranking);
    // The box report describes the final keep-set, after the table budget too.
    std::tie(boxed.report.boxes_after, boxed.report.effects_after) = keep_box_cost(tabled.keep, costs);
    return CutKeep{std::move(tabled.keep), std::move(boxed.report), std::move(tabled.report)};
}

// Scores each bank on all design rows with its own class model's category encoders. The result is
// indexed by class and then by row, and each task fills just its own class's list.
Result<std::vector<std::vector<double>>> score_classes(const MultiClassModel& model, std::span<const TableBank> banks,
                                                       const BinnedMatrix& design) {
    std::vector<std::vector<double>> out(banks.size());
    QM_TRY(parallel_chunks(banks.size(), [&](std::size_t k) -> Status {
        QM_TRY_ASSIGN(out[k], try_alloc<double>(design.n_rows, "keep-set class scores"));
        return score_bank_binned(banks[k], model.classes[k].schema.cat_encoders, design, out[k]);
    }));
    return out;
}

// Adds the rebalance's correction banks and shifts into the class banks.
Status apply_correction(std::vector<TableBank>& banks, const MulticlassCorrection& corr) {
    // Correction banks and shifts are read by class index, so both need an entry for each bank. A
    // shift goes on the intercept, which moves the scores of that class by the same amount on each
    // row.
    for (std::size_t k = 0; k < banks.size(); ++k) {
        QM_TRY(add_bank_assign(banks[k], corr.banks[k]));
        banks[k].f0 += corr.shifts[k];
    }
    return {};
}

// Takes the scores by value because it changes them; the banks are changed only when the rebalance
// returns a correction, while the report comes back either way.
Result<RebalanceReport> rebalance_banks(const MultiClassModel& model, std::vector<TableBank>& banks,
                                        std::vector<std::vector<double>> scores, std::span<const double> shifts,
                                        const BinnedMatrix& design, std::span<const std::uint32_t> labels,
                                        std::span<const float> weights, RefMeasure measure,
                                        std::optional<std::span<const float>> mass) {
    // The scores were computed before the shifts went into the bank intercepts, so they are
    // brought level with the banks here: a score of 0.4 with a shift of -0.1 becomes 0.3. Without
    // this the correction would be fitted to scores the banks no longer give.
    for (std::size_t k = 0; k < scores.size(); ++k)
        for (double& s : scores[k]) s += shifts[k];
    QM_TRY_ASSIGN(MulticlassRebalance rb,
                  rebalance_multiclass_cells(model, banks, scores, design, labels, weights, measure, mass));
    if (rb.correction) QM_TRY(apply_correction(banks, *rb.correction));
    return std::move(rb.report);
}

}  // namespace

Result<MulticlassKeepsetResult> prune_multiclass_to_keepset_budgeted(
    const MultiClassModel& model, const BinnedMatrix& design, std::span<const std::uint32_t> labels,
    std::span<const float> weights, RefMeasure measure, std::span<const FeatureSet> keep, bool rebalance,
    std::uint64_t max_boxes, std::uint64_t max_tables, std::uint8_t table_min_arity, const SupportValues& ranking) {
    // Labels and weights are matched to design rows by position, so a length mismatch is refused
    // before any class is explained.
    if (labels.size() != design.n_rows || weights.size() != design.n_rows)
        return err_shape("keepset reanchor: labels {} / w {} != serve rows {}", labels.size(), weights.size(),
                         design.n_rows);
    // With no classes the label check would refuse each row, so it is skipped.
    if (!model.classes.empty()) QM_TRY(check_class_labels(labels, model.classes.size(), "keepset reanchor"));
    return catch_allocation("multiclass keep-set", [&]() -> Result<MulticlassKeepsetResult> {
        const std::optional<std::vector<float>> mass = class_row_mass(measure, weights);
        // The view stays empty when the measure uses no mass, and it points into the vector above,
        // which lives until the lambda returns.
        std::optional<std::span<const float>> mass_view;
        if (mass) mass_view = std::span<const float>(*mass);
        QM_TRY_ASSIGN(std::vector<TableBank> banks, explain_class_banks(model, design, measure, mass_view));
        // Needs the untrimmed banks, since the next line drops the tables whose costs and
        // variances the budgets weigh.
        CutKeep cut = cut_keepset(banks, keep, max_boxes, max_tables, table_min_arity, ranking);
        for (TableBank& b : banks) b = retain_tables(b, cut.keep);
        QM_TRY_ASSIGN(std::vector<std::vector<double>> scores, score_classes(model, banks, design));
        QM_TRY_ASSIGN(const std::vector<double> shifts,
                      multiclass_intercept_shifts(scores, labels, weights, "keepset reanchor"));
        // The shifts change the banks but not the score lists, which is why the rebalance gets
        // both.
        for (std::size_t k = 0; k < banks.size(); ++k) banks[k].f0 += shifts[k];
        std::optional<RebalanceReport> rb;
        if (rebalance) {
            // Nothing below reads the scores, so they can be moved; the shifts are passed along to
            // be added to them.
            QM_TRY_ASSIGN(rb, rebalance_banks(model, banks, std::move(scores), shifts, design, labels, weights,
                                              measure, mass_view));
        }
        QM_TRY_ASSIGN(MultiClassTableModel tm, assemble_multiclass_tables(model, std::move(banks)));
        return MulticlassKeepsetResult{std::move(tm), std::move(cut.box_report), std::move(cut.table_report),
                                       std::move(rb)};
    });
}

Result<MultiClassTableModel> prune_multiclass_to_keepset(const MultiClassModel& model, const BinnedMatrix& design,
                                                         std::span<const std::uint32_t> labels,
                                                         std::span<const float> weights, RefMeasure measure,
                                                         std::span<const FeatureSet> keep) {
    // The literals stand for, in order, no rebalance, a box budget of 0, a table budget of 0, a
    // minimum table arity of 3 and an empty ranking.
    QM_TRY_ASSIGN(MulticlassKeepsetResult r, prune_multiclass_to_keepset_budgeted(model, design, labels, weights,
                                                                                   measure, keep, false, 0, 0, 3, {}));
    return std::move(r.model);
}

}  // namespace quorvel

/*
 * Builds a candidate softmax table model from new dense values and smoothed high-order effects,
 * then decides whether it may replace the input. Updates are grouped by class, and every class
 * bank is smoothed while one box headroom is carried from class to class. The candidate is scored
 * on the binned rows, and its intercepts and logits are shifted together before its deviance is
 * compared with the input model's. The input is never modified: a refusal returns a copy of it
 * with the smoothing reports.
 */
#include "multiclass.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "../loss/row_checks.hpp"
#include "../loss/softmax.hpp"
#include "../engine/multiclass_shifts.hpp"

namespace quorvel {

namespace {

constexpr double kNoHarmFactor = 1.01;

using Reports = std::vector<std::vector<HighOrderSmoothingReport>>;

// Keeps the caller's order within a class. A class without updates gets an empty list, so the
// result can be indexed by every class of the model.
Result<std::vector<std::vector<ClassGraduationUpdate>>> by_class(std::span<const ClassGraduationUpdate> updates,
                                                                 std::size_t k_classes) {
    std::vector<std::vector<ClassGraduationUpdate>> out(k_classes);
    for (const ClassGraduationUpdate& u : updates) {
        if (u.cls >= k_classes)
            return err_invalid_input("graduation class {} out of range for {} classes", u.cls, k_classes);
        out[u.cls].push_back(u);
    }
    return out;
}

// Smooths the factored effects of every class in class order; a positive
// `box_budget` is one total for all classes, so later classes may find no
// headroom left.
Result<std::pair<std::vector<TableBank>, Reports>> smooth_classes(const MultiClassTableModel& model, double alpha,
                                                                  std::uint64_t box_budget) {
    std::size_t boxes = 0;
    for (const auto& c : model.classes) boxes += factored_boxes(c.bank);
    // Boxes already in the model count against the budget: 1000 with 900 present leaves 100. The
    // comparison keeps the unsigned subtraction from wrapping when the model is already over
    // budget.
    std::uint64_t headroom = box_budget > boxes ? box_budget - boxes : 0;
    std::vector<TableBank> banks;
    Reports reports;
    for (const auto& c : model.classes) {
        SmoothingBudget budget;
        // A zero budget means no shared total, so each class gets the full cap and the headroom is
        // not consulted.
        budget.added_boxes = box_budget == 0 ? kMaxAddedGraduationBoxes : std::min<std::uint64_t>(headroom, kMaxAddedGraduationBoxes);
        const std::vector<std::uint32_t> numeric = numeric_raw_ids(c);
        QM_TRY_ASSIGN(auto smoothed, smooth_high_order(c.bank, numeric, budget, alpha));
        const std::size_t before = factored_boxes(c.bank), after = factored_boxes(smoothed.first);
        // A class that ends with fewer boxes counts as zero gain; it hands nothing back to the
        // classes after it.
        const std::uint64_t gained = after > before ? after - before : 0;
        headroom = headroom > gained ? headroom - gained : 0;
        banks.push_back(std::move(smoothed.first));
        reports.push_back(std::move(smoothed.second));
    }
    return std::pair{std::move(banks), std::move(reports)};
}

// Dense updates count as work even if their values match the present ones; smoothing counts only
// where a report says it was applied.
bool nothing_to_do(std::span<const ClassGraduationUpdate> updates, const Reports& reports) {
    if (!updates.empty()) return false;
    for (const auto& class_reports : reports)
        for (const HighOrderSmoothingReport& r : class_reports)
            if (r.applied) return false;
    return true;
}

Result<MultiClassTableModel> graduated_classes(const MultiClassTableModel& model, std::vector<TableBank> banks,
                                               const std::vector<std::vector<ClassGraduationUpdate>>& updates) {
    MultiClassTableModel out = model;
    for (std::size_t k = 0; k < model.classes.size(); ++k) {
        std::vector<GraduationUpdate> plain;
        plain.reserve(updates[k].size());
        for (const ClassGraduationUpdate& u : updates[k]) plain.push_back(u.update);
        QM_TRY_ASSIGN(out.classes[k], graduated_model(model.classes[k], std::move(banks[k]), plain));
    }
    return out;
}

// Moves every class intercept (and the class's new logits with it) so that
// the predicted class totals meet the observed ones.
Status reanchor(MultiClassTableModel& model, std::vector<std::vector<double>>& logits,
                const MulticlassGraduationRows& data) {
    QM_TRY_ASSIGN(const std::vector<double> shifts, multiclass_intercept_shifts(
                                                        logits, data.labels, data.weight, "graduation reanchor"));
    // The intercept and the logits of a class take the same shift, so the logits stay those of the
    // moved model without scoring the rows again.
    for (std::size_t k = 0; k < model.classes.size() && k < shifts.size(); ++k) {
        model.classes[k].bank.f0 += shifts[k];
        for (double& l : logits[k]) l += shifts[k];
    }
    return {};
}

}  // namespace

Result<MulticlassGraduationOutcome> apply_multiclass_graduation(const MultiClassTableModel& model,
                                                                const MulticlassGraduationRows& data,
                                                                std::span<const ClassGraduationUpdate> updates,
                                                                double alpha, std::uint64_t box_budget,
                                                                const BinGraduationRows& bin_rows) {
    if (model.classes.empty()) return err_internal("multiclass tables model has no classes");
    QM_TRY_ASSIGN(const auto grouped, by_class(updates, model.classes.size()));
    QM_TRY_ASSIGN(auto smoothed, smooth_classes(model, alpha, box_budget));
    auto& [banks, reports] = smoothed;
    // Returns before the row checks and before the design is binned, so a call without work does
    // not pay for either. The unchanged model is reported as adopted because the guard refused
    // nothing.
    if (nothing_to_do(updates, reports)) return MulticlassGraduationOutcome{model, true, std::move(reports)};
    if (data.labels.size() != data.weight.size())
        return err_shape("graduation input lengths y={}, weight={}", data.labels.size(), data.weight.size());
    QM_TRY(check_multiclass_weights(data.weight, WeightTotal::Positive));
    QM_TRY_ASSIGN(MultiClassTableModel graduated, graduated_classes(model, std::move(banks), grouped));
    QM_TRY_ASSIGN(const BinnedMatrix m, bin_rows());
    if (m.n_rows != data.labels.size())
        return err_shape("graduation design has {} rows but y has {}", m.n_rows, data.labels.size());
    QM_TRY_ASSIGN(auto new_logits, graduated.class_logits(m));
    QM_TRY(reanchor(graduated, new_logits, data));
    QM_TRY_ASSIGN(const auto old_logits, model.class_logits(m));
    const double old_dev = multinomial_deviance_of_logits(old_logits, data.labels, data.weight);
    const double new_dev = multinomial_deviance_of_logits(new_logits, data.labels, data.weight);
    // The finite test is needed on its own: a NaN deviance compares false against the limit and
    // would otherwise be adopted.
    if (!std::isfinite(new_dev) || new_dev > kNoHarmFactor * old_dev)
        return MulticlassGraduationOutcome{model, false, std::move(reports)};
    QM_TRY(graduated.validate());
    return MulticlassGraduationOutcome{std::move(graduated), true, std::move(reports)};
}

}  // namespace quorvel

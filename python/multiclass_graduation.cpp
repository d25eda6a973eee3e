#include "multiclass_graduation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/prune/multiclass_shifts.hpp"

namespace qpy {

using quorvel::HighOrderSmoothingReport;
using quorvel::MultiClassTableModel;
using quorvel::Result;
using quorvel::TableBank;

namespace {

constexpr std::size_t kMaxAddedBoxes = 4096;
constexpr double kNoHarmFactor = 1.01;

using Reports = std::vector<std::vector<HighOrderSmoothingReport>>;

Result<std::vector<std::vector<ClassGraduationUpdate>>> by_class(std::span<const ClassGraduationUpdate> updates,
                                                                 std::size_t k_classes) {
    std::vector<std::vector<ClassGraduationUpdate>> out(k_classes);
    for (const ClassGraduationUpdate& u : updates) {
        if (u.cls >= k_classes)
            return quorvel::err_invalid_input("graduation class {} out of range for {} classes", u.cls, k_classes);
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
    std::uint64_t headroom = box_budget > boxes ? box_budget - boxes : 0;
    std::vector<TableBank> banks;
    Reports reports;
    for (const auto& c : model.classes) {
        quorvel::SmoothingBudget budget;
        budget.added_boxes = box_budget == 0 ? kMaxAddedBoxes : std::min<std::uint64_t>(headroom, kMaxAddedBoxes);
        const std::vector<std::uint32_t> numeric = numeric_raw_ids(c);
        QM_TRY_ASSIGN(auto smoothed, quorvel::smooth_high_order(c.bank, numeric, budget, alpha));
        const std::size_t before = factored_boxes(c.bank), after = factored_boxes(smoothed.first);
        const std::uint64_t gained = after > before ? after - before : 0;
        headroom = headroom > gained ? headroom - gained : 0;
        banks.push_back(std::move(smoothed.first));
        reports.push_back(std::move(smoothed.second));
    }
    return std::pair{std::move(banks), std::move(reports)};
}

bool nothing_to_do(std::span<const ClassGraduationUpdate> updates, const Reports& reports) {
    if (!updates.empty()) return false;
    for (const auto& class_reports : reports)
        for (const HighOrderSmoothingReport& r : class_reports)
            if (r.applied) return false;
    return true;
}

Result<std::vector<std::vector<double>>> class_logits(const MultiClassTableModel& model,
                                                      const quorvel::BinnedMatrix& rows) {
    std::vector<std::vector<double>> logits;
    logits.reserve(model.classes.size());
    for (const auto& c : model.classes) {
        QM_TRY_ASSIGN(const std::vector<float> scores, c.score_raw_with(rows));
        logits.emplace_back(scores.begin(), scores.end());
    }
    return logits;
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
quorvel::Status reanchor(MultiClassTableModel& model, std::vector<std::vector<double>>& logits,
                         const MulticlassGraduationData& data) {
    QM_TRY_ASSIGN(const std::vector<double> shifts, quorvel::multiclass_intercept_shifts(
                                                        logits, data.labels, data.weight, "graduation reanchor"));
    for (std::size_t k = 0; k < model.classes.size() && k < shifts.size(); ++k) {
        model.classes[k].bank.f0 += shifts[k];
        for (double& l : logits[k]) l += shifts[k];
    }
    return {};
}

}  // namespace

double multinomial_deviance(const std::vector<std::vector<double>>& logits, std::span<const std::uint32_t> labels,
                            std::span<const float> weights) {
    double total = 0.0;
    for (std::size_t r = 0; r < labels.size() && r < weights.size(); ++r) {
        double top = -std::numeric_limits<double>::infinity();
        for (const auto& l : logits)
            if (l[r] > top) top = l[r];
        double sum = 0.0;
        for (const auto& l : logits) sum += std::exp(l[r] - top);
        const double own = labels[r] < logits.size() ? logits[labels[r]][r] : std::numeric_limits<double>::quiet_NaN();
        total += 2.0 * static_cast<double>(weights[r]) * (top + std::log(sum) - own);
    }
    return total;
}

Result<MulticlassGraduationOutcome> apply_multiclass_graduation(const MultiClassTableModel& model,
                                                                MulticlassGraduationData data,
                                                                std::span<const ClassGraduationUpdate> updates,
                                                                double alpha, std::uint64_t box_budget) {
    if (model.classes.empty()) return quorvel::err_internal("multiclass tables model has no classes");
    QM_TRY_ASSIGN(const auto grouped, by_class(updates, model.classes.size()));
    QM_TRY_ASSIGN(auto smoothed, smooth_classes(model, alpha, box_budget));
    auto& [banks, reports] = smoothed;
    if (nothing_to_do(updates, reports)) return MulticlassGraduationOutcome{model, true, std::move(reports)};
    if (data.labels.size() != data.weight.size())
        return quorvel::err_shape("graduation input lengths y={}, weight={}", data.labels.size(), data.weight.size());
    QM_TRY_ASSIGN(MultiClassTableModel graduated, graduated_classes(model, std::move(banks), grouped));
    QM_TRY_ASSIGN(const quorvel::BinnedMatrix m, serve_binned_for_tables(model.classes[0], std::move(data.columns),
                                                                         std::move(data.cat_x)));
    if (m.n_rows != data.labels.size())
        return quorvel::err_shape("graduation design has {} rows but y has {}", m.n_rows, data.labels.size());
    QM_TRY_ASSIGN(auto new_logits, class_logits(graduated, m));
    QM_TRY(reanchor(graduated, new_logits, data));
    QM_TRY_ASSIGN(const auto old_logits, class_logits(model, m));
    const double old_dev = multinomial_deviance(old_logits, data.labels, data.weight);
    const double new_dev = multinomial_deviance(new_logits, data.labels, data.weight);
    if (!std::isfinite(new_dev) || new_dev > kNoHarmFactor * old_dev)
        return MulticlassGraduationOutcome{model, false, std::move(reports)};
    QM_TRY(graduated.validate());
    return MulticlassGraduationOutcome{std::move(graduated), true, std::move(reports)};
}

}  // namespace qpy

#include "multiclass.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string_view>

#include "../loss/softmax.hpp"
#include "../prune/bag_banks.hpp"
#include "../format.hpp"
#include "../util/profiler.hpp"

namespace quorvel {

namespace {

constexpr double kMin = std::numeric_limits<double>::min();  // smallest positive normal

// Runs `work` and, when QUORVEL_PROFILE is present at the stage's start,
// writes "[mc-prune] {stage} {s:.2}s" once it ends, failed or not.
template <class F>
auto stage(std::string_view name, F&& work) {
    const bool on = prof::present_now();
    const auto t0 = std::chrono::steady_clock::now();
    auto out = work();
    if (on) {
        const double s =
            std::chrono::duration<double>(prof::elapsed(t0, std::chrono::steady_clock::now())).count();
        prof::emit(format("[mc-prune] {} {:.2}s\n", name, s));
    }
    return out;
}

// Everything the per-class loop shares.
struct Shared {
    std::vector<std::vector<double>> logits, p;
    std::vector<double> w;
    std::vector<std::uint32_t> row_list;
    std::optional<std::vector<float>> bag_mass;
    double total_budget = 0.0;  // C: the deviance cap's total over all classes
};

Result<Shared> shared_inputs(const MultiClassTableModel& tables, const MulticlassBandingRows& rows,
                             const MulticlassBandingSettings& settings) {
    Shared s;
    QM_TRY_ASSIGN(s.logits, stage("banding.logits", [&] { return tables.class_logits(*rows.table_rows); }));
    const std::size_t n = rows.weight.size();
    s.p = class_softmax(s.logits, n);
    s.w.assign(rows.weight.begin(), rows.weight.end());
    double total_w = 0.0;
    for (double v : s.w) total_w += v;
    const double d = observed_class_deviance(s.p, s.w, rows.y);
    const std::size_t listed = std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max());
    s.row_list.resize(listed);
    for (std::size_t r = 0; r < listed; ++r) s.row_list[r] = static_cast<std::uint32_t>(r);
    if (settings.measure.kind == RefMeasureKind::ExposureMarginals)
        s.bag_mass = std::vector<float>(rows.weight.begin(), rows.weight.end());
    s.total_budget = settings.deviance_cap * std::max(d / std::max(total_w, kMin), 0.0) * total_w;
    return s;
}

// Class k's noise scale: the curvature-weighted root mean variance of its
// bag soup's mean score; +infinity without at least two bags.
Result<double> noise_scale(const Model& tree, const MulticlassBandingRows& rows,
                           const MulticlassBandingSettings& settings, const Shared& s, std::span<const double> h,
                           double total_h) {
    if (!tree.bag_partition || tree.bag_partition->size() < 2) return std::numeric_limits<double>::infinity();
    std::optional<std::span<const float>> mass;
    if (s.bag_mass) mass = *s.bag_mass;
    QM_TRY_ASSIGN(const std::vector<double> v, stage("banding.bag_variance", [&] {
                      return bag_score_variance_for_rows(tree, *rows.tree_rows, settings.measure, mass,
                                                                  settings.keep, s.row_list);
                  }));
    const auto bags = static_cast<double>(tree.bag_partition->size());
    double acc = 0.0;
    for (std::size_t r = 0; r < std::min(v.size(), h.size()); ++r) acc += h[r] * v[r] / bags;
    return std::sqrt(acc / total_h);
}

}  // namespace

Result<std::pair<MultiClassTableModel, std::vector<BandingReport>>> band_multiclass_table_model(
    const MultiClassTableModel& tables, std::span<const Model> tree_models, const MulticlassBandingRows& rows,
    const MulticlassBandingSettings& settings) {
    if (tables.classes.empty()) return err_internal("multiclass tables model has no classes");
    QM_TRY_ASSIGN(const Shared s, shared_inputs(tables, rows, settings));
    const std::size_t k_classes = tables.classes.size();
    MultiClassTableModel out = tables;
    std::vector<BandingReport> reports;
    reports.reserve(k_classes);
    for (std::size_t k = 0; k < k_classes; ++k) {
        if (k >= tree_models.size()) return err_internal("multiclass banding: no class {}", k);
        const std::vector<double>& pk = s.p[k];
        std::vector<double> h(pk.size());
        double total_h = 0.0;
        for (std::size_t r = 0; r < pk.size(); ++r) {
            h[r] = s.w[r] * pk[r] * (1.0 - pk[r]);
            total_h += h[r];
        }
        total_h = std::max(total_h, kMin);
        QM_TRY_ASSIGN(const double sigma, noise_scale(tree_models[k], rows, settings, s, h, total_h));
        const double cap = s.total_budget / (total_h * static_cast<double>(k_classes));
        QM_TRY_ASSIGN(const auto cells,
                      stage("banding.class_cells", [&] { return tables.classes[k].column_cells(*rows.table_rows); }));
        const BandingRows class_rows{cells, h, s.w, s.logits[k], sigma, cap};
        QM_TRY_ASSIGN(auto banded, band_bank(tables.classes[k].bank, class_rows, settings.options));
        out.classes[k].bank = std::move(banded.first);
        reports.push_back(std::move(banded.second));
    }
    QM_TRY(out.validate());
    return std::pair{std::move(out), std::move(reports)};
}

}  // namespace quorvel

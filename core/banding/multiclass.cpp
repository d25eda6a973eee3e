#include "multiclass.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string_view>

#include "../loss/row_checks.hpp"
#include "../loss/softmax.hpp"
#include "../explain/bag_banks.hpp"
#include "../format.hpp"
#include "../util/parallel.hpp"
#include "../util/profiler.hpp"

namespace quorvel {

namespace {

constexpr double kMin = std::numeric_limits<double>::min();  // smallest positive normal

// A stage's wall time, when QUORVEL_PROFILE is present at its start.
struct StageTime {
    std::optional<prof::Duration> elapsed;
};

// Runs `work`, noting its wall time in `time` when profiling is on (also
// when the work fails).
template <class F>
auto timed_stage(StageTime& time, F&& work) {
    if (!prof::present_now()) return work();
    const auto t0 = prof::Clock::now();
    auto out = work();
    time.elapsed = prof::elapsed(t0, prof::Clock::now());
    return out;
}

// "{prefix} {stage} {s:.2}s" for a stage that was timed.
void emit_stage(std::string_view name, const StageTime& time, std::string_view prefix = "[mc-prune]") {
    if (!time.elapsed) return;
    const double s = std::chrono::duration<double>(*time.elapsed).count();
    prof::emit(format("{} {} {:.2}s\n", prefix, name, s));
}

// Runs `work` and, when QUORVEL_PROFILE is present at the stage's start,
// writes its timing line once it ends, failed or not.
template <class F>
auto stage(std::string_view name, F&& work) {
    StageTime time;
    auto out = timed_stage(time, std::forward<F>(work));
    emit_stage(name, time);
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
    // Every row needs its class and a weight as a fit accepts it: the
    // deviance behind the budget and the class curvatures sum over them. A
    // zero total is no refusal here: it makes the deviance cap's budget 0.
    const std::size_t n = rows.table_rows->n_rows;
    QM_TRY(check_row_count("banding", "weight", rows.weight.size(), n));
    QM_TRY(check_row_count("banding", "y", rows.y.size(), n));
    QM_TRY(check_multiclass_weights(rows.weight, WeightTotal::Any));
    QM_TRY_ASSIGN(s.logits, stage("banding.logits", [&] { return tables.class_logits(*rows.table_rows); }));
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
                           double total_h, StageTime& time) {
    if (!tree.bag_partition || tree.bag_partition->size() < 2) return std::numeric_limits<double>::infinity();
    std::optional<std::span<const float>> mass;
    if (s.bag_mass) mass = *s.bag_mass;
    QM_TRY_ASSIGN(const std::vector<double> v, timed_stage(time, [&] {
                      return bag_score_variance_for_rows(tree, *rows.tree_rows, settings.measure, mass,
                                                                  settings.keep, s.row_list);
                  }));
    const auto bags = static_cast<double>(tree.bag_partition->size());
    double acc = 0.0;
    for (std::size_t r = 0; r < std::min(v.size(), h.size()); ++r) acc += h[r] * v[r] / bags;
    return std::sqrt(acc / total_h);
}

// One class's banded bank and report, with the timings of its stages.
struct ClassBanding {
    TableBank bank;
    BandingReport report;
    StageTime bag_variance, class_cells, band;
};

// Bands class k: its curvature w p (1 - p), its noise scale and its share
// of the deviance budget, then the single-output banding of its bank.
Status band_class(std::size_t k, const MultiClassTableModel& tables, std::span<const Model> tree_models,
                  const MulticlassBandingRows& rows, const MulticlassBandingSettings& settings, const Shared& s,
                  ClassBanding& out) {
    if (k >= tree_models.size()) return err_internal("multiclass banding: no class {}", k);
    const std::vector<double>& pk = s.p[k];
    std::vector<double> h(pk.size());
    double total_h = 0.0;
    for (std::size_t r = 0; r < pk.size(); ++r) {
        h[r] = s.w[r] * pk[r] * (1.0 - pk[r]);
        total_h += h[r];
    }
    total_h = std::max(total_h, kMin);
    QM_TRY_ASSIGN(const double sigma, noise_scale(tree_models[k], rows, settings, s, h, total_h, out.bag_variance));
    const double cap = s.total_budget / (total_h * static_cast<double>(tables.classes.size()));
    QM_TRY_ASSIGN(const auto cells,
                  timed_stage(out.class_cells, [&] { return tables.classes[k].column_cells(*rows.table_rows); }));
    const BandingRows class_rows{cells, h, s.w, s.logits[k], sigma, cap};
    QM_TRY_ASSIGN(auto banded,
                  timed_stage(out.band, [&] { return band_bank(tables.classes[k].bank, class_rows, settings.options); }));
    out.bank = std::move(banded.first);
    out.report = std::move(banded.second);
    return {};
}

}  // namespace

Result<std::pair<MultiClassTableModel, std::vector<BandingReport>>> band_multiclass_table_model(
    const MultiClassTableModel& tables, std::span<const Model> tree_models, const MulticlassBandingRows& rows,
    const MulticlassBandingSettings& settings) {
    if (tables.classes.empty()) return err_internal("multiclass tables model has no classes");
    QM_TRY_ASSIGN(const Shared s, shared_inputs(tables, rows, settings));
    const std::size_t k_classes = tables.classes.size();
    // The classes are banded side by side, each into its own slot: a class's
    // banding reads only shared inputs, so its result does not depend on the
    // others or on the thread count, and the lowest failing class's error is
    // the call's, as in a loop over the classes. Each class is isolated: a
    // thread waiting on one class's loop would otherwise start a whole other
    // class and hold the first one's phase back until that class finished.
    std::vector<ClassBanding> banded(k_classes);
    StageTime all;
    const Status done = timed_stage(all, [&] {
        return parallel_isolated_chunks(k_classes, [&](std::size_t k) {
            return band_class(k, tables, tree_models, rows, settings, s, banded[k]);
        });
    });
    for (const ClassBanding& c : banded) {
        emit_stage("banding.bag_variance", c.bag_variance);
        emit_stage("banding.class_cells", c.class_cells);
    }
    for (std::size_t k = 0; k < k_classes; ++k) emit_stage(format("class {} band_bank", k), banded[k].band, "[mc-band]");
    emit_stage("classes (wall)", all, "[mc-band]");
    QM_TRY(done);
    MultiClassTableModel out = tables;
    std::vector<BandingReport> reports;
    reports.reserve(k_classes);
    for (std::size_t k = 0; k < k_classes; ++k) {
        out.classes[k].bank = std::move(banded[k].bank);
        reports.push_back(std::move(banded[k].report));
    }
    QM_TRY(out.validate());
    return std::pair{std::move(out), std::move(reports)};
}

}  // namespace quorvel

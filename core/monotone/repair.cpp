#include "repair.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>

#include "../tables/weights.hpp"
#include "../util/alloc.hpp"
#include "cell_weights.hpp"
#include "envelope.hpp"
#include "families.hpp"
#include "pava.hpp"
#include "repurify.hpp"

namespace quorvel {

namespace {

// Steps this close to flat count as going the constrained way.
constexpr double kStepTolerance = 1e-9;
// Alternating projections of a table clipped for several features stop once
// a sweep moves no cell by more than this, or after the sweep limit.
constexpr double kSweepTolerance = 1e-12;
constexpr int kMaxSweeps = 8;

using Floors = std::vector<std::optional<double>>;

struct ClipEntry {
    std::size_t family = 0;
    Floors floors;
};

// Everything the repair steps share: the input, the families and report,
// and the working bank every change is made on.
struct Repair {
    const TableBank& input;
    RepairRows rows;
    std::vector<Family> families;
    MonotoneReport report;
    std::vector<std::vector<double>> measure;  // per raw feature, merged-cell weights summing to 1
    double total_h = 0.0;
    TableBank bank;
    std::vector<std::vector<double>> before;        // per family, main values of the input
    std::vector<std::vector<double>> main_weights;  // per family, main-effect cell weights
    std::map<std::size_t, std::vector<ClipEntry>> plan;
    std::set<std::size_t> modified;
};

bool holds(const FeatureSet& u, std::uint32_t f) {
    return std::any_of(u.begin(), u.end(), [&](FeatureId id) { return id.value == f; });
}

double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

// Largest |a - b| over the shorter length, NaN ignored.
double max_abs_change(std::span<const double> a, std::span<const double> b) {
    double m = 0.0;
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const double d = std::fabs(a[i] - b[i]);
        if (d > m) m = d;
    }
    return m;
}

Result<FeatureReport*> report_of(MonotoneReport& report, std::uint32_t feature) {
    for (FeatureReport& r : report.features)
        if (r.feature == feature) return &r;
    return repair_bug("feature report");
}

Result<EffectTable*> main_table(TableBank& bank, const Family& fam) {
    if (fam.main >= bank.tables.size()) return repair_bug("main");
    return &bank.tables[fam.main];
}

Status set_values(EffectTable& t, std::vector<double> values) {
    QM_TRY_ASSIGN(t.values, Tensor::from_vec(t.values.shape_u64(), std::move(values)));
    return {};
}

std::vector<std::size_t> dense_family_tables(const TableBank& bank, std::uint32_t f) {
    std::vector<std::size_t> out;
    for (std::size_t t = 0; t < bank.tables.size(); ++t)
        if (bank.tables[t].u.order() >= 2 && holds(bank.tables[t].u, f)) out.push_back(t);
    return out;
}

// ---- families --------------------------------------------------------------

FeatureReport initial_report(const TableBank& bank, const MonotoneSign& s) {
    FeatureReport r;
    r.feature = s.feature;
    r.sign = s.increasing ? 1 : -1;
    for (const EffectTable& t : bank.tables)
        if (holds(t.u, s.feature)) r.tables.push_back(t.u.raw_ids());
    for (const FactoredEffect& f : bank.factored)
        if (holds(f.u, s.feature)) r.tables.push_back(f.u.raw_ids());
    std::sort(r.tables.begin(), r.tables.end());
    return r;
}

std::optional<std::size_t> find_main(const TableBank& bank, std::uint32_t f) {
    for (std::size_t t = 0; t < bank.tables.size(); ++t)
        if (bank.tables[t].u.order() == 1 && bank.tables[t].u[0].value == f) return t;
    return std::nullopt;
}

bool banded_main(const EffectTable& main) { return !main.axes.empty() && main.axes[0].band_of.has_value(); }

// A main effect banded by the user's banding cannot be projected cell by
// cell: the constraint has to be enforced before banding.
std::unexpected<QmError> banded_main_error(std::uint32_t f) {
    return err_invalid_input(
        "monotone constraint on feature {}: its main effect is banded; enforce the constraint before banding the "
        "tables, or drop it",
        f);
}

// Interactions without a main effect happen when pruning dropped the main
// effect: there is nothing to carry the constrained trend.
Status build_families(Repair& r, std::span<const MonotoneSign> signs) {
    for (const MonotoneSign& s : signs) {
        const std::uint32_t f = s.feature;
        // A sign past the model's features names nothing to certify: it is
        // refused rather than reported as trivially monotone.
        if (f >= r.input.merged_grids.size())
            return err_invalid_input("monotone constraint on feature {}: the model has {} raw features", f,
                                     r.input.merged_grids.size());
        r.report.features.push_back(initial_report(r.input, s));
        Family fam;
        fam.feature = f;
        fam.increasing = s.increasing;
        fam.sign = s.increasing ? 1.0 : -1.0;
        fam.dense = dense_family_tables(r.input, f);
        for (std::size_t k = 0; k < r.input.factored.size(); ++k)
            if (holds(r.input.factored[k].u, f)) fam.factored.push_back(k);
        const std::optional<std::size_t> main = find_main(r.input, f);
        if (!main) {
            if (fam.dense.empty() && fam.factored.empty()) continue;
            return err_invalid_input(
                "monotone constraint on feature {}: the tables hold interactions of the feature but no main effect "
                "(pruned?); keep its main effect, for example with prune_main_effects off, or drop the constraint",
                f);
        }
        if (banded_main(r.input.tables[*main])) return banded_main_error(f);
        fam.main = *main;
        const std::uint16_t n_bins = r.input.merged_grids[f].n_bins;
        fam.n_steps = n_bins < 2 ? 0 : n_bins - 2u;
        r.families.push_back(std::move(fam));
    }
    return {};
}

// ---- certification ---------------------------------------------------------

Result<bool> certify(Repair& r) {
    bool all_pass = true;
    for (const Family& fam : r.families) {
        QM_TRY_ASSIGN(const FamilyWorst w, family_worst(fam, r.input));
        QM_TRY_ASSIGN(FeatureReport * rep, report_of(r.report, fam.feature));
        rep->worst_step_before = rep->worst_step_after = finite_or_zero(w.worst);
        if (!w.exact) rep->certificate = "bound";
        if (!(w.worst >= -kStepTolerance)) all_pass = false;
    }
    return all_pass;
}

// ---- repair inputs ---------------------------------------------------------

Status build_main_measure(Repair& r) {
    QM_TRY_ASSIGN(WeightCache cache, build_weights_from_support_with(r.input, r.input.w, nullptr));
    for (std::vector<double>& mu : cache.axis_weights) {
        double sum = -0.0;
        for (double v : mu) sum += v;
        for (double& v : mu) v = sum <= 0.0 ? 0.0 : v / sum;
    }
    r.measure = std::move(cache.axis_weights);
    for (double h : r.rows.h) r.total_h += h;
    return {};
}

Status snapshot_mains(Repair& r) {
    for (const Family& fam : r.families) {
        QM_TRY_ASSIGN(EffectTable * main, main_table(r.bank, fam));
        QM_TRY_ASSIGN(std::vector<double> v, main->values.dense_values());
        r.before.push_back(std::move(v));
        QM_TRY_ASSIGN(std::vector<double> w,
                      cell_weights(*main, r.bank, r.measure, r.rows.cells, r.rows.h, r.total_h));
        r.main_weights.push_back(std::move(w));
    }
    return {};
}

// ---- main-effect projection ------------------------------------------------

// Projects the present cells of a main effect (cell 0, missing, takes part
// in no step) under per-step floors.
Status project_main(Repair& r, std::size_t i, const Floors& floors) {
    const Family& fam = r.families[i];
    QM_TRY_ASSIGN(EffectTable * main, main_table(r.bank, fam));
    QM_TRY_ASSIGN(std::vector<double> v, main->values.dense_values());
    const std::vector<double>& w = r.main_weights[i];
    if (w.empty() || v.empty()) return {};
    const std::span<const double> present_v = std::span<const double>(v).subspan(1);
    const std::span<const double> present_w = std::span<const double>(w).subspan(1);
    QM_TRY_ASSIGN(const std::vector<double> fitted, shifted_pava(present_v, present_w, floors, fam.increasing));
    const std::size_t n = std::min(fitted.size(), v.size() - 1);
    for (std::size_t k = 0; k < n; ++k) v[k + 1] = fitted[k];
    return set_values(*main, std::move(v));
}

Status project_mains_flat(Repair& r) {
    for (std::size_t i = 0; i < r.families.size(); ++i) {
        const Floors floors(static_cast<std::size_t>(r.families[i].n_steps), 0.0);
        QM_TRY(project_main(r, i, floors));
    }
    return {};
}

// The second projection makes every main step cover the worst interaction step.
Status project_mains_covering(Repair& r) {
    for (std::size_t i = 0; i < r.families.size(); ++i) {
        const Family& fam = r.families[i];
        QM_TRY_ASSIGN(const std::vector<Steps> steps, family_steps(fam, r.bank));
        QM_TRY_ASSIGN(const Envelope env, envelope(fam.n_steps, steps));
        QM_TRY(main_table(r.bank, fam));
        Floors floors(static_cast<std::size_t>(fam.n_steps));
        for (std::size_t j = 0; j < floors.size() && j < env.env.size(); ++j) floors[j] = -env.env[j];
        QM_TRY(project_main(r, i, floors));
    }
    return {};
}

// ---- clip planning ---------------------------------------------------------

double negative_part(const Steps& s, std::size_t j) { return j < s.floor.size() ? std::max(0.0, -s.floor[j]) : 0.0; }

Status plan_clips(Repair& r) {
    for (std::size_t i = 0; i < r.families.size(); ++i) {
        const Family& fam = r.families[i];
        QM_TRY_ASSIGN(const std::vector<Steps> steps, family_steps(fam, r.bank));
        QM_TRY_ASSIGN(const Envelope env, envelope(fam.n_steps, steps));
        QM_TRY_ASSIGN(const EffectTable* main, main_table(r.bank, fam));
        QM_TRY_ASSIGN(const std::vector<double> m, main_steps(*main, fam));
        for (std::size_t p = 0; p < fam.dense.size(); ++p) {
            Floors floors = clip_floors(fam, steps, m, env.env, p);
            if (std::any_of(floors.begin(), floors.end(), [](const auto& f) { return f.has_value(); }))
                r.plan[fam.dense[p]].push_back({i, std::move(floors)});
        }
    }
    return {};
}

// ---- clipping --------------------------------------------------------------

// Alternating projections, one per family the table is clipped for, with a
// correction per family (Dykstra's scheme) so that the sweeps converge to
// the projection onto the intersection.
Status clip_table(Repair& r, std::size_t k, const std::vector<ClipEntry>& entries) {
    if (k >= r.bank.tables.size()) return repair_bug("clipped table");
    const EffectTable& table = r.bank.tables[k];
    QM_TRY_ASSIGN(const std::vector<double> w,
                  cell_weights(table, r.bank, r.measure, r.rows.cells, r.rows.h, r.total_h));
    QM_TRY_ASSIGN(std::vector<double> x, table.values.dense_values());
    const std::vector<double> x0 = x;
    std::vector<std::vector<double>> q(entries.size(), std::vector<double>(x.size(), 0.0));
    const int limit = entries.size() == 1 ? 1 : kMaxSweeps;
    std::vector<double> y(x.size());
    for (int sweep = 0; sweep < limit; ++sweep) {
        double change = 0.0;
        for (std::size_t e = 0; e < entries.size(); ++e) {
            if (entries[e].family >= r.families.size()) return repair_bug("clip family");
            const Family& fam = r.families[entries[e].family];
            for (std::size_t c = 0; c < x.size(); ++c) y[c] = x[c] + q[e][c];
            QM_TRY_ASSIGN(std::vector<double> z, project_along(table, y, w, fam.feature, fam.increasing,
                                                               entries[e].floors, r.bank.merged_grids));
            for (std::size_t c = 0; c < x.size(); ++c) q[e][c] = y[c] - z[c];
            change = std::max(change, max_abs_change(z, x));
            x = std::move(z);
        }
        if (change <= kSweepTolerance) break;
    }
    const double c_k = max_abs_change(x0, x);
    for (const ClipEntry& e : entries) {
        QM_TRY_ASSIGN(FeatureReport * rep, report_of(r.report, r.families[e.family].feature));
        rep->clipped.push_back(table.u.raw_ids());
        if (c_k > rep->clip_change) rep->clip_change = c_k;
    }
    QM_TRY(set_values(r.bank.tables[k], std::move(x)));
    r.modified.insert(k);
    return {};
}

Status clip_tables(Repair& r) {
    for (const auto& [k, entries] : r.plan) QM_TRY(clip_table(r, k, entries));
    return {};
}

// Re-purification replaces tables by support and may append sub-tables the
// bank lacked (a pair under a clipped triple): the families take them in so
// that the covering projection and the verification see every table.
Status repurify_clipped(Repair& r) {
    if (r.modified.empty()) return {};
    QM_TRY(repurify_modified(r.bank, r.modified));
    for (Family& fam : r.families) {
        QM_TRY_ASSIGN(const EffectTable* main, main_table(r.bank, fam));
        if (banded_main(*main)) return banded_main_error(fam.feature);
        fam.dense = dense_family_tables(r.bank, fam.feature);
    }
    return {};
}

// ---- recentring and verification ------------------------------------------

Status recentre_mains(Repair& r) {
    for (std::size_t i = 0; i < r.families.size(); ++i) {
        const Family& fam = r.families[i];
        if (fam.feature >= r.measure.size()) return repair_bug("main measure");
        const std::vector<double>& mu = r.measure[fam.feature];
        QM_TRY_ASSIGN(EffectTable * main, main_table(r.bank, fam));
        QM_TRY_ASSIGN(std::vector<double> v, main->values.dense_values());
        const std::size_t n = std::min(v.size(), mu.size());
        double mean = -0.0;
        for (std::size_t j = 0; j < n; ++j) mean += v[j] * mu[j];
        for (double& x : v) x -= mean;
        double variance = 0.0;
        for (std::size_t j = 0; j < n; ++j) variance += mu[j] * v[j] * v[j];
        main->variance = variance;
        const double change = max_abs_change(v, r.before[i]);
        QM_TRY(set_values(*main, std::move(v)));
        r.bank.f0 += mean;
        QM_TRY_ASSIGN(FeatureReport * rep, report_of(r.report, fam.feature));
        rep->main_change = change;
    }
    return {};
}

Status verify(Repair& r) {
    for (const Family& fam : r.families) {
        QM_TRY_ASSIGN(const FamilyWorst w, family_worst(fam, r.bank));
        if (!(w.worst >= -kStepTolerance))
            return err_internal("monotone repair left feature {} stepping the wrong way by {}", fam.feature,
                                format_scientific(w.worst));
        QM_TRY_ASSIGN(FeatureReport * rep, report_of(r.report, fam.feature));
        rep->worst_step_after = finite_or_zero(w.worst);
    }
    return {};
}

Status repair(Repair& r) {
    QM_TRY(build_main_measure(r));
    r.bank = r.input;
    QM_TRY(snapshot_mains(r));
    QM_TRY(project_mains_flat(r));
    QM_TRY(plan_clips(r));
    QM_TRY(clip_tables(r));
    QM_TRY(repurify_clipped(r));
    QM_TRY(project_mains_covering(r));
    QM_TRY(recentre_mains(r));
    return verify(r);
}

}  // namespace

// A table may step the wrong way by at most its share of what the main step
// leaves over.
std::vector<std::optional<double>> clip_floors(const Family& family, std::span<const Steps> steps,
                                               std::span<const double> main, std::span<const double> env,
                                               std::size_t p) {
    Floors floors(static_cast<std::size_t>(family.n_steps));
    const std::size_t n_dense = std::min(steps.size(), family.dense.size());
    for (std::size_t j = 0; j < floors.size(); ++j) {
        const double m_j = j < main.size() ? main[j] : 0.0;
        const double e_j = j < env.size() ? env[j] : 0.0;
        if (m_j + e_j >= -kStepTolerance) continue;  // NaN counts as a violation
        double neg_f = 0.0, neg_d = 0.0;
        for (std::size_t s = family.dense.size(); s < steps.size(); ++s) neg_f += negative_part(steps[s], j);
        for (std::size_t s = 0; s < n_dense; ++s) neg_d += negative_part(steps[s], j);
        if (p >= steps.size() || j >= steps[p].floor.size() || !(neg_d > 0.0)) continue;
        const double d = negative_part(steps[p], j);
        if (d > 0.0) floors[j] = -d * std::max(0.0, m_j - neg_f) / neg_d;
    }
    return floors;
}

Result<std::pair<TableBank, MonotoneReport>> repair_bank_with_cap(const TableModel& model,
                                                                   std::span<const MonotoneSign> signs,
                                                                   RepairRows rows) {
    return catch_allocation("monotone repair", [&]() -> Result<std::pair<TableBank, MonotoneReport>> {
        Repair r{model.bank, rows, {}, {}, {}, 0.0, {}, {}, {}, {}, {}};
        QM_TRY(build_families(r, signs));
        QM_TRY_ASSIGN(const bool passes, r.families.empty() ? Result<bool>(true) : certify(r));
        if (passes) {
            r.report.certified = true;
            return std::pair{model.bank, std::move(r.report)};
        }
        QM_TRY(repair(r));
        r.report.certified = false;
        return std::pair{std::move(r.bank), std::move(r.report)};
    });
}

}  // namespace quorvel

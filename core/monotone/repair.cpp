#include "repair.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>

#include "../engine/retention.hpp"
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
constexpr int kMaxSweeps = 64;
// Largest grid of a factored effect that is written out as a dense table to
// fold a family into it (the explain's own cap of a dense table).
constexpr std::uint64_t kWrittenOutCells = 2'000'000;

using Floors = std::vector<std::optional<double>>;

// One family's constraint on a dense table: its slices along the feature,
// lifted by what of the rest of the family it carries (one value per cell),
// must step the constrained way by the floors.
struct ClipEntry {
    std::size_t family = 0;
    Floors floors;
    std::vector<double> lift;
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
    std::vector<char> failing;                      // per family, failed the certificate of the input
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
        r.failing.push_back(w.worst >= -kStepTolerance ? 0 : 1);
        if (r.failing.back()) all_pass = false;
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

// Makes every main step of a family that still fails cover the worst
// interaction step. The slice projection leaves this only to families
// without dense tables, to steps no dense table can carry (inside a band of
// every one of them) and to families whose sweeps did not converge.
Status cover_failing_mains(Repair& r) {
    for (std::size_t i = 0; i < r.families.size(); ++i) {
        const Family& fam = r.families[i];
        QM_TRY_ASSIGN(const std::vector<Steps> steps, family_steps(fam, r.bank));
        QM_TRY_ASSIGN(const FamilyWorst worst, family_worst(fam, r.bank, steps));
        if (worst.worst >= -kStepTolerance) continue;
        QM_TRY_ASSIGN(const Envelope env, envelope(fam.n_steps, steps));
        Floors floors(static_cast<std::size_t>(fam.n_steps));
        for (std::size_t j = 0; j < floors.size() && j < env.env.size(); ++j) floors[j] = -env.env[j];
        QM_TRY(project_main(r, i, floors));
    }
    return {};
}

double negative_part(const Steps& s, std::size_t j) { return j < s.floor.size() ? std::max(0.0, -s.floor[j]) : 0.0; }

// ---- slice projection planning ---------------------------------------------

// How much of the main effect's step j table p of the family carries in its
// slice projection. Only tables whose coordinate on the feature changes at
// the step can carry any of it. A rising main step goes to the tables that
// need it (their wrong-way parts), a falling one to the tables with room
// (their smallest step going the right way); without either, evenly.
std::vector<double> step_shares(const Family& fam, std::span<const Steps> steps,
                                std::span<const std::vector<std::uint64_t>> coords, double main_step, std::size_t j) {
    const std::size_t n = std::min(fam.dense.size(), coords.size());
    std::vector<double> share(n, 0.0);
    if (!std::isfinite(main_step)) return share;  // the covering projection deals with it
    double total = 0.0, eligible = 0.0;
    for (std::size_t p = 0; p < n; ++p) {
        if (j + 2 >= coords[p].size() || coords[p][j + 1] == coords[p][j + 2]) continue;
        const double f = p < steps.size() && j < steps[p].floor.size() ? steps[p].floor[j] : 0.0;
        share[p] = main_step >= 0.0 ? std::max(0.0, -f) : std::max(0.0, f);
        total += share[p];
        eligible += 1.0;
    }
    for (std::size_t p = 0; p < n; ++p) {
        const bool can = j + 2 < coords[p].size() && coords[p][j + 1] != coords[p][j + 2];
        share[p] = !can ? 0.0 : total > 0.0 ? share[p] / total : 1.0 / eligible;
    }
    return share;
}

// The table coordinate of every merged cell of the family's feature on the
// constrained axis of each of its dense tables.
Result<std::vector<std::vector<std::uint64_t>>> feature_coords(const Family& fam, const TableBank& bank) {
    std::vector<std::vector<std::uint64_t>> out;
    for (std::size_t t : fam.dense) {
        if (t >= bank.tables.size()) return repair_bug("dense family table");
        const EffectTable& table = bank.tables[t];
        std::optional<std::size_t> pos;
        for (std::size_t k = 0; k < table.u.order() && !pos; ++k)
            if (table.u[k].value == fam.feature) pos = k;
        if (!pos || *pos >= table.axes.size()) return repair_bug("family table without its feature");
        QM_TRY_ASSIGN(std::vector<std::uint64_t> c, coord_map(table.axes[*pos], bank.merged_grids[fam.feature].n_bins));
        out.push_back(std::move(c));
    }
    return out;
}

// Position of raw feature `raw` among the table's axes.
std::optional<std::size_t> axis_position(const EffectTable& table, std::uint32_t raw) {
    for (std::size_t k = 0; k < table.u.order() && k < table.axes.size(); ++k)
        if (table.u[k].value == raw) return k;
    return std::nullopt;
}

// Per cell of `table` (row-major), its coordinate on axis `pos`.
std::vector<std::uint64_t> cell_coords(const EffectTable& table, std::size_t pos) {
    const std::vector<std::uint64_t> shape = table.values.shape_u64();
    const std::vector<std::uint64_t> strides = row_major_strides(shape);
    std::vector<std::uint64_t> out(static_cast<std::size_t>(table.values.len()));
    if (pos >= shape.size()) return out;
    const std::uint64_t extent = std::max<std::uint64_t>(shape[pos], 1);
    for (std::size_t c = 0; c < out.size(); ++c) out[c] = (c / strides[pos]) % extent;
    return out;
}

// The per-step wrong-way parts of the family's factored effects, which its
// dense tables have to make up for.
std::vector<double> factored_need(const Family& fam, std::span<const Steps> steps) {
    std::vector<double> need(static_cast<std::size_t>(fam.n_steps), 0.0);
    for (std::size_t j = 0; j < need.size(); ++j)
        for (std::size_t s = fam.dense.size(); s < steps.size(); ++s) need[j] += negative_part(steps[s], j);
    return need;
}

// For every coordinate of `outer`'s axis `a`, the coordinate of `inner`'s axis
// `b` on the same raw feature; absent when `outer` is coarser there (banded
// otherwise than `inner`), so that an inner cell is not a function of an
// outer one.
std::optional<std::vector<std::uint64_t>> nested_axis_map(const AxisId& outer, std::uint64_t outer_extent,
                                                          const AxisId& inner, std::uint64_t n_bins) {
    if (outer.band_of) {
        if (inner.band_of != outer.band_of) return std::nullopt;
        std::vector<std::uint64_t> id(static_cast<std::size_t>(outer_extent));
        for (std::size_t c = 0; c < id.size(); ++c) id[c] = c;
        return id;
    }
    if (outer_extent != n_bins) return std::nullopt;
    auto map = coord_map(inner, n_bins);
    if (!map) return std::nullopt;
    return std::move(*map);
}

// Per cell of `outer`, the flat index of the cell of `inner` it lies in;
// absent when `inner`'s support is not inside `outer`'s or a coordinate of
// `inner` is not a function of `outer`'s.
std::optional<std::vector<std::uint64_t>> nested_cells(const EffectTable& outer, const EffectTable& inner,
                                                       std::span<const BorderGrid> grids) {
    const std::vector<std::uint64_t> outer_shape = outer.values.shape_u64();
    const std::vector<std::uint64_t> inner_shape = inner.values.shape_u64();
    const std::vector<std::uint64_t> inner_strides = row_major_strides(inner_shape);
    std::vector<std::uint64_t> out(static_cast<std::size_t>(outer.values.len()), 0);
    for (std::size_t b = 0; b < inner.u.order() && b < inner.axes.size() && b < inner_shape.size(); ++b) {
        const std::uint32_t raw = inner.u[b].value;
        const std::optional<std::size_t> a = axis_position(outer, raw);
        if (!a || *a >= outer_shape.size() || raw >= grids.size()) return std::nullopt;
        const auto map = nested_axis_map(outer.axes[*a], outer_shape[*a], inner.axes[b], grids[raw].n_bins);
        if (!map) return std::nullopt;
        const std::vector<std::uint64_t> coord = cell_coords(outer, *a);
        for (std::size_t c = 0; c < out.size(); ++c) {
            if (coord[c] >= map->size() || (*map)[coord[c]] >= inner_shape[b]) return std::nullopt;
            out[c] += inner_strides[b] * (*map)[coord[c]];
        }
    }
    return out;
}

// A family whose dense tables all lie inside one of them (a pair alone, or
// pairs under their triple) is folded into it: the main effect and the other
// tables become its lift, so that projecting its slices is the projection of
// the family's served scores. Absent when no table holds the others.
struct Folded {
    std::size_t table = 0;  // bank index of the table that holds the others
    ClipEntry entry;
};

Result<std::optional<Folded>> folded_entry(const Repair& r, std::size_t i, std::span<const double> main,
                                              std::span<const double> need) {
    const Family& fam = r.families[i];
    for (std::size_t outer : fam.dense) {
        const EffectTable& top = r.bank.tables[outer];
        const std::optional<std::size_t> pos = axis_position(top, fam.feature);
        if (!pos || top.axes[*pos].band_of) continue;
        ClipEntry e{i, Floors(need.begin(), need.end()), {}};
        const std::vector<std::uint64_t> f_coord = cell_coords(top, *pos);
        e.lift.resize(f_coord.size());
        for (std::size_t c = 0; c < f_coord.size(); ++c) e.lift[c] = f_coord[c] < main.size() ? main[f_coord[c]] : 0.0;
        bool nests = true;
        for (std::size_t inner : fam.dense) {
            if (inner == outer) continue;
            const auto cells = nested_cells(top, r.bank.tables[inner], r.bank.merged_grids);
            if (!cells) {
                nests = false;
                break;
            }
            QM_TRY_ASSIGN(const std::vector<double> values, r.bank.tables[inner].values.dense_values());
            for (std::size_t c = 0; c < e.lift.size(); ++c)
                e.lift[c] += (*cells)[c] < values.size() ? values[(*cells)[c]] : 0.0;
        }
        if (nests) return std::optional<Folded>(Folded{outer, std::move(e)});
    }
    return std::optional<Folded>();
}

// Otherwise every dense table of the family gets the main effect's steps in
// its shares and floors that cover its share of the factored effects'
// wrong-way steps. A slice that goes the constrained way with its lift adds
// up, over the tables, to a family that does.
Result<std::vector<ClipEntry>> shared_entries(const Repair& r, std::size_t i, std::span<const Steps> steps,
                                              std::span<const double> v, std::span<const double> need) {
    const Family& fam = r.families[i];
    QM_TRY_ASSIGN(const auto coords, feature_coords(fam, r.bank));
    const std::size_t n_dense = coords.size();
    std::vector<ClipEntry> entries(n_dense);
    std::vector<std::vector<double>> lift(n_dense);
    for (std::size_t p = 0; p < n_dense; ++p) {
        entries[p].family = i;
        entries[p].floors.assign(static_cast<std::size_t>(fam.n_steps), 0.0);
        std::uint64_t extent = 0;
        for (std::uint64_t c : coords[p]) extent = std::max(extent, c + 1);
        lift[p].assign(static_cast<std::size_t>(extent), 0.0);
    }
    std::vector<double> level(n_dense, 0.0);
    for (std::size_t j = 0; j < fam.n_steps && j + 2 < v.size(); ++j) {
        const double raw_step = v[j + 2] - v[j + 1];
        const std::vector<double> share = step_shares(fam, steps, coords, fam.sign * raw_step, j);
        for (std::size_t p = 0; p < n_dense; ++p) {
            if (share[p] > 0.0) {
                level[p] += share[p] * raw_step;
                *entries[p].floors[j] = share[p] * need[j];
            }
            lift[p][coords[p][j + 2]] = level[p];
        }
    }
    for (std::size_t p = 0; p < n_dense; ++p) {
        const EffectTable& table = r.bank.tables[fam.dense[p]];
        const std::optional<std::size_t> pos = axis_position(table, fam.feature);
        if (!pos) return repair_bug("family table without its feature");
        const std::vector<std::uint64_t> coord = cell_coords(table, *pos);
        entries[p].lift.resize(coord.size());
        for (std::size_t c = 0; c < coord.size(); ++c)
            entries[p].lift[c] = coord[c] < lift[p].size() ? lift[p][coord[c]] : 0.0;
    }
    return entries;
}

// The lift of an entry is added to the table's slices before the projection
// and taken off after: the main effect itself is left alone, so no wrong-way
// step of one slice is paid for by moving every other slice.
Status plan_family(Repair& r, std::size_t i) {
    const Family& fam = r.families[i];
    if (fam.dense.empty()) return {};
    QM_TRY_ASSIGN(const std::vector<Steps> steps, family_steps(fam, r.bank));
    QM_TRY_ASSIGN(const EffectTable* main, main_table(r.bank, fam));
    QM_TRY_ASSIGN(const std::vector<double> v, main->values.dense_values());
    const std::vector<double> need = factored_need(fam, steps);
    QM_TRY_ASSIGN(std::optional<Folded> folded, folded_entry(r, i, v, need));
    if (folded) {
        r.plan[folded->table].push_back(std::move(folded->entry));
        return {};
    }
    QM_TRY_ASSIGN(std::vector<ClipEntry> entries, shared_entries(r, i, steps, v, need));
    for (std::size_t p = 0; p < entries.size(); ++p) r.plan[fam.dense[p]].push_back(std::move(entries[p]));
    return {};
}

// Every id of `a` is in `b`.
bool inside(const FeatureSet& a, const FeatureSet& b) {
    return std::all_of(a.begin(), a.end(), [&](FeatureId id) { return holds(b, id.value); });
}

// The families' tables after the bank's tables or factored effects changed.
void refresh_families(Repair& r) {
    for (Family& fam : r.families) {
        fam.dense = dense_family_tables(r.bank, fam.feature);
        fam.factored.clear();
        for (std::size_t k = 0; k < r.bank.factored.size(); ++k)
            if (holds(r.bank.factored[k].u, fam.feature)) fam.factored.push_back(k);
    }
}

// A factored effect written out cell by cell on its own grid, with the rows
// of every cell as its support.
Result<EffectTable> dense_of_factored(const FactoredEffect& f, const Repair& r) {
    EffectTable t;
    t.u = f.u;
    t.axes = f.axes;
    t.variance = f.variance;
    std::vector<std::uint64_t> shape;
    for (const AxisId& a : f.axes) shape.push_back(a.cells);
    const std::vector<std::uint64_t> strides = row_major_strides(shape);
    std::uint64_t n = 1;
    for (std::uint64_t e : shape) n = saturating_mul(n, e);
    QM_TRY_ASSIGN(std::vector<double> values, try_alloc<double>(n, "monotone repair table"));
    QM_TRY_ASSIGN(std::vector<double> rows, try_alloc<double>(n, "monotone repair table"));
    std::vector<std::uint32_t> x(r.bank.merged_grids.size(), 0);
    for (std::uint64_t c = 0; c < n; ++c) {
        for (std::size_t k = 0; k < shape.size(); ++k) {
            const std::uint32_t raw = f.u[k].value;
            if (raw >= x.size()) return repair_bug("raw feature outside the merged grids");
            x[raw] = static_cast<std::uint32_t>((c / strides[k]) % std::max<std::uint64_t>(shape[k], 1));
        }
        QM_TRY_ASSIGN(values[c], f.eval(x));
    }
    for (std::size_t i = 0; i < r.rows.h.size(); ++i) {
        std::uint64_t flat = 0;
        for (std::size_t k = 0; k < shape.size(); ++k) {
            const std::uint32_t raw = f.u[k].value;
            if (raw >= r.rows.cells.size() || i >= r.rows.cells[raw].size()) return repair_bug("row cell");
            flat += strides[k] * r.rows.cells[raw][i];
        }
        if (flat >= n) return repair_bug("row weight");
        rows[flat] += 1.0;
    }
    QM_TRY_ASSIGN(t.values, Tensor::from_vec(shape, std::move(values)));
    QM_TRY_ASSIGN(t.support, Tensor::from_vec(shape, std::move(rows)));
    return t;
}

// A failing family whose tables all lie inside one of its factored effects
// (pairs under a triple that the bank keeps factored) has that effect
// written out as a dense table, when its grid is small, so that the family
// can be folded into it and projected exactly.
std::optional<std::size_t> enclosing_factored(const Repair& r, const Family& fam) {
    for (std::size_t k : fam.factored) {
        const FactoredEffect& f = r.bank.factored[k];
        std::uint64_t cells = 1;
        for (const AxisId& a : f.axes) cells = saturating_mul(cells, a.cells);
        if (cells > kWrittenOutCells) continue;
        bool encloses = true;
        for (std::size_t t : fam.dense) encloses = encloses && inside(r.bank.tables[t].u, f.u);
        for (std::size_t g : fam.factored) encloses = encloses && inside(r.bank.factored[g].u, f.u);
        if (encloses) return k;
    }
    return std::nullopt;
}

Status write_out_enclosing(Repair& r) {
    for (std::size_t i = 0; i < r.families.size(); ++i) {
        if (!r.failing[i]) continue;
        const std::optional<std::size_t> k = enclosing_factored(r, r.families[i]);
        if (!k) continue;
        QM_TRY_ASSIGN(EffectTable dense, dense_of_factored(r.bank.factored[*k], r));
        r.bank.tables.push_back(std::move(dense));
        r.bank.factored.erase(r.bank.factored.begin() + static_cast<std::ptrdiff_t>(*k));
        refresh_families(r);
    }
    return {};
}

// Every dense table of a failing family is projected slice by slice, under
// the constraints of every family that holds it.
Status plan_slices(Repair& r) {
    for (std::size_t i = 0; i < r.families.size(); ++i) QM_TRY(plan_family(r, i));
    std::set<std::size_t> wanted;
    for (std::size_t i = 0; i < r.families.size(); ++i)
        if (r.failing[i]) wanted.insert(r.families[i].dense.begin(), r.families[i].dense.end());
    std::erase_if(r.plan, [&](const auto& kv) { return !wanted.contains(kv.first); });
    return {};
}

// ---- slice projection ------------------------------------------------------

// Alternating projections, one per family the table is held by, with a
// correction per family (Dykstra's scheme) so that the sweeps converge to the
// projection onto the intersection. Each family's set is its monotone cone
// shifted by the lift, which is added before and taken off after.
Status clip_table(Repair& r, std::size_t k, const std::vector<ClipEntry>& entries) {
    if (k >= r.bank.tables.size()) return repair_bug("clipped table");
    const EffectTable& table = r.bank.tables[k];
    QM_TRY_ASSIGN(const std::vector<double> w,
                  cell_weights(table, r.bank, r.measure, r.rows.cells, r.rows.h, r.total_h));
    QM_TRY_ASSIGN(std::vector<double> x, table.values.dense_values());
    const std::vector<double> x0 = x;
    for (const ClipEntry& e : entries)
        if (e.family >= r.families.size() || e.lift.size() != x.size()) return repair_bug("clip family");
    auto lift_of = [&](std::size_t e, std::size_t c) { return entries[e].lift[c]; };
    std::vector<std::vector<double>> q(entries.size(), std::vector<double>(x.size(), 0.0));
    const int limit = entries.size() == 1 ? 1 : kMaxSweeps;
    std::vector<double> y(x.size()), lifted(x.size());
    for (int sweep = 0; sweep < limit; ++sweep) {
        double change = 0.0;
        for (std::size_t e = 0; e < entries.size(); ++e) {
            const Family& fam = r.families[entries[e].family];
            for (std::size_t c = 0; c < x.size(); ++c) {
                y[c] = x[c] + q[e][c];
                lifted[c] = y[c] + lift_of(e, c);
            }
            QM_TRY_ASSIGN(std::vector<double> z, project_along(table, lifted, w, fam.feature, fam.increasing,
                                                               entries[e].floors, r.bank.merged_grids));
            for (std::size_t c = 0; c < x.size(); ++c) {
                z[c] = z[c] == lifted[c] ? y[c] : z[c] - lift_of(e, c);
                q[e][c] = y[c] - z[c];
            }
            change = std::max(change, max_abs_change(z, x));
            x = std::move(z);
        }
        if (change <= kSweepTolerance) break;
    }
    const double c_k = max_abs_change(x0, x);
    if (!(c_k > 0.0)) return {};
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
// that the covering projection and the verification see every table. It
// moves content between tables of a family and into tables without the
// feature, so it changes no family's steps.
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

// ---- covering clips ---------------------------------------------------------

Status project_mains_flat(Repair& r) {
    for (std::size_t i = 0; i < r.families.size(); ++i) {
        const Floors floors(static_cast<std::size_t>(r.families[i].n_steps), 0.0);
        QM_TRY(project_main(r, i, floors));
    }
    return {};
}

// Against the monotone main effects, every dense table of a family is
// clipped where the main step cannot cover the envelope, down to its share
// of what the main step leaves (clip_floors); its slices carry no lift.
Status plan_covering_clips(Repair& r) {
    for (std::size_t i = 0; i < r.families.size(); ++i) {
        const Family& fam = r.families[i];
        QM_TRY_ASSIGN(const std::vector<Steps> steps, family_steps(fam, r.bank));
        QM_TRY_ASSIGN(const Envelope env, envelope(fam.n_steps, steps));
        QM_TRY_ASSIGN(const EffectTable* main, main_table(r.bank, fam));
        QM_TRY_ASSIGN(const std::vector<double> m, main_steps(*main, fam));
        for (std::size_t p = 0; p < fam.dense.size(); ++p) {
            Floors floors = clip_floors(fam, steps, m, env.env, p);
            if (std::none_of(floors.begin(), floors.end(), [](const auto& f) { return f.has_value(); })) continue;
            const std::size_t cells = static_cast<std::size_t>(r.bank.tables[fam.dense[p]].values.len());
            r.plan[fam.dense[p]].push_back({i, std::move(floors), std::vector<double>(cells, 0.0)});
        }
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

// A family the repair left stepping the wrong way, with its worst step.
struct WrongWay {
    std::uint32_t feature = 0;
    double worst = 0.0;
};

// Checks every family of the repaired bank and fills in its worst step after.
Result<std::optional<WrongWay>> wrong_way_family(Repair& r) {
    for (const Family& fam : r.families) {
        QM_TRY_ASSIGN(const FamilyWorst w, family_worst(fam, r.bank));
        if (!(w.worst >= -kStepTolerance)) return std::optional<WrongWay>(WrongWay{fam.feature, w.worst});
        QM_TRY_ASSIGN(FeatureReport * rep, report_of(r.report, fam.feature));
        rep->worst_step_after = finite_or_zero(w.worst);
    }
    return std::optional<WrongWay>();
}

std::unexpected<QmError> wrong_way_error(const WrongWay& w) {
    return err_internal("monotone repair left feature {} stepping the wrong way by {}", w.feature,
                        format_scientific(w.worst));
}

// ---- the crude candidate ---------------------------------------------------

// Drops every interaction table and factored effect that holds the feature of
// a failing family; each such family's report lists them as clipped, with
// the largest cell of a dropped dense table as the clip change.
Status drop_interactions(Repair& r) {
    auto failing_holder = [&](const FeatureSet& u) {
        for (std::size_t i = 0; i < r.families.size(); ++i)
            if (r.failing[i] && holds(u, r.families[i].feature)) return true;
        return false;
    };
    std::vector<FeatureSet> keep;
    auto note_dropped = [&](const FeatureSet& u, double largest) -> Status {
        for (std::size_t i = 0; i < r.families.size(); ++i) {
            if (!r.failing[i] || !holds(u, r.families[i].feature)) continue;
            QM_TRY_ASSIGN(FeatureReport * rep, report_of(r.report, r.families[i].feature));
            rep->clipped.push_back(u.raw_ids());
            if (largest > rep->clip_change) rep->clip_change = largest;
        }
        return {};
    };
    for (const EffectTable& t : r.input.tables) {
        if (t.u.order() < 2 || !failing_holder(t.u)) {
            keep.push_back(t.u);
            continue;
        }
        QM_TRY_ASSIGN(const std::vector<double> v, t.values.dense_values());
        QM_TRY(note_dropped(t.u, max_abs_change(v, std::vector<double>(v.size(), 0.0))));
    }
    for (const FactoredEffect& f : r.input.factored) {
        if (!failing_holder(f.u)) {
            keep.push_back(f.u);
            continue;
        }
        QM_TRY(note_dropped(f.u, 0.0));
    }
    r.bank = retain_tables(r.input, keep);
    for (Family& fam : r.families) {
        const std::optional<std::size_t> main = find_main(r.bank, fam.feature);
        if (!main) return repair_bug("main");
        fam.main = *main;
        fam.dense = dense_family_tables(r.bank, fam.feature);
        fam.factored.clear();
        for (std::size_t k = 0; k < r.bank.factored.size(); ++k)
            if (holds(r.bank.factored[k].u, fam.feature)) fam.factored.push_back(k);
    }
    return {};
}

// ---- drivers ---------------------------------------------------------------

// The projection: every failing family's dense tables are projected slice
// by slice with their shares of the main effect, re-purified, and the main
// effects cover what is left.
Status project_slices(Repair& r) {
    QM_TRY(build_main_measure(r));
    r.bank = r.input;
    QM_TRY(snapshot_mains(r));
    QM_TRY(write_out_enclosing(r));
    QM_TRY(plan_slices(r));
    QM_TRY(clip_tables(r));
    QM_TRY(repurify_clipped(r));
    QM_TRY(cover_failing_mains(r));
    return recentre_mains(r);
}

// The covering repair: the main effects are made monotone first, the dense
// tables clipped only where those main steps cannot cover them, re-purified,
// and the main effects projected again to cover what is left.
Status covering_repair(Repair& r) {
    QM_TRY(build_main_measure(r));
    r.bank = r.input;
    QM_TRY(snapshot_mains(r));
    QM_TRY(project_mains_flat(r));
    QM_TRY(plan_covering_clips(r));
    QM_TRY(clip_tables(r));
    QM_TRY(repurify_clipped(r));
    QM_TRY(cover_failing_mains(r));
    return recentre_mains(r);
}

// The crude repair: without the failing features' interactions, only their
// main effects are projected.
Status crude_repair(Repair& r) {
    QM_TRY(build_main_measure(r));
    QM_TRY(drop_interactions(r));
    QM_TRY(snapshot_mains(r));
    QM_TRY(cover_failing_mains(r));
    return recentre_mains(r);
}

// A repair and what a failed verification of its bank means: a fault of
// the engine, or a candidate that is left out (the covering repair's clips
// are shares, not a projection, and need not leave room for every slice).
struct RepairKind {
    Status (*run)(Repair&);
    bool dropped_when_unverified;
};

// Certifies once; a failing bank is repaired on a copy by each repair given,
// and every repaired bank is verified.
Result<std::vector<RepairedBank>> certify_then(const TableModel& model, std::span<const MonotoneSign> signs,
                                               RepairRows rows, std::span<const RepairKind> repairs) {
    return catch_allocation("monotone repair", [&]() -> Result<std::vector<RepairedBank>> {
        Repair certified{model.bank, rows, {}, {}, {}, 0.0, {}, {}, {}, {}, {}, {}};
        QM_TRY(build_families(certified, signs));
        QM_TRY_ASSIGN(const bool passes, certified.families.empty() ? Result<bool>(true) : certify(certified));
        std::vector<RepairedBank> out;
        if (passes) {
            certified.report.certified = true;
            out.push_back({model.bank, std::move(certified.report)});
            return out;
        }
        for (const RepairKind& kind : repairs) {
            Repair r = certified;
            QM_TRY(kind.run(r));
            QM_TRY_ASSIGN(const std::optional<WrongWay> wrong, wrong_way_family(r));
            if (wrong && kind.dropped_when_unverified) continue;
            if (wrong) return wrong_way_error(*wrong);
            r.report.certified = false;
            out.push_back({std::move(r.bank), std::move(r.report)});
        }
        return out;
    });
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
    const RepairKind repairs[] = {{project_slices, false}};
    QM_TRY_ASSIGN(std::vector<RepairedBank> out, certify_then(model, signs, rows, repairs));
    return std::move(out.front());
}

Result<std::vector<RepairedBank>> repair_candidates(const TableModel& model, std::span<const MonotoneSign> signs,
                                                    RepairRows rows) {
    const RepairKind repairs[] = {{project_slices, false}, {covering_repair, true}, {crude_repair, false}};
    return certify_then(model, signs, rows, repairs);
}

}  // namespace quorvel

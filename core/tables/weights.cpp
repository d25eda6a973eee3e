/*
 * Turns a reference measure into one list of cell weights per raw feature, each summing to 1.
 * axis_rule first reduces the measure to a formula and a parameter. Cell masses then come either
 * from binned rows, or from a stored bank through given marginals or the supports of its tables.
 * AxisRule::raw_weights blends those masses with an equal share per cell, and normalise_weights
 * divides by the sum. The Uniform rule skips the masses altogether.
 */
#include "weights.hpp"

#include <cmath>
#include <vector>

#include "../util/alloc.hpp"
#include "../util/parallel.hpp"
#include "cell_walk.hpp"
#include "validate.hpp"

namespace quorvel {

namespace {

// A total of zero gives scale 0, which removes the masses from the formula and leaves only its
// constant term, the same for each cell.
double scale_of(double total) { return total > 0.0 ? 1.0 / total : 0.0; }

// One axis's weights from the rows' merged cells.
Result<std::vector<double>> row_axis_weights(const AxisRule& rule, const MergedAxis& axis, const BinnedMatrix& rows,
                                             std::optional<std::span<const float>> mass, double scale) {
    const std::uint64_t n = axis.cell_count();
    if (rule.kind == AxisRuleKind::Uniform) return uniform_weights(n);
    QM_TRY_ASSIGN(auto m, try_alloc<double>(static_cast<std::size_t>(n), "axis masses", 0.0));
    QM_TRY_ASSIGN(auto cells, axis.cell_for_every_row(rows));
    for (std::size_t l = 0; l < cells.size(); ++l) {
        const std::uint32_t c = cells[l];
        // Checked before the cell is used as an index into m.
        if (c >= n) return err_internal("weight cell escaped counts");
        if (mass) {
            if (l >= mass->size()) return err_internal("weight mass row escaped column");
            m[c] += static_cast<double>((*mass)[l]);
        } else {
            m[c] += 1.0;
        }
    }
    return normalise_weights(rule.raw_weights(m, static_cast<std::size_t>(n), scale));
}

// The raw id alone is not enough: a different cell count or banding would make cell numbers mean
// different things.
bool axis_matches(const AxisId& want, const AxisId& have) {
    return want.raw == have.raw && want.cells == have.cells && want.band_of == have.band_of;
}

// The table may have further axes, which project_cells later sums out. An empty list of axes is
// covered by any table.
bool table_covers(const EffectTable& t, std::span<const AxisId> axes) {
    for (const AxisId& a : axes) {
        bool found = false;
        for (const AxisId& h : t.axes) found = found || axis_matches(a, h);
        if (!found) return false;
    }
    return true;
}

// Masses of one grid read from a one-axis marginal tensor.
Result<std::vector<double>> masses_from_marginal(const Tensor& t, std::size_t n) {
    // A longer tensor is accepted, and its cells from n onward are not read.
    if (t.shape.size() != 1 || t.shape[0] < n) return err_internal("support cell out of range for recompute weights");
    std::vector<double> m(n, 0.0);
    for (std::size_t k = 0; k < n; ++k) {
        if (const auto* d = t.dense()) {
            if (k >= d->size()) return err_internal("support cell out of range for recompute weights");
            m[k] = (*d)[k];
        } else {
            m[k] = sparse_lookup(*t.sparse(), k);
        }
    }
    return m;
}

// Separates a feature whose missing marginal is an error from one that no effect depends on.
bool feature_used(const TableBank& bank, std::uint32_t j) {
    auto has = [j](const FeatureSet& u) {
        for (FeatureId r : u)
            if (r.value == j) return true;
        return false;
    };
    for (const EffectTable& t : bank.tables)
        if (has(t.u)) return true;
    for (const FactoredEffect& f : bank.factored)
        if (has(f.u)) return true;
    return false;
}

// Raw weights of grid j of a stored bank, from supplied marginals or its supports.
Result<std::vector<double>> bank_axis_raw_weights(const TableBank& bank, const MergedGrids& merged, const AxisRule& rule,
                                                  const std::vector<std::vector<double>>* marginals, std::size_t j,
                                                  std::size_t n) {
    // Supplied marginals take precedence over the supports, and their length must equal the grid's
    // cell count exactly.
    if (marginals) {
        if (j >= marginals->size()) return err_shape("no marginal for raw feature {}", j);
        const auto& mg = (*marginals)[j];
        if (mg.size() != n) return err_shape("raw feature {} marginal has {} cells, grid {}", j, mg.size(), n);
        double total = 0.0;
        for (double v : mg) total += v;
        // Scaled by their own sum, so marginals may be given as counts or as shares.
        return rule.raw_weights(mg, n, scale_of(total));
    }
    QM_TRY_ASSIGN(AxisId axis, merged.axis_id(static_cast<std::uint32_t>(j)));
    QM_TRY_ASSIGN(auto marginal, support_for_axes(bank.tables, std::span<const AxisId>(&axis, 1)));
    if (!marginal) {
        // Without a covering table, equal weights would silently replace the real marginal of a
        // feature in use, so that is refused. An unused feature goes on with zero masses and gets
        // equal weights.
        if (feature_used(bank, static_cast<std::uint32_t>(j)))
            return err_invalid_input(
                "stored support cannot recover this marginal; supply aligned rows and mass for recentering");
        const std::vector<double> zeros(n, 0.0);
        return rule.raw_weights(zeros, n, 0.0);
    }
    QM_TRY_ASSIGN(auto m, masses_from_marginal(*marginal, n));
    double total = 0.0;
    for (double v : m) total += v;
    return rule.raw_weights(m, n, scale_of(total));
}

}  // namespace

Result<std::vector<double>> normalise_weights(std::vector<double> raw) {
    double sum = 0.0;
    for (double r : raw) sum += r;
    // The measure's rule gives every cell a positive share of checked masses
    // before this, so an empty, zero or NaN sum is a fault of ours, not of
    // the input.
    if (raw.empty() || !(sum > 0.0)) return err_internal("reference-measure axis weights summed to zero");
    for (double& r : raw) r /= sum;
    return raw;
}

// Normalises although the fill is already 1/n, because n rounded copies need not add up to exactly
// 1. For n = 0 the list is empty and normalise_weights refuses it.
Result<std::vector<double>> uniform_weights(std::uint64_t n) {
    QM_TRY_ASSIGN(auto w, try_alloc<double>(static_cast<std::size_t>(n), "axis weights", 1.0 / static_cast<double>(n)));
    return normalise_weights(std::move(w));
}

// pos names the source axis behind each output axis, so it also sets their order. With a source of
// shape {2, 3} and pos {1}, the cells (0, 2) and (1, 2) both add into output cell 2.
Result<Tensor> project_cells(const Tensor& src, std::span<const std::size_t> pos,
                             std::span<const std::uint64_t> shape, const ProjectionTexts& texts) {
    for (std::size_t p : pos)
        if (p >= src.shape.size()) return err_internal("{}", texts.position);
    QM_TRY_ASSIGN(Tensor out, Tensor::try_zeros(shape));
    std::vector<std::uint64_t> coord(src.shape.size(), 0), target(pos.size(), 0);
    // The body runs before the first step of next_cell, so the all-zero coordinate is included.
    do {
        for (std::size_t i = 0; i < pos.size(); ++i) {
            target[i] = coord[pos[i]];
            if (texts.target && target[i] >= shape[i]) return err_internal("{}", texts.target);
        }
        const std::optional<double> v = src.at(coord);
        if (!v) return err_internal("{}", texts.source);
        QM_TRY(out.add(target, *v));
    } while (next_cell(coord, src.shape));
    return out;
}

// Masses {3, 1} with scale 0.25 and param 2 give 2.0 and 1.0 under Laplace, hence 2/3 and 1/3 once
// normalised. A larger param pulls Laplace towards the masses but Floor towards equal weights.
// Outside Uniform the result is as long as masses, so callers pass n of them.
std::vector<double> AxisRule::raw_weights(std::span<const double> masses, std::size_t n, double scale) const {
    const double inv_n = 1.0 / static_cast<double>(n);
    if (kind == AxisRuleKind::Uniform) return std::vector<double>(n, inv_n);
    std::vector<double> out;
    out.reserve(masses.size());
    for (double m : masses) out.push_back(kind == AxisRuleKind::Laplace ? (m * scale) * param + inv_n : m * scale + param * inv_n);
    return out;
}

// Joint has no per-axis rule and is refused, so both builders of a WeightCache fail for it. The
// two kinds that use a parameter are validated before it is read.
Result<AxisRule> axis_rule(const RefMeasure& measure) {
    switch (measure.kind) {
        case RefMeasureKind::ProductMarginals:
            QM_TRY(validate_ref_measure(measure));
            return AxisRule{AxisRuleKind::Laplace, static_cast<double>(measure.param)};
        case RefMeasureKind::Uniform:
            return AxisRule{AxisRuleKind::Uniform, 0.0};
        case RefMeasureKind::Joint:
            return err_config(
                "Joint reference measure is a v1.5 fork; v1 supports ProductMarginals/ExposureMarginals/Uniform");
        case RefMeasureKind::ExposureMarginals:
            QM_TRY(validate_ref_measure(measure));
            return AxisRule{AxisRuleKind::Floor, static_cast<double>(measure.param)};
    }
    return err_internal("unknown reference measure");
}

Status check_row_mass(std::string_view what, std::optional<std::span<const float>> mass, std::size_t n_rows) {
    if (!mass) return {};
    if (mass->size() != n_rows) return err_shape("{} mass len {} != n_rows {}", what, mass->size(), n_rows);
    for (std::size_t i = 0; i < mass->size(); ++i) {
        const float v = (*mass)[i];
        // NaN fails both halves of the test, and infinity fails isfinite. Zero is allowed and
        // means the row does not count.
        if (!(v == 0.0f || (std::isfinite(v) && v > 0.0f)))
            return err_invalid_input("{} mass row {} must be finite and >= 0, got {}", what, i, v);
    }
    return {};
}

Result<WeightCache> build_weights(const BinnedMatrix& rows, const MergedGrids& grids, const RefMeasure& measure,
                                  std::optional<std::span<const float>> mass) {
    QM_TRY_ASSIGN(AxisRule rule, axis_rule(measure));
    QM_TRY(check_row_mass("weight", mass, rows.n_rows));
    double total = static_cast<double>(rows.n_rows);
    if (mass) {
        total = 0.0;
        for (float v : *mass) total += static_cast<double>(v);
    }
    // One scale serves all axes, because each row adds its mass to one cell of each axis.
    const double scale = scale_of(total);
    WeightCache cache;
    cache.measure = measure;
    // Sized before the tasks start, so that none of them moves the outer list while others write
    // to it.
    QM_TRY(try_resize(cache.axis_weights, grids.axes.size(), "weight cache"));
    // Axes are independent; each task writes its own list, so the result
    // does not depend on the thread count.
    QM_TRY(parallel_chunks(grids.axes.size(), [&](std::size_t r) -> Status {
        QM_TRY_ASSIGN(cache.axis_weights[r], row_axis_weights(rule, grids.axes[r], rows, mass, scale));
        return {};
    }));
    return cache;
}

// Returns an empty optional, not an error, when no table covers the axes. The strict comparison
// keeps the first table among those of equal order.
Result<std::optional<Tensor>> support_for_axes(std::span<const EffectTable> tables, std::span<const AxisId> axes) {
    const EffectTable* chosen = nullptr;
    for (const EffectTable& t : tables)
        if (table_covers(t, axes) && (!chosen || t.u.order() < chosen->u.order())) chosen = &t;
    if (!chosen) return std::optional<Tensor>{};
    std::vector<std::size_t> pos;
    for (const AxisId& a : axes) {
        std::size_t p = chosen->axes.size();
        for (std::size_t k = 0; k < chosen->axes.size(); ++k)
            if (chosen->axes[k].raw == a.raw) {
                p = k;
                break;
            }
        if (p == chosen->axes.size()) return err_internal("support projection lost an axis");
        pos.push_back(p);
    }
    std::vector<std::uint64_t> shape;
    for (const AxisId& a : axes) shape.push_back(a.cells);
    // The target text is null because table_covers has already matched the cell counts that form
    // the output shape.
    static constexpr ProjectionTexts kTexts{"support projection coordinate escaped", nullptr,
                                            "support projection source escaped"};
    QM_TRY_ASSIGN(Tensor out, project_cells(chosen->support, pos, shape, kTexts));
    return std::optional<Tensor>(std::move(out));
}

// Null marginals mean that masses are read from the bank's table supports. Lists are appended in
// grid order, which makes the position in axis_weights the raw id.
Result<WeightCache> build_weights_from_support_with(const TableBank& bank, const RefMeasure& measure,
                                                    const std::vector<std::vector<double>>* marginals) {
    QM_TRY_ASSIGN(AxisRule rule, axis_rule(measure));
    const MergedGrids merged = MergedGrids::from_border_grids(bank.merged_grids);
    WeightCache cache;
    cache.measure = measure;
    for (std::size_t j = 0; j < bank.merged_grids.size(); ++j) {
        const std::size_t n = bank.merged_grids[j].n_bins;
        // Stops here before the weight formulas divide by n.
        if (n == 0) return err_invalid_input("bank merged grid {} has n_bins=0", j);
        std::vector<double> w;
        if (rule.kind == AxisRuleKind::Uniform) {
            QM_TRY_ASSIGN(w, uniform_weights(n));
        } else {
            QM_TRY_ASSIGN(auto raw, bank_axis_raw_weights(bank, merged, rule, marginals, j, n));
            QM_TRY_ASSIGN(w, normalise_weights(std::move(raw)));
        }
        cache.axis_weights.push_back(std::move(w));
    }
    return cache;
}

}  // namespace quorvel

/*
 * Fits additive corrections to a residual, one table per support (a set of model axes), by
 * weighted ridge regression on grid cells. Zero-valued tables over the merged cells come first;
 * the rows to fit on are then chosen, and a coarser design is built from both. A pilot solve with
 * a uniform penalty can be followed by a second one whose penalties depend on the pilot, and the
 * coefficients are finally spread back over the tables. Design ties the steps together: each
 * support owns one contiguous block of columns, and a row falls in exactly one column of each
 * block.
 */
#include "cell_refit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tables/merged_grids.hpp"
#include "util/alloc.hpp"
#include "util/cancel.hpp"
#include "util/parallel.hpp"
#include "util/rng.hpp"

namespace quorvel {

namespace {

// A maximum that a NaN candidate leaves unchanged.
inline void raise_max(double& m, double v) noexcept {
    if (v > m) m = v;
}

// Appends one entry to `shape` and one to `bin_to_cell`, so position k in both belongs to
// `table.axes[k]`; the caller must go through the axes in that order. The merged grid is looked up
// by raw feature, which provenance gives for the axis, while the bin count comes from the model's
// own grid for the axis.
Status scaffold_axis(const Model& model, const MergedGrids& merged, std::uint32_t axis, CorrectionTable& table) {
    if (axis >= model.provenance.size()) return err_internal("correction scaffold axis {} absent from provenance", axis);
    const std::uint32_t raw = model.provenance[axis].raw.value;
    if (raw >= merged.axes.size()) return err_internal("merged grid missing raw feature {}", raw);
    const MergedAxis& m = merged.axes[raw];
    const std::uint64_t cells = m.cell_count();
    if (cells > std::numeric_limits<std::uint32_t>::max()) return err_internal("merged cell count exceeded u32");
    table.shape.push_back(static_cast<std::uint32_t>(cells));
    if (axis >= model.grids.size()) return err_internal("correction scaffold axis {} absent from grids", axis);
    const std::uint16_t n_bins = model.grids[axis].n_bins;
    // Exactly 256 bins still pass: the codes then run from 0 to 255, so the cast to u8 below loses
    // nothing.
    if (n_bins > 256) return err_internal("model bin exceeded u8 in correction scaffold");
    std::vector<std::uint32_t> bin_to_cell;
    QM_TRY(try_reserve(bin_to_cell, n_bins, "correction bin map"));
    for (std::uint32_t b = 0; b < n_bins; ++b) {
        QM_TRY_ASSIGN(const std::uint32_t c, m.model_bin_to_cell(static_cast<std::uint8_t>(b)));
        bin_to_cell.push_back(c);
    }
    table.bin_to_cell.push_back(std::move(bin_to_cell));
    return {};
}

// One zero-valued table per support, with each axis's merged-cell map.
Result<std::vector<CorrectionTable>> correction_scaffold(const Model& model, const MergedGrids& merged,
                                                         std::span<const std::vector<std::uint32_t>> supports) {
    std::vector<CorrectionTable> tables;
    QM_TRY(try_reserve(tables, supports.size(), "correction scaffold"));
    for (const std::vector<std::uint32_t>& support : supports) {
        CorrectionTable t;
        t.axes = support;
        for (const std::uint32_t axis : support) QM_TRY(scaffold_axis(model, merged, axis, t));
        // A support without axes keeps the empty product 1 and so gets a single cell, a constant
        // term.
        std::size_t n_cells = 1;
        for (const std::uint32_t s : t.shape) n_cells *= s;
        QM_TRY_ASSIGN(t.values, try_alloc<double>(n_cells, "correction values", 0.0));
        tables.push_back(std::move(t));
    }
    return tables;
}

// Rows with positive weight, ascending; above the cap, the rows with the
// smallest SplitMix64 keys of their index (no seed enters).
Result<std::vector<std::uint32_t>> select_fit_rows(std::span<const double> weight, std::uint64_t cap) {
    std::vector<std::uint32_t> rows;
    QM_TRY(try_reserve(rows, weight.size(), "cell-refit rows"));
    // The comparison is false for NaN, so a row with a NaN weight is left out like one with weight
    // zero.
    for (std::size_t i = 0; i < weight.size(); ++i)
        if (weight[i] > 0.0) rows.push_back(static_cast<std::uint32_t>(i));
    // Past this return the cap is smaller than the number of rows, which keeps the nth_element
    // position and the reads of `keyed` in range.
    if (rows.size() <= cap) return rows;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
    QM_TRY(try_reserve(keyed, rows.size(), "cell-refit row keys"));
    for (const std::uint32_t r : rows) keyed.emplace_back(splitmix64_mix(r + kSplitMixGolden), r);
    // Only the set of the `cap` smallest pairs matters here, not their order. Equal keys would be
    // decided by the row index, the second member of the pair, so the choice is deterministic.
    std::nth_element(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(cap), keyed.end());
    rows.resize(cap);
    for (std::size_t i = 0; i < cap; ++i) rows[i] = keyed[i].second;
    // nth_element leaves the chosen rows in an unspecified order; sorting restores the ascending
    // order that the uncapped return also has, and with it a defined order for the later
    // floating-point sums.
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Coarse groups of one axis: runs of consecutive merged cells.
std::vector<std::uint32_t> coarse_groups(std::uint32_t n_cells, std::uint32_t g) {
    // Cell c goes to group floor(c * g / n_cells), with the product taken in 64 bits so that it
    // cannot wrap. For 10 cells and g = 4 the groups are 0 0 0 1 1 2 2 2 3 3. While g <= n_cells
    // no group is empty, and g == n_cells gives every cell its own group.
    std::vector<std::uint32_t> out(n_cells);
    for (std::uint32_t c = 0; c < n_cells; ++c)
        out[c] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(c) * g / n_cells);
    return out;
}

// Lays out the columns: support t owns `offsets[t]` up to `offsets[t] + widths[t]`, its width
// being the product of its axes' group counts. With `coarse_cells` 8, a support on axes of 40 and
// 5 cells gets 8 * 5 = 40 columns.
Status design_columns(std::span<const CorrectionTable> scaffold, std::uint32_t coarse_cells, Design& d) {
    std::uint64_t offset = 0;
    for (const CorrectionTable& t : scaffold) {
        const std::size_t dims = t.shape.size();
        std::uint64_t width = 1;
        std::vector<std::uint32_t> shape;
        std::vector<std::vector<std::uint32_t>> groups;
        for (const std::uint32_t n_k : t.shape) {
            // A support on one axis keeps every merged cell; only those on two or more axes are
            // coarsened, since their widths multiply.
            std::uint32_t g = dims >= 2 ? coarse_cells : n_k;
            // An axis never gets more groups than it has cells, and at least one even if
            // `coarse_cells` is 0, so the division in the overflow test below is defined.
            g = std::max(std::min(std::max(g, 1u), n_k), 1u);
            shape.push_back(g);
            groups.push_back(coarse_groups(n_k, g));
            if (width > std::numeric_limits<std::uint64_t>::max() / g)
                return err_internal("cell-refit coarse term column count overflow");
            width *= g;
        }
        // Column numbers within a support are stored as u16. Three axes of 40 groups give 64000
        // and pass; three of 41 give 68921 and are refused.
        if (width >= 65536) return err_internal("cell-refit support coarse width {} exceeds u16", width);
        if (offset > std::numeric_limits<std::uint32_t>::max())
            return err_internal("cell-refit column offset exceeded u32");
        d.offsets.push_back(static_cast<std::uint32_t>(offset));
        d.widths.push_back(static_cast<std::uint32_t>(width));
        d.coarse_shape.push_back(std::move(shape));
        d.groups.push_back(std::move(groups));
        offset += width;
    }
    if (offset > std::numeric_limits<std::uint32_t>::max()) return err_internal("cell-refit column count overflow");
    d.n_cols = static_cast<std::uint32_t>(offset);
    QM_TRY_ASSIGN(d.col_support, try_alloc<std::uint32_t>(d.n_cols, "cell-refit column supports"));
    // The inverse of `offsets`: from a column back to the support that owns it.
    for (std::size_t t = 0; t < d.widths.size(); ++t)
        std::fill_n(d.col_support.begin() + d.offsets[t], d.widths[t], static_cast<std::uint32_t>(t));
    return {};
}

// Finds each kept row's column within support s by taking its bin to a merged cell, then to a
// coarse group, and folding the groups as mixed-radix digits, last axis fastest. With coarse shape
// 8 by 5, groups 3 and 4 give 3 * 5 + 4 = 19. The result is appended to `row_cols`, so supports
// must be processed in ascending order.
Status design_row_columns(const CorrectionTable& t, std::size_t s, std::span<const std::uint32_t> kept,
                          std::span<const std::vector<std::uint8_t>> data, Design& d) {
    QM_TRY_ASSIGN(std::vector<std::uint16_t> cols, try_alloc<std::uint16_t>(kept.size(), "cell-refit design"));
    std::vector<std::uint32_t> local(kept.size(), 0);
    for (std::size_t k = 0; k < t.axes.size(); ++k) {
        const std::uint32_t axis = t.axes[k];
        if (axis >= data.size()) return err_shape("cell-refit: data has no axis {}", axis);
        const std::vector<std::uint8_t>& column = data[axis];
        const std::vector<std::uint32_t>& to_cell = t.bin_to_cell[k];
        const std::vector<std::uint32_t>& group = d.groups[s][k];
        const std::uint32_t g_k = d.coarse_shape[s][k];
        for (std::size_t i = 0; i < kept.size(); ++i) {
            if (kept[i] >= column.size()) return err_shape("cell-refit: axis {} column shorter than rows", axis);
            const std::uint8_t b = column[kept[i]];
            if (b >= to_cell.size()) return err_invalid_input("cell-refit: bin {} outside bin_to_cell axis {}", b, axis);
            const std::uint32_t c = to_cell[b];
            if (c >= group.size()) return err_internal("cell-refit: merged cell escaped coarse groups");
            local[i] = local[i] * g_k + group[c];
        }
    }
    // Lossless: the number is below the support's width, which design_columns keeps under 65536.
    // It is local to the support; users add `offsets[s]`.
    for (std::size_t i = 0; i < kept.size(); ++i) cols[i] = static_cast<std::uint16_t>(local[i]);
    d.row_cols.push_back(std::move(cols));
    return {};
}

// The ridge penalties of the re-solve: supports whose pilot coefficients are
// small are shrunk harder, relative to the mean scale over supports.
std::vector<double> adaptive_penalties(const Design& d, std::span<const double> pilot, const CellRefitSpec& refit_spec) {
    // A support's size is the root mean square of its pilot coefficients, raised to gamma and
    // divided by the mean over supports; the penalty is base over the square of that. With gamma 1
    // and sizes 3 and 1, the mean is 2, the scales are 1.5 and 0.5, and the penalties are about
    // 0.44 and 4 times base.
    const std::size_t n_sup = d.widths.size();
    std::vector<double> s(n_sup, 0.0);
    double sum = 0.0;
    for (std::size_t t = 0; t < n_sup; ++t) {
        double q = 0.0;
        for (std::uint32_t c = 0; c < d.widths[t]; ++c) q += pilot[d.offsets[t] + c] * pilot[d.offsets[t] + c];
        const double rho = d.widths[t] > 0 ? std::sqrt(q / static_cast<double>(d.widths[t])) : 0.0;
        s[t] = std::pow(rho, refit_spec.gamma);
        sum += s[t];
    }
    const double mean = sum / static_cast<double>(n_sup);
    // If the pilot is zero everywhere and gamma is positive, the mean is zero; a scale of 1 then
    // leaves every support at the base penalty. A NaN mean takes the same branch.
    for (double& v : s) v = mean > 0.0 ? v / mean : 1.0;
    std::vector<double> lambda(d.n_cols, refit_spec.base);
    for (std::size_t t = 0; t < n_sup; ++t) {
        // The floor limits the penalty to a million times base, where a zero scale would divide by
        // zero. NaN arises when an infinite scale is divided by an infinite mean, and is treated
        // as the floor.
        const double scale = std::isnan(s[t]) ? 0.001 : std::max(s[t], 0.001);
        std::fill_n(lambda.begin() + d.offsets[t], d.widths[t], refit_spec.base / (scale * scale));
    }
    return lambda;
}

// Every merged cell takes the coefficient of its coarse cell.
void write_back(const Design& d, std::span<const double> beta, std::vector<CorrectionTable>& tables) {
    // Decodes each flat index with the last axis fastest, then folds the groups in the same order
    // as design_row_columns; the two must agree or coefficients land in the wrong cells. With
    // shape 40 by 5, index 23 is cell (4, 3); under coarse shape 8 by 5 that is groups (0, 3),
    // local column 3.
    for (std::size_t t = 0; t < tables.size(); ++t) {
        CorrectionTable& table = tables[t];
        const std::size_t dims = table.shape.size();
        std::vector<std::uint32_t> cells(dims);
        for (std::size_t flat = 0; flat < table.values.size(); ++flat) {
            std::size_t rest = flat;
            for (std::size_t k = dims; k-- > 0;) {
                cells[k] = static_cast<std::uint32_t>(rest % table.shape[k]);
                rest /= table.shape[k];
            }
            std::uint64_t local = 0;
            for (std::size_t k = 0; k < dims; ++k) local = local * d.coarse_shape[t][k] + d.groups[t][k][cells[k]];
            table.values[flat] = beta[d.offsets[t] + local];
        }
    }
}

}  // namespace

// Sums v over the rows of each column. Supports run in parallel without locking because each
// writes only its own slice of `out`, and within a slice rows are added in ascending order, so the
// result does not depend on scheduling.
Result<std::vector<double>> Design::rmatvec(std::span<const double> v) const {
    QM_TRY_ASSIGN(std::vector<double> out, try_alloc<double>(n_cols, "cell-refit rmatvec", 0.0));
    parallel_each(row_cols.size(), [&](std::size_t t) {
        double* slice = out.data() + offsets[t];
        const std::vector<std::uint16_t>& cols = row_cols[t];
        for (std::size_t i = 0; i < cols.size(); ++i) slice[cols[i]] += v[i];
    });
    return out;
}

// Gives each row the sum of its one coefficient per support. A chunk writes only its own rows, and
// supports are added in the same order for each row, so chunk boundaries do not affect the result.
Result<std::vector<double>> Design::matvec(std::span<const double> beta) const {
    const std::size_t n = n_rows();
    QM_TRY_ASSIGN(std::vector<double> out, try_alloc<double>(n, "cell-refit matvec", 0.0));
    each_row_chunk(n, kScoreTile, [&](std::size_t, std::size_t lo, std::size_t hi) {
        for (std::size_t t = 0; t < row_cols.size(); ++t) {
            const double* b = beta.data() + offsets[t];
            const std::uint16_t* cols = row_cols[t].data();
            for (std::size_t i = lo; i < hi; ++i) out[i] += b[cols[i]];
        }
    });
    return out;
}

Result<Design> build_design(std::span<const CorrectionTable> scaffold, std::span<const std::uint32_t> kept_rows,
                            std::span<const std::vector<std::uint8_t>> data, std::uint32_t coarse_cells) {
    Design d;
    // Must precede the row pass, which reads the groups and coarse shapes set here.
    QM_TRY(design_columns(scaffold, coarse_cells, d));
    for (std::size_t s = 0; s < scaffold.size(); ++s) QM_TRY(design_row_columns(scaffold[s], s, kept_rows, data, d));
    return d;
}

// Minimises the sum of w * (z - fit)^2 plus lambda * beta^2 by updating one support at a time.
// Since a row touches one column per support, the columns of a support do not interact and each
// update is exact for that block. `mass` must be rmatvec of the same w, and a warm start must have
// `n_cols` entries. Running out of sweeps is not an error: the latest coefficients are returned.
Result<std::vector<double>> solve_ridge_backfit(const Design& d, std::span<const double> w, std::span<const double> z,
                                                std::span<const double> mass, std::span<const double> lambda,
                                                std::optional<std::span<const double>> warm_start,
                                                std::uint64_t max_sweeps, double tol) {
    std::vector<double> beta(d.n_cols, 0.0);
    if (warm_start) std::copy(warm_start->begin(), warm_start->end(), beta.begin());
    QM_TRY_ASSIGN(std::vector<double> r, try_alloc<double>(z.size(), "cell-refit residual"));
    std::copy(z.begin(), z.end(), r.begin());
    // The sweeps need r to equal z minus the current fit. From zero coefficients that is z itself;
    // a warm start's fit has to be taken off first.
    if (warm_start) {
        QM_TRY_ASSIGN(const std::vector<double> fitted, d.matvec(beta));
        for (std::size_t i = 0; i < r.size(); ++i) r[i] -= fitted[i];
    }
    const std::size_t n_sup = d.widths.size();
    const std::uint32_t widest = n_sup ? *std::max_element(d.widths.begin(), d.widths.end()) : 0;
    QM_TRY_ASSIGN(std::vector<double> acc, try_alloc<double>(widest, "cell-refit accumulator"));
    QM_TRY_ASSIGN(std::vector<double> delta_a, try_alloc<double>(widest, "cell-refit change"));
    QM_TRY_ASSIGN(std::vector<double> delta_b, try_alloc<double>(widest, "cell-refit change"));
    // Sweeps are counted from 1, so a limit of 0 would never match the stopping test below. It
    // returns the starting coefficients instead.
    if (n_sup == 0 || max_sweeps == 0) return beta;

    double* prev = delta_a.data();
    double* next = delta_b.data();
    std::optional<std::size_t> prev_support;  // whose change `prev` holds, not yet in r
    for (std::uint64_t sweep = 1;; ++sweep) {
        double max_beta = 1e-30, max_delta = 0.0;
        for (std::size_t t = 0; t < n_sup; ++t) {
            QM_TRY(check_cancel());  // a pass over every fit row
            std::fill_n(acc.begin(), d.widths[t], 0.0);
            const std::uint16_t* cols = d.row_cols[t].data();
            const std::uint16_t* prev_cols = prev_support ? d.row_cols[*prev_support].data() : nullptr;
            for (std::size_t i = 0; i < r.size(); ++i) {
                // The previous support's change is applied just before r[i] is used, so each
                // support costs one pass over the rows rather than two. The last change of all
                // never reaches r, which is not read again.
                if (prev_cols) r[i] -= prev[prev_cols[i]];
                acc[cols[i]] += w[i] * r[i];
            }
            for (std::uint32_t c = 0; c < d.widths[t]; ++c) {
                const std::size_t j = d.offsets[t] + c;
                const double denom = mass[j] + lambda[j];
                // `acc` is measured with the old coefficient still in the fit, so mass * beta adds
                // its share back. With mass 4, lambda 1, beta 2 and acc 3 the new value is (8 + 3)
                // / 5 = 2.2, a change of 0.2. A column with neither mass nor penalty gets 0.
                const double fresh = denom > 0.0 ? (mass[j] * beta[j] + acc[c]) / denom : 0.0;
                next[c] = fresh - beta[j];
                beta[j] = fresh;
                raise_max(max_beta, std::abs(fresh));
                raise_max(max_delta, std::abs(next[c]));
            }
            // The old `prev` has been fully absorbed into r by now, so its buffer is free to take
            // the next support's change.
            std::swap(prev, next);
            prev_support = t;
        }
        // Converged once the largest change of a whole sweep is small relative to the largest
        // coefficient.
        if (max_delta <= tol * max_beta || sweep == max_sweeps) break;
    }
    return beta;
}

Result<CorrectionBank> fit_cell_correction(const Model& model, std::span<const std::vector<std::uint8_t>> data,
                                           std::span<const double> residual, std::span<const double> sample_weight,
                                           std::span<const std::vector<std::uint32_t>> supports,
                                           const CellRefitSpec& refit_spec) {
    if (refit_spec.max_fit_rows == 0)
        return err_config(
            "CellRefitSpec::max_fit_rows must be >= 1 (0 is not an 'unlimited' sentinel; omit the cell-refit "
            "correction entirely to skip it)");
    if (sample_weight.size() != residual.size())
        return err_shape("cell-refit sample_weight len {} != residual len {}", sample_weight.size(), residual.size());
    QM_TRY_ASSIGN(const MergedGrids merged, MergedGrids::from_model(model));
    QM_TRY_ASSIGN(std::vector<CorrectionTable> tables, correction_scaffold(model, merged, supports));
    if (supports.empty()) return CorrectionBank{};
    QM_TRY_ASSIGN(const std::vector<std::uint32_t> kept, select_fit_rows(sample_weight, refit_spec.max_fit_rows));
    // With no row to fit on, the tables go back with their full shape and all values zero.
    if (kept.empty()) return CorrectionBank{std::move(tables)};
    // From here on rows are numbered by their position in `kept`, the numbering that `row_cols`
    // also uses.
    std::vector<double> w(kept.size()), z(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        w[i] = sample_weight[kept[i]];
        z[i] = residual[kept[i]];
    }

    QM_TRY_ASSIGN(const Design design, build_design(tables, kept, data, refit_spec.coarse_cells));
    // Total weight per column. It depends only on the rows and w, so both solves share it.
    QM_TRY_ASSIGN(const std::vector<double> mass, design.rmatvec(w));
    const std::vector<double> pilot_lambda(design.n_cols, refit_spec.base);
    QM_TRY_ASSIGN(std::vector<double> beta, solve_ridge_backfit(design, w, z, mass, pilot_lambda, std::nullopt,
                                                                refit_spec.pilot_iters, refit_spec.tol));
    // With gamma 0 every scale would be 1 and the penalties would equal the pilot's, so the pilot
    // solution stands.
    if (refit_spec.gamma != 0.0) {
        const std::vector<double> lambda = adaptive_penalties(design, beta, refit_spec);
        // Starts from the pilot coefficients; the solver works on its own copy, so `beta` can be
        // both the input and the target.
        QM_TRY_ASSIGN(beta, solve_ridge_backfit(design, w, z, mass, lambda, std::span<const double>(beta),
                                                refit_spec.refit_iters, refit_spec.tol));
    }
    write_back(design, beta, tables);
    return CorrectionBank{std::move(tables)};
}

}  // namespace quorvel

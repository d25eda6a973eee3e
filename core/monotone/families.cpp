/*
 * Measures how much each interaction table of a constrained feature moves at every step of that
 * feature, signed so that a negative value goes against the constraint. Dense tables are read
 * directly along their lines, while factored effects are evaluated over all partner configurations
 * or, when that costs too much, bounded box by box. Either way the result is a Steps record
 * holding a floor per step and the partner layout, with the individual deltas kept only for exact
 * measurements. Deltas are stored step by step, and the line order inside a step must match the
 * row-major order of the partner dimensions, because the envelope computes its indices from those.
 */
#include "families.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "../tables/bank_scorer.hpp"
#include "../util/alloc.hpp"
#include "../util/cancel.hpp"

namespace quorvel {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Returns the position of the feature within the set, which is also its axis number in the table,
// not its raw id.
std::optional<std::size_t> position_of(const FeatureSet& u, std::uint32_t feature) {
    for (std::size_t k = 0; k < u.order(); ++k)
        if (u[k].value == feature) return k;
    return std::nullopt;
}

// A floor entry that is not finite (no line, every delta NaN) certifies nothing: 0.
void zero_non_finite(std::vector<double>& floor) {
    for (double& f : floor)
        if (!std::isfinite(f)) f = 0.0;
}

std::vector<std::uint64_t> identity_map(std::uint64_t n) {
    std::vector<std::uint64_t> m(static_cast<std::size_t>(n));
    for (std::size_t c = 0; c < m.size(); ++c) m[c] = c;
    return m;
}

// The size saturates so that an overflowing product asks for the largest count instead of wrapping
// round to a buffer that is too small.
Result<std::vector<double>> step_major(std::uint64_t n_steps, std::uint64_t n, double fill) {
    return try_alloc<double>(static_cast<std::size_t>(saturating_mul(n_steps, n)), "monotone steps", fill);
}

// ---- dense tables ----------------------------------------------------------

struct DenseView {
    const EffectTable* table = nullptr;
    std::size_t m = 0;  // position of the constrained axis
    std::vector<std::uint64_t> shape;
    std::vector<std::uint64_t> strides;
    TensorValues values;
};

Result<DenseView> dense_view(const Family& family, const TableBank& bank, std::size_t t) {
    if (t >= bank.tables.size()) return repair_bug("dense family table");
    DenseView v;
    v.table = &bank.tables[t];
    const auto m = position_of(v.table->u, family.feature);
    // The checks from here to the end let the callers index axes, strides and merged grids at the
    // constrained axis without testing again.
    if (!m) return repair_bug("family table without its feature");
    v.m = *m;
    v.shape = v.table->values.shape_u64();
    QM_TRY_ASSIGN(v.values, v.table->values.try_values());
    v.strides = row_major_strides(v.shape);
    if (v.m >= v.shape.size()) return repair_bug("step axis");
    if (v.m >= v.table->axes.size()) return repair_bug("step axis id");
    if (family.feature >= bank.merged_grids.size()) return repair_bug("raw feature outside the merged grids");
    return v;
}

// The signed step of every line at every step, and each step's minimum.
Status fill_dense_deltas(const Family& family, const DenseView& v, std::span<const std::uint64_t> cmap,
                         std::span<const std::uint64_t> bases, Steps& s) {
    const std::uint64_t n = bases.size();
    const std::uint64_t stride = v.strides[v.m];
    std::vector<double>& deltas = *s.deltas;
    for (std::uint64_t i = 0; i < family.n_steps; ++i) {
        if (i + 1 >= cmap.size()) return repair_bug("step low cell");
        if (i + 2 >= cmap.size()) return repair_bug("step high cell");
        if (i >= s.floor.size()) return repair_bug("step floor");
        // Step i compares merged cells i+1 and i+2 after mapping them to table coordinates. With
        // the band map {0, 1, 1, 2}, step 0 goes from band 1 to band 1 and is flat, while step 1
        // goes from band 1 to band 2.
        const std::uint64_t lo = cmap[i + 1], hi = cmap[i + 2];
        if (lo == hi) {
            // Both merged cells in one band: the table does not move here.
            for (std::uint64_t j = 0; j < n; ++j) {
                if (i * n + j >= deltas.size()) return repair_bug("step slot");
                deltas[i * n + j] = 0.0;
            }
            s.floor[i] = std::min(s.floor[i], 0.0);
            continue;
        }
        for (std::uint64_t j = 0; j < n; ++j) {
            const std::uint64_t hi_idx = bases[j] + hi * stride;
            if (hi_idx >= v.values.size()) return repair_bug("step high value");
            const std::uint64_t lo_idx = bases[j] + lo * stride;
            if (lo_idx >= v.values.size()) return repair_bug("step low value");
            const std::uint64_t slot = i * n + j;
            if (slot >= deltas.size()) return repair_bug("step slot");
            // For a decreasing feature, values going from 0.5 to 0.2 give -1 * (0.2 - 0.5) = 0.3,
            // a positive step in the allowed direction.
            const double delta = family.sign * (v.values[hi_idx] - v.values[lo_idx]);
            deltas[slot] = delta;
            // A NaN delta fails the comparison, so it stays in the deltas but never reaches the
            // floor.
            if (delta < s.floor[i]) s.floor[i] = delta;
        }
    }
    return {};
}

Status fill_dense_partners(const DenseView& v, const TableBank& bank, Steps& s) {
    const std::size_t n_axes = std::min(v.shape.size(), v.table->axes.size());
    // Partners are pushed in axis order with the constrained axis left out, which is the order in
    // which line_bases numbers the lines. The map has one entry per merged cell, whereas the
    // dimension counts table coordinates, so a banded partner has a map longer than its dimension.
    for (std::size_t k = 0; k < n_axes; ++k) {
        if (k == v.m) continue;
        const AxisId& axis = v.table->axes[k];
        s.partners.push_back(axis.raw.value);
        if (axis.raw.value >= bank.merged_grids.size()) return repair_bug("raw feature outside the merged grids");
        QM_TRY_ASSIGN(auto map, coord_map(axis, bank.merged_grids[axis.raw.value].n_bins));
        s.partner_maps.push_back(std::move(map));
        s.partner_dims.push_back(v.shape[k]);
    }
    return {};
}

Result<Steps> dense_steps(const Family& family, const TableBank& bank, std::size_t t) {
    QM_TRY_ASSIGN(DenseView v, dense_view(family, bank, t));
    QM_TRY_ASSIGN(const auto cmap, coord_map(v.table->axes[v.m], bank.merged_grids[family.feature].n_bins));
    QM_TRY_ASSIGN(const auto bases, line_bases(v.shape, v.m));
    Steps s;
    QM_TRY_ASSIGN(s.deltas, step_major(family.n_steps, bases.size(), 0.0));
    // The floor starts at +inf so that the first delta replaces it. Whatever is still infinite
    // after the fill is reset to 0 below, so that reset has to come last.
    QM_TRY_ASSIGN(s.floor, try_alloc<double>(static_cast<std::size_t>(family.n_steps), "monotone steps", kInf));
    QM_TRY(fill_dense_deltas(family, v, cmap, bases, s));
    QM_TRY(fill_dense_partners(v, bank, s));
    zero_non_finite(s.floor);
    s.terms = 1;
    return s;
}

// ---- factored effects ------------------------------------------------------

Status fill_factored_partners(const FactoredEffect& f, std::size_t m, const TableBank& bank, Steps& s) {
    for (std::size_t k = 0; k < f.axes.size(); ++k) {
        if (k == m) continue;
        const std::uint32_t raw = f.axes[k].raw.value;
        if (raw >= bank.merged_grids.size()) return repair_bug("raw feature outside the merged grids");
        const std::uint64_t n_bins = bank.merged_grids[raw].n_bins;
        s.partners.push_back(raw);
        // A factored effect is evaluated at merged cells directly, so a partner's coordinate is
        // the cell itself and its dimension the full bin count.
        s.partner_maps.push_back(identity_map(n_bins));
        s.partner_dims.push_back(n_bins);
    }
    return {};
}

// Configurations in mixed radix over the partners, the last partner fastest.
Status enumerate_factored(const Family& family, const FactoredEffect& f, const TableBank& bank,
                          std::uint64_t n_cfg, Steps& s) {
    // Indexed by raw feature id rather than by axis, as the evaluation expects; features outside
    // the effect stay at cell 0.
    std::vector<std::uint32_t> cells(bank.merged_grids.size(), 0);
    QM_TRY_ASSIGN(s.deltas, step_major(family.n_steps, n_cfg, 0.0));
    QM_TRY_ASSIGN(s.floor, try_alloc<double>(static_cast<std::size_t>(family.n_steps), "monotone steps", kInf));
    const std::vector<std::uint64_t> strides = row_major_strides(s.partner_dims);
    constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
    std::vector<double>& deltas = *s.deltas;
    // The effect summed out once over its cell classes: a lookup per cell
    // instead of a pass over every box, with the very sums eval makes.
    QM_TRY_ASSIGN(const std::optional<DenseFactored> summed, DenseFactored::build(f));
    // Looks a cell up in the summed table by adding one offset per feature. It falls back to
    // evaluating the boxes when no table was built or when a cell lies outside the range the table
    // covers.
    auto value_at = [&](std::span<const std::uint32_t> at) -> Result<double> {
        if (!summed) return f.eval(at);
        std::size_t flat = 0;
        for (std::size_t k = 0; k < summed->raw.size(); ++k) {
            const std::uint32_t r = summed->raw[k];
            if (r >= at.size() || at[r] >= summed->cells[k]) return f.eval(at);
            flat += summed->offsets[summed->offset_begin[k] + at[r]];
        }
        return summed->values[flat];
    };
    for (std::uint64_t c = 0; c < n_cfg; ++c) {
        // The walk is serial and may be long: a configuration is its step.
        QM_TRY(check_cancel());
        for (std::size_t k = 0; k < s.partners.size(); ++k) {
            if (s.partners[k] >= cells.size()) return repair_bug("factored partner");
            // With partner dims {3, 4} the strides are {4, 1}, so configuration 7 decodes to
            // coordinates 1 and 3. This is the same numbering the envelope uses to find a line.
            const std::uint64_t coord = (c / strides[k]) % std::max<std::uint64_t>(s.partner_dims[k], 1);
            cells[s.partners[k]] = static_cast<std::uint32_t>(std::min(coord, kU32Max));
        }
        if (family.n_steps > 0 && family.feature >= cells.size()) return repair_bug("factored j");
        // Each cell along the feature is evaluated once: the high side of a
        // step is the low side of the next.
        double hi = 0.0;
        if (family.n_steps > 0) {
            // Step 0 starts at cell 1 because cell 0, missing, is in no step. Five steps thus need
            // six evaluations per configuration instead of ten.
            cells[family.feature] = 1;
            QM_TRY_ASSIGN(hi, value_at(cells));
        }
        for (std::uint64_t l = 0; l < family.n_steps; ++l) {
            const double lo = hi;
            cells[family.feature] = static_cast<std::uint32_t>(std::min(l + 2, kU32Max));
            QM_TRY_ASSIGN(hi, value_at(cells));
            // Step-major like the dense deltas: with 12 configurations, step 2 of configuration 7
            // lands in slot 31.
            const std::uint64_t slot = c + n_cfg * l;
            if (slot >= deltas.size()) return repair_bug("factored slot");
            const double delta = family.sign * (hi - lo);
            deltas[slot] = delta;
            if (delta < s.floor[l]) s.floor[l] = delta;
        }
    }
    zero_non_finite(s.floor);
    s.terms = 1;
    return {};
}

// The distinct low-side flags of every axis but the constrained one: false
// first when present, then true.
std::vector<std::vector<bool>> box_sides(const FactoredBox& box, std::size_t m) {
    // An axis whose cells all lie on one side offers a single choice, which keeps the combinations
    // down and leaves out corners that no cell can reach.
    std::vector<std::vector<bool>> sides;
    for (std::size_t k = 0; k < box.low.size(); ++k) {
        if (k == m) continue;
        const auto& mask = box.low[k];
        std::vector<bool> s;
        if (std::find(mask.begin(), mask.end(), false) != mask.end()) s.push_back(false);
        if (std::find(mask.begin(), mask.end(), true) != mask.end()) s.push_back(true);
        sides.push_back(std::move(s));
    }
    return sides;
}

// The smallest signed step of one box across a constrained step whose flags
// go from a to b, over every combination of the other axes' sides.
Result<double> box_step_min(const FactoredBox& box, std::size_t m, bool a, bool b, double sign,
                            std::span<const std::vector<bool>> sides) {
    // At most two choices per remaining axis multiply up here. An axis without cells makes the
    // product 0, so the loop and its modulo by the side count are skipped and +inf comes back.
    std::uint64_t combos = 1;
    for (const auto& s : sides) combos = saturating_mul(combos, s.size());
    double best = kInf;
    for (std::uint64_t c = 0; c < combos; ++c) {
        // Corner values are indexed by a bit mask in which bit k is set for the low side of axis
        // k. With m = 1, flags going from false to true, axis 0 low and axis 2 not, lo is 1 and hi
        // is 3, so the step is sign * (p[3] - p[1]).
        std::size_t lo = a ? std::size_t{1} << m : 0;
        std::size_t hi = b ? std::size_t{1} << m : 0;
        std::uint64_t rest = c;
        for (std::size_t k = 0, pos = 0; k < sides.size(); ++k, ++pos) {
            // The sides leave out the constrained axis, so the bit position has to jump over m to
            // stay aligned with the box's axes.
            if (pos == m) ++pos;
            const std::uint64_t digit = rest % sides[k].size();
            rest /= sides[k].size();
            if (digit >= sides[k].size()) return repair_bug("side");
            if (sides[k][digit]) {
                lo |= std::size_t{1} << pos;
                hi |= std::size_t{1} << pos;
            }
        }
        if (lo >= box.p.size() || hi >= box.p.size()) return repair_bug("box corner");
        const double v = sign * (box.p[hi] - box.p[lo]);
        if (v < best) best = v;
    }
    return best;
}

// The sum of per-box minima never exceeds the true smallest step.
Status bound_factored(const Family& family, const FactoredEffect& f, std::size_t m, Steps& s) {
    // Starts at 0 rather than +inf because the boxes' contributions are added up, not compared.
    QM_TRY_ASSIGN(s.floor, try_alloc<double>(static_cast<std::size_t>(family.n_steps), "monotone steps", 0.0));
    for (const FactoredBox& box : f.boxes) {
        if (m >= box.low.size()) return repair_bug("box constrained axis");
        const auto& mask = box.low[m];
        const auto sides = box_sides(box, m);
        for (std::uint64_t q = 0; q < family.n_steps; ++q) {
            if (q + 1 >= mask.size()) return repair_bug("box low side");
            if (q + 2 >= mask.size()) return repair_bug("box high side");
            const bool a = mask[q + 1], b = mask[q + 2];
            // A box changes value only where the step crosses its boundary on the constrained
            // axis. With flags true, true, false for cells 1 to 3, step 0 contributes nothing and
            // step 1 is measured.
            if (a == b) continue;
            QM_TRY_ASSIGN(const double contribution, box_step_min(box, m, a, b, family.sign, sides));
            if (std::isfinite(contribution)) s.floor[q] += contribution;
        }
    }
    // Without deltas exact() is false, which keeps the envelope from enumerating this table and
    // makes it use the floor as a bound.
    s.deltas.reset();
    s.terms = std::max<std::uint64_t>(f.boxes.size(), 1);
    return {};
}

Result<Steps> factored_steps(const Family& family, const TableBank& bank, std::size_t fi) {
    if (fi >= bank.factored.size()) return repair_bug("factored family table");
    const FactoredEffect& f = bank.factored[fi];
    const auto m = position_of(f.u, family.feature);
    if (!m) return repair_bug("factored family table without its feature");
    Steps s;
    QM_TRY(fill_factored_partners(f, *m, bank, s));
    // Depends on the partner dimensions filled in just above. An overflow leaves the count absent,
    // which leads to the bound.
    std::optional<std::uint64_t> n_cfg = 1;
    for (std::uint64_t d : s.partner_dims)
        if (n_cfg) n_cfg = checked_mul(*n_cfg, d);
    // 200 boxes, 250 steps and 400 configurations make 20,000,000 and are measured exactly; 600
    // configurations make 30,000,000 and are only bounded.
    std::optional<std::uint64_t> work = checked_mul(std::max<std::uint64_t>(f.boxes.size(), 1), family.n_steps);
    if (work && n_cfg) work = checked_mul(*work, *n_cfg);
    if (work && n_cfg && *work <= kFactoredExactWork)
        QM_TRY(enumerate_factored(family, f, bank, *n_cfg, s));
    else
        QM_TRY(bound_factored(family, f, *m, s));
    return s;
}

}  // namespace

std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
    return checked_mul(a, b).value_or(kU64Max);
}

std::vector<std::uint64_t> row_major_strides(std::span<const std::uint64_t> extents) {
    std::vector<std::uint64_t> strides(extents.size(), 1);
    // Runs from the last axis backwards, so extents {3, 4, 5} give {20, 5, 1}.
    for (std::size_t k = extents.size(); k-- > 1;) strides[k - 1] = saturating_mul(strides[k], extents[k]);
    return strides;
}

Result<std::vector<std::uint64_t>> coord_map(const AxisId& axis, std::uint64_t n) {
    QM_TRY_ASSIGN(std::vector<std::uint64_t> out, try_alloc<std::uint64_t>(static_cast<std::size_t>(n), "coord map"));
    for (std::uint64_t c = 0; c < n; ++c) {
        if (c > std::numeric_limits<std::uint32_t>::max()) return repair_bug("merged cell exceeds u32");
        if (!axis.band_of) {
            out[c] = c;
        } else {
            // A band map shorter than the merged grid is an error, not a reason to reuse the last
            // band.
            if (c >= axis.band_of->size()) return repair_bug("merged cell outside the band map");
            out[c] = (*axis.band_of)[c];
        }
    }
    return out;
}

Result<std::vector<std::uint64_t>> line_bases(std::span<const std::uint64_t> extents, std::size_t axis) {
    if (axis >= extents.size()) return repair_bug("line axis");
    std::uint64_t total = 1;
    for (std::uint64_t e : extents) total = saturating_mul(total, e);
    const std::uint64_t stride = row_major_strides(extents)[axis];
    const std::uint64_t extent = extents[axis];
    std::vector<std::uint64_t> out;
    // Returning on an empty table also protects the division by the extent below from a zero.
    if (total == 0) return out;
    // Every flat index whose coordinate on `axis` is 0: blocks of `stride`
    // indices, one block per step of the axes before it.
    const std::uint64_t block = saturating_mul(stride, extent);
    QM_TRY(try_reserve(out, static_cast<std::size_t>(total / extent), "line bases"));
    // For extents {2, 3, 4} and axis 1 the stride is 4 and the block 12, so the bases are 0 to 3
    // and 12 to 15, eight lines out of 24 cells.
    for (std::uint64_t outer = 0; outer < total; outer += block) {
        for (std::uint64_t i = 0; i < stride && outer + i < total; ++i) out.push_back(outer + i);
        if (block == kU64Max) break;
    }
    return out;
}

Result<std::vector<Steps>> family_steps(const Family& family, const TableBank& bank) {
    std::vector<Steps> out;
    QM_TRY(try_reserve(out, family.dense.size() + family.factored.size(), "family steps"));
    for (std::size_t t : family.dense) {
        QM_TRY_ASSIGN(Steps s, dense_steps(family, bank, t));
        out.push_back(std::move(s));
    }
    for (std::size_t f : family.factored) {
        QM_TRY_ASSIGN(Steps s, factored_steps(family, bank, f));
        out.push_back(std::move(s));
    }
    return out;
}

Result<std::vector<double>> main_steps(const EffectTable& main, const Family& family) {
    QM_TRY_ASSIGN(const TensorValues values, main.values.try_values());
    QM_TRY_ASSIGN(std::vector<double> out,
                  try_alloc<double>(static_cast<std::size_t>(family.n_steps), "main steps"));
    for (std::uint64_t i = 0; i < family.n_steps; ++i) {
        // Merged cells index the values directly, so n_steps + 2 values are needed. For an
        // increasing feature with values {9, 1, 3, 2} the two steps are 2 and -1, and the leading
        // 9 of the missing cell plays no part.
        if (i + 1 >= values.size()) return repair_bug("main low");
        if (i + 2 >= values.size()) return repair_bug("main high");
        out[i] = family.sign * (values[i + 2] - values[i + 1]);
    }
    return out;
}

}  // namespace quorvel

/*
 * Checks the records of a table model and returns the first failure as a status, without changing
 * its inputs. The axis, grid, tensor, measure and identity checks cover structure and finiteness,
 * while the two validate_servable_range overloads cover only the magnitude of stored values. The
 * public checks do not call one another: validate_effect_identity, for instance, compares raw ids
 * and leaves the contents of each axis to validate_axis. A caller therefore has to run each check
 * it relies on.
 */
#include "validate.hpp"

#include <cmath>
#include <vector>

#include "../util/alloc.hpp"
#include "../util/f32_range.hpp"

namespace quorvel {

// With a band map, cells counts the bands and the map's length counts the merged cells beneath
// them; without one, cells is the merged count itself. Three borders need five merged cells, so
// the map {0, 1, 1, 2, 2} goes with cells = 3.
Status validate_axis(std::string_view label, std::size_t k, const AxisId& axis) {
    if (axis.band_of) {
        const auto& map = *axis.band_of;
        if (map.empty() || axis.cells == 0) return err_invalid_input("{} axis {} band map must be non-empty", label, k);
        for (std::uint32_t b : map)
            if (b >= axis.cells) return err_invalid_input("{} axis {} band {} >= band count {}", label, k, b, axis.cells);
        // The loop above has already bounded every band by cells, so marking used[b] stays inside
        // the list. Each band must then be reached by at least one merged cell.
        QM_TRY_ASSIGN(auto used, try_alloc<std::uint8_t>(axis.cells, "band map usage", 0));
        for (std::uint32_t b : map) used[b] = 1;
        for (std::uint8_t u : used)
            if (!u) return err_invalid_input("{} axis {} band map leaves a band unused", label, k);
        // Cell 0 is the missing cell on these axes, and no other cell may share its band: {0, 1,
        // 1} passes and {0, 1, 0} fails. Joint axes are exempt.
        if (!axis.joint_channels && map.size() > 1)
            for (std::size_t c = 1; c < map.size(); ++c)
                if (map[c] == map[0]) return err_invalid_input("{} axis {} missing cell must be its own band", label, k);
    }
    if (axis.joint_channels) {
        if (!axis.borders.empty())
            return err_invalid_input("{} axis {} is P1 multi-channel but has {} non-empty border(s)", label, k,
                                     axis.borders.size());
        if (axis.cells == 0) return err_invalid_input("{} axis {} joint cell count must be > 0", label, k);
        // A joint axis has no borders, so the border count says nothing about its cells and the
        // checks below do not apply.
        return {};
    }
    for (std::size_t i = 0; i < axis.borders.size(); ++i)
        if (!std::isfinite(axis.borders[i])) return err_invalid_input("{} axis {} border {} must be finite", label, k, i);
    for (std::size_t i = 1; i < axis.borders.size(); ++i)
        if (!(axis.borders[i - 1] < axis.borders[i]))
            return err_invalid_input("{} axis {} borders must be strictly ascending", label, k);
    // Below this limit the border count plus 2 is at most 4294967295, the largest value 32 bits
    // can hold.
    if (axis.borders.size() >= 4294967294ULL) return err_internal("axis border count overflow");
    // The borders describe merged cells, not bands, so a banded axis is compared by the length of
    // its map.
    std::uint64_t merged = axis.band_of ? axis.band_of->size() : axis.cells;
    if (merged != axis.borders.size() + 2)
        return err_shape("{} axis {} cells {} inconsistent with {} borders", label, k, merged, axis.borders.size());
    return {};
}

Status validate_ref_measure(const RefMeasure& measure) {
    const bool ok = std::isfinite(measure.param) && measure.param > 0.0f;
    if (measure.kind == RefMeasureKind::ProductMarginals && !ok)
        return err_config("ProductMarginals laplace must be finite and > 0");
    if (measure.kind == RefMeasureKind::ExposureMarginals && !ok)
        return err_config("ExposureMarginals floor must be finite and > 0");
    return {};
}

Status validate_tensor(std::string_view label, const Tensor& t) {
    const std::uint64_t len = t.len();
    TensorValues values = t.values();
    // values() gives an empty list when a sparse tensor cannot be materialised, so that failure
    // shows up here as a length mismatch whenever the shape has cells.
    if (values.size() != len) return err_shape("{} data length {} != shape product {}", label, values.size(), len);
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!std::isfinite(values[i])) return err_invalid_input("{} cell {} must be finite, got {}", label, i, values[i]);
    const auto* entries = t.sparse();
    if (!entries) return {};
    std::vector<std::uint64_t> coord(t.shape.size(), 0);
    // Visits every cell of the shape, absent ones included, so the cost follows the cell count and
    // not the number of entries.
    for (std::uint64_t i = 0; i < len; ++i) {
        std::uint64_t rest = i;
        // Peels off the last axis first, the inverse of tensor_flat_index. For shape {2, 3} and i
        // = 5: 5 % 3 = 2 with 1 left, then 1 % 2 = 1, giving {1, 2}, which folds back to 1*3+2 =
        // 5.
        for (std::size_t k = t.shape.size(); k-- > 0;) {
            coord[k] = rest % t.shape[k];
            rest /= t.shape[k];
        }
        auto flat = tensor_flat_index(t.shape, coord);
        if (!flat) return err_internal("{} cell {} coordinate out of range", label, i);
        double looked = sparse_lookup(*entries, *flat);
        double materialised = values[static_cast<std::size_t>(i)];
        // Out-of-order entries can make the binary search miss a cell that materialising filled
        // in, and duplicates can make the two pick different entries. The negated equality also
        // rejects a NaN that only the lookup reaches.
        if (!(looked == materialised))
            return err_invalid_input(
                "{} cell {} sparse lookup ({}) disagrees with materialized value ({}); corrupt or unsorted sparse "
                "entries",
                label, i, looked, materialised);
    }
    return {};
}

namespace {

[[gnu::cold]] QmError beyond_f32_range(std::string_view field, double v) {
    return QmError::serialization(format("{} must lie within the 32-bit range, got {}", field, v));
}

[[gnu::cold]] QmError cell_beyond_f32_range(std::size_t table, const FeatureSet& u, std::uint64_t cell, double v) {
    return beyond_f32_range(format("table {} {} values cell {}", table, u, cell), v);
}

Status check_table_in_range(std::size_t i, const EffectTable& t) {
    if (const auto* values = t.values.dense()) {
        for (std::size_t c = 0; c < values->size(); ++c)
            if (!representable_f32((*values)[c])) return fail(cell_beyond_f32_range(i, t.u, c, (*values)[c]));
    } else if (const auto* entries = t.values.sparse()) {
        // Absent cells read 0.0 and need no test. The entry's flat index is reported, so the cell
        // number in a message means the same for both storages.
        for (const SparseEntry& e : *entries)
            if (!representable_f32(e.value)) return fail(cell_beyond_f32_range(i, t.u, e.index, e.value));
    }
    return {};
}

}  // namespace

// Runs in the order intercept, tables, factored effects, so the error names the first value out of
// range in that order.
Status validate_servable_range(const TableBank& bank) {
    if (!representable_f32(bank.f0)) return fail(beyond_f32_range("tables model bank.f0", bank.f0));
    for (std::size_t i = 0; i < bank.tables.size(); ++i) QM_TRY(check_table_in_range(i, bank.tables[i]));
    for (std::size_t i = 0; i < bank.factored.size(); ++i) {
        const FactoredEffect& f = bank.factored[i];
        for (std::size_t b = 0; b < f.boxes.size(); ++b)
            for (std::size_t c = 0; c < f.boxes[b].p.size(); ++c)
                if (!representable_f32(f.boxes[b].p[c]))
                    return fail(beyond_f32_range(format("factored {} {} box {} coefficient {}", i, f.u, b, c),
                                                 f.boxes[b].p[c]));
    }
    return {};
}

Status validate_servable_range(const CorrectionBank& correction) {
    for (std::size_t c = 0; c < correction.tables.size(); ++c) {
        const std::vector<double>& values = correction.tables[c].values;
        for (std::size_t i = 0; i < values.size(); ++i)
            if (!representable_f32(values[i]))
                return fail(beyond_f32_range(format("correction table {} value {}", c, i), values[i]));
    }
    return {};
}

Status validate_border_grid(std::string_view label, std::size_t g, const BorderGrid& grid) {
    if (grid.missing_bin != 0) return err_invalid_input("{} grid {} missing_bin must be 0, got {}", label, g, grid.missing_bin);
    if (grid.n_bins < 1 || grid.n_bins > 255)
        return err_invalid_input("{} grid {} n_bins must be in 1..=255, got {}", label, g, grid.n_bins);
    const std::size_t nb = grid.borders.size();
    // The accepted count is much lower than this: n_bins is at most 255 and must equal borders +
    // 2, so a valid grid has at most 253 borders.
    if (nb > 65533) return err_invalid_input("{} grid {} has too many borders", label, g);
    if (grid.n_bins == nb + 2) {
        // Only this branch needs the finiteness test, because the other accepted form has no
        // borders.
        for (std::size_t i = 0; i < nb; ++i)
            if (!std::isfinite(grid.borders[i])) return err_invalid_input("{} grid {} border {} must be finite", label, g, i);
    } else if (!(nb == 0 && grid.n_bins == 1)) {
        return err_invalid_input("{} grid {} n_bins {} inconsistent with {} borders", label, g, grid.n_bins, nb);
    }
    for (std::size_t i = 1; i < nb; ++i)
        if (!(grid.borders[i - 1] < grid.borders[i]))
            return err_invalid_input("{} grid {} borders must be strictly ascending", label, g);
    return {};
}

Status validate_effect_identity(std::string_view label, const FeatureSet& u, std::span<const AxisId> axes,
                                std::size_t raw_feature_count) {
    bool ok = u.is_strictly_ascending();
    // Stops at the first mismatch. Only positions present in both lists are compared, so surplus
    // ids or axes would go unnoticed. Raw ids count from 0: with raw_feature_count 4, ids 0 to 3
    // pass.
    for (std::size_t k = 0; ok && k < u.order() && k < axes.size(); ++k)
        ok = u[k] == axes[k].raw && u[k].value < raw_feature_count;
    if (!ok) return err_shape("{} feature set does not match its ordered raw axes", label);
    return {};
}

}  // namespace quorvel

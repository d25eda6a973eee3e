/*
 * Adds correction tables cell by cell into raw tables keyed by the distinct raw features behind
 * their axes, and can also purify a set of such tables alone through the same fold. Each table is
 * resolved to its support, checked against the merged cell counts and then added, so several
 * tables on one support sum up. The raw bank is changed in place and may keep part of the
 * additions when an error returns. A separate routine derives a table's shape and bin-to-cell maps
 * from the same merged axes.
 */
#include "fold.hpp"

#include <algorithm>

#include "../purify/purify.hpp"
#include "../util/alloc.hpp"
#include "../util/list_text.hpp"
#include "../tables/cell_walk.hpp"
#include "../tables/weights.hpp"

namespace quorvel {

namespace {

// Axes that share a raw feature collapse into one id: axes whose raw features are 4, 1 and 4 give
// the support {1, 4}. Sorting makes the key independent of the order of the axes.
Result<FeatureSet> correction_support(std::span<const AxisProvenance> provenance, const CorrectionTable& t) {
    std::vector<FeatureId> ids;
    for (std::uint32_t a : t.axes) {
        if (a >= provenance.size()) return err_internal("correction axis {} absent from provenance", a);
        if (std::find(ids.begin(), ids.end(), provenance[a].raw) == ids.end()) ids.push_back(provenance[a].raw);
    }
    std::sort(ids.begin(), ids.end());
    return FeatureSet(std::span<const FeatureId>(ids));
}

// The raw table of u, created dense and empty when absent (no budget check:
// a correction is already materialised at this size).
Result<RawTable*> raw_table_for(const FeatureSet& u, std::span<const std::uint64_t> extents, const MergedGrids& grids,
                                RawBank& raw) {
    // The new table is completed before it enters the map, so a failed axis lookup or allocation
    // leaves no half-built entry. A table already present keeps its values and is added to.
    if (!raw.tables.contains(u)) {
        RawTable t;
        t.u = u;
        for (FeatureId r : u) {
            Result<AxisId> axis = grids.axis_id(r.value);
            if (!axis) return fail(std::move(axis).error());
            t.axes.push_back(std::move(*axis));
        }
        QM_TRY_ASSIGN(t.values, Tensor::try_zeros(extents));
        raw.tables.emplace(u, std::move(t));
    }
    auto it = raw.tables.find(u);
    if (it == raw.tables.end()) return err_internal("correction raw table vanished after insert");
    return &it->second;
}

Status fold_one(std::span<const AxisProvenance> provenance, const MergedGrids& grids, const CorrectionTable& c,
                RawBank& raw) {
    QM_TRY_ASSIGN(FeatureSet u, correction_support(provenance, c));
    std::vector<std::uint64_t> extents;
    for (FeatureId r : u) {
        if (r.value >= grids.size()) return err_internal("merged grid missing raw feature {}", r.value);
        extents.push_back(grids.axes[r.value].cell_count());
    }
    const std::vector<std::uint64_t> shape(c.shape.begin(), c.shape.end());
    // The extents follow the support's ascending features, so the number of dimensions must match
    // as well as the cell counts. Two axes of one raw feature give two dimensions against one
    // extent and fail here, before a raw table is created for them.
    if (shape != extents)
        return err_internal("correction shape {} != merged extents {} for {}", integer_list_text(shape),
                            integer_list_text(extents), u);
    QM_TRY_ASSIGN(RawTable * t, raw_table_for(u, extents, grids, raw));
    const std::vector<std::uint32_t> walk_shape(c.shape.begin(), c.shape.end());
    std::vector<std::uint64_t> coord(walk_shape.size(), 0);
    std::size_t k = 0;
    // The flat values must be stored in the order next_cell walks, since k simply counts along:
    // shape {2, 3} consumes six values. The same coordinate addresses the raw table, whose
    // dimensions ascend by raw feature.
    do {
        if (k >= c.values.size()) return err_internal("correction flat index escaped values during fold");
        QM_TRY(t->values.add(coord, c.values[k++]));
    } while (next_cell(coord, walk_shape));
    return {};
}

}  // namespace

Status fold_correction_bank_into_raw(std::span<const AxisProvenance> provenance, const MergedGrids& grids,
                                     std::span<const CorrectionTable> tables, RawBank& raw) {
    return catch_allocation("correction fold", [&]() -> Status {
        for (const CorrectionTable& c : tables) QM_TRY(fold_one(provenance, grids, c, raw));
        return {};
    });
}

// In the driver this must precede factored shedding, which looks for an existing raw table to
// decide whether an effect is listed separately.
Status fold_correction_into_raw(const Model& model, const MergedGrids& grids, RawBank& raw) {
    if (!model.correction) return {};
    return fold_correction_bank_into_raw(model.provenance, grids, model.correction->tables, raw);
}

// The fold starts from an empty raw bank, so no tree effects enter the result. The model's own
// correction tables are not folded in unless the caller passes them, and purification gets no
// table budget.
Result<TableBank> purify_correction(const Model& model, const BinnedMatrix& rows, const RefMeasure& measure,
                                    std::optional<std::span<const float>> mass,
                                    std::span<const CorrectionTable> tables) {
    QM_TRY_ASSIGN(MergedGrids grids, MergedGrids::from_model(model));
    RawBank raw;
    QM_TRY(fold_correction_bank_into_raw(model.provenance, grids, tables, raw));
    QM_TRY_ASSIGN(WeightCache cache, build_weights(rows, grids, measure, mass));
    return purify_with_budget(std::move(raw), cache, grids, nullptr);
}

Result<CorrectionScaffold> correction_scaffold(std::span<const AxisProvenance> provenance,
                                               std::span<const BorderGrid> model_grids, const MergedGrids& grids,
                                               std::span<const std::uint32_t> axes) {
    CorrectionScaffold out;
    for (std::uint32_t a : axes) {
        if (a >= provenance.size()) return err_internal("correction scaffold axis {} absent from provenance", a);
        const std::uint32_t r = provenance[a].raw.value;
        if (r >= grids.size()) return err_internal("merged grid missing raw feature {}", r);
        const MergedAxis& axis = grids.axes[r];
        // Guards the narrowing cast below: the largest border count let through is 4294967293,
        // which leaves room for two further cells in 32 bits.
        if (!axis.joint && axis.borders.size() >= 4294967294u) return err_internal("merged cell count exceeded u32");
        out.shape.push_back(static_cast<std::uint32_t>(axis.cell_count()));
        if (a >= model_grids.size()) return err_internal("correction scaffold axis {} absent from grids", a);
        std::vector<std::uint32_t> map;
        // The counter is wider than the 8-bit bin it is cast to, so a grid of 256 bins ends after
        // bin 255 instead of wrapping to 0.
        for (std::uint32_t b = 0; b < model_grids[a].n_bins; ++b) {
            QM_TRY_ASSIGN(std::uint32_t cell, axis.model_bin_to_cell(static_cast<std::uint8_t>(b)));
            map.push_back(cell);
        }
        out.bin_to_cell.push_back(std::move(map));
    }
    return out;
}

}  // namespace quorvel

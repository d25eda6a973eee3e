/*
 * Checks a table model, turns binned rows into merged cells and scores them against the bank. The
 * usual path is validate_binned_matrix, then cell maps, then a sum per row in double, then
 * rounding to float and, for predictions, the inverse link. Cell maps and score plans can be built
 * ahead and passed in to spare the work on later calls; maps are compared with the model again at
 * each use. row_cells and table_cells stop before scoring and report which cell a row falls in,
 * per raw feature or per table axis.
 */
#include "table_model.hpp"

#include <cmath>
#include <limits>

#include "../model/validate.hpp"
#include "../util/alloc.hpp"
#include "../util/list_text.hpp"
#include "../util/parallel.hpp"
#include "validate.hpp"

namespace quorvel {

namespace {

// Steps shared by dense tables and factored effects.
Status validate_effect_head(const std::string& label, const FeatureSet& u, std::span<const AxisId> axes,
                            double variance, std::size_t n_raw) {
    if (!std::isfinite(variance)) return err_invalid_input("{} variance must be finite, got {}", label, variance);
    // The axis count is compared first, since the identity check that follows takes the feature
    // set and the axes together.
    if (axes.size() != u.order())
        return err_shape("{} has {} axes but feature_set order {}", label, axes.size(), u.order());
    QM_TRY(validate_effect_identity(label, u, axes, n_raw));
    for (std::size_t k = 0; k < axes.size(); ++k) QM_TRY(validate_axis(label, k, axes[k]));
    return {};
}

Status validate_table(std::size_t i, const EffectTable& t, std::size_t n_raw) {
    const std::string label = format("table {} {}", i, t.u);
    QM_TRY(validate_effect_head(label, t.u, t.axes, t.variance, n_raw));
    // The tensor must have one dimension per axis, in axis order: axes of 4 and 7 cells need the
    // shape {4, 7}, and {7, 4} is refused.
    std::vector<std::uint32_t> cells;
    for (const AxisId& a : t.axes) cells.push_back(a.cells);
    if (t.values.shape != cells)
        return err_shape("{} values tensor shape {} != axes cells {}", label, integer_list_text(t.values.shape),
                         integer_list_text(cells));
    // Support, and the band when there is one, share the shape of the values, so one cell index
    // addresses them all.
    if (t.support.shape != t.values.shape) return err_shape("{} support tensor shape != values tensor shape", label);
    QM_TRY(validate_tensor(format("{} values", label), t.values));
    QM_TRY(validate_tensor(format("{} support", label), t.support));
    if (t.se_band) {
        if (t.se_band->per_cell.shape != t.values.shape)
            return err_shape("{} se_band tensor shape != values tensor shape", label);
        QM_TRY(validate_tensor(format("{} se_band", label), t.se_band->per_cell));
    }
    return {};
}

}  // namespace

// The lowest version that the bank's content calls for. The reference measure is tested first and
// outranks effect order. Otherwise a factored effect of order 5 gives 5, order-2 tables beside one
// factored effect give 4, and dense tables up to order 3 alone give 2.
std::uint32_t content_tables_version(const TableBank& bank) {
    if (bank.w.kind == RefMeasureKind::ExposureMarginals) return 6;
    std::size_t max_order = 0;
    for (const EffectTable& t : bank.tables) max_order = std::max(max_order, t.u.order());
    for (const FactoredEffect& f : bank.factored) max_order = std::max(max_order, f.u.order());
    if (max_order > 4) return 5;
    if (max_order == 4 || !bank.factored.empty()) return 4;
    return 2;
}

// Takes the bank over by move and copies the rest from the model, which is left unchanged.
TableModel TableModel::from_model_and_bank(const Model& model, TableBank bank) {
    TableModel t;
    t.bank = std::move(bank);
    t.grids = model.grids;
    t.provenance = model.provenance;
    t.link = model.link;
    t.mode = model.mode;
    t.schema = model.schema;
    // The bank's content never needs more than 6, so it does not raise this.
    t.schema_version = std::max(kTablesSchemaVersion, model.schema_version);
    return t;
}

std::size_t TableModel::raw_feature_count() const noexcept { return quorvel::raw_feature_count(provenance); }

Status TableModel::validate() const {
    // Both bounds are the same constant, so exactly one version passes.
    if (schema_version < kTablesSchemaVersion || schema_version > kTablesSchemaVersion)
        return err_serialization("tables model schema_version {} outside {}..={}", schema_version,
                                 kTablesSchemaVersion, kTablesSchemaVersion);
    if (!std::isfinite(bank.f0)) return err_invalid_input("tables model bank.f0 must be finite, got {}", bank.f0);
    // Both document forms reach this with whatever parameter they hold.
    QM_TRY(validate_ref_measure(bank.w));
    if (schema.class_labels) QM_TRY(validate_class_labels(*schema.class_labels));
    // Grids and provenance are parallel lists with one entry per model axis. Their lengths must
    // agree before the raw feature count is taken from provenance.
    if (grids.size() != provenance.size())
        return err_shape("tables model grids len {} != provenance len {}", grids.size(), provenance.size());
    const std::size_t n_raw = raw_feature_count();
    // Merged grids are indexed by raw feature, not by model axis: a feature with two channel axes
    // has two entries in grids but one here.
    if (bank.merged_grids.size() != n_raw)
        return err_shape("tables model bank merged_grids len {} != raw feature count {}", bank.merged_grids.size(),
                         n_raw);
    if (schema.feature_names.size() != grids.size())
        return err_shape("tables model feature_names len {} != feature count {}", schema.feature_names.size(),
                         grids.size());
    if (schema.feature_kinds.size() != grids.size())
        return err_shape("tables model feature_kinds len {} != feature count {}", schema.feature_kinds.size(),
                         grids.size());
    for (std::size_t k = 0; k < grids.size(); ++k) QM_TRY(validate_border_grid("serve", k, grids[k]));
    for (std::size_t r = 0; r < bank.merged_grids.size(); ++r) {
        if (r > std::numeric_limits<std::uint32_t>::max())
            return err_internal("raw feature index exceeded u32 validating merged grids");
        const BorderGrid& g = bank.merged_grids[r];
        const auto channels = channel_axes_for_raw(provenance, FeatureId{static_cast<std::uint32_t>(r)});
        // A feature with fewer than two channels has an ordinary border grid. With two or more its
        // cells are channel-bin combinations, which borders cannot describe, so the checks below
        // want a bin count and no borders.
        if (channels.size() < 2) {
            QM_TRY(validate_border_grid("bank merged", r, g));
            continue;
        }
        if (g.missing_bin != 0)
            return err_invalid_input("{} joint grid {} missing_bin must be 0, got {}", "bank merged", r, g.missing_bin);
        if (g.n_bins < 2) return err_invalid_input("{} joint grid {} n_bins must be >= 2, got {}", "bank merged", r, g.n_bins);
        if (!g.borders.empty())
            return err_invalid_input(
                "{} joint grid {} must have empty borders (P1 multi-channel placeholder), got {} border(s)",
                "bank merged", r, g.borders.size());
    }
    for (std::size_t i = 0; i < bank.tables.size(); ++i) QM_TRY(validate_table(i, bank.tables[i], n_raw));
    for (std::size_t i = 0; i < bank.factored.size(); ++i) {
        const FactoredEffect& f = bank.factored[i];
        const std::string label = format("factored {} {}", i, f.u);
        // Factored effects share the head checks with dense tables; the shape of their own parts
        // is left to validate_shape.
        QM_TRY(validate_effect_head(label, f.u, f.axes, f.variance, n_raw));
        QM_TRY(f.validate_shape());
    }
    return {};
}

Status TableModel::validate_binned_matrix(const BinnedMatrix& m) const {
    // Bin numbers mean something only against the grids that produced them, so the matrix must
    // match in column count, grids and provenance, not merely in width.
    if (m.data.size() != grids.size())
        return err_shape("matrix has {} columns, tables model has {} features", m.data.size(), grids.size());
    if (m.grids.size() != m.data.size() || !same_grids(m.grids, grids))
        return err_shape("matrix grids do not match tables model grids");
    if (!same_provenance(m.provenance, provenance))
        return err_shape("matrix provenance does not match tables model provenance");
    return {};
}

Result<CellMaps> TableModel::cell_maps() const {
    QM_TRY_ASSIGN(auto maps, build_cell_maps_for(bank.merged_grids, schema.cat_encoders, grids, provenance));
    CellMaps out;
    out.maps = std::move(maps);
    // The inputs of the build are copied in beside the maps, so that check_cell_maps can later
    // tell whether the maps belong to a given model.
    out.merged_grids = bank.merged_grids;
    out.grids = grids;
    out.provenance = provenance;
    out.encoders = schema.cat_encoders;
    return out;
}

Result<BankScorePlan> TableModel::score_plan() const { return BankScorePlan::build(bank); }

Status TableModel::check_cell_maps(const CellMaps& maps) const {
    // Compares by content, so maps built from another model with equal grids, provenance and
    // encoders are accepted. The effect tables play no part in it.
    if (!same_grids(maps.merged_grids, bank.merged_grids) || !same_grids(maps.grids, grids) ||
        !same_provenance(maps.provenance, provenance) || !(maps.encoders == schema.cat_encoders))
        return err_invalid_input("cell maps were built for different grids, provenance, or categorical encoders");
    return {};
}

Result<std::vector<float>> TableModel::score_raw_with(const BinnedMatrix& m, std::optional<std::span<const float>> offset,
                                                      const CellMaps* maps, const BankScorePlan* plan) const {
    QM_TRY(validate_binned_matrix(m));
    const std::size_t n = m.n_rows;
    // An offset needs one value per row, as it is indexed by row below.
    if (offset && offset->size() != n) return err_shape("offset len {} != n_rows {}", offset->size(), n);
    QM_TRY_ASSIGN(auto acc, try_alloc<double>(n, "raw score accumulator", 0.0));
    if (maps) {
        QM_TRY(check_cell_maps(*maps));
        // The plan is used on this branch only; when maps is null, a plan passed in has no effect.
        QM_TRY(score_bank_binned_with_maps(bank, maps->maps, m, acc, plan));
    } else {
        QM_TRY(score_bank_binned(bank, schema.cat_encoders, m, acc));
    }
    QM_TRY_ASSIGN(auto out, try_alloc<float>(n, "raw scores", 0.0f));
    // The sum is rounded to float first and the offset is added in float. Adding it to the double
    // sum instead could change the last bits of a score.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(acc[i]) + (offset ? (*offset)[i] : 0.0f);
    return out;
}

Result<std::vector<float>> TableModel::predict_binned_with(const BinnedMatrix& m,
                                                           std::optional<std::span<const float>> offset,
                                                           const CellMaps* maps, const BankScorePlan* plan) const {
    QM_TRY_ASSIGN(auto out, score_raw_with(m, offset, maps, plan));
    // The link is applied in place after the offset has been added, so offsets are on the raw
    // score scale.
    apply_inverse_link(link, out);
    return out;
}

namespace {
// Rows per task of the cell queries.
constexpr std::size_t kCellRowChunk = 8192;
}  // namespace

Result<TableModel::RowCells> TableModel::row_cells(const BinnedMatrix& m) const {
    QM_TRY(check_cell_map_matrix(m));
    // The maps are built from the matrix's own grids and provenance, together with this model's
    // merged grids and encoders.
    QM_TRY_ASSIGN(auto maps, build_cell_maps_for(bank.merged_grids, schema.cat_encoders, m.grids, m.provenance));
    RowCells out;
    out.n_rows = m.n_rows;
    // Cells are stored row by row with one entry per raw feature: row i, feature r is at i * width
    // + r.
    out.width = bank.merged_grids.size();
    std::size_t total = 0;
    if (__builtin_mul_overflow(out.n_rows, out.width, &total)) return err_internal("row cells allocation failed");
    QM_TRY_ASSIGN(out.cells, try_alloc<std::uint32_t>(total, "row cells", 0));
    // Each task fills its own rows; the error is the first failing row's.
    QM_TRY(for_row_chunks(out.n_rows, kCellRowChunk, [&](std::size_t, std::size_t lo, std::size_t hi) -> Status {
        // The subspan starts at the task's first row, so tasks never overlap: with width 5, a task
        // starting at row 8192 writes from entry 40960.
        return fill_rows_cells(m.data, maps, lo, hi - lo, out.width,
                               std::span<std::uint32_t>(out.cells).subspan(lo * out.width, (hi - lo) * out.width));
    }));
    return out;
}

Result<std::vector<std::vector<std::uint32_t>>> TableModel::column_cells(const BinnedMatrix& m) const {
    return quorvel::column_cells(bank.merged_grids, schema.cat_encoders, m);
}

Result<std::vector<std::vector<std::uint32_t>>> TableModel::table_cells(const BinnedMatrix& m) const {
    QM_TRY(validate_binned_matrix(m));
    // Cells are found once per raw feature and then shared by the tables, which only pick out the
    // ones their axes name.
    QM_TRY_ASSIGN(const RowCells rows, row_cells(m));
    std::vector<std::vector<std::uint32_t>> out;
    QM_TRY(try_resize(out, bank.tables.size(), "table cells"));
    // One task per table; the error is the lowest table's, and within it the
    // first row's.
    QM_TRY(parallel_chunks(bank.tables.size(), [&](std::size_t t) -> Status {
        const EffectTable& table = bank.tables[t];
        const std::size_t d = table.axes.size();
        std::size_t total = 0;
        if (__builtin_mul_overflow(rows.n_rows, d, &total)) return err_internal("table cells allocation failed");
        QM_TRY_ASSIGN(out[t], try_alloc<std::uint32_t>(total, "table cells", 0));
        // The pointer moves on by one per axis, so row i, axis j of the table lands at i * d + j.
        std::uint32_t* at = out[t].data();
        for (std::size_t i = 0; i < rows.n_rows; ++i) {
            const std::uint32_t* cells = rows.cells.data() + i * rows.width;
            for (const AxisId& a : table.axes) {
                if (a.raw.value >= rows.width) return err_shape("row cells missing raw feature {}", a.raw.value);
                std::uint32_t c = cells[a.raw.value];
                // An axis with a band map is coarser than the merged grid, or at least renumbered:
                // if entry 5 of the map holds 2, merged cell 5 is reported as 2. Without a map the
                // merged cell is kept.
                if (a.band_of) {
                    if (c >= a.band_of->size()) return err_internal("effect-table merged cell outside its band map");
                    c = (*a.band_of)[c];
                }
                *at++ = c;
            }
        }
        return {};
    }));
    return out;
}

std::vector<std::vector<std::uint32_t>> TableModel::effect_feature_sets() const {
    std::vector<std::vector<std::uint32_t>> out;
    // Dense tables come first and factored effects after them: with 10 tables, factored effect 0
    // is at index 10. Callers that match by position rely on this order.
    out.reserve(bank.tables.size() + bank.factored.size());
    for (const EffectTable& t : bank.tables) out.push_back(t.u.raw_ids());
    for (const FactoredEffect& f : bank.factored) out.push_back(f.u.raw_ids());
    return out;
}

}  // namespace quorvel

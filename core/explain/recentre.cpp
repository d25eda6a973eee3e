/*
 * Purifies a stored bank again under a given measure, using the masses of a supplied set of rows.
 * A binned matrix is first turned into one column of cells per raw feature. The columns give each
 * feature's mass per cell, which feeds the new purification, and the same columns and masses then
 * rebuild the support of each resulting table. Columns are indexed by raw feature and then by row,
 * and all must have the same length.
 */
#include "recentre.hpp"

#include "../util/alloc.hpp"
#include "../util/parallel.hpp"
#include "../tables/weights.hpp"

namespace quorvel {

namespace {

// Per raw feature, the mass of the rows in each merged cell. Each feature
// is a task of its own that adds its rows in row order, so the sums do not
// depend on the thread count.
Result<CellMarginals> row_marginals(const TableBank& bank, std::span<const std::vector<std::uint32_t>> columns,
                                    std::optional<std::span<const float>> mass, std::size_t n_rows) {
    CellMarginals out;
    // Sized before the tasks start, so each one writes only its own slot and no lock is needed.
    QM_TRY(try_resize(out, columns.size(), "recentre marginals"));
    QM_TRY(parallel_chunks(columns.size(), [&](std::size_t r) -> Status {
        const auto& col = columns[r];
        // The loop below reads n_rows entries, so a shorter column would be read past its end.
        if (col.size() != n_rows) return err_shape("recentre cell columns have different row counts");
        const std::size_t n = bank.merged_grids[r].n_bins;
        QM_TRY_ASSIGN(auto m, try_alloc<double>(n, "recentre marginal", 0.0));
        for (std::size_t l = 0; l < n_rows; ++l) {
            if (col[l] >= n) return err_shape("recentre cell outside its merged grid");
            // Without masses a row counts as 1: cells {0, 2, 2} over 3 bins give {1, 0, 2}. With
            // masses {0.5, 1, 2} they give {0.5, 0, 3}.
            m[col[l]] += mass ? static_cast<double>((*mass)[l]) : 1.0;
        }
        out[r] = std::move(m);
        return {};
    }));
    return out;
}

// One table's support: the rows' mass at their (banded) cells.
Result<Tensor> row_support(const EffectTable& t, std::span<const std::vector<std::uint32_t>> columns,
                           std::optional<std::span<const float>> mass, std::size_t n_rows) {
    QM_TRY_ASSIGN(Tensor support, Tensor::try_zeros(t.values.shape_u64()));
    // Reused for every row; each axis overwrites its entry before the mass is added.
    std::vector<std::uint64_t> coord(t.axes.size(), 0);
    for (std::size_t k = 0; k < n_rows; ++k) {
        for (std::size_t i = 0; i < t.axes.size(); ++i) {
            const AxisId& a = t.axes[i];
            if (a.raw.value >= columns.size() || k >= columns[a.raw.value].size())
                return err_internal("recentre support lost a raw feature");
            std::uint32_t c = columns[a.raw.value][k];
            // A banded axis is indexed by band and not by merged cell: if band_of maps cell 5 to
            // 2, the row is counted at coordinate 2. The unmapped cell could lie outside the
            // table's shape.
            if (a.band_of) {
                if (c >= a.band_of->size()) return err_internal("recentre cell outside its band map");
                c = (*a.band_of)[c];
            }
            coord[i] = c;
        }
        QM_TRY(support.add(coord, mass ? static_cast<double>((*mass)[k]) : 1.0));
    }
    return support;
}

}  // namespace

Result<TableBank> recompute_under_with(const TableBank& bank, const RefMeasure& measure,
                                       const CellMarginals* marginals) {
    return repurify_bank(bank, measure, marginals, StoredParts::Recompute);
}

Result<TableBank> recentre_on(const TableBank& bank, std::span<const std::vector<std::uint32_t>> columns,
                              std::optional<std::span<const float>> mass, const RefMeasure& measure) {
    // One column per merged grid is required because row_marginals looks up the grid by column
    // index without a check of its own.
    if (columns.size() != bank.merged_grids.size())
        return err_shape("{} cell columns for a bank of {} raw feature(s)", columns.size(), bank.merged_grids.size());
    // The first column sets the row count, and row_marginals holds the others to it. A bank
    // without raw features has zero rows.
    const std::size_t n_rows = columns.empty() ? 0 : columns[0].size();
    QM_TRY(check_row_mass("recentre", mass, n_rows));
    QM_TRY_ASSIGN(const CellMarginals marginals, row_marginals(bank, columns, mass, n_rows));
    // The supports are filled in after this step, since their shapes and axes come from the new
    // tables and not from the input bank.
    QM_TRY_ASSIGN(TableBank out, recompute_under_with(bank, measure, &marginals));
    // One task per table, each adding its rows in row order.
    QM_TRY(parallel_chunks(out.tables.size(), [&](std::size_t i) -> Status {
        EffectTable& t = out.tables[i];
        QM_TRY_ASSIGN(t.support, row_support(t, columns, mass, n_rows));
        return {};
    }));
    return out;
}

Result<TableBank> recentred_bank(const TableModel& model, const BinnedMatrix& rows,
                                 std::optional<std::span<const float>> mass, const RefMeasure& measure) {
    // The matrix is checked against the model before its cells are extracted.
    QM_TRY(model.validate_binned_matrix(rows));
    QM_TRY_ASSIGN(const auto columns, model.column_cells(rows));
    return recentre_on(model.bank, columns, mass, measure);
}

}  // namespace quorvel

/*
 * Evaluates a table bank's effects on each row of a binned matrix and writes the values to one
 * row-major buffer, with a column either per effect or per raw feature. Both methods validate the
 * matrix, build cell maps from the bank's merged grids, size the output with an overflow check and
 * then walk the rows in parallel blocks. The walk turns a row into its cell vector and passes it
 * to a callback, which writes only that row's slice of the output, so the tasks need no lock.
 */
#include "contributions.hpp"


#include "../util/alloc.hpp"
#include "../util/parallel.hpp"

namespace quorvel {

namespace {

// Rows handed to one task: enough to amortise the task, few enough to balance.
constexpr std::size_t kContribRowsPerTask = 1024;

// Fills every row's cells and calls f(row, cells) over the rows in parallel;
// the lowest failing block's error is returned.
template <class F>
Status for_each_row_cells(const BinnedMatrix& m, std::span<const RawCellMap> maps, std::size_t n_cells, F&& f) {
    const std::size_t n = m.n_rows;
    return parallel_chunks(chunk_count(n, kContribRowsPerTask), [&](std::size_t j) -> Status {
        const std::size_t begin = j * kContribRowsPerTask;
        // The last block is cut at the row count: with 2500 rows, block 2 covers 2048..2499 rather
        // than running to 3072.
        const std::size_t end = std::min(n, begin + kContribRowsPerTask);
        // One buffer per block, reused for its rows, so parallel tasks don't share cells and no
        // row allocates.
        QM_TRY_ASSIGN(auto cells, try_alloc<std::uint32_t>(n_cells, "row cells", 0));
        for (std::size_t i = begin; i < end; ++i) {
            // Cleared for each row, so a cell the fill leaves unwritten reads 0 and not the
            // previous row's value.
            std::fill(cells.begin(), cells.end(), 0u);
            QM_TRY(fill_row_cells(m.data, maps, i, cells));
            QM_TRY(f(i, std::span<const std::uint32_t>(cells)));
        }
        return {};
    });
}

}  // namespace

Result<std::vector<double>> TableModel::effect_contributions(const BinnedMatrix& m) const {
    QM_TRY(validate_binned_matrix(m));
    QM_TRY(check_cell_map_matrix(m));
    QM_TRY_ASSIGN(auto maps, build_cell_maps_for(bank.merged_grids, schema.cat_encoders, m.grids, m.provenance));
    const std::size_t n_tables = bank.tables.size();
    const std::size_t n_effects = n_tables + bank.factored.size();
    std::size_t total = 0;
    // Checked before allocating; once it passes, the offset i * n_effects of a row can't overflow
    // either.
    if (__builtin_mul_overflow(static_cast<std::size_t>(m.n_rows), n_effects, &total))
        return err_shape("{} rows x {} effects overflows the output", m.n_rows, n_effects);
    QM_TRY_ASSIGN(auto out, try_alloc<double>(total, "effect contributions", 0.0));
    if (n_effects == 0) return out;
    QM_TRY(for_each_row_cells(m, maps, bank.merged_grids.size(), [&](std::size_t i, std::span<const std::uint32_t> x) -> Status {
        double* row = out.data() + i * n_effects;
        for (std::size_t t = 0; t < n_tables; ++t) {
            QM_TRY_ASSIGN(row[t], bank.tables[t].eval(x));
        }
        for (std::size_t k = 0; k < bank.factored.size(); ++k) {
            // Factored effects take the columns after the tables: with 3 tables, factored effect 1
            // lands in column 4.
            QM_TRY_ASSIGN(row[n_tables + k], bank.factored[k].eval(x));
        }
        return {};
    }));
    return out;
}

Result<std::vector<double>> TableModel::feature_contributions_in(const TableBank& other, const BinnedMatrix& m) const {
    // The maps below combine the other bank's grids with this model's encoders, so a bank on
    // different grids is refused before any row is read.
    if (!same_grids(other.merged_grids, bank.merged_grids))
        return err_shape("the bank's merged grids are not this model's");
    QM_TRY(validate_binned_matrix(m));
    QM_TRY(check_cell_map_matrix(m));
    QM_TRY_ASSIGN(auto maps, build_cell_maps_for(other.merged_grids, schema.cat_encoders, m.grids, m.provenance));
    const std::size_t n_raw = other.merged_grids.size();
    std::size_t total = 0;
    if (__builtin_mul_overflow(static_cast<std::size_t>(m.n_rows), n_raw, &total))
        return err_shape("{} rows x {} features overflows the output", m.n_rows, n_raw);
    QM_TRY_ASSIGN(auto out, try_alloc<double>(total, "feature contributions", 0.0));
    if (n_raw == 0) return out;
    // Adds an equal part of one effect's value to each feature of its support: 0.6 over three
    // features adds 0.2 to each. An effect with empty support belongs to no feature and is left
    // out, as is f0, so a row's sum can differ from the score by those constants.
    auto share_out = [&](double* row, const FeatureSet& u, double v) -> Status {
        if (u.empty()) return {};
        const double share = v / static_cast<double>(u.order());
        for (FeatureId id : u) {
            if (id.value >= n_raw) return err_internal("effect feature {} outside the {} features", id.value, n_raw);
            // Several effects may share a feature, so this accumulates and relies on the output
            // starting at 0.0.
            row[id.value] += share;
        }
        return {};
    };
    QM_TRY(for_each_row_cells(m, maps, n_raw, [&](std::size_t i, std::span<const std::uint32_t> x) -> Status {
        double* row = out.data() + i * n_raw;
        for (const EffectTable& t : other.tables) {
            QM_TRY_ASSIGN(double v, t.eval(x));
            QM_TRY(share_out(row, t.u, v));
        }
        for (const FactoredEffect& f : other.factored) {
            QM_TRY_ASSIGN(double v, f.eval(x));
            QM_TRY(share_out(row, f.u, v));
        }
        return {};
    }));
    return out;
}

}  // namespace quorvel

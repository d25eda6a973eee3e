// The serving call of both table-model classes: the call's rows binned once,
// with the categorical maps of the object's serving cache, and a body run on
// them with the lock released; and the same release for their rating
// tables, which take no n_jobs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/data/bin.hpp"
#include "core/tables/multiclass_table_model.hpp"
#include "core/tables/table_model.hpp"
#include "python/support/classes.hpp"
#include "python/support/interrupt.hpp"
#include "python/support/pools.hpp"
#include "python/support/serve_args.hpp"
#include "python/support/serve_bin.hpp"
#include "python/support/serve_tiles.hpp"
#include "python/support/table_serve.hpp"

namespace qpy {

// The serving cache of each model kind, and the table model whose grids bin
// the rows (a K-class model's classes share them; class `k` is asked).
inline auto cached_serve(const quorvel::TableModel& m, TableServeCell& c) { return table_serve(m, c); }
inline auto cached_serve(const quorvel::MultiClassTableModel& m, MultiClassTableServeCell& c) {
    return multiclass_table_serve(m, c);
}
// The tables every row is served through, across the classes.
inline std::size_t effects_per_row(const quorvel::TableModel& m) {
    return m.bank.tables.size() + m.bank.factored.size();
}
inline std::size_t effects_per_row(const quorvel::MultiClassTableModel& m) {
    std::size_t n = 0;
    for (const quorvel::TableModel& c : m.classes) n += effects_per_row(c);
    return n;
}
inline const quorvel::TableModel& binning_model(const quorvel::TableModel& m, std::size_t) { return m; }
inline const quorvel::TableModel& binning_model(const quorvel::MultiClassTableModel& m, std::size_t k) {
    return m.classes[k];
}

// Runs `body(model, serve, binned rows)` through `serve_unlocked` on the
// model and cache handles of the object record `rec`, the rows binned once
// against class `bin_class`. The call is interruptible whatever its rows
// when the cache is still to be built (its cost grows with the bank's cells)
// or when `bank_work` says the body re-expresses the bank.
template <class M, class Cell, class F>
auto serve_table_rows(const ModelRecord<M, Cell>& rec, Rows&& rows, std::optional<std::size_t> n_jobs,
                      std::size_t bin_class, F&& body, bool bank_work = false) {
    using Serve = typename decltype(cached_serve(std::declval<const M&>(),
                                                 std::declval<Cell&>()))::value_type::element_type;
    using Out = std::invoke_result_t<F&, const M&, const Serve&, const quorvel::BinnedMatrix&>;
    const std::size_t per_row = effects_per_row(*rec.model);
    const bool cold = rec.serve->get() == nullptr;
    return serve_unlocked(
        rec.model, rec.serve, n_jobs, rows.n_rows, per_row,
        [&](const M& model, Cell& cell) -> Out {
            QM_TRY_ASSIGN(auto serve, cached_serve(model, cell));
            QM_TRY_ASSIGN(quorvel::BinnedMatrix m,
                          serve_binned_tables_any(binning_model(model, bin_class), std::move(rows.columns),
                                                  std::move(rows.cats), serve->cat_maps));
            return body(model, *serve, m);
        },
        cold || bank_work);
}

// The predictions of both table-model classes, served in tiles
// (serve_tiles.hpp) on the record's own handles: the serving cache filled
// (or reused) and the whole call's shapes checked once, then every tile
// binned against class `bin_class` and scored by `score(model, serve,
// binned tile)`, which returns the tile's `width` outputs per row.
template <class M, class Cell, class F>
quorvel::Result<std::vector<float>> serve_table_tiles(const ModelRecord<M, Cell>& rec, PyArrayObject* x,
                                                      TiledRows&& rows, std::optional<std::size_t> n_jobs,
                                                      std::size_t width, std::size_t bin_class, F&& score) {
    using ServePtr = typename decltype(cached_serve(std::declval<const M&>(), std::declval<Cell&>()))::value_type;
    std::shared_ptr<const M> model = rec.model;
    std::shared_ptr<Cell> cell = rec.serve;
    const bool cold = cell->get() == nullptr;
    const std::size_t n_rows = serve_row_count(rows.x.n_cols, rows.x.n_rows, rows.cats);
    auto out = serve_tiled(
        x, rows.x, n_rows, width, n_jobs, effects_per_row(*model), cold,
        [&]() -> quorvel::Result<ServePtr> {
            QM_TRY_ASSIGN(ServePtr serve, cached_serve(*model, *cell));
            QM_TRY(serve_shapes_tables_any(binning_model(*model, bin_class), rows.x.n_cols, rows.x.n_rows, rows.cats));
            return serve;
        },
        [&](const ServePtr& serve, const RowTile& tile, std::span<float> scores) -> quorvel::Status {
            QM_TRY_ASSIGN(quorvel::BinnedMatrix m,
                          serve_binned_tile_for_tables(binning_model(*model, bin_class), tile.columns, rows.cats,
                                                       serve->cat_maps, tile.window));
            QM_TRY_ASSIGN(std::vector<float> values, score(*model, *serve, m));
            if (values.size() != scores.size())
                return quorvel::err_internal("tile scores {} != {} expected", values.size(), scores.size());
            std::copy(values.begin(), values.end(), scores.begin());
            return {};
        });
    model.reset();
    cell.reset();
    return out;
}

// Runs `body(model, cache cell)` for a call that takes no n_jobs (the
// rating tables): with the lock released on the record's own handles, as an
// interruptible job whatever its rows (re-expressing a large bank takes
// seconds without any), in the default pool (on the job's thread alone in a
// forked child). The handles are dropped before the lock is taken back.
template <class M, class Cell, class F>
auto export_unlocked(const ModelRecord<M, Cell>& rec, F&& body) {
    using Out = std::invoke_result_t<F&, const M&, Cell&>;
    std::shared_ptr<const M> model = rec.model;
    std::shared_ptr<Cell> cell = rec.serve;
    return interruptible([&]() -> Out {
        Out out = pooled_call(std::nullopt, [&]() -> Out { return body(*model, *cell); });
        model.reset();
        cell.reset();
        return out;
    });
}

}  // namespace qpy

// Serving in row tiles: a prediction copies x a tile of rows at a time, with
// the interpreter lock held, and bins and scores each tile on the pool with
// the lock released, while the calling thread copies the next tile.
//
// Why tiles: a prediction used to copy all of x and bin all of the copy
// before it scored, about a hundred bytes a row on top of the output; in
// tiles it holds two tiles of x and one binned tile, whatever its rows.
//
// Why copy at all: once the lock is free the caller's other threads may
// change x. Each tile is copied while the lock is held, so every row is
// scored from one consistent copy of itself; a row copied before a change
// is scored with its old values, a row copied after it with the new ones.
// The call holds a reference to x, so its memory stays; its shape and
// layout are read again before each copy, and a call whose x changed them
// fails rather than read past the array.
//
// Every row is scored on its own, so the results do not depend on the tiles,
// and the whole call's shapes are checked once before the first tile with
// the texts the whole rows would meet (serve_bin.hpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/util/alloc.hpp"
#include "core/util/cancel.hpp"
#include "python/support/arrays.hpp"
#include "python/support/interrupt.hpp"
#include "python/support/pools.hpp"
#include "python/support/serve_bin.hpp"

namespace qpy {

// Rows per tile for x of `n_cols` columns: a power of two from 4096 (one
// scoring tile) to 65536 whose copy of x stays within 4 MiB. Tests set other
// counts (any count from 1) through `set_serve_tile_rows` to show that the
// results do not depend on them.
std::size_t serve_tile_rows(std::size_t n_cols);
// 0 goes back to the default.
void set_serve_tile_rows(std::size_t rows);

// One tile: the tile's rows of x, and where they lie among the call's rows.
struct RowTile {
    std::vector<std::vector<float>> columns;
    RowWindow window;
};

// The two tile buffers between the copying thread and the scoring job:
// slot t % 2 holds tile t from its copy until it is scored.
class TilePipe {
public:
    static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);

    // Copier: waits at most `wait` for the job to end or for the slot of
    // tile `next` (< n_tiles) to be free; true when the slot is free.
    bool wait_free(std::size_t next, std::size_t n_tiles, std::chrono::milliseconds wait);
    bool finished();
    void put(std::size_t tile);
    void fail(quorvel::QmError error);
    void wake();
    // Job: waits for tile `tile`; the copy's failure or an interrupt ends it.
    quorvel::Status take(std::size_t tile, const quorvel::CancelFlag& cancel);
    void give_back(std::size_t tile);
    void finish();

    RowTile slots[2];

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t held_[2] = {kEmpty, kEmpty};
    bool finished_ = false;
    std::optional<quorvel::QmError> failed_;
};

// Copies tile `tile` of `n_rows` rows (tiles of `tile_rows`) into `into`,
// with the lock held. x is read again; an x whose shape or layout changed
// since `layout` was read is an error.
quorvel::Status copy_tile(PyArrayObject* x, const XLayout& layout, std::size_t n_rows, std::size_t tile_rows,
                          std::size_t tile, RowTile& into);

// The serving call over `n_rows` rows of `width` outputs each, from the
// caller's x (its layout read once before) and whatever categorical columns
// the callbacks hold, called with the lock held:
// - `prepare()` -> Result<S> runs first, in the serving pool after the
//   serving prologue: the whole call's checks, and whatever the tiles share;
// - `tile(S&, const RowTile&, std::span<float> out)` -> Status bins and
//   scores one tile into its rows of the output.
// Interruptible as `interruptible_serving` says for the call's rows and
// `per_row` work (whatever the rows with `bank_work`).
template <class Prepare, class Tile>
quorvel::Result<std::vector<float>> serve_tiled(PyArrayObject* x, const XLayout& layout, std::size_t n_rows,
                                                std::size_t width, std::optional<std::size_t> n_jobs,
                                                std::size_t per_row, bool bank_work, Prepare&& prepare,
                                                Tile&& tile) {
    using Out = quorvel::Result<std::vector<float>>;
    const std::size_t tile_rows = serve_tile_rows(layout.n_cols);
    const std::size_t n_tiles = n_rows == 0 ? 1 : (n_rows + tile_rows - 1) / tile_rows;
    std::size_t total = 0;
    if (__builtin_mul_overflow(n_rows, width, &total)) return quorvel::err_internal("prediction size overflows usize");
    auto pipe = std::make_unique<TilePipe>();
    QM_TRY(copy_tile(x, layout, n_rows, tile_rows, 0, pipe->slots[0]));
    pipe->put(0);

    // The job: the shared preparation, then every tile in order.
    auto scoring = [&](auto&& next_tile) -> Out {
        return serving_call(n_jobs, [&]() -> Out {
            auto state = prepare();
            if (!state) return std::unexpected(std::move(state).error());
            QM_TRY_ASSIGN(std::vector<float> out, quorvel::try_alloc<float>(total, "prediction output"));
            for (std::size_t t = 0; t < n_tiles; ++t) {
                QM_TRY_ASSIGN(const RowTile* rows, next_tile(t));
                const RowWindow w = rows->window;
                QM_TRY(tile(*state, *rows, std::span<float>(out).subspan(w.first * width, w.n * width)));
                pipe->give_back(t);
            }
            return out;
        });
    };

    // One tile, or a call made from inside a pool (whose thread must not
    // leave it): the tiles are copied and scored in turn on this thread.
    if (n_tiles == 1) {
        return interruptible_serving(
            n_rows, per_row, [&] { return scoring([&](std::size_t) -> quorvel::Result<const RowTile*> {
                                       return &pipe->slots[0];
                                   }); },
            bank_work);
    }
    if (inside_pool()) {
        ReleaseGil unlocked;
        return scoring([&](std::size_t t) -> quorvel::Result<const RowTile*> {
            if (t > 0) {
                ReleaseGil::Reacquire locked(unlocked);
                QM_TRY(copy_tile(x, layout, n_rows, tile_rows, t, pipe->slots[t % 2]));
            }
            return &pipe->slots[t % 2];
        });
    }

    // Many tiles: the job scores them on a thread of its own while this
    // thread copies the next tile and looks for Ctrl-C.
    quorvel::CancelFlag cancel{false};
    StoredError error;
    std::optional<Out> outcome;
    std::exception_ptr thrown;
    {
        ReleaseGil unlocked;
        JobThread thread(cancel, [&] {
            try {
                outcome.emplace(scoring([&](std::size_t t) -> quorvel::Result<const RowTile*> {
                    QM_TRY(pipe->take(t, cancel));
                    return &pipe->slots[t % 2];
                }));
            } catch (...) {
                thrown = std::current_exception();
            }
            pipe->finish();
        });
        std::size_t next = 1;
        for (;;) {
            const bool free = pipe->wait_free(next, n_tiles, kSignalPoll);
            if (pipe->finished()) break;
            ReleaseGil::Reacquire locked(unlocked);
            check_signals(error, cancel);
            if (cancel.load(std::memory_order_relaxed)) {
                pipe->wake();
                continue;
            }
            if (!free) continue;
            if (auto st = copy_tile(x, layout, n_rows, tile_rows, next, pipe->slots[next % 2]); !st) {
                pipe->fail(std::move(st).error());
                continue;
            }
            pipe->put(next++);
        }
    }
    if (error.set()) {
        error.restore();
        return std::unexpected(quorvel::QmError::interrupted());
    }
    if (thrown) std::rethrow_exception(thrown);
    return std::move(*outcome);
}

}  // namespace qpy

/*
 * Picks the tile size, copies tiles of x and hands them between two threads. For each tile the
 * copier calls wait_free, copy_tile and put, and the job calls take, scores it and calls
 * give_back. The mutex guards only the slot markers and end states; a slot's rows are touched
 * without it, by whichever side the marker names.
 */
#include "python/support/serve_tiles.hpp"

#include <atomic>

#include "core/util/alloc.hpp"

namespace qpy {

namespace {

constexpr std::size_t kMinTileRows = 4096;
constexpr std::size_t kMaxTileRows = 65536;
constexpr std::size_t kTileFloats = std::size_t{1} << 20;  // 4 MiB of x per tile

std::atomic<std::size_t> g_tile_rows{0};

}  // namespace

std::size_t serve_tile_rows(std::size_t n_cols) {
    if (const std::size_t set = g_tile_rows.load(std::memory_order_relaxed)) return set;
    // Halving stops at the floor even if the copy is still over budget. With 20 columns, 65536
    // rows make 1310720 floats, above 1048576, so 32768 is used.
    std::size_t rows = kMaxTileRows;
    while (rows > kMinTileRows && rows * n_cols > kTileFloats) rows /= 2;
    return rows;
}

void set_serve_tile_rows(std::size_t rows) { g_tile_rows.store(rows, std::memory_order_relaxed); }

bool TilePipe::wait_free(std::size_t next, std::size_t n_tiles, std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    // Once next reaches n_tiles this stays false, so the copier just waits for the job to finish.
    auto free = [&] { return next < n_tiles && held_[next % 2] == kEmpty; };
    cv_.wait_for(lock, wait, [&] { return finished_ || free(); });
    return free();
}

bool TilePipe::finished() {
    std::lock_guard lock(mu_);
    return finished_;
}

void TilePipe::put(std::size_t tile) {
    {
        // Locking after the copy makes the slot's rows visible to the job.
        std::lock_guard lock(mu_);
        held_[tile % 2] = tile;
    }
    cv_.notify_all();
}

void TilePipe::fail(quorvel::QmError error) {
    {
        std::lock_guard lock(mu_);
        if (!failed_) failed_ = std::move(error);
    }
    cv_.notify_all();
}

void TilePipe::wake() { cv_.notify_all(); }

quorvel::Status TilePipe::take(std::size_t tile, const quorvel::CancelFlag& cancel) {
    std::unique_lock lock(mu_);
    for (;;) {
        // Checked before failure and cancel, so a tile already copied is still handed over.
        if (held_[tile % 2] == tile) return {};
        if (failed_) return std::unexpected(*failed_);
        if (cancel.load(std::memory_order_relaxed)) return std::unexpected(quorvel::QmError::interrupted());
        // The timeout matters: cancel is not set under mu_, so its wake-up can be missed.
        cv_.wait_for(lock, kSignalPoll);
    }
}

void TilePipe::give_back(std::size_t tile) {
    {
        std::lock_guard lock(mu_);
        held_[tile % 2] = kEmpty;
    }
    cv_.notify_all();
}

void TilePipe::finish() {
    {
        std::lock_guard lock(mu_);
        finished_ = true;
    }
    cv_.notify_all();
}

quorvel::Status copy_tile(PyArrayObject* x, const XLayout& layout, std::size_t n_rows, std::size_t tile_rows,
                          std::size_t tile, RowTile& into) {
    // For 10000 rows in tiles of 4096, tile 2 starts at 8192 and holds 1808.
    const std::size_t first = std::min(n_rows, tile * tile_rows);
    const std::size_t n = std::min(tile_rows, n_rows - first);
    into.window = {first, n};
    XLayout now;
    if (tile == 0) {
        now = layout;  // read just before, with the lock held throughout
    } else if (x_layout_of(x, now) != nullptr || now.n_rows != layout.n_rows || now.n_cols != layout.n_cols) {
        return quorvel::err_invalid_input("x changed its shape or memory layout during the call");
    }
    // x without columns has no rows of its own to copy (the rows are the
    // categorical columns').
    return quorvel::catch_allocation("serving tile", [&]() -> quorvel::Status {
        copy_x_rows(now, now.n_cols == 0 ? 0 : first, now.n_cols == 0 ? 0 : n, into.columns);
        return {};
    });
}

}  // namespace qpy

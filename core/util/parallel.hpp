// Deterministic data-parallel loops over fixed chunks.
//
// Work is cut into a fixed number of chunks that never depends on the
// thread count; every chunk writes only its own slot and callers combine
// slots serially in chunk order. When chunks fail, the error of the lowest
// failing chunk index is the operation's error, so it never depends on timing.
// Loops run in the task arena they are called from (a pool of the caller's
// choosing), elsewhere in the process default arena.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "../error.hpp"

namespace quorvel {

inline constexpr std::size_t kRowChunk = 8192;
inline constexpr std::size_t kScoreTile = 4096;

// Threads available to parallel loops started from the calling thread.
inline std::size_t current_threads() {
    int n = tbb::this_task_arena::max_concurrency();
    return n < 1 ? 1 : static_cast<std::size_t>(n);
}

inline std::size_t chunk_count(std::size_t n, std::size_t chunk) { return chunk == 0 ? 0 : (n + chunk - 1) / chunk; }

namespace detail {
template <class F>
Status run_chunk_guarded(F& f, std::size_t i) {
    try {
        return f(i);
    } catch (const std::bad_alloc&) {
        return fail(QmError::allocation_failed("parallel task"));
    } catch (const std::exception& e) {
        return fail(QmError::internal_bug(std::string("parallel task failed: ") + e.what()));
    } catch (...) {
        return fail(QmError::internal_bug("parallel task failed"));
    }
}
}  // namespace detail

// Runs f(i) -> Status for every i in [0, n). `serial` forces the calling
// thread. `grain` chunks are handed to one task at a time.
template <class F>
Status parallel_chunks(std::size_t n, F&& f, bool serial = false, std::size_t grain = 1) {
    if (n == 0) return {};
    if (serial || n == 1 || current_threads() == 1) {
        for (std::size_t i = 0; i < n; ++i) {
            Status s = detail::run_chunk_guarded(f, i);
            if (!s) return s;
        }
        return {};
    }
    std::atomic<std::size_t> first_fail{n};
    std::vector<std::optional<QmError>> errors;
    try {
        errors.resize(n);
    } catch (...) {
        return fail(QmError::allocation_failed("parallel error slots"));
    }
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n, grain == 0 ? 1 : grain),
        [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t i = r.begin(); i != r.end(); ++i) {
                if (i > first_fail.load(std::memory_order_relaxed)) return;
                Status s = detail::run_chunk_guarded(f, i);
                if (!s) {
                    errors[i] = std::move(s).error();
                    std::size_t cur = first_fail.load(std::memory_order_relaxed);
                    while (i < cur && !first_fail.compare_exchange_weak(cur, i, std::memory_order_relaxed)) {
                    }
                    return;
                }
            }
        },
        tbb::simple_partitioner());
    std::size_t ff = first_fail.load();
    if (ff < n) return fail(std::move(*errors[ff]));
    return {};
}

// Infallible variant: f(i) for every i in [0, n).
template <class F>
void parallel_each(std::size_t n, F&& f, bool serial = false, std::size_t grain = 1) {
    if (n == 0) return;
    if (serial || n == 1 || current_threads() == 1) {
        for (std::size_t i = 0; i < n; ++i) f(i);
        return;
    }
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n, grain == 0 ? 1 : grain),
        [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t i = r.begin(); i != r.end(); ++i) f(i);
        },
        tbb::simple_partitioner());
}

}  // namespace quorvel

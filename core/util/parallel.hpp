// Deterministic data-parallel loops over fixed chunks.
//
// Work is cut into a fixed number of chunks that never depends on the
// thread count; every chunk writes only its own slot and callers combine
// slots serially in chunk order. When chunks fail, the error of the lowest
// failing chunk index is the operation's error, so it never depends on timing.
// Loops run in the task arena they are called from (a pool of the caller's
// choosing), elsewhere in the process default arena. In a process forked
// after pools were first used they run on the calling thread alone
// (pool_owner.hpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include "../error.hpp"
#include "pool_owner.hpp"

namespace quorvel {

inline constexpr std::size_t kRowChunk = 8192;
inline constexpr std::size_t kScoreTile = 4096;

// Threads available to parallel loops started from the calling thread: one
// in a forked child, whose inherited pools must not be touched.
inline std::size_t current_threads() {
    if (!pools_usable()) return 1;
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

// Ordered streaming over [0, n): produce(i, slot) -> Status runs in parallel
// with at most `window` indices in flight, each owning a slot in [0, window)
// (a reusable buffer of the caller's); consume(i, slot) -> Status then runs
// serially in increasing i, after which the slot is reused. This folds
// per-chunk partial results in chunk order without holding all of them.
// The error of the lowest failing index is returned; later indices are
// skipped once it is seen. `serial` (or one thread) runs produce and consume
// alternately on the calling thread with slot 0.
template <class P, class C>
Status ordered_pipeline(std::size_t n, std::size_t window, P&& produce, C&& consume, bool serial = false) {
    if (n == 0) return {};
    if (window == 0) window = 1;
    if (serial || window == 1 || n == 1 || current_threads() == 1) {
        for (std::size_t i = 0; i < n; ++i) {
            auto p = [&](std::size_t j) { return produce(j, std::size_t{0}); };
            Status s = detail::run_chunk_guarded(p, i);
            if (!s) return s;
            auto c = [&](std::size_t j) { return consume(j, std::size_t{0}); };
            s = detail::run_chunk_guarded(c, i);
            if (!s) return s;
        }
        return {};
    }
    struct Token {
        std::size_t index = 0;
        std::size_t slot = 0;
        std::optional<QmError> error;
    };
    std::vector<Token> tokens;
    std::vector<std::size_t> free_slots;
    try {
        tokens.resize(window);
        free_slots.reserve(window);
    } catch (...) {
        return fail(QmError::allocation_failed("pipeline slots"));
    }
    for (std::size_t s = window; s-- > 0;) free_slots.push_back(s);
    std::mutex slot_mutex;
    std::atomic<bool> stop{false};
    std::optional<QmError> first_error;
    std::size_t next = 0;
    try {
        tbb::parallel_pipeline(
            window,
            tbb::make_filter<void, Token*>(tbb::filter_mode::serial_in_order,
                                           [&](tbb::flow_control& fc) -> Token* {
                                               if (next >= n || stop.load(std::memory_order_relaxed)) {
                                                   fc.stop();
                                                   return nullptr;
                                               }
                                               std::size_t slot;
                                               {
                                                   std::lock_guard<std::mutex> lock(slot_mutex);
                                                   slot = free_slots.back();
                                                   free_slots.pop_back();
                                               }
                                               Token* t = &tokens[slot];
                                               t->index = next++;
                                               t->slot = slot;
                                               t->error.reset();
                                               return t;
                                           }) &
                tbb::make_filter<Token*, Token*>(tbb::filter_mode::parallel,
                                                 [&](Token* t) -> Token* {
                                                     if (stop.load(std::memory_order_relaxed)) return t;
                                                     auto p = [&](std::size_t j) { return produce(j, t->slot); };
                                                     Status s = detail::run_chunk_guarded(p, t->index);
                                                     if (!s) t->error = std::move(s).error();
                                                     return t;
                                                 }) &
                tbb::make_filter<Token*, void>(tbb::filter_mode::serial_in_order, [&](Token* t) {
                    if (!first_error) {
                        if (t->error) {
                            first_error = std::move(t->error);
                        } else {
                            auto c = [&](std::size_t j) { return consume(j, t->slot); };
                            Status s = detail::run_chunk_guarded(c, t->index);
                            if (!s) first_error = std::move(s).error();
                        }
                        if (first_error) stop.store(true, std::memory_order_relaxed);
                    }
                    std::lock_guard<std::mutex> lock(slot_mutex);
                    free_slots.push_back(t->slot);
                }));
    } catch (const std::bad_alloc&) {
        return fail(QmError::allocation_failed("pipeline task"));
    } catch (...) {
        return fail(QmError::internal_bug("pipeline task failed"));
    }
    if (first_error) return fail(std::move(*first_error));
    return {};
}

}  // namespace quorvel

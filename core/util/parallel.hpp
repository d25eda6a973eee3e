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
// The cancel flag of the thread that starts a loop (cancel.hpp) is installed
// on every thread while it runs one of the loop's chunks, so nested loops and
// serial checks inside a chunk see it. The fallible loops look at it before
// each chunk and, once it is set, skip the rest and fail with the
// interrupted error; the infallible ones always run to the end.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "../error.hpp"
#include "alloc.hpp"
#include "cancel.hpp"

namespace quorvel {

inline constexpr std::size_t kRowChunk = 8192;
inline constexpr std::size_t kScoreTile = 4096;

// Threads available to parallel loops started from the calling thread: one
// in a forked child, whose inherited pools must not be touched.
std::size_t current_threads();

inline std::size_t chunk_count(std::size_t n, std::size_t chunk) { return chunk == 0 ? 0 : (n + chunk - 1) / chunk; }

// Chunks handed to one task: about four tasks per thread, at most `cap`
// chunks each. Only the grouping of fixed chunks into tasks follows the
// thread count, never the chunks themselves, so results do not.
inline std::size_t work_grain(std::size_t n_chunks, std::size_t cap) {
    const std::size_t threads = current_threads();
    if (threads <= 1) return cap == 0 ? 1 : cap;
    const std::size_t g = (n_chunks + 4 * threads - 1) / (4 * threads);
    return g < 1 ? 1 : (g > cap ? cap : g);
}

namespace detail {

// A borrowed callable: the callable's address and a function that calls it.
// The thread pool sits behind a plain function taking one of these, so that
// the headers most of the engine includes do not pull the pool's in.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef>)
    FnRef(F& f) noexcept
        : obj_(static_cast<void*>(&f)), call_([](void* o, A... a) -> R { return (*static_cast<F*>(o))(a...); }) {}
    R operator()(A... a) const { return call_(obj_, a...); }

private:
    void* obj_;
    R (*call_)(void*, A...);
};

// body(lo, hi) over blocks of [0, n) of at most `grain` indices, on the
// threads of the calling thread's arena; returns when every block is done.
void parallel_blocks(std::size_t n, std::size_t grain, FnRef<void(std::size_t, std::size_t)> body);

// body() with the calling thread isolated: while it waits inside body for
// one of body's nested loops it runs only tasks of those loops.
void run_isolated(FnRef<void()> body);

// The pipeline of ordered_pipeline below, with guarded stages.
Status run_ordered_pipeline(std::size_t n, std::size_t window, FnRef<Status(std::size_t, std::size_t)> produce,
                            FnRef<Status(std::size_t, std::size_t)> consume);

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
    const CancelFlag* cancel = installed_cancel();
    if (serial || n == 1 || current_threads() == 1) {
        for (std::size_t i = 0; i < n; ++i) {
            if (cancel_requested(cancel)) return fail(QmError::interrupted());
            Status s = detail::run_chunk_guarded(f, i);
            if (!s) return s;
        }
        return {};
    }
    std::atomic<std::size_t> first_fail{n};
    std::vector<std::optional<QmError>> errors;
    QM_TRY(try_resize(errors, n, "parallel error slots"));
    auto block = [&](std::size_t lo, std::size_t hi) {
        const CancelScope scope(cancel);
        for (std::size_t i = lo; i != hi; ++i) {
            if (i > first_fail.load(std::memory_order_relaxed)) return;
            Status s = cancel_requested(cancel) ? fail(QmError::interrupted()) : detail::run_chunk_guarded(f, i);
            if (!s) {
                errors[i] = std::move(s).error();
                std::size_t cur = first_fail.load(std::memory_order_relaxed);
                while (i < cur && !first_fail.compare_exchange_weak(cur, i, std::memory_order_relaxed)) {
                }
                return;
            }
        }
    };
    detail::parallel_blocks(n, grain == 0 ? 1 : grain, block);
    std::size_t ff = first_fail.load();
    if (ff < n) return fail(std::move(*errors[ff]));
    return {};
}

// parallel_chunks whose chunks each run their own nested loops. A thread
// that waits inside a chunk for that chunk's loop helps only with that
// loop: it never picks up another chunk meanwhile, which would hold the
// waiting chunk back until the other one had finished as well. On one
// thread (a forked child among them) the chunks run one after another and
// nothing is asked of the pool.
template <class F>
Status parallel_isolated_chunks(std::size_t n, F&& f) {
    if (current_threads() == 1) return parallel_chunks(n, f);
    return parallel_chunks(n, [&](std::size_t i) -> Status {
        Status s;
        auto body = [&] { s = f(i); };
        detail::run_isolated(body);
        return s;
    });
}

// Infallible variant: f(i) for every i in [0, n).
template <class F>
void parallel_each(std::size_t n, F&& f, bool serial = false, std::size_t grain = 1) {
    if (n == 0) return;
    if (serial || n == 1 || current_threads() == 1) {
        for (std::size_t i = 0; i < n; ++i) f(i);
        return;
    }
    auto block = [&, cancel = installed_cancel()](std::size_t lo, std::size_t hi) {
        const CancelScope scope(cancel);
        for (std::size_t i = lo; i != hi; ++i) f(i);
    };
    detail::parallel_blocks(n, grain == 0 ? 1 : grain, block);
}

// parallel_chunks over n rows cut into fixed chunks of `chunk` rows:
// f(c, lo, hi) -> Status for chunk c, which holds the rows [lo, hi).
template <class F>
Status for_row_chunks(std::size_t n, std::size_t chunk, F&& f, bool serial = false, std::size_t grain = 1) {
    return parallel_chunks(
        chunk_count(n, chunk),
        [&](std::size_t c) -> Status {
            const std::size_t lo = c * chunk;
            return f(c, lo, lo + chunk < n ? lo + chunk : n);
        },
        serial, grain);
}

// Infallible variant: f(c, lo, hi) for every chunk of n rows.
template <class F>
void each_row_chunk(std::size_t n, std::size_t chunk, F&& f, bool serial = false) {
    parallel_each(
        chunk_count(n, chunk),
        [&](std::size_t c) {
            const std::size_t lo = c * chunk;
            f(c, lo, lo + chunk < n ? lo + chunk : n);
        },
        serial);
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
    const CancelFlag* cancel = installed_cancel();
    if (serial || window == 1 || n == 1 || current_threads() == 1) {
        for (std::size_t i = 0; i < n; ++i) {
            if (cancel_requested(cancel)) return fail(QmError::interrupted());
            auto p = [&](std::size_t j) { return produce(j, std::size_t{0}); };
            Status s = detail::run_chunk_guarded(p, i);
            if (!s) return s;
            auto c = [&](std::size_t j) { return consume(j, std::size_t{0}); };
            s = detail::run_chunk_guarded(c, i);
            if (!s) return s;
        }
        return {};
    }
    auto guarded_produce = [&](std::size_t i, std::size_t slot) -> Status {
        if (cancel_requested(cancel)) return fail(QmError::interrupted());
        const CancelScope scope(cancel);
        auto p = [&](std::size_t j) { return produce(j, slot); };
        return detail::run_chunk_guarded(p, i);
    };
    auto guarded_consume = [&](std::size_t i, std::size_t slot) -> Status {
        const CancelScope scope(cancel);
        auto c = [&](std::size_t j) { return consume(j, slot); };
        return detail::run_chunk_guarded(c, i);
    };
    return detail::run_ordered_pipeline(n, window, guarded_produce, guarded_consume);
}

}  // namespace quorvel

// Worker pools of the module and the fork guard.
//
// Three kinds of pool, all oneTBB task arenas:
// - the default pool: the module's own arena, created lazily (at the
//   machine's default concurrency, or at the width of the first sizing call)
//   and never resized. Work without `n_jobs` runs in it, so its parallel
//   loops use it. The process-wide TBB limit is never touched, so pools of
//   other widths can sit beside it.
// - serving pools: one per distinct `n_jobs` of a serving call, cached for
//   the life of the process in a map under a mutex. The mutex is taken only
//   with the interpreter lock released.
// - per-call pools: built by a fit or transform for its own use and torn
//   down when it returns.
//
// A width is a pool's identity; its arena never has more threads than the
// machine (results never depend on the width). In a process forked after
// pools were first used, no pool is touched: fits and transforms run on the
// calling thread alone and serving calls are refused.
//
// Nothing here starts a thread until a pool is first used. Nothing here
// touches a Python object; every function may run without the interpreter
// lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <tbb/task_arena.h>
#include <tbb/task_group.h>
#include <tbb/task_scheduler_observer.h>

#include "core/error.hpp"
#include "core/util/cancel.hpp"
#include "core/util/pool_owner.hpp"

namespace qpy {

// A pool: an arena whose workers know, while they work in it, that they
// work for the module (see `inside_pool`).
class ModuleArena : public tbb::task_arena {
public:
    explicit ModuleArena(int width);

private:
    class WorkerMark : public tbb::task_scheduler_observer {
    public:
        explicit WorkerMark(tbb::task_arena& arena);
        ~WorkerMark() override;
        void on_scheduler_entry(bool is_worker) override;
        void on_scheduler_exit(bool is_worker) override;
    };
    WorkerMark mark_;
};

using Pool = std::shared_ptr<ModuleArena>;

// The default pool, created at the default width on first use.
tbb::task_arena& default_pool();
// Width of the default pool once it exists, 0 before.
std::size_t default_pool_width();
// The width a call without one of its own works at: the default pool's, or
// the machine's before that pool exists.
std::size_t ambient_width();

// Sizes the default pool to width n if it does not exist yet. Runs once per
// process; later calls (and a call after the default pool was created at its
// default width) change nothing. Never fails.
void cap_global_pool_once(std::size_t n);

// The cached serving pool of width n (n >= 1), built on first use.
quorvel::Result<Pool> serve_pool(std::size_t n);

// A new pool of width n (n >= 1) for one call.
quorvel::Result<std::unique_ptr<ModuleArena>> build_pool(std::size_t n);

// The id of the process that first used a pool (shared with the engine's
// parallel loops); recorded by the first call.
std::uint32_t worker_process_id();

// The entry of a call that will use pools: records the process id and,
// for a width of 1 or more, sizes the default pool (once per process).
void enter_pools(std::optional<std::size_t> width);

// InvalidInput when this process is not the one that recorded the id (a
// forked child). Records the id first if none is recorded.
quorvel::Status fork_guard();

// InvalidConfig "{name} must be >= 1 when set" for a given 0.
quorvel::Status check_width(std::optional<std::size_t> n, const char* name);

// True on a thread that works inside one of the module's pools: a caller
// within `run_in`, or a pool worker running a task.
bool inside_pool();

// Marks the calling thread as working inside a pool for its lifetime.
class PoolEntry {
public:
    PoolEntry();
    ~PoolEntry();
    PoolEntry(const PoolEntry&) = delete;
    PoolEntry& operator=(const PoolEntry&) = delete;
};

// Runs `body` inside `pool` and waits for it. If the calling thread already
// works in that pool the body runs inline. The body may run on a worker of
// the pool: the caller's cancel flag goes with it.
template <class F>
auto run_in(tbb::task_arena& pool, F&& body) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (!quorvel::pools_usable()) return body();
    const quorvel::CancelFlag* cancel = quorvel::installed_cancel();
    if constexpr (std::is_void_v<R>) {
        pool.execute([&] {
            PoolEntry entry;
            const quorvel::CancelScope scope(cancel);
            body();
        });
    } else {
        std::optional<R> out;
        pool.execute([&] {
            PoolEntry entry;
            const quorvel::CancelScope scope(cancel);
            out.emplace(body());
        });
        return std::move(*out);
    }
}

// Runs `body` inside `pool` while the calling thread runs `beside` outside
// it (so `beside` may call into Python when the caller holds the lock), then
// helps the pool finish `body` and waits for it.
template <class F, class G>
void run_in_beside(tbb::task_arena& pool, F&& body, G&& beside) {
    if (!quorvel::pools_usable()) {
        body();
        beside();
        return;
    }
    const quorvel::CancelFlag* cancel = quorvel::installed_cancel();
    tbb::task_group work;
    pool.execute([&] {
        work.run([&] {
            PoolEntry entry;
            const quorvel::CancelScope scope(cancel);
            body();
        });
    });
    auto finish = [&] {
        pool.execute([&] {
            PoolEntry entry;
            work.wait();
        });
    };
    try {
        beside();
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

// The serving prologue, run with the interpreter lock released: refuses an
// n_jobs of 0, records and checks the process id, then runs `body` (which
// returns a quorvel::Result) in the cached serving pool of n_jobs threads,
// or in the default pool when n_jobs is not given.
template <class F>
auto serving_call(std::optional<std::size_t> n_jobs, F&& body) -> std::invoke_result_t<F&> {
    QM_TRY(check_width(n_jobs, "n_jobs"));
    QM_TRY(fork_guard());
    if (n_jobs) {
        cap_global_pool_once(*n_jobs);
        QM_TRY_ASSIGN(Pool pool, serve_pool(*n_jobs));
        return run_in(*pool, body);
    }
    return run_in(default_pool(), body);
}

// Runs a fit or transform body: in a per-call pool of `width` threads when
// given; else where the caller already works when that is inside a pool (a
// job that runs in one pool keeps its nested fits there), else in the
// default pool; in a forked child on this thread alone.
template <class F>
auto pooled_call(std::optional<std::size_t> width, F&& body) -> std::invoke_result_t<F&> {
    if (!quorvel::pools_usable()) return body();
    if (!width && inside_pool()) return body();
    if (width) {
        QM_TRY_ASSIGN(auto pool, build_pool(*width));
        return run_in(*pool, body);
    }
    return run_in(default_pool(), body);
}

// The dedicated policy of a transform, run with the interpreter lock
// released: `prepare` (binning and the like) runs first in the default pool,
// then an n_jobs of 0 is refused, then `step(prepared)` runs in a per-call
// pool of n_jobs threads, or in the default pool when n_jobs is not given.
// No fork guard, and the default pool is not sized.
template <class P, class S>
auto dedicated_call(std::optional<std::size_t> n_jobs, P&& prepare, S&& step)
    -> std::invoke_result_t<S&, decltype(*std::declval<std::invoke_result_t<P&>&>())> {
    auto prepared = pooled_call(std::nullopt, prepare);
    if (!prepared) return std::unexpected(std::move(prepared).error());
    QM_TRY(check_width(n_jobs, "n_jobs"));
    return pooled_call(n_jobs, [&] { return step(*prepared); });
}

}  // namespace qpy

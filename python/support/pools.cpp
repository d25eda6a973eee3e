#include "python/support/pools.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <new>

#include <tbb/info.h>

#include "core/util/pool_owner.hpp"

namespace qpy {

namespace {

// How deep the calling thread is inside the module's pools (a worker may
// enter a second arena from a task of the first).
thread_local int t_pool_depth = 0;

}  // namespace

ModuleArena::ModuleArena(int width) : tbb::task_arena(width), mark_(*this) {}

ModuleArena::WorkerMark::WorkerMark(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }
ModuleArena::WorkerMark::~WorkerMark() { observe(false); }
void ModuleArena::WorkerMark::on_scheduler_entry(bool is_worker) {
    if (is_worker) ++t_pool_depth;
}
void ModuleArena::WorkerMark::on_scheduler_exit(bool is_worker) {
    if (is_worker) --t_pool_depth;
}

PoolEntry::PoolEntry() { ++t_pool_depth; }
PoolEntry::~PoolEntry() { --t_pool_depth; }

bool inside_pool() { return t_pool_depth > 0; }

namespace {

// Process-wide state; allocated once and never freed (no destructor may run
// at exit while worker threads may still exist).
std::atomic<ModuleArena*> g_default{nullptr};
std::mutex* g_default_mutex = new std::mutex();
std::once_flag g_cap_once;

struct ServePools {
    std::mutex mutex;
    bool poisoned = false;
    std::map<std::size_t, Pool> pools;
};
ServePools* g_serve = new ServePools();

// A pool asked for with width n. Results never depend on the width, and the
// pool library serves every arena from one set of workers (one fewer than
// the machine's threads), so a pool never gets more threads, nor reserves
// more slots, than the machine has: the width the caller asked for stays
// its identity (the key of the serving cache) while the arena is capped.
// Reserving a slot per requested thread would take memory in proportion to
// any number a caller passes.
ModuleArena* new_arena(std::size_t n) {
    const auto machine = static_cast<std::size_t>(tbb::info::default_concurrency());
    return new ModuleArena(static_cast<int>(std::min(n, machine < 1 ? 1 : machine)));
}

// Creates the default pool with `n` threads unless it exists. Returns it.
tbb::task_arena& ensure_default(std::size_t n) {
    ModuleArena* p = g_default.load(std::memory_order_acquire);
    if (p) return *p;
    std::lock_guard<std::mutex> lock(*g_default_mutex);
    p = g_default.load(std::memory_order_relaxed);
    if (p) return *p;
    auto* arena = new_arena(n);
    arena->initialize();
    g_default.store(arena, std::memory_order_release);
    return *arena;
}

quorvel::Result<std::unique_ptr<ModuleArena>> make_arena(std::size_t n) {
    if (n == 0) return quorvel::err_config("the thread pool could not be built: {} threads requested", n);
    try {
        quorvel::pool_owner_process();
        std::unique_ptr<ModuleArena> arena(new_arena(n));
        arena->initialize();
        return arena;
    } catch (const std::exception& e) {
        return quorvel::err_config("the thread pool could not be built: {}", e.what());
    }
}

}  // namespace

tbb::task_arena& default_pool() {
    quorvel::pool_owner_process();
    return ensure_default(static_cast<std::size_t>(tbb::info::default_concurrency()));
}

std::size_t default_pool_width() {
    ModuleArena* p = g_default.load(std::memory_order_acquire);
    return p ? static_cast<std::size_t>(p->max_concurrency()) : 0;
}

std::size_t ambient_width() {
    const std::size_t w = default_pool_width();
    return w ? w : static_cast<std::size_t>(std::max(1, tbb::info::default_concurrency()));
}

void cap_global_pool_once(std::size_t n) {
    if (!quorvel::pools_usable()) return;
    std::call_once(g_cap_once, [n] {
        if (n == 0) return;
        try {
            ensure_default(n);
        } catch (...) {
            // A failed sizing leaves the default pool to be created later at
            // its default width.
        }
    });
}

quorvel::Result<Pool> serve_pool(std::size_t n) {
    std::unique_lock<std::mutex> lock(g_serve->mutex);
    if (g_serve->poisoned) return quorvel::err_internal("serve pool cache mutex poisoned");
    auto it = g_serve->pools.find(n);
    if (it != g_serve->pools.end()) return it->second;
    try {
        QM_TRY_ASSIGN(auto arena, make_arena(n));
        Pool pool(arena.release());
        g_serve->pools.emplace(n, pool);
        return pool;
    } catch (...) {
        // The cache may be half-updated: refuse every later use.
        g_serve->poisoned = true;
        throw;
    }
}

quorvel::Result<std::unique_ptr<ModuleArena>> build_pool(std::size_t n) { return make_arena(n); }

std::uint32_t worker_process_id() { return quorvel::pool_owner_process(); }

void enter_pools(std::optional<std::size_t> width) {
    worker_process_id();
    if (width && *width != 0) cap_global_pool_once(*width);
}

quorvel::Status fork_guard() {
    if (!quorvel::pools_usable())
        return quorvel::err_invalid_input(
            "native worker state was inherited through fork; use multiprocessing's spawn or forkserver start "
            "method");
    return {};
}

quorvel::Status check_width(std::optional<std::size_t> n, const char* name) {
    if (n && *n == 0) return quorvel::err_config("{} must be >= 1 when set", name);
    return {};
}

}  // namespace qpy

#include "pools.hpp"

#include <unistd.h>

#include <atomic>
#include <limits>
#include <exception>
#include <map>
#include <mutex>
#include <new>

#include <tbb/info.h>

namespace qpy {

namespace {

// Process-wide state; allocated once and never freed (no destructor may run
// at exit while worker threads may still exist).
std::atomic<tbb::task_arena*> g_default{nullptr};
std::mutex* g_default_mutex = new std::mutex();
std::once_flag g_cap_once;

struct ServePools {
    std::mutex mutex;
    bool poisoned = false;
    std::map<std::size_t, Pool> pools;
};
ServePools* g_serve = new ServePools();

std::atomic<std::uint32_t> g_pid{0};

// A pool of n threads. TBB serves every arena from one set of workers, one
// fewer than the machine's threads; an arena asking for more workers than
// that gets no more and makes TBB print a warning. Slots beyond what the
// workers can fill are reserved for the calling thread instead: the pool
// runs with the same threads and still reports its width n.
tbb::task_arena* new_arena(int n) {
    const int machine = tbb::info::default_concurrency();
    const int reserved = n > machine ? n - machine + 1 : 1;
    return new tbb::task_arena(n, static_cast<unsigned>(reserved));
}

// Creates the default pool with `n` threads unless it exists. Returns it.
tbb::task_arena& ensure_default(int n) {
    tbb::task_arena* p = g_default.load(std::memory_order_acquire);
    if (p) return *p;
    std::lock_guard<std::mutex> lock(*g_default_mutex);
    p = g_default.load(std::memory_order_relaxed);
    if (p) return *p;
    auto* arena = new_arena(n);
    arena->initialize();
    g_default.store(arena, std::memory_order_release);
    return *arena;
}

quorvel::Result<std::unique_ptr<tbb::task_arena>> make_arena(std::size_t n) {
    if (n == 0 || n > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return quorvel::err_config("the thread pool could not be built: {} threads requested", n);
    try {
        std::unique_ptr<tbb::task_arena> arena(new_arena(static_cast<int>(n)));
        arena->initialize();
        return arena;
    } catch (const std::exception& e) {
        return quorvel::err_config("the thread pool could not be built: {}", e.what());
    }
}

}  // namespace

tbb::task_arena& default_pool() { return ensure_default(tbb::info::default_concurrency()); }

std::size_t default_pool_width() {
    tbb::task_arena* p = g_default.load(std::memory_order_acquire);
    return p ? static_cast<std::size_t>(p->max_concurrency()) : 0;
}

void cap_global_pool_once(std::size_t n) {
    std::call_once(g_cap_once, [n] {
        if (n == 0 || n > static_cast<std::size_t>(std::numeric_limits<int>::max())) return;
        try {
            ensure_default(static_cast<int>(n));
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

quorvel::Result<std::unique_ptr<tbb::task_arena>> build_pool(std::size_t n) { return make_arena(n); }

std::uint32_t worker_process_id() {
    std::uint32_t pid = g_pid.load(std::memory_order_acquire);
    if (pid != 0) return pid;
    std::uint32_t mine = static_cast<std::uint32_t>(::getpid());
    std::uint32_t expected = 0;
    if (g_pid.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) return mine;
    return expected;
}

quorvel::Status fork_guard() {
    if (worker_process_id() != static_cast<std::uint32_t>(::getpid()))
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

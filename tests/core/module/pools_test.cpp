// The module's worker pools and fork guard (free of Python).
#include "python/support/pools.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include <tbb/info.h>

#include "core/util/parallel.hpp"
#include "core/util/pool_owner.hpp"

namespace module_pools_test {

namespace {

using qpy::Pool;

const std::size_t kMachine = static_cast<std::size_t>(tbb::info::default_concurrency());
std::size_t capped(std::size_t n) { return std::min(n, kMachine); }

// The distinct threads a parallel loop of 256 items ran on.
std::size_t loop_threads() {
    std::vector<std::thread::id> ids(256);
    quorvel::parallel_each(ids.size(), [&](std::size_t i) {
        ids[i] = std::this_thread::get_id();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    return std::set<std::thread::id>(ids.begin(), ids.end()).size();
}

// One test: the state under test is process-wide and created once.
TEST(ModulePools, DefaultServingAndPerCallPools) {
    // CTest runs every test in a process of its own; a run of the whole
    // binary in one process may have made the pool earlier.
    if (qpy::default_pool_width() != 0 || quorvel::recorded_pool_owner() != 0)
        GTEST_SKIP() << "the default pool already exists in this process";
    // Refusals come before anything is recorded or built.
    auto zero = qpy::serving_call(std::size_t{0}, [] { return quorvel::Result<int>(1); });
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().render(), "invalid config: n_jobs must be >= 1 when set");
    EXPECT_EQ(quorvel::recorded_pool_owner(), 0u);
    EXPECT_EQ(qpy::default_pool_width(), 0u);

    // The first sizing call creates the default pool at its width; later
    // calls change nothing.
    qpy::cap_global_pool_once(2);
    qpy::cap_global_pool_once(6);
    EXPECT_EQ(qpy::default_pool_width(), 2u);

    // Without n_jobs the work runs in the default pool.
    auto plain = qpy::serving_call(std::nullopt, [] { return quorvel::Result<std::size_t>(quorvel::current_threads()); });
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, 2u);
    EXPECT_EQ(quorvel::recorded_pool_owner(), static_cast<std::uint32_t>(::getpid()));

    // A serving pool of 8 sits beside the default pool of 2, and is reused.
    auto wide = qpy::serving_call(std::size_t{8}, [] { return quorvel::Result<std::size_t>(quorvel::current_threads()); });
    ASSERT_TRUE(wide);
    EXPECT_EQ(*wide, capped(8));
    EXPECT_EQ(qpy::default_pool_width(), 2u);
    Pool a = *qpy::serve_pool(3);
    Pool b = *qpy::serve_pool(3);
    Pool c = *qpy::serve_pool(5);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_NE(a.get(), c.get());
    EXPECT_EQ(static_cast<std::size_t>(a->max_concurrency()), capped(3));
    EXPECT_EQ(static_cast<std::size_t>(c->max_concurrency()), capped(5));

    // Errors from the body pass through; results do not depend on the pool.
    auto failing = qpy::serving_call(std::size_t{3}, []() -> quorvel::Result<int> {
        return quorvel::err_shape("x len {} != {}", 1, 2);
    });
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().render(), "shape mismatch: x len 1 != 2");
    auto sum_in = [](std::optional<std::size_t> n) {
        return qpy::serving_call(n, [] {
            std::vector<double> slots(64);
            quorvel::parallel_each(64, [&](std::size_t i) { slots[i] = 1.0 / static_cast<double>(i + 1); });
            double s = 0;
            for (double v : slots) s += v;
            return quorvel::Result<double>(s);
        });
    };
    EXPECT_EQ(*sum_in(std::nullopt), *sum_in(std::size_t{1}));
    EXPECT_EQ(*sum_in(std::size_t{1}), *sum_in(std::size_t{7}));
    // Far wider than the machine: the width stays the pool's identity, but
    // its threads (and the slots it reserves) are the machine's, whatever
    // the number asked for.
    for (std::size_t width : {std::size_t{64}, std::size_t{1} << 23, std::size_t{1} << 40}) {
        EXPECT_EQ(*sum_in(std::size_t{1}), *sum_in(width));
        Pool wide_pool = *qpy::serve_pool(width);
        EXPECT_EQ(wide_pool.get(), qpy::serve_pool(width)->get());
        EXPECT_EQ(static_cast<std::size_t>(wide_pool->max_concurrency()), kMachine);
        auto per_call = qpy::pooled_call(width, [] { return quorvel::Result<std::size_t>(quorvel::current_threads()); });
        EXPECT_EQ(*per_call, kMachine);
    }
    EXPECT_NE(qpy::serve_pool(64)->get(), qpy::serve_pool(kMachine)->get());

    // A per-call pool has exactly its width and ends with its call.
    auto per_call = qpy::pooled_call(std::size_t{4}, [] { return quorvel::Result<std::size_t>(quorvel::current_threads()); });
    EXPECT_EQ(*per_call, capped(4));
    // A fit without a width of its own, started inside a pool, on the
    // calling thread or on a worker, stays in that pool instead of moving
    // to the default one (width 2 here).
    auto nested = qpy::pooled_call(std::size_t{3}, [] {
        auto width_here = [] {
            return *qpy::pooled_call(std::nullopt, [] { return quorvel::Result<std::size_t>(quorvel::current_threads()); });
        };
        std::vector<std::size_t> widths(64);
        quorvel::parallel_each(widths.size(), [&](std::size_t i) { widths[i] = width_here(); });
        widths.push_back(width_here());
        return quorvel::Result<std::set<std::size_t>>(std::set<std::size_t>(widths.begin(), widths.end()));
    });
    EXPECT_EQ(*nested, std::set<std::size_t>{capped(3)});
    EXPECT_FALSE(qpy::inside_pool());
    EXPECT_EQ(qpy::check_width(std::size_t{0}, "fit_pool_width").error().render(),
              "invalid config: fit_pool_width must be >= 1 when set");

    // Concurrent first users of one width share one pool.
    std::vector<std::thread> threads;
    std::vector<const void*> seen(6);
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] { seen[t] = qpy::serve_pool(11)->get(); });
    for (auto& th : threads) th.join();
    EXPECT_EQ(std::set<const void*>(seen.begin(), seen.end()).size(), 1u);

    // A forked child refuses serving calls, with or without n_jobs, before
    // touching any pool; fits and transforms run their loops on the calling
    // thread alone, never in a pool inherited from the parent.
    ASSERT_GT(loop_threads(), 0u);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = 0;
        if (loop_threads() != 1 || quorvel::current_threads() != 1) code = 2;
        for (std::optional<std::size_t> width : {std::optional<std::size_t>{}, std::optional<std::size_t>{4}}) {
            auto r = qpy::pooled_call(width, [] {
                // Both pools here are narrower than the machine.
                const auto arena = static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
                const bool in_pool = kMachine > 4 && arena != kMachine;
                return quorvel::Result<std::size_t>(in_pool ? 0 : loop_threads());
            });
            if (!r || *r != 1) code = 3;
        }
        for (std::optional<std::size_t> n : {std::optional<std::size_t>{}, std::optional<std::size_t>{3}}) {
            auto r = qpy::serving_call(n, [] { return quorvel::Result<int>(1); });
            if (r || r.error().render() !=
                         "invalid input: native worker state was inherited through fork; use multiprocessing's "
                         "spawn or forkserver start method")
                code = 1;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

}  // namespace module_pools_test

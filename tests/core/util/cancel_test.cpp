#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <cstddef>
#include <vector>

#include "core/util/cancel.hpp"
#include "core/util/parallel.hpp"

namespace util_cancel_test {

using namespace quorvel;

namespace {

enum class Loop { Chunks, RowChunks, Pipeline };

// Runs one fallible loop of 40 indices, counting the indices it ran; a
// chunk at `raise_at` sets the flag (from inside the loop, as another thread
// would). Every chunk also notes whether it saw the caller's flag installed
// on the thread it ran on.
Status run_loop(Loop loop, bool serial, std::atomic<int>& ran, std::atomic<bool>& saw_flag, CancelFlag& flag,
                std::size_t raise_at) {
    constexpr std::size_t n = 40;
    auto chunk = [&](std::size_t i) -> Status {
        if (installed_cancel() != &flag) saw_flag = false;
        ++ran;
        if (i == raise_at) flag.store(true);
        return {};
    };
    switch (loop) {
        case Loop::Chunks: return parallel_chunks(n, chunk, serial);
        case Loop::RowChunks:
            return for_row_chunks(n * 10, 10, [&](std::size_t c, std::size_t, std::size_t) { return chunk(c); },
                                  serial);
        case Loop::Pipeline:
            return ordered_pipeline(
                n, 4, [&](std::size_t i, std::size_t) { return chunk(i); },
                [](std::size_t, std::size_t) -> Status { return {}; }, serial);
    }
    return {};
}

}  // namespace

// A raised flag stops every fallible loop with the interrupted error before
// its first chunk; a cleared one runs every chunk, with the flag installed
// on whichever thread runs it; one raised mid-loop stops the loop.
TEST(Cancel, FallibleLoopsStopOnTheCallersFlag) {
    for (Loop loop : {Loop::Chunks, Loop::RowChunks, Loop::Pipeline}) {
        for (int threads : {1, 8}) {
            for (bool serial : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "loop " << static_cast<int>(loop) << " threads " << threads
                                                << " serial " << serial);
                tbb::task_arena arena(threads);
                CancelFlag flag{false};
                const CancelScope scope(&flag);
                std::atomic<int> ran{0};
                std::atomic<bool> saw_flag{true};

                Status s = arena.execute([&] { return run_loop(loop, serial, ran, saw_flag, flag, SIZE_MAX); });
                EXPECT_TRUE(s);
                EXPECT_EQ(ran.load(), 40);
                EXPECT_TRUE(saw_flag.load());

                flag.store(true);
                ran = 0;
                s = arena.execute([&] { return run_loop(loop, serial, ran, saw_flag, flag, SIZE_MAX); });
                ASSERT_FALSE(s);
                EXPECT_EQ(s.error().kind, ErrorKind::Interrupted);
                EXPECT_EQ(s.error().render(), "interrupted");
                EXPECT_EQ(ran.load(), 0);

                flag.store(false);
                ran = 0;
                s = arena.execute([&] { return run_loop(loop, serial, ran, saw_flag, flag, 5); });
                ASSERT_FALSE(s);
                EXPECT_EQ(s.error().kind, ErrorKind::Interrupted);
                EXPECT_LT(ran.load(), 40);
                if (threads == 1 || serial) {
                    EXPECT_EQ(ran.load(), 6);
                }
            }
        }
    }
}

// The infallible loops run to the end, but carry the flag to their chunks
// so that a fallible loop nested in one stops.
TEST(Cancel, InfallibleLoopsCarryTheFlagToNestedLoops) {
    tbb::task_arena arena(8);
    CancelFlag flag{true};
    const CancelScope scope(&flag);
    std::vector<int> nested(64, -1);
    arena.execute([&] {
        parallel_each(64, [&](std::size_t i) {
            nested[i] = parallel_chunks(4, [](std::size_t) -> Status { return {}; }) ? 1 : 0;
        });
    });
    for (int v : nested) EXPECT_EQ(v, 0);
}

TEST(Cancel, ScopesNestAndNoFlagMeansNeverCancelled) {
    EXPECT_EQ(installed_cancel(), nullptr);
    EXPECT_FALSE(cancel_requested());
    EXPECT_TRUE(check_cancel());
    CancelFlag outer{true};
    {
        const CancelScope a(&outer);
        EXPECT_TRUE(cancel_requested());
        EXPECT_EQ(check_cancel().error().kind, ErrorKind::Interrupted);
        {
            const CancelScope b(nullptr);
            EXPECT_FALSE(cancel_requested());
            EXPECT_TRUE(parallel_chunks(3, [](std::size_t) -> Status { return {}; }));
        }
        EXPECT_EQ(installed_cancel(), &outer);
    }
    EXPECT_EQ(installed_cancel(), nullptr);
}

}  // namespace util_cancel_test

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <cstddef>
#include <vector>

#include "core/util/parallel.hpp"

namespace util_parallel_test {

using namespace quorvel;

namespace {

// The outer chunk a thread is running, or SIZE_MAX outside any.
thread_local std::size_t running_chunk = SIZE_MAX;

}  // namespace

// Chunks that each run a nested loop: no thread starts a second chunk while
// it waits inside the first one's loop, every chunk's nested loop covers all
// its items, and the lowest failing chunk's error is the call's whatever the
// width.
TEST(IsolatedChunks, NestedLoopsStayWithTheirChunkAndTheLowestErrorWins) {
    constexpr std::size_t kChunks = 6, kItems = 64;
    for (int threads : {1, 8}) {
        for (std::size_t fail_at : {SIZE_MAX, std::size_t{2}}) {
            SCOPED_TRACE(::testing::Message() << "threads " << threads << " fail_at " << fail_at);
            tbb::task_arena arena(threads);
            std::atomic<int> nested_starts{0};
            std::vector<std::atomic<int>> items(kChunks);
            const Status s = arena.execute([&] {
                return parallel_isolated_chunks(kChunks, [&](std::size_t c) -> Status {
                    if (running_chunk != SIZE_MAX) ++nested_starts;
                    const std::size_t outer = running_chunk;
                    running_chunk = c;
                    parallel_each(kItems, [&](std::size_t) {
                        volatile double x = 0.0;
                        for (int k = 0; k < 2000; ++k) x = x + 1.0;
                        ++items[c];
                    });
                    running_chunk = outer;
                    if (c >= fail_at) return err_invalid_input("chunk {} failed", c);
                    return {};
                });
            });
            EXPECT_EQ(nested_starts.load(), 0);
            if (fail_at == SIZE_MAX) {
                EXPECT_TRUE(s);
                for (const auto& n : items) EXPECT_EQ(n.load(), static_cast<int>(kItems));
            } else {
                ASSERT_FALSE(s);
                EXPECT_EQ(s.error().render(), "invalid input: chunk 2 failed");
            }
        }
    }
}

}  // namespace util_parallel_test

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <vector>

#include "core/util/parallel.hpp"

namespace util_ordered_pipeline_test {

using namespace quorvel;

namespace {

struct Trace {
    std::vector<std::size_t> consumed;
    std::vector<std::size_t> slot_value;  // what produce wrote into each slot
    std::atomic<int> in_flight{0};
    std::atomic<int> max_in_flight{0};
    bool slot_clash = false;
};

Status run(Trace& t, std::size_t n, std::size_t window, std::size_t fail_at = SIZE_MAX, bool serial = false) {
    t.slot_value.assign(window, SIZE_MAX);
    return ordered_pipeline(
        n, window,
        [&](std::size_t i, std::size_t slot) -> Status {
            const int now = ++t.in_flight;
            int seen = t.max_in_flight.load();
            while (now > seen && !t.max_in_flight.compare_exchange_weak(seen, now)) {
            }
            if (i >= fail_at) {
                --t.in_flight;
                return err_internal("chunk {} failed", i);
            }
            t.slot_value[slot] = i;
            return {};
        },
        [&](std::size_t i, std::size_t slot) -> Status {
            // The slot still holds what this index produced: no other index
            // reused it before the fold.
            if (t.slot_value[slot] != i) t.slot_clash = true;
            t.consumed.push_back(i);
            --t.in_flight;
            return {};
        },
        serial);
}

}  // namespace

// Folds run in index order with at most `window` indices alive, on 1 and 8
// threads and on the serial path.
TEST(OrderedPipeline, FoldsInOrderWithinTheWindow) {
    for (int threads : {1, 8}) {
        for (bool serial : {false, true}) {
            tbb::task_arena arena(threads);
            Trace t;
            const Status s = arena.execute([&] { return run(t, 200, 3, SIZE_MAX, serial); });
            ASSERT_TRUE(s);
            ASSERT_EQ(t.consumed.size(), 200u);
            for (std::size_t i = 0; i < 200; ++i) EXPECT_EQ(t.consumed[i], i);
            EXPECT_FALSE(t.slot_clash);
            EXPECT_LE(t.max_in_flight.load(), 3);
        }
    }
}

// The lowest failing index's error is returned and nothing at or after it is
// folded.
TEST(OrderedPipeline, FirstFailureWins) {
    tbb::task_arena arena(8);
    Trace t;
    const Status s = arena.execute([&] { return run(t, 500, 4, 37); });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().render(), "internal bug: chunk 37 failed");
    ASSERT_EQ(t.consumed.size(), 37u);
    EXPECT_EQ(t.consumed.back(), 36u);
}

}  // namespace util_ordered_pipeline_test

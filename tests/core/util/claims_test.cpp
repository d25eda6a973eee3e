#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/util/claims.hpp"
#include "core/util/parallel.hpp"

namespace util_claims_test {

using namespace quorvel;

// Rounds of producers and then consumers that wait for every producer, on
// one thread and on eight: each item is claimed once, a round starts with
// no item done (the marks of earlier rounds do not count), and a consumer
// sees what every producer wrote.
TEST(ClaimedItems, EachItemOnceAndWaitersSeeEveryProducer) {
    constexpr std::size_t kConsumers = 4;
    for (int threads : {1, 8}) {
        tbb::task_arena arena(threads);
        ClaimedItems items;
        ASSERT_TRUE(items.reserve(33 + kConsumers));
        for (std::size_t round = 0; round < 300; ++round) {
            const std::size_t producers = 1 + round % 33, n = producers + kConsumers;
            std::vector<std::uint64_t> value(producers, 0), seen(kConsumers, 0);
            std::vector<std::atomic<int>> claims(n);
            items.begin();
            for (std::size_t i = 0; i < n; ++i) ASSERT_FALSE(items.done(i)) << "round " << round << ", item " << i;
            arena.execute([&] {
                parallel_each(static_cast<std::size_t>(threads), [&](std::size_t) {
                    for (std::size_t i = items.claim(); i < n; i = items.claim()) {
                        ++claims[i];
                        if (i < producers) {
                            value[i] = round * 1000 + i;
                            items.finish(i);
                            continue;
                        }
                        items.wait_count(producers);
                        for (std::size_t p = 0; p < producers; ++p) seen[i - producers] += value[p];
                    }
                });
            });
            std::uint64_t want = 0;
            for (std::size_t p = 0; p < producers; ++p) {
                want += round * 1000 + p;
                EXPECT_TRUE(items.done(p));
            }
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(claims[i].load(), 1) << "round " << round << ", item " << i;
            for (std::size_t k = 0; k < kConsumers; ++k) ASSERT_EQ(seen[k], want) << threads << " threads, round " << round;
        }
    }
}

}  // namespace util_claims_test

// Items of one parallel step handed out in increasing order to whichever
// thread asks, each marked once it is done, so that a consumer can follow
// its producers item by item inside the same parallel region instead of
// waiting for a second one.
//
// Callers wait only for items that are already claimed (a consumer item
// placed after its producers is claimed after them), and a producer's work
// never waits itself, so every wait ends while the producers run, whatever
// else the pool's threads are doing. A waiting thread spins a bounded
// while, then sleeps until a producer wakes it: no unbounded spin, which
// matters where several such steps share the pool side by side.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "../error.hpp"

namespace quorvel {

class ClaimedItems {
public:
    // Room for rounds of up to n items.
    Status reserve(std::size_t n);
    // A new round, of at most the reserved room of items: none claimed,
    // none done. Called between parallel regions, never inside one.
    void begin() noexcept;

    // The next unclaimed item, or the round's size once all are claimed.
    std::size_t claim() noexcept { return next_.fetch_add(1, std::memory_order_acq_rel); }
    // Marks item i done: what its work wrote is visible to whoever sees
    // the mark. The mark and its reading are sequentially consistent, for
    // callers that hand work over between finishers.
    void finish(std::size_t i) noexcept;
    bool done(std::size_t i) const noexcept { return mark_[i].load() == round_; }
    // Returns once `count` items are done; every one of them must be
    // claimed already.
    void wait_count(std::size_t count) const noexcept;

private:
    std::unique_ptr<std::atomic<std::uint32_t>[]> mark_;  // per item, the round it was last done in
    std::size_t room_ = 0;
    std::uint32_t round_ = 0;
    alignas(64) std::atomic<std::size_t> next_{0};
    alignas(64) std::atomic<std::uint32_t> finished_{0};
};

}  // namespace quorvel

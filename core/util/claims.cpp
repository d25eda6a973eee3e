#include "claims.hpp"

#include <immintrin.h>

#include "alloc.hpp"

namespace quorvel {

namespace {

// Polls a bounded while (the awaited work is usually a few microseconds
// from done, less than a sleep and wake-up cost), then sleeps until the
// count changes; every change is notified.
constexpr int kWaitSpins = 2048;

template <class Ok>
void wait_until(const std::atomic<std::uint32_t>& a, Ok ok) noexcept {
    for (int i = 0; i < kWaitSpins; ++i) {
        if (ok(a.load(std::memory_order_acquire))) return;
        _mm_pause();
    }
    for (;;) {
        const std::uint32_t seen = a.load(std::memory_order_acquire);
        if (ok(seen)) return;
        a.wait(seen, std::memory_order_acquire);
    }
}

}  // namespace

Status ClaimedItems::reserve(std::size_t n) {
    if (n <= room_) return {};
    QM_TRY(catch_allocation("claimed items", [&]() -> Status {
        mark_ = std::make_unique<std::atomic<std::uint32_t>[]>(n);
        return {};
    }));
    room_ = n;
    round_ = 0;
    return {};
}

void ClaimedItems::begin() noexcept {
    // Marks of earlier rounds stay and differ from the new round's number;
    // when the number wraps, they are cleared so none can match by age.
    if (++round_ == 0) {
        for (std::size_t i = 0; i < room_; ++i) mark_[i].store(0, std::memory_order_relaxed);
        round_ = 1;
    }
    next_.store(0, std::memory_order_relaxed);
    finished_.store(0, std::memory_order_relaxed);
}

void ClaimedItems::finish(std::size_t i) noexcept {
    mark_[i].store(round_);
    finished_.fetch_add(1, std::memory_order_acq_rel);
    finished_.notify_all();
}

void ClaimedItems::wait_count(std::size_t count) const noexcept {
    wait_until(finished_, [count](std::uint32_t f) { return f >= count; });
}

}  // namespace quorvel

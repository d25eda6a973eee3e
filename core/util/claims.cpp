#include "claims.hpp"

#include <new>

namespace quorvel {

Status ClaimedItems::reserve(std::size_t n) {
    if (n <= room_) return {};
    try {
        mark_ = std::make_unique<std::atomic<std::uint32_t>[]>(n);
    } catch (const std::bad_alloc&) {
        return fail(QmError::allocation_failed("claimed items"));
    }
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

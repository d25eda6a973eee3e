/*
 * Records the first process to ask for pools in one atomic and compares later callers' ids with
 * it.
 */
#include "pool_owner.hpp"

#include <unistd.h>

#include <atomic>

namespace quorvel {

namespace {
std::atomic<std::uint32_t> g_owner{0};
}

std::uint32_t pool_owner_process() noexcept {
    std::uint32_t owner = g_owner.load(std::memory_order_acquire);
    if (owner != 0) return owner;
    const auto me = static_cast<std::uint32_t>(::getpid());
    // Of several racing threads one stores its id; a failed exchange loads the winner's into
    // owner.
    if (g_owner.compare_exchange_strong(owner, me, std::memory_order_acq_rel)) return me;
    return owner;
}

std::uint32_t recorded_pool_owner() noexcept { return g_owner.load(std::memory_order_acquire); }

bool pools_usable() noexcept { return pool_owner_process() == static_cast<std::uint32_t>(::getpid()); }

}  // namespace quorvel

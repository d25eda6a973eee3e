// Which process may use worker pools.
//
// Worker threads are not copied into a forked child, and the pool library's
// locks may be held there by threads that no longer exist, so a pool
// inherited through fork can hang whoever touches it. The id of the process
// that first uses any pool is recorded; every other process (a child forked
// after that) runs its parallel loops on the calling thread alone.
#pragma once

#include <cstdint>

namespace quorvel {

// The id of the process that first used a pool, recording the calling
// process when none is recorded yet.
std::uint32_t pool_owner_process() noexcept;

// The recorded id, or 0 while no pool has been used (never records).
std::uint32_t recorded_pool_owner() noexcept;

// Whether the calling process may use pools (recording it as the owner when
// none is recorded): false only in a process forked from the owner.
bool pools_usable() noexcept;

}  // namespace quorvel

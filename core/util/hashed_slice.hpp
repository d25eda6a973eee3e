// The fixed hashed slice of keys that judges a fitted correction on rows it
// was not fitted to. A key (a row index, or a row's bag group) is in it when
// the top byte of key·0x9E3779B97F4A7C15 (mod 2^64) is below 38: about 14.8%
// of keys, the same in every run and on every machine.
#pragma once

#include <cstdint>

namespace quorvel {

inline bool in_hashed_slice(std::uint64_t key) noexcept { return key * 0x9E3779B97F4A7C15ull < (38ull << 56); }

}  // namespace quorvel

// Stateless seeded draws of the boosting loop: every draw is the SplitMix64
// finaliser of (seed ^ purpose ^ round·φ ^ index·M), so it depends only on
// the fit's seed, the purpose, the round and the row/axis/tree index — never
// on the thread count or on earlier draws.
#pragma once

#include <cstdint>

#include "../../util/rng.hpp"

namespace quorvel::seeded {

inline constexpr std::uint64_t kHoldoutRows = 0xba1a82d6040c1381ULL;
inline constexpr std::uint64_t kAxisSampling = 0xfac23b68e7272dc8ULL;
inline constexpr std::uint64_t kMvsOffset = 0x7eb08eda39c9cb72ULL;
inline constexpr std::uint64_t kDartMask = 0x3b69f3fbca42480fULL;
// The multiclass sampler keys its offset like the ensemble draws of purpose
// tag 2 (tag · the first SplitMix multiplier), with the round in the bag slot.
inline constexpr std::uint64_t kMulticlassMvsOffset = 2 * kSplitMixMul1;
// The multiclass bag seeds: bag b trains with key(seed, this, b, 0).
inline constexpr std::uint64_t kMulticlassBagSeed = 0x7eb08eda39c9cb72ULL;

inline constexpr std::uint64_t kRoundMul = kSplitMixGolden;
inline constexpr std::uint64_t kIndexMul = kSplitMixMul2;

// Wrapping 64-bit arithmetic throughout.
constexpr std::uint64_t key(std::uint64_t seed, std::uint64_t purpose, std::uint64_t round,
                            std::uint64_t index) noexcept {
    return splitmix64_mix(seed ^ purpose ^ (round * kRoundMul) ^ (index * kIndexMul));
}

}  // namespace quorvel::seeded

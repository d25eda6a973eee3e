// Seeded randomness: the SplitMix64 finaliser and a PCG-64 (XSL-RR 128/64)
// generator seeded through `qm_rng`. Nothing here touches global state.
#pragma once

#include <cmath>
#include <cstdint>

namespace quorvel {

using u128 = unsigned __int128;

// SplitMix64's golden-ratio increment and its two output multipliers. The
// engine's keyed hashes spread indices with them before the mix.
inline constexpr std::uint64_t kSplitMixGolden = 0x9e3779b97f4a7c15ULL;
inline constexpr std::uint64_t kSplitMixMul1 = 0xbf58476d1ce4e5b9ULL;
inline constexpr std::uint64_t kSplitMixMul2 = 0x94d049bb133111ebULL;

// SplitMix64 output mix, without the golden-ratio increment.
constexpr std::uint64_t splitmix64_mix(std::uint64_t z) noexcept {
    z = (z ^ (z >> 30)) * kSplitMixMul1;
    z = (z ^ (z >> 27)) * kSplitMixMul2;
    return z ^ (z >> 31);
}

struct Pcg64 {
    static constexpr u128 kMultiplier =
        (static_cast<u128>(0x2360ED051FC65DA4ULL) << 64) | static_cast<u128>(0x4385DF649FCCF645ULL);

    u128 state = 0;
    u128 increment = 1;

    // Advance, then output the XSL-RR mix of the new state.
    std::uint64_t next_u64() noexcept {
        state = state * kMultiplier + increment;
        const auto hi = static_cast<std::uint64_t>(state >> 64);
        const auto lo = static_cast<std::uint64_t>(state);
        const unsigned rot = static_cast<unsigned>(state >> 122);
        const std::uint64_t x = hi ^ lo;
        return (x >> rot) | (x << ((64 - rot) & 63));
    }

    bool operator==(const Pcg64&) const = default;
};

// A uniform double in [0, 1) from the generator's top 53 bits.
inline double uniform_unit(Pcg64& rng) noexcept { return static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53; }

// The Poisson(lambda) count at which a uniform u in [0, 1) falls, by
// inverting the cumulative distribution; at most max_k. Synthetic portfolios
// draw their claim counts with it.
inline int poisson_by_inversion(double lambda, double u, int max_k) noexcept {
    double prob = std::exp(-lambda), cum = prob;
    int k = 0;
    while (u > cum && k < max_k) {
        ++k;
        prob *= lambda / k;
        cum += prob;
    }
    return k;
}

// A PCG-64 seeded from a 64-bit value by the common PCG-32 seed expansion.
Pcg64 pcg64_seed_from_u64(std::uint64_t z) noexcept;

// The one seeding function: mixes a seed and three salts into a generator.
Pcg64 qm_rng(std::uint64_t seed, std::uint32_t salt1, std::uint8_t salt2, std::uint32_t salt3) noexcept;

}  // namespace quorvel

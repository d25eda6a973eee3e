/*
 * Stretches one 64-bit key into the state and increment of a Pcg64. qm_rng first folds the seed
 * and salts into that key; pcg64_seed_from_u64 then makes 32 bytes of it, the first 16 for the
 * state and the rest for the increment. Equal arguments give equal streams.
 */
#include "rng.hpp"

namespace quorvel {

Pcg64 pcg64_seed_from_u64(std::uint64_t z) noexcept {
    unsigned char bytes[32];
    std::uint64_t s = z;
    for (int w = 0; w < 8; ++w) {
        s = s * 6364136223846793005ULL + 11634580027462260723ULL;
        const auto xorshifted = static_cast<std::uint32_t>(((s >> 45) ^ (s >> 27)));
        const auto rot = static_cast<unsigned>(s >> 59);
        // The mask turns a left shift by 32, undefined when rot is 0, into a shift by 0.
        const std::uint32_t word = (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
        for (int b = 0; b < 4; ++b) bytes[w * 4 + b] = static_cast<unsigned char>(word >> (8 * b));
    }
    u128 state = 0, inc = 0;
    for (int b = 15; b >= 0; --b) state = (state << 8) | bytes[b];
    for (int b = 31; b >= 16; --b) inc = (inc << 8) | bytes[b];
    // The increment must be odd for the generator to reach its full period.
    inc |= 1;
    Pcg64 g;
    g.increment = inc;
    g.state = state + inc;
    g.state = g.state * Pcg64::kMultiplier + inc;
    return g;
}

Pcg64 qm_rng(std::uint64_t seed, std::uint32_t salt1, std::uint8_t salt2, std::uint32_t salt3) noexcept {
    const std::uint64_t key = seed ^ (static_cast<std::uint64_t>(salt1) * 0x9E3779B97F4A7C15ULL) ^
                              (static_cast<std::uint64_t>(salt2) * 0xBF58476D1CE4E5B9ULL) ^
                              (static_cast<std::uint64_t>(salt3) * 0x94D049BB133111EBULL);
    return pcg64_seed_from_u64(splitmix64_mix(key));
}

}  // namespace quorvel

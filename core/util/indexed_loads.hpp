// Doubles at indices, a vector's worth, by plain loads. Where the CPU
// microcode-guards vector gathers, an eight-lane gather costs several times
// the eight loads it stands for, so the hot loops read through these. A
// short list of 32-bit entries is read from registers instead.
#pragma once

#include <immintrin.h>

#include <cstddef>

namespace quorvel {

template <class I>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256d loads4_pd(const double* base, const I* at) {
    return _mm256_set_pd(base[at[3]], base[at[2]], base[at[1]], base[at[0]]);
}

template <class I>
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512d loads8_pd(const double* base, const I* at) {
    return _mm512_set_pd(base[at[7]], base[at[6]], base[at[5]], base[at[4]], base[at[3]], base[at[2]], base[at[1]],
                         base[at[0]]);
}

// The entries at eight indices below 8 * B of a list held in B registers of
// eight 32-bit entries (B = 1 to 4): a permute per register, each lane
// taken from its index's register. An index past 8 * B picks some entry.
template <std::size_t B>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i permuted_entries(const __m256i* table, __m256i at) {
    static_assert(B >= 1 && B <= 4);
    __m256i r = _mm256_permutevar8x32_epi32(table[0], at);
    for (std::size_t b = 1; b < B; ++b)
        r = _mm256_blendv_epi8(r, _mm256_permutevar8x32_epi32(table[b], at),
                               _mm256_cmpgt_epi32(at, _mm256_set1_epi32(static_cast<int>(8 * b) - 1)));
    return r;
}

}  // namespace quorvel

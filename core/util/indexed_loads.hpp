// Doubles at indices, a vector's worth, by plain loads. Where the CPU
// microcode-guards vector gathers, an eight-lane gather costs several times
// the eight loads it stands for, so the hot loops read through these.
#pragma once

#include <immintrin.h>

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

}  // namespace quorvel

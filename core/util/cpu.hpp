// Which vector instructions this CPU runs, asked once per process. Kernels
// compiled for wider vectors are chosen by these at run time and give the
// same results as their plain copies.
#pragma once

#include <atomic>

namespace quorvel {

namespace detail {
inline std::atomic<bool> plain_kernels_only{false};
inline std::atomic<bool> no_avx512_kernels{false};
}  // namespace detail

// While set, the questions below answer no, so that the plain copies of the
// kernels run on a CPU that has wider vectors: tests compare the two.
inline void use_plain_kernels_only(bool on) { detail::plain_kernels_only.store(on, std::memory_order_relaxed); }

// While set, cpu_has_avx512f answers no, so that the 256-bit copies run on a
// CPU that has 512-bit vectors.
inline void use_no_avx512_kernels(bool on) { detail::no_avx512_kernels.store(on, std::memory_order_relaxed); }

inline bool cpu_has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2") != 0;
    return has && !detail::plain_kernels_only.load(std::memory_order_relaxed);
}

inline bool cpu_has_avx2_fma() {
    static const bool fma = __builtin_cpu_supports("fma") != 0;
    return fma && cpu_has_avx2();
}

inline bool cpu_has_avx512f() {
    static const bool has = __builtin_cpu_supports("avx512f") != 0;
    return has && cpu_has_avx2() && !detail::no_avx512_kernels.load(std::memory_order_relaxed);
}

inline bool cpu_has_avx512dq() {
    static const bool dq = __builtin_cpu_supports("avx512dq") != 0;
    return dq && cpu_has_avx512f();
}

// AVX-512 with its 128/256-bit forms (VL).
inline bool cpu_has_avx512_vl() {
    static const bool vl = __builtin_cpu_supports("avx512vl") != 0;
    return vl && cpu_has_avx512f();
}

// AVX-512 with the byte permutes (VBMI), the byte and word lanes (BW), the
// 64-bit integer forms (DQ) and the 128/256-bit forms (VL).
inline bool cpu_has_avx512_vbmi() {
    static const bool has = __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vl");
    return has && cpu_has_avx512dq();
}

}  // namespace quorvel

// Which vector instructions this CPU runs, asked once per process. Kernels
// compiled for wider vectors are chosen by these at run time and give the
// same results as their plain copies.
#pragma once

namespace quorvel {

inline bool cpu_has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2") != 0;
    return has;
}

inline bool cpu_has_avx2_fma() {
    static const bool has = cpu_has_avx2() && __builtin_cpu_supports("fma") != 0;
    return has;
}

}  // namespace quorvel

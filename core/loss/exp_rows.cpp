#include "exp_rows.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include <immintrin.h>

#include "../util/cpu.hpp"
#include "loss.hpp"

namespace quorvel::loss_kernels {

namespace {

// exp(x) = 2^(k/32) * 2^(r/32) with x * 32/ln2 = k + r, |r| <= 1/2: the
// first factor from a table, the second from a cubic, all in double, then
// rounded once to f32.
constexpr double kInvLn2N = 0x1.71547652b82fep+0 * 32;
constexpr double kShift = 0x1.8p+52;  // adding it rounds to an integer, ties to even
constexpr double kC0 = 0x1.c6af84b912394p-5 / 32 / 32 / 32;
constexpr double kC1 = 0x1.ebfce50fac4f3p-3 / 32 / 32;
constexpr double kC2 = 0x1.62e42ff0c52d6p-1 / 32;

// Bits of 2^(i/32) less i << 47, so that adding k << 47 puts k/32 into the
// exponent field.
struct Pow2Table {
    std::array<std::uint64_t, 32> bits{};
    Pow2Table() {
        for (std::uint64_t i = 0; i < 32; ++i) {
            bits[i] = std::bit_cast<std::uint64_t>(std::exp2(static_cast<double>(i) / 32.0)) - (i << 47);
        }
    }
};

const Pow2Table& pow2_table() {
    static const Pow2Table t;
    return t;
}

#define QV_LANES [[gnu::target("avx2,fma"), gnu::always_inline]] inline

// exp of four doubles already in [-30, 30].
QV_LANES __m256d exp4(__m256d x, const long long* table) {
    const __m256d z = _mm256_mul_pd(_mm256_set1_pd(kInvLn2N), x);
    __m256d kd = _mm256_add_pd(z, _mm256_set1_pd(kShift));
    const __m256i ki = _mm256_castpd_si256(kd);
    kd = _mm256_sub_pd(kd, _mm256_set1_pd(kShift));
    const __m256d r = _mm256_sub_pd(z, kd);
    // Four plain loads rather than a gather instruction, which microcode
    // updates have made several times slower on common CPUs.
    alignas(32) long long idx[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(idx), _mm256_and_si256(ki, _mm256_set1_epi64x(31)));
    __m256i t = _mm256_set_epi64x(table[idx[3]], table[idx[2]], table[idx[1]], table[idx[0]]);
    t = _mm256_add_epi64(t, _mm256_slli_epi64(ki, 47));
    const __m256d s = _mm256_castsi256_pd(t);
    const __m256d zz = _mm256_fmadd_pd(_mm256_set1_pd(kC0), r, _mm256_set1_pd(kC1));
    const __m256d r2 = _mm256_mul_pd(r, r);
    __m256d y = _mm256_fmadd_pd(_mm256_set1_pd(kC2), r, _mm256_set1_pd(1.0));
    y = _mm256_fmadd_pd(zz, r2, y);
    return _mm256_mul_pd(y, s);
}

// exp of eight floats already in [-30, 30], each rounded once to f32.
QV_LANES __m256 exp8(__m256 x, const long long* table) {
    const __m128 lo = _mm256_castps256_ps128(x);
    const __m128 hi = _mm256_extractf128_ps(x, 1);
    const __m128 elo = _mm256_cvtpd_ps(exp4(_mm256_cvtps_pd(lo), table));
    const __m128 ehi = _mm256_cvtpd_ps(exp4(_mm256_cvtps_pd(hi), table));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(elo), ehi, 1);
}

QV_LANES __m256 clamp30(__m256 x) {
    return _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-30.0f)), _mm256_set1_ps(30.0f));
}

// All-ones lanes where x is finite.
QV_LANES __m256 finite(__m256 x) {
    const __m256 abs = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x);
    return _mm256_cmp_ps(abs, _mm256_set1_ps(INFINITY), _CMP_LT_OQ);
}

// g and h of eight rows as the scalar policies compute them; `ok` keeps
// only the lanes whose rows pass every check.
template <ExpLink L>
QV_LANES void grad8(const ExpRows& a, __m256 y, __m256 r, __m256 w, __m256& g, __m256& h, __m256& ok,
                    const long long* table) {
    ok = _mm256_and_ps(ok, _mm256_and_ps(_mm256_and_ps(finite(y), finite(r)), finite(w)));
    ok = _mm256_and_ps(ok, _mm256_cmp_ps(w, _mm256_setzero_ps(), _CMP_GE_OQ));
    if constexpr (L == ExpLink::Poisson) {
        const __m256 mu = exp8(clamp30(r), table);
        g = _mm256_mul_ps(_mm256_sub_ps(mu, y), w);
        h = _mm256_mul_ps(w, mu);
    } else if constexpr (L == ExpLink::Gamma) {
        const __m256 e = exp8(clamp30(_mm256_xor_ps(r, _mm256_set1_ps(-0.0f))), table);
        const __m256 q = _mm256_mul_ps(y, e);
        g = _mm256_mul_ps(_mm256_sub_ps(_mm256_set1_ps(1.0f), q), w);
        h = _mm256_mul_ps(q, w);
    } else if constexpr (L == ExpLink::Tweedie) {
        const __m256 c1 = _mm256_set1_ps(a.c1);
        const __m256 c2 = _mm256_set1_ps(a.c2);
        const __m256 ea = exp8(clamp30(_mm256_mul_ps(c1, r)), table);
        const __m256 eb = exp8(clamp30(_mm256_mul_ps(c2, r)), table);
        g = _mm256_mul_ps(_mm256_sub_ps(eb, _mm256_mul_ps(y, ea)), w);
        h = _mm256_mul_ps(_mm256_sub_ps(_mm256_mul_ps(c2, eb), _mm256_mul_ps(_mm256_mul_ps(c1, y), ea)), w);
    } else {
        // sigmoid(r) from exp(max(-|r|, -30)) in the form that never overflows.
        const __m256 neg_abs = _mm256_or_ps(r, _mm256_set1_ps(-0.0f));
        const __m256 e = exp8(_mm256_max_ps(neg_abs, _mm256_set1_ps(-30.0f)), table);
        const __m256 one = _mm256_set1_ps(1.0f);
        const __m256 den = _mm256_add_ps(one, e);
        const __m256 up = _mm256_cmp_ps(r, _mm256_setzero_ps(), _CMP_GE_OQ);
        const __m256 p = _mm256_div_ps(_mm256_blendv_ps(e, one, up), den);
        g = _mm256_mul_ps(_mm256_sub_ps(p, y), w);
        h = _mm256_mul_ps(_mm256_sub_ps(one, p), _mm256_mul_ps(w, p));
    }
    // The hessian floor, a NaN hessian taking the floor.
    const __m256 floor = _mm256_set1_ps(kHessianFloor);
    h = _mm256_blendv_ps(floor, h, _mm256_cmp_ps(h, floor, _CMP_GT_OQ));
    ok = _mm256_and_ps(ok, _mm256_and_ps(finite(g), finite(h)));
}

// Eight lanes to memory. Streamed, they bypass the cache: the next reads
// of the gradients are the histogram builds, spread over every core, so an
// ordinary store would first have to fetch each line back from the core
// that last read it. Streaming needs 16-byte aligned targets.
template <bool Stream>
[[gnu::target("avx2,fma")]] inline void store8(float* p, __m256 v) {
    if constexpr (Stream) {
        _mm_stream_ps(p, _mm256_castps256_ps128(v));
        _mm_stream_ps(p + 4, _mm256_extractf128_ps(v, 1));
    } else {
        _mm256_storeu_ps(p, v);
    }
}

template <ExpLink L, bool Stream>
[[gnu::target("avx2,fma")]] std::size_t grad_blocks(const ExpRows& a, __m256& ok, const long long* table) {
    std::size_t i = 0;
    for (; i + 8 <= a.n; i += 8) {
        __m256 g, h;
        grad8<L>(a, _mm256_loadu_ps(a.y + i), _mm256_loadu_ps(a.r + i), _mm256_loadu_ps(a.w + i), g, h, ok, table);
        store8<Stream>(a.g + i, g);
        store8<Stream>(a.h + i, h);
    }
    if constexpr (Stream) _mm_sfence();  // streamed lines are visible before the rows are handed on
    return i;
}

template <ExpLink L>
[[gnu::target("avx2,fma")]] bool grad_rows(const ExpRows& a) {
    const long long* table = reinterpret_cast<const long long*>(pow2_table().bits.data());
    __m256 ok = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
    const bool aligned = ((reinterpret_cast<std::uintptr_t>(a.g) | reinterpret_cast<std::uintptr_t>(a.h)) & 15) == 0;
    std::size_t i = aligned ? grad_blocks<L, true>(a, ok, table) : grad_blocks<L, false>(a, ok, table);
    if (i < a.n) {
        // The last rows through lanes padded with a harmless row.
        alignas(32) float y[8] = {}, r[8] = {}, w[8] = {}, g[8], h[8];
        const std::size_t k = a.n - i;
        for (std::size_t j = 0; j < k; ++j) {
            y[j] = a.y[i + j];
            r[j] = a.r[i + j];
            w[j] = a.w[i + j];
        }
        for (std::size_t j = k; j < 8; ++j) y[j] = 1.0f;  // a positive target passes every link's checks
        __m256 gv, hv;
        grad8<L>(a, _mm256_load_ps(y), _mm256_load_ps(r), _mm256_load_ps(w), gv, hv, ok, table);
        _mm256_store_ps(g, gv);
        _mm256_store_ps(h, hv);
        for (std::size_t j = 0; j < k; ++j) {
            a.g[i + j] = g[j];
            a.h[i + j] = h[j];
        }
    }
    return _mm256_movemask_ps(ok) == 0xff;
}

[[gnu::target("avx2,fma")]] void exp_lanes(const float* x, float* out, std::size_t n) {
    const long long* table = reinterpret_cast<const long long*>(pow2_table().bits.data());
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, exp8(clamp30(_mm256_loadu_ps(x + i)), table));
    for (; i < n; ++i) {
        alignas(32) float v[8] = {x[i]}, e[8];
        _mm256_store_ps(e, exp8(clamp30(_mm256_load_ps(v)), table));
        out[i] = e[0];
    }
}

}  // namespace

bool exp_link_grad_rows(ExpLink link, const ExpRows& rows) {
    if (!cpu_has_avx2_fma()) return false;
    switch (link) {
        case ExpLink::Poisson: return grad_rows<ExpLink::Poisson>(rows);
        case ExpLink::Gamma: return grad_rows<ExpLink::Gamma>(rows);
        case ExpLink::Tweedie: return grad_rows<ExpLink::Tweedie>(rows);
        case ExpLink::Logistic: return grad_rows<ExpLink::Logistic>(rows);
    }
    return false;
}

bool exp_clamp30_lanes(const float* x, float* out, std::size_t n) {
    if (!cpu_has_avx2_fma()) return false;
    exp_lanes(x, out, n);
    return true;
}

}  // namespace quorvel::loss_kernels

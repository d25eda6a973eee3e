#include "offset_reads.hpp"

#include <immintrin.h>

#include <algorithm>
#include <limits>

#include "../util/cpu.hpp"
#include "../util/indexed_loads.hpp"

namespace quorvel {

std::optional<OffsetRead> OffsetRead::build(std::span<const std::uint32_t> raw, std::span<const std::uint64_t> extents,
                                            std::span<const std::uint64_t> strides, std::span<const double> values,
                                            std::span<const std::vector<std::uint32_t>> maps, std::size_t n_raw) {
    if (raw.size() > 8 || extents.size() != raw.size() || strides.size() != raw.size()) return std::nullopt;
    OffsetRead r;
    r.values = values;
    // The largest flat index: the sum of every axis's largest offset.
    std::uint64_t top = 0;
    for (std::size_t k = 0; k < raw.size(); ++k) {
        if (raw[k] >= n_raw) return std::nullopt;
        const std::vector<std::uint32_t>* map = k < maps.size() ? &maps[k] : nullptr;
        const std::uint64_t len = map ? map->size() : extents[k];
        if (len == 0 || len >= kEscape) return std::nullopt;
        std::vector<std::uint32_t> offsets(static_cast<std::size_t>(len) + 1);
        std::uint64_t most = 0;
        for (std::size_t c = 0; c < len; ++c) {
            const std::uint64_t cell = map ? (*map)[c] : c;
            std::uint64_t o = 0;
            if (__builtin_mul_overflow(strides[k], cell, &o) || o >= kEscape) return std::nullopt;
            offsets[c] = static_cast<std::uint32_t>(o);
            most = std::max(most, o);
        }
        offsets[len] = kEscape;
        top += most;
        if (top >= kEscape) return std::nullopt;
        r.raw.push_back(raw[k]);
        r.offsets.push_back(std::move(offsets));
        r.linear.push_back(map ? 0u : static_cast<std::uint32_t>(strides[k]));
    }
    if (top >= values.size()) return std::nullopt;
    r.top = top;
    return r;
}

namespace {

struct Axes {
    const std::uint32_t* cells[8];
    const std::uint32_t* offsets[8];
    std::uint32_t len[8];
    std::uint32_t linear[8];
    std::size_t n = 0;
};

Axes axes_of(const OffsetRead& e, std::span<const std::uint32_t* const> cells_of_raw) {
    Axes a;
    a.n = e.raw.size();
    for (std::size_t k = 0; k < a.n; ++k) {
        a.cells[k] = cells_of_raw[e.raw[k]];
        a.offsets[k] = e.offsets[k].data();
        a.len[k] = static_cast<std::uint32_t>(e.offsets[k].size() - 1);
        a.linear[k] = k < e.linear.size() ? e.linear[k] : 0u;
    }
    return a;
}

// Point i's sinks, v its value.
inline void sink_point(const ReadSinks& s, std::size_t i, double v) {
    if (s.sum) s.sum[i] = s.sum[i] + v;
    if (s.raw_sum) s.raw_sum[i] = s.raw_sum[i] + v;
    if (s.shares.empty()) return;
    if (s.share == ReadSinks::Share::Divide) v = v / s.k;
    else if (s.share == ReadSinks::Share::Multiply) v = v * s.k;
    for (double* col : s.shares) col[i] += v;
}

// Points [from, n) one at a time; `twin` the twin's values or null.
bool add_points_plain(const OffsetRead& e, const double* twin, const Axes& a, std::size_t from, std::size_t n,
                      const ReadSinks& s, const ReadSinks& ts) {
    for (std::size_t i = from; i < n; ++i) {
        std::uint32_t flat = 0;
        for (std::size_t k = 0; k < a.n; ++k) {
            const std::uint32_t c = a.cells[k][i];
            if (c >= a.len[k]) return false;
            flat += a.offsets[k][c];
        }
        sink_point(s, i, e.values[flat]);
        if (twin) sink_point(ts, i, twin[flat]);
    }
    return true;
}

[[gnu::target("avx2")]] inline void sink_avx2(const ReadSinks& s, std::size_t i, __m256d v, __m256d k) {
    if (s.sum) _mm256_storeu_pd(s.sum + i, _mm256_add_pd(_mm256_loadu_pd(s.sum + i), v));
    if (s.raw_sum) _mm256_storeu_pd(s.raw_sum + i, _mm256_add_pd(_mm256_loadu_pd(s.raw_sum + i), v));
    if (s.shares.empty()) return;
    if (s.share == ReadSinks::Share::Divide) v = _mm256_div_pd(v, k);
    else if (s.share == ReadSinks::Share::Multiply) v = _mm256_mul_pd(v, k);
    for (double* col : s.shares) _mm256_storeu_pd(col + i, _mm256_add_pd(_mm256_loadu_pd(col + i), v));
}

// Eight points per step: the indices and values by plain loads (vector
// gathers cost more than the loads they replace on CPUs that microcode-guard
// them), the sums four lanes at a time. N axes when N > 0, else a.n.
template <std::size_t N>
[[gnu::target("avx2")]] bool add_points_avx2(const OffsetRead& e, const double* twin, const Axes& a, std::size_t n,
                                             const ReadSinks& s, const ReadSinks& ts) {
    const std::size_t axes = N > 0 ? N : a.n;
    const __m256d k = _mm256_set1_pd(s.k), tk = _mm256_set1_pd(ts.k);
    const double* values = e.values.data();
    std::size_t i = 0;
    alignas(32) double v[8], w[8];
    for (; i + 8 <= n; i += 8) {
        std::uint32_t flat[8], seen = 0;
        for (std::size_t j = 0; j < 8; ++j) {
            std::uint32_t f = 0;
            for (std::size_t ax = 0; ax < axes; ++ax) {
                const std::uint32_t off = a.offsets[ax][std::min(a.cells[ax][i + j], a.len[ax])];
                seen |= off;
                f += off;
            }
            flat[j] = f;
        }
        if (seen & OffsetRead::kEscape) return false;
        for (std::size_t j = 0; j < 8; ++j) v[j] = values[flat[j]];
        sink_avx2(s, i, _mm256_load_pd(v), k);
        sink_avx2(s, i + 4, _mm256_load_pd(v + 4), k);
        if (!twin) continue;
        for (std::size_t j = 0; j < 8; ++j) w[j] = twin[flat[j]];
        sink_avx2(ts, i, _mm256_load_pd(w), tk);
        sink_avx2(ts, i + 4, _mm256_load_pd(w + 4), tk);
    }
    // The tail is plain code: clean upper lanes spare each of its
    // instructions a merge (the compiler does not clear them here).
    _mm256_zeroupper();
    return add_points_plain(e, twin, a, i, n, s, ts);
}

// v / k correctly rounded without a division: with y = 1 / k rounded,
// q = v * y is within an ulp of v / k, the remainder v - k * q is exact
// under a fused multiply-add, and q + remainder * y rounds to v / k
// (Markstein). Lanes where an intermediate could leave the normal range
// (zeros, tiny, huge, infinite or NaN values) divide.
[[gnu::target("avx512f")]] inline __m512d divided(__m512d v, __m512d k, __m512d inverse) {
    const __m512d size = _mm512_abs_pd(v);
    const __mmask8 normal = _mm512_cmp_pd_mask(size, _mm512_set1_pd(0x1.0p-960), _CMP_GE_OQ) &
                            _mm512_cmp_pd_mask(size, _mm512_set1_pd(0x1.0p+1000), _CMP_LE_OQ);
    const __m512d q = _mm512_mul_pd(v, inverse);
    const __m512d rounded = _mm512_fmadd_pd(_mm512_fnmadd_pd(k, q, v), inverse, q);
    if (normal == 0xFF) return rounded;
    return _mm512_mask_blend_pd(normal, _mm512_div_pd(v, k), rounded);
}

// A sink as the vector kernel holds it: copies of its pointers that the
// kernel's own stores cannot change, so they stay in registers.
struct SinkRegs {
    static constexpr std::size_t kMaxShares = 8;
    double* sum = nullptr;
    double* raw_sum = nullptr;
    ReadSinks::Share share = ReadSinks::Share::Whole;
    std::size_t n_shares = 0;
    double* shares[kMaxShares] = {};

    explicit SinkRegs(const ReadSinks& s) : sum(s.sum), raw_sum(s.raw_sum), share(s.share), n_shares(s.shares.size()) {
        std::copy_n(s.shares.data(), std::min(n_shares, kMaxShares), shares);
    }
};

[[gnu::target("avx512f"), gnu::always_inline]] inline void sink_avx512(const SinkRegs& s, std::size_t i, __m512d v,
                                                                      __m512d k, __m512d inverse) {
    if (s.sum) _mm512_storeu_pd(s.sum + i, _mm512_add_pd(_mm512_loadu_pd(s.sum + i), v));
    if (s.raw_sum) _mm512_storeu_pd(s.raw_sum + i, _mm512_add_pd(_mm512_loadu_pd(s.raw_sum + i), v));
    if (s.n_shares == 0) return;
    if (s.share == ReadSinks::Share::Divide) v = divided(v, k, inverse);
    else if (s.share == ReadSinks::Share::Multiply) v = _mm512_mul_pd(v, k);
    for (std::size_t q = 0; q < s.n_shares; ++q)
        _mm512_storeu_pd(s.shares[q] + i, _mm512_add_pd(_mm512_loadu_pd(s.shares[q] + i), v));
}

// An axis's offset list held in registers when it has at most 64 entries
// (its cells and the escape entry): a lookup is then one or two permutes
// instead of a gather, which costs several times as much.
struct OffsetLanes {
    std::size_t parts = 0;  // 16-entry parts held: 1, 2 or 4; 0 = gathered
    __m512i t[4];

    [[gnu::target("avx512f")]] void load(const Axes& a, std::size_t ax) {
        const std::size_t entries = std::size_t{a.len[ax]} + 1;
        parts = a.linear[ax] || entries > 64 ? 0 : entries <= 16 ? 1 : entries <= 32 ? 2 : 4;
        for (std::size_t q = 0; q < 4; ++q) {
            const std::size_t from = std::min(16 * q, entries), have = std::min<std::size_t>(16, entries - from);
            t[q] = _mm512_maskz_loadu_epi32(static_cast<__mmask16>((1u << have) - 1u), a.offsets[ax] + from);
        }
    }
    // The offsets of cells c, every one at most the axis's length.
    [[gnu::target("avx512f"), gnu::always_inline]] inline __m512i at(__m512i c) const {
        // The zero-masked form with every lane on is the plain permute without
        // the compiler's warning about its undefined source.
        if (parts == 1) return _mm512_maskz_permutexvar_epi32(0xFFFF, c, t[0]);
        const __m512i low = _mm512_permutex2var_epi32(t[0], c, t[1]);
        if (parts == 2) return low;
        const __m512i high = _mm512_permutex2var_epi32(t[2], c, t[3]);
        return _mm512_mask_blend_epi32(_mm512_test_epi32_mask(c, _mm512_set1_epi32(32)), low, high);
    }
};

// add_points_avx2 sixteen points per step, the offsets looked up in
// registers or gathered (the index work is vector work here) and the values
// read by plain loads (loads8_pd). Sinks of at most SinkRegs::kMaxShares shares.
template <std::size_t N>
[[gnu::target("avx512f")]] bool add_points_avx512(const OffsetRead& e, const double* twin, const Axes& a_in,
                                                  std::size_t n, const ReadSinks& s_in, const ReadSinks& ts_in) {
    // Local copies, out of reach of the kernel's stores.
    const Axes a = a_in;
    const SinkRegs s(s_in), ts(ts_in);
    const std::size_t axes = N > 0 ? N : a.n;
    // Lists in registers for the unrolled axis counts only.
    OffsetLanes lanes[N > 0 ? N : 1];
    if constexpr (N > 0)
        for (std::size_t ax = 0; ax < N; ++ax) lanes[ax].load(a, ax);
    const __m512d k = _mm512_set1_pd(s_in.k), tk = _mm512_set1_pd(ts_in.k);
    const __m512d inverse = _mm512_set1_pd(1.0 / s_in.k), t_inverse = _mm512_set1_pd(1.0 / ts_in.k);
    const __m512i escape = _mm512_set1_epi32(static_cast<int>(OffsetRead::kEscape));
    const double* values = e.values.data();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m512i flat = _mm512_setzero_si512(), seen = _mm512_setzero_si512();
        for (std::size_t ax = 0; ax < axes; ++ax) {
            const __m512i c = _mm512_maskz_min_epu32(0xFFFF, _mm512_loadu_si512(a.cells[ax] + i),
                                                     _mm512_set1_epi32(static_cast<int>(a.len[ax])));
            // Without a map the offset is the cell times the stride (escaping
            // cells, clamped to the length, marked as the list marks them).
            const __m512i off =
                a.linear[ax]
                    ? _mm512_mask_mov_epi32(
                          _mm512_maskz_mullo_epi32(0xFFFF, c, _mm512_set1_epi32(static_cast<int>(a.linear[ax]))),
                          _mm512_cmpeq_epi32_mask(c, _mm512_set1_epi32(static_cast<int>(a.len[ax]))), escape)
                : N > 0 && lanes[N > 0 ? ax : 0].parts
                    ? lanes[N > 0 ? ax : 0].at(c)
                    : _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), 0xFFFF, c, a.offsets[ax], 4);
            seen = _mm512_or_si512(seen, off);
            flat = _mm512_add_epi32(flat, off);
        }
        if (_mm512_test_epi32_mask(seen, escape)) return false;
        alignas(64) std::uint32_t at[16];
        _mm512_store_si512(at, flat);
        sink_avx512(s, i, loads8_pd(values, at), k, inverse);
        sink_avx512(s, i + 8, loads8_pd(values, at + 8), k, inverse);
        if (!twin) continue;
        sink_avx512(ts, i, loads8_pd(twin, at), tk, t_inverse);
        sink_avx512(ts, i + 8, loads8_pd(twin, at + 8), tk, t_inverse);
    }
    _mm256_zeroupper();  // as in add_points_avx2
    return add_points_plain(e, twin, a, i, n, s_in, ts_in);
}

bool add_reads(const OffsetRead& e, const double* twin, std::span<const std::uint32_t* const> cells_of_raw,
               std::size_t n, const ReadSinks& sinks, const ReadSinks& twin_sinks) {
    const Axes a = axes_of(e, cells_of_raw);
    const bool few_shares = sinks.shares.size() <= SinkRegs::kMaxShares &&
                            twin_sinks.shares.size() <= SinkRegs::kMaxShares;
    if (few_shares && cpu_has_avx512f()) switch (a.n) {
            case 1: return add_points_avx512<1>(e, twin, a, n, sinks, twin_sinks);
            case 2: return add_points_avx512<2>(e, twin, a, n, sinks, twin_sinks);
            case 3: return add_points_avx512<3>(e, twin, a, n, sinks, twin_sinks);
            default: return add_points_avx512<0>(e, twin, a, n, sinks, twin_sinks);
        }
    if (cpu_has_avx2()) switch (a.n) {
            case 1: return add_points_avx2<1>(e, twin, a, n, sinks, twin_sinks);
            case 2: return add_points_avx2<2>(e, twin, a, n, sinks, twin_sinks);
            case 3: return add_points_avx2<3>(e, twin, a, n, sinks, twin_sinks);
            default: return add_points_avx2<0>(e, twin, a, n, sinks, twin_sinks);
        }
    return add_points_plain(e, twin, a, 0, n, sinks, twin_sinks);
}

}  // namespace

bool add_offset_read(const OffsetRead& e, std::span<const std::uint32_t* const> cells_of_raw, std::size_t n,
                     const ReadSinks& sinks) {
    return add_reads(e, nullptr, cells_of_raw, n, sinks, sinks);
}

bool add_offset_read_twin(const OffsetRead& e, std::span<const double> twin_values,
                          std::span<const std::uint32_t* const> cells_of_raw, std::size_t n, const ReadSinks& sinks,
                          const ReadSinks& twin_sinks) {
    return add_reads(e, twin_values.data(), cells_of_raw, n, sinks, twin_sinks);
}

}  // namespace quorvel

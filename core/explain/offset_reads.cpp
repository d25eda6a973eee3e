#include "offset_reads.hpp"

#include <immintrin.h>

#include <algorithm>
#include <limits>
#include <type_traits>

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

// The share columns of either form of a sink.
inline std::span<double* const> share_columns(const SinkRegs& s) { return {s.shares, s.n_shares}; }
inline std::span<double* const> share_columns(const ReadSinks& s) { return {s.shares.data(), s.shares.size()}; }

// The sinks of points i..i+3, v their values, in the order of sink_point.
template <class Sinks>
[[gnu::target("avx2"), gnu::always_inline]] inline void sink_avx2(const Sinks& s, std::size_t i, __m256d v, __m256d k) {
    if (s.sum) _mm256_storeu_pd(s.sum + i, _mm256_add_pd(_mm256_loadu_pd(s.sum + i), v));
    if (s.raw_sum) _mm256_storeu_pd(s.raw_sum + i, _mm256_add_pd(_mm256_loadu_pd(s.raw_sum + i), v));
    const std::span<double* const> columns = share_columns(s);
    if (columns.empty()) return;
    if (s.share == ReadSinks::Share::Divide) v = _mm256_div_pd(v, k);
    else if (s.share == ReadSinks::Share::Multiply) v = _mm256_mul_pd(v, k);
    for (double* col : columns) _mm256_storeu_pd(col + i, _mm256_add_pd(_mm256_loadu_pd(col + i), v));
}

// An axis as the AVX2 kernel reads it, eight points at a time: its offset
// is the cell times the stride when it has no map ("linear"), else its list
// is looked up by register permutes when it has at most 32 entries (its
// cells and the escape entry), else read by plain loads (a gather measured
// slower on Zen 3, and costs more still on CPUs that microcode-guard it).
struct AxisLanes {
    enum class Kind : std::uint8_t { Linear, Permuted, Loaded };
    Kind kind = Kind::Loaded;
    std::uint8_t parts = 0;  // 8-entry parts of a permuted list: 1 to 4
    const std::uint32_t* cells = nullptr;
    const std::uint32_t* offsets = nullptr;
    __m256i len, stride;
    __m256i t[4];

    [[gnu::target("avx2")]] void load(const Axes& a, std::size_t ax) {
        cells = a.cells[ax];
        offsets = a.offsets[ax];
        len = _mm256_set1_epi32(static_cast<int>(a.len[ax]));
        stride = _mm256_set1_epi32(static_cast<int>(a.linear[ax]));
        const std::size_t entries = std::size_t{a.len[ax]} + 1;
        kind = a.linear[ax] ? Kind::Linear : entries <= 32 ? Kind::Permuted : Kind::Loaded;
        parts = static_cast<std::uint8_t>((entries + 7) / 8);
        for (std::size_t q = 0; q < 4; ++q) {
            alignas(32) std::uint32_t part[8] = {};
            if (kind == Kind::Permuted)
                for (std::size_t j = 0; j < 8 && 8 * q + j < entries; ++j) part[j] = offsets[8 * q + j];
            t[q] = _mm256_load_si256(reinterpret_cast<const __m256i*>(part));
        }
    }
};

// The axis's offsets at points i..i+7. `seen` takes the escape bit of every
// point whose cell is at or past the axis's length: a list marks such a
// cell (clamped to the length) by its escape entry; a linear axis by the
// comparison with the length (its offset there is then never read).
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i offsets8(const AxisLanes& l, std::size_t i, __m256i& seen) {
    const __m256i c = _mm256_min_epu32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(l.cells + i)), l.len);
    if (l.kind == AxisLanes::Kind::Linear) {
        seen = _mm256_or_si256(seen, _mm256_cmpeq_epi32(c, l.len));
        return _mm256_mullo_epi32(c, l.stride);
    }
    __m256i off;
    if (l.kind == AxisLanes::Kind::Permuted) {
        switch (l.parts) {
            case 1: off = permuted_entries<1>(l.t, c); break;
            case 2: off = permuted_entries<2>(l.t, c); break;
            case 3: off = permuted_entries<3>(l.t, c); break;
            default: off = permuted_entries<4>(l.t, c); break;
        }
    } else {
        alignas(32) std::uint32_t at[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(at), c);
        const std::uint32_t* o = l.offsets;
        off = _mm256_setr_epi32(static_cast<int>(o[at[0]]), static_cast<int>(o[at[1]]), static_cast<int>(o[at[2]]),
                                static_cast<int>(o[at[3]]), static_cast<int>(o[at[4]]), static_cast<int>(o[at[5]]),
                                static_cast<int>(o[at[6]]), static_cast<int>(o[at[7]]));
    }
    seen = _mm256_or_si256(seen, off);
    return off;
}

// Points in runs of up to kRun: first every flat index of the run, eight
// points a step as vector work, then the values by plain loads (a gather of
// doubles measured slower) and the sums four lanes at a time, each point's
// sinks before its twin's. With the index work out of the way the value
// loads, most of the time left, have many in flight at once: one pass of
// eight points measured a fifth slower, runs of 256 to 512 the same, 1024
// slower; sixteen points a step no faster. A run with an escaping cell
// writes nothing. N axes when N > 0, else a.n.
template <std::size_t N, class Sinks>
[[gnu::target("avx2")]] bool add_points_avx2(const OffsetRead& e, const double* twin, const Axes& a, std::size_t n,
                                             const ReadSinks& s_in, const ReadSinks& ts_in) {
    constexpr std::size_t kRun = 512;
    // SinkRegs copies the sinks; ReadSinks reads them where they are.
    using Held = std::conditional_t<std::is_same_v<Sinks, ReadSinks>, const ReadSinks&, const SinkRegs>;
    Held s(s_in), ts(ts_in);
    const std::size_t axes = N > 0 ? N : a.n;
    AxisLanes lanes[N > 0 ? N : 8];
    for (std::size_t ax = 0; ax < axes; ++ax) lanes[ax].load(a, ax);
    const __m256d k = _mm256_set1_pd(s_in.k), tk = _mm256_set1_pd(ts_in.k);
    const __m256i escape = _mm256_set1_epi32(static_cast<int>(OffsetRead::kEscape));
    const double* values = e.values.data();
    alignas(32) std::uint32_t flats[kRun];
    std::size_t i = 0;
    while (n - i >= 8) {
        const std::size_t m = std::min(kRun, (n - i) & ~std::size_t{7});
        __m256i seen = _mm256_setzero_si256();
        for (std::size_t j = 0; j < m; j += 8) {
            __m256i flat = _mm256_setzero_si256();
            for (std::size_t ax = 0; ax < axes; ++ax) flat = _mm256_add_epi32(flat, offsets8(lanes[ax], i + j, seen));
            _mm256_store_si256(reinterpret_cast<__m256i*>(flats + j), flat);
        }
        if (!_mm256_testz_si256(seen, escape)) return false;
        if (twin)
            for (std::size_t j = 0; j < m; j += 4) {
                sink_avx2(s, i + j, loads4_pd(values, flats + j), k);
                sink_avx2(ts, i + j, loads4_pd(twin, flats + j), tk);
            }
        else
            for (std::size_t j = 0; j < m; j += 4) sink_avx2(s, i + j, loads4_pd(values, flats + j), k);
        i += m;
    }
    // The tail is plain code: clean upper lanes spare each of its
    // instructions a merge (the compiler does not clear them here).
    _mm256_zeroupper();
    return add_points_plain(e, twin, a, i, n, s_in, ts_in);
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

[[gnu::target("avx512f"), gnu::always_inline]] inline void sink_avx512(const SinkRegs& s, std::size_t i, __m512d v,
                                                                      __m512d k, __m512d inverse) {
    if (s.sum) _mm512_storeu_pd(s.sum + i, _mm512_add_pd(_mm512_loadu_pd(s.sum + i), v));
    if (s.raw_sum) _mm512_storeu_pd(s.raw_sum + i, _mm512_add_pd(_mm512_loadu_pd(s.raw_sum + i), v));
    const std::span<double* const> columns = share_columns(s);
    if (columns.empty()) return;
    if (s.share == ReadSinks::Share::Divide) v = divided(v, k, inverse);
    else if (s.share == ReadSinks::Share::Multiply) v = _mm512_mul_pd(v, k);
    for (double* col : columns) _mm512_storeu_pd(col + i, _mm512_add_pd(_mm512_loadu_pd(col + i), v));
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

// Sixteen points per step, the offsets looked up in registers or gathered
// and the values read by plain loads (loads8_pd). Sinks of at most
// SinkRegs::kMaxShares shares.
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
    if (few_shares && cpu_has_avx2()) switch (a.n) {
            case 1: return add_points_avx2<1, SinkRegs>(e, twin, a, n, sinks, twin_sinks);
            case 2: return add_points_avx2<2, SinkRegs>(e, twin, a, n, sinks, twin_sinks);
            case 3: return add_points_avx2<3, SinkRegs>(e, twin, a, n, sinks, twin_sinks);
            default: return add_points_avx2<0, SinkRegs>(e, twin, a, n, sinks, twin_sinks);
        }
    if (cpu_has_avx2()) return add_points_avx2<0, ReadSinks>(e, twin, a, n, sinks, twin_sinks);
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

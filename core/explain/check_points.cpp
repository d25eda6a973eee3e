#include "check_points.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "../scoring/simd.hpp"
#include "../util/alloc.hpp"
#include "../util/cpu.hpp"
#include "../util/indexed_loads.hpp"

namespace quorvel {

double check_tolerance(const Model& model) {
    const double trees = model.trees.empty() ? 1.0 : static_cast<double>(model.trees.size());
    std::size_t widest = 0;
    for (const auto& [alpha, tree] : model.trees) {
        (void)alpha;
        widest = std::max(widest, distinct_raw_count(tree.splits, model.provenance));
    }
    const double d = static_cast<double>(std::max<std::size_t>(3, widest));
    return ((trees * 4.0) * (d / 3.0)) * 0x1.0p-23;
}

CheckPoints::CheckPoints(std::vector<std::uint32_t> cell_counts) : counts(std::move(cell_counts)) {
    for (std::uint32_t n : counts)
        if (__builtin_mul_overflow(product, std::uint64_t{n}, &product)) product = ~std::uint64_t{0};
}

void CheckPoints::cells(std::uint64_t s, std::span<std::uint32_t> out) const noexcept {
    if (exhaustive()) {
        for (std::size_t i = counts.size(); i-- > 0;) {
            out[i] = static_cast<std::uint32_t>(s % counts[i]);
            s /= counts[i];
        }
        return;
    }
    for (std::size_t i = 0; i < counts.size(); ++i)
        out[i] = static_cast<std::uint32_t>(check_point_hash(s, i) % counts[i]);
}

namespace {

// n % d for every 64-bit n and a divisor below 2^32, without a division:
// with c = ceil(2^128 / d), the remainder is the high part of
// ((c * n) mod 2^128) * d (exact while 128 >= 64 + log2 d).
struct Remainder {
    unsigned __int128 c;
    std::uint64_t d;
    explicit Remainder(std::uint64_t divisor) : c(~static_cast<unsigned __int128>(0) / divisor + 1), d(divisor) {}
    std::uint64_t of(std::uint64_t n) const noexcept {
        const unsigned __int128 low = c * n;
        const unsigned __int128 below = static_cast<unsigned __int128>(static_cast<std::uint64_t>(low)) * d;
        const unsigned __int128 above = (low >> 64) * d + (below >> 64);
        return static_cast<std::uint64_t>(above >> 64);
    }
};

// check_point_hash at eight points and coordinate j, the points given as
// s * 0x9E3779B97F4A7C15 and j as j * 0xBF58476D1CE4E5B9 (all modulo 2^64).
[[gnu::target("avx512f,avx512dq"), gnu::always_inline]] inline __m512i check_point_hash_lanes(__m512i sk, __m512i jk) {
    const __m512i k2 = _mm512_set1_epi64(static_cast<long long>(0xBF58476D1CE4E5B9ULL));
    __m512i z = _mm512_add_epi64(sk, jk);
    z = _mm512_mullo_epi64(_mm512_xor_si512(z, _mm512_maskz_srli_epi64(0xFF, z, 30)), k2);
    return _mm512_xor_si512(z, _mm512_maskz_srli_epi64(0xFF, z, 27));
}

// The points first + lane (lanes 0..7) times 0x9E3779B97F4A7C15, and the
// step to the next eight: consecutive points' products differ by the
// constant, so a run of points takes one addition a step, not a product.
struct PointProducts {
    __m512i at, step;
    [[gnu::target("avx512f,avx512dq")]] explicit PointProducts(std::uint64_t first) {
        constexpr std::uint64_t k1 = 0x9E3779B97F4A7C15ULL;
        const __m512i lane = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
        at = _mm512_mullo_epi64(_mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(first)), lane),
                                _mm512_set1_epi64(static_cast<long long>(k1)));
        step = _mm512_set1_epi64(static_cast<long long>(8 * k1));
    }
    [[gnu::target("avx512f"), gnu::always_inline]] void next() { at = _mm512_add_epi64(at, step); }
};

// x % d in every lane for x below 2^48 and d below 2^16: x and d are exact
// doubles, and x times the rounded 1 / d is within 1/16 of x / d (relative
// error under 2^-52, x / d under 2^48), so its truncation is the quotient
// or one off it either way; the remainder is then corrected into [0, d).
[[gnu::target("avx512f,avx512dq"), gnu::always_inline]] inline __m512i remainder_lanes(__m512i x, __m512i d,
                                                                                     __m512d inverse) {
    const __m512i q = _mm512_cvttpd_epi64(_mm512_mul_pd(_mm512_cvtepu64_pd(x), inverse));
    __m512i r = _mm512_sub_epi64(x, _mm512_mullo_epi64(q, d));
    r = _mm512_mask_add_epi64(r, _mm512_cmplt_epi64_mask(r, _mm512_setzero_si512()), r, d);
    return _mm512_mask_sub_epi64(r, _mm512_cmpge_epi64_mask(r, d), r, d);
}

// The hashed cells of feature j at points first + i, eight a step, for a
// count below 2^16: the hash's high half reduced first, then that remainder
// joined to the low half (below 2^48), so each step stays exact. Returns
// the points written.
[[gnu::target("avx512f,avx512dq")]] std::size_t hashed_cells_avx512(std::uint64_t first, std::uint64_t j,
                                                                   std::uint32_t count, std::span<std::uint32_t> out) {
    const __m512i jk = _mm512_set1_epi64(static_cast<long long>(j * 0xBF58476D1CE4E5B9ULL));
    const __m512i d = _mm512_set1_epi64(count);
    const __m512d inverse = _mm512_set1_pd(1.0 / static_cast<double>(count));
    const __m512i low_half = _mm512_set1_epi64(0xFFFFFFFFLL);
    PointProducts points(first);
    std::size_t i = 0;
    for (; i + 8 <= out.size(); i += 8, points.next()) {
        const __m512i z = check_point_hash_lanes(points.at, jk);
        const __m512i high = remainder_lanes(_mm512_maskz_srli_epi64(0xFF, z, 32), d, inverse);
        const __m512i joined = _mm512_or_si512(_mm512_maskz_slli_epi64(0xFF, high, 32), _mm512_and_si512(z, low_half));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.data() + i),
                            _mm512_maskz_cvtepi64_epi32(0xFF, remainder_lanes(joined, d, inverse)));
    }
    return i;
}

}  // namespace

void CheckPoints::feature_cells(std::uint64_t first, std::size_t j, std::span<std::uint32_t> out) const noexcept {
    const std::uint32_t count = counts[j];
    if (exhaustive()) {
        std::uint64_t stride = 1;
        for (std::size_t k = j + 1; k < counts.size(); ++k) stride *= counts[k];
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<std::uint32_t>(((first + i) / stride) % count);
        return;
    }
    std::size_t i = 0;
    if (count < (1u << 16) && cpu_has_avx512dq()) i = hashed_cells_avx512(first, j, count, out);
    const Remainder mod(count);
    for (; i < out.size(); ++i)
        out[i] = static_cast<std::uint32_t>(mod.of(check_point_hash(first + i, j)));
}

std::size_t CellSampler::bucket(double x) const {
    const double b = x * scale;
    const std::size_t last = first.size() - 2;
    return b < static_cast<double>(last) ? static_cast<std::size_t>(b) : last;
}

void CellSampler::build_guide() {
    const std::size_t buckets = std::min<std::size_t>(std::max<std::size_t>(2 * cdf.size(), 1), 1 << 16);
    scale = static_cast<double>(buckets) / total;
    first.assign(buckets + 1, 0);
    for (double c : cdf) ++first[bucket(c) + 1];
    for (std::size_t b = 1; b < first.size(); ++b) first[b] += first[b - 1];
}

std::uint32_t CellSampler::draw(std::uint64_t s, std::uint64_t j) const {
    const double u = position(s, j);
    const std::size_t b = bucket(u);
    const auto lo = cdf.begin() + first[b], hi = cdf.begin() + first[b + 1];
    const std::size_t below = static_cast<std::size_t>(std::upper_bound(lo, hi, u) - cdf.begin());
    return static_cast<std::uint32_t>(std::min(below, cdf.size() - 1));
}

namespace {

// CellSampler::draw at eight points per step: the same hash, position and
// bucket, then the bucket's entries not above the position counted one
// step at a time, as the search over the bucket would find them (the
// running sums never decrease). The guide and the running sums are read by
// plain loads: on CPUs that microcode-guard vector gathers, eight loads cost
// a fraction of one gather.
[[gnu::target("avx512f,avx512dq")]] std::size_t draw_run_avx512(const CellSampler& cs, std::uint64_t first,
                                                               std::uint64_t j, std::span<std::uint32_t> out) {
    const __m512i jk = _mm512_set1_epi64(static_cast<long long>(j * 0xBF58476D1CE4E5B9ULL));
    const __m512d unit = _mm512_set1_pd(0x1.0p-53);
    const __m512d total = _mm512_set1_pd(cs.total);
    const __m512d scale = _mm512_set1_pd(cs.scale);
    const std::size_t last = cs.first.size() - 2;
    const __m512d last_d = _mm512_set1_pd(static_cast<double>(last));
    const __m512i last_i = _mm512_set1_epi64(static_cast<long long>(last));
    const __m512i top = _mm512_set1_epi64(static_cast<long long>(cs.cdf.size() - 1));
    const __m512i one = _mm512_set1_epi64(1);
    const std::uint32_t* guide = cs.first.data();
    const double* cdf = cs.cdf.data();
    alignas(64) std::uint64_t at[8];
    PointProducts points(first);
    std::size_t i = 0;
    for (; i + 8 <= out.size(); i += 8, points.next()) {
        const __m512i z = check_point_hash_lanes(points.at, jk);
        const __m512d u = _mm512_mul_pd(_mm512_mul_pd(_mm512_maskz_cvtepu64_pd(0xFF, _mm512_maskz_srli_epi64(0xFF, z, 11)), unit), total);
        const __m512d b = _mm512_mul_pd(u, scale);
        const __mmask8 inside = _mm512_cmp_pd_mask(b, last_d, _CMP_LT_OQ);
        const __m512i bucket = _mm512_mask_cvttpd_epu64(last_i, inside, b);
        _mm512_store_si512(at, bucket);
        __m512i pos = _mm512_set_epi64(guide[at[7]], guide[at[6]], guide[at[5]], guide[at[4]], guide[at[3]],
                                       guide[at[2]], guide[at[1]], guide[at[0]]);
        const __m512i end = _mm512_set_epi64(guide[at[7] + 1], guide[at[6] + 1], guide[at[5] + 1], guide[at[4] + 1],
                                             guide[at[3] + 1], guide[at[2] + 1], guide[at[1] + 1], guide[at[0] + 1]);
        __mmask8 active = _mm512_cmplt_epu64_mask(pos, end);
        while (active) {
            // Lanes done may sit one past the last entry: read within the
            // list there, their value unused.
            _mm512_store_si512(at, _mm512_maskz_min_epu64(0xFF, pos, top));
            const __m512d c = loads8_pd(cdf, at);
            const __mmask8 step = _mm512_mask_cmp_pd_mask(active, c, u, _CMP_LE_OQ);
            pos = _mm512_mask_add_epi64(pos, step, pos, one);
            active = _mm512_mask_cmplt_epu64_mask(step, pos, end);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.data() + i),
                            _mm512_maskz_cvtepi64_epi32(0xFF, _mm512_maskz_min_epu64(0xFF, pos, top)));
    }
    return i;
}

}  // namespace

void CellSampler::draw_run(std::uint64_t from, std::uint64_t j, std::span<std::uint32_t> out) const {
    std::size_t i = 0;
    // The vector steps need every guide entry and cell index to fit 31 bits.
    if (cpu_has_avx512dq() && !cdf.empty() && cdf.size() < (std::size_t{1} << 31))
        i = draw_run_avx512(*this, from, j, out);
    // The rest as draw does it, a run of points at a time: positions and
    // buckets first, then the searches, so that the guide and running-sum
    // loads of different points overlap instead of each waiting behind the
    // last one's branches. A short bucket is searched by counting its
    // entries not above the position (what the binary search finds, the sums
    // never decreasing) without a branch per entry.
    constexpr std::size_t kRun = 64;
    double u[kRun];
    std::size_t b[kRun];
    while (i < out.size()) {
        const std::size_t m = std::min(kRun, out.size() - i);
        for (std::size_t k = 0; k < m; ++k) {
            u[k] = position(from + i + k, j);
            b[k] = bucket(u[k]);
            __builtin_prefetch(first.data() + b[k]);
        }
        for (std::size_t k = 0; k < m; ++k) {
            const std::size_t lo = first[b[k]], hi = first[b[k] + 1];
            std::size_t below = lo;
            if (hi - lo <= 8)
                for (std::size_t e = lo; e < hi; ++e) below += cdf[e] <= u[k];
            else
                below = static_cast<std::size_t>(std::upper_bound(cdf.begin() + lo, cdf.begin() + hi, u[k]) - cdf.begin());
            out[i + k] = static_cast<std::uint32_t>(std::min(below, cdf.size() - 1));
        }
        i += m;
    }
}

Result<std::vector<std::uint32_t>> check_cell_counts(const MergedGrids& grids, std::span<const FeatureId> feats) {
    std::vector<std::uint32_t> out;
    out.reserve(feats.size());
    for (FeatureId f : feats) {
        if (f.value >= grids.size()) return err_internal("merged grid missing raw feature {}", f.value);
        out.push_back(static_cast<std::uint32_t>(grids.axes[f.value].cell_count()));
    }
    return out;
}

Status write_point(const MergedGrids& grids, std::span<const FeatureId> feats, std::span<const std::uint32_t> cells,
                   std::span<std::uint32_t> x, std::span<std::uint8_t> bins) {
    for (std::size_t i = 0; i < feats.size(); ++i) {
        const std::uint32_t f = feats[i].value;
        if (i >= cells.size()) return err_internal("check tuple shorter than feats");
        if (f >= grids.size()) return err_internal("merged grid missing raw feature {}", f);
        if (f >= x.size()) return err_internal("x_cells raw index escaped");
        x[f] = cells[i];
        QM_TRY(grids.axes[f].write_rep_bins(cells[i], bins));
    }
    return {};
}

PointWriter PointWriter::build(const MergedGrids& grids, std::span<const FeatureId> feats,
                               std::span<const std::uint32_t> counts) {
    PointWriter w;
    if (counts.size() != feats.size()) return w;
    // An axis is written by a cell when both scratch rows (cleared to 0 and
    // to 255) hold the same byte there afterwards.
    std::vector<std::uint8_t> low(grids.n_model_axes), high(grids.n_model_axes);
    for (std::size_t j = 0; j < feats.size(); ++j) {
        const std::uint32_t f = feats[j].value;
        if (f >= grids.size()) return w;
        const MergedAxis& axis = grids.axes[f];
        Feature feature;
        feature.cells = counts[j];
        for (std::uint32_t c = 0; c < counts[j]; ++c) {
            std::fill(low.begin(), low.end(), std::uint8_t{0});
            std::fill(high.begin(), high.end(), std::uint8_t{255});
            if (!axis.write_rep_bins(c, low) || !axis.write_rep_bins(c, high)) return w;
            std::vector<std::uint32_t> axes;
            for (std::size_t a = 0; a < low.size(); ++a)
                if (low[a] == high[a]) axes.push_back(static_cast<std::uint32_t>(a));
            if (c == 0) feature.axes = axes;
            if (axes != feature.axes) return w;
            for (std::uint32_t a : axes) feature.bins.push_back(low[a]);
        }
        w.features_.push_back(std::move(feature));
    }
    w.tabled_ = true;
    return w;
}

Status PointWriter::write(const MergedGrids& grids, std::span<const FeatureId> feats,
                          std::span<const std::uint32_t> cells, std::span<std::uint32_t> x,
                          std::span<std::uint8_t> bins) const {
    if (!tabled_ || feats.size() != features_.size() || cells.size() < feats.size() || x.size() < grids.size() ||
        bins.size() != grids.n_model_axes)
        return write_point(grids, feats, cells, x, bins);
    for (std::size_t j = 0; j < feats.size(); ++j) {
        const std::uint32_t f = feats[j].value;
        const Feature& t = features_[j];
        x[f] = cells[j];
        if (cells[j] >= t.cells) {
            QM_TRY(grids.axes[f].write_rep_bins(cells[j], bins));
            continue;
        }
        const std::uint8_t* b = t.bins.data() + std::size_t{cells[j]} * t.axes.size();
        for (std::size_t k = 0; k < t.axes.size(); ++k) bins[t.axes[k]] = b[k];
    }
    return {};
}

namespace {

// out[i] = table[key[i]] for i < n (a table of 256 entries), 64 a step.
[[gnu::target("avx512f,avx512bw,avx512vbmi")]] void byte_lookups(const std::uint8_t* table, const std::uint8_t* key,
                                                                std::size_t n, std::uint8_t* out) {
    const __m512i t0 = _mm512_load_si512(table), t1 = _mm512_load_si512(table + 64);
    const __m512i t2 = _mm512_load_si512(table + 128), t3 = _mm512_load_si512(table + 192);
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512i k = _mm512_loadu_si512(key + i);
        // The low seven bits pick within a pair of parts, bit 7 the pair.
        const __m512i low = _mm512_permutex2var_epi8(t0, k, t1), high = _mm512_permutex2var_epi8(t2, k, t3);
        _mm512_storeu_si512(out + i, _mm512_mask_blend_epi8(_mm512_movepi8_mask(k), low, high));
    }
    for (; i < n; ++i) out[i] = table[key[i]];
}

// out[i] = bins[key[i] * width] for i < n, every key below cells (at most
// 64), sixteen a step: the bins widened to 32 bits sit in four registers and
// are picked by dword permutes (the byte permutes above need VBMI).
[[gnu::target("avx512f")]] void dword_lookups(const std::uint8_t* bins, std::size_t width, std::uint32_t cells,
                                             const std::uint32_t* key, std::size_t n, std::uint8_t* out) {
    alignas(64) std::uint32_t table[64] = {};
    for (std::uint32_t q = 0; q < cells; ++q) table[q] = bins[std::size_t{q} * width];
    const __m512i t0 = _mm512_load_si512(table), t1 = _mm512_load_si512(table + 16);
    const __m512i t2 = _mm512_load_si512(table + 32), t3 = _mm512_load_si512(table + 48);
    const __m512i bit5 = _mm512_set1_epi32(32);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512i k = _mm512_loadu_si512(key + i);
        // The low five bits pick within a pair of registers, bit 5 the pair.
        const __m512i low = _mm512_permutex2var_epi32(t0, k, t1), high = _mm512_permutex2var_epi32(t2, k, t3);
        const __m512i v = _mm512_mask_blend_epi32(_mm512_test_epi32_mask(k, bit5), low, high);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm512_maskz_cvtepi32_epi8(0xFFFF, v));
    }
    for (; i < n; ++i) out[i] = bins[std::size_t{key[i]} * width];
}

}  // namespace

bool PointWriter::write_columns(std::span<const FeatureId> feats, std::span<const std::uint32_t> cells,
                                PointBlock& blk) const {
    const std::size_t n = blk.n;
    if (!tabled_ || feats.size() != features_.size() || cells.size() != feats.size() * n) return false;
    for (std::size_t j = 0; j < feats.size(); ++j) {
        if (feats[j].value >= blk.n_raw) return false;
        for (std::uint32_t a : features_[j].axes)
            if (a >= blk.n_axes) return false;
        const std::uint32_t* c = cells.data() + j * n;
        std::uint32_t most = 0;
        for (std::size_t i = 0; i < n; ++i) most = std::max(most, c[i]);
        if (n > 0 && most >= features_[j].cells) return false;
    }
    blk.cell_bytes.resize(cells.size());
    // Through a local pointer: a byte store may alias the vector's own
    // pointer, which would keep the compiler from vectorising the copy.
    std::uint8_t* bytes = blk.cell_bytes.data();
    for (std::size_t q = 0; q < cells.size(); ++q) bytes[q] = static_cast<std::uint8_t>(cells[q]);
    // Raw features off the check features hold cell 0.
    std::vector<std::uint8_t> checked(blk.n_raw, 0);
    for (FeatureId f : feats) checked[f.value] = 1;
    for (std::size_t r = 0; r < blk.n_raw; ++r)
        if (!checked[r]) std::fill_n(blk.x_by_raw.data() + r * n, n, 0u);
    const bool permutes = cpu_has_avx512_vbmi();
    const bool dword_permutes = cpu_has_avx512f();
    alignas(64) std::uint8_t table[256];
    // Features in order, so that where two write one axis the later wins,
    // as it does point by point.
    for (std::size_t j = 0; j < feats.size(); ++j) {
        const Feature& t = features_[j];
        const std::uint32_t* c = cells.data() + j * n;
        std::copy_n(c, n, blk.x_by_raw.data() + std::size_t{feats[j].value} * n);
        const std::size_t width = t.axes.size();
        for (std::size_t k = 0; k < width; ++k) {
            std::uint8_t* col = blk.columns.data[t.axes[k]].data();
            const std::uint8_t* b = t.bins.data() + k;
            if (permutes && t.cells <= 256) {
                // Every cell is below 256: its byte is the cell.
                std::fill(table, table + 256, std::uint8_t{0});
                for (std::uint32_t q = 0; q < t.cells; ++q) table[q] = b[std::size_t{q} * width];
                byte_lookups(table, blk.cell_bytes.data() + j * n, n, col);
                continue;
            }
            if (dword_permutes && t.cells <= 64) {
                dword_lookups(b, width, t.cells, c, n, col);
                continue;
            }
            for (std::size_t i = 0; i < n; ++i) col[i] = b[std::size_t{c[i]} * width];
        }
    }
    blk.by_columns = true;
    blk.rows_pending = true;
    return true;
}

void PointBlock::fill_rows() const {
    // Within the room size_point_block reserved: no allocation.
    x.resize(n * n_raw);
    bins.resize(n * n_axes);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t r = 0; r < n_raw; ++r) x[i * n_raw + r] = x_by_raw[r * n + i];
    for (std::size_t a = 0; a < n_axes; ++a) {
        const std::uint8_t* col = columns.data[a].data();
        for (std::size_t i = 0; i < n; ++i) bins[i * n_axes + a] = col[i];
    }
    rows_pending = false;
}

Status size_point_block(const MergedGrids& grids, std::size_t n, PointBlock& blk) {
    blk.n = n;
    blk.by_columns = false;
    blk.rows_pending = false;
    blk.n_raw = grids.size();
    blk.n_axes = grids.n_model_axes;
    return catch_allocation("check point block", [&]() -> Status {
        // The row copies get their room here and are filled when first
        // wanted: a block written by columns seldom needs them.
        blk.x.clear();
        blk.x.reserve(n * blk.n_raw);
        blk.bins.clear();
        blk.bins.reserve(n * blk.n_axes);
        // Every entry is written when the block is filled, by either writer.
        blk.x_by_raw.resize(n * blk.n_raw);
        blk.columns.data.resize(blk.n_axes);
        for (auto& col : blk.columns.data) col.resize(n);
        blk.columns.n_rows = static_cast<std::uint32_t>(n);
        blk.value.assign(n, 0.0);
        return {};
    });
}

namespace {

// Points per pass over the trees: the block's accumulators and leaf indices
// stay in the first-level cache.
constexpr std::size_t kTreePass = 2048;

// Consecutive trees the AVX2 kernels add in one pass.
constexpr std::size_t kTreeGroup = 4;

// One byte-axis tree as the point kernel reads it.
struct PointTree {
    const std::uint8_t* feat;
    const std::uint8_t* bin_le;
    unsigned missing;
    unsigned depth;
    double alpha;
    const float* leaves;  // 2^depth leaves (8 readable when depth <= 3)
};

// Level l's bit of points [i, n) one at a time: the rows after the last
// full vector step of either level kernel below.
inline void level_bits_tail(const std::uint8_t* c, std::size_t i, std::size_t n, std::uint8_t th, bool miss,
                            unsigned l, std::uint8_t* idx) {
    for (; i < n; ++i) {
        const std::uint8_t b = c[i];
        const auto v = static_cast<std::uint8_t>(((static_cast<std::uint8_t>(b - 1) < th) | ((b == 0) & miss)) << l);
        idx[i] = l == 0 ? v : static_cast<std::uint8_t>(idx[i] | v);
    }
}

// Level l's bit of points [0, n) of column c, whole vector steps only:
// bins 1..=t pass the level's test, bin 0 takes its missing bit (the test of
// the tile kernels). Returns the points done; level_bits_tail does the rest.
[[gnu::target("avx2")]] std::size_t level_bits_avx2(const std::uint8_t* __restrict c, std::size_t n, std::uint8_t th,
                                                    bool miss, unsigned l, std::uint8_t* idx) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi8(1);
    const __m256i tv = _mm256_set1_epi8(static_cast<char>(th));
    const __m256i bit = _mm256_set1_epi8(static_cast<char>(1u << l));
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + i));
        // (b - 1) < t as unsigned bytes: t - (b - 1) saturates to zero otherwise.
        const __m256i below = _mm256_subs_epu8(tv, _mm256_sub_epi8(b, one));
        __m256i pass = _mm256_xor_si256(_mm256_cmpeq_epi8(below, zero), _mm256_set1_epi8(-1));
        if (miss) pass = _mm256_or_si256(pass, _mm256_cmpeq_epi8(b, zero));
        const __m256i add = _mm256_and_si256(pass, bit);
        __m256i* out = reinterpret_cast<__m256i*>(idx + i);
        _mm256_storeu_si256(out, l == 0 ? add : _mm256_or_si256(_mm256_loadu_si256(out), add));
    }
    return i;
}

// Which of 64 points pass a level's test: bins 1..=t (as level_bits_avx2
// finds them), and bin 0 where `miss` has the points' bits set.
[[gnu::target("avx2,avx512f,avx512bw"), gnu::always_inline]] inline __mmask64 level_pass(__m512i b, __m512i tv,
                                                                                         __mmask64 miss) {
    const __m512i below = _mm512_subs_epu8(tv, _mm512_sub_epi8(b, _mm512_set1_epi8(1)));
    return _mm512_test_epi8_mask(below, below) | (_mm512_testn_epi8_mask(b, b) & miss);
}

// level_bits_avx2 64 points per step, the level tests in mask registers.
[[gnu::target("avx2,avx512f,avx512bw")]] std::size_t level_bits_avx512(const std::uint8_t* __restrict c, std::size_t n,
                                                                      std::uint8_t th, bool miss, unsigned l,
                                                                      std::uint8_t* idx) {
    const __m512i tv = _mm512_set1_epi8(static_cast<char>(th));
    const __m512i bit = _mm512_set1_epi8(static_cast<char>(1u << l));
    const __mmask64 missing = miss ? ~__mmask64{0} : 0;
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512i add = _mm512_maskz_mov_epi8(level_pass(_mm512_loadu_si512(c + i), tv, missing), bit);
        std::uint8_t* out = idx + i;
        _mm512_storeu_si512(out, l == 0 ? add : _mm512_or_si512(_mm512_loadu_si512(out), add));
    }
    return i;
}

// The leaf index of points [lo, lo + n) of one tree, level l adding bit l,
// each level's vector steps by LevelBits (one of the two above).
template <auto LevelBits>
void leaf_indices(const PointTree& t, const BinnedMatrix& cols, std::size_t lo, std::size_t n, std::uint8_t* idx) {
    for (unsigned l = 0; l < t.depth; ++l) {
        const std::uint8_t* c = cols.data[t.feat[l]].data() + lo;
        const std::uint8_t th = t.bin_le[l];
        const bool miss = (t.missing >> l) & 1u;
        level_bits_tail(c, LevelBits(c, n, th, miss, l, idx), n, th, miss, l, idx);
    }
    if (t.depth == 0) std::fill(idx, idx + n, std::uint8_t{0});
}

// The leaf index of points [lo, lo + n) of a tree of Depth levels under
// AVX2, 32 points per step with every level in registers (the test of
// level_bits_avx2): one store a step instead of a load and a store per level.
template <unsigned Depth>
[[gnu::target("avx2")]] void leaf_indices_fused_avx2(const PointTree& t, const BinnedMatrix& cols, std::size_t lo,
                                                     std::size_t n, std::uint8_t* idx) {
    const std::uint8_t* c[Depth];
    __m256i tv[Depth], bit[Depth];
    bool miss[Depth];
    for (unsigned l = 0; l < Depth; ++l) {
        c[l] = cols.data[t.feat[l]].data() + lo;
        tv[l] = _mm256_set1_epi8(static_cast<char>(t.bin_le[l]));
        bit[l] = _mm256_set1_epi8(static_cast<char>(1u << l));
        miss[l] = (t.missing >> l) & 1u;
    }
    const __m256i zero = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi8(1);
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256i v = zero;
        for (unsigned l = 0; l < Depth; ++l) {
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c[l] + i));
            const __m256i below = _mm256_subs_epu8(tv[l], _mm256_sub_epi8(b, one));
            __m256i pass = _mm256_andnot_si256(_mm256_cmpeq_epi8(below, zero), bit[l]);
            if (miss[l]) pass = _mm256_or_si256(pass, _mm256_and_si256(_mm256_cmpeq_epi8(b, zero), bit[l]));
            v = _mm256_or_si256(v, pass);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(idx + i), v);
    }
    for (unsigned l = 0; l < Depth; ++l) level_bits_tail(c[l], i, n, t.bin_le[l], miss[l], l, idx);
}

// Calls fused(std::integral_constant<unsigned, D>{}) for a tree of D = 1 to 8
// levels, the depths the fused kernels are made for; false (nothing called)
// for any other depth.
template <class F>
bool with_fused_depth(unsigned depth, F&& fused) {
    switch (depth) {
        case 1: fused(std::integral_constant<unsigned, 1>{}); return true;
        case 2: fused(std::integral_constant<unsigned, 2>{}); return true;
        case 3: fused(std::integral_constant<unsigned, 3>{}); return true;
        case 4: fused(std::integral_constant<unsigned, 4>{}); return true;
        case 5: fused(std::integral_constant<unsigned, 5>{}); return true;
        case 6: fused(std::integral_constant<unsigned, 6>{}); return true;
        case 7: fused(std::integral_constant<unsigned, 7>{}); return true;
        case 8: fused(std::integral_constant<unsigned, 8>{}); return true;
        default: return false;
    }
}

// Calls f(std::integral_constant<std::size_t, G>{}) for a group of G = 1 to
// kTreeGroup trees.
template <class F>
void with_group_size(std::size_t g, F&& f) {
    static_assert(kTreeGroup == 4);
    switch (g) {
        case 1: return f(std::integral_constant<std::size_t, 1>{});
        case 2: return f(std::integral_constant<std::size_t, 2>{});
        case 3: return f(std::integral_constant<std::size_t, 3>{});
        default: return f(std::integral_constant<std::size_t, 4>{});
    }
}

// leaf_indices under AVX2: trees of 1 to 8 levels by leaf_indices_fused_avx2.
void leaf_indices_avx2(const PointTree& t, const BinnedMatrix& cols, std::size_t lo, std::size_t n,
                       std::uint8_t* idx) {
    const auto fused = [&](auto depth) { leaf_indices_fused_avx2<decltype(depth)::value>(t, cols, lo, n, idx); };
    if (!with_fused_depth(t.depth, fused)) leaf_indices<level_bits_avx2>(t, cols, lo, n, idx);
}

// The leaf index of points [lo, lo + n) of a tree of Depth levels, 64 points
// per step with every level in registers: each level's bit added under its
// test's mask (the bits are distinct, so adding is ORing), one store a step
// instead of a load and a store per level.
template <unsigned Depth>
[[gnu::target("avx2,avx512f,avx512bw")]] void leaf_indices_avx512(const PointTree& t, const BinnedMatrix& cols,
                                                                  std::size_t lo, std::size_t n, std::uint8_t* idx) {
    const std::uint8_t* col[Depth];
    __m512i th[Depth];
    __mmask64 miss[Depth];
    for (unsigned l = 0; l < Depth; ++l) {
        col[l] = cols.data[t.feat[l]].data() + lo;
        th[l] = _mm512_set1_epi8(static_cast<char>(t.bin_le[l]));
        miss[l] = (t.missing >> l) & 1u ? ~__mmask64{0} : 0;
    }
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        __m512i v = _mm512_setzero_si512();
#pragma GCC unroll 8
        for (unsigned l = 0; l < Depth; ++l) {
            const __mmask64 pass = level_pass(_mm512_loadu_si512(col[l] + i), th[l], miss[l]);
            v = _mm512_mask_add_epi8(v, pass, v, _mm512_set1_epi8(static_cast<char>(1u << l)));
        }
        _mm512_storeu_si512(idx + i, v);
    }
    for (unsigned l = 0; l < Depth; ++l)
        level_bits_tail(col[l], i, n, t.bin_le[l], (t.missing >> l) & 1u, l, idx);
}

// leaf_indices under AVX-512: trees of 1 to 8 levels by leaf_indices_avx512.
void leaf_indices_wide(const PointTree& t, const BinnedMatrix& cols, std::size_t lo, std::size_t n,
                       std::uint8_t* idx) {
    const auto fused = [&](auto depth) { leaf_indices_avx512<decltype(depth)::value>(t, cols, lo, n, idx); };
    if (!with_fused_depth(t.depth, fused)) leaf_indices<level_bits_avx512>(t, cols, lo, n, idx);
}

// acc[i] += leaf[idx[i]] * alpha for G consecutive trees of at most three
// levels, in model order, eight points a step: each tree's leaves sit in one
// register and are picked by a permute, the product of the two 32-bit values
// taken in 64 bits (exact) and one rounded addition per tree, as the tile
// kernels do; one load and one store of the sums per step instead of G.
template <std::size_t G>
[[gnu::target("avx2")]] void add_leaves_avx2(const PointTree* t, const std::uint8_t (*idx)[kTreePass], std::size_t n,
                                             double* __restrict acc) {
    __m256 table[G];
    __m256d alpha[G];
    for (std::size_t g = 0; g < G; ++g) {
        table[g] = _mm256_loadu_ps(t[g].leaves);
        alpha[g] = _mm256_set1_pd(t[g].alpha);
    }
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256d lo = _mm256_loadu_pd(acc + i), hi = _mm256_loadu_pd(acc + i + 4);
        for (std::size_t g = 0; g < G; ++g) {
            const __m256i k = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(idx[g] + i)));
            const __m256 leaf = _mm256_permutevar8x32_ps(table[g], k);
            lo = _mm256_add_pd(lo, _mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(leaf)), alpha[g]));
            hi = _mm256_add_pd(hi, _mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(leaf, 1)), alpha[g]));
        }
        _mm256_storeu_pd(acc + i, lo);
        _mm256_storeu_pd(acc + i + 4, hi);
    }
    for (; i < n; ++i)
        for (std::size_t g = 0; g < G; ++g) acc[i] += static_cast<double>(t[g].leaves[idx[g][i]]) * t[g].alpha;
}

// A tree's weighted leaves, leaf * alpha for each of its 2^depth leaves:
// the product of two 32-bit values, exact in 64 bits, that the vector
// kernels form point by point.
void weighted_leaves(const PointTree& t, double* out) {
    const std::size_t leaves = std::size_t{1} << t.depth;
    for (std::size_t k = 0; k < leaves; ++k) out[k] = static_cast<double>(t.leaves[k]) * t.alpha;
}

// The weighted leaves of four points by scalar loads, their leaf indices
// read in one load (the load ports, not the arithmetic, bound this kernel).
[[gnu::target("avx2"), gnu::always_inline]] inline __m256d four_products(const double* products,
                                                                         const std::uint8_t* idx) {
    std::uint32_t k;
    std::memcpy(&k, idx, sizeof k);
    const __m128d a = _mm_loadh_pd(_mm_load_sd(products + (k & 0xFF)), products + ((k >> 8) & 0xFF));
    const __m128d b = _mm_loadh_pd(_mm_load_sd(products + ((k >> 16) & 0xFF)), products + (k >> 24));
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(a), b, 1);
}


// add_leaves_avx2 for G consecutive trees of four to eight levels, from
// their weighted leaves by scalar loads (on cores whose gathers are slow one
// gather of eight leaves costs more than eight loads): the same values added
// in the same order.
template <std::size_t G>
[[gnu::target("avx2")]] void add_leaf_products(const double (*products)[256], const std::uint8_t (*idx)[kTreePass],
                                               std::size_t n, double* __restrict acc) {
    // Eight points a step, in two sums whose additions do not wait on each other.
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256d lo = _mm256_loadu_pd(acc + i), hi = _mm256_loadu_pd(acc + i + 4);
        for (std::size_t g = 0; g < G; ++g) {
            lo = _mm256_add_pd(lo, four_products(products[g], idx[g] + i));
            hi = _mm256_add_pd(hi, four_products(products[g], idx[g] + i + 4));
        }
        _mm256_storeu_pd(acc + i, lo);
        _mm256_storeu_pd(acc + i + 4, hi);
    }
    for (; i < n; ++i)
        for (std::size_t g = 0; g < G; ++g) acc[i] += products[g][idx[g][i]];
}

// add_leaves_avx2 for trees of depth 6 and less, 16 points per step: the
// leaves sit in registers and are picked by permutes instead of gathers.
[[gnu::target("avx2,avx512f,avx512dq,avx512bw,avx512vl")]] void add_leaves_avx512(const PointTree& t,
                                                                                 const std::uint8_t* idx,
                                                                                 std::size_t n, double* __restrict acc) {
    // Four 16-leaf parts, the ones past the tree's leaves zero (never read).
    const std::size_t leaves = std::size_t{1} << t.depth;
    __mmask16 mask[4];
    for (std::size_t q = 0; q < 4; ++q) {
        const std::size_t from = 16 * q;
        const std::size_t have = from >= leaves ? 0 : std::min<std::size_t>(16, leaves - from);
        mask[q] = static_cast<__mmask16>((1u << have) - 1u);
    }
    const __m512 t0 = _mm512_maskz_loadu_ps(mask[0], t.leaves);
    const __m512 t1 = _mm512_maskz_loadu_ps(mask[1], t.leaves + std::min<std::size_t>(16, leaves));
    const __m512 t2 = _mm512_maskz_loadu_ps(mask[2], t.leaves + std::min<std::size_t>(32, leaves));
    const __m512 t3 = _mm512_maskz_loadu_ps(mask[3], t.leaves + std::min<std::size_t>(48, leaves));
    const __m512d alpha = _mm512_set1_pd(t.alpha);
    const __m512i bit5 = _mm512_set1_epi32(32);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512i k =
            _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(idx + i)));
        __m512 leaf;
        if (leaves <= 16) {
            leaf = _mm512_maskz_permutexvar_ps(0xFFFF, k, t0);
        } else {
            const __m512 low = _mm512_permutex2var_ps(t0, k, t1);
            const __m512 high = _mm512_permutex2var_ps(t2, k, t3);
            leaf = _mm512_mask_blend_ps(_mm512_test_epi32_mask(k, bit5), low, high);
        }
        // (The zero-masked forms say the same as the plain ones without
        // leaving an undefined source for the compiler to warn about.)
        const __m512d lo =
            _mm512_mul_pd(_mm512_maskz_cvtps_pd(0xFF, _mm512_maskz_extractf32x8_ps(0xFF, leaf, 0)), alpha);
        const __m512d hi =
            _mm512_mul_pd(_mm512_maskz_cvtps_pd(0xFF, _mm512_maskz_extractf32x8_ps(0xFF, leaf, 1)), alpha);
        _mm512_storeu_pd(acc + i, _mm512_add_pd(_mm512_loadu_pd(acc + i), lo));
        _mm512_storeu_pd(acc + i + 8, _mm512_add_pd(_mm512_loadu_pd(acc + i + 8), hi));
    }
    for (; i < n; ++i) acc[i] += static_cast<double>(t.leaves[idx[i]]) * t.alpha;
}

// add_leaves for trees of depth 4 and less, eight points per step from the
// tree's weighted leaves: leaf * alpha taken once per tree is the product
// each point would take (two 32-bit values multiply exactly in 64 bits).
[[gnu::target("avx512f")]] void add_products_avx512(const double* products, const std::uint8_t* idx, std::size_t n,
                                                    double* __restrict acc) {
    const __m512d low = _mm512_loadu_pd(products), high = _mm512_loadu_pd(products + 8);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m512i k = _mm512_maskz_cvtepu8_epi64(0xFF, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(idx + i)));
        _mm512_storeu_pd(acc + i, _mm512_add_pd(_mm512_loadu_pd(acc + i), _mm512_permutex2var_pd(low, k, high)));
    }
    for (; i < n; ++i) acc[i] += products[idx[i]];
}

// The weighted leaves of one tree at sixteen points, as the one-tree kernels
// above read them: from its weighted leaves (depth 4 and less, `products`)
// or its leaves times alpha (depth 5 and 6).
struct LeafSource {
    const PointTree* tree;
    const double* products;  // null for the leaves times alpha
};

template <bool Products>
struct LeafLanes;

template <>
struct LeafLanes<true> {
    __m512d low, high;
    [[gnu::target("avx512f")]] explicit LeafLanes(const LeafSource& s)
        : low(_mm512_loadu_pd(s.products)), high(_mm512_loadu_pd(s.products + 8)) {}
    [[gnu::target("avx512f")]] void read(const std::uint8_t* idx, __m512d& lo, __m512d& hi) const {
        const __m512i k0 = _mm512_maskz_cvtepu8_epi64(0xFF, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(idx)));
        const __m512i k1 =
            _mm512_maskz_cvtepu8_epi64(0xFF, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(idx + 8)));
        lo = _mm512_permutex2var_pd(low, k0, high);
        hi = _mm512_permutex2var_pd(low, k1, high);
    }
};

template <>
struct LeafLanes<false> {
    __m512 t0, t1, t2, t3;
    __m512d alpha;
    [[gnu::target("avx2,avx512f,avx512dq,avx512bw,avx512vl")]] explicit LeafLanes(const LeafSource& s) {
        // Four 16-leaf parts, the ones past the tree's leaves zero (never read).
        const PointTree& t = *s.tree;
        const std::size_t leaves = std::size_t{1} << t.depth;
        __m512 part[4];
        for (std::size_t q = 0; q < 4; ++q) {
            const std::size_t from = std::min<std::size_t>(16 * q, leaves);
            const std::size_t have = std::min<std::size_t>(16, leaves - from);
            part[q] = _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << have) - 1u), t.leaves + from);
        }
        t0 = part[0], t1 = part[1], t2 = part[2], t3 = part[3];
        alpha = _mm512_set1_pd(t.alpha);
    }
    [[gnu::target("avx2,avx512f,avx512dq,avx512bw,avx512vl")]] void read(const std::uint8_t* idx, __m512d& lo,
                                                                        __m512d& hi) const {
        const __m512i k = _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(idx)));
        const __m512 low = _mm512_permutex2var_ps(t0, k, t1);
        const __m512 high = _mm512_permutex2var_ps(t2, k, t3);
        const __m512 leaf = _mm512_mask_blend_ps(_mm512_test_epi32_mask(k, _mm512_set1_epi32(32)), low, high);
        lo = _mm512_mul_pd(_mm512_maskz_cvtps_pd(0xFF, _mm512_maskz_extractf32x8_ps(0xFF, leaf, 0)), alpha);
        hi = _mm512_mul_pd(_mm512_maskz_cvtps_pd(0xFF, _mm512_maskz_extractf32x8_ps(0xFF, leaf, 1)), alpha);
    }
};

inline double leaf_value(const LeafSource& s, std::uint8_t k) {
    return s.products ? s.products[k] : static_cast<double>(s.tree->leaves[k]) * s.tree->alpha;
}

// Two consecutive trees added to the accumulators in one pass, sixteen
// points a step: each point adds the first tree's weighted leaf, then the
// second's, as two passes of the one-tree kernels would, with one load and
// one store of the accumulators instead of two.
template <bool P, bool Q>
[[gnu::target("avx2,avx512f,avx512dq,avx512bw,avx512vl")]] void add_leaf_pair_avx512(
    const LeafSource& a, const LeafSource& b, const std::uint8_t* ia, const std::uint8_t* ib, std::size_t n,
    double* __restrict acc) {
    const LeafLanes<P> la(a);
    const LeafLanes<Q> lb(b);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m512d alo, ahi, blo, bhi;
        la.read(ia + i, alo, ahi);
        lb.read(ib + i, blo, bhi);
        _mm512_storeu_pd(acc + i, _mm512_add_pd(_mm512_add_pd(_mm512_loadu_pd(acc + i), alo), blo));
        _mm512_storeu_pd(acc + i + 8, _mm512_add_pd(_mm512_add_pd(_mm512_loadu_pd(acc + i + 8), ahi), bhi));
    }
    for (; i < n; ++i) {
        acc[i] += leaf_value(a, ia[i]);
        acc[i] += leaf_value(b, ib[i]);
    }
}

void add_leaf_pair(const LeafSource& a, const LeafSource& b, const std::uint8_t* ia, const std::uint8_t* ib,
                   std::size_t n, double* acc) {
    const bool p = a.products != nullptr, q = b.products != nullptr;
    if (p && q) return add_leaf_pair_avx512<true, true>(a, b, ia, ib, n, acc);
    if (p) return add_leaf_pair_avx512<true, false>(a, b, ia, ib, n, acc);
    if (q) return add_leaf_pair_avx512<false, true>(a, b, ia, ib, n, acc);
    return add_leaf_pair_avx512<false, false>(a, b, ia, ib, n, acc);
}

// Off while the 256-bit kernels are asked for (cpu_has_avx512f says no).
bool cpu_has_avx512() {
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                            __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
    return has && cpu_has_avx512f();
}

// The byte-axis trees of the bank in model order; an arena tree of depth
// 3 or less gets its leaves copied to 8 slots of `padded` so that one vector
// load reads them. Empty when the bank has wide trees.
std::vector<PointTree> point_trees(const ScoringBank& bank, std::vector<float>& padded) {
    std::vector<PointTree> out;
    if (const auto* p = std::get_if<PackedForm>(&bank.trees)) {
        for (const PackedTree& r : p->trees)
            out.push_back({r.feat, r.bin_le, r.missing_mask, r.depth, static_cast<double>(r.alpha), r.leaves});
    } else if (const auto* a = std::get_if<ArenaForm>(&bank.trees)) {
        std::size_t shallow = 0;
        for (const ArenaTree& r : a->trees) shallow += r.depth <= 3;
        padded.assign(8 * shallow, 0.0f);
        std::size_t at = 0;
        for (const ArenaTree& r : a->trees) {
            const float* leaves = a->leaves.data() + r.leaf_offset;
            if (r.depth <= 3) {
                std::copy_n(leaves, std::size_t{1} << r.depth, padded.data() + at);
                leaves = padded.data() + at;
                at += 8;
            }
            out.push_back({r.feat, r.bin_le, r.missing_mask, r.depth, static_cast<double>(r.alpha), leaves});
        }
    }
    return out;
}

// Level l's bit at bin b, as the leaf index kernels test it.
inline std::uint8_t level_bit(std::uint8_t b, std::uint8_t th, bool miss, unsigned l) {
    return static_cast<std::uint8_t>(((static_cast<std::uint8_t>(b - 1) < th) | ((b == 0) & miss)) << l);
}

// One lookup's bits ORed into the leaf indices of points [0, whole) (whole a
// multiple of 64), or written over them with `fixed` (the first lookup):
// the lookup's table held in registers across the points. Parts as in
// CellLeafTables::Lookup.
template <unsigned Parts>
[[gnu::target("avx2,avx512f,avx512bw,avx512vbmi")]] void or_lookup_bits(const std::uint8_t* t, const std::uint8_t* cells,
                                                                       std::size_t whole, bool first, __m512i fixed,
                                                                       std::uint8_t* idx) {
    const __m512i t0 = _mm512_loadu_si512(t), t1 = _mm512_loadu_si512(t + 64);
    const __m512i t2 = _mm512_loadu_si512(t + 128), t3 = _mm512_loadu_si512(t + 192);
    for (std::size_t i = 0; i < whole; i += 64) {
        const __m512i c = _mm512_loadu_si512(cells + i);
        __m512i bits;
        if constexpr (Parts == 1) {
            bits = _mm512_maskz_permutexvar_epi8(~__mmask64{0}, c, t0);
        } else {
            // Each two parts are read by the low seven bits; bit 7 picks the pair.
            bits = _mm512_permutex2var_epi8(t0, c, t1);
            if constexpr (Parts == 4)
                bits = _mm512_mask_blend_epi8(_mm512_movepi8_mask(c), bits, _mm512_permutex2var_epi8(t2, c, t3));
        }
        const __m512i base = first ? fixed : _mm512_loadu_si512(idx + i);
        _mm512_storeu_si512(idx + i, _mm512_or_si512(base, bits));
    }
}

// The leaf index of points [lo, lo + n) of one tree from its cell tables:
// lookup by lookup over the points (the bits of the levels are ORed, in any
// order the same index).
[[gnu::target("avx2,avx512f,avx512bw,avx512vbmi")]] void leaf_indices_cells(const CellLeafTables& ct,
                                                                           const CellLeafTables::Tree& tree,
                                                                           const PointBlock& blk, std::size_t lo,
                                                                           std::size_t n, std::uint8_t* idx) {
    const CellLeafTables::Lookup* lookups = ct.lookups.data() + tree.first;
    const __m512i fixed = _mm512_set1_epi8(static_cast<char>(tree.fixed));
    const std::size_t whole = n / 64 * 64;
    if (tree.count == 0)
        for (std::size_t i = 0; i < whole; i += 64) _mm512_storeu_si512(idx + i, fixed);
    for (std::uint32_t k = 0; k < tree.count; ++k) {
        const CellLeafTables::Lookup& L = lookups[k];
        const std::uint8_t* cells = blk.cell_bytes.data() + L.feature * blk.n + lo;
        const std::uint8_t* t = ct.tables.data() + L.table;
        if (L.parts == 1) or_lookup_bits<1>(t, cells, whole, k == 0, fixed, idx);
        else if (L.parts == 2) or_lookup_bits<2>(t, cells, whole, k == 0, fixed, idx);
        else or_lookup_bits<4>(t, cells, whole, k == 0, fixed, idx);
    }
    for (std::size_t i = whole; i < n; ++i) {
        std::uint8_t v = tree.fixed;
        for (std::uint32_t k = 0; k < tree.count; ++k)
            v |= ct.tables[lookups[k].table + blk.cell_bytes[lookups[k].feature * blk.n + lo + i]];
        idx[i] = v;
    }
}

// Adds every tree, in model order, to the block's accumulators under AVX2;
// false (nothing added) when the bank is not one the kernel takes.
[[gnu::target("avx2")]] bool add_trees_avx2(const ScoringBank& bank, const PointBlock& blk, std::span<double> acc,
                                            const CellLeafTables* cells) {
    if (!bank.regular || bank.form() == ScoringForm::Wide || bank.axis_limit > blk.columns.data.size()) return false;
    for (const auto& col : blk.columns.data)
        if (col.size() < acc.size()) return false;
    std::vector<float> padded;
    const std::vector<PointTree> trees = point_trees(bank, padded);
    alignas(64) std::uint8_t idx[kTreeGroup][kTreePass];
    alignas(64) double group_products[kTreeGroup][256];
    const bool wide = cpu_has_avx512();
    // The weighted leaves of every tree of depth 4 and less, 16 slots a tree.
    std::vector<double> products(wide ? 16 * trees.size() : 0, 0.0);
    for (std::size_t ti = 0; ti < trees.size() && wide; ++ti)
        if (trees[ti].depth <= 4) weighted_leaves(trees[ti], products.data() + 16 * ti);
    const bool by_cells = cells && blk.by_columns && cells->trees.size() == trees.size() &&
                          blk.cell_bytes.size() == blk.n * cells->n_features && cpu_has_avx512_vbmi();
    auto indices = [&](std::size_t ti, std::size_t lo, std::size_t n, std::uint8_t* out) {
        if (by_cells && cells->trees[ti].by_cells)
            leaf_indices_cells(*cells, cells->trees[ti], blk, lo, n, out);
        else if (wide)
            leaf_indices_wide(trees[ti], blk.columns, lo, n, out);
        else
            leaf_indices_avx2(trees[ti], blk.columns, lo, n, out);
    };
    // Trees of depth 6 and less go two at a time under the wide kernels.
    auto source = [&](std::size_t ti) {
        return LeafSource{&trees[ti], trees[ti].depth <= 4 ? products.data() + 16 * ti : nullptr};
    };
    auto pairs = [&](std::size_t ti) { return wide && ti + 1 < trees.size() && trees[ti].depth <= 6 && trees[ti + 1].depth <= 6; };
    // Without them (and under them, trees of seven and eight levels), runs of
    // up to kTreeGroup trees of at most three levels, or of four to eight, go
    // together; returns the trees added.
    auto grouped = [&](std::size_t ti) { return !wide || trees[ti].depth > 6; };
    auto shallow = [&](std::size_t ti) { return trees[ti].depth <= 3; };
    auto add_group = [&](std::size_t ti, std::size_t lo, std::size_t n) {
        std::size_t g = 0;
        for (; g < kTreeGroup && ti + g < trees.size() && grouped(ti + g) && shallow(ti + g) == shallow(ti); ++g) {
            indices(ti + g, lo, n, idx[g]);
            if (!shallow(ti)) weighted_leaves(trees[ti + g], group_products[g]);
        }
        with_group_size(g, [&](auto size) {
            constexpr std::size_t G = decltype(size)::value;
            if (shallow(ti)) add_leaves_avx2<G>(trees.data() + ti, idx, n, acc.data() + lo);
            else add_leaf_products<G>(group_products, idx, n, acc.data() + lo);
        });
        return g;
    };
    for (std::size_t lo = 0; lo < acc.size(); lo += kTreePass) {
        const std::size_t n = std::min(kTreePass, acc.size() - lo);
        for (std::size_t ti = 0; ti < trees.size(); ++ti) {
            const PointTree& t = trees[ti];
            if (grouped(ti)) {
                ti += add_group(ti, lo, n) - 1;
                continue;
            }
            indices(ti, lo, n, idx[0]);
            if (pairs(ti)) {
                indices(ti + 1, lo, n, idx[1]);
                add_leaf_pair(source(ti), source(ti + 1), idx[0], idx[1], n, acc.data() + lo);
                ++ti;
            } else if (wide && t.depth <= 4) {
                add_products_avx512(products.data() + 16 * ti, idx[0], n, acc.data() + lo);
            } else {
                add_leaves_avx512(t, idx[0], n, acc.data() + lo);
            }
        }
    }
    return true;
}

// The trees at every point of the block, added to acc: the AVX2 kernel when
// the CPU has it, else the tile kernels (same sums, same order).
bool add_trees_at_points(const ScoringBank& bank, const PointBlock& blk, std::span<double> acc,
                         const CellLeafTables* cells) {
    if (cpu_has_avx2() && add_trees_avx2(bank, blk, acc, cells)) return true;
    return simd::add_trees_range(bank, blk.columns, 0, acc);
}

}  // namespace

CellLeafTables PointWriter::leaf_tables(const ScoringBank& bank) const {
    CellLeafTables out;
    if (!tabled_) return out;
    out.n_features = features_.size();
    std::vector<float> padded;
    const std::vector<PointTree> trees = point_trees(bank, padded);
    // The feature (and its slot) whose cells write each axis: the last one,
    // as points are written.
    constexpr std::uint32_t kNone = ~std::uint32_t{0};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writer_of(256, {kNone, 0});
    for (std::size_t j = 0; j < features_.size(); ++j)
        for (std::size_t k = 0; k < features_[j].axes.size(); ++k)
            if (features_[j].axes[k] < writer_of.size())
                writer_of[features_[j].axes[k]] = {static_cast<std::uint32_t>(j), static_cast<std::uint32_t>(k)};
    for (const PointTree& t : trees) {
        CellLeafTables::Tree tree;
        tree.by_cells = true;
        tree.first = static_cast<std::uint32_t>(out.lookups.size());
        for (unsigned l = 0; l < t.depth && tree.by_cells; ++l) {
            const bool miss = (t.missing >> l) & 1u;
            const auto [j, k] = writer_of[t.feat[l]];
            if (j == kNone) {
                tree.fixed |= level_bit(0, t.bin_le[l], miss, l);
                continue;
            }
            const Feature& f = features_[j];
            if (f.cells > 256) {
                tree.by_cells = false;
                break;
            }
            std::uint32_t at = tree.first;
            while (at < out.lookups.size() && out.lookups[at].feature != j) ++at;
            if (at == out.lookups.size()) {
                const std::uint8_t parts = f.cells <= 64 ? 1 : f.cells <= 128 ? 2 : 4;
                out.lookups.push_back({j, static_cast<std::uint32_t>(out.tables.size()), parts});
                out.tables.resize(out.tables.size() + 256, 0);
            }
            std::uint8_t* table = out.tables.data() + out.lookups[at].table;
            const std::size_t width = f.axes.size();
            for (std::uint32_t c = 0; c < f.cells; ++c)
                table[c] |= level_bit(f.bins[c * width + k], t.bin_le[l], miss, l);
        }
        tree.count = static_cast<std::uint32_t>(out.lookups.size()) - tree.first;
        if (!tree.by_cells) {
            out.lookups.resize(tree.first);
            tree = CellLeafTables::Tree{};
        }
        out.trees.push_back(tree);
    }
    return out;
}

Status ensemble_values(const Model& model, const ScoringBank& scorer, EnsembleStart start, PointBlock& blk,
                       const CellLeafTables* cells) {
    std::vector<double>& acc = blk.value;
    const bool at_intercept = start == EnsembleStart::AtIntercept;
    std::vector<double> delta;
    if (model.correction) {
        QM_TRY_ASSIGN(delta, try_alloc<double>(blk.n, "check correction deltas", 0.0));
        for (std::size_t i = 0; i < blk.n; ++i) {
            QM_TRY_ASSIGN(delta[i], model.correction_delta(blk.bins_of(i)));
        }
    }
    for (std::size_t i = 0; i < blk.n; ++i)
        acc[i] = at_intercept ? static_cast<double>(model.f0) : (delta.empty() ? 0.0 : delta[i]);
    if (!add_trees_at_points(scorer, blk, acc, cells)) {
        // Trees the tile kernels cannot take are looked up one point at a time.
        for (std::size_t i = 0; i < blk.n; ++i)
            for (const auto& [alpha, tree] : model.trees) {
                QM_TRY_ASSIGN(const float leaf, tree.lookup(blk.bins_of(i)));
                acc[i] = acc[i] + static_cast<double>(leaf) * static_cast<double>(alpha);
            }
    }
    if (at_intercept && !delta.empty())
        for (std::size_t i = 0; i < blk.n; ++i) acc[i] = acc[i] + delta[i];
    return {};
}

}  // namespace quorvel

#include "bank.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "../util/cpu.hpp"
#include "../util/small_vec.hpp"

namespace quorvel {

namespace {

// "Not zero" in the pruning sense: different from zero, or NaN.
inline bool nonzero(double v) noexcept { return !(v == 0.0); }

}  // namespace

Result<double> EffectTable::eval(std::span<const std::uint32_t> x_cells) const {
    SmallVec<std::uint64_t, 8> coord;
    for (const AxisId& ax : axes) {
        std::uint32_t r = ax.raw.value;
        if (r >= x_cells.size()) return err_shape("x_cells missing raw feature {} for table eval", r);
        std::uint32_t c = x_cells[r];
        if (ax.band_of) {
            if (c >= ax.band_of->size()) return err_internal("effect-table merged cell outside its band map");
            c = (*ax.band_of)[c];
        }
        coord.push_back(c);
    }
    auto flat = tensor_flat_index(values.shape, coord.span());
    if (!flat) return err_internal("effect-table coordinate out of range");
    if (const auto* d = values.dense()) {
        if (*flat >= d->size()) return err_internal("effect-table coordinate out of range");
        return (*d)[static_cast<std::size_t>(*flat)];
    }
    return sparse_lookup(*values.sparse(), *flat);
}

Result<double> FactoredEffect::eval(std::span<const std::uint32_t> x_cells) const {
    SmallVec<std::uint32_t, 8> cells;
    for (const AxisId& ax : axes) {
        std::uint32_t r = ax.raw.value;
        if (r >= x_cells.size()) return err_shape("x_cells missing raw {} for factored eval", r);
        cells.push_back(x_cells[r]);
    }
    const std::size_t d = cells.size();
    double sum = 0.0;
    for (const FactoredBox& box : boxes) {
        std::size_t corner = 0;
        const std::size_t m = d < box.low.size() ? d : box.low.size();
        for (std::size_t k = 0; k < m; ++k) {
            if (cells[k] >= box.low[k].size()) return err_internal("factored eval cell escaped low mask");
            if (box.low[k][cells[k]]) corner |= std::size_t{1} << k;
        }
        if (corner >= box.p.size()) return err_internal("factored eval box index escaped the box's corner table");
        sum += box.p[corner];
    }
    return sum;
}

Status FactoredEffect::validate_shape() const {
    const std::size_t d = u.order();
    if (d < kFactoredMinOrder || d > kFactoredMaxOrder)
        return err_internal("a factored effect needs an order in {}..={}, got {}", kFactoredMinOrder,
                            kFactoredMaxOrder, d);
    if (axes.size() != d || per_axis_w.size() != d)
        return err_shape("factored effect {}: {} axes / {} weight vectors for order {}", feature_set_ids_text(u),
                         axes.size(), per_axis_w.size(), d);
    const std::size_t corners = std::size_t{1} << d;
    for (std::size_t b = 0; b < boxes.size(); ++b) {
        const FactoredBox& box = boxes[b];
        for (double v : box.p)
            if (!std::isfinite(v)) return err_invalid_input("factored effect {} box {}: nonfinite coefficient", u, b);
        if (box.p.size() != corners || box.low.size() != d)
            return err_shape("factored effect {} box {}: {} corners / {} masks, expected {} / {}",
                             feature_set_ids_text(u), b, box.p.size(), box.low.size(), corners, d);
        for (std::size_t k = 0; k < d; ++k)
            if (box.low[k].size() < axes[k].cells)
                return err_shape("factored effect {} box {} axis {}: mask of {} for {} merged cells",
                                 feature_set_ids_text(u), b, k, box.low[k].size(), axes[k].cells);
    }
    for (std::size_t k = 0; k < d; ++k) {
        const auto& w = per_axis_w[k];
        double sum = 0.0;
        bool ok = true;
        for (double v : w) {
            if (!std::isfinite(v) || v < 0.0) ok = false;
            sum += v;
        }
        if (!ok || !std::isfinite(sum) || !(sum > 0.0))
            return err_invalid_input("factored effect {} axis {}: invalid reference weights", u, k);
        if (w.size() < axes[k].cells)
            return err_shape("factored effect {} axis {}: {} weights for {} merged cells", feature_set_ids_text(u), k,
                             w.size(), axes[k].cells);
    }
    return {};
}

void inner_walk(std::span<const OverlapTable> tables, std::span<const double> a, std::span<const double> b,
                double x, std::size_t d, std::size_t i, std::size_t j, double& acc) {
    if (d >= tables.size()) return;
    const OverlapTable& m = tables[d];
    const std::size_t bit = std::size_t{1} << d;
    if (d + 1 < tables.size()) {
        if (double p = x * m[0]; nonzero(p)) inner_walk(tables, a, b, p, d + 1, i, j, acc);
        if (double p = x * m[1]; nonzero(p)) inner_walk(tables, a, b, p, d + 1, i, j + bit, acc);
        if (double p = x * m[2]; nonzero(p)) inner_walk(tables, a, b, p, d + 1, i + bit, j, acc);
        if (double p = x * m[3]; nonzero(p)) inner_walk(tables, a, b, p, d + 1, i + bit, j + bit, acc);
        return;
    }
    if (i < a.size()) {
        if (double p = x * m[0]; j < b.size() && nonzero(p)) acc += p * a[i] * b[j];
        if (double p = x * m[1]; nonzero(p) && j + bit < b.size()) acc += p * a[i] * b[j + bit];
    }
    if (i + bit < a.size()) {
        if (double p = x * m[2]; j < b.size() && nonzero(p)) acc += p * a[i + bit] * b[j];
        if (double p = x * m[3]; j + bit < b.size() && nonzero(p)) acc += p * a[i + bit] * b[j + bit];
    }
}

namespace {

// inner_walk for eight pairs (a, b_l) at once, lane l of every level's
// overlap entries and of b's coefficients read at offset `b2 + l` of rows
// of `stride`: each lane multiplies, prunes and adds exactly as inner_walk
// does for its pair, a pruned term leaving its lane's sum untouched.
struct PairLanes {
    std::size_t depth = 0;
    std::size_t stride = 0;
    const double* overlap = nullptr;  // entry e of level k at (k * 4 + e) * stride
    const double* a = nullptr;
    const double* b = nullptr;  // coefficient j at j * stride
};

// One level d of a walk of `depth` levels for the eight lanes: each of the
// four overlap entries scales x, lanes whose product is zero drop out, and
// `deeper(p, live, i, j)` walks the next level, or at the last level the
// product with a and b adds to acc. Constant arguments fold when the walk is
// unrolled.
template <class Deeper>
[[gnu::target("avx512f"), gnu::always_inline]] inline void walk_level(const PairLanes& L, std::size_t b2, __m512d x,
                                                                      __mmask8 live, std::size_t d, std::size_t depth,
                                                                      std::size_t i, std::size_t j, __m512d& acc,
                                                                      Deeper deeper) {
    const std::size_t bit = std::size_t{1} << d;
    const __m512d zero = _mm512_setzero_pd();
    const double* m = L.overlap + d * 4 * L.stride + b2;
    for (std::size_t e = 0; e < 4; ++e) {
        const std::size_t ie = i + (e & 2 ? bit : 0), je = j + (e & 1 ? bit : 0);
        const __m512d p = _mm512_mul_pd(x, _mm512_loadu_pd(m + e * L.stride));
        const __mmask8 nz = _mm512_mask_cmp_pd_mask(live, p, zero, _CMP_NEQ_UQ);
        if (!nz) continue;
        if (d + 1 < depth) {
            deeper(p, nz, ie, je);
        } else {
            const __m512d t =
                _mm512_mul_pd(_mm512_mul_pd(p, _mm512_set1_pd(L.a[ie])), _mm512_loadu_pd(L.b + je * L.stride + b2));
            acc = _mm512_mask_add_pd(acc, nz, acc, t);
        }
    }
}

// The walk from level d, its depth read at run time.
[[gnu::target("avx512f")]] void inner_walk_lanes(const PairLanes& L, std::size_t b2, __m512d x, __mmask8 live,
                                                 std::size_t d, std::size_t i, std::size_t j, __m512d& acc);

struct RuntimeLevel {
    const PairLanes& L;
    std::size_t b2, d;
    __m512d& acc;
    [[gnu::target("avx512f"), gnu::always_inline]] void operator()(__m512d p, __mmask8 live, std::size_t i,
                                                                   std::size_t j) const {
        inner_walk_lanes(L, b2, p, live, d + 1, i, j, acc);
    }
};

[[gnu::target("avx512f")]] void inner_walk_lanes(const PairLanes& L, std::size_t b2, __m512d x, __mmask8 live,
                                                 std::size_t d, std::size_t i, std::size_t j, __m512d& acc) {
    walk_level(L, b2, x, live, d, L.depth, i, j, acc, RuntimeLevel{L, b2, d, acc});
}

// The walk from level D of a walk of `Depth` levels known when compiled,
// the levels unrolled: the same products, tests and additions in the same
// order.
template <std::size_t D, std::size_t Depth>
struct UnrolledLevel {
    const PairLanes& L;
    std::size_t b2;
    __m512d& acc;
    [[gnu::target("avx512f"), gnu::always_inline]] void operator()(__m512d p, __mmask8 live, std::size_t i,
                                                                   std::size_t j) const {
        if constexpr (D < Depth)
            walk_level(L, b2, p, live, D, Depth, i, j, acc, UnrolledLevel<D + 1, Depth>{L, b2, acc});
    }
};

// Pairs (b1, b2) for b2 in [b1, n): inner[b2] = the pair's inner_walk sum.
// Depth 3 (the common order) is walked with its levels unrolled.
[[gnu::target("avx512f")]] void walk_row(const PairLanes& L, std::size_t b1, std::size_t n, double* inner) {
    for (std::size_t b2 = b1; b2 < n; b2 += 8) {
        const std::size_t lanes = std::min<std::size_t>(8, n - b2);
        const auto live = static_cast<__mmask8>((1u << lanes) - 1u);
        __m512d acc = _mm512_setzero_pd();
        if (L.depth == 3)
            UnrolledLevel<0, 3>{L, b2, acc}(_mm512_set1_pd(1.0), live, 0, 0);
        else
            inner_walk_lanes(L, b2, _mm512_set1_pd(1.0), live, 0, 0, 0, acc);
        _mm512_storeu_pd(inner + b2, acc);
    }
}

// The walk above four pairs at a time, for CPUs without AVX-512: a lane's
// live flag is all ones in a vector mask, and a pruned term leaves its
// lane's sum as it is (a blend, not an added zero).
template <class Deeper>
[[gnu::target("avx2"), gnu::always_inline]] inline void walk_level_avx2(const PairLanes& L, std::size_t b2, __m256d x,
                                                                        __m256d live, std::size_t d, std::size_t depth,
                                                                        std::size_t i, std::size_t j, __m256d& acc,
                                                                        Deeper deeper) {
    const std::size_t bit = std::size_t{1} << d;
    const double* m = L.overlap + d * 4 * L.stride + b2;
    for (std::size_t e = 0; e < 4; ++e) {
        const std::size_t ie = i + (e & 2 ? bit : 0), je = j + (e & 1 ? bit : 0);
        const __m256d p = _mm256_mul_pd(x, _mm256_loadu_pd(m + e * L.stride));
        const __m256d nz = _mm256_and_pd(live, _mm256_cmp_pd(p, _mm256_setzero_pd(), _CMP_NEQ_UQ));
        if (_mm256_testz_pd(nz, nz)) continue;
        if (d + 1 < depth) {
            deeper(p, nz, ie, je);
        } else {
            const __m256d t =
                _mm256_mul_pd(_mm256_mul_pd(p, _mm256_set1_pd(L.a[ie])), _mm256_loadu_pd(L.b + je * L.stride + b2));
            acc = _mm256_blendv_pd(acc, _mm256_add_pd(acc, t), nz);
        }
    }
}

[[gnu::target("avx2")]] void inner_walk_avx2(const PairLanes& L, std::size_t b2, __m256d x, __m256d live,
                                             std::size_t d, std::size_t i, std::size_t j, __m256d& acc);

// The walk from level d + 1, its depth read at run time.
struct RuntimeLevel256 {
    const PairLanes& L;
    std::size_t b2, d;
    __m256d& acc;
    [[gnu::target("avx2"), gnu::always_inline]] void operator()(__m256d p, __m256d live, std::size_t i,
                                                                 std::size_t j) const {
        inner_walk_avx2(L, b2, p, live, d + 1, i, j, acc);
    }
};

[[gnu::target("avx2")]] void inner_walk_avx2(const PairLanes& L, std::size_t b2, __m256d x, __m256d live,
                                             std::size_t d, std::size_t i, std::size_t j, __m256d& acc) {
    walk_level_avx2(L, b2, x, live, d, L.depth, i, j, acc, RuntimeLevel256{L, b2, d, acc});
}

// The walk from level D of a walk of `Depth` levels, unrolled as UnrolledLevel.
template <std::size_t D, std::size_t Depth>
struct UnrolledLevel256 {
    const PairLanes& L;
    std::size_t b2;
    __m256d& acc;
    [[gnu::target("avx2"), gnu::always_inline]] void operator()(__m256d p, __m256d live, std::size_t i,
                                                                 std::size_t j) const {
        if constexpr (D < Depth)
            walk_level_avx2(L, b2, p, live, D, Depth, i, j, acc, UnrolledLevel256<D + 1, Depth>{L, b2, acc});
    }
};

// walk_row four pairs a step; depth 3 unrolled as there.
[[gnu::target("avx2")]] void walk_row_avx2(const PairLanes& L, std::size_t b1, std::size_t n, double* inner) {
    const __m256i lane = _mm256_set_epi64x(3, 2, 1, 0);
    for (std::size_t b2 = b1; b2 < n; b2 += 4) {
        const auto lanes = static_cast<long long>(std::min<std::size_t>(4, n - b2));
        const __m256d live = _mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_set1_epi64x(lanes), lane));
        __m256d acc = _mm256_setzero_pd();
        if (L.depth == 3)
            UnrolledLevel256<0, 3>{L, b2, acc}(_mm256_set1_pd(1.0), live, 0, 0);
        else
            inner_walk_avx2(L, b2, _mm256_set1_pd(1.0), live, 0, 0, 0, acc);
        _mm256_storeu_pd(inner + b2, acc);
    }
}

// compute_variance's sum with every row's pairs (b1, b2 >= b1) walked eight
// (or, without AVX-512, four) at a time: the same inner products, added to the total in the same order.
// Every box has 2^d coefficients; mask_id[k][b] numbers box b's mask on
// axis k among that axis's `distinct[k]`, whose pairs `overlap[k]` holds.
double variance_by_lanes(std::span<const FactoredBox> boxes, std::size_t d,
                         const std::vector<std::vector<std::size_t>>& mask_id, std::span<const std::size_t> distinct,
                         const std::vector<std::vector<OverlapTable>>& overlap) {
    const std::size_t n_boxes = boxes.size(), corners = std::size_t{1} << d;
    // Eight readable lanes past the last box.
    const std::size_t stride = n_boxes + 8;
    std::vector<double> b(corners * stride, 0.0), m(d * 4 * stride, 0.0), inner(stride, 0.0);
    for (std::size_t bi = 0; bi < n_boxes; ++bi)
        for (std::size_t c = 0; c < corners; ++c) b[c * stride + bi] = boxes[bi].p[c];
    const bool wide = cpu_has_avx512f();
    double total = 0.0;
    // The mask whose overlaps m holds per axis: a row whose box has the
    // previous row's mask there already holds the entries it needs.
    std::vector<std::size_t> held(d, ~std::size_t{0});
    for (std::size_t b1 = 0; b1 < n_boxes; ++b1) {
        for (std::size_t k = 0; k < d; ++k) {
            if (mask_id[k][b1] == held[k]) continue;
            held[k] = mask_id[k][b1];
            const OverlapTable* row = overlap[k].data() + mask_id[k][b1] * distinct[k];
            for (std::size_t b2 = b1; b2 < n_boxes; ++b2)
                for (std::size_t e = 0; e < 4; ++e) m[(k * 4 + e) * stride + b2] = row[mask_id[k][b2]][e];
        }
        const PairLanes lanes{d, stride, m.data(), boxes[b1].p.data(), b.data()};
        if (wide) walk_row(lanes, b1, n_boxes, inner.data());
        else walk_row_avx2(lanes, b1, n_boxes, inner.data());
        total += inner[b1];
        for (std::size_t b2 = b1 + 1; b2 < n_boxes; ++b2) total += 2.0 * inner[b2];
    }
    return total;
}

}  // namespace

namespace {

// Entry (x, y) of the overlap of masks a and b: the weights of the cells
// where a is x and b is y, added in cell order (over the shortest of the
// three lists).
OverlapTable overlap_of(const std::vector<bool>& a, const std::vector<bool>& b, std::span<const double> w) {
    OverlapTable g{0.0, 0.0, 0.0, 0.0};
    const std::size_t lim = std::min({a.size(), b.size(), w.size()});
    for (std::size_t x = 0; x < lim; ++x) g[(a[x] ? 2 : 0) + (b[x] ? 1 : 0)] += w[x];
    return g;
}

// overlap_of(a, b_l) for eight masks b_l at once, `bits[x]` holding their
// bits at cell x (bit l for b_l) and `len[l]` their lengths: each entry of
// each lane adds the same weights in the same order.
[[gnu::target("avx512f")]] void overlaps_of_eight(const std::vector<bool>& a, const std::uint8_t* bits,
                                                  const std::size_t* len, std::span<const double> w,
                                                  OverlapTable* out) {
    __m512d g[4] = {_mm512_setzero_pd(), _mm512_setzero_pd(), _mm512_setzero_pd(), _mm512_setzero_pd()};
    const std::size_t lim = std::min(a.size(), w.size());
    __mmask8 live = 0xFF;
    for (std::size_t x = 0; x < lim; ++x) {
        for (std::size_t l = 0; l < 8; ++l)
            if (x == len[l]) live = static_cast<__mmask8>(live & ~(1u << l));
        const __m512d wx = _mm512_set1_pd(w[x]);
        const __mmask8 one = static_cast<__mmask8>(bits[x] & live), zero = static_cast<__mmask8>(~bits[x] & live);
        const std::size_t e = a[x] ? 2 : 0;
        g[e] = _mm512_mask_add_pd(g[e], zero, g[e], wx);
        g[e + 1] = _mm512_mask_add_pd(g[e + 1], one, g[e + 1], wx);
    }
    alignas(64) double v[4][8];
    for (std::size_t e = 0; e < 4; ++e) _mm512_store_pd(v[e], g[e]);
    for (std::size_t l = 0; l < 8; ++l) out[l] = OverlapTable{v[0][l], v[1][l], v[2][l], v[3][l]};
}

}  // namespace

std::vector<OverlapTable> overlap_tables(std::span<const std::vector<bool>* const> masks, std::span<const double> w) {
    const std::size_t n = masks.size();
    std::vector<OverlapTable> out(n * n);
    std::size_t j0 = 0;
    if (cpu_has_avx512f()) {
        // The masks eight at a time: their bits cell by cell, one byte a cell.
        std::size_t cells = 0;
        for (const auto* m : masks) cells = std::max(cells, m->size());
        std::vector<std::uint8_t> bits(cells);
        for (; j0 + 8 <= n; j0 += 8) {
            std::size_t len[8];
            std::fill(bits.begin(), bits.end(), std::uint8_t{0});
            for (std::size_t l = 0; l < 8; ++l) {
                const std::vector<bool>& m = *masks[j0 + l];
                len[l] = m.size();
                for (std::size_t x = 0; x < m.size(); ++x) bits[x] |= static_cast<std::uint8_t>(m[x] ? 1u << l : 0u);
            }
            OverlapTable eight[8];
            for (std::size_t i = 0; i < n; ++i) {
                overlaps_of_eight(*masks[i], bits.data(), len, w, eight);
                std::copy_n(eight, 8, out.data() + i * n + j0);
            }
        }
    }
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = j0; j < n; ++j) out[i * n + j] = overlap_of(*masks[i], *masks[j], w);
    return out;
}

double FactoredEffect::compute_variance() const {
    if (boxes.empty()) return 0.0;
    const std::size_t d = axes.size();
    // Distinct masks per axis, numbered by first appearance over the boxes
    // (found by hash: effects have thousands of boxes).
    std::vector<std::vector<std::size_t>> mask_id(d, std::vector<std::size_t>(boxes.size(), 0));
    std::vector<std::vector<const std::vector<bool>*>> distinct(d);
    const std::vector<bool> no_mask;
    const std::vector<double> no_weights;
    struct MaskHash {
        std::size_t operator()(const std::vector<bool>* m) const noexcept { return std::hash<std::vector<bool>>{}(*m); }
    };
    struct MaskEqual {
        bool operator()(const std::vector<bool>* a, const std::vector<bool>* b) const noexcept { return *a == *b; }
    };
    std::unordered_map<const std::vector<bool>*, std::size_t, MaskHash, MaskEqual> ids;
    for (std::size_t k = 0; k < d; ++k) {
        ids.clear();
        for (std::size_t bi = 0; bi < boxes.size(); ++bi) {
            const std::vector<bool>& mask = k < boxes[bi].low.size() ? boxes[bi].low[k] : no_mask;
            const auto [at, added] = ids.try_emplace(&mask, distinct[k].size());
            if (added) distinct[k].push_back(&mask);
            mask_id[k][bi] = at->second;
        }
    }
    // Overlap tables per axis for every ordered pair of distinct masks.
    std::vector<std::vector<OverlapTable>> overlap(d);
    for (std::size_t k = 0; k < d; ++k) {
        const std::vector<double>& w = k < per_axis_w.size() ? per_axis_w[k] : no_weights;
        overlap[k] = overlap_tables(distinct[k], w);
    }
    if (cpu_has_avx2() && d >= 1 && d <= 8 &&
        std::all_of(boxes.begin(), boxes.end(), [&](const FactoredBox& b) { return b.p.size() == (std::size_t{1} << d); }))
    {
        std::vector<std::size_t> n_distinct(d);
        for (std::size_t k = 0; k < d; ++k) n_distinct[k] = distinct[k].size();
        return variance_by_lanes(boxes, d, mask_id, n_distinct, overlap);
    }
    std::vector<OverlapTable> tables(d);
    auto inner = [&](std::size_t b1, std::size_t b2) {
        for (std::size_t k = 0; k < d; ++k) {
            const std::size_t n = distinct[k].size();
            tables[k] = overlap[k][mask_id[k][b1] * n + mask_id[k][b2]];
        }
        double acc = 0.0;
        inner_walk(tables, boxes[b1].p, boxes[b2].p, 1.0, 0, 0, 0, acc);
        return acc;
    };
    double total = 0.0;
    for (std::size_t b1 = 0; b1 < boxes.size(); ++b1) {
        total += inner(b1, b1);
        for (std::size_t b2 = b1 + 1; b2 < boxes.size(); ++b2) total += 2.0 * inner(b1, b2);
    }
    return total;
}

std::optional<std::vector<float>> AxisId::band_borders() const {
    if (!band_of || joint_channels) return std::nullopt;
    const auto& map = *band_of;
    if (map.size() != borders.size() + 2) return std::nullopt;
    std::vector<float> out;
    for (std::size_t j = 0; j < borders.size(); ++j) {
        std::uint32_t lo = map[j + 1], hi = map[j + 2];
        if (hi < lo) return std::nullopt;
        if (hi > lo) out.push_back(borders[j]);
    }
    return out;
}

Result<double> TableBank::score_cells(std::span<const std::uint32_t> x_cells) const {
    double s = f0;
    for (const EffectTable& t : tables) {
        QM_TRY_ASSIGN(double v, t.eval(x_cells));
        s = v + s;
    }
    for (const FactoredEffect& f : factored) {
        QM_TRY_ASSIGN(double v, f.eval(x_cells));
        s = v + s;
    }
    return s;
}

}  // namespace quorvel

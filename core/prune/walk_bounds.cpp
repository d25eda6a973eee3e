#include "walk_bounds.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <immintrin.h>

#include "../loss/loss.hpp"
#include "../util/cpu.hpp"
#include "../util/parallel.hpp"

namespace quorvel {

namespace {

// The walk's 32-bit exponential is within one unit in the last place of
// e^x (2^-23 relative); with room for its polynomial this bounds the
// relative error of the walk's mean, and of the log of it, per row.
constexpr double kExpError = 1.25e-7;
// Room for every 64-bit rounding of the sums on both sides, relative to
// their scales (each is below 1e-11 of them).
constexpr double kSumError = 1e-9;
// Scores are kept this far inside the exponential's clamp at 30.
constexpr float kRawLimit = 29.5f;
// Floors are given up where the deviance could leave the range of 32 bits.
constexpr double kLargest = 1e37;
constexpr double kNone = -std::numeric_limits<double>::infinity();
// Candidates one task of the floors takes over a row chunk (even: they go
// in pairs): a whole group on one thread; on several, smaller groups so that
// a step's few row chunks still spread. A candidate's sums do not depend on
// the others of its group or pair, so neither does any floor.
constexpr std::size_t kFloorGroup = 16;

std::size_t floor_group(std::size_t n) {
    if (current_threads() <= 1) return kFloorGroup;
    const std::size_t g = chunk_count(n, 8);
    return std::clamp<std::size_t>(g + (g & 1), 2, kFloorGroup);
}

// The sums of rows [lo, hi) of one candidate: Σ g d, Σ h d² and max |d|,
// with d = x_t - x0 (exact in 64 bits) and x_t narrowed as the walk
// narrows it.
using RowSums = WalkBounds::RowSums;

template <class Rows>
void plain_row_sums(const double* s, Rows c, const float* off, const float* x0, const double* g, const double* h,
                    std::size_t lo, std::size_t hi, RowSums& out) {
    float xt[kDevianceTermBlock];
    for (std::size_t b = lo; b < hi; b += kDevianceTermBlock) {
        const std::size_t e = std::min(hi, b + kDevianceTermBlock);
        narrow_rows(s, c, off, xt, b, e);
        for (std::size_t r = b; r < e; ++r) {
            const double d = static_cast<double>(xt[r - b]) - static_cast<double>(x0[r]);
            out.slope += g[r] * d;
            out.curve += h[r] * d * d;
            out.reach = std::max(out.reach, std::abs(d));
        }
    }
}

// The lane sums of one candidate over four rows at a time.
struct Lanes {
    __m256d slope, curve, reach;
};

template <class Rows>
[[gnu::target("avx2"), gnu::always_inline]] inline void add_four(Rows c, std::size_t r, __m256d s, __m128 off,
                                                               bool with_off, __m256d x0, __m256d g, __m256d h,
                                                               Lanes& l) {
    // Four plain loads rather than a gather instruction, which is slower
    // here.
    const __m256d v = _mm256_set_pd(c[r + 3], c[r + 2], c[r + 1], c[r]);
    __m128 xt = _mm256_cvtpd_ps(_mm256_sub_pd(s, v));
    if (with_off) xt = _mm_add_ps(xt, off);
    const __m256d d = _mm256_sub_pd(_mm256_cvtps_pd(xt), x0);
    l.slope = _mm256_add_pd(l.slope, _mm256_mul_pd(g, d));
    l.curve = _mm256_add_pd(l.curve, _mm256_mul_pd(_mm256_mul_pd(h, d), d));
    l.reach = _mm256_max_pd(l.reach, _mm256_andnot_pd(_mm256_set1_pd(-0.0), d));
}

[[gnu::target("avx2")]] inline void take_lanes(const Lanes& l, RowSums& out) {
    alignas(32) double sl[4], cu[4], re[4];
    _mm256_store_pd(sl, l.slope);
    _mm256_store_pd(cu, l.curve);
    _mm256_store_pd(re, l.reach);
    out.slope += (sl[0] + sl[1]) + (sl[2] + sl[3]);
    out.curve += (cu[0] + cu[1]) + (cu[2] + cu[3]);
    // A NaN d makes every sum NaN, which no floor takes.
    out.reach = std::max(out.reach, std::max(std::max(re[0], re[1]), std::max(re[2], re[3])));
}

// plain_row_sums of two candidates at once, four rows at a time in vector
// lanes: each row's score, offset and state are read once for both, the
// narrowing is the same IEEE operations lane by lane, and the sums are
// partial sums per lane.
template <class RowsA, class RowsB>
[[gnu::target("avx2")]] void pair_row_sums(const double* s, RowsA a, RowsB b, const float* off, const float* x0,
                                           const double* g, const double* h, std::size_t lo, std::size_t hi,
                                           RowSums& out_a, RowSums& out_b) {
    Lanes la{_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
    Lanes lb = la;
    std::size_t r = lo;
    for (; r + 4 <= hi; r += 4) {
        const __m256d sv = _mm256_loadu_pd(s + r);
        const __m128 ov = off ? _mm_loadu_ps(off + r) : _mm_setzero_ps();
        const __m256d xv = _mm256_cvtps_pd(_mm_loadu_ps(x0 + r));
        const __m256d gv = _mm256_loadu_pd(g + r), hv = _mm256_loadu_pd(h + r);
        add_four(a, r, sv, ov, off != nullptr, xv, gv, hv, la);
        add_four(b, r, sv, ov, off != nullptr, xv, gv, hv, lb);
    }
    take_lanes(la, out_a);
    take_lanes(lb, out_b);
    // The scalar code that runs next on this thread (the tail below, the
    // library's exp in the next step's state) is not VEX-encoded: with the
    // upper lanes left dirty each such instruction pays a merge, which made
    // the state read several times slower on the pool's workers. The
    // compiler does not clear them here on its own.
    _mm256_zeroupper();
    plain_row_sums(s, a, off, x0, g, h, r, hi, out_a);
    plain_row_sums(s, b, off, x0, g, h, r, hi, out_b);
}

// pair_row_sums with both candidates in one 512-bit register, the first in
// its low four lanes and the second in its high four: each lane runs the
// same IEEE operations on the same rows as the lane it stands for there, so
// every sum (and so every floor, and the order in which a step evaluates
// its candidates) is the same bits, for half the arithmetic instructions.
template <class RowsA, class RowsB>
[[gnu::target("avx512f")]] void wide_pair_row_sums(const double* s, RowsA a, RowsB b, const float* off,
                                                   const float* x0, const double* g, const double* h, std::size_t lo,
                                                   std::size_t hi, RowSums& out_a, RowSums& out_b) {
    __m512d slope = _mm512_setzero_pd(), curve = _mm512_setzero_pd(), reach = _mm512_setzero_pd();
    std::size_t r = lo;
    for (; r + 4 <= hi; r += 4) {
        const __m512d sv = _mm512_maskz_broadcast_f64x4(0xFF, _mm256_loadu_pd(s + r));
        const __m512d v = _mm512_set_pd(b[r + 3], b[r + 2], b[r + 1], b[r], a[r + 3], a[r + 2], a[r + 1], a[r]);
        __m256 xt = _mm512_maskz_cvtpd_ps(0xFF, _mm512_sub_pd(sv, v));
        if (off) {
            const __m128 ov = _mm_loadu_ps(off + r);
            xt = _mm256_add_ps(xt, _mm256_set_m128(ov, ov));
        }
        const __m512d xv = _mm512_maskz_broadcast_f64x4(0xFF, _mm256_cvtps_pd(_mm_loadu_ps(x0 + r)));
        const __m512d d = _mm512_sub_pd(_mm512_maskz_cvtps_pd(0xFF, xt), xv);
        const __m512d gv = _mm512_maskz_broadcast_f64x4(0xFF, _mm256_loadu_pd(g + r));
        const __m512d hv = _mm512_maskz_broadcast_f64x4(0xFF, _mm256_loadu_pd(h + r));
        slope = _mm512_add_pd(slope, _mm512_mul_pd(gv, d));
        curve = _mm512_add_pd(curve, _mm512_mul_pd(_mm512_mul_pd(hv, d), d));
        reach = _mm512_maskz_max_pd(0xFF, reach, _mm512_abs_pd(d));
    }
    alignas(64) double sl[8], cu[8], re[8];
    _mm512_store_pd(sl, slope);
    _mm512_store_pd(cu, curve);
    _mm512_store_pd(re, reach);
    RowSums* out[2] = {&out_a, &out_b};
    for (std::size_t q = 0; q < 2; ++q) {
        const double *l = sl + 4 * q, *c = cu + 4 * q, *e = re + 4 * q;
        out[q]->slope += (l[0] + l[1]) + (l[2] + l[3]);
        out[q]->curve += (c[0] + c[1]) + (c[2] + c[3]);
        out[q]->reach = std::max(out[q]->reach, std::max(std::max(e[0], e[1]), std::max(e[2], e[3])));
    }
    _mm256_zeroupper();
    plain_row_sums(s, a, off, x0, g, h, r, hi, out_a);
    plain_row_sums(s, b, off, x0, g, h, r, hi, out_b);
}

std::size_t fold_of_slot(std::span<const std::size_t> first, std::size_t slot) {
    return static_cast<std::size_t>(std::upper_bound(first.begin(), first.end(), slot) - first.begin()) - 1;
}

// Fold f's total of its row chunks' parts, added in chunk order.
template <class Part>
Part fold_total(const std::vector<Part>& parts, std::span<const std::size_t> first, std::size_t f, std::size_t rows) {
    Part all;
    for (std::size_t slot = first[f]; slot < first[f] + chunk_count(rows, kRowChunk); ++slot) all.add(parts[slot]);
    return all;
}

}  // namespace

StatePart WalkBounds::read_rows(const WalkFold& fd, const BoundRows& rows, const YTerms& yt, std::size_t lo,
                                std::size_t hi, FoldState& st) {
    narrow_plain(fd.score[0].data(), fd.offset ? fd.offset->data() : nullptr, st.raw.data() + lo, lo, hi);
    StatePart p;
    // The exponentials of a block first: a library call inside the loop
    // below would make it keep its sums in memory across every call.
    double mu_of[kDevianceTermBlock];
    for (std::size_t b = lo; b < hi; b += kDevianceTermBlock) {
        const std::size_t e = std::min(hi, b + kDevianceTermBlock);
        for (std::size_t r = b; r < e; ++r) mu_of[r - b] = std::exp(static_cast<double>(st.raw[r]));
        for (std::size_t r = b; r < e; ++r) {
            const double x = st.raw[r], w = rows.w[r], y = rows.y[r];
            p.ok = p.ok && std::abs(st.raw[r]) < kRawLimit;
            p.reach = std::max(p.reach, std::abs(x));
            const double mu = mu_of[r - b];
            st.slope[r] = 2.0 * w * (mu - y);
            st.curve[r] = w * mu;
            p.deviance += 2.0 * w * (yt.y_log_y[r] - y * x - y + mu);
            p.scale += 2.0 * w * (mu + y);
            p.log_scale += 2.0 * w * y * (yt.abs_log_y[r] + std::abs(x));
        }
    }
    return p;
}

WalkBounds::WalkBounds(std::vector<BoundRows> rows) : rows_(std::move(rows)) {
    y_terms_.resize(rows_.size());
    for (std::size_t f = 0; f < rows_.size(); ++f)
        for (float y : rows_[f].y) {
            const double yd = y, log_y = yd > 0.0 ? std::log(yd) : 0.0;
            y_terms_[f].y_log_y.push_back(yd > 0.0 ? yd * log_y : 0.0);
            y_terms_[f].abs_log_y.push_back(std::abs(log_y));
        }
    state_.resize(rows_.size());
}

std::vector<std::size_t> WalkBounds::first_slots(std::span<const WalkFold> folds, std::size_t& slots) {
    std::vector<std::size_t> first;  // per fold: its first chunk slot
    slots = 0;
    for (const WalkFold& fd : folds) {
        first.push_back(slots);
        slots += chunk_count(fd.rows, kRowChunk);
    }
    return first;
}

bool WalkBounds::read_state(std::span<const WalkFold> folds) {
    have_state_ = false;
    std::size_t slots = 0;
    const std::vector<std::size_t> first = first_slots(folds, slots);
    for (std::size_t f = 0; f < folds.size(); ++f) {
        state_[f].raw.resize(folds[f].rows);
        state_[f].slope.resize(folds[f].rows);
        state_[f].curve.resize(folds[f].rows);
    }
    std::vector<StatePart> parts(slots);
    parallel_each(slots, [&](std::size_t slot) {
        const std::size_t f = fold_of_slot(first, slot);
        const std::size_t lo = (slot - first[f]) * kRowChunk, hi = std::min(folds[f].rows, lo + kRowChunk);
        parts[slot] = read_rows(folds[f], rows_[f], y_terms_[f], lo, hi, state_[f]);
    });
    for (std::size_t f = 0; f < folds.size(); ++f) {
        const StatePart all = fold_total(parts, first, f, folds[f].rows);
        if (!all.ok || !(all.scale + all.log_scale < kLargest) || !std::isfinite(all.deviance)) return false;
        FoldState& st = state_[f];
        st.scale = all.scale;
        st.log_scale = all.log_scale;
        st.reach = all.reach;
        st.deviance = all.deviance - kSumError * (all.scale + all.log_scale);
    }
    have_state_ = true;
    return true;
}

bool WalkBounds::take_reference(std::span<const WalkFold> folds) {
    have_ref_ = false;
    for (std::vector<RowSums>& c : column_sums_) c.clear();
    if (!have_state_ || folds.size() != state_.size()) return false;
    ref_.resize(state_.size());
    std::size_t slots = 0;
    const std::vector<std::size_t> first = first_slots(folds, slots);
    for (std::size_t f = 0; f < folds.size(); ++f) {
        FoldState& ref = ref_[f];
        const FoldState& st = state_[f];
        ref.raw = st.raw;
        ref.slope = st.slope;
        ref.curve = st.curve;
        ref.score.resize(folds[f].rows);
    }
    // Only a reference needs its scores and the sums below.
    std::vector<StatePart> parts(slots);
    parallel_each(slots, [&](std::size_t slot) {
        const std::size_t f = fold_of_slot(first, slot);
        FoldState& ref = ref_[f];
        const double* s = folds[f].score[0].data();
        const std::size_t lo = (slot - first[f]) * kRowChunk, hi = std::min(folds[f].rows, lo + kRowChunk);
        std::copy(s + lo, s + hi, ref.score.data() + lo);
        StatePart& p = parts[slot];
        for (std::size_t r = lo; r < hi; ++r) {
            const double sx = std::abs(s[r]) + std::abs(static_cast<double>(ref.raw[r]));
            p.abs_slope += std::abs(ref.slope[r]);
            p.curve += ref.curve[r];
            p.round += std::abs(ref.slope[r]) * sx;
            p.size = std::max(p.size, sx);
        }
    });
    for (std::size_t f = 0; f < folds.size(); ++f) {
        const StatePart all = fold_total(parts, first, f, folds[f].rows);
        if (!(all.size < kLargest) || !std::isfinite(all.round + all.abs_slope + all.curve)) return false;
        FoldState& ref = ref_[f];
        const FoldState& st = state_[f];
        ref.deviance = st.deviance;
        ref.scale = st.scale;
        ref.log_scale = st.log_scale;
        ref.reach = st.reach;
        // Upper bounds of Σ |g|, Σ h and Σ |g| (|s| + |x0|), whatever their sums' rounding.
        ref.abs_slope = all.abs_slope * (1.0 + kSumError);
        ref.curve_sum = all.curve * (1.0 + kSumError);
        ref.round = all.round * (1.0 + kSumError);
        ref.size = all.size;
        ref.drift = DriftPart{0.0, 0.0, 0.0, all.size, ref.round, true};
    }
    have_ref_ = true;
    ref_is_state_ = true;
    return true;
}

bool WalkBounds::read_drift(std::span<const WalkFold> folds) {
    ref_is_state_ = false;
    if (!have_ref_ || !have_state_ || ref_.size() != state_.size() || folds.size() != state_.size()) return false;
    std::vector<std::size_t> first;
    std::size_t slots = 0;
    for (std::size_t f = 0; f < state_.size(); ++f) {
        if (state_[f].raw.size() != ref_[f].raw.size()) return false;
        first.push_back(slots);
        slots += chunk_count(state_[f].raw.size(), kRowChunk);
    }
    std::vector<DriftPart> parts(slots);
    parallel_each(slots, [&](std::size_t slot) {
        const std::size_t f = fold_of_slot(first, slot);
        const FoldState &ref = ref_[f], &now = state_[f];
        const double* score = folds[f].score[0].data();
        const std::size_t lo = (slot - first[f]) * kRowChunk, hi = std::min(now.raw.size(), lo + kRowChunk);
        DriftPart& p = parts[slot];
        for (std::size_t r = lo; r < hi; ++r) {
            const double d = static_cast<double>(now.raw[r]) - static_cast<double>(ref.raw[r]);
            const double sx = std::abs(score[r]) + std::abs(static_cast<double>(now.raw[r]));
            p.slope += ref.slope[r] * d;
            p.curve += ref.curve[r] * d * d;
            p.reach = std::max(p.reach, std::abs(d));
            p.size = std::max(p.size, sx);
            p.round += std::abs(ref.slope[r]) * sx;
        }
    });
    for (std::size_t f = 0; f < state_.size(); ++f) {
        DriftPart all = fold_total(parts, first, f, state_[f].raw.size());
        if (!std::isfinite(all.slope + all.curve + all.round) || !(all.reach < kRawLimit) || !(all.size < kLargest))
            return false;
        all.round *= 1.0 + kSumError;
        ref_[f].drift = all;
    }
    return true;
}

std::vector<RowSums> WalkBounds::row_sums(std::span<const FoldState> states, bool reference,
                                          std::span<const WalkFold> folds, std::span<const std::uint32_t> columns) {
    std::size_t slots = 0;
    const std::vector<std::size_t> first = first_slots(folds, slots);
    // One task per row chunk and group of candidates, chunk by chunk: the
    // chunk's scores stay in cache while each candidate of the group reads
    // them, a block of rows at a time.
    std::vector<RowSums> parts(columns.size() * slots);
    const bool lanes = cpu_has_avx2(), wide = cpu_has_avx512f();
    const std::size_t group = floor_group(columns.size());
    const std::size_t n_groups = chunk_count(columns.size(), group);
    parallel_each(n_groups * slots, [&](std::size_t i) {
        const std::size_t slot = i / n_groups, g = i % n_groups;
        const std::size_t f = fold_of_slot(first, slot);
        const WalkFold& fd = folds[f];
        const FoldState& st = states[f];
        const std::size_t lo = (slot - first[f]) * kRowChunk, hi = std::min(fd.rows, lo + kRowChunk);
        const float* off = fd.offset ? fd.offset->data() : nullptr;
        const std::size_t c0 = g * group, c1 = std::min(columns.size(), c0 + group);
        for (std::size_t b = lo; b < hi; b += kDevianceTermBlock) {
            const std::size_t e = std::min(hi, b + kDevianceTermBlock);
            for (std::size_t c = c0; c < c1; c += 2) {
                // The odd last candidate goes with itself, its second sums dropped.
                const std::size_t c2 = c + 1 < c1 ? c + 1 : c;
                RowSums spare;
                RowSums& out_a = parts[c * slots + slot];
                RowSums& out_b = c2 != c ? parts[c2 * slots + slot] : spare;
                visit_column(fd.columns[columns[c]], [&](auto ra) {
                    visit_column(fd.columns[columns[c2]], [&](auto rb) {
                        const double* sc = reference ? st.score.data() : fd.score[0].data();
                        if (wide) {
                            wide_pair_row_sums(sc, ra, rb, off, st.raw.data(), st.slope.data(), st.curve.data(), b,
                                               e, out_a, out_b);
                        } else if (lanes) {
                            pair_row_sums(sc, ra, rb, off, st.raw.data(), st.slope.data(), st.curve.data(), b, e,
                                          out_a, out_b);
                        } else {
                            plain_row_sums(sc, ra, off, st.raw.data(), st.slope.data(), st.curve.data(), b, e, out_a);
                            plain_row_sums(sc, rb, off, st.raw.data(), st.slope.data(), st.curve.data(), b, e, out_b);
                        }
                    });
                });
            }
        }
    });
    const std::size_t k = folds.size();
    std::vector<RowSums> out(columns.size() * k);
    for (std::size_t c = 0; c < columns.size(); ++c)
        for (std::size_t f = 0; f < k; ++f) {
            RowSums& all = out[c * k + f];
            const std::size_t s0 = c * slots + first[f], s1 = s0 + chunk_count(folds[f].rows, kRowChunk);
            for (std::size_t s = s0; s < s1; ++s) {
                all.slope += parts[s].slope;
                all.curve += parts[s].curve;
                all.reach = std::max(all.reach, parts[s].reach);
            }
        }
    return out;
}

void WalkBounds::keep_sums(std::span<const std::uint32_t> columns, std::span<const RowSums> sums, std::size_t k) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
        if (columns[c] >= column_sums_.size()) column_sums_.resize(columns[c] + 1);
        column_sums_[columns[c]].assign(sums.begin() + static_cast<std::ptrdiff_t>(c * k),
                                        sums.begin() + static_cast<std::ptrdiff_t>((c + 1) * k));
    }
}

std::vector<double> WalkBounds::term_sum_floors(std::span<const WalkFold> folds,
                                                std::span<const std::uint32_t> columns) {
    const std::size_t k = folds.size();
    const std::vector<RowSums> sums = row_sums(state_, false, folds, columns);
    if (ref_is_state_) keep_sums(columns, sums, k);
    std::vector<double> out(columns.size() * k, kNone);
    for (std::size_t c = 0; c < columns.size(); ++c)
        for (std::size_t f = 0; f < k; ++f) {
            RowSums all = sums[c * k + f];
            const FoldState& st = state_[f];
            // Σ h d² (1 - |d|) >= (1 - reach) Σ h d², whatever the sign.
            all.curve *= 1.0 - all.reach;
            const double grow = std::exp(all.reach);
            const double reach3 = (1.0 + all.reach) * (1.0 + all.reach) * (1.0 + all.reach);
            const double size = grow * reach3 * st.scale + st.log_scale;
            // |x_t| <= |x0| + |d|: every score of the candidate is inside the limit.
            const bool inside = st.reach + all.reach < kRawLimit;
            if (!inside || !(size < kLargest) || !std::isfinite(all.slope + all.curve)) continue;
            const double margin = kExpError * grow * st.scale +
                                  kSumError * (size + std::abs(all.slope) + std::abs(all.curve) + std::abs(st.deviance));
            out[c * k + f] = st.deviance + all.slope + all.curve - margin;
        }
    return out;
}

// With e = x_t - x^R = Δ + d' and d' = d + δ, the floor of the header with e
// in place of d. A narrowed score is within 2^-23 (|s| + |x| + |c|) of exact
// at either state, so |δ| is within the sum of both; then Σ g e >= Σ g Δ + S
// - Σ |g| |δ|, and the h-norm of e lies within ||Δ|| ± ||d|| ± ||δ||. Each
// sum of rows is taken as an interval of its rounding (kSumError of the size
// of its terms, which `size` bounds).
double WalkBounds::drifted_floor(const FoldState& ref, const RowSums& sums) const {
    const DriftPart& dr = ref.drift;
    constexpr double kRound = 0x1p-23 * (1.0 + 0x1p-20);
    // |c| <= |d| + 2^-23 (|s| + |x| + |c|) at the reference.
    const double c_max = (sums.reach + 0x1p-23 * ref.size) * (1.0 + 0x1p-19);
    const double slope_slack = kRound * (ref.round + dr.round + 2.0 * c_max * ref.abs_slope) * (1.0 + 1e-9);
    const double row_slack = kRound * (ref.size + dr.size + 2.0 * c_max) * (1.0 + 1e-9);
    const double reach = (dr.reach + sums.reach + row_slack) * (1.0 + 1e-12);
    if (!(ref.reach + reach < kRawLimit) || !std::isfinite(sums.slope + sums.curve)) return kNone;
    const double grow = std::exp(reach);
    const double reach3 = (1.0 + reach) * (1.0 + reach) * (1.0 + reach);
    const double size = grow * reach3 * ref.scale + ref.log_scale;
    if (!(size < kLargest)) return kNone;
    const double eps = kSumError * size;
    const double a_lo = std::sqrt(std::max(0.0, dr.curve - eps)), a_hi = std::sqrt(dr.curve + eps);
    const double c_lo = std::sqrt(std::max(0.0, sums.curve - eps)), c_hi = std::sqrt(sums.curve + eps);
    const double spread = row_slack * std::sqrt(ref.curve_sum);
    // Σ h e² (1 - |e|) >= (1 - reach) Σ h e²: its lower bound below 1, its upper one above.
    const double norm = reach < 1.0 ? std::max(0.0, std::max({0.0, a_lo - c_hi, c_lo - a_hi}) - spread)
                                    : a_hi + c_hi + spread;
    const double margin = kExpError * grow * ref.scale +
                          kSumError * (4.0 * size + std::abs(dr.slope) + std::abs(sums.slope) + slope_slack +
                                       std::abs(ref.deviance));
    return ref.deviance + dr.slope + sums.slope - slope_slack + norm * norm * (1.0 - reach) - margin;
}

std::vector<double> WalkBounds::drifted_floors(std::span<const WalkFold> folds,
                                               std::span<const std::uint32_t> columns) {
    const std::size_t k = folds.size();
    std::vector<std::uint32_t> missing;
    for (std::uint32_t c : columns)
        if (c >= column_sums_.size() || column_sums_[c].empty()) missing.push_back(c);
    if (!missing.empty()) keep_sums(missing, row_sums(ref_, true, folds, missing), k);
    std::vector<double> out(columns.size() * k, kNone);
    for (std::size_t c = 0; c < columns.size(); ++c)
        for (std::size_t f = 0; f < k; ++f) out[c * k + f] = drifted_floor(ref_[f], column_sums_[columns[c]][f]);
    return out;
}

}  // namespace quorvel

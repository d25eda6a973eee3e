// Row kernels shared by the chunked objectives.
//
// Rows are cut into 8192-row chunks; below one chunk the body runs once on
// the calling thread, otherwise the chunks go to the current task arena with
// at least 8 chunks per task. Deviance folds keep one (weight sum, term sum)
// pair per chunk and add the pairs in chunk order on the calling thread, so a
// deviance is bit-identical for any thread count.
//
// An objective plugs in a row policy: a small value type with
//   static constexpr std::string_view label;           // message word
//   GH grad(float y, float r, float w) const;          // f32 g and raw h
//   static bool target_ok(float y);                    // target range
//   static QmError target_error(std::size_t row, float y);
//   double term(float y, float r, float w) const;      // f64 deviance term
//   double fused(float y, float r, float w, GH& gh) const;  // both at once
// and optionally, to fill g and h of n rows in vector lanes:
//   bool grad_lanes(const float* y, const float* r, const float* w,
//                   float* g, float* h, std::size_t n) const;
// which stores exactly what grad and the checks below would, and returns
// false when it cannot or some row fails a check.
// The kernels own the row checks, the hessian floor and the chunking; the
// policy is inlined into each loop, so there is no indirect call per row.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "../error.hpp"
#include "../util/alloc.hpp"
#include "../util/parallel.hpp"
#include "loss.hpp"

namespace quorvel::loss_kernels {

// At most this many chunks go to one task; fewer when that leaves threads
// idle (small data).
inline constexpr std::size_t kChunkGrain = 15;

struct GH {
    float g;
    float h;
};

struct FoldPair {
    double w = 0.0;
    double dev = 0.0;
};

// exp of x limited to [-30, 30], taken in f32. A NaN exponent stays NaN.
inline float clamp30(float x) noexcept { return x < -30.0f ? -30.0f : (x > 30.0f ? 30.0f : x); }
inline float exp_clamp30(float x) noexcept { return std::exp(clamp30(x)); }

// max(v, floor) where a NaN v yields the floor.
inline float floor_hessian(float v) noexcept { return v > kHessianFloor ? v : kHessianFloor; }

// Row checks 1 to 3: y and raw finite, weight finite and >= 0 (-0 passes).
inline bool row_inputs_ok(float y, float r, float w) noexcept {
    return std::isfinite(y) & std::isfinite(r) & std::isfinite(w) & (w >= 0.0f);
}
inline bool gh_finite(float g, float h) noexcept { return std::isfinite(g) & std::isfinite(h); }

// Floors row i's hessian and stores g and h when both are finite; false
// (nothing stored, `v` holding the floored pair for the message) otherwise.
inline bool store_gh(GH& v, float* g, float* h, std::size_t i) noexcept {
    v.h = floor_hessian(v.h);
    if (!gh_finite(v.g, v.h)) [[unlikely]]
        return false;
    g[i] = v.g;
    h[i] = v.h;
    return true;
}

// Messages of the shared checks (cold paths, out of line).
QmError length_error(std::string_view label, std::string_view op, std::size_t n_y, std::string_view other,
                     std::size_t n_other);
// The first of row checks 1 to 3 that fails.
QmError row_input_error(std::string_view label, std::size_t row, float y, float r, float w);
QmError y_error(std::string_view label, std::size_t row, float y);
// "{label} {name}[{row}] must be finite, got {v}", and the same with "and >= 0"
// for a value that may not be negative; the value shown at its own width.
QmError named_value_error(std::string_view label, std::string_view name, std::size_t row, float v);
QmError named_value_error(std::string_view label, std::string_view name, std::size_t row, double v);
QmError nonnegative_value_error(std::string_view label, std::string_view name, std::size_t row, float v);
QmError nonnegative_value_error(std::string_view label, std::string_view name, std::size_t row, double v);
QmError weight_error(std::string_view label, std::size_t row, float w);
QmError mu_error(std::string_view label, std::size_t row, double mu);
QmError nonfinite_gh_error(std::string_view label, std::size_t row, float g, float h);

// raw against y, then weight against raw.
Status check_lengths(std::string_view label, std::string_view op, std::size_t n_y, std::size_t n_raw,
                     std::size_t n_weight);
Status resize_grad_hess(GradHess& out, std::size_t n);
// Weight sum > 0, term sum finite and finite as f32.
Result<float> finalize_deviance(std::string_view label, FoldPair total);

// Runs body(first_row, end_row) -> Status over the row chunks of n rows.
template <class Body>
Status run_row_chunks(std::size_t n, Body&& body) {
    if (n < kRowChunk) return body(std::size_t{0}, n);
    return for_row_chunks(
        n, kRowChunk, [&](std::size_t, std::size_t b, std::size_t e) -> Status { return body(b, e); }, false,
        work_grain(chunk_count(n, kRowChunk), kChunkGrain));
}

// Runs a folding body(first_row, end_row, FoldPair&) -> Status and adds the
// chunk pairs in chunk order.
template <class Body>
Result<FoldPair> run_row_fold(std::size_t n, Body&& body) {
    if (n < kRowChunk) {
        FoldPair p;
        QM_TRY(body(std::size_t{0}, n, p));
        return p;
    }
    const std::size_t chunks = chunk_count(n, kRowChunk);
    QM_TRY_ASSIGN(std::vector<FoldPair> pairs, try_alloc<FoldPair>(chunks, "deviance chunk sums"));
    QM_TRY(for_row_chunks(
        n, kRowChunk, [&](std::size_t k, std::size_t b, std::size_t e) -> Status { return body(b, e, pairs[k]); },
        false, work_grain(chunks, kChunkGrain)));
    FoldPair total;
    for (const FoldPair& p : pairs) {
        total.w += p.w;
        total.dev += p.dev;
    }
    return total;
}

// grad_hess into caller-sized g and h (the lengths of y): row checks 1 to 3,
// g and floored h, both finite.
template <class Rows>
Status fill_grad_hess_into(const Rows& rows, std::string_view op, RowsF32 y, RowsF32 raw, RowsF32 weight,
                           std::span<float> g, std::span<float> h) {
    QM_TRY(check_lengths(Rows::label, op, y.size(), raw.size(), weight.size()));
    const std::size_t n = y.size();
    if (g.size() != n) return fail(length_error(Rows::label, op, n, "g", g.size()));
    if (h.size() != n) return fail(length_error(Rows::label, op, n, "h", h.size()));
    const float* yp = y.data();
    const float* rp = raw.data();
    const float* wp = weight.data();
    float* gp = g.data();
    float* hp = h.data();
    return run_row_chunks(n, [&](std::size_t b, std::size_t e) -> Status {
        if constexpr (requires { rows.grad_lanes(yp, rp, wp, gp, hp, n); }) {
            // Vector lanes where the CPU has them; the checked loop below
            // only when some row fails, to name the first.
            if (rows.grad_lanes(yp + b, rp + b, wp + b, gp + b, hp + b, e - b)) return {};
        }
        for (std::size_t i = b; i < e; ++i) {
            const float yi = yp[i], ri = rp[i], wi = wp[i];
            if (!row_inputs_ok(yi, ri, wi)) [[unlikely]]
                return fail(row_input_error(Rows::label, i, yi, ri, wi));
            GH v = rows.grad(yi, ri, wi);
            if (!store_gh(v, gp, hp, i)) [[unlikely]]
                return fail(nonfinite_gh_error(Rows::label, i, v.g, v.h));
        }
        return {};
    });
}

// grad_hess: `out` resized to the rows, then filled as above.
template <class Rows>
Status fill_grad_hess_parallel(const Rows& rows, std::string_view op, RowsF32 y, RowsF32 raw, RowsF32 weight,
                               GradHess& out) {
    QM_TRY(check_lengths(Rows::label, op, y.size(), raw.size(), weight.size()));
    QM_TRY(resize_grad_hess(out, y.size()));
    return fill_grad_hess_into(rows, op, y, raw, weight, out.g, out.h);
}

// The fused pass's checked loop: row checks 1 to 3, target range, weight and
// term sums per chunk, and g and floored h from the same row maths stored
// into `gp` and `hp`.
template <class Rows>
Result<FoldPair> fold_checked_rows_with_gh(const Rows& rows, RowsF32 y, RowsF32 raw, RowsF32 weight, float* gp,
                                           float* hp) {
    const float* yp = y.data();
    const float* rp = raw.data();
    const float* wp = weight.data();
    return run_row_fold(y.size(), [&](std::size_t b, std::size_t e, FoldPair& acc) -> Status {
        FoldPair p;
        for (std::size_t i = b; i < e; ++i) {
            const float yi = yp[i], ri = rp[i], wi = wp[i];
            if (!row_inputs_ok(yi, ri, wi)) [[unlikely]]
                return fail(row_input_error(Rows::label, i, yi, ri, wi));
            if (!Rows::target_ok(yi)) [[unlikely]]
                return fail(Rows::target_error(i, yi));
            GH v;
            const double t = rows.fused(yi, ri, wi, v);
            if (!store_gh(v, gp, hp, i)) [[unlikely]]
                return fail(nonfinite_gh_error(Rows::label, i, v.g, v.h));
            p.w += static_cast<double>(wi);
            p.dev += t;
        }
        acc = p;
        return {};
    });
}

// Rows whose deviance terms are taken before they are summed.
inline constexpr std::size_t kTermBlock = kDevianceTermBlock;

// What a policy's term_lanes reads besides the scores, taken once per
// block for every score list (`TermRows` and `term_rows`, when it has them).
struct NoTermRows {};
template <class Rows>
struct TermRowsOf {
    using type = NoTermRows;
};
template <class Rows>
    requires requires { typename Rows::TermRows; }
struct TermRowsOf<Rows> {
    using type = typename Rows::TermRows;
};

// The terms of the m <= kTermBlock rows of one block for raw.size() score
// lists of them: false (every ok[q] false) when some row's y or weight fails
// row checks 1 to 3 or the target range; else ok[q] says whether every
// score of list q is finite, and terms[q] is written when it is. The checks
// of one row are those of row_inputs_ok and target_ok together. Failing
// rows are counted rather than and-ed into a flag: the count is an integer
// reduction the compiler keeps in vector lanes. An objective may take the
// terms in vector lanes (`term_lanes`, the values `term` gives, false when
// it cannot).
template <class Rows>
bool block_terms(const Rows& rows, const float* yp, const float* wp, std::size_t m, std::span<const float* const> raw,
                 std::span<double* const> terms, bool* ok) {
    unsigned failing = 0;
    for (std::size_t i = 0; i < m; ++i)
        failing += !(std::isfinite(yp[i]) & std::isfinite(wp[i]) & (wp[i] >= 0.0f) & Rows::target_ok(yp[i]));
    if (failing != 0) [[unlikely]] {
        for (std::size_t q = 0; q < raw.size(); ++q) ok[q] = false;
        return false;
    }
    [[maybe_unused]] typename TermRowsOf<Rows>::type prep;
    if constexpr (requires { Rows::term_rows(yp, m, prep); }) Rows::term_rows(yp, m, prep);
    for (std::size_t q = 0; q < raw.size(); ++q) {
        const float* rp = raw[q];
        double* out = terms[q];
        unsigned bad = 0;
        for (std::size_t i = 0; i < m; ++i) bad += !std::isfinite(rp[i]);
        ok[q] = bad == 0;
        if (!ok[q]) [[unlikely]]
            continue;
        bool done = false;
        if constexpr (requires { rows.term_lanes(prep, yp, rp, wp, out, m); })
            done = rows.term_lanes(prep, yp, rp, wp, out, m);
        if (!done)
            for (std::size_t j = 0; j < m; ++j) out[j] = rows.term(yp[j], rp[j], wp[j]);
    }
    return true;
}

// The error of the first row of [i0, i0 + m) that fails a check of block_terms.
template <class Rows>
[[gnu::cold]] QmError block_row_error(const float* yp, const float* rp, const float* wp, std::size_t i0,
                                      std::size_t m) {
    for (std::size_t i = i0; i < i0 + m; ++i) {
        const float yi = yp[i], ri = rp[i], wi = wp[i];
        if (!row_inputs_ok(yi, ri, wi)) return row_input_error(Rows::label, i, yi, ri, wi);
        if (!Rows::target_ok(yi)) return Rows::target_error(i, yi);
    }
    return QmError::internal_bug("deviance block failed a check no row fails");
}

// deviance: row checks 1 to 3, target range, term; finalised into f32.
// A block's rows are checked and their terms taken first, then added in row
// order: the running sums stay in registers instead of crossing every call
// into the C library's exp.
template <class Rows>
Result<float> parallel_deviance_fold(const Rows& rows, std::string_view op, RowsF32 y, RowsF32 raw,
                                     RowsF32 weight) {
    QM_TRY(check_lengths(Rows::label, op, y.size(), raw.size(), weight.size()));
    const float* yp = y.data();
    const float* rp = raw.data();
    const float* wp = weight.data();
    QM_TRY_ASSIGN(FoldPair total, run_row_fold(y.size(), [&](std::size_t b, std::size_t e, FoldPair& acc) -> Status {
        FoldPair p;
        double terms[kTermBlock];
        for (std::size_t i0 = b; i0 < e; i0 += kTermBlock) {
            const std::size_t m = e - i0 < kTermBlock ? e - i0 : kTermBlock;
            const float* const block_raw[1] = {rp + i0};
            double* const block_terms_out[1] = {terms};
            bool ok = false;
            block_terms(rows, yp + i0, wp + i0, m, block_raw, block_terms_out, &ok);
            if (!ok) [[unlikely]]
                return fail(block_row_error<Rows>(yp, rp, wp, i0, m));
            for (std::size_t j = 0; j < m; ++j) {
                p.w += static_cast<double>(wp[i0 + j]);
                p.dev += terms[j];
            }
        }
        acc = p;
        return {};
    }));
    return finalize_deviance(Rows::label, total);
}

// grad_hess_and_deviance in one pass.
template <class Rows>
Result<float> fill_grad_hess_and_fold_deviance(const Rows& rows, std::string_view op, RowsF32 y, RowsF32 raw,
                                               RowsF32 weight, GradHess& out) {
    QM_TRY(check_lengths(Rows::label, op, y.size(), raw.size(), weight.size()));
    QM_TRY(resize_grad_hess(out, y.size()));
    QM_TRY_ASSIGN(FoldPair total, fold_checked_rows_with_gh(rows, y, raw, weight, out.g.data(), out.h.data()));
    return finalize_deviance(Rows::label, total);
}

// Gradients from a kept mean vector: row checks on y, mu (f64) and weight;
// the policy maps (y, mu, w) to g and raw h.
template <class MuRows>
Status fill_grad_hess_from_mu_parallel(const MuRows& rows, std::string_view op, RowsF32 y,
                                       std::span<const double> mu, RowsF32 weight, GradHess& out) {
    if (mu.size() != y.size()) return fail(length_error(MuRows::label, op, y.size(), "mu", mu.size()));
    if (weight.size() != mu.size()) return fail(length_error(MuRows::label, op, y.size(), "weight", weight.size()));
    const std::size_t n = y.size();
    QM_TRY(resize_grad_hess(out, n));
    const float* yp = y.data();
    const double* mp = mu.data();
    const float* wp = weight.data();
    float* gp = out.g.data();
    float* hp = out.h.data();
    return run_row_chunks(n, [&](std::size_t b, std::size_t e) -> Status {
        for (std::size_t i = b; i < e; ++i) {
            const float yi = yp[i], wi = wp[i];
            const double mi = mp[i];
            if (!(std::isfinite(yi) & std::isfinite(mi) & std::isfinite(wi) & (wi >= 0.0f))) [[unlikely]] {
                if (!std::isfinite(yi)) return fail(y_error(MuRows::label, i, yi));
                if (!std::isfinite(mi)) return fail(mu_error(MuRows::label, i, mi));
                return fail(weight_error(MuRows::label, i, wi));
            }
            GH v = rows.grad(yi, mi, wi);
            if (!store_gh(v, gp, hp, i)) [[unlikely]]
                return fail(nonfinite_gh_error(MuRows::label, i, v.g, v.h));
        }
        return {};
    });
}

}  // namespace quorvel::loss_kernels

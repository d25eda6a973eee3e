/*
 * Computes softmax probabilities, one class's gradient and hessian, and a weighted mean deviance,
 * in parallel over fixed chunks of rows. The first two form a chain: the row-major buffer the
 * softmax fills has the layout the gradient step reads. The deviance repeats the softmax
 * arithmetic from the raw scores and keeps just the label's probability. Shapes are checked before
 * the parallel work, because its loops index the arrays directly.
 */
#include "softmax_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "../util/alloc.hpp"
#include "../util/parallel.hpp"

namespace quorvel {

namespace {

// e^30 is about 1.07e13 and e^-30 about 9.4e-14, so unless the score is NaN each clamped
// exponential is a positive finite float that can be summed and divided by.
constexpr float kExpClamp = 30.0f;
constexpr float kProbFloor = 1e-30f;

float clamp_exp_arg(float x) noexcept {
    if (x < -kExpClamp) return -kExpClamp;
    if (x > kExpClamp) return kExpClamp;
    return x;  // NaN passes through
}

// Largest finite-or-infinite score of row r (NaN never wins); 0 when it is
// not finite, so an infinite logit cannot turn every exponent into NaN.
float row_shift(std::span<const std::span<const float>> raw, std::size_t r) noexcept {
    float m = -std::numeric_limits<float>::infinity();
    for (const auto& s : raw)
        if (s[r] > m) m = s[r];
    // When every score is -inf the shift is 0 and each exponent clamps to -30, so the row comes
    // out uniform; for {+inf, 0} the exponentials are e^30 and 1, and the first class takes nearly
    // all.
    return std::isfinite(m) ? m : 0.0f;
}

}  // namespace

Status multiclass_softmax(std::span<const std::span<const float>> raw, std::size_t n_seqs, std::size_t n_classes,
                          std::size_t n_rows, std::span<float> out) {
    if (n_seqs != n_classes || raw.size() != n_classes)
        return err_shape("multiclass softmax has {} score sequences for {} classes", raw.size(), n_classes);
    for (std::size_t k = 0; k < raw.size(); ++k)
        if (raw[k].size() != n_rows)
            return err_shape("multiclass softmax class {} has {} rows, expected {}", k, raw[k].size(), n_rows);
    // The span cannot be resized here, so the caller must provide exactly n_rows * n_classes
    // floats.
    if (out.size() != n_rows * n_classes)
        return err_shape("multiclass softmax out len {} != n*K {}", out.size(), n_rows * n_classes);
    parallel_each(chunk_count(n_rows, kRowChunk), [&](std::size_t c) {
        const std::size_t r1 = std::min(n_rows, (c + 1) * kRowChunk);
        for (std::size_t r = c * kRowChunk; r < r1; ++r) {
            const float m = row_shift(raw, r);
            float* p = out.data() + r * n_classes;
            float s = 0.0f;
            for (std::size_t k = 0; k < n_classes; ++k) {
                p[k] = std::exp(clamp_exp_arg(raw[k][r] - m));
                s += p[k];
            }
            // A NaN score makes s NaN, which this test lets through, so the whole row becomes NaN
            // instead of being hidden by the floor.
            if (s < kProbFloor) s = kProbFloor;
            for (std::size_t k = 0; k < n_classes; ++k) p[k] /= s;
        }
    });
    return {};
}

Status fill_grad_hess_from_probs(std::span<const float> probs, std::span<const std::uint32_t> labels,
                                 std::span<const float> weights, std::size_t c, std::size_t n_classes, GradHess& out) {
    const std::size_t n = labels.size();
    if (probs.size() != n * n_classes)
        return err_shape("multiclass gradient probability len {} != n*K {}", probs.size(), n * n_classes);
    if (weights.size() != n) return err_shape("multiclass gradient weight len {} != label len {}", weights.size(), n);
    if (c >= n_classes) return err_internal("multiclass gradient class {} >= n_classes {}", c, n_classes);
    QM_TRY(try_resize(out.g, n, "multiclass gradient"));
    QM_TRY(try_resize(out.h, n, "multiclass gradient"));
    parallel_each(chunk_count(n, kRowChunk), [&](std::size_t ch) {
        const std::size_t r1 = std::min(n, (ch + 1) * kRowChunk);
        for (std::size_t r = ch * kRowChunk; r < r1; ++r) {
            const float p = probs[r * n_classes + c];
            const float w = weights[r];
            const float target = labels[r] == c ? 1.0f : 0.0f;
            // With w = 2, p = 0.25 and a row of class c, g = -1.5 and h = 0.375. A label beyond
            // the classes matches no c and reads as target 0; check_class_labels is the test that
            // refuses it.
            out.g[r] = w * (p - target);
            const float h = w * p * (1.0f - p);
            out.h[r] = h > 1e-16f ? h : (h != h ? h : 1e-16f);  // NaN stays visible
        }
    });
    return {};
}

Result<double> multiclass_deviance_for_rows_with_scratch(std::span<const std::span<const float>> raw,
                                                         std::span<const std::uint32_t> labels,
                                                         std::span<const float> weights,
                                                         std::span<const std::uint64_t> rows,
                                                         MulticlassDevianceScratch& scratch) {
    if (raw.empty()) return err_invalid_input("multiclass deviance requires at least one raw class");
    if (weights.size() != labels.size())
        return err_shape("multiclass deviance weight len {} != label len {}", weights.size(), labels.size());
    for (std::size_t k = 0; k < raw.size(); ++k)
        if (raw[k].size() != labels.size())
            return err_shape("multiclass deviance raw class {} has {} rows, expected {}", k, raw[k].size(),
                             labels.size());
    const std::size_t n_chunks = chunk_count(rows.size(), kRowChunk);
    QM_TRY(try_resize(scratch.num, n_chunks, "multiclass deviance"));
    QM_TRY(try_resize(scratch.den, n_chunks, "multiclass deviance"));
    const std::size_t n_classes = raw.size();
    QM_TRY(parallel_chunks(n_chunks, [&](std::size_t c) -> Status {
        double num = 0.0, den = 0.0;
        const std::size_t i1 = std::min(rows.size(), (c + 1) * kRowChunk);
        for (std::size_t i = c * kRowChunk; i < i1; ++i) {
            const std::uint64_t r = rows[i];
            // The index is tested before it reads labels, weights or scores; the equal lengths
            // checked above make this one test enough for the three.
            if (r >= labels.size())
                return err_invalid_input("multiclass deviance row {} escapes {} rows", r, labels.size());
            const std::uint32_t y = labels[r];
            if (y >= n_classes) return err_internal("multiclass deviance label class escaped");
            const float m = row_shift(raw, r);
            float s = 0.0f, e_y = 0.0f;
            for (std::size_t k = 0; k < n_classes; ++k) {
                const float e = std::exp(clamp_exp_arg(raw[k][r] - m));
                s += e;
                if (k == y) e_y = e;
            }
            if (s < kProbFloor) s = kProbFloor;
            float p = e_y / s;
            // For finite scores the label's exponential is at least e^-30 and the sum at most
            // about K, so a row's loss stays within about 30 + ln K per unit of weight.
            if (p < kProbFloor) p = kProbFloor;
            const double w = static_cast<double>(weights[r]);
            num += w * -std::log(static_cast<double>(p));
            den += w;
        }
        scratch.num[c] = num;
        scratch.den[c] = den;
        return {};
    }));
    // Chunk bounds depend on the list length and kRowChunk alone, so adding in chunk order rounds
    // the same way however the chunks were scheduled.
    double num = 0.0, den = 0.0;
    for (std::size_t c = 0; c < n_chunks; ++c) {
        num += scratch.num[c];
        den += scratch.den[c];
    }
    // An empty row list leaves den at 0 and is refused here, as is a NaN total.
    if (!(den > 0.0)) return err_invalid_input("multiclass deviance: non-positive total weight over eval rows");
    return num / den;
}

// Stops at the first offending row: with n_classes = 3 a label of 3 fails and 2 passes. An empty
// list passes.
Status check_class_labels(std::span<const std::uint32_t> labels, std::size_t n_classes, std::string_view context) {
    for (std::size_t i = 0; i < labels.size(); ++i)
        if (labels[i] >= n_classes)
            return err_invalid_input("{}: label {} of row {} >= n_classes {}", context, labels[i], i, n_classes);
    return {};
}

}  // namespace quorvel

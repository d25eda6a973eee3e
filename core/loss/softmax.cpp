#include "softmax.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "../model/predict.hpp"
#include "../util/alloc.hpp"
#include "../util/parallel.hpp"

namespace quorvel {

namespace {

constexpr float kExpClamp = 30.0f;
constexpr float kProbFloor = 1e-30f;

float clamp_exp_arg(float x) noexcept {
    if (x < -kExpClamp) return -kExpClamp;
    if (x > kExpClamp) return kExpClamp;
    return x;  // NaN passes through
}

// w·(-ln p_label) of one row: the row maximum subtracted (0 when it is not
// finite), the denominator and p floored at 1e-30.
Result<double> row_nll(RawColumns raw, std::span<const std::uint32_t> labels, std::span<const float> weights,
                       std::size_t r) {
    if (r >= labels.size()) return err_invalid_input("multiclass deviance row {} escapes {} rows", r, labels.size());
    const std::uint32_t y = labels[r];
    if (y >= raw.size()) return err_internal("multiclass deviance label class escaped");
    float m = -std::numeric_limits<float>::infinity();
    for (const auto& s : raw)
        if (s[r] > m) m = s[r];  // NaN never wins
    if (!std::isfinite(m)) m = 0.0f;
    float sum = 0.0f, e_y = 0.0f;
    for (std::size_t k = 0; k < raw.size(); ++k) {
        const float e = std::exp(clamp_exp_arg(raw[k][r] - m));
        sum += e;
        if (k == y) e_y = e;
    }
    if (sum < kProbFloor) sum = kProbFloor;
    float p = e_y / sum;
    if (p < kProbFloor) p = kProbFloor;
    return static_cast<double>(weights[r]) * -std::log(static_cast<double>(p));
}

}  // namespace

Status multiclass_softmax(RawColumns raw, std::size_t n_classes, std::size_t n_rows, std::vector<float>& probs) {
    if (raw.size() != n_classes)
        return err_shape("multiclass softmax has {} raw columns, expected {}", raw.size(), n_classes);
    for (std::size_t k = 0; k < raw.size(); ++k)
        if (raw[k].size() != n_rows)
            return err_shape("multiclass softmax raw class {} has {} rows, expected {}", k, raw[k].size(), n_rows);
    QM_TRY(try_resize(probs, n_rows * n_classes, "multiclass probabilities", 0.0f));
    parallel_each(chunk_count(n_rows, kRowChunk), [&](std::size_t c) {
        for (std::size_t r = c * kRowChunk; r < std::min(n_rows, (c + 1) * kRowChunk); ++r) {
            const std::span<float> row(probs.data() + r * n_classes, n_classes);
            for (std::size_t k = 0; k < n_classes; ++k) row[k] = raw[k][r];
            softmax_row_in_place(row);
        }
    });
    return {};
}

Status fill_grad_hess_from_probs(std::span<const float> probs, std::span<const std::uint32_t> labels,
                                 std::span<const float> weights, std::size_t cls, std::size_t n_classes,
                                 GradHess& out) {
    const std::size_t n = weights.size();
    if (labels.size() != n) return err_shape("multiclass gradient weight len {} != label len {}", n, labels.size());
    if (cls >= n_classes) return err_internal("multiclass gradient class {} >= n_classes {}", cls, n_classes);
    if (probs.size() != n * n_classes)
        return err_shape("multiclass gradient probability len {} != n*K {}", probs.size(), n * n_classes);
    QM_TRY(try_resize(out.g, n, "multiclass gradients", 0.0f));
    QM_TRY(try_resize(out.h, n, "multiclass hessians", 0.0f));
    parallel_each(chunk_count(n, kRowChunk), [&](std::size_t c) {
        for (std::size_t r = c * kRowChunk; r < std::min(n, (c + 1) * kRowChunk); ++r) {
            const float p = probs[r * n_classes + cls];
            const float w = weights[r];
            out.g[r] = (p - (labels[r] == cls ? 1.0f : 0.0f)) * w;
            const float h = w * p * (1.0f - p);
            out.h[r] = h > 1e-16f ? h : (h != h ? h : 1e-16f);  // NaN stays visible
        }
    });
    return {};
}

Result<double> multiclass_deviance_for_rows_with_scratch(RawColumns raw, std::span<const std::uint32_t> labels,
                                                         std::span<const float> weights,
                                                         std::span<const std::size_t> rows,
                                                         std::vector<double>& scratch) {
    if (raw.empty()) return err_invalid_input("multiclass deviance requires at least one raw class");
    if (labels.size() != weights.size())
        return err_shape("multiclass deviance weight len {} != label len {}", weights.size(), labels.size());
    for (std::size_t k = 0; k < raw.size(); ++k)
        if (raw[k].size() != weights.size())
            return err_shape("multiclass deviance raw class {} has {} rows, expected {}", k, raw[k].size(),
                             weights.size());
    QM_TRY(try_resize(scratch, rows.size(), "multiclass deviance scratch", 0.0));
    QM_TRY(parallel_chunks(chunk_count(rows.size(), kRowChunk), [&](std::size_t c) -> Status {
        for (std::size_t j = c * kRowChunk; j < std::min(rows.size(), (c + 1) * kRowChunk); ++j) {
            QM_TRY_ASSIGN(scratch[j], row_nll(raw, labels, weights, rows[j]));
        }
        return {};
    }));
    // Sums in row-list order: the same value on any thread count.
    double s = 0.0, w = 0.0;
    for (std::size_t j = 0; j < rows.size(); ++j) {
        s += scratch[j];
        w += static_cast<double>(weights[rows[j]]);
    }
    if (!(w > 0.0)) return err_invalid_input("multiclass deviance: non-positive total weight over eval rows");
    return s / w;
}

}  // namespace quorvel

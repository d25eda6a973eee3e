/*
 * Turns per-class raw scores into probabilities, gradients, hessians and weighted deviances, and
 * float targets into class ids and starting scores. The 32-bit path gathers K score columns into
 * row-major probabilities, from which the gradient step reads one class per call. The deviance of
 * a row list goes back to the raw scores and does not use that buffer. Parallel steps write
 * disjoint slots of buffers resized beforehand. The last three functions work in 64 bits on
 * class-major lists and return plain values, with no error path.
 */
#include "softmax.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "../data/sample_weights.hpp"
#include "../util/alloc.hpp"
#include "../util/parallel.hpp"
#include "kernels.hpp"
#include "row_checks.hpp"

namespace quorvel {

namespace {

constexpr std::size_t kSoftmaxBlock = 4096;
constexpr std::size_t kGradBlock = 8192;
constexpr std::size_t kDevianceBlock = 8192;
// A class without weight gets this share, so its starting score is about -27.6 instead of -inf.
constexpr double kMinShare = 1e-12;
constexpr double kMinDenominator = 1e-30;
constexpr double kProbabilityFloor = 1e-15;

// The row maximum the exponents are taken against: NaN is never the maximum,
// and a maximum that is not finite (±inf, or every value NaN) reads as 0.
template <class Get>
float row_max(std::size_t n_classes, Get&& z) noexcept {
    float m = -std::numeric_limits<float>::infinity();
    for (std::size_t k = 0; k < n_classes; ++k)
        if (z(k) > m) m = z(k);
    // With scores {+inf, 1} the loop ends at +inf and 0 is returned, so the caller computes +inf -
    // 0 rather than inf - inf, which would be NaN.
    return std::isfinite(m) ? m : 0.0f;
}

// -ln p_y * w of one row, p_y from its K raw scores: the exponentials in
// 32 bits, their sum and the log in 64.
Result<double> row_nll(RawColumns raw, std::span<const std::uint32_t> labels, std::span<const float> weights,
                       std::size_t row) {
    const std::size_t n_classes = raw.size();
    for (std::size_t k = 0; k < n_classes; ++k)
        if (row >= raw[k].size()) return err_oob("multiclass deviance raw row escaped");
    if (row >= labels.size()) return err_oob("multiclass deviance label escaped");
    const std::uint32_t y = labels[row];
    if (y >= n_classes) return err_oob("multiclass deviance label class escaped");
    if (row >= raw[y].size()) return err_oob("multiclass deviance label row escaped");
    if (row >= weights.size()) return err_oob("multiclass deviance weight escaped");

    const float m = row_max(n_classes, [&](std::size_t k) { return raw[k][row]; });
    double d = 0.0;
    for (std::size_t k = 0; k < n_classes; ++k) d += static_cast<double>(loss_kernels::exp_clamp30(raw[k][row] - m));
    d = d > kMinDenominator ? d : kMinDenominator;
    // The numerator uses the same m as the sum, so the shift cancels. Raw scores {2, 0} with label
    // 0 give d = 1 + 0.1353, p = 0.881 and, at weight 2, a loss of 0.254.
    const double p = static_cast<double>(loss_kernels::exp_clamp30(raw[y][row] - m)) / d;
    return -std::log(p > kMinDenominator ? p : kMinDenominator) * static_cast<double>(weights[row]);
}

}  // namespace

void softmax_row_in_place(std::span<float> row) noexcept {
    const std::size_t n_classes = row.size();
    if (n_classes == 0) return;
    // The maximum must be read before the loop, which overwrites the scores with exponentials.
    const float m = row_max(n_classes, [&](std::size_t k) { return row[k]; });
    float s = 0.0f;
    for (float& x : row) {
        x = loss_kernels::exp_clamp30(x - m);
        s += x;
    }
    // Written as !(s > 0) so that a NaN sum also lands here; with four classes such a row becomes
    // 0.25 each and still sums to 1.
    if (!(s > 0.0f) || !std::isfinite(s)) {
        const float u = 1.0f / static_cast<float>(n_classes);
        for (float& x : row) x = u;
        return;
    }
    for (float& x : row) x /= s;
}

Result<std::vector<std::uint32_t>> multiclass_labels(std::span<const float> targets, std::size_t n_classes) {
    QM_TRY_ASSIGN(std::vector<std::uint32_t> out, try_alloc<std::uint32_t>(targets.size(), "multiclass labels"));
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const float t = targets[i];
        // NaN fails every comparison, so it is refused by the first test.
        if (!(t >= 0.0f) || std::isinf(t) || std::trunc(t) != t)
            return err_invalid_input("multiclass label[{}] must be a non-negative integer, got {}", i, t);
        // Converting a float of 2^32 or more to 32 bits is undefined, so it is saturated first: a
        // target of 5e9 becomes 4294967295, and that is the id the message below shows.
        const std::uint32_t id = t >= 4294967296.0f ? std::numeric_limits<std::uint32_t>::max()
                                                    : static_cast<std::uint32_t>(t);
        if (id >= n_classes) return err_invalid_input("multiclass label[{}] = {} >= n_classes {}", i, id, n_classes);
        out[i] = id;
    }
    return out;
}

Status check_multiclass_weights(std::span<const float> weights, WeightTotal total) {
    bool positive = false;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        if (!(std::isfinite(weights[i]) && weights[i] >= 0.0f))
            return fail(loss_kernels::weight_error("multiclass", i, weights[i]));
        positive = positive || weights[i] > 0.0f;
    }
    // An empty list passes under Any but fails under Positive, since no weight has set the flag.
    if (total == WeightTotal::Positive && !positive) return fail(sample_weights_error());
    return {};
}

Result<std::vector<double>> multiclass_init(std::span<const std::uint32_t> labels, std::span<const float> weights,
                                            std::size_t n_classes) {
    if (labels.empty()) return err_invalid_input("multiclass init: non-positive total weight");
    QM_TRY_ASSIGN(std::vector<double> totals, try_alloc<double>(n_classes, "multiclass class totals", 0.0));
    double total = 0.0;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i >= weights.size()) return err_oob("multiclass init weight row escaped");
        if (labels[i] >= n_classes) return err_oob("multiclass init label escaped");
        const double w = static_cast<double>(weights[i]);
        totals[labels[i]] += w;
        total += w;
    }
    if (total <= 0.0) return err_invalid_input("multiclass init: non-positive total weight");
    // Labels {0, 1} with weights {1, 3} give shares 0.25 and 0.75, hence scores of -1.386 and
    // -0.288. The totals are overwritten in place and become the returned vector.
    for (double& t : totals) {
        const double share = t / total;
        t = std::log(share > kMinShare ? share : kMinShare);  // a NaN share reads as the floor
    }
    return totals;
}

Status multiclass_softmax(RawColumns raw, std::size_t n_classes, std::size_t n_rows, std::vector<float>& probs) {
    if (raw.size() != n_classes)
        return err_shape("multiclass softmax has {} raw columns, expected {}", raw.size(), n_classes);
    for (std::size_t k = 0; k < raw.size(); ++k)
        if (raw[k].size() != n_rows)
            return err_shape("multiclass softmax raw class {} has {} rows, expected {}", k, raw[k].size(), n_rows);
    // A wrapped product would give a buffer too small for the row offsets used below, so the size
    // is settled before the resize.
    std::size_t total = 0;
    if (__builtin_mul_overflow(n_rows, n_classes, &total)) return err_oob("multiclass softmax size overflows usize");
    if (n_classes == 0) return err_oob("multiclass softmax needs at least one class");
    QM_TRY(try_resize(probs, total, "multiclass probabilities", 0.0f));
    // Taken after the resize, which may move the storage. Row r owns K elements from r*K, for K =
    // 3 and r = 2 elements 6 to 8, so no two chunks write to the same place.
    float* const out = probs.data();
    return for_row_chunks(
        n_rows, kSoftmaxBlock,
        [&](std::size_t, std::size_t lo, std::size_t hi) -> Status {
            for (std::size_t r = lo; r < hi; ++r) {
                const std::span<float> row(out + r * n_classes, n_classes);
                for (std::size_t k = 0; k < n_classes; ++k) row[k] = raw[k][r];
                softmax_row_in_place(row);
            }
            return {};
        },
        false, loss_kernels::kChunkGrain);
}

// One call fills a single class and overwrites out. Labels are not range-checked: an id of
// n_classes or more matches no class and reads as indicator 0.
Status fill_grad_hess_from_probs(std::span<const float> probs, std::span<const std::uint32_t> labels,
                                 std::span<const float> weights, std::size_t cls, std::size_t n_classes,
                                 GradHess& out) {
    const std::size_t n = weights.size();
    if (labels.size() != n) return err_shape("multiclass gradient weight len {} != label len {}", n, labels.size());
    if (cls >= n_classes) return err_internal("multiclass gradient class {} >= n_classes {}", cls, n_classes);
    std::size_t total = 0;
    if (__builtin_mul_overflow(n, n_classes, &total)) return err_oob("multiclass gradient size overflows usize");
    if (probs.size() != total)
        return err_shape("multiclass gradient probability len {} != n*K {}", probs.size(), total);
    QM_TRY(try_resize(out.g, n, "multiclass gradients", 0.0f));
    QM_TRY(try_resize(out.h, n, "multiclass hessians", 0.0f));
    return for_row_chunks(
        n, kGradBlock,
        [&](std::size_t, std::size_t lo, std::size_t hi) -> Status {
            for (std::size_t r = lo; r < hi; ++r) {
                const float p = probs[r * n_classes + cls];
                const float w = weights[r];
                const float indicator = labels[r] == cls ? 1.0f : 0.0f;
                // For w = 2, p = 0.7 and a row of this class, g = -0.6 and the hessian is 0.3 *
                // 1.4 = 0.42. That product vanishes at p = 0, p = 1 or zero weight, which is why
                // it is floored.
                out.g[r] = (p - indicator) * w;
                out.h[r] = loss_kernels::floor_hessian((1.0f - p) * (w * p));
            }
            return {};
        },
        false, loss_kernels::kChunkGrain);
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
    // One slot per list position, not per row: a row listed twice gets two slots and counts twice
    // in both sums, and no two chunks share a slot.
    QM_TRY(try_resize(scratch, rows.size(), "multiclass deviance scratch", 0.0));
    QM_TRY(for_row_chunks(
        rows.size(), kDevianceBlock,
        [&](std::size_t, std::size_t lo, std::size_t hi) -> Status {
            for (std::size_t j = lo; j < hi; ++j) {
                QM_TRY_ASSIGN(scratch[j], row_nll(raw, labels, weights, rows[j]));
            }
            return {};
        },
        false, loss_kernels::kChunkGrain));
    // Sequential sums in row-list order: the same value on any thread count.
    double s = 0.0, w = 0.0;
    // rows[j] needs no test here, because row_nll has already failed the call for an index out of
    // range. scratch[j] includes the weight: losses of 0.2 at weight 1 and 0.6 at weight 3 give
    // 2.0 / 4 = 0.5.
    for (std::size_t j = 0; j < rows.size(); ++j) {
        s += scratch[j];
        w += static_cast<double>(weights[rows[j]]);
    }
    // A NaN total is no positive total either.
    if (rows.empty() || !(w > 0.0))
        return err_invalid_input("multiclass deviance: non-positive total weight over eval rows");
    return s / w;
}

Result<double> multiclass_deviance_for_rows(RawColumns raw, std::span<const std::uint32_t> labels,
                                            std::span<const float> weights, std::span<const std::size_t> rows) {
    std::vector<double> scratch;
    return multiclass_deviance_for_rows_with_scratch(raw, labels, weights, rows, scratch);
}

std::vector<std::vector<double>> class_softmax(const std::vector<std::vector<double>>& logits, std::size_t n) {
    // Row maxima, sums and quotients need separate passes, each finished over the classes before
    // the next. A list shorter than n takes part only in the rows it reaches. Logits 0 and ln 3
    // give 0.25 and 0.75.
    std::vector<double> top(n, -std::numeric_limits<double>::infinity()), sum(n, 0.0);
    for (const auto& l : logits)
        for (std::size_t r = 0; r < std::min(l.size(), n); ++r)
            if (l[r] > top[r]) top[r] = l[r];
    for (const auto& l : logits)
        for (std::size_t r = 0; r < std::min(l.size(), n); ++r) sum[r] += std::exp(l[r] - top[r]);
    std::vector<std::vector<double>> p;
    p.reserve(logits.size());
    for (const auto& l : logits) {
        std::vector<double>& pk = p.emplace_back(std::min(l.size(), n));
        for (std::size_t r = 0; r < pk.size(); ++r) pk[r] = std::exp(l[r] - top[r]) / sum[r];
    }
    return p;
}

double observed_class_deviance(const std::vector<std::vector<double>>& p, std::span<const double> w,
                               std::span<const std::uint32_t> y) {
    double d = 0.0;
    for (std::size_t r = 0; r < std::min(w.size(), y.size()); ++r) {
        if (y[r] >= p.size() || r >= p[y[r]].size()) continue;
        // The floor limits a row to about 69.1 per unit of weight. std::max returns its first
        // argument when that is NaN, so a NaN probability carries into the total.
        d += -2.0 * w[r] * std::log(std::max(p[y[r]][r], kProbabilityFloor));
    }
    return d;
}

double multinomial_deviance_of_logits(const std::vector<std::vector<double>>& logits,
                                      std::span<const std::uint32_t> labels, std::span<const float> weights) {
    double total = 0.0;
    for (std::size_t r = 0; r < labels.size() && r < weights.size(); ++r) {
        double top = -std::numeric_limits<double>::infinity();
        // This loop and the next index l[r] directly, so each class list must reach every row
        // counted here, whereas class_softmax accepts short lists.
        for (const auto& l : logits)
            if (l[r] > top) top = l[r];
        double sum = 0.0;
        for (const auto& l : logits) sum += std::exp(l[r] - top);
        // A label that names no class turns the whole total into NaN rather than being skipped.
        const double own = labels[r] < logits.size() ? logits[labels[r]][r] : std::numeric_limits<double>::quiet_NaN();
        // Staying in logs avoids forming a probability, so a very unlikely label needs no floor.
        // Logits 0 and ln 3 with label 0 and weight 1 give 2 * (1.0986 + 0.2877 - 0) = 2.7726.
        total += 2.0 * static_cast<double>(weights[r]) * (top + std::log(sum) - own);
    }
    return total;
}

}  // namespace quorvel

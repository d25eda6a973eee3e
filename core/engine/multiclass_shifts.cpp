/*
 * Finds one additive shift per class so that, after a softmax over the shifted scores, the
 * weighted predicted total of each class matches the weighted label total observed for it. The
 * last class is the reference and its shift stays 0, since adding one constant to all the classes
 * leaves a softmax unchanged. The solver loops over evaluate, converged and damped_step. A Newton
 * step that cannot lower the misfit at any tried length gives way to a multiplicative update.
 * Problem stays fixed during the loop, while Totals and the probability buffer are overwritten by
 * evaluations.
 */
#include "multiclass_shifts.hpp"

#include <cmath>
#include <limits>

#include "../util/alloc.hpp"

namespace quorvel {

namespace {

// With W = 1000 each class total must match to within 1e-7.
constexpr double kTolerance = 1e-10;  // of W, on every class total
constexpr double kRidge = 1e-12;      // of W, on the Hessian diagonal
constexpr double kPivotFloor = 1e-15;  // of W, under each squared pivot
constexpr double kMaxStep = 20.0;
constexpr int kHalvings = 32;
constexpr int kMaxEvaluations = 4096;

// Borrows the caller's scores, labels and weights, so it must not outlive the call.
struct Problem {
    std::span<const std::span<const double>> scores;
    std::span<const std::uint32_t> labels;
    std::span<const float> weights;
    std::size_t k = 0;
    std::vector<double> observed;  // T
    double total = 0.0;           // W
};

// Predicted totals P and the non-reference Hessian H ((K-1)^2, row-major).
struct Totals {
    std::vector<double> p;
    std::vector<double> h;
};

// Needs k >= 1, because m = k - 1 is unsigned, and `prob` already sized to k. Both totals are
// reset here, so `t` can be reused between calls.
void evaluate(const Problem& pb, std::span<const double> delta, Totals& t, std::vector<double>& prob) {
    const std::size_t k = pb.k, m = k - 1;
    t.p.assign(k, 0.0);
    t.h.assign(m * m, 0.0);
    for (std::size_t i = 0; i < pb.labels.size(); ++i) {
        double top = -std::numeric_limits<double>::infinity();
        for (std::size_t c = 0; c < k; ++c) {
            prob[c] = pb.scores[c][i] + delta[c];
            if (prob[c] > top) top = prob[c];
        }
        double sum = 0.0;
        for (std::size_t c = 0; c < k; ++c) {
            // Subtracting the largest score keeps exp from overflowing: 1000 and 998 become 1 and
            // about 0.135, and for finite scores the sum is at least 1.
            prob[c] = std::exp(prob[c] - top);
            sum += prob[c];
        }
        const double w = static_cast<double>(pb.weights[i]);
        for (std::size_t c = 0; c < k; ++c) {
            prob[c] /= sum;
            t.p[c] += w * prob[c];
        }
        // Adds w * (diag(p) - p p^T) without the reference class. For w = 2 and p = (0.5, 0.3,
        // 0.2), H[0][0] grows by 0.5 and H[0][1] by -0.3.
        for (std::size_t a = 0; a < m; ++a)
            for (std::size_t b = 0; b < m; ++b) t.h[a * m + b] += w * prob[a] * ((a == b ? 1.0 : 0.0) - prob[b]);
    }
}

bool converged(const Problem& pb, const Totals& t) {
    // The negated comparison makes a NaN total count as not converged.
    for (std::size_t c = 0; c < pb.k; ++c)
        if (!(std::fabs(t.p[c] - pb.observed[c]) <= kTolerance * pb.total)) return false;
    return true;
}

double misfit(const Problem& pb, const Totals& t) {
    double f = 0.0;
    for (std::size_t c = 0; c < pb.k; ++c) {
        const double d = (t.p[c] - pb.observed[c]) / pb.total;
        f += d * d;
    }
    return f;
}

// Newton step for the K-1 non-reference shifts: (H + ridge) x = T - P by a
// Cholesky factorisation whose squared pivots are floored, so a degenerate
// Hessian still yields a finite step.
std::vector<double> newton_step(const Problem& pb, Totals& t) {
    const std::size_t m = pb.k - 1;
    std::vector<double>& h = t.h;
    // The ridge is written into t.h itself, so these totals must be evaluated again before another
    // step; t.p is untouched and still serves fallback_step.
    for (std::size_t j = 0; j < m; ++j) h[j * m + j] += kRidge * pb.total;
    std::vector<double> l(m * m, 0.0);
    for (std::size_t j = 0; j < m; ++j) {
        for (std::size_t c = 0; c < j; ++c) {
            double s = h[j * m + c];
            for (std::size_t q = 0; q < c; ++q) s -= l[j * m + q] * l[c * m + q];
            l[j * m + c] = s / l[c * m + c];
        }
        double d = h[j * m + j];
        for (std::size_t q = 0; q < j; ++q) d -= l[j * m + q] * l[j * m + q];
        const double floor = kPivotFloor * pb.total;
        l[j * m + j] = std::sqrt(d > floor ? d : floor);  // a NaN difference takes the floor
    }
    // Forward substitution solves L y = T - P, then the backward loop solves L^T x = y.
    std::vector<double> y(m), x(m);
    for (std::size_t j = 0; j < m; ++j) {
        double s = pb.observed[j] - t.p[j];
        for (std::size_t c = 0; c < j; ++c) s -= l[j * m + c] * y[c];
        y[j] = s / l[j * m + j];
    }
    for (std::size_t j = m; j-- > 0;) {
        double s = y[j];
        for (std::size_t c = j + 1; c < m; ++c) s -= l[c * m + j] * x[c];
        x[j] = s / l[j * m + j];
    }
    return x;
}

// The multiplicative fallback: δ_k += ln(T_k / P_k) where P_k > 0, then the
// reference brought back to 0.
void fallback_step(const Problem& pb, const Totals& t, std::vector<double>& delta) {
    for (std::size_t c = 0; c < pb.k; ++c)
        if (t.p[c] > 0.0) delta[c] += std::log(pb.observed[c] / t.p[c]);
    const double ref = delta[pb.k - 1];
    for (double& d : delta) d -= ref;
}

// One damped Newton iteration from `delta` (whose totals are `t`).
void damped_step(const Problem& pb, Totals& t, std::vector<double>& delta, std::vector<double>& prob) {
    const double f = misfit(pb, t);
    const std::vector<double> x = newton_step(pb, t);
    double largest = 0.0;
    for (double v : x)
        if (std::fabs(v) > largest) largest = std::fabs(v);  // NaN never compares greater
    // Shrinks the whole step, keeping its direction: a largest entry of 50 gives scale 0.4, then
    // 0.2, 0.1 and so on.
    double scale = largest > kMaxStep ? kMaxStep / largest : 1.0;
    std::vector<double> trial = delta;
    Totals tt;
    for (int i = 0; i < kHalvings; ++i, scale *= 0.5) {
        // Each trial restarts from `delta`, and the reference entry is never moved.
        for (std::size_t j = 0; j + 1 < pb.k; ++j) trial[j] = delta[j] + scale * x[j];
        evaluate(pb, trial, tt, prob);
        // A NaN misfit fails this test, so such a trial is rejected. On success `t` still
        // describes the old shifts, and the caller evaluates again.
        if (misfit(pb, tt) < f) {
            delta = trial;
            return;
        }
    }
    fallback_step(pb, t, delta);
}

Status check_lengths(std::span<const std::span<const double>> scores, std::span<const std::uint32_t> labels,
                     std::span<const float> weights, std::string_view context) {
    if (weights.size() != labels.size())
        return err_shape("{}: w {} != labels {}", context, weights.size(), labels.size());
    // Score columns may be longer than the labels; the surplus is ignored.
    for (std::size_t c = 0; c < scores.size(); ++c)
        if (scores[c].size() < labels.size())
            return err_shape("{}: class {} has {} scores < labels {}", context, c, scores[c].size(), labels.size());
    return {};
}

}  // namespace

Result<std::vector<double>> multiclass_intercept_shifts(std::span<const std::span<const double>> scores,
                                                        std::span<const std::uint32_t> labels,
                                                        std::span<const float> weights, std::string_view context) {
    QM_TRY(check_lengths(scores, labels, weights, context));
    Problem pb{scores, labels, weights, scores.size(), std::vector<double>(scores.size(), 0.0), 0.0};
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (labels[i] >= pb.k) return err_invalid_input("{}: label {} >= n_classes {}", context, labels[i], pb.k);
        pb.observed[labels[i]] += static_cast<double>(weights[i]);
    }
    for (double t : pb.observed) pb.total += t;
    std::vector<double> delta(pb.k, 0.0);
    if (!(pb.total > 0.0)) return delta;
    // A class without positive weight would need a shift of minus infinity to reach a zero total,
    // so all shifts stay 0.
    for (double t : pb.observed)
        if (!(t > 0.0)) return delta;
    return catch_allocation("multiclass intercept shifts", [&]() -> Result<std::vector<double>> {
        std::vector<double> prob(pb.k);
        Totals t;
        // Counts passes of this loop; the trial evaluations inside damped_step are not included.
        for (int evals = 1;; ++evals) {
            evaluate(pb, delta, t, prob);
            if (converged(pb, t)) return delta;
            damped_step(pb, t, delta, prob);
            if (evals >= kMaxEvaluations)
                return err_invalid_input("{}: multiclass intercept reanchor did not converge", context);
        }
    });
}

Result<std::vector<double>> multiclass_intercept_shifts(const std::vector<std::vector<double>>& scores,
                                                        std::span<const std::uint32_t> labels,
                                                        std::span<const float> weights, std::string_view context) {
    // The views point into `scores` and are needed only until the call below returns its own
    // vector.
    std::vector<std::span<const double>> views(scores.begin(), scores.end());
    return multiclass_intercept_shifts(std::span<const std::span<const double>>(views), labels, weights, context);
}

}  // namespace quorvel

/*
 * Computes gradients, hessians, deviances and starting scores from targets, raw scores and
 * weights. Squared error runs its own serial loops, while the other four objectives supply just
 * their row maths as small policy structs. `rows_of` maps an objective to its policy at compile
 * time, and the `RowPolicyLoss` passes hand that policy to the shared kernels. Starting scores are
 * on the raw scale, so `pred_from_raw` maps them back to a mean. The one call order that matters
 * is in squared error, where reusing a hessian relies on an earlier full pass with the same
 * weights.
 */
#include "objectives.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "../data/sample_weights.hpp"
#include "exp_rows.hpp"
#include "kernels.hpp"
#include "row_checks.hpp"

namespace quorvel {

using namespace loss_kernels;

namespace {

constexpr std::string_view kSeLabel = "squared-error";

// max(x, -30) that keeps a NaN x.
inline float at_least_neg30(float x) noexcept { return x < -30.0f ? -30.0f : x; }

// p = sigmoid(r) with the exponent clamped to ±30, in the form that never
// overflows.
inline float logistic_p(float r) noexcept {
    // A NaN fails this test, takes the second form and stays NaN. For large r the f32 sum 1 + e
    // rounds to 1: at r = 30, e is about 9.4e-14 and p is exactly 1, which gives a zero hessian
    // and is why the deviance clamps p again.
    if (r >= 0.0f) {
        const float e = std::exp(at_least_neg30(-r));
        return 1.0f / (1.0f + e);
    }
    const float e = std::exp(at_least_neg30(r));
    return e / (1.0f + e);
}

// Keeps log(p) and log(1 - p) finite, at about ±27.6 for the log-odds. A NaN fails both
// comparisons and is passed on unchanged.
inline double clamp_prob(double p) noexcept {
    return p < 1e-12 ? 1e-12 : (p > 0.999999999999 ? 0.999999999999 : p);
}

// grad, term and fused of a policy whose row maths first maps raw to an
// intermediate (`at`: p, mu, or Tweedie's two exponentials) and reads both
// g and h (`from`) and the deviance term (`term_from`) from it, so the fused
// pass computes the intermediate once.
template <class Self>
struct ThroughMean {
    GH grad(float y, float r, float w) const noexcept { return self().from(self().at(r), y, w); }
    double term(float y, float r, float w) const noexcept { return self().term_from(self().at(r), y, w); }
    double fused(float y, float r, float w, GH& gh) const noexcept {
        const auto m = self().at(r);
        gh = self().from(m, y, w);
        return self().term_from(m, y, w);
    }

private:
    // The cast is valid because each policy derives from `ThroughMean` of itself; a policy naming
    // another type here would be read as the wrong object.
    const Self& self() const noexcept { return static_cast<const Self&>(*this); }
};

// The starting-score sums of a log-link policy without offsets.
struct PlainLogStart {
    // With one mean for all rows, the score equation of the log-link policies reduces to exp(b) =
    // Σ w·y / Σ w, as the powers of the mean cancel. Targets 1 and 3 at weight 1 give n = 4 and d
    // = 2, so b = log 2.
    static void init_plain(double y, double w, double& n, double& d) noexcept {
        n += y * w;
        d += w;
    }
};

// Has no `init_plain` or `init_offset`, because `Logistic::init_score` forms its own sums instead
// of using `log_link_init_score`.
struct LogisticRows : ThroughMean<LogisticRows> {
    static constexpr std::string_view label = "logistic";

    static float at(float r) noexcept { return logistic_p(r); }
    // First and second derivative by the raw score of half the deviance, so the factor 2 of
    // `term_from` does not appear. For p = 0.8, y = 1, w = 2: g = -0.4 and h = 0.2 · 1.6 = 0.32.
    static GH from(float p, float y, float w) noexcept {
        return {(p - y) * w, (1.0f - p) * (w * p)};
    }
    // Each log part is skipped when its target share is 0, where x·log x tends to 0 but would
    // evaluate to NaN. At y = 1, p = 0.5, w = 1 just the first part remains and the term is 2·log
    // 2, about 1.386.
    static double term_from(float p, float y, float w) noexcept {
        const double pd = clamp_prob(static_cast<double>(p));
        const double yd = y;
        const double a = yd > 0.0 ? yd * std::log(yd / pd) : 0.0;
        const double omy = 1.0 - yd;
        const double b = omy > 0.0 ? omy * std::log(omy / (1.0 - pd)) : 0.0;
        const double wd = w;
        return (wd + wd) * (a + b);
    }
    bool grad_lanes(const float* y, const float* r, const float* w, float* g, float* h, std::size_t n) const {
        return exp_link_grad_rows(ExpLink::Logistic, {y, r, w, g, h, n});
    }
    // A NaN fails both comparisons and so counts as out of range.
    static bool target_ok(float y) noexcept { return y >= 0.0f && y <= 1.0f; }
    [[gnu::cold]] static QmError target_error(std::size_t row, float y) {
        return QmError::invalid_input(format("logistic: y[{}] must be in [0, 1], got {}", row, y));
    }
};

struct PoissonRows : ThroughMean<PoissonRows>, PlainLogStart {
    static constexpr std::string_view label = "poisson";

    static float at(float r) noexcept { return exp_clamp30(r); }
    // Half-deviance derivatives under the log link: the hessian is w·mu and does not depend on y,
    // so a row with y = 0 still has curvature.
    static GH from(float mu, float y, float w) noexcept { return {(mu - y) * w, w * mu}; }
    static double term_from(float mu, float y, float w) noexcept {
        const double md = mu;
        const double yd = y;
        const double a = yd > 0.0 ? yd * std::log(yd / md) : 0.0;
        return (a - (yd - md)) * (2.0 * static_cast<double>(w));
    }
    bool grad_lanes(const float* y, const float* r, const float* w, float* g, float* h, std::size_t n) const {
        return exp_link_grad_rows(ExpLink::Poisson, {y, r, w, g, h, n});
    }
    // The part of a block's terms that is the same for every score list:
    // the rows with claims, listed without a branch so that their scattered
    // positions cost no mispredictions.
    struct TermRows {
        // Positions are held in 16 bits, so `kTermBlock` must not exceed 65536.
        std::uint16_t claims[kTermBlock];
        std::size_t n_claims = 0;
    };
    static void term_rows(const float* y, std::size_t n, TermRows& t) noexcept {
        t.n_claims = 0;
        for (std::size_t i = 0; i < n && i < kTermBlock; ++i) {
            // The position is written for each row, but the count moves on just for y > 0, so the
            // next row overwrites a slot that was not kept. Targets 0, 2, 0, 1 leave claims 1, 3
            // and a count of 2. The count is at most i, so the write stays inside the array.
            t.claims[t.n_claims] = static_cast<std::uint16_t>(i);
            t.n_claims += y[i] > 0.0f ? 1 : 0;
        }
    }
    // `t` must come from `term_rows` over the same y and n, since its positions index these
    // arrays. On false nothing has been written to `terms`, and the caller must not read them as
    // results.
    bool term_lanes(const TermRows& t, const float* y, const float* r, const float* w, double* terms,
                    std::size_t n) const {
        float mu[kTermBlock];
        if (n > kTermBlock || !exp_clamp30_lanes(r, mu, n)) return false;
        // term_from with its log part 0, as it is for y = 0 (most rows of a
        // count), in lanes; then the rows with claims.
        for (std::size_t i = 0; i < n; ++i) {
            const double md = mu[i], yd = y[i];
            // Same order of operations as `term_from` with a = 0, so a zero target needs no log.
            // For y = 0, mu = 0.5, w = 1 the term is 1. Rows with y > 0 hold a provisional value
            // until the next loop replaces it.
            terms[i] = (0.0 - (yd - md)) * (2.0 * static_cast<double>(w[i]));
        }
        for (std::size_t k = 0; k < t.n_claims; ++k) {
            const std::size_t i = t.claims[k];
            terms[i] = term_from(mu[i], y[i], w[i]);
        }
        return true;
    }
    // Positive infinity passes this test, so the row checks below test for a finite target first.
    static bool target_ok(float y) noexcept { return y >= 0.0f; }
    [[gnu::cold]] static QmError target_error(std::size_t row, float y) {
        return QmError::invalid_input(format("poisson: y[{}] must be >= 0, got {}", row, y));
    }
    // From Σ w·(y - exp(o + b)) = 0 follows exp(b) = Σ w·y / Σ w·exp(o), so the offset enters just
    // the denominator. One row with y = 3, w = 1, o = log 2 gives 3 / 2.
    void init_offset(double y, double w, double o, double& n, double& d) const noexcept {
        n += y * w;
        d += w * std::exp(o);
    }
};

// Does not derive from `ThroughMean`: the gradient needs exp(-r) and the deviance exp(r), so there
// is no shared intermediate. Without `fused`, the combined pass falls back to the base class.
struct GammaRows : PlainLogStart {
    static constexpr std::string_view label = "gamma";

    GH grad(float y, float r, float w) const noexcept {
        const float e = exp_clamp30(-r);
        // q is the ratio of target to mean. For y = 6 and a mean of 2 it is 3, so at w = 1 g = -2
        // and h = 3. The hessian scales with y, which is one reason y must be positive.
        const float q = y * e;
        return {(1.0f - q) * w, q * w};
    }
    bool grad_lanes(const float* y, const float* r, const float* w, float* g, float* h, std::size_t n) const {
        return exp_link_grad_rows(ExpLink::Gamma, {y, r, w, g, h, n});
    }
    double term(float y, float r, float w) const noexcept {
        const double md = exp_clamp30(r);
        const double t = static_cast<double>(y) / md;
        const double wd = w;
        // Zero when target and mean agree (t = 1). The log needs y > 0, which `target_ok` demands.
        // At t = 2 and w = 1 the term is 2·(1 - log 2), about 0.614.
        return ((t - 1.0) - std::log(t)) * (wd + wd);
    }
    static bool target_ok(float y) noexcept { return y > 0.0f; }
    [[gnu::cold]] static QmError target_error(std::size_t row, float y) {
        return QmError::invalid_input(format("gamma: y[{}] must be > 0, got {}", row, y));
    }
    // From Σ w·(1 - y·exp(-o - b)) = 0 follows exp(b) = Σ w·y·exp(-o) / Σ w, so here the offset
    // scales the numerator, unlike Poisson.
    void init_offset(double y, double w, double o, double& n, double& d) const noexcept {
        n += std::exp(-o) * (y * w);
        d += w;
    }
};

// 1 − rho and 2 − rho, once in f32 (the exponentials of every kernel) and
// once from rho widened (divisions, the power of y, starting-score weights).
struct TweedieRows : ThroughMean<TweedieRows>, PlainLogStart {
    static constexpr std::string_view label = "tweedie";
    // For rho in (1, 2) the first factor is negative and the second positive. Neither is zero,
    // which `term_from` relies on when it divides by both.
    float c1f, c2f;
    double c1d, c2d;

    explicit TweedieRows(float rho) noexcept
        : c1f(1.0f - rho), c2f(2.0f - rho), c1d(1.0 - static_cast<double>(rho)), c2d(2.0 - static_cast<double>(rho)) {}

    struct AB {
        float a, b;
    };
    // a is mean^(1 - rho) and b is mean^(2 - rho). The clamp acts on the scaled exponent, not on
    // r: with rho 1.5 it starts at |r| = 60, while `pred_from_raw` clamps r itself at 30.
    AB at(float r) const noexcept { return {exp_clamp30(c1f * r), exp_clamp30(c2f * r)}; }
    GH from(AB m, float y, float w) const noexcept {
        const float a = m.a, b = m.b;
        // As c1f is negative, both parts of the hessian add up and it cannot go below zero for y
        // >= 0. With rho 1.5, mean 4, y = 2, w = 1: a = 0.5 and b = 2, so g = 1 and h = 1 + 0.5 =
        // 1.5.
        return {(b - y * a) * w, (c2f * b - c1f * y * a) * w};
    }
    double term_from(AB m, float y, float w) const noexcept {
        const float a = m.a, b = m.b;
        const double yd = y;
        // y^(2 - rho) through log and exp, with y = 0 handled apart because its log is not finite.
        // For rho 1.5, y = 4, mean 1, w = 1: p = 2 and the term is 2·(-8 + 8 + 2) = 4.
        const double p = yd > 0.0 ? std::exp(std::log(yd) * c2d) : 0.0;
        const double ad = a;
        const double bd = b;
        return (2.0 * static_cast<double>(w)) * (p / (c2d * c1d) - yd * ad / c1d + bd / c2d);
    }
    bool grad_lanes(const float* y, const float* r, const float* w, float* g, float* h, std::size_t n) const {
        // Passes the same f32 factors that `at` uses, so both routes scale the raw score by
        // identical values.
        return exp_link_grad_rows(ExpLink::Tweedie, {y, r, w, g, h, n, c1f, c2f});
    }
    static bool target_ok(float y) noexcept { return y >= 0.0f; }
    [[gnu::cold]] static QmError target_error(std::size_t row, float y) {
        return QmError::invalid_input(format("tweedie: y[{}] must be >= 0, got {}", row, y));
    }
    // The equation Σ w·(b - y·a) = 0 splits into powers of exp(b) that differ by c2d - c1d = 1, so
    // the ratio of these two sums is exp(b) itself, with no root to take.
    void init_offset(double y, double w, double o, double& n, double& d) const noexcept {
        n += std::exp(c1d * o) * (y * w);
        d += std::exp(c2d * o) * w;
    }
};

// Starting score of a log-link objective: the intercept b with
// Σ w·(score equation) = 0 for μ = exp(offset + b); one serial pass.
template <class Rows>
Result<double> log_link_init_score(const Rows& rows, RowsF32 y, RowsF32 weight, std::optional<RowsF32> offset) {
    const std::string_view label = Rows::label;
    const std::size_t n = y.size();
    // Both lengths are settled before the loop, which indexes all arrays by the length of y.
    if (weight.size() != n) return fail(length_error(label, "init_score", n, "weight", weight.size()));
    if (offset && offset->size() != n) return fail(length_error(label, "init_score", n, "offset", offset->size()));
    double num = 0.0, den = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const float yi = y[i], wi = weight[i];
        if (!std::isfinite(yi)) return fail(y_error(label, i, yi));
        // Written as a negated conjunction so that NaN, infinity and negative weights all fail; a
        // weight of 0 is allowed.
        if (!(std::isfinite(wi) && wi >= 0.0f)) return fail(weight_error(label, i, wi));
        if (offset) {
            const float oi = (*offset)[i];
            if (!std::isfinite(oi)) return fail(named_value_error(label, "offset", i, oi));
            if (!Rows::target_ok(yi)) return fail(Rows::target_error(i, yi));
            rows.init_offset(yi, wi, oi, num, den);
        } else {
            if (!Rows::target_ok(yi)) return fail(Rows::target_error(i, yi));
            Rows::init_plain(yi, wi, num, den);
        }
    }
    // The denominator stays 0 for empty input or all-zero weights. An offset large enough to
    // overflow the exponential makes a sum infinite and fails here too.
    if (!std::isfinite(num) || !(std::isfinite(den) && den > 0.0))
        return err_invalid_input(
            "{} init_score: non-positive Σ w·e (all-zero weights or non-positive exposure)", label);
    const double ratio = num / den;
    // All-zero targets are legal for Poisson and Tweedie and give ratio 0; the floor turns that
    // into log(1e-12), about -27.6, instead of minus infinity.
    return std::log(ratio > 1e-12 ? ratio : 1e-12);
}

// Squared error takes any finite target.
struct UnrangedRows {
    // Declares no `target_ok`, which makes `check_rows_of` compile without the range test.
    static constexpr std::string_view label = kSeLabel;
};

template <class Rows>
Status check_rows_of(RowsF32 y, RowsF32 weight) {
    // Runs to the longer of the two lengths so that surplus entries on either side are still
    // checked. Differing lengths are not themselves an error here.
    const std::size_t n = std::max(y.size(), weight.size());
    bool positive = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (i < y.size() && !std::isfinite(y[i])) return fail(y_error(Rows::label, i, y[i]));
        if (i < weight.size()) {
            if (!(std::isfinite(weight[i]) && weight[i] >= 0.0f)) return fail(weight_error(Rows::label, i, weight[i]));
            // Zero weights are accepted row by row, but at least one must be positive. Empty
            // weights therefore fail after the loop.
            positive = positive || weight[i] > 0.0f;
        }
        if constexpr (requires { Rows::target_ok(0.0f); }) {
            if (i < y.size() && !Rows::target_ok(y[i])) return fail(Rows::target_error(i, y[i]));
        }
    }
    if (!positive) return fail(sample_weights_error());
    return {};
}

}  // namespace

// Picks the policy by the objective's tag, so a fit is held to the same target range as the
// starting score. The first bad row in index order is the one reported.
Status check_fit_rows(const Loss& loss, RowsF32 y, RowsF32 weight) {
    switch (loss.objective_tag().loss) {
        case LossId::SquaredError: return check_rows_of<UnrangedRows>(y, weight);
        case LossId::Logistic: return check_rows_of<LogisticRows>(y, weight);
        case LossId::Poisson: return check_rows_of<PoissonRows>(y, weight);
        case LossId::Gamma: return check_rows_of<GammaRows>(y, weight);
        case LossId::Tweedie: return check_rows_of<TweedieRows>(y, weight);
        case LossId::Softmax: break;
    }
    return {};
}

// ---------------------------------------------------------------- squared error

Status SquaredError::grad_hess(RowsF32 y, RowsF32 raw, RowsF32 weight, GradHess& out) const {
    const std::size_t n = y.size();
    if (raw.size() != n || weight.size() != n)
        return err_shape("grad_hess: y={}, raw={}, weight={}", n, raw.size(), weight.size());
    // Storage is sized before the loop. If a later row fails, the arrays hold new values up to
    // that row, so the output is usable just on success.
    QM_TRY(resize_grad_hess(out, n));
    for (std::size_t i = 0; i < n; ++i) {
        const float yi = y[i], ri = raw[i], wi = weight[i];
        if (!row_inputs_ok(yi, ri, wi)) [[unlikely]]
            return fail(row_input_error(kSeLabel, i, yi, ri, wi));
        const float g = (ri - yi) * wi;
        // The second derivative of 0.5·w·(raw - y)² is w, so the raw score plays no part. The
        // gradient above uses the weight as given.
        const float h = floor_hessian(wi);
        // Finite inputs can still overflow: raw 3e38 and y -3e38 differ by more than an f32 can
        // hold.
        if (!gh_finite(g, h)) [[unlikely]]
            return fail(nonfinite_gh_error(kSeLabel, i, g, h));
        out.g[i] = g;
        out.h[i] = h;
    }
    return {};
}

// The minimiser of the weighted squared error, which is the weighted mean of y minus offset.
// Targets 2 and 6 with weights 1 and 3 give 20 / 4 = 5.
Result<double> SquaredError::init_score(RowsF32 y, RowsF32 weight, std::optional<RowsF32> offset) const {
    const std::size_t n = y.size();
    if (weight.size() != n) return err_shape("init_score: y={}, weight={}", n, weight.size());
    if (offset && offset->size() != n) return err_shape("init_score: y={}, offset={}", n, offset->size());
    double s = 0.0, wsum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const float yi = y[i], wi = weight[i];
        if (!std::isfinite(yi)) return fail(y_error(kSeLabel, i, yi));
        if (!(std::isfinite(wi) && wi >= 0.0f)) return fail(weight_error(kSeLabel, i, wi));
        const double wd = wi;
        if (offset) {
            const float oi = (*offset)[i];
            if (!std::isfinite(oi)) return fail(named_value_error(kSeLabel, "offset", i, oi));
            // Widened before subtracting, so two large f32 values of opposite sign do not
            // overflow.
            s += wd * (static_cast<double>(yi) - static_cast<double>(oi));
        } else {
            s += wd * static_cast<double>(yi);
        }
        wsum += wd;
    }
    // Also catches empty input, where the weight sum is still 0, before the division.
    if (!(wsum > 0.0)) return err_invalid_input("squared-error init_score: all-zero (or non-positive) weights");
    return s / wsum;
}

Result<float> SquaredError::deviance(RowsF32 y, RowsF32 raw, RowsF32 weight) const {
    const std::size_t n = y.size();
    if (raw.size() != n || weight.size() != n)
        return err_shape("deviance: y={}, raw={}, weight={}", n, raw.size(), weight.size());
    double s = 0.0, wsum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const float yi = y[i], ri = raw[i], wi = weight[i];
        if (!row_inputs_ok(yi, ri, wi)) [[unlikely]]
            return fail(row_input_error(kSeLabel, i, yi, ri, wi));
        const double wd = wi;
        const double d = static_cast<double>(ri) - static_cast<double>(yi);
        s += wd * d * d;
        // The weight sum serves just to refuse all-zero weights; the result is not divided by it.
        // One row with raw 3, y = 1, w = 2 gives s = 8 and a deviance of 4.
        wsum += wd;
    }
    if (!(wsum > 0.0)) return err_invalid_input("squared-error deviance: all-zero (or non-positive) weights");
    const double dev = 0.5 * s;
    const float dev32 = static_cast<float>(dev);
    // A total such as 1e39 is finite in 64 bits but above the f32 maximum of about 3.4e38, so both
    // widths are tested.
    if (!std::isfinite(dev) || !std::isfinite(dev32))
        return err_invalid_input("{} deviance is not finite/representable as f32: {}", kSeLabel, dev);
    return dev32;
}

// Adds gradients straight into per-leaf sums, so the scratch buffer stays unused and unnamed.
Result<LeafGradHessSums> SquaredError::grad_hess_aggregate(RowsF32 y, RowsF32 raw, RowsF32 weight,
                                                           std::span<const std::uint32_t> rows,
                                                           std::span<const std::uint8_t> leaf, GradHess&) const {
    LeafGradHessSums sums;
    // `rows` and `leaf` are paired by position, and surplus entries of the longer one are ignored.
    const std::size_t m = rows.size() < leaf.size() ? rows.size() : leaf.size();
    for (std::size_t i = 0; i < m; ++i) {
        // j is the row in the data, while i selects the leaf. With rows 4, 7 and leaves 0, 1 the
        // gradient of row 7 goes to `sums.g[1]`.
        const std::size_t j = rows[i];
        if (j >= y.size()) return err_internal("se grad_hess_aggregate y row escaped");
        if (j >= raw.size()) return err_internal("se grad_hess_aggregate raw row escaped");
        if (j >= weight.size()) return err_internal("se grad_hess_aggregate weight row escaped");
        const float yj = y[j], rj = raw[j], wj = weight[j];
        if (!row_inputs_ok(yj, rj, wj)) return fail(row_input_error(kSeLabel, j, yj, rj, wj));
        const float g = (rj - yj) * wj;
        const float h = floor_hessian(wj);
        if (!gh_finite(g, h)) return fail(nonfinite_gh_error(kSeLabel, j, g, h));
        // The row value is formed in f32 as in `grad_hess` and widened just for the sum, so both
        // routes add up the same row values.
        sums.g[leaf[i]] += static_cast<double>(g);
        sums.h[leaf[i]] += static_cast<double>(h);
    }
    return sums;
}

Status SquaredError::fill_grad_reusing_hessian(RowsF32 y, RowsF32 raw, RowsF32 weight, GradHess& out) const {
    const std::size_t n = y.size();
    if (raw.size() != n || weight.size() != n)
        return err_shape("grad(reuse-h): y={}, raw={}, weight={}", n, raw.size(), weight.size());
    // Only the length of the stored hessian is tested, not its contents, so the caller must have
    // filled it with these same weights. Any other length triggers a full recomputation.
    if (out.h.size() != n) return grad_hess(y, raw, weight, out);
    QM_TRY(try_resize(out.g, n, "gradient"));
    for (std::size_t i = 0; i < n; ++i) {
        const float yi = y[i], ri = raw[i], wi = weight[i];
        if (!row_inputs_ok(yi, ri, wi)) [[unlikely]]
            return fail(row_input_error(kSeLabel, i, yi, ri, wi));
        const float g = (ri - yi) * wi;
        if (!std::isfinite(g)) [[unlikely]]
            return err_invalid_input("squared-error grad row {} produced non-finite g: g={}", i, g);
        out.g[i] = g;
    }
    return {};
}

// ---------------------------------------------------------------- row-policy objectives

namespace {

// These overloads bind each objective to its row maths at compile time. A new row-policy objective
// needs one here; Tweedie is the one whose policy carries state, built from its rho on each call.
LogisticRows rows_of(const Logistic&) { return {}; }
PoissonRows rows_of(const Poisson&) { return {}; }
GammaRows rows_of(const Gamma&) { return {}; }
TweedieRows rows_of(const Tweedie& t) { return TweedieRows(t.rho()); }

}  // namespace

template <class Self>
Status RowPolicyLoss<Self>::grad_hess(RowsF32 y, RowsF32 raw, RowsF32 weight, GradHess& out) const {
    return fill_grad_hess_parallel(rows_of(static_cast<const Self&>(*this)), "grad_hess", y, raw, weight, out);
}

template <class Self>
Status RowPolicyLoss<Self>::grad_hess_into(RowsF32 y, RowsF32 raw, RowsF32 weight, std::span<float> g,
                                           std::span<float> h) const {
    return fill_grad_hess_into(rows_of(static_cast<const Self&>(*this)), "grad_hess", y, raw, weight, g, h);
}

template <class Self>
Result<float> RowPolicyLoss<Self>::deviance(RowsF32 y, RowsF32 raw, RowsF32 weight) const {
    return parallel_deviance_fold(rows_of(static_cast<const Self&>(*this)), "deviance", y, raw, weight);
}

template <class Self>
bool RowPolicyLoss<Self>::deviance_terms(RowsF32 y, RowsF32 weight, std::span<const float* const> raw,
                                         std::span<double* const> terms, std::span<bool> ok) const {
    const std::size_t m = y.size();
    // Cleared before the size checks, so an early return leaves no list marked as done.
    std::fill(ok.begin(), ok.end(), false);
    // Needs one term array and one flag per score list, and a block no longer than `kTermBlock`,
    // the size of the policies' stack arrays.
    if (m > kTermBlock || weight.size() != m || terms.size() != raw.size() || ok.size() != raw.size()) return false;
    return block_terms(rows_of(static_cast<const Self&>(*this)), y.data(), weight.data(), m, raw, terms, ok.data());
}

template <class Self>
Result<float> RowPolicyLoss<Self>::deviance_total(double weight_sum, double term_sum) const {
    using Rows = decltype(rows_of(std::declval<const Self&>()));
    // For a caller that has summed the terms itself, for example block by block from
    // `deviance_terms`. Both arguments are doubles, so swapping weight and term sums would still
    // compile.
    return finalize_deviance(Rows::label, FoldPair{weight_sum, term_sum});
}

template <class Self>
Result<float> RowPolicyLoss<Self>::grad_hess_and_deviance(RowsF32 y, RowsF32 raw, RowsF32 weight,
                                                          GradHess& out) const {
    const auto rows = rows_of(static_cast<const Self&>(*this));
    // True for policies derived from `ThroughMean`, false for Gamma. The qualified `Loss::` call
    // in the other branch avoids virtual dispatch, which would come back to this function without
    // end.
    if constexpr (requires(GH& gh) { rows.fused(0.0f, 0.0f, 0.0f, gh); }) {
        return fill_grad_hess_and_fold_deviance(rows, "grad_hess_and_deviance", y, raw, weight, out);
    } else {
        return Loss::grad_hess_and_deviance(y, raw, weight, out);
    }
}

template <class Self>
Result<double> LogLinkLoss<Self>::init_score(RowsF32 y, RowsF32 weight, std::optional<RowsF32> offset) const {
    return log_link_init_score(rows_of(static_cast<const Self&>(*this)), y, weight, offset);
}

template <class Self>
float LogLinkLoss<Self>::pred_from_raw(float raw) const {
    // The clamp keeps the mean finite and above zero: raw 50 gives exp(30), about 1.07e13.
    return exp_clamp30(raw);
}

// The template bodies are in this source file and the header declares these instantiations extern,
// so a new objective needs a line in both places or it will not link. Logistic has no
// `LogLinkLoss` line because it defines its own starting score and mean.
template class RowPolicyLoss<Logistic>;
template class RowPolicyLoss<Poisson>;
template class RowPolicyLoss<Gamma>;
template class RowPolicyLoss<Tweedie>;
template class LogLinkLoss<Poisson>;
template class LogLinkLoss<Gamma>;
template class LogLinkLoss<Tweedie>;

// ---------------------------------------------------------------- logistic

Result<double> Logistic::init_score(RowsF32 y, RowsF32 weight, std::optional<RowsF32> offset) const {
    constexpr std::string_view label = LogisticRows::label;
    const std::size_t n = y.size();
    if (weight.size() != n) return fail(length_error(label, "init_score", n, "weight", weight.size()));
    if (offset) {
        if (offset->size() != n) return fail(length_error(label, "init_score", n, "offset", offset->size()));
        // Offsets are only checked: the starting score of a logistic fit is
        // the plain weighted log-odds.
        for (std::size_t i = 0; i < n; ++i)
            if (!std::isfinite((*offset)[i])) return fail(named_value_error(label, "offset", i, (*offset)[i]));
    }
    double pos = 0.0, wsum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const float yi = y[i], wi = weight[i];
        if (!std::isfinite(yi)) return fail(y_error(label, i, yi));
        if (!(std::isfinite(wi) && wi >= 0.0f)) return fail(weight_error(label, i, wi));
        // A fractional target counts as a share of its weight: y = 0.25 at w = 4 adds 1 to the
        // positive side.
        pos += static_cast<double>(wi) * static_cast<double>(yi);
        wsum += static_cast<double>(wi);
        if (!LogisticRows::target_ok(yi)) return fail(LogisticRows::target_error(i, yi));
    }
    if (!(wsum > 0.0)) return err_invalid_input("logistic init_score: all-zero weights");
    // If all the weight lies on one class the log-odds would be infinite, so this is an error and
    // not a clamped score.
    if (!(pos > 0.0) || !(pos < wsum)) return err_invalid_input("logistic: no positive (or no negative) class under w");
    const double q = clamp_prob(pos / wsum);
    // A positive weight of 3 out of 4 gives q = 0.75 and a score of log 3, about 1.099.
    return std::log(q / (1.0 - q));
}

float Logistic::pred_from_raw(float raw) const { return logistic_p(raw); }

// ---------------------------------------------------------------- Tweedie

Result<Tweedie> Tweedie::try_new(float rho) {
    // The bounds are strict because rho = 1 or rho = 2 would make one of the divisors in
    // `TweedieRows` zero. The constructor is private, so a new rho has to pass through here.
    if (!(std::isfinite(rho) && rho > 1.0f && rho < 2.0f))
        return err_config("Tweedie rho must be in (1, 2) exclusive, got {}", rho);
    return Tweedie(rho);
}

// ---------------------------------------------------------------- lookup

const Loss& squared_error_loss() {
    // Initialised once on first use, even with concurrent callers, and the reference stays valid
    // until static destruction at exit.
    static const SquaredError instance;
    return instance;
}

Result<std::shared_ptr<const Loss>> loss_from_tag(const ObjectiveTag& tag) {
    try {
        switch (tag.loss) {
            case LossId::SquaredError: return std::make_shared<const SquaredError>();
            case LossId::Logistic: return std::make_shared<const Logistic>();
            case LossId::Poisson: return std::make_shared<const Poisson>();
            case LossId::Gamma: return std::make_shared<const Gamma>();
            case LossId::Tweedie: {
                // A bad rho returns here with the error of `try_new`. The value is then copied
                // into the shared object, since `make_shared` can reach the public copy
                // constructor but not the private one taking rho.
                QM_TRY_ASSIGN(Tweedie t, Tweedie::try_new(tag.tweedie_rho.value_or(1.5f)));
                return std::make_shared<const Tweedie>(t);
            }
            case LossId::Softmax: break;
        }
    } catch (const std::bad_alloc&) {
        // `make_shared` reports lack of memory by throwing; it is turned into a `Result` error so
        // that callers have one failure path.
        return fail(QmError::allocation_failed("objective"));
    }
    return err_config("objective {} has no single-output loss", loss_id_name(tag.loss));
}

}  // namespace quorvel

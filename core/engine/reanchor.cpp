#include "reanchor.hpp"

#include <algorithm>
#include <cmath>

#include "../util/alloc.hpp"
#include "../util/f32_range.hpp"
#include "../util/profiler.hpp"

namespace quorvel {

namespace {

// exp with the exponent clamped to [-30, 30]; NaN passes through.
inline double exp_clamped(double v) {
    const double c = v < -30.0 ? -30.0 : (v > 30.0 ? 30.0 : v);
    return std::exp(c);
}

inline double sigmoid_stable(double v) {
    if (v >= 0.0) return 1.0 / (1.0 + exp_clamped(-v));
    const double e = exp_clamped(v);
    return e / (1.0 + e);
}

// Penalty weight of the affine search: 1/(0.1·0.1) as evaluated in doubles.
const double kAffineLambda = 1.0 / (0.1 * 0.1);

struct AffineRows {
    std::vector<float> y;
    std::vector<float> w;
    std::vector<double> off;
    std::vector<double> centred;  // offset-free score minus the hessian-weighted centre
    std::vector<float> score;     // working scores
};

// Scores of the map (a, b): c·a + offset + m + b, stored as 32-bit floats.
void write_scores(const AffineRows& rows, double m, double a, double b, std::vector<float>& out) {
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<float>(rows.centred[i] * a + rows.off[i] + m + b);
}

// Penalised objective of (a, b) on freshly written scores; absent when the
// deviance cannot be evaluated there (treated like a non-finite value).
std::optional<double> penalised(const Loss& loss, const AffineRows& rows, std::span<const float> scores, double a,
                                double b) {
    auto dev = loss.deviance(rows.y, scores, rows.w);
    if (!dev) return std::nullopt;
    return static_cast<double>(*dev) + kAffineLambda * ((a - 1.0) * (a - 1.0) + b * b);
}

std::string signed_fixed(double v, int decimals) {
    std::string s = format_fixed(v, decimals);
    if (!std::isnan(v) && !s.empty() && s.front() != '-') s.insert(s.begin(), '+');
    return s;
}

}  // namespace

Result<double> reanchor_delta(Link link, std::span<const float> y, std::span<const float> weight,
                              std::span<const float> raw, std::optional<std::span<const float>> offset) {
    double W = 0.0;
    for (float w : weight) W += static_cast<double>(w);
    if (!(std::isfinite(W) && W > 0.0)) return err_invalid_input("reanchor requires positive finite total weight");
    const std::size_t n_obs = std::min(weight.size(), y.size());
    double O = 0.0;
    for (std::size_t i = 0; i < n_obs; ++i) O += static_cast<double>(y[i]) * static_cast<double>(weight[i]);
    if (!std::isfinite(O)) return err_invalid_input("reanchor observed total is not finite");

    const std::size_t n_pred = std::min(weight.size(), raw.size());
    // A short offset would silently drop exposure from the predicted side.
    if (offset && offset->size() < n_pred)
        return err_shape("reanchor offset len {} < {} scored rows", offset->size(), n_pred);
    auto eta = [&](std::size_t i) {
        const double r = static_cast<double>(raw[i]);
        return offset ? r + static_cast<double>((*offset)[i]) : r;
    };

    switch (link) {
        case Link::Identity: {
            double P = 0.0;
            for (std::size_t i = 0; i < n_pred; ++i) P += static_cast<double>(weight[i]) * eta(i);
            return (O - P) / W;
        }
        case Link::Log: {
            if (!(O > 0.0)) return err_invalid_input("log-link reanchor requires positive observed total");
            double P = 0.0;
            for (std::size_t i = 0; i < n_pred; ++i) P += static_cast<double>(weight[i]) * exp_clamped(eta(i));
            if (!(std::isfinite(P) && P > 0.0))
                return err_invalid_input("log-link reanchor predicted total must be positive and finite");
            return std::log(O / P);
        }
        case Link::Logit: {
            if (!(O > 0.0 && O < W))
                return err_invalid_input(
                    "logit-link reanchor requires observed positives strictly inside (0, total_weight)");
            double lo = -60.0, hi = 60.0;
            for (int round = 0; round < 96; ++round) {
                const double mid = 0.5 * (lo + hi);
                double S = 0.0;
                for (std::size_t i = 0; i < n_pred; ++i)
                    S += static_cast<double>(weight[i]) * sigmoid_stable(eta(i) + mid);
                if (O > S)
                    lo = mid;
                else
                    hi = mid;
            }
            return 0.5 * (lo + hi);
        }
    }
    return err_internal("reanchor: unknown link");
}

namespace {

// The search over the map (a, b) on the holdout rows: the hessian-weighted
// centre m of the offset-free scores, the current point and its objective.
struct AffineSearch {
    double m = 0.0;
    double a = 1.0;
    double b = 0.0;
    double current = 0.0;  // penalised objective at (a, b)
    GradHess gh;
    std::vector<float> trial;  // scratch: the scores of a trial point
};

// Copies the holdout rows' labels, weights, offsets and scores.
Status gather_holdout(AffineRows& rows, std::span<const float> y, std::span<const float> raw,
                      std::span<const float> weight, std::optional<std::span<const float>> offset,
                      std::span<const std::size_t> holdout_rows) {
    const std::size_t n = holdout_rows.size();
    QM_TRY(try_resize(rows.y, n, "affine reanchor y"));
    QM_TRY(try_resize(rows.w, n, "affine reanchor weight"));
    QM_TRY(try_resize(rows.score, n, "affine reanchor score"));
    QM_TRY(try_resize(rows.off, n, "affine reanchor offset"));
    QM_TRY(try_resize(rows.centred, n, "affine reanchor centred score"));
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t r = holdout_rows[i];
        if (r >= y.size() || r >= raw.size() || r >= weight.size() || (offset && r >= offset->size()))
            return err_internal("affine reanchor holdout row escaped fit input arrays");
        rows.y[i] = y[r];
        rows.w[i] = weight[r];
        rows.off[i] = offset ? static_cast<double>((*offset)[r]) : 0.0;
        rows.centred[i] = static_cast<double>(raw[r]) - rows.off[i];  // offset-free score L, centred below
        rows.score[i] = raw[r];
    }
    return {};
}

// Centres the offset-free scores on their hessian-weighted mean, which is
// kept in the search; false when the hessian mass is not positive and finite.
bool centre_scores(AffineRows& rows, AffineSearch& s) {
    double sum_h = 0.0, sum_hl = 0.0;
    for (std::size_t i = 0; i < rows.centred.size(); ++i) {
        const double h = static_cast<double>(s.gh.h[i]);
        sum_h += h;
        sum_hl += h * rows.centred[i];
    }
    if (!(std::isfinite(sum_h) && sum_h > 0.0)) return false;
    s.m = sum_hl / sum_h;
    for (double& c : rows.centred) c -= s.m;
    return true;
}

// The penalised Newton direction at (a, b) from the current gradients;
// absent when the system is singular or the step is not finite.
std::optional<std::pair<double, double>> newton_direction(const AffineRows& rows, const AffineSearch& s) {
    const double lambda = kAffineLambda;
    double haa = 0.0, hbb = 0.0, hab = 0.0, ga = 0.0, gb = 0.0;
    for (std::size_t i = 0; i < rows.centred.size(); ++i) {
        const double c = rows.centred[i];
        const double g = static_cast<double>(s.gh.g[i]);
        const double h = static_cast<double>(s.gh.h[i]);
        haa += h * (c * c);
        hbb += h;
        hab += h * c;
        ga += g * c;
        gb += g;
    }
    haa += 2.0 * lambda;
    hbb += 2.0 * lambda;
    ga += 2.0 * lambda * (s.a - 1.0);
    gb += 2.0 * lambda * s.b;
    const double Z = haa * hbb - hab * hab;
    if (!std::isfinite(Z) || Z <= std::max(hbb, 1.0) * 1e-12) return std::nullopt;
    const double da = (hab * gb - hbb * ga) / Z;
    const double db = (hab * ga - haa * gb) / Z;
    if (!std::isfinite(da) || !std::isfinite(db)) return std::nullopt;
    return std::pair{da, db};
}

// Halves the step up to eight times until the objective does not rise and
// moves there. `da` and `db` end as the step taken; false when none was.
bool backtrack(const Loss& loss, AffineRows& rows, AffineSearch& s, double& da, double& db) {
    for (int t = 0; t < 8; ++t) {
        const double ta = s.a + da, tb = s.b + db;
        write_scores(rows, s.m, ta, tb, s.trial);
        const std::optional<double> F = penalised(loss, rows, s.trial, ta, tb);
        if (F && std::isfinite(*F) && *F <= s.current) {
            s.a = ta;
            s.b = tb;
            s.current = *F;
            std::swap(rows.score, s.trial);
            return true;
        }
        da *= 0.5;
        db *= 0.5;
    }
    return false;
}

// Damped Newton iterations on (a, b), at most 25.
Status search_affine(const Loss& loss, AffineRows& rows, AffineSearch& s) {
    for (int iter = 0; iter < 25; ++iter) {
        if (iter > 0) QM_TRY(loss.grad_hess(rows.y, rows.score, rows.w, s.gh));
        const std::optional<std::pair<double, double>> dir = newton_direction(rows, s);
        if (!dir) break;
        auto [da, db] = *dir;
        if (!backtrack(loss, rows, s, da, db)) break;
        if (std::fabs(da) + std::fabs(db) < 1e-9) break;
    }
    return {};
}

// The map with a clamped to [0.25, 4], kept only when it is finite, moves
// the scores by a bounded amount, does not worsen the penalised holdout
// deviance `d0` and is not negligible.
std::optional<AffineReanchor> accept_affine(const Loss& loss, const AffineRows& rows, AffineSearch& s, double d0) {
    const double lambda = kAffineLambda;
    const double a = s.a, b = s.b, m = s.m;
    const double a_star = a < 0.25 ? 0.25 : (a > 4.0 ? 4.0 : a);
    const double x = (1.0 - a_star) * m + b;
    if (!(std::isfinite(a_star) && std::isfinite(x) && std::fabs(x) <= 20.0)) return std::nullopt;
    write_scores(rows, m, a_star, b, s.trial);
    auto d1 = loss.deviance(rows.y, s.trial, rows.w);
    if (!d1) return std::nullopt;
    const double D1 = static_cast<double>(*d1);
    const bool improves = lambda * b * b + lambda * (a_star - 1.0) * (a_star - 1.0) + D1 <= d0;
    const bool negligible = std::fabs(a_star - 1.0) < 0.001 && std::fabs(x) < 1e-4;
    if (!improves || negligible) return std::nullopt;
    return AffineReanchor{a_star, x};
}

}  // namespace

Result<std::optional<AffineReanchor>> fit_affine_reanchor(const Loss& loss, std::span<const float> y,
                                                          std::span<const float> raw, std::span<const float> weight,
                                                          std::optional<std::span<const float>> offset,
                                                          std::span<const std::size_t> holdout_rows) {
    using Out = std::optional<AffineReanchor>;
    const std::size_t n = holdout_rows.size();
    if (n == 0) return Out{};

    AffineRows rows;
    QM_TRY(gather_holdout(rows, y, raw, weight, offset, holdout_rows));
    QM_TRY_ASSIGN(const float d0_f32, loss.deviance(rows.y, rows.score, rows.w));
    const double D0 = static_cast<double>(d0_f32);
    AffineSearch s;
    QM_TRY(loss.grad_hess(rows.y, rows.score, rows.w, s.gh));
    if (!centre_scores(rows, s)) return Out{};
    s.current = D0;
    QM_TRY(try_resize(s.trial, n, "affine reanchor trial score"));
    QM_TRY(search_affine(loss, rows, s));
    return accept_affine(loss, rows, s, D0);
}

Status apply_affine_reanchor(const AffineReanchor& map, std::span<WeightedTree> trees, std::span<float> raw,
                             std::optional<std::span<const float>> offset, double& f0, std::size_t holdout_rows) {
    for (auto& [alpha, tree] : trees) {
        const double scaled = map.a * static_cast<double>(alpha);
        if (!representable_f32(scaled))
            return err_invalid_input("affine-reanchored tree weight is not representable as f32");
        alpha = static_cast<float>(scaled);
    }
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const double r = static_cast<double>(raw[i]);
        if (offset) {
            const double off = i < offset->size() ? static_cast<double>((*offset)[i]) : 0.0;
            raw[i] = static_cast<float>(map.a * (r - off) + off + map.x);
        } else {
            raw[i] = static_cast<float>(map.a * r + map.x);
        }
    }
    f0 = map.a * f0 + map.x;
    if (prof::ENABLED)
        prof::line(format("[affine] a={} b={} ({} holdout rows)\n", format_fixed(map.a, 4), signed_fixed(map.x, 5),
                          holdout_rows));
    return {};
}

Status check_reanchored_intercept(double f0) {
    if (!representable_f32(f0)) return err_invalid_input("reanchored intercept is not representable as f32");
    return {};
}

}  // namespace quorvel

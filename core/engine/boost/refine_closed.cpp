/*
 * Refines a tree's leaves for the Poisson, Gamma and Tweedie objectives by folding every row into
 * per-leaf coefficients and then letting the shared step loop work on those. The row functions
 * both validate and accumulate, and the serial and chunked folds use the same ones, so the two
 * routes add the same terms. refine_leaves_loglink_closed ties it together: it decides whether the
 * closed form applies, folds, and hands run_refinement_steps a source of leaf sums and a deviance
 * evaluator. A decline must come before that loop starts, because the loop writes the tree's
 * leaves.
 */
#include "refine_closed.hpp"

#include <cmath>
#include <vector>

#include "../../util/alloc.hpp"
#include "../../util/parallel.hpp"
#include "../../util/profiler.hpp"
#include "refine_steps.hpp"

namespace quorvel {

namespace {

// A pass over the rows [lo, hi) adding into `out`. `Row` checks one row and
// adds its terms; the first failing row ends the pass.
template <class Coeffs, class Row>
Status fold_rows(std::size_t lo, std::size_t hi, std::span<const float> base_raw, Coeffs& out, Row&& row) {
    for (std::size_t i = lo; i < hi; ++i) {
        QM_TRY(row(i, out));
        // The row function has already rejected a non-finite score. A NaN here would fail the
        // comparison below and silently drop out of the maximum that later guards the exponent
        // range.
        const float r = std::fabs(base_raw[i]);
        if (r > out.r) out.r = r;
    }
    return {};
}

// Adds the sums and takes the larger |base raw|. The exponent factors are not merged: each part
// was copied from the same empty value, so they already agree.
template <class Coeffs>
void merge_into(Coeffs& into, const Coeffs& part) {
    for (std::size_t l = 0; l < 256; ++l) {
        into.a[l] += part.a[l];
        into.b[l] += part.b[l];
    }
    into.c += part.c;
    into.w += part.w;
    if (part.r > into.r) into.r = part.r;
}

// Serial below the threshold, else 8192-row chunks in parallel (at least 8
// chunks per task) merged in chunk order.
template <class Coeffs, class Row>
Result<Coeffs> fold_all(std::size_t n, std::span<const float> base_raw, const Coeffs& empty, Row&& row) {
    if (n < kClosedFormSerialRows) {
        Coeffs out = empty;
        QM_TRY(fold_rows(0, n, base_raw, out, row));
        return out;
    }
    const std::size_t chunks = chunk_count(n, kRowChunk);
    // Each chunk owns one full coefficient set, so tasks write to separate elements and need no
    // lock. At exactly 262144 rows the serial branch is no longer taken and 8192-row chunks give
    // 32 parts.
    QM_TRY_ASSIGN(std::vector<Coeffs> parts, try_alloc<Coeffs>(chunks, "closed-form coefficient chunks", empty));
    QM_TRY(for_row_chunks(
        n, kRowChunk,
        [&](std::size_t c, std::size_t lo, std::size_t hi) -> Status {
            return fold_rows(lo, hi, base_raw, parts[c], row);
        },
        false, 8));
    Coeffs out = empty;
    // Floating-point addition depends on order, so merging by chunk index rather than by
    // completion keeps the result independent of thread scheduling.
    for (const Coeffs& p : parts) merge_into(out, p);
    return out;
}

// The row functions index all four lists with the same i and do no bounds checks, so this must run
// before any fold.
Status check_lengths(std::span<const float> y, std::span<const float> w, std::span<const float> r,
                     std::span<const std::uint8_t> m, const char* text) {
    const std::size_t n = y.size();
    if (w.size() != n || r.size() != n || m.size() != n) return fail(QmError::internal_bug(text));
    return {};
}

// Row terms of the three objectives; the checks run in the order y, base raw, weight.
auto poisson_row(std::span<const float> y, std::span<const float> w, std::span<const float> r,
                 std::span<const std::uint8_t> m) {
    return [=](std::size_t i, PoissonLeafCoeffs& out) -> Status {
        const float yf = y[i], rf = r[i], wf = w[i];
        if (!std::isfinite(yf) || !(yf >= 0.0f)) return err_invalid_input("poisson: y must be finite and >= 0, got {}", yf);
        if (!std::isfinite(rf)) return err_invalid_input("poisson: base raw must be finite, got {}", rf);
        if (!std::isfinite(wf) || !(wf >= 0.0f))
            return err_invalid_input("poisson: weight must be finite and >= 0, got {}", wf);
        const double yy = yf, rr = rf, ww = wf;
        // y·ln(y) tends to 0 at y = 0, but computing it directly would give 0 · −inf, a NaN that
        // would spoil the constant for all rows.
        const double ylny = yy > 0.0 ? yy * std::log(yy) : 0.0;
        // With mean exp(r + v), the deviance 2w(y·ln(y/mean) − y + mean) splits into a factor of
        // exp(v), a factor of −v and a constant. For y = 2, w = 1, r = 0 this adds a = 2, b = 4
        // and c ≈ −1.227; at v = ln 2 the total is 4 − 2.773 − 1.227 = 0, a perfect fit.
        out.a[m[i]] += 2.0 * ww * std::exp(rr);
        out.b[m[i]] += 2.0 * ww * yy;
        out.c += 2.0 * ww * (ylny - yy * rr - yy);
        out.w += ww;
        return {};
    };
}

auto gamma_row(std::span<const float> y, std::span<const float> w, std::span<const float> r,
               std::span<const std::uint8_t> m) {
    return [=](std::size_t i, PoissonLeafCoeffs& out) -> Status {
        const float yf = y[i], rf = r[i], wf = w[i];
        // Zero is refused here, unlike in the Poisson and Tweedie rows, because the constant term
        // takes log(y).
        if (!std::isfinite(yf) || !(yf > 0.0f)) return err_invalid_input("gamma: y must be finite and > 0, got {}", yf);
        if (!std::isfinite(rf)) return err_invalid_input("gamma: base raw must be finite, got {}", rf);
        if (!std::isfinite(wf) || !(wf >= 0.0f))
            return err_invalid_input("gamma: weight must be finite and >= 0, got {}", wf);
        const double yy = yf, rr = rf, ww = wf;
        out.a[m[i]] += 2.0 * ww * yy * std::exp(-rr);
        // The Gamma deviance contains +2w·v while the shared form subtracts b·v, hence the
        // negative sign. For y = 1, w = 1, r = 0 the terms are a = 2, b = −2, c = −2, which total
        // 0 at v = 0.
        out.b[m[i]] += -2.0 * ww;
        out.c += 2.0 * ww * (rr - std::log(yy) - 1.0);
        out.w += ww;
        return {};
    };
}

auto tweedie_row(std::span<const float> y, std::span<const float> w, std::span<const float> r,
                 std::span<const std::uint8_t> m, double e1, double e2) {
    return [=](std::size_t i, TweedieLeafCoeffs& out) -> Status {
        const float yf = y[i], rf = r[i], wf = w[i];
        if (!std::isfinite(yf) || !(yf >= 0.0f)) return err_invalid_input("tweedie: y must be finite and >= 0, got {}", yf);
        if (!std::isfinite(rf)) return err_invalid_input("tweedie: base raw must be finite, got {}", rf);
        if (!std::isfinite(wf) || !(wf >= 0.0f))
            return err_invalid_input("tweedie: weight must be finite and >= 0, got {}", wf);
        const double yy = yf, rr = rf, ww = wf;
        const double y_pow = yy > 0.0 ? std::exp(e2 * std::log(yy)) : 0.0;
        out.a[m[i]] += -2.0 * ww * yy * std::exp(e1 * rr) / e1;
        out.b[m[i]] += 2.0 * ww * std::exp(e2 * rr) / e2;
        out.c += 2.0 * ww * y_pow / (e1 * e2);
        out.w += ww;
        return {};
    };
}

PoissonLeafCoeffs empty_poisson(double s) {
    PoissonLeafCoeffs c;
    c.s = s;
    return c;
}

// The power is widened before the subtraction so that the exponents are formed in 64 bits, like
// the row terms and the evaluation that use them.
TweedieLeafCoeffs empty_tweedie(float rho) {
    TweedieLeafCoeffs c;
    c.one_minus_rho = 1.0 - static_cast<double>(rho);
    c.two_minus_rho = 2.0 - static_cast<double>(rho);
    return c;
}

double weight_sum(const ClosedCoeffs& c) {
    return std::visit([](const auto& x) { return x.w; }, c);
}

}  // namespace

Result<PoissonLeafCoeffs> poisson_leaf_coeffs_serial(std::span<const float> y, std::span<const float> weight,
                                                     std::span<const float> base_raw,
                                                     std::span<const std::uint8_t> membership) {
    QM_TRY(check_lengths(y, weight, base_raw, membership, "closed-form coeff length mismatch"));
    PoissonLeafCoeffs out = empty_poisson(1.0);
    QM_TRY(fold_rows(0, y.size(), base_raw, out, poisson_row(y, weight, base_raw, membership)));
    return out;
}

Result<PoissonLeafCoeffs> gamma_leaf_coeffs_serial(std::span<const float> y, std::span<const float> weight,
                                                   std::span<const float> base_raw,
                                                   std::span<const std::uint8_t> membership) {
    QM_TRY(check_lengths(y, weight, base_raw, membership, "gamma closed-form coeff length mismatch"));
    PoissonLeafCoeffs out = empty_poisson(-1.0);
    QM_TRY(fold_rows(0, y.size(), base_raw, out, gamma_row(y, weight, base_raw, membership)));
    return out;
}

Result<TweedieLeafCoeffs> tweedie_leaf_coeffs_serial(std::span<const float> y, std::span<const float> weight,
                                                     std::span<const float> base_raw,
                                                     std::span<const std::uint8_t> membership, float rho) {
    QM_TRY(check_lengths(y, weight, base_raw, membership, "tweedie closed-form coeff length mismatch"));
    TweedieLeafCoeffs out = empty_tweedie(rho);
    // The row terms take their exponents from the same struct that closed_form_deviance reads
    // later; differing values would make the coefficients and the evaluation describe different
    // functions.
    QM_TRY(fold_rows(0, y.size(), base_raw, out,
                     tweedie_row(y, weight, base_raw, membership, out.one_minus_rho, out.two_minus_rho)));
    return out;
}

// Any loss other than Gamma is folded as Poisson without an error, so Tweedie has to go through
// tweedie_leaf_coeffs.
Result<PoissonLeafCoeffs> chunked_leaf_coeffs(LossId loss, std::span<const float> y, std::span<const float> weight,
                                              std::span<const float> base_raw,
                                              std::span<const std::uint8_t> membership) {
    if (loss == LossId::Gamma) {
        QM_TRY(check_lengths(y, weight, base_raw, membership, "gamma closed-form coeff length mismatch"));
        return fold_all(y.size(), base_raw, empty_poisson(-1.0), gamma_row(y, weight, base_raw, membership));
    }
    QM_TRY(check_lengths(y, weight, base_raw, membership, "closed-form coeff length mismatch"));
    return fold_all(y.size(), base_raw, empty_poisson(1.0), poisson_row(y, weight, base_raw, membership));
}

Result<TweedieLeafCoeffs> tweedie_leaf_coeffs(std::span<const float> y, std::span<const float> weight,
                                              std::span<const float> base_raw,
                                              std::span<const std::uint8_t> membership, float rho) {
    QM_TRY(check_lengths(y, weight, base_raw, membership, "tweedie closed-form coeff length mismatch"));
    const TweedieLeafCoeffs empty = empty_tweedie(rho);
    return fold_all(y.size(), base_raw, empty,
                    tweedie_row(y, weight, base_raw, membership, empty.one_minus_rho, empty.two_minus_rho));
}

double closed_form_deviance(const ClosedCoeffs& coeffs, std::span<const float> leaves, std::size_t n_leaves) {
    const std::size_t n = std::min<std::size_t>(n_leaves, 256);
    // A leaf without a stored value still contributes its exponential coefficients, since exp(0) =
    // 1; skipping it would lose the deviance of its rows.
    auto v_at = [&](std::size_t l) { return l < leaves.size() ? static_cast<double>(leaves[l]) : 0.0; };
    if (const auto* p = std::get_if<PoissonLeafCoeffs>(&coeffs)) {
        double d = p->c;
        for (std::size_t l = 0; l < n; ++l) {
            const double v = v_at(l);
            d += p->a[l] * std::exp(p->s * v) - p->b[l] * v;
        }
        return d;
    }
    const auto& t = std::get<TweedieLeafCoeffs>(coeffs);
    double d = t.c;
    for (std::size_t l = 0; l < n; ++l) {
        const double v = v_at(l);
        d += t.a[l] * std::exp(t.one_minus_rho * v) + t.b[l] * std::exp(t.two_minus_rho * v);
    }
    return d;
}

Result<bool> refine_leaves_loglink_closed(const LeafRefineProblem& problem, ObliviousTree& tree) {
    const Config& config = *problem.config;
    const Loss& loss = *problem.loss;
    const GrowParams& params = *problem.params;
    const std::span<const float> y = problem.y, weight = problem.weight, base_raw = problem.base_raw;
    const std::span<const std::uint8_t> membership = problem.membership;
    const std::size_t n_leaves = problem.n_leaves;
    const ObjectiveTag tag = loss.objective_tag();
    const bool poisson = tag.loss == LossId::Poisson;
    const bool gamma = tag.loss == LossId::Gamma;
    const bool tweedie = tag.loss == LossId::Tweedie && tag.tweedie_rho.has_value();
    // The step cap is required because it is what bounds how far the leaves can travel in the
    // range test below.
    if (!(poisson || gamma || tweedie) || !params.max_delta_step) return false;
    const double m = *params.max_delta_step;

    double v_max = 0.0;
    for (const float v : tree.leaves) {
        const double a = std::fabs(static_cast<double>(v));
        if (a > v_max) v_max = a;
    }

    ClosedCoeffs coeffs;
    {
        auto folded = prof::timed("refine.coeff_fold", [&]() -> Result<ClosedCoeffs> {
            if (tweedie) {
                QM_TRY_ASSIGN(TweedieLeafCoeffs c, tweedie_leaf_coeffs(y, weight, base_raw, membership, *tag.tweedie_rho));
                return ClosedCoeffs(c);
            }
            QM_TRY_ASSIGN(PoissonLeafCoeffs c, chunked_leaf_coeffs(tag.loss, y, weight, base_raw, membership));
            return ClosedCoeffs(c);
        });
        if (!folded) return fail(std::move(folded).error());
        coeffs = std::move(*folded);
    }
    // Weights were checked as non-negative during the fold, so a zero sum means that all are zero
    // or that there are no rows. This is an error rather than a decline, and it is tested before
    // the range check.
    if (!(weight_sum(coeffs) > 0.0)) {
        if (gamma) return err_invalid_input("gamma deviance: all-zero weights");
        if (tweedie) return err_invalid_input("tweedie deviance: all-zero weights");
        return err_invalid_input("poisson deviance: all-zero weights");
    }

    // The closed form has no exponent clamp: leave scores that could reach
    // the objective's ±30 clamp to the row-wise method.
    const double r_max = static_cast<double>(std::visit([](const auto& c) { return c.r; }, coeffs));
    // Backtracking and path smoothing only shorten a step, so one step moves a leaf by at most cap
    // × scale. With cap 0.7, scale 0.1 and 5 steps the reach is 0.35; scores up to 29 and leaves
    // up to 0.5 give 29.85 and proceed, while leaves up to 0.7 give 30.05 and decline.
    const double reach = std::fabs(m) * std::fabs(params.leaf_scale) * static_cast<double>(config.leaf_refine_steps);
    if (r_max + v_max + reach > 30.0) return false;

    // Tier 2 also takes gradients from the coefficients. Its formulas fit the single-exponential
    // form, so Tweedie keeps the row-wise gradients even when the setting is on.
    const bool tier2 = (poisson || gamma) && config.refine_closed_form_tier2;
    const RefineStepRule rule = RefineStepRule::from(params);
    // The starting deviance is rounded to 32 bits just like each trial's, so the strict comparison
    // in the step loop sees equally rounded totals.
    const float d0 = prof::timed("refine.init_dev", [&] {
        return static_cast<float>(closed_form_deviance(coeffs, tree.leaves, n_leaves));
    });
    // The counts stay zero without path smoothing, which is fine because the step rule then
    // ignores the smoothing mass.
    LeafCounts counts{};
    if (rule.path_smooth > 0.0) {
        QM_TRY_ASSIGN(counts, leaf_row_counts(membership, n_leaves));
    }

    std::vector<float> working;
    GradHess gh;
    if (!tier2) {
        QM_TRY_ASSIGN(working, try_alloc<float>(base_raw.size(), "leaf refinement working raw"));
    }
    // Reads tree.leaves afresh on each call, so it sees the values accepted in the previous step;
    // the step number itself is not needed.
    auto sums = [&](unsigned) -> Result<LeafSums> {
        LeafSums s;
        if (tier2) {
            const auto& p = std::get<PoissonLeafCoeffs>(coeffs);
            for (std::size_t l = 0; l < n_leaves; ++l) {
                if (l >= tree.leaves.size()) return err_internal("closed-form leaf value escaped");
                const double v = static_cast<double>(tree.leaves[l]);
                // The coefficients carry the deviance's factor 2, so half of the first and second
                // derivatives is taken; s² = 1 leaves h without a sign. For the Poisson row y = 2,
                // w = 1, r = 0 at v = 0, a = 2 and b = 4 give h = 1 and g = 1 − 2 = −1.
                const double h = 0.5 * p.a[l] * std::exp(p.s * v);
                s.g[l] = p.s * h - 0.5 * p.b[l];
                s.h[l] = h;
            }
            return s;
        }
        // Scores are rebuilt from the base each step rather than adjusted from the previous ones,
        // so rounding does not build up over steps.
        QM_TRY(fill_leaf_raw_contiguous(working, base_raw, membership, tree.leaves));
        QM_TRY(prof::timed("refine.grad_hess", [&] { return loss.grad_hess(y, working, weight, gh); }));
        QM_TRY(prof::timed("refine.aggregate", [&] { return refine_gradient_sums(gh.g, gh.h, membership, s); }));
        return s;
    };
    auto eval = [&](std::span<const float> trial) -> Result<float> {
        return prof::timed("refine.backtrack_eval",
                           [&] { return static_cast<float>(closed_form_deviance(coeffs, trial, n_leaves)); });
    };
    const RefineSteps steps{&config, n_leaves, rule, &counts, membership.size(), problem.monotone};
    // The accept hook does nothing because no row scores are carried between steps. The call
    // returns true afterwards even if no trial was accepted, since the closed form has still
    // handled the tree.
    QM_TRY(run_refinement_steps(steps, tree, d0, sums, eval, []() -> Status { return {}; }));
    return true;
}

}  // namespace quorvel

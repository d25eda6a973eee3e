/*
 * Corrects a merged bagged model with tables fitted to the scores that bags gave to rows they did
 * not train on, then decides how much of that correction to keep. apply_oob_correction drives the
 * sequence: average the scores, derive Newton steps, list the supports, fit the tables, measure
 * them on the guard rows and scale them. OobRows carries the per-row state between these steps, so
 * their order matters. Guard rows get zero fit weight, which keeps the rows that choose the share
 * out of the table fit.
 */
#include "oob_correction.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "../cell_refit.hpp"
#include "../data/exposure.hpp"
#include "../util/alloc.hpp"
#include "../format.hpp"
#include "../util/profiler.hpp"

namespace quorvel {

namespace {

using Clock = std::chrono::steady_clock;

// The per-row out-of-bag state the correction is fitted and judged on.
struct OobRows {
    std::vector<float> score;        // mean out-of-bag raw score (f0 when uncovered) plus offset
    std::vector<std::uint32_t> count;  // bags that left the row out
    std::vector<float> weight;
    std::vector<double> z;           // Newton step at covered fit rows, else 0
    std::vector<double> fit_weight;  // hessian at covered fit rows, else 0
    std::vector<std::uint8_t> guard;  // covered guard rows
};

// Averages each row over the bags that left it out, so no bag that trained on a row contributes to
// its mean. Each bag's in_bag and raw need at least n entries. Fills score, count and weight;
// working_residuals fills the remaining fields.
Status oob_scores(const Model& merged, std::span<const BagOob> oob, std::size_t n, const FitRequest& fit_request,
                  OobRows& rows) {
    QM_TRY_ASSIGN(std::vector<double> sum, try_alloc<double>(n, "out-of-bag sum", 0.0));
    QM_TRY_ASSIGN(rows.count, try_alloc<std::uint32_t>(n, "out-of-bag count", 0u));
    for (const BagOob& bag : oob)
        for (std::size_t i = 0; i < n; ++i)
            if (!bag.in_bag[i]) {
                // The mask decides what enters the sum. Raw values at in-bag rows are
                // placeholders, and adding them would distort the mean.
                sum[i] += static_cast<double>(bag.raw[i]);
                ++rows.count[i];
            }
    QM_TRY_ASSIGN(rows.score, try_alloc<float>(n, "out-of-bag score"));
    // A row left out by two of three bags with raw scores 0.4 and 0.6 gets 0.5. A row held by all
    // bags has count 0, and the fallback avoids dividing by it.
    for (std::size_t i = 0; i < n; ++i)
        rows.score[i] = rows.count[i] > 0 ? static_cast<float>(sum[i] / rows.count[i]) : merged.f0;
    if (fit_request.exposure) {
        QM_TRY_ASSIGN(const std::vector<float> offset, compute_offset(*fit_request.exposure, n));
        // The offset goes on once, after averaging, and also on uncovered rows, so the objective
        // and the guard deviance both see scores that include exposure.
        for (std::size_t i = 0; i < n; ++i) rows.score[i] += offset[i];
    }
    if (fit_request.weight) {
        rows.weight.assign(fit_request.weight->begin(), fit_request.weight->end());
    } else {
        QM_TRY_ASSIGN(rows.weight, try_alloc<float>(n, "out-of-bag weight", 1.0f));
    }
    return {};
}

// Newton steps at the covered fit rows; the covered guard rows are marked.
Status working_residuals(std::span<const float> y, const FitRequest& fit_request, OobRows& rows) {
    const std::size_t n = y.size();
    GradHess gh;
    QM_TRY(try_resize(gh.g, n, "out-of-bag gradient", 0.0f));
    QM_TRY(try_resize(gh.h, n, "out-of-bag hessian", 0.0f));
    // Needs the score and weight that oob_scores filled. Gradients are computed for uncovered and
    // guard rows too; newton_steps leaves those at zero.
    QM_TRY(fit_request.objective->grad_hess(y, rows.score, rows.weight, gh));
    QM_TRY_ASSIGN(rows.guard, guard_rows(rows.count, fit_request.bag_groups));
    QM_TRY_ASSIGN(NewtonSteps steps, newton_steps(gh, rows.count, rows.guard));
    rows.z = std::move(steps.z);
    rows.fit_weight = std::move(steps.weight);
    return {};
}

// Index i means the same guard row in all four vectors. Rows are packed, so i is not a fit-row
// index.
struct GuardData {
    std::vector<float> y, score, weight, delta;
};

// Has to run while the attached correction is still unscaled, because guard_shrinkage multiplies
// delta by each candidate share itself.
Result<GuardData> guard_data(const Model& model, const BinnedMatrix& x, std::span<const float> y,
                             const OobRows& rows) {
    GuardData g;
    std::vector<std::uint8_t> bins(x.data.size());
    for (std::size_t i = 0; i < y.size(); ++i) {
        if (!rows.guard[i]) continue;
        // The matrix is stored per axis, so one row's bins are gathered across the columns into a
        // buffer that is reused for the next row.
        for (std::size_t a = 0; a < x.data.size(); ++a) bins[a] = x.data[a][i];
        QM_TRY_ASSIGN(const double delta, model.correction_delta(bins));
        QM_TRY(catch_allocation("guard rows", [&]() -> Status {
            g.y.push_back(y[i]);
            g.score.push_back(rows.score[i]);
            g.weight.push_back(rows.weight[i]);
            g.delta.push_back(static_cast<float>(delta));
            return {};
        }));
    }
    return g;
}

// The share of the correction to keep, from 0, 0.25, 0.5, 0.75, 1 by guard
// deviance; ties keep the smaller share. No guard rows, or guard rows
// without weight, give no evidence against the correction: it stays whole.
Result<float> guard_shrinkage(const Loss& loss, const GuardData& g) {
    double total = 0.0;
    for (const float w : g.weight) total += static_cast<double>(w);
    // The negated comparison also catches a NaN total, which then counts as no evidence.
    if (g.y.empty() || !(total > 0.0)) return 1.0f;
    std::vector<float> candidate(g.y.size());
    float best_lambda = 0.0f;
    float best = std::numeric_limits<float>::infinity();
    // Zero has to come first: it sets the baseline deviance that the other shares must beat.
    // Deviances 1.20, 1.10, 1.05, 1.05, 1.08 select 0.5, since 0.75 only ties.
    for (const float lambda : {0.0f, 0.25f, 0.5f, 0.75f, 1.0f}) {
        for (std::size_t i = 0; i < g.y.size(); ++i)
            candidate[i] = lambda == 1.0f ? g.score[i] + g.delta[i] : lambda * g.delta[i] + g.score[i];
        QM_TRY_ASSIGN(const float dev, loss.deviance(g.y, candidate, g.weight));
        if (lambda == 0.0f) {
            // A NaN baseline becomes infinity so that a finite deviance can still win. A NaN at a
            // later share fails the comparison below and is never picked; if all are NaN, the
            // share stays 0.
            best = std::isnan(dev) ? std::numeric_limits<float>::infinity() : dev;
        } else if (dev < best) {
            best = dev;
            best_lambda = lambda;
        }
    }
    return best_lambda;
}

}  // namespace

Result<std::vector<std::uint8_t>> guard_rows(std::span<const std::uint32_t> count,
                                             std::optional<std::span<const std::uint32_t>> bag_groups) {
    QM_TRY_ASSIGN(std::vector<std::uint8_t> guard, try_alloc<std::uint8_t>(count.size(), "guard rows", 0));
    for (std::size_t r = 0; r < count.size(); ++r) {
        const bool grouped = bag_groups && r < bag_groups->size();
        // Keying by group puts covered rows of one group on the same side, so related rows do not
        // both fit and judge the correction. Rows without a group entry use their own index.
        const std::uint64_t key = grouped ? (*bag_groups)[r] : r;
        guard[r] = count[r] > 0 && is_guard_key(key) ? 1 : 0;
    }
    return guard;
}

// With g = 0.5 and h = 0.25 a row gets z = -2 and weight 0.25. Skipped rows keep the zeros they
// were allocated with, and their zero weight marks them as inactive.
Result<NewtonSteps> newton_steps(const GradHess& gh, std::span<const std::uint32_t> count,
                                 std::span<const std::uint8_t> guard) {
    const std::size_t n = count.size();
    if (gh.g.size() < n || gh.h.size() < n || guard.size() < n)
        return err_internal("newton steps: {} rows outside the gradients or guard marks", n);
    NewtonSteps out;
    QM_TRY_ASSIGN(out.z, try_alloc<double>(n, "working residual", 0.0));
    QM_TRY_ASSIGN(out.weight, try_alloc<double>(n, "cell-refit weight", 0.0));
    for (std::size_t r = 0; r < n; ++r) {
        if (count[r] == 0 || guard[r]) continue;
        // The floor keeps the division finite for a zero hessian, and also turns a negative one
        // into a tiny positive weight.
        const double h = std::max(static_cast<double>(gh.h[r]), 1e-12);
        out.z[r] = -static_cast<double>(gh.g[r]) / h;
        out.weight[r] = h;
    }
    return out;
}

void shrink_correction(Model& model, float lambda) {
    // Written as a negation so that a NaN share removes the correction as well. Shares of 1 or
    // more leave the tables untouched.
    if (!(lambda > 0.0f)) {
        model.correction.reset();
    } else if (lambda < 1.0f && model.correction) {
        for (CorrectionTable& t : model.correction->tables)
            for (double& v : t.values) v *= static_cast<double>(lambda);
    }
}

// A tree that splits on axes 3, 1, 3, each the sole axis of its raw feature, yields {1}, {3} and
// {1, 3}. The sets remove duplicates across trees and give the ascending order.
std::vector<std::vector<std::uint32_t>> correctable_supports(const Model& model) {
    std::vector<std::size_t> per_raw;
    for (const AxisProvenance& p : model.provenance) {
        if (p.raw.value >= per_raw.size()) per_raw.resize(p.raw.value + 1, 0);
        ++per_raw[p.raw.value];
    }
    // An axis without a provenance entry counts as single, which also keeps the lookup within
    // bounds.
    auto single_axis_feature = [&](std::uint32_t axis) {
        return axis >= model.provenance.size() || per_raw[model.provenance[axis].raw.value] == 1;
    };
    std::set<std::uint32_t> singles;
    std::set<std::pair<std::uint32_t, std::uint32_t>> pairs;
    for (const WeightedTree& wt : model.trees) {
        std::vector<std::uint32_t> axes;
        for (const Split& s : wt.tree.splits)
            if (std::find(axes.begin(), axes.end(), s.axis) == axes.end() && single_axis_feature(s.axis))
                axes.push_back(s.axis);
        for (std::size_t a = 0; a < axes.size(); ++a) {
            singles.insert(axes[a]);
            // Ordering each pair by min and max makes (3, 1) and (1, 3) the same set entry.
            for (std::size_t b = a + 1; b < axes.size(); ++b)
                pairs.emplace(std::min(axes[a], axes[b]), std::max(axes[a], axes[b]));
        }
    }
    std::vector<std::vector<std::uint32_t>> out;
    for (const std::uint32_t s : singles) out.push_back({s});
    for (const auto& [a, b] : pairs) out.push_back({a, b});
    return out;
}

Status apply_oob_correction(Model& merged, std::span<const BagOob> oob, const BinnedMatrix& x,
                            std::span<const float> y, const FitRequest& fit_request, const CellRefit& refit) {
    const std::size_t n = x.n_rows;
    OobRows rows;
    QM_TRY(oob_scores(merged, oob, n, fit_request, rows));
    QM_TRY(working_residuals(y, fit_request, rows));
    const std::vector<std::vector<std::uint32_t>> supports = correctable_supports(merged);
    // Without supports there is nothing to fit, and the model is returned as it came in.
    if (supports.empty()) return {};

    const bool profiling = prof::detail::env_present();
    if (profiling) {
        const auto active = static_cast<std::size_t>(
            std::count_if(rows.fit_weight.begin(), rows.fit_weight.end(), [](double w) { return w > 0.0; }));
        // Affects the logged estimate alone: at two bytes per cell index, 50 supports over 200,000
        // rows print as about 20 MB.
        const std::size_t a = std::min<std::size_t>(active, 1000000);
        prof::line(format("[mem] cell_refit design: active ~{:.0} MB ({} supports x {} fit rows, u16)\n",
                          2.0 * static_cast<double>(supports.size()) * static_cast<double>(a) / 1e6, supports.size(),
                          a));
    }
    auto t0 = Clock::now();
    CellRefitSpec cell_spec;
    cell_spec.base = refit.base;
    cell_spec.gamma = refit.gamma;
    QM_TRY_ASSIGN(CorrectionBank bank,
                  fit_cell_correction(merged, x.data, rows.z, rows.fit_weight, supports, cell_spec));
    const double solve_s = std::chrono::duration<double>(Clock::now() - t0).count();
    // Attached before judging because guard_data reads the correction through the model. If a
    // later step fails, the model is left with the unscaled correction, so callers must discard it
    // on error.
    merged.correction = std::move(bank);

    t0 = Clock::now();
    QM_TRY_ASSIGN(const GuardData guard, guard_data(merged, x, y, rows));
    QM_TRY_ASSIGN(const float lambda, guard_shrinkage(*fit_request.objective, guard));
    shrink_correction(merged, lambda);
    if (profiling)
        prof::line(format("[cell_refit] solve(design+CG) {:.2}s | guard(held-out λ={}) {:.2}s | {} supports\n",
                          solve_s, lambda, std::chrono::duration<double>(Clock::now() - t0).count(),
                          supports.size()));
    return merged.validate();
}

}  // namespace quorvel

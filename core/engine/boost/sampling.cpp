/*
 * Chooses the rows and axes a boosting round works on and adjusts gradients and penalty to match.
 * Row sampling scores each training row by the size of its gradient and hessian, finds a threshold
 * that turns scores into inclusion probabilities summing to the wanted count, and walks the rows
 * once to pick exactly that many. Each picked row carries the inverse of its probability, which
 * the reweighting functions multiply into a copy of the gradients. Randomness comes from keyed
 * hashes and not from a running generator, so calls can be repeated or reordered without changing
 * a draw.
 */
#include "sampling.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "../../util/alloc.hpp"
#include "../../util/parallel.hpp"
#include "../../util/radix.hpp"
#include "common.hpp"
#include "seeded.hpp"

namespace quorvel {

namespace {

// Keeps a row with zero gradient and hessian at a positive probability, so its inverse weight
// stays finite.
constexpr double kMinScore = 1e-12;

// Offset of the systematic draw: 52 random bits in [0, 1).
double draw_offset(std::uint64_t seed, std::uint32_t round) {
    const std::uint64_t z = seeded::key(seed, seeded::kMvsOffset, round, 0);
    // Dropping 12 bits leaves 52, which a double holds exactly, so the largest result is 1 - 2^-52
    // and rounding cannot reach 1. A key of 2^63 gives 0.5.
    return static_cast<double>(z >> 12) * 0x1p-52;
}

}  // namespace

// For rate 0.25 and n = 10 the ceiling gives 3, and min_rows = 5 raises it to 5. The cap at n
// comes after min_rows, so a small training set yields n itself, which sample_rows treats as no
// draw. For n = 0 the result is still 1; sample_rows returns before asking.
std::size_t mvs_sample_size(const MvsSetting& mvs, std::size_t n) {
    std::uint64_t target =
        std::max<std::uint64_t>(saturating_u64(std::ceil(static_cast<double>(mvs.rate) * static_cast<double>(n))),
                                mvs.min_rows);
    target = std::min<std::uint64_t>(n, target);
    return static_cast<std::size_t>(target == 0 ? 1 : target);
}

Result<SampledRows> sample_rows(std::optional<MvsSetting> mvs, const GradHess& gh, std::uint64_t seed,
                                std::uint32_t round, std::span<const std::uint32_t> train_rows) {
    if (!mvs || train_rows.empty()) return SampledRows{};
    const std::size_t n = train_rows.size();
    const std::size_t h = mvs_sample_size(*mvs, n);
    if (h == n) return SampledRows{};

    // Scores in training-row order, computed in fixed chunks.
    QM_TRY_ASSIGN(std::vector<double> score, try_alloc<double>(n, "MVS scores"));
    QM_TRY(for_row_chunks(n, kRowChunk, [&](std::size_t, std::size_t lo, std::size_t hi) -> Status {
        for (std::size_t i = lo; i < hi; ++i) {
            const std::uint32_t row = train_rows[i];
            if (row >= gh.g.size()) return err_internal("MVS row escaped gradients");
            if (row >= gh.h.size()) return err_internal("MVS row escaped hessians");
            const double s = std::hypot(static_cast<double>(gh.g[row]), static_cast<double>(gh.h[row]));
            // A NaN norm is refused rather than floored into a tiny probability.
            if (!std::isfinite(s)) return err_internal("MVS requires finite gradient norms");
            score[i] = s > kMinScore ? s : kMinScore;
        }
        return {};
    }));
    return mvs_draw(score, train_rows, h, draw_offset(seed, round));
}

Result<SampledRows> mvs_draw(std::span<const double> score, std::span<const std::uint32_t> train_rows,
                             std::size_t h, double u) {
    const std::size_t n = train_rows.size();
    // h of at least 1 keeps base = n - h below n, so the first sum over sorted[0..base] stays in
    // range.
    if (score.size() != n || h == 0 || h > n) return err_internal("MVS draw inputs disagree");
    // Threshold μ: the smallest k >= n-h whose mean of the k+1 smallest
    // scores over (k-(n-h)+1) does not exceed the next score. Rows scoring at
    // least μ are always taken and the expected draw is exactly h.
    QM_TRY_ASSIGN(std::vector<double> sorted, try_alloc<double>(n, "MVS sorted scores"));
    if (n < (std::size_t{1} << 16)) {
        std::copy(score.begin(), score.end(), sorted.begin());
        std::sort(sorted.begin(), sorted.end());
    } else {
        // Positive finite doubles order like their bit patterns.
        std::vector<double> tmp;
        std::copy(score.begin(), score.end(), sorted.begin());
        QM_TRY(radix_sort(sorted, tmp, [](double x) { return std::bit_cast<std::uint64_t>(x); }, "MVS sort buffer"));
    }
    const std::size_t base = n - h;
    double sum = 0.0;
    for (std::size_t i = 0; i <= base; ++i) sum += sorted[i];
    std::size_t k = base;
    double mu = sum;
    // For scores 1, 2, 3, 10 and h = 2, base is 2, the sum is 6 and μ = 6 <= 10 stops at once; the
    // probabilities 1/6, 1/3, 1/2 and 1 add up to 2. For four scores of 3, μ starts at 9, exceeds
    // the next score, and becomes 12 / 2 = 6, so each row gets 1/2.
    for (;;) {
        mu = sum / static_cast<double>(k - base + 1);
        // The test for the last index comes first, since sorted[k + 1] does not exist there.
        if (k == n - 1 || mu <= sorted[k + 1]) break;
        ++k;
        sum += sorted[k];
    }
    if (!(std::isfinite(mu) && mu > 0.0)) return err_internal("MVS inclusion threshold is invalid");

    // Systematic draw over the rows in ascending order.
    SampledRows out;
    QM_TRY(try_reserve(out.rows, h, "MVS sampled rows"));
    std::vector<double> weights;
    QM_TRY(try_reserve(weights, h, "MVS sample weights"));
    std::vector<std::size_t> order;
    // Lists already in order skip the index sort, and `order` stays empty. Otherwise repeated row
    // numbers are ordered by position, which makes the result independent of how std::sort treats
    // ties.
    const bool ascending = std::is_sorted(train_rows.begin(), train_rows.end());
    if (!ascending) {
        QM_TRY(try_resize(order, n, "MVS row order"));
        for (std::size_t i = 0; i < n; ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return train_rows[a] != train_rows[b] ? train_rows[a] < train_rows[b] : a < b;
        });
    }
    double cum = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t i = ascending ? j : order[j];
        const double p = std::min(score[i] / mu, 1.0);
        cum += p;
        // Pins the total to its exact value h, because rounding in the running sum could leave it
        // just below the last pick point.
        if (j + 1 == n) cum = static_cast<double>(h);
        // A row is picked when the running sum passes the next point u, u + 1, u + 2 and so on. As
        // p is at most 1, one pick per row is enough. With the scores 1, 2, 3, 10 above and u =
        // 0.4, the sums 1/6, 1/2, 1, 2 pick the second row with weight 3 and the fourth with
        // weight 1.
        if (cum > u && out.rows.size() < h) {
            out.rows.push_back(train_rows[i]);
            weights.push_back(1.0 / p);
            u += 1.0;
        }
    }
    if (out.rows.size() != h) return err_internal("MVS draw missed its fixed sample size");
    out.weights = std::move(weights);
    return out;
}

// Rows outside the sample keep their original values, so consumers must restrict themselves to the
// sampled rows. A row listed twice would be multiplied twice.
Status reweighted_gh_into(const GradHess& gh, std::span<const std::uint32_t> rows, std::span<const double> weights,
                          GradHess& out) {
    if (weights.size() != rows.size()) return err_internal("MVS reweight length does not match sampled rows");
    QM_TRY(try_resize(out.g, gh.g.size(), "MVS reweighted gradients"));
    QM_TRY(try_resize(out.h, gh.h.size(), "MVS reweighted hessians"));
    // The full copy resets whatever the previous round left in the reused buffers, so weights
    // never compound between rounds.
    std::copy(gh.g.begin(), gh.g.end(), out.g.begin());
    std::copy(gh.h.begin(), gh.h.end(), out.h.begin());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::uint32_t row = rows[i];
        if (row >= out.g.size()) return err_internal("MVS reweight row escaped gradients");
        if (row >= out.h.size()) return err_internal("MVS reweight row escaped hessians");
        out.g[row] = static_cast<float>(static_cast<double>(out.g[row]) * weights[i]);
        out.h[row] = static_cast<float>(static_cast<double>(out.h[row]) * weights[i]);
    }
    return {};
}

Result<GradHess> reweighted_gh(const GradHess& gh, std::span<const std::uint32_t> rows,
                               std::span<const double> weights) {
    GradHess out;
    QM_TRY(reweighted_gh_into(gh, rows, weights, out));
    return out;
}

std::vector<std::uint32_t> sample_axes(std::span<const std::uint32_t> axes, std::uint64_t seed, std::uint32_t round,
                                       float rate) {
    if (axes.empty() || rate >= 1.0f) return {axes.begin(), axes.end()};
    const std::size_t n = axes.size();
    // The product is taken in 32-bit floats, the rate's own width: 0.3 of 10
    // axes is 3 axes, not the 4 that the widened 0.3f would give.
    std::uint64_t k = saturating_u64(static_cast<double>(std::ceil(rate * static_cast<float>(n))));
    // A rate small enough to round to nothing still yields one axis.
    if (k == 0) k = 1;
    k = std::min<std::uint64_t>(k, n);
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(n);
    // The key uses the axis number and not its position, so reordering the input list does not
    // change which axes win.
    for (std::size_t i = 0; i < n; ++i) keyed[i] = {seeded::key(seed, seeded::kAxisSampling, round, axes[i]), axes[i]};
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::uint32_t> out(static_cast<std::size_t>(k));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = keyed[i].second;
    // The sort by key leaves the winners in random order; this restores ascending axis order.
    std::sort(out.begin(), out.end());
    return out;
}

// With lambda = 2 and a mean training hessian of 0.25 the result is 0.5. The empty-list return
// also avoids dividing zero by zero.
Result<double> round_lambda(bool scale_invariant, std::span<const float> hessians,
                            std::span<const std::uint32_t> train_rows, double lambda) {
    if (!scale_invariant || train_rows.empty()) return lambda;
    double sum = 0.0;
    for (std::uint32_t row : train_rows) {
        if (row >= hessians.size()) return err_internal("round_lambda: row escaped gh.h");
        sum += static_cast<double>(hessians[row]);
    }
    return lambda * (sum / static_cast<double>(train_rows.size()));
}

// out[i] belongs to rows[i], so the result is indexed by list position: rows {4, 1} give
// values[4], then values[1]. Repeated rows are simply copied again.
Result<std::vector<float>> gather_rows(std::span<const float> values, std::span<const std::uint32_t> rows) {
    QM_TRY_ASSIGN(std::vector<float> out, try_alloc<float>(rows.size(), "leaf refinement subset gather"));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i] >= values.size()) return err_internal("leaf refinement subset gather row escaped");
        out[i] = values[rows[i]];
    }
    return out;
}

}  // namespace quorvel

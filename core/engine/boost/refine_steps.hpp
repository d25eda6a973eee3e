// The Newton step machinery that every leaf-refinement method shares: the
// per-leaf step rule, damped steps from per-leaf sums, trial leaves under
// the monotone constraints, and the backtracking step loop.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../../error.hpp"
#include "../../model/config.hpp"
#include "../../model/tree.hpp"
#include "../grow_params.hpp"

namespace quorvel {

// The per-leaf step rule of one round, taken from the round's growth settings.
struct RefineStepRule {
    double lambda = 0.0;
    double l1_leaf = 0.0;
    std::optional<double> max_delta_step;
    double learning_rate = 1.0;
    double path_smooth = 0.0;
    bool hessian_weighted = false;  // path smoothing counts rows by hessian mass

    static RefineStepRule from(const GrowParams& params);
};

using LeafCounts = std::array<std::uint64_t, 256>;

// Per-leaf gradient and hessian totals and the damped steps they give.
struct LeafSums {
    std::array<double, 256> g{};
    std::array<double, 256> h{};
};

// The training rows' y and weight, gathered in row-list order by the loop.
struct GatheredRows {
    std::span<const float> y;
    std::span<const float> weight;
};

// One leaf's Newton step: soft-thresholded gradient, −N/(H + λ) (0 when
// H + λ <= 0), clamped to the step cap, times the learning rate, as a 32-bit
// value; then shrunk by n/(n + path_smooth) where n is `smoothing_mass`.
Result<float> incremental_leaf_delta(double g, double h, const RefineStepRule& rule, double smoothing_mass);

// The damped steps of leaves 0..n_leaves, path smoothing included. `counts`
// are the member rows per leaf; `member_rows` their total.
Result<std::array<float, 256>> leaf_deltas(const LeafSums& sums, std::size_t n_leaves, const RefineStepRule& rule,
                                           const LeafCounts& counts, std::size_t member_rows);

// Number of member rows per leaf; a membership at or beyond n_leaves fails.
Result<LeafCounts> leaf_row_counts(std::span<const std::uint8_t> membership, std::size_t n_leaves);

// out[row] = base[row] + leaves[membership[i]] for each listed row i, summed
// in 64 bits and stored as a 32-bit value.
Status apply_membership_leaves(std::span<float> out, std::span<const float> base,
                               std::span<const std::uint32_t> rows, std::span<const std::uint8_t> membership,
                               std::span<const float> leaves);

// out[i] = base[i] + leaves[membership[i]] over gathered rows.
Status fill_leaf_raw_contiguous(std::span<float> out, std::span<const float> base,
                                std::span<const std::uint8_t> membership, std::span<const float> leaves);

// Trial leaves current + t·delta for leaves 0..n_leaves (product in 32 bits,
// sum in 64 bits), then projected onto the monotone constraints.
Result<std::vector<float>> trial_leaves(std::span<const float> current, const std::array<float, 256>& delta,
                                        float t, std::size_t n_leaves, const ObliviousTree& tree,
                                        std::optional<std::span<const std::uint8_t>> monotone);

// Per-leaf sums of gathered gradients and hessians, in row order.
Status refine_gradient_sums(std::span<const float> g, std::span<const float> h,
                            std::span<const std::uint8_t> membership, LeafSums& out);

// What the step loop of one tree needs besides the tree: the leaf count,
// the step rule, the member rows per leaf and their total, and the monotone
// directions (borrowed).
struct RefineSteps {
    const Config* config = nullptr;
    std::size_t n_leaves = 0;
    RefineStepRule rule;
    const LeafCounts* counts = nullptr;
    std::size_t member_rows = 0;
    std::optional<std::span<const std::uint8_t>> monotone;  // one byte per model axis
};

// The step loop every method shares. Each step takes the per-leaf sums at
// the current leaves (`sums(step)`), turns them into damped steps, and tries
// step lengths 1, 1/2, ... (`leaf_refine_backtracks` of them) until the
// objective (`eval(trial)`, a 32-bit total) falls strictly below the current
// value; the accepted trial becomes the tree's leaves and `accept()` runs.
// Refinement ends after `leaf_refine_steps` accepted steps, at a step whose
// moves are all within 1e-7, or when no trial is accepted.
template <class SumsFn, class EvalFn, class AcceptFn>
Status run_refinement_steps(const RefineSteps& steps, ObliviousTree& tree, float current, SumsFn&& sums,
                            EvalFn&& eval, AcceptFn&& accept) {
    const Config& config = *steps.config;
    const std::size_t n_leaves = steps.n_leaves;
    for (unsigned step = 0; step < config.leaf_refine_steps; ++step) {
        auto s = sums(step);
        if (!s) return fail(std::move(s).error());
        auto delta = leaf_deltas(*s, n_leaves, steps.rule, *steps.counts, steps.member_rows);
        if (!delta) return fail(std::move(delta).error());
        bool moves = false;
        for (std::size_t l = 0; l < n_leaves; ++l) moves = moves || std::fabs((*delta)[l]) > 1e-7f;
        if (!moves) return {};
        float t = 1.0f;
        bool accepted = false;
        for (unsigned k = 0; k < config.leaf_refine_backtracks; ++k) {
            auto trial = trial_leaves(tree.leaves, *delta, t, n_leaves, tree, steps.monotone);
            if (!trial) return fail(std::move(trial).error());
            auto d = eval(std::span<const float>(*trial));
            if (!d) return fail(std::move(d).error());
            if (*d < current) {
                tree.leaves = std::move(*trial);
                current = *d;
                Status a = accept();
                if (!a) return a;
                accepted = true;
                break;
            }
            t *= 0.5f;
        }
        if (!accepted) return {};
    }
    return {};
}

}  // namespace quorvel

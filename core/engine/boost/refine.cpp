/*
 * Improves the leaf values of a grown tree, whose splits stay fixed, by further steps that are
 * checked against the training deviance. Each training row is first mapped to its leaf, and that
 * membership list, aligned by position with the training rows, feeds all later work. Squared error
 * is scored from per-leaf coefficients, other objectives are first offered to a closed form, and
 * the rest re-evaluate their own deviance row by row. Both iterative paths share
 * run_refinement_steps and differ in the callbacks they give it for gradient sums and trial
 * deviances.
 */
#include "refine.hpp"

#include <cmath>

#include "../../util/alloc.hpp"
#include "../../util/parallel.hpp"
#include "../../util/profiler.hpp"
#include "../leaf.hpp"
#include "common.hpp"
#include "refine_closed.hpp"
#include "sampling.hpp"
#include "walk.hpp"

namespace quorvel {

namespace {

// Leaf of every listed row: from the growth's leaf map, or by walking the tree.
Result<std::vector<std::uint8_t>> memberships(const BinnedMatrix& matrix, std::span<const std::uint32_t> rows,
                                              const ObliviousTree& tree,
                                              std::optional<std::span<const std::uint8_t>> leaf_map,
                                              std::size_t n_leaves) {
    QM_TRY_ASSIGN(std::vector<std::uint8_t> out, try_alloc<std::uint8_t>(rows.size(), "leaf refinement membership"));
    const std::size_t n = rows.size();
    // The map is indexed by matrix row, while the output is indexed by position in `rows`; mixing
    // the two would assign rows to foreign leaves.
    if (leaf_map) {
        const auto map = *leaf_map;
        QM_TRY(for_row_chunks(n, kRowChunk, [&](std::size_t, std::size_t lo, std::size_t hi) -> Status {
            for (std::size_t i = lo; i < hi; ++i) {
                const std::size_t row = rows[i];
                if (row >= map.size()) return err_internal("leaf refinement precomputed membership row escaped");
                const std::uint8_t leaf = map[row];
                if (leaf >= n_leaves) return err_internal("leaf refinement precomputed membership escaped depth");
                out[i] = leaf;
            }
            return {};
        }));
        return out;
    }
    QM_TRY_ASSIGN(const TreeWalker walker, TreeWalker::make(tree, matrix.data));
    QM_TRY(for_row_chunks(n, kRowChunk, [&](std::size_t, std::size_t lo, std::size_t hi) -> Status {
        for (std::size_t i = lo; i < hi; ++i) {
            const std::size_t row = rows[i];
            std::size_t leaf = 0;
            // Rows below `covered_rows` take the unchecked lookup; others go through the checked
            // one, which can return an error.
            if (row < walker.covered_rows) {
                leaf = walker.leaf_unchecked(row);
            } else {
                QM_TRY_ASSIGN(leaf, walker.leaf(row));
            }
            if (leaf >= n_leaves) return err_internal("leaf refinement membership escaped depth");
            // Guards the narrowing below, which would otherwise wrap leaf 256 to 0.
            if (leaf > 255) return err_internal("leaf refinement membership exceeded u8");
            out[i] = static_cast<std::uint8_t>(leaf);
        }
        return {};
    }));
    return out;
}

// Half the weighted squared error of the member rows at leaf values v, from
// the per-leaf coefficients: Σ_l (A_l·v_l + C_l + 0.5·B_l·v_l²).
struct Quadratic {
    // With d = base − y, a row adds 0.5·w·(d+v)² = w·d·v + 0.5·w·d² + 0.5·w·v², so `a` sums w·d,
    // `b` sums w and `c` sums 0.5·w·d². For w = 2, base 3 and y 1 they are 4, 2 and 4, and v = −2
    // gives −8 + 4 + 4 = 0, a perfect fit.
    std::array<double, 256> a{};
    std::array<double, 256> b{};
    std::array<double, 256> c{};

    // Costs one pass over the leaves however many rows there are, which makes trial steps cheap. A
    // leaf without a value counts as 0.
    float at(std::span<const float> leaves, std::size_t n_leaves) const {
        double d = 0.0;
        for (std::size_t l = 0; l < n_leaves; ++l) {
            const double v = l < leaves.size() ? static_cast<double>(leaves[l]) : 0.0;
            d += a[l] * v + c[l] + 0.5 * b[l] * v * v;
        }
        return static_cast<float>(d);
    }
};

Status refine_squared_error(const RefineInputs& in, std::span<const std::uint8_t> membership,
                            const RefineSteps& steps, ObliviousTree& tree) {
    const Loss& loss = *in.data.loss;
    const std::span<const float> y = in.data.y, weight = in.data.weight, base_raw = in.base_raw;
    const std::span<const std::uint32_t> rows = in.train_rows;
    const std::size_t n_leaves = steps.n_leaves;
    Quadratic q;
    // Runs serially in row order, so the floating-point sums do not depend on the thread count.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::size_t row = rows[i];
        const std::uint8_t l = membership[i];
        if (row >= weight.size()) return err_internal("se refine weight row escaped");
        if (row >= base_raw.size()) return err_internal("se refine base row escaped");
        if (row >= y.size()) return err_internal("se refine y row escaped");
        const double w = static_cast<double>(weight[row]);
        const double d = static_cast<double>(base_raw[row]) - static_cast<double>(y[row]);
        q.a[l] += w * d;
        q.b[l] += w;
        q.c[l] += 0.5 * w * d * d;
    }
    // As long as the matrix, not the training set, because the loss reads it by matrix row next to
    // `y` and `weight`.
    QM_TRY_ASSIGN(std::vector<float> working, try_alloc<float>(base_raw.size(), "leaf refinement working raw"));
    std::copy(base_raw.begin(), base_raw.end(), working.begin());
    QM_TRY(apply_membership_leaves(working, base_raw, rows, membership, tree.leaves));
    const float d0 = prof::timed("refine.init_dev", [&] { return q.at(tree.leaves, n_leaves); });
    GradHess scratch;
    // Trials are scored from the coefficients and leave `working` untouched, so the last callback
    // has to write the tree's current leaves into it before gradients are summed again.
    return run_refinement_steps(
        steps, tree, d0,
        [&](unsigned) -> Result<LeafSums> {
            QM_TRY_ASSIGN(const LeafGradHessSums s,
                          loss.grad_hess_aggregate(y, working, weight, rows, membership, scratch));
            LeafSums out;
            out.g = s.g;
            out.h = s.h;
            return out;
        },
        [&](std::span<const float> trial) -> Result<float> {
            return prof::timed("refine.backtrack_eval", [&] { return q.at(trial, n_leaves); });
        },
        [&]() -> Status { return apply_membership_leaves(working, base_raw, rows, membership, tree.leaves); });
}

// The objective's own deviance over the gathered training rows.
Status refine_general(const LeafRefineProblem& problem, const RefineSteps& steps, ObliviousTree& tree) {
    const Loss& loss = *problem.loss;
    const std::span<const float> y = problem.y, weight = problem.weight, base = problem.base_raw;
    const std::span<const std::uint8_t> membership = problem.membership;
    const LossId id = loss.objective_tag().loss;
    // These objectives hand back the gradients of an evaluated trial in the
    // same pass; the accepted trial's are the next step's.
    const bool reuse = id == LossId::Logistic || id == LossId::Poisson || id == LossId::Tweedie;
    QM_TRY_ASSIGN(std::vector<float> working, try_alloc<float>(base.size(), "leaf refinement working raw"));
    QM_TRY(fill_leaf_raw_contiguous(working, base, membership, tree.leaves));
    GradHess gh;
    // One pass gives both the starting deviance and the gradients that step 0 uses.
    QM_TRY_ASSIGN(const float d0, prof::timed("refine.init_dev",
                                              [&] { return loss.grad_hess_and_deviance(y, working, weight, gh); }));
    return run_refinement_steps(
        steps, tree, d0,
        [&](unsigned step) -> Result<LeafSums> {
            // Step 0 already has its gradients from the starting evaluation, and a reusing
            // objective has them from the last trial; the others recompute them from `working`.
            if (step > 0 && !reuse)
                QM_TRY(prof::timed("refine.grad_hess", [&] { return loss.grad_hess(y, working, weight, gh); }));
            LeafSums s;
            QM_TRY(prof::timed("refine.aggregate", [&] { return refine_gradient_sums(gh.g, gh.h, membership, s); }));
            return s;
        },
        [&](std::span<const float> trial) -> Result<float> {
            return prof::timed("refine.backtrack_eval", [&]() -> Result<float> {
                // The trial's scores stay in `working`, which is why the last callback of this
                // path has nothing to do.
                QM_TRY(fill_leaf_raw_contiguous(working, base, membership, trial));
                if (reuse) return loss.grad_hess_and_deviance(y, working, weight, gh);
                return loss.deviance(y, working, weight);
            });
        },
        []() -> Status { return {}; });
}

}  // namespace

Status refine_tree_leaves_after_grow(const RefineInputs& in, ObliviousTree& tree) {
    const Config& config = *in.config;
    const BinnedMatrix& matrix = *in.data.matrix;
    // With no steps configured or no training rows the tree keeps its grown leaf values, and that
    // is a success.
    if (config.leaf_refine_steps == 0 || in.train_rows.empty()) return {};
    if (in.base_raw.size() != matrix.n_rows)
        return err_shape("leaf refinement base_raw len {} != n_rows {}", in.base_raw.size(), matrix.n_rows);
    // Depth 8 gives 256 leaves, numbered 0 to 255, the most that a byte-sized membership and the
    // 256-entry coefficient arrays can hold.
    if (tree.depth > 8) return err_internal("leaf refinement membership exceeded u8");
    const std::size_t n_leaves = std::size_t{1} << tree.depth;
    QM_TRY_ASSIGN(const std::vector<std::uint8_t> membership, prof::timed("refine.members", [&] {
                      return memberships(matrix, in.train_rows, tree, in.leaf_map, n_leaves);
                  }));
    const RefineStepRule rule = RefineStepRule::from(*in.params);
    LeafCounts counts{};
    // Only path smoothing needs row counts per leaf; otherwise they stay zero and the counting
    // pass is saved.
    if (rule.path_smooth > 0.0) {
        QM_TRY_ASSIGN(counts, leaf_row_counts(membership, n_leaves));
    }
    // Holds pointers to `config` and the local `counts`, so it must not outlive this call.
    const RefineSteps steps{&config, n_leaves, rule, &counts, membership.size(), in.data.monotone};

    // Branches off before the gathering below, because this path reads the full arrays by matrix
    // row and needs no compact copies.
    if (in.data.loss->objective_tag().loss == LossId::SquaredError)
        return refine_squared_error(in, membership, steps, tree);

    // Declared outside the branch because the spans may view them until the function returns.
    std::vector<float> y_own, w_own;
    std::span<const float> yg, wg;
    // Arrays gathered beforehand must follow the order of `train_rows`, since values and
    // memberships are matched by position only.
    if (in.gathered) {
        yg = in.gathered->y;
        wg = in.gathered->weight;
    } else {
        QM_TRY_ASSIGN(y_own, gather_rows(in.data.y, in.train_rows));
        QM_TRY_ASSIGN(w_own, gather_rows(in.data.weight, in.train_rows));
        yg = y_own;
        wg = w_own;
    }
    QM_TRY_ASSIGN(const std::vector<float> base_g, gather_rows(in.base_raw, in.train_rows));
    const FitData& data = in.data;
    const LeafRefineProblem problem{&config, data.loss, in.params, yg, wg, base_g, membership, data.monotone, n_leaves};
    // True means the closed form has dealt with the leaves; false sends the same problem on to the
    // iterative path.
    QM_TRY_ASSIGN(const bool handled, refine_leaves_loglink_closed(problem, tree));
    if (handled) return {};
    return refine_general(problem, steps, tree);
}

}  // namespace quorvel

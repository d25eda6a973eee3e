/*
 * Re-estimates the leaf values of an ensemble jointly while its splits and tree weights stay
 * fixed. The leaf index of each row in each tree is looked up once; each Newton step then turns
 * gradients into weighted least-squares targets, sums them into one normal matrix over all leaf
 * slots, and solves it by Cholesky factorisation. The solution is only a direction: a halving line
 * search on training deviance decides how far to move. The leaves in the trees and the raw scores
 * describe the same model, so they are replaced together after an accepted step and after a
 * monotone clamp.
 */
#include "ridge.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "../../util/alloc.hpp"
#include "../../util/cancel.hpp"
#include "../../util/parallel.hpp"
#include "../leaf.hpp"
#include "common.hpp"
#include "update.hpp"
#include "walk.hpp"

namespace quorvel {

// The product n * n is checked because a wrapped cell count would allocate a small buffer for a
// large n: with a 64-bit size, n = 2^32 would wrap to 0. Accumulation into the matrix uses +=, so
// it relies on the cells starting at zero.
Result<DenseMatrix> DenseMatrix::zeros(std::size_t n, std::string_view name) {
    std::size_t cells = 0;
    if (__builtin_mul_overflow(n, n, &cells)) return err_internal("refit normal matrix shape overflow");
    DenseMatrix m;
    m.n = n;
    QM_TRY_ASSIGN(m.data, try_alloc<double>(cells, name));
    return m;
}

// Row-major position i * n + j, so (2, 3) in a 16-wide matrix is cell 35. Both coordinates are
// checked first, because a too large j would otherwise land silently in the next row.
Result<std::size_t> DenseMatrix::offset(std::size_t i, std::size_t j) const {
    if (i >= n || j >= n) return err_internal("matrix coordinate out of range");
    std::size_t at = 0;
    if (__builtin_mul_overflow(i, n, &at) || __builtin_add_overflow(at, j, &at))
        return err_internal("matrix offset overflow");
    return at;
}

Status DenseMatrix::add(std::size_t i, std::size_t j, double v) {
    QM_TRY_ASSIGN(const std::size_t at, offset(i, j));
    // offset() only knows n. The fields n and data are set separately, as solve_with_jitter does,
    // so the buffer length needs its own check.
    if (at >= data.size()) return err_internal("matrix add escaped");
    data[at] += v;
    return {};
}

Result<double> DenseMatrix::get(std::size_t i, std::size_t j) const {
    QM_TRY_ASSIGN(const std::size_t at, offset(i, j));
    if (at >= data.size()) return err_internal("matrix lookup escaped");
    return data[at];
}

Status DenseMatrix::set(std::size_t i, std::size_t j, double v) {
    QM_TRY_ASSIGN(const std::size_t at, offset(i, j));
    if (at >= data.size()) return err_internal("matrix write escaped");
    data[at] = v;
    return {};
}

namespace {

// NaN fails the comparison with zero, so zero, negative, infinite and NaN pivots are all refused
// by this one test.
inline bool positive_finite(double v) { return v > 0.0 && std::isfinite(v); }

// Columns below this many remaining rows are factorised on the calling thread.
constexpr std::size_t kCholeskyParallelRows = 128;

}  // namespace

Result<std::optional<std::vector<double>>> cholesky_solve(const DenseMatrix& a, std::span<const double> rhs) {
    const std::size_t n = a.n;
    // The loops below use raw pointers without bounds checks, so this is the only place where the
    // shapes are verified.
    if (rhs.size() != n || a.data.size() != n * n) return err_internal("matrix lookup escaped");
    QM_TRY_ASSIGN(DenseMatrix l, DenseMatrix::zeros(n, "Cholesky factor"));
    double* L = l.data.data();
    const double* A = a.data.data();
    // Column by column: the diagonal first, then every entry below it, each
    // L[i][j] = (A[i][j] − Σ_{k<j} L[i][k]·L[j][k]) / L[j][j] with k ascending.
    // Each entry depends only on earlier columns, so the rows of one column
    // can be computed in any order (and in parallel) with the same values as
    // a row-by-row factorisation.
    for (std::size_t j = 0; j < n; ++j) {
        // Thousands of columns take seconds: a stop request is honoured
        // between them.
        QM_TRY(check_cancel());
        const double* lj = L + j * n;
        double sum = 0.0;
        for (std::size_t k = 0; k < j; ++k) sum += lj[k] * lj[k];
        // Only the diagonal and the entries below it are read from A, here and in below(); the
        // upper triangle is taken to mirror them.
        const double s = A[j * n + j] - sum;
        // A bad pivot is an absent result rather than an error, which lets solve_with_jitter tell
        // "not positive definite" from a real failure and try again with a larger diagonal.
        if (!positive_finite(s)) return std::optional<std::vector<double>>{};
        const double d = std::sqrt(s);
        L[j * n + j] = d;
        if (!positive_finite(d)) return std::optional<std::vector<double>>{};
        auto below = [&](std::size_t i) {
            const double* li = L + i * n;
            double acc = 0.0;
            for (std::size_t k = 0; k < j; ++k) acc += li[k] * lj[k];
            L[i * n + j] = (A[i * n + j] - acc) / d;
        };
        // Row j itself is finished by now, and each call of below() writes just L[i][j] for its
        // own i, so tasks share lj and d for reading and never write the same cell.
        const std::size_t rest = n - j - 1;
        if (rest < kCholeskyParallelRows) {
            for (std::size_t i = j + 1; i < n; ++i) below(i);
        } else {
            const std::size_t block = 32;
            parallel_each(chunk_count(rest, block), [&](std::size_t c) {
                // With n = 200 and j = 0, 199 rows remain; chunk 0 covers rows 1 to 32 and chunk 6
                // covers 193 to 199, cut short by the min with n.
                const std::size_t lo = j + 1 + c * block;
                const std::size_t hi = std::min(n, lo + block);
                for (std::size_t i = lo; i < hi; ++i) below(i);
            });
        }
    }
    QM_TRY_ASSIGN(std::vector<double> y, try_alloc<double>(n, "Cholesky forward solve"));
    // Forward substitution for L·y = rhs, top row first since y[i] needs every earlier y. For A =
    // [[4, 2], [2, 5]] and rhs = [8, 10], L is [[2, 0], [1, 2]], giving y = [4, (10 - 4) / 2] =
    // [4, 3].
    for (std::size_t i = 0; i < n; ++i) {
        const double* li = L + i * n;
        double acc = 0.0;
        for (std::size_t k = 0; k < i; ++k) acc += li[k] * y[k];
        const double d = li[i];
        if (!positive_finite(d)) return std::optional<std::vector<double>>{};
        y[i] = (rhs[i] - acc) / d;
    }
    QM_TRY_ASSIGN(std::vector<double> x, try_alloc<double>(n, "Cholesky back solve"));
    // Back substitution for Lᵀ·x = y, last row first. The transpose is never formed: row i of Lᵀ
    // is column i of L, hence L[k * n + i]. Continuing the example, x[1] = 3 / 2 = 1.5 and x[0] =
    // (4 - 1.5) / 2 = 1.25. The condition i-- > 0 tests before decrementing, so the unsigned index
    // stops cleanly at 0 and n = 0 runs no iteration.
    for (std::size_t i = n; i-- > 0;) {
        double acc = 0.0;
        for (std::size_t k = i + 1; k < n; ++k) acc += L[k * n + i] * x[k];
        const double d = L[i * n + i];
        if (!positive_finite(d)) return std::optional<std::vector<double>>{};
        x[i] = (y[i] - acc) / d;
    }
    return std::optional<std::vector<double>>(std::move(x));
}

namespace {

// Leaf of every (matrix row, tree), row-major.
Result<std::vector<std::uint8_t>> leaf_memberships(const BinnedMatrix& matrix, std::span<const WeightedTree> trees) {
    // Covers every matrix row, not just the training rows, because the raw scores are later
    // rebuilt from this table for the whole matrix.
    const std::size_t n = matrix.n_rows;
    const std::size_t t_count = trees.size();
    std::size_t cells = 0;
    if (__builtin_mul_overflow(n, t_count, &cells)) return err_internal("leaf membership shape overflow");
    QM_TRY_ASSIGN(std::vector<std::uint8_t> out, try_alloc<std::uint8_t>(cells, "leaf membership"));
    std::vector<TreeWalker> walkers;
    QM_TRY(try_reserve(walkers, t_count, "leaf membership walkers"));
    // Walkers are pushed in tree order, so walkers[t] belongs to trees[t] and t can serve as the
    // column index of the output.
    for (const auto& [alpha, tree] : trees) {
        QM_TRY_ASSIGN(TreeWalker w, TreeWalker::make(tree, matrix.data));
        walkers.push_back(std::move(w));
    }
    QM_TRY(for_row_chunks(n, kRowChunk, [&](std::size_t, std::size_t lo, std::size_t hi) -> Status {
        // The stack buffer holds one chunk, so the chunk size passed to for_row_chunks must not
        // exceed kRowChunk.
        std::uint8_t idx[kRowChunk];
        for (std::size_t t = 0; t < t_count; ++t) {
            const TreeWalker& w = walkers[t];
            // The block path stores bytes without the per-row range checks of the loop below. It
            // is taken only when the walker covers the whole chunk and the tree has at most 8
            // splits; other cases go row by row and refuse a leaf above 255.
            if (hi <= w.covered_rows && w.splits.size() <= 8) {
                w.leaf_block(lo, hi - lo, idx);
                for (std::size_t r = lo; r < hi; ++r) out[r * t_count + t] = idx[r - lo];
                continue;
            }
            for (std::size_t r = lo; r < hi; ++r) {
                QM_TRY_ASSIGN(const std::size_t leaf, w.leaf(r));
                if (leaf > 255) return err_internal("leaf index exceeded u8");
                std::size_t at = 0;
                if (__builtin_mul_overflow(r, t_count, &at) || __builtin_add_overflow(at, t, &at))
                    return err_internal("leaf membership offset overflow");
                if (at >= out.size()) return err_internal("leaf membership offset escaped");
                out[at] = static_cast<std::uint8_t>(leaf);
            }
        }
        return {};
    }));
    return out;
}

// Per training row: the Newton working response of the trees' share and the
// hessian (0 marks a skipped row).
struct WorkingRows {
    // Target for the sum over trees of alpha times leaf value, indexed by position in train_rows
    // and not by matrix row. The hessians in h use the same indexing.
    std::vector<double> z;
    std::vector<double> h;
};

// Rewrites the loss around the current scores as a weighted least-squares problem. The Newton
// target for a row's score is raw - g / h; the base score f0 and the row's offset are subtracted
// because the leaves do not model them. With raw = 1.5, g = 0.5, h = 0.25, f0 = 1 and no offset, z
// = 1.5 - 2 - 1 = -1.5.
Result<WorkingRows> working_rows(const RefitContext& ctx, const GradHess& gh, std::span<const float> raw,
                                 std::span<const WeightedTree> trees) {
    const auto rows = ctx.train_rows;
    WorkingRows w;
    QM_TRY_ASSIGN(w.z, try_alloc<double>(rows.size(), "refit working response"));
    QM_TRY_ASSIGN(w.h, try_alloc<double>(rows.size(), "refit working hessian"));
    bool alphas_finite = true;
    for (const auto& t : trees) alphas_finite = alphas_finite && std::isfinite(t.alpha);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::size_t r = rows[i];
        if (r >= gh.g.size() || r >= gh.h.size() || r >= raw.size()) return err_internal("refit gradient row escaped");
        const double g = gh.g[r];
        const double h = gh.h[r];
        if (!std::isfinite(g) || !std::isfinite(h)) return err_invalid_input("refit gradients must be finite");
        // Skipping before the division keeps g / h defined. The row keeps a hessian of 0, which
        // accumulate_normal_equations uses to leave it out.
        if (!(h > 0.0)) continue;
        // The first row that reaches the trees meets a non-finite alpha.
        if (!alphas_finite) return err_invalid_input("refit tree alpha must be finite");
        double off = 0.0;
        if (ctx.offset) {
            if (r >= ctx.offset->size()) return err_internal("refit offset row escaped");
            off = static_cast<double>((*ctx.offset)[r]);
        }
        w.z[i] = static_cast<double>(raw[r]) - g / h - (static_cast<double>(ctx.f0) + off);
        w.h[i] = h;
    }
    return w;
}

// The normal equations M·θ = rhs of one Newton step. Rows of M belong to one
// tree each; every tree's rows are accumulated by one task over the training
// rows in list order, so every entry sums its rows in that order whatever the
// thread count.
Status accumulate_normal_equations(const RefitContext& ctx, const WorkingRows& w,
                                   std::span<const std::uint8_t> membership, std::span<const WeightedTree> trees,
                                   DenseMatrix& m, std::vector<double>& rhs) {
    const std::size_t t_count = trees.size();
    const std::size_t n = m.n;
    const auto rows = ctx.train_rows;
    // Every training row's slice of the membership table is checked here once, so the accumulation
    // loop can use an unchecked pointer.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::size_t end = 0;
        if (__builtin_mul_overflow(static_cast<std::size_t>(rows[i]), t_count, &end) ||
            __builtin_add_overflow(end, t_count, &end))
            return err_internal("leaf membership offset overflow");
        if (end > membership.size()) return err_internal("leaf membership lookup escaped");
    }
    // A leaf index of 8 or more would fall into the next tree's columns: tree 0, leaf 8 has the
    // same index as tree 1, leaf 0.
    for (const std::uint8_t leaf : membership)
        if (leaf >= kRefitLeafStride)
            return err_internal(
                "leaf membership value {} escaped 0..{} — the ridge refit's fixed {}-column-per-tree stride cannot "
                "address it",
                leaf, kRefitLeafStride, kRefitLeafStride);
    std::vector<double> alpha(t_count);
    for (std::size_t t = 0; t < t_count; ++t) alpha[t] = static_cast<double>(trees[t].alpha);
    // Task t writes only the rows of M and the entries of rhs from 8t to 8t + 7, so the tasks need
    // no locks. Splitting by training row instead would make tasks add into the same cells.
    return parallel_chunks(t_count, [&](std::size_t t) -> Status {
        std::vector<double> pair(t_count);
        for (std::size_t u = 0; u < t_count; ++u) pair[u] = alpha[u] * alpha[t];
        double* data = m.data.data();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const double h = w.h[i];
            if (!(h > 0.0)) continue;
            const std::uint8_t* mem = membership.data() + static_cast<std::size_t>(rows[i]) * t_count;
            // Index of the leaf this row reaches in tree t: tree 2, leaf 5 is unknown 8 * 2 + 5 =
            // 21. A row touches exactly one such unknown per tree.
            const std::size_t j = kRefitLeafStride * t + mem[t];
            rhs[j] += w.z[i] * alpha[t] * h;
            double* mj = data + j * n;
            // Adds h · alpha_t · alpha_u at the leaf reached in each tree u, the diagonal included
            // when u equals t. Both triangles get filled, since each tree's task writes its full
            // rows.
            for (std::size_t u = 0; u < t_count; ++u) mj[kRefitLeafStride * u + mem[u]] += pair[u] * h;
        }
        return {};
    });
}

// Retries the solve with a growing diagonal. Without a ridge penalty the matrix can be singular: a
// leaf no training row reaches has a zero row, and the leaf columns of any one tree add up to a
// multiple of the constant column, so two trees are linearly dependent. The first attempt adds
// nothing, so a well-behaved system is solved unchanged.
Result<std::vector<double>> solve_with_jitter(const DenseMatrix& m, std::span<const double> rhs) {
    // The jitter is relative to the largest diagonal entry but never to less than 1: with a
    // largest entry of 5000, the 1e-10 attempt adds 5e-7.
    double scale = 1.0;
    for (std::size_t j = 0; j < m.n; ++j) {
        QM_TRY_ASSIGN(const double d, m.get(j, j));
        if (std::fabs(d) > scale) scale = std::fabs(d);
    }
    for (const double jitter : {0.0, 1e-12, 1e-10, 1e-8}) {
        // Each attempt starts from a fresh copy, so jitters do not add up across attempts and the
        // caller's matrix stays as it was.
        DenseMatrix trial;
        trial.n = m.n;
        QM_TRY_ASSIGN(trial.data, try_alloc<double>(m.data.size(), "refit solve matrix"));
        std::copy(m.data.begin(), m.data.end(), trial.data.begin());
        for (std::size_t j = 0; j < m.n; ++j) QM_TRY(trial.add(j, j, jitter * scale));
        QM_TRY_ASSIGN(std::optional<std::vector<double>> x, cholesky_solve(trial, rhs));
        if (x) return std::move(*x);
    }
    return err_invalid_input("refit normal equations are not positive definite");
}

// Raw scores at θ; a score outside the 32-bit range is a rejected trial
// (absent), not a failed fit.
Result<std::optional<std::vector<float>>> raw_at(const RefitContext& ctx, std::span<const WeightedTree> trees,
                                                 std::span<const std::uint8_t> membership,
                                                 std::span<const double> theta) {
    auto raw = raw_from_theta(ctx.offset, trees, membership, ctx.f0, theta);
    if (raw) return std::optional<std::vector<float>>(std::move(*raw));
    if (raw.error().kind == ErrorKind::InvalidInput) return std::optional<std::vector<float>>{};
    return fail(std::move(raw).error());
}

// All values are checked before the first one is stored, so a value that does not fit a 32-bit
// float leaves every tree unchanged. Slots past the eighth in a leaf vector are not touched.
Status write_theta(std::span<WeightedTree> trees, std::span<const double> theta) {
    if (theta.size() != kRefitLeafStride * trees.size()) return err_internal("refit theta write lookup escaped");
    for (const double v : theta)
        if (!representable_f32(v)) return err_invalid_input("refit leaf value is not finite/representable as f32");
    for (std::size_t t = 0; t < trees.size(); ++t) {
        auto& leaves = trees[t].tree.leaves;
        if (leaves.size() < kRefitLeafStride) return err_internal("refit leaf write escaped");
        for (std::size_t l = 0; l < kRefitLeafStride; ++l)
            leaves[l] = static_cast<float>(theta[kRefitLeafStride * t + l]);
    }
    return {};
}

}  // namespace

// On entry `raw` must already be the scores of the given trees, because each step measures its old
// deviance from `raw` but takes its old leaf values from the trees. With max_iter = 0 only the
// monotone clamp at the end runs.
Status fully_corrective_refit(const std::optional<RidgeRefit>& settings, const RefitContext& ctx,
                              std::span<WeightedTree> trees, std::vector<float>& raw) {
    if (!settings || trees.empty()) return {};
    const FitData& data = ctx.data;
    const Loss& loss = *data.loss;
    const std::size_t t_count = trees.size();
    std::size_t n_theta = 0;
    if (__builtin_mul_overflow(t_count, kRefitLeafStride, &n_theta))
        return err_internal("refit normal matrix shape overflow");
    // Computed once for all iterations: the splits do not change here, so no row can move to
    // another leaf.
    QM_TRY_ASSIGN(const std::vector<std::uint8_t> membership, leaf_memberships(*data.matrix, trees));

    GradHess gh;
    for (unsigned iter = 0; iter < settings->max_iter; ++iter) {
        // Gradients are taken again at the scores accepted by the previous iteration, which makes
        // each pass a new Newton step.
        QM_TRY(loss.grad_hess(data.y, raw, data.weight, gh));
        if (gh.g.size() != raw.size() || gh.h.size() != raw.size())
            return err_shape("refit GradHess length does not match raw");
        QM_TRY_ASSIGN(const WorkingRows w, working_rows(ctx, gh, raw, trees));
        QM_TRY_ASSIGN(DenseMatrix m, DenseMatrix::zeros(n_theta, "refit normal matrix"));
        QM_TRY_ASSIGN(std::vector<double> rhs, try_alloc<double>(n_theta, "refit rhs"));
        QM_TRY(accumulate_normal_equations(ctx, w, membership, trees, m, rhs));
        const double l2 = static_cast<double>(settings->l2);
        // The ridge penalty enters as l2 on the diagonal only. A leaf without training rows has a
        // zero row and a zero right-hand side, so a positive l2 solves it to 0.
        for (std::size_t j = 0; j < n_theta; ++j) QM_TRY(m.add(j, j, l2));
        QM_TRY_ASSIGN(const std::vector<double> theta_new, solve_with_jitter(m, rhs));
        m = DenseMatrix{};  // the normal matrix is not needed past the solve

        QM_TRY_ASSIGN(const std::vector<double> theta_old, collect_leaf_theta(trees, n_theta));
        QM_TRY_ASSIGN(const double d_old, deviance_for_rows(loss, data.y, raw, data.weight, ctx.train_rows));
        // Relative tolerance with a floor: a deviance of 99 gives 1e-8, and the added 1 keeps it
        // above zero when the deviance is 0.
        const double tol = (std::fabs(d_old) + 1.0) * 1e-10;

        if (theta_new.size() != theta_old.size()) return err_shape("refit theta interpolation length mismatch");
        QM_TRY_ASSIGN(std::vector<double> theta_t, try_alloc<double>(n_theta, "refit theta interpolation"));
        std::optional<std::vector<float>> accepted;
        double d_accepted = 0.0;
        double step = 1.0;
        // Tries step sizes 1, 1/2, 1/4 down to 2^-31. The halving sits in the loop header so that
        // the `continue` for an unrepresentable score also shortens the step.
        for (int trial = 0; trial < 32; ++trial, step *= 0.5) {
            for (std::size_t k = 0; k < n_theta; ++k)
                theta_t[k] = theta_old[k] + step * (theta_new[k] - theta_old[k]);
            QM_TRY_ASSIGN(std::optional<std::vector<float>> raw_t, raw_at(ctx, trees, membership, theta_t));
            if (!raw_t) continue;
            QM_TRY_ASSIGN(const double d_t, deviance_for_rows(loss, data.y, *raw_t, data.weight, ctx.train_rows));
            // A rise of up to tol is accepted so that rounding noise near the optimum does not
            // reject a step. The deviance compared here does not include the ridge term.
            if (std::isfinite(d_t) && d_t <= d_old + tol) {
                accepted = std::move(raw_t);
                d_accepted = d_t;
                break;
            }
        }
        if (!accepted) break;
        // theta_t still holds the accepted trial because the search loop breaks without changing
        // it. The leaves are written before `raw` is replaced, so a refused write leaves the old
        // scores in place.
        QM_TRY(write_theta(trees, theta_t));
        if (accepted->size() != raw.size()) return err_internal("refit raw length changed");
        raw = std::move(*accepted);
        // Tested after the step has been stored, so the last small improvement is kept.
        if (std::fabs(d_old - d_accepted) <= tol) break;
    }

    // The joint solve knows nothing of monotone constraints, so they are enforced once on the
    // final leaves.
    if (data.monotone) {
        bool changed = false;
        for (auto& [alpha, tree] : trees) {
            const std::vector<float> before = tree.leaves;
            QM_TRY(clamp_monotone(tree.leaves, tree.splits, tree.depth, data.monotone));
            // Comparing bit patterns also notices a change from 0.0 to -0.0. Once one difference
            // is found the comparison stops, but the remaining trees are still clamped.
            for (std::size_t l = 0; l < before.size() && !changed; ++l)
                changed = std::bit_cast<std::uint32_t>(before[l]) != std::bit_cast<std::uint32_t>(tree.leaves[l]);
        }
        // Clamped leaves no longer match `raw`, so the scores are rebuilt from them. Unlike in the
        // line search, an unrepresentable score is an error here, as there is no shorter step to
        // fall back on.
        if (changed) {
            QM_TRY_ASSIGN(const std::vector<double> theta, collect_leaf_theta(trees, n_theta));
            QM_TRY_ASSIGN(std::vector<float> rebuilt, raw_from_theta(ctx.offset, trees, membership, ctx.f0, theta));
            if (rebuilt.size() != raw.size()) return err_internal("refit raw length changed after monotone clamp");
            raw = std::move(rebuilt);
        }
    }
    return {};
}

}  // namespace quorvel

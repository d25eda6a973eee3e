/*
 * Turns binned rows into model scores. predict_binned validates the matrix, has the shared tree
 * scorer fill the raw scores and applies the inverse link; score_trees_rows computes raw scores
 * for listed rows only, with neither offset nor link. The multiclass methods run the class models
 * one after another, store the scores row by row and, for probabilities, apply softmax to each
 * row. Scoring through score_trees_prevalidated relies on validate_binned_matrix having been
 * called before.
 */
#include "predict.hpp"

#include <cmath>
#include <limits>

#include "../model/validate.hpp"
#include "../util/alloc.hpp"
#include "simd.hpp"
#include "tree_scorer.hpp"

namespace quorvel {

Status Model::score_trees_prevalidated(const BinnedMatrix& matrix, std::optional<std::span<const float>> offset,
                                       std::span<float> out) const {
    // The qualified name is needed because the member of the same name hides the free function.
    return quorvel::score_trees_prevalidated(f0, trees, correction, matrix, offset, out);
}

Result<std::vector<float>> Model::predict_binned(const BinnedMatrix& matrix,
                                                 std::optional<std::span<const float>> offset) const {
    QM_TRY_ASSIGN(std::vector<float> out, try_alloc<float>(matrix.n_rows, "prediction output"));
    QM_TRY(validate_binned_matrix(matrix));
    QM_TRY(score_trees_prevalidated(matrix, offset, out));
    // Runs last and in place, since the link applies to the complete raw score and not to its
    // separate terms.
    apply_inverse_link(link, out);
    return out;
}

Result<double> Model::correction_delta(std::span<const std::uint8_t> row_bins) const {
    if (!correction) return 0.0;
    return correction_sum(correction->tables, row_bins);
}

// `out` covers the whole matrix and is indexed by row number, not by position in `rows`: rows {4,
// 1} write out[4] and out[1], and unlisted entries keep their values. After an error, rows already
// scored stay written.
Status Model::score_trees_rows(const BinnedMatrix& matrix, std::span<const std::uint32_t> rows,
                               std::span<float> out) const {
    QM_TRY(validate_binned_matrix(matrix));
    if (out.size() != matrix.n_rows) return err_shape("out len {} != n_rows {}", out.size(), matrix.n_rows);
    std::vector<std::vector<ColumnView>> split_cols;
    // Split columns are resolved once per tree rather than once per row; split_cols[t] must stay
    // aligned with trees[t].
    QM_TRY(try_reserve(split_cols, trees.size(), "tree split columns"));
    for (const auto& wt : trees) {
        QM_TRY_ASSIGN(auto cols, tree_split_columns(wt.tree.splits, matrix.data));
        split_cols.push_back(std::move(cols));
    }
    std::vector<std::uint8_t> scratch;
    if (correction) {
        QM_TRY_ASSIGN(scratch, try_alloc<std::uint8_t>(matrix.data.size(), "correction row scratch"));
    }
    for (const std::uint32_t r : rows) {
        // Sums in double and narrows to float only when stored, so rounding does not build up over
        // many trees. With f0 0.5 and one tree of alpha 0.5 whose leaf is 2.0, the result is 1.5.
        double acc = static_cast<double>(f0);
        for (std::size_t t = 0; t < trees.size(); ++t) {
            const auto& [alpha, tree] = trees[t];
            QM_TRY_ASSIGN(const std::size_t idx, tree_leaf_index_for_row_with_columns(tree.splits, split_cols[t], r));
            if (idx >= tree.leaves.size())
                return err_internal("tree scorer: leaf index {} escaped 0..{}", idx, tree.leaves.size());
            acc += static_cast<double>(tree.leaves[idx]) * static_cast<double>(alpha);
        }
        if (correction) {
            // Gathers the row's bins across the columns into one contiguous buffer, reused for
            // each row, because correction_delta takes a row and the matrix is stored by column.
            for (std::size_t c = 0; c < matrix.data.size(); ++c) {
                if (r >= matrix.data[c].size()) return err_internal("score_trees_rows column shorter than n_rows");
                scratch[c] = matrix.data[c][r];
            }
            QM_TRY_ASSIGN(const double delta, correction_delta(scratch));
            acc += delta;
        }
        if (r >= out.size()) return err_internal("score_trees_rows row escaped out");
        out[r] = static_cast<float>(acc);
    }
    return {};
}

Result<std::vector<float>> MultiClassModel::predict_raw(const BinnedMatrix& matrix) const {
    const std::size_t k = classes.size();
    const std::size_t n = matrix.n_rows;
    std::size_t total = 0;
    if (__builtin_mul_overflow(n, k, &total)) return err_internal("multiclass raw score size overflows usize");
    QM_TRY_ASSIGN(std::vector<float> out, try_alloc<float>(total, "multiclass raw scores"));
    QM_TRY_ASSIGN(std::vector<float> scratch, try_alloc<float>(n, "multiclass class scores"));
    if (k == 0) return out;
    // The matrix is validated once, against the first class, so all classes must accept the same
    // axis layout.
    QM_TRY(classes[0].validate_binned_matrix(matrix));
    for (std::size_t c = 0; c < k; ++c) {
        QM_TRY(classes[c].score_trees_prevalidated(matrix, std::nullopt, scratch));
        for (std::size_t j = 0; j < n; ++j) {
            std::size_t at = 0;
            if (__builtin_mul_overflow(j, k, &at) || __builtin_add_overflow(at, c, &at))
                return err_internal("multiclass raw flat index overflow");
            if (at >= out.size()) return err_internal("multiclass raw flat index escaped");
            // Scores are row-major, n x k: with 3 classes, row 2 of class 1 goes to index 7.
            // predict_proba depends on this layout to take each row as one span.
            out[at] = scratch[j];
        }
    }
    return out;
}

Result<std::vector<float>> MultiClassModel::predict_proba(const BinnedMatrix& matrix) const {
    QM_TRY_ASSIGN(std::vector<float> p, predict_raw(matrix));
    const std::size_t k = classes.size();
    const std::size_t n = matrix.n_rows;
    if (n == 0 || k == 0) return p;
    for (std::size_t j = 0; j < n; ++j) {
        std::size_t base = 0, end = 0;
        if (__builtin_mul_overflow(j, k, &base)) return err_internal("multiclass proba base overflow");
        if (__builtin_add_overflow(base, k, &end)) return err_internal("multiclass proba end overflow");
        if (end > p.size()) return err_internal("multiclass proba row escaped");
        // Overwrites the raw scores with probabilities, so no second buffer is needed.
        softmax_row_in_place(std::span<float>(p).subspan(base, k));
    }
    return p;
}

}  // namespace quorvel

/*
 * Reads, replaces and blends the weights of an ensemble's trees, and rebuilds row scores as a
 * start value plus an optional offset plus weighted leaf values. One rebuild finds each leaf by
 * walking the trees over the binned matrix; the other looks it up in a stored membership table and
 * takes its value from a separate theta vector. Both sum in double and test the finished score
 * before it is narrowed, so a score outside float range comes back as an error, not as infinity.
 */
#include "tree_weights.hpp"

#include <algorithm>
#include <cmath>

#include "../../util/alloc.hpp"
#include "../../util/parallel.hpp"
#include "common.hpp"
#include "walk.hpp"

namespace quorvel {

Result<std::vector<float>> collect_tree_alphas(std::span<const WeightedTree> trees) {
    QM_TRY_ASSIGN(std::vector<float> out, try_alloc<float>(trees.size(), "AGBM alpha"));
    for (std::size_t i = 0; i < trees.size(); ++i) {
        // The first non-finite alpha discards the whole copy, so a caller gets either every weight
        // or an error.
        if (!std::isfinite(trees[i].alpha)) return err_invalid_input("AGBM tree alpha must be finite");
        out[i] = trees[i].alpha;
    }
    return out;
}

Status set_tree_alphas(std::span<WeightedTree> trees, std::span<const float> alphas) {
    if (alphas.size() != trees.size()) return err_shape("AGBM alpha vector length does not match tree count");
    for (std::size_t i = 0; i < trees.size(); ++i) {
        // Tested before the write: with {0.5, NaN, 0.2}, tree 0 becomes 0.5 while trees 1 and 2
        // keep their old weights.
        if (!std::isfinite(alphas[i])) return err_invalid_input("AGBM alpha must be finite");
        trees[i].alpha = alphas[i];
    }
    return {};
}

Result<std::vector<float>> combine_alphas(std::span<const float> current, std::span<const float> previous, float x) {
    // A shorter previous vector is padded with zeros below; a longer one has entries that no
    // output slot could take.
    if (previous.size() > current.size()) return err_internal("AGBM previous alpha vector longer than current");
    QM_TRY_ASSIGN(std::vector<float> out, try_alloc<float>(current.size(), "AGBM combined alpha"));
    for (std::size_t i = 0; i < current.size(); ++i) {
        const float prev = i < previous.size() ? previous[i] : 0.0f;
        // With x = 0.5, alphas of 0.5 now and 0.2 before give 0.5·1.5 − 0.2·0.5 = 0.65. Finite
        // inputs can still overflow a float, hence the test on the result.
        const float v = current[i] * (1.0f + x) - prev * x;
        if (!std::isfinite(v)) return err_invalid_input("AGBM combined alpha is not finite");
        out[i] = v;
    }
    return out;
}

Result<std::vector<double>> raw64_from_tree_alphas_kept(std::optional<std::span<const float>> offset,
                                                        const BinnedMatrix& matrix,
                                                        std::span<const WeightedTree> trees, float f0,
                                                        std::optional<std::span<const std::uint8_t>> drop_mask) {
    const std::size_t n = matrix.n_rows;
    QM_TRY_ASSIGN(std::vector<double> out, try_alloc<double>(n, "ensemble raw"));
    // The kept trees in ensemble order, with their split columns.
    struct Kept {
        double alpha;
        // A view into the tree's own leaf storage, so the trees must stay alive and unchanged
        // until all chunks are done.
        std::span<const float> leaves;
        TreeWalker walker;
    };
    std::vector<Kept> kept;
    QM_TRY(try_reserve(kept, trees.size(), "ensemble raw trees"));
    // The unchecked path needs the offset to reach row n and each kept tree to cover every row and
    // every leaf index. One kept tree that falls short puts all rows on the checked path.
    bool fast = !offset || offset->size() >= n;
    for (std::size_t t = 0; t < trees.size(); ++t) {
        // Built before the mask is consulted, so an error from building the walker is returned
        // even for a tree the mask drops.
        QM_TRY_ASSIGN(TreeWalker walker, TreeWalker::make(trees[t].tree, matrix.data));
        if (drop_mask && t < drop_mask->size() && (*drop_mask)[t]) continue;
        const auto& leaves = trees[t].tree.leaves;
        // A tree with 3 splits can yield indices 0 to 7, so it needs at least 8 stored leaves to
        // pass.
        fast = fast && walker.covered_rows >= n && walker.leaves_cover(leaves.size());
        kept.push_back({static_cast<double>(trees[t].alpha), leaves, std::move(walker)});
    }
    const double base = static_cast<double>(f0);

    QM_TRY(for_row_chunks(n, kRowChunk, [&](std::size_t, std::size_t lo, std::size_t hi) -> Status {
        if (fast) {
            // Tree by tree over the chunk: each row still sums its trees in
            // ensemble order, and no lookup can fail.
            for (std::size_t r = lo; r < hi; ++r)
                out[r] = offset ? base + static_cast<double>((*offset)[r]) : base;
            // Holds one full chunk, so this relies on hi − lo never exceeding kRowChunk.
            std::uint8_t idx[kRowChunk];
            for (const Kept& k : kept) {
                k.walker.leaf_block(lo, hi - lo, idx);
                const float* leaves = k.leaves.data();
                for (std::size_t r = lo; r < hi; ++r) out[r] += static_cast<double>(leaves[idx[r - lo]]) * k.alpha;
            }
            // Only the finished sum is tested; a partial sum may leave float range and come back,
            // as on the checked path.
            for (std::size_t r = lo; r < hi; ++r)
                if (!representable_f32(out[r]))
                    return err_invalid_input("AGBM raw score is not finite/representable as f32");
            return {};
        }
        // Adds in the same order as the fast path: start value, offset, then trees. Changing the
        // order in one path alone could make the two round differently.
        for (std::size_t r = lo; r < hi; ++r) {
            double s = base;
            if (offset) {
                if (r >= offset->size()) return err_internal("refit offset row escaped");
                s += static_cast<double>((*offset)[r]);
            }
            for (const Kept& k : kept) {
                QM_TRY_ASSIGN(const std::size_t leaf, k.walker.leaf(r));
                if (leaf >= k.leaves.size())
                    return err_internal("tree scorer: leaf index {} escaped 0..{}", leaf, k.leaves.size());
                s += static_cast<double>(k.leaves[leaf]) * k.alpha;
            }
            if (!representable_f32(s)) return err_invalid_input("AGBM raw score is not finite/representable as f32");
            out[r] = s;
        }
        return {};
    }));
    return out;
}

Result<std::vector<float>> raw_from_tree_alphas_kept(std::optional<std::span<const float>> offset,
                                                     const BinnedMatrix& matrix, std::span<const WeightedTree> trees,
                                                     float f0,
                                                     std::optional<std::span<const std::uint8_t>> drop_mask) {
    // The wide version has already refused scores that do not fit a float, so the cast below needs
    // no test.
    QM_TRY_ASSIGN(const std::vector<double> wide, raw64_from_tree_alphas_kept(offset, matrix, trees, f0, drop_mask));
    QM_TRY_ASSIGN(std::vector<float> out, try_alloc<float>(wide.size(), "ensemble raw f32"));
    for (std::size_t i = 0; i < wide.size(); ++i) out[i] = static_cast<float>(wide[i]);
    return out;
}

Result<std::vector<double>> collect_leaf_theta(std::span<const WeightedTree> trees, std::size_t expected_len) {
    std::size_t total = 0;
    // Counted first, so a mismatch returns before anything is allocated and the reserve is exact.
    for (const auto& [alpha, tree] : trees) total += tree.leaves.size();
    if (total != expected_len) return err_internal("refit theta length mismatch");
    std::vector<double> out;
    QM_TRY(try_reserve(out, total, "refit theta"));
    // Slots are packed without padding. The 8t + leaf index used by raw_from_theta lines up with
    // this when each tree stores 8 slots: tree 1, leaf 3 is then entry 11.
    for (const auto& [alpha, tree] : trees)
        for (float v : tree.leaves) out.push_back(static_cast<double>(v));
    return out;
}

// With 3 trees, row 2 and tree 1 sit at 2·3 + 1 = 7. Only the final offset is tested, so the
// caller must keep tree below n_trees or the read lands in a later row.
Result<std::uint8_t> leaf_from_membership(std::span<const std::uint8_t> membership, std::size_t row,
                                          std::size_t tree, std::size_t n_trees) {
    std::size_t at = 0;
    if (__builtin_mul_overflow(row, n_trees, &at) || __builtin_add_overflow(at, tree, &at))
        return err_internal("leaf membership offset overflow");
    if (at >= membership.size()) return err_internal("leaf membership lookup escaped");
    const std::uint8_t leaf = membership[at];
    // A leaf of 8 would make 8t + leaf point at the next tree's first slot, which the theta bounds
    // check would let through for any tree before the last.
    if (leaf >= kRefitLeafStride)
        return err_internal(
            "leaf membership value {} escaped 0..{} — the ridge refit's fixed {}-column-per-tree stride cannot "
            "address it",
            leaf, kRefitLeafStride, kRefitLeafStride);
    return leaf;
}

Result<std::vector<float>> raw_from_theta(std::optional<std::span<const float>> offset,
                                          std::span<const WeightedTree> trees,
                                          std::span<const std::uint8_t> membership, float f0,
                                          std::span<const double> theta) {
    const std::size_t n_trees = trees.size();
    // Without trees the table has no columns to tell its row count by.
    if (n_trees == 0) return err_internal("refit raw needs at least one tree");
    // Rounds down, so a trailing partial row gets no score: 7 bytes for 3 trees make 2 rows.
    const std::size_t n = membership.size() / n_trees;
    QM_TRY_ASSIGN(std::vector<float> out, try_alloc<float>(n, "refit raw"));
    QM_TRY(for_row_chunks(n, kRowChunk, [&](std::size_t, std::size_t lo, std::size_t hi) -> Status {
        for (std::size_t r = lo; r < hi; ++r) {
            double s = static_cast<double>(f0);
            if (offset) {
                if (r >= offset->size()) return err_internal("refit offset row escaped");
                s += static_cast<double>((*offset)[r]);
            }
            for (std::size_t t = 0; t < n_trees; ++t) {
                QM_TRY_ASSIGN(const std::uint8_t leaf, leaf_from_membership(membership, r, t, n_trees));
                std::size_t j = 0;
                if (__builtin_mul_overflow(t, kRefitLeafStride, &j) || __builtin_add_overflow(j, leaf, &j))
                    return err_internal("refit column offset overflow");
                if (j >= theta.size()) return err_internal("refit theta lookup escaped");
                // Only alpha is taken from the tree; the leaf values stored in it have no effect
                // on this score.
                s += static_cast<double>(trees[t].alpha) * theta[j];
            }
            if (!representable_f32(s)) return err_invalid_input("refit raw score is not finite/representable as f32");
            out[r] = static_cast<float>(s);
        }
        return {};
    }));
    return out;
}

}  // namespace quorvel

/*
 * Draws which existing trees sit out a boosting round, rescales them, and rebuilds the full scores
 * once the new tree is known. The mask drawn first goes unchanged into the other two steps with
 * the same tree list, since both match flag t to tree t and refuse unequal lengths. Rescaling
 * edits alphas in place, so it must come before the scores are summed; the weight it returns is
 * the one the new tree enters with.
 */
#include "dart.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "../../util/alloc.hpp"
#include "../../util/parallel.hpp"
#include "common.hpp"
#include "seeded.hpp"
#include "walk.hpp"

namespace quorvel {

Result<DropMask> dart_drop_mask(std::optional<float> drop_rate, std::uint64_t seed, std::uint32_t round,
                                std::size_t n_trees) {
    if (!drop_rate) return DropMask{};
    if (n_trees > std::numeric_limits<std::uint32_t>::max())
        return err_invalid_input("DART supports at most u32::MAX trees");
    QM_TRY_ASSIGN(DropMask mask, try_alloc<std::uint8_t>(n_trees, "DART mask"));
    const double rate = static_cast<double>(*drop_rate);
    for (std::size_t i = 0; i < n_trees; ++i) {
        // Each draw is keyed by seed, round and tree index, with no generator state carried along,
        // so one tree's flag does not depend on how many trees follow it or on earlier rounds.
        const std::uint64_t z = seeded::key(seed, seeded::kDartMask, round, i);
        // Shifting by 11 keeps the top 53 bits, which a double holds exactly, and the added 1
        // moves the range off zero: z = 0 gives 2^-53 and the largest z gives 1.0. With the strict
        // comparison below, a rate of 0 therefore drops nothing.
        const double u = static_cast<double>((z >> 11) + 1) * 0x1p-53;  // (0, 1]
        mask[i] = rate > u ? 1 : 0;
    }
    return mask;
}

Result<float> apply_dart_normalization(std::span<WeightedTree> trees, std::span<const std::uint8_t> mask,
                                       DartNormalization normalization) {
    if (mask.size() != trees.size()) return err_shape("DART normalization mask length does not match tree count");
    if (normalization != DartNormalization::Normalize || trees.empty()) return 1.0f;
    std::size_t k = 0;
    for (std::uint8_t m : mask) k += m ? 1 : 0;
    if (k == 0) return 1.0f;
    const float kf = static_cast<float>(k);
    // With k = 3 dropped trees each old alpha is multiplied by 0.75 and the new tree gets 0.25;
    // with k = 1 both factors are 0.5.
    const float shrink = kf / (kf + 1.0f);
    for (std::size_t i = 0; i < trees.size(); ++i) {
        if (!mask[i]) continue;
        const float a = trees[i].alpha * shrink;
        if (!std::isfinite(a)) return err_invalid_input("DART normalized alpha is not finite");
        trees[i].alpha = a;
    }
    return 1.0f / (kf + 1.0f);
}

Result<std::vector<float>> raw_plus_dart_round(std::vector<float> base_raw, const BinnedMatrix& matrix,
                                               std::span<const WeightedTree> trees,
                                               std::span<const std::uint8_t> mask, float new_weight,
                                               const ObliviousTree& new_tree) {
    if (mask.size() != trees.size()) return err_shape("DART drop mask length does not match tree count");
    struct Added {
        double alpha;
        std::span<const float> leaves;
        TreeWalker walker;
    };
    std::vector<Added> added;
    QM_TRY(try_reserve(added, trees.size() + 1, "DART round trees"));
    for (std::size_t t = 0; t < trees.size(); ++t) {
        if (!mask[t]) continue;
        QM_TRY_ASSIGN(TreeWalker w, TreeWalker::make(trees[t].tree, matrix.data));
        added.push_back({static_cast<double>(trees[t].alpha), trees[t].tree.leaves, std::move(w)});
    }
    QM_TRY_ASSIGN(TreeWalker nw, TreeWalker::make(new_tree, matrix.data));
    added.push_back({static_cast<double>(new_weight), new_tree.leaves, std::move(nw)});

    const std::size_t n = base_raw.size();
    bool fast = true;
    // The unchecked path needs every walker to cover all n rows and every leaf index it can yield
    // to fit its leaf array; one tree that falls short sends all rows down the checked path.
    for (const Added& a : added) fast = fast && a.walker.covered_rows >= n && a.walker.leaves_cover(a.leaves.size());
    QM_TRY(for_row_chunks(n, kRowChunk, [&](std::size_t, std::size_t lo, std::size_t hi) -> Status {
        if (fast) {
            // No lookup can fail: sum tree by tree over the chunk (each row
            // still adds its trees in order), then check rows in order.
            double s[kRowChunk];
            std::uint8_t idx[kRowChunk];
            for (std::size_t r = lo; r < hi; ++r) s[r - lo] = static_cast<double>(base_raw[r]);
            for (const Added& a : added) {
                a.walker.leaf_block(lo, hi - lo, idx);
                for (std::size_t i = 0; i < hi - lo; ++i) s[i] += a.alpha * static_cast<double>(a.leaves[idx[i]]);
            }
            for (std::size_t r = lo; r < hi; ++r) {
                if (!representable_f32(s[r - lo]))
                    return err_invalid_input("DART incremental raw is not finite/representable as f32");
                base_raw[r] = static_cast<float>(s[r - lo]);
            }
            return {};
        }
        // The checked path adds the same terms in the same per-row order as the block path, so a
        // row's sum does not depend on which one ran.
        for (std::size_t r = lo; r < hi; ++r) {
            double s = static_cast<double>(base_raw[r]);
            for (const Added& a : added) {
                QM_TRY_ASSIGN(const std::size_t leaf, a.walker.leaf(r));
                if (leaf >= a.leaves.size())
                    return err_internal("tree scorer: leaf index {} escaped 0..{}", leaf, a.leaves.size());
                s += a.alpha * static_cast<double>(a.leaves[leaf]);
            }
            if (!representable_f32(s))
                return err_invalid_input("DART incremental raw is not finite/representable as f32");
            base_raw[r] = static_cast<float>(s);
        }
        return {};
    }));
    return base_raw;
}

}  // namespace quorvel

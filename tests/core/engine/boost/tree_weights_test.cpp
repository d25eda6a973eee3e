/*
 * Checks how an ensemble of weighted trees is turned into raw scores, and how those scores follow
 * when tree weights change. A three-axis matrix and three small trees are scored by the engine and
 * again row by row through each tree's own lookup. Scores can also come from a flat vector of leaf
 * values plus a table of leaf memberships. For DART, a seeded mask drops trees, the kept ones are
 * scored, normalization shrinks the dropped ones and returns the new tree's weight, and the round
 * then adds both parts back. That sum must agree with scoring the finished ensemble from scratch.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <tbb/task_arena.h>

#include "core/engine/boost/dart.hpp"
#include "core/engine/boost/tree_weights.hpp"

namespace engine_boost_tree_weights_test {

using namespace quorvel;

namespace {

// Columns are stored per axis, with bins cycling through 0 to 4, 0 to 3 and 0 to 2. Row 9, for
// example, has bins 4, 0 and 0. The second number of each grid is one above the largest bin of its
// axis.
BinnedMatrix matrix(std::size_t n) {
    BinnedMatrix m;
    m.n_rows = static_cast<std::uint32_t>(n);
    m.data.assign(3, std::vector<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        m.data[0][i] = static_cast<std::uint8_t>(i % 5);
        m.data[1][i] = static_cast<std::uint8_t>((i / 2) % 4);
        m.data[2][i] = static_cast<std::uint8_t>((i * 7) % 3);
    }
    m.grids = {BorderGrid{{1, 2, 3}, 5, 0}, BorderGrid{{1, 2}, 4, 0}, BorderGrid{{1}, 3, 0}};
    for (std::uint32_t a = 0; a < 3; ++a) m.provenance.push_back({FeatureId{a}, AxisKind::numeric()});
    return m;
}

ObliviousTree tree(std::vector<Split> splits, float scale) {
    ObliviousTree t;
    // The depth must be read before the splits are moved away on the next line.
    t.depth = static_cast<std::uint8_t>(splits.size());
    t.splits = std::move(splits);
    t.leaves.resize(ObliviousTree::slot_count(t.depth));
    // Each slot gets its own value, so a wrong leaf index shows up in the score. Scale 0.5 gives
    // -0.75, -0.25, 0.25 and so on.
    for (std::size_t k = 0; k < t.leaves.size(); ++k) t.leaves[k] = scale * (static_cast<float>(k) - 1.5f);
    return t;
}

// Depths 1, 2 and 3, both values of the split flag and three different weights, so that mixing up
// trees changes the sum.
std::vector<WeightedTree> ensemble() {
    return {
        {1.0f, tree({Split{0, 2, true}}, 0.5f)},
        {0.5f, tree({Split{1, 1, false}, Split{2, 1, true}}, 1.0f)},
        {2.0f, tree({Split{2, 2, false}, Split{0, 1, false}, Split{1, 3, true}}, 0.25f)},
    };
}

// f0 + offset + Σ alpha·leaf through the tree's own lookup, in 64 bits.
double reference_raw(const BinnedMatrix& m, const std::vector<WeightedTree>& trees, float f0, const float* off,
                     const DropMask* mask, std::size_t r) {
    // Adds f0, then the offset, then the trees in order. The tests compare doubles exactly, so
    // this order of additions matters.
    double s = f0;
    if (off) s += off[r];
    const std::uint8_t row[3] = {m.data[0][r], m.data[1][r], m.data[2][r]};
    for (std::size_t t = 0; t < trees.size(); ++t) {
        // A nonzero mask entry drops the tree; trees beyond the end of the mask are kept.
        if (mask && t < mask->size() && (*mask)[t]) continue;
        s += static_cast<double>(*trees[t].tree.lookup(row)) * trees[t].alpha;
    }
    return s;
}

// Must produce the same bits as the engine's key, because the drop test below compares single
// decisions. The tree index is mixed in, so each tree gets its own value.
std::uint64_t dart_key(std::uint64_t seed, std::uint64_t round, std::uint64_t i) {
    std::uint64_t z = seed ^ 0x3b69f3fbca42480fULL ^ (round * 0x9e3779b97f4a7c15ULL) ^ (i * 0x94d049bb133111ebULL);
    z ^= z >> 30;
    z *= 0xbf58476d1ce4e5b9ULL;
    z ^= z >> 27;
    z *= 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return z;
}

}  // namespace

TEST(BoostTreeWeights, AlphaVectors) {
    auto trees = ensemble();
    EXPECT_EQ(*collect_tree_alphas(trees), (std::vector<float>{1.0f, 0.5f, 2.0f}));
    const std::vector<float> next = {0.25f, 0.75f, 1.5f};
    ASSERT_TRUE(set_tree_alphas(trees, next).has_value());
    EXPECT_EQ(*collect_tree_alphas(trees), next);

    // The length is checked before anything is written, which is why the weights read back
    // unchanged afterwards.
    EXPECT_EQ(set_tree_alphas(trees, std::vector<float>{1.0f}).error().render(),
              "shape mismatch: AGBM alpha vector length does not match tree count");
    EXPECT_EQ(*collect_tree_alphas(trees), next);
    // Values are checked one at a time while they are written, so a failure in the middle leaves
    // the ensemble partly updated and a caller cannot count on a rollback.
    EXPECT_EQ(set_tree_alphas(trees, std::vector<float>{9.0f, NAN, 9.0f}).error().render(),
              "invalid input: AGBM alpha must be finite");
    EXPECT_EQ(trees[0].alpha, 9.0f);  // written before the bad one
    EXPECT_EQ(trees[2].alpha, 1.5f);
    trees[1].alpha = INFINITY;
    EXPECT_EQ(collect_tree_alphas(trees).error().render(), "invalid input: AGBM tree alpha must be finite");

    const std::vector<float> cur = {1.0f, 2.0f, 4.0f}, prev = {0.5f, 1.0f};
    EXPECT_EQ(*combine_alphas(cur, prev, 0.0f), cur);
    // Computes cur + β * (cur - prev), with missing previous entries taken as 0: 1 + 0.5 * 0.5 =
    // 1.25, 2 + 0.5 * 1 = 2.5, 4 + 0.5 * 4 = 6.
    EXPECT_EQ(*combine_alphas(cur, prev, 0.5f), (std::vector<float>{1.25f, 2.5f, 6.0f}));
    EXPECT_EQ(combine_alphas(prev, cur, 0.5f).error().render(),
              "internal bug: AGBM previous alpha vector longer than current");
    // 3e38 + 3e38 = 6e38 lies above the largest 32-bit float, about 3.4e38.
    EXPECT_EQ(combine_alphas(std::vector<float>{3e38f}, {}, 1.0f).error().render(),
              "invalid input: AGBM combined alpha is not finite");
}

TEST(BoostTreeWeights, RawFromTreesWithMasksAndOffsets) {
    const auto m = matrix(40);
    const auto trees = ensemble();
    std::vector<float> off(40);
    for (std::size_t i = 0; i < 40; ++i) off[i] = 0.01f * static_cast<float>(i);

    // No trees: f0 plus offset.
    auto bare = raw64_from_tree_alphas_kept(std::span<const float>(off), m, {}, 0.5f, std::nullopt);
    ASSERT_TRUE(bare.has_value());
    for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ((*bare)[i], 0.5 + double(off[i]));

    // A mask shorter than the ensemble keeps the trees past its end.
    const DropMask mask = {0, 1};
    auto kept = raw64_from_tree_alphas_kept(std::span<const float>(off), m, trees, -0.25f,
                                            std::span<const std::uint8_t>(mask));
    auto kept32 = raw_from_tree_alphas_kept(std::span<const float>(off), m, trees, -0.25f,
                                            std::span<const std::uint8_t>(mask));
    ASSERT_TRUE(kept.has_value() && kept32.has_value());
    for (std::size_t i = 0; i < 40; ++i) {
        EXPECT_EQ((*kept)[i], reference_raw(m, trees, -0.25f, off.data(), &mask, i)) << i;
        // The 32-bit variant is the 64-bit sum rounded once at the end, not a sum of rounded
        // terms.
        EXPECT_EQ((*kept32)[i], static_cast<float>((*kept)[i]));
    }

    // A tree with too few leaf slots takes the checked path and fails there.
    auto broken = trees;
    // Two slots cannot serve a depth-2 tree, whose leaf index runs up to 3.
    broken[1].tree.leaves.resize(2);
    broken[1].tree.depth = 2;
    EXPECT_EQ(raw64_from_tree_alphas_kept(std::nullopt, m, broken, 0.0f, std::nullopt).error().render(),
              "internal bug: tree scorer: leaf index 2 escaped 0..2");
    // ... unless it is dropped.
    const DropMask skip = {0, 1, 0};
    // A dropped tree is not scored, so its missing leaves cause no error.
    EXPECT_TRUE(
        raw64_from_tree_alphas_kept(std::nullopt, m, broken, 0.0f, std::span<const std::uint8_t>(skip)).has_value());

    const std::vector<float> short_off(10, 0.0f);
    EXPECT_EQ(raw64_from_tree_alphas_kept(std::span<const float>(short_off), m, trees, 0.0f, std::nullopt)
                  .error()
                  .render(),
              "internal bug: refit offset row escaped");
    // The sum of 4.4e38 is finite as a double but too large for a 32-bit float. The 64-bit
    // function refuses it too, so its results can be narrowed.
    const std::vector<float> big_off(40, 1e38f);
    EXPECT_EQ(raw64_from_tree_alphas_kept(std::span<const float>(big_off), m, trees, 3.4e38f, std::nullopt)
                  .error()
                  .render(),
              "invalid input: AGBM raw score is not finite/representable as f32");
    auto far = trees;
    // The matrix has axes 0 to 2.
    far[0].tree.splits[0].axis = 7;
    EXPECT_EQ(raw64_from_tree_alphas_kept(std::nullopt, m, far, 0.0f, std::nullopt).error().render(),
              "internal bug: tree scorer: split axis out of range");
}

TEST(BoostTreeWeights, RawFromTreesIsIndependentOfThreads) {
    const auto m = matrix(3 * 8192 + 5);
    const auto trees = ensemble();
    auto run = [&](int threads) {
        tbb::task_arena arena(threads);
        Result<std::vector<double>> out;
        arena.execute([&] { out = raw64_from_tree_alphas_kept(std::nullopt, m, trees, 0.125f, std::nullopt); });
        return *out;
    };
    const auto one = run(1);
    EXPECT_EQ(one, run(8));
    // Looks at the first and last row and at both sides of the multiple of 8192, where a chunked
    // loop could mix up its rows.
    for (std::size_t i : {std::size_t{0}, std::size_t{8191}, std::size_t{8192}, one.size() - 1})
        EXPECT_EQ(one[i], reference_raw(m, trees, 0.125f, nullptr, nullptr, i));
}

TEST(BoostTreeWeights, MembershipTableAndTheta) {
    const auto trees = ensemble();  // 8 + 8 + 8 leaf slots
    auto theta = collect_leaf_theta(trees, 24);
    ASSERT_TRUE(theta.has_value());
    // Tree t keeps its slot l at 8 * t + l, so entry 11 is leaf 3 of the second tree. The tree
    // weight is not multiplied in.
    EXPECT_EQ((*theta)[8 + 3], static_cast<double>(trees[1].tree.leaves[3]));
    EXPECT_EQ(collect_leaf_theta(trees, 23).error().render(), "internal bug: refit theta length mismatch");

    // Two rows, three trees, row-major.
    const std::vector<std::uint8_t> members = {1, 0, 7, 0, 3, 2};
    // Row 1, tree 2 of three: offset 1 * 3 + 2 = 5, which holds 2.
    EXPECT_EQ(*leaf_from_membership(members, 1, 2, 3), 2);
    EXPECT_EQ(leaf_from_membership(members, 2, 0, 3).error().render(),
              "internal bug: leaf membership lookup escaped");
    // The row times the tree count would wrap around and could land inside the table, so the
    // multiplication itself is checked.
    EXPECT_EQ(leaf_from_membership(members, SIZE_MAX, 2, 3).error().render(),
              "internal bug: leaf membership offset overflow");
    // With 8 columns per tree, the value 8 would address the first column of the next tree.
    const std::vector<std::uint8_t> wide = {8};
    EXPECT_EQ(leaf_from_membership(wide, 0, 0, 1).error().render(),
              "internal bug: leaf membership value 8 escaped 0..8 — the ridge refit's fixed 8-column-per-tree stride "
              "cannot address it");

    const std::vector<float> off = {1.0f, -1.0f};
    // No row count is passed: six memberships for three trees mean two rows.
    auto raw = raw_from_theta(std::span<const float>(off), trees, members, 0.5f, *theta);
    ASSERT_TRUE(raw.has_value());
    for (std::size_t r = 0; r < 2; ++r) {
        double s = 0.5 + off[r];
        // For row 0 the memberships are 1, 0 and 7: 0.5 + 1 - 0.25 - 0.75 + 2.75 = 3.25. Leaf
        // values come from theta, the weights still from the trees.
        for (std::size_t t = 0; t < 3; ++t) s += trees[t].alpha * (*theta)[8 * t + members[3 * r + t]];
        EXPECT_EQ((*raw)[r], static_cast<float>(s));
    }
    // Row 0 needs entry 16 + 7 = 23 for the last tree, but only 20 are given.
    EXPECT_EQ(raw_from_theta(std::nullopt, trees, members, 0.0f, std::span<const double>(*theta).first(20))
                  .error()
                  .render(),
              "internal bug: refit theta lookup escaped");
    EXPECT_EQ(raw_from_theta(std::span<const float>(off).first(1), trees, members, 0.0f, *theta).error().render(),
              "internal bug: refit offset row escaped");
    // 1e39 is an ordinary double, so the failure comes from narrowing the score to 32 bits.
    std::vector<double> huge(24, 1e39);
    EXPECT_EQ(raw_from_theta(std::nullopt, trees, members, 0.0f, huge).error().render(),
              "invalid input: refit raw score is not finite/representable as f32");
}

TEST(BoostDart, DropMaskIsSeededPerTree) {
    // Without a rate the mask is empty, which the scorer reads as keeping every tree. A rate of 0
    // gives a full-length mask of zeros instead.
    EXPECT_TRUE(dart_drop_mask(std::nullopt, 1, 0, 10)->empty());
    EXPECT_TRUE(dart_drop_mask(0.5f, 1, 0, 0)->empty());  // first round: no trees yet
    const DropMask none = *dart_drop_mask(0.0f, 1, 3, 50);
    EXPECT_EQ(none, DropMask(50, 0));

    const std::uint64_t seed = 42;
    const std::uint32_t round = 7;
    const DropMask mask = *dart_drop_mask(0.3f, seed, round, 200);
    std::size_t dropped = 0;
    for (std::size_t i = 0; i < 200; ++i) {
        // The top 53 bits plus one, scaled by 2^-53, give a number above 0 and at most 1. As the
        // comparison is strict, a rate of 0 can drop nothing.
        const double u = static_cast<double>((dart_key(seed, round, i) >> 11) + 1) * 0x1p-53;
        // The rate is the 32-bit 0.3 widened to double, which is slightly more than the double
        // literal 0.3.
        EXPECT_EQ(mask[i], static_cast<double>(0.3f) > u ? 1 : 0) << i;
        dropped += mask[i];
    }
    // About 60 of 200 drops are expected with a standard deviation near 6.5, so the bounds lie
    // more than four deviations away.
    EXPECT_GT(dropped, 30u);
    EXPECT_LT(dropped, 90u);
    EXPECT_EQ(mask, *dart_drop_mask(0.3f, seed, round, 200));
    EXPECT_NE(mask, *dart_drop_mask(0.3f, seed, round + 1, 200));
    EXPECT_NE(mask, *dart_drop_mask(0.3f, seed + 1, round, 200));
    // A longer ensemble extends the same mask.
    const DropMask longer = *dart_drop_mask(0.3f, seed, round, 300);
    // A decision depends on seed, round and tree index but not on the ensemble's length, so adding
    // trees leaves earlier decisions alone.
    EXPECT_TRUE(std::equal(mask.begin(), mask.end(), longer.begin()));
}

TEST(BoostDart, NormalizationHalvesOneDroppedTree) {
    auto trees = ensemble();
    const DropMask one = {0, 1, 0};
    // With k dropped trees the new tree weighs 1/(k+1) and the dropped ones are scaled by k/(k+1).
    // For k = 1 the second tree goes from 0.5 to 0.25.
    EXPECT_EQ(*apply_dart_normalization(trees, one, DartNormalization::Normalize), 0.5f);
    EXPECT_EQ(trees[0].alpha, 1.0f);
    EXPECT_EQ(trees[1].alpha, 0.25f);
    EXPECT_EQ(trees[2].alpha, 2.0f);

    const DropMask two = {1, 0, 1};
    // Continues on the same ensemble with k = 2: the new weight is 1/3, and the first and third
    // trees shrink to two thirds.
    EXPECT_EQ(*apply_dart_normalization(trees, two, DartNormalization::Normalize), 1.0f / 3.0f);
    EXPECT_EQ(trees[0].alpha, 1.0f * (2.0f / 3.0f));
    EXPECT_EQ(trees[2].alpha, 2.0f * (2.0f / 3.0f));

    auto plain = ensemble();
    // With normalization off the new tree gets full weight and the dropped trees keep theirs.
    EXPECT_EQ(*apply_dart_normalization(plain, two, DartNormalization::None), 1.0f);
    EXPECT_EQ(plain[0].alpha, 1.0f);
    // If no tree was dropped there is nothing to share, so the weight is 1.
    EXPECT_EQ(*apply_dart_normalization(plain, DropMask(3, 0), DartNormalization::Normalize), 1.0f);
    EXPECT_EQ(*apply_dart_normalization({}, {}, DartNormalization::Normalize), 1.0f);
    EXPECT_EQ(apply_dart_normalization(plain, std::span<const std::uint8_t>(one).first(2),
                                       DartNormalization::Normalize)
                  .error()
                  .render(),
              "shape mismatch: DART normalization mask length does not match tree count");
    // Halving infinity leaves it infinite, and the scaled weight is what gets checked.
    plain[1].alpha = INFINITY;
    EXPECT_EQ(apply_dart_normalization(plain, one, DartNormalization::Normalize).error().render(),
              "invalid input: DART normalized alpha is not finite");
}

TEST(BoostDart, RoundScoresEqualTheFullEnsemble) {
    const std::size_t n = 2 * 8192 + 9;
    const auto m = matrix(n);
    std::vector<float> off(n);
    for (std::size_t i = 0; i < n; ++i) off[i] = -0.002f * static_cast<float>(i % 97);
    const float f0 = 0.3f;
    for (int threads : {1, 8}) {
        tbb::task_arena arena(threads);
        arena.execute([&] {
            auto trees = ensemble();
            const DropMask mask = {1, 0, 1};
            // Working scores of the kept trees, then the round.
            auto base = raw_from_tree_alphas_kept(std::span<const float>(off), m, trees, f0,
                                                  std::span<const std::uint8_t>(mask));
            ASSERT_TRUE(base.has_value());
            const ObliviousTree fresh = tree({Split{1, 2, true}, Split{0, 3, false}}, -0.5f);
            // Has to run before the round below, which adds the dropped trees back at their new
            // weights. Here these are 2/3 and 4/3, and the new tree gets 1/3.
            const float w = *apply_dart_normalization(trees, mask, DartNormalization::Normalize);
            auto after = raw_plus_dart_round(std::move(*base), m, trees, mask, w, fresh);
            ASSERT_TRUE(after.has_value());
            // Appended after the round, because that call wants one mask entry per tree, and a
            // fourth tree would no longer match the mask of three.
            trees.push_back({w, fresh});
            auto full = raw64_from_tree_alphas_kept(std::span<const float>(off), m, trees, f0, std::nullopt);
            ASSERT_TRUE(full.has_value());
            // The incremental scores are 32-bit sums and the reference is 64-bit, so they agree
            // closely rather than exactly.
            for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR((*after)[i], (*full)[i], 1e-5) << i;
        });
    }
    const auto trees = ensemble();
    const ObliviousTree fresh = tree({Split{0, 1, true}}, 1.0f);
    // Unlike plain scoring, the round does not accept a mask shorter than the ensemble.
    EXPECT_EQ(raw_plus_dart_round(std::vector<float>(n), m, trees, DropMask{1}, 1.0f, fresh).error().render(),
              "shape mismatch: DART drop mask length does not match tree count");
    // The new tree's leaves are -1.5 and -0.5 for the two reachable slots. Times -1e38 they add at
    // least 0.5e38 to 3.4e38, which exceeds the 32-bit range.
    EXPECT_EQ(raw_plus_dart_round(std::vector<float>(n, 3.4e38f), m, trees, DropMask(3, 0), -1e38f, fresh)
                  .error()
                  .render(),
              "invalid input: DART incremental raw is not finite/representable as f32");
}

}  // namespace engine_boost_tree_weights_test

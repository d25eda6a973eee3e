/*
 * Checks the tree scorer against a slow, simple reference and pins its error texts. Seeded random
 * bins, trees and correction tables go both to reference_scores and to score_trees_prevalidated,
 * ScoringBank::score_row or simd::score_tile, and the results have to agree. The record form,
 * packed, arena or wide, follows from tree depths and split axes, so a test picks a form by
 * choosing those. Gen is stateful: the data depends on the order of draws, and an added draw
 * changes all that follows it in the same test.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include <tbb/task_arena.h>

#include "core/scoring/simd.hpp"
#include "core/scoring/tree_scorer.hpp"
#include "core/util/rng.hpp"

namespace scoring_tree_scorer_test {

using namespace quorvel;

namespace {

struct Gen {
    Pcg64 g = qm_rng(7, 1, 2, 3);
    // Returns 0 to n - 1; n must not be 0, since the remainder would be undefined.
    std::uint64_t below(std::uint64_t n) { return g.next_u64() % n; }
    // Keeps the top 24 bits, which a float holds exactly, so the quotient lies in [0, 1) and
    // cannot round up to 1.
    float unit() { return static_cast<float>(g.next_u64() >> 40) / static_cast<float>(1u << 24); }
    float signed_value() { return (unit() - 0.5f) * 4.0f; }
};

BinnedMatrix random_matrix(Gen& gen, std::size_t n_axes, std::size_t n_rows, std::uint16_t n_bins = 12) {
    BinnedMatrix m;
    m.n_rows = static_cast<std::uint32_t>(n_rows);
    for (std::size_t a = 0; a < n_axes; ++a) {
        BorderGrid g;
        // Bin 0 is kept for missing values and b borders cut the rest into b + 1 bins, hence
        // n_bins - 2 borders: 12 bins give the ten borders 0 to 9.
        for (std::uint16_t k = 0; k + 2 < n_bins; ++k) g.borders.push_back(static_cast<float>(k));
        g.n_bins = n_bins;
        m.grids.push_back(g);
        m.provenance.push_back({FeatureId{static_cast<std::uint32_t>(a)}, AxisKind::numeric()});
        std::vector<std::uint8_t> col(n_rows);
        // Bin 0 (missing) often enough to exercise the missing bits.
        for (auto& b : col) b = gen.below(5) == 0 ? 0 : static_cast<std::uint8_t>(gen.below(n_bins));
        m.data.push_back(std::move(col));
    }
    return m;
}

ObliviousTree random_tree(Gen& gen, std::size_t depth, std::size_t n_axes, std::uint16_t n_bins = 12) {
    ObliviousTree t;
    t.depth = static_cast<std::uint8_t>(depth);
    for (std::size_t l = 0; l < depth; ++l)
        t.splits.push_back({static_cast<std::uint32_t>(gen.below(n_axes)), static_cast<std::uint8_t>(gen.below(n_bins)),
                            gen.below(2) == 1});
    // slot_count can exceed 2^depth: a depth-1 tree keeps 8 slots. Just the first 2^depth get
    // random values below, and the padding stays 0.
    t.leaves.resize(ObliviousTree::slot_count(depth), 0.0f);
    for (std::size_t i = 0; i < (std::size_t{1} << depth); ++i) t.leaves[i] = gen.signed_value();
    return t;
}

std::vector<WeightedTree> random_trees(Gen& gen, std::size_t count, std::size_t min_depth, std::size_t max_depth,
                                       std::size_t n_axes) {
    std::vector<WeightedTree> trees;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t d = min_depth + gen.below(max_depth - min_depth + 1);
        // The added 0.01 keeps the weight above 0. C++ leaves open which argument is evaluated
        // first, so weight and tree may take their draws in either order; comparisons hold either
        // way because the reference reads the same trees.
        trees.emplace_back(gen.unit() + 0.01f, random_tree(gen, d, n_axes));
    }
    return trees;
}

// The reference: each row walks every tree with the lookup rule on its own.
std::vector<float> reference_scores(float f0, const std::vector<WeightedTree>& trees,
                                    const std::optional<CorrectionBank>& corr, const BinnedMatrix& m,
                                    const std::vector<float>* offset) {
    std::vector<float> out(m.n_rows);
    std::vector<std::uint8_t> row(m.data.size());
    for (std::size_t r = 0; r < m.n_rows; ++r) {
        for (std::size_t a = 0; a < row.size(); ++a) row[a] = m.data[a][r];
        // The base is summed in float, before widening. Adding 0.0f without an offset turns a base
        // of -0 into +0, which the bitwise comparison would tell apart.
        const float base = offset ? f0 + (*offset)[r] : f0 + 0.0f;
        // The sum stays in double until the final cast, and trees are added in list order; another
        // order could round differently and change the last bit.
        double acc = base;
        for (const auto& [alpha, t] : trees) {
            const Result<float> leaf = t.lookup(row);
            EXPECT_TRUE(leaf.has_value());
            acc += static_cast<double>(leaf ? *leaf : 0.0f) * static_cast<double>(alpha);
        }
        // Corrections are summed apart from the trees and added once at the end, since adding them
        // one by one to acc could round differently.
        double c = 0.0;
        if (corr) {
            for (const auto& tab : corr->tables) {
                // Row-major cell index, the last axis running fastest: shape {2, 3} with cells 1
                // and 2 gives (0 * 2 + 1) * 3 + 2 = 5.
                std::size_t flat = 0;
                for (std::size_t j = 0; j < tab.axes.size(); ++j)
                    flat = flat * tab.shape[j] + tab.bin_to_cell[j][m.data[tab.axes[j]][r]];
                c += tab.values[flat];
            }
        }
        out[r] = static_cast<float>(acc + c);
    }
    return out;
}

CorrectionBank random_correction(Gen& gen, std::size_t n_axes, std::uint16_t n_bins) {
    CorrectionBank bank;
    for (std::size_t k = 0; k < 3; ++k) {
        CorrectionTable t;
        std::uint32_t a = static_cast<std::uint32_t>(gen.below(2));
        // Each step is 1 to 3, so axes within a table ascend without repeats. The start is 0 or 1
        // and the highest possible third axis is 7, so with 8 or more axes the tables get exactly
        // 1, 2 and 3 of them.
        while (a < n_axes && t.axes.size() < k + 1) {
            t.axes.push_back(a);
            a += 1 + static_cast<std::uint32_t>(gen.below(3));
        }
        std::size_t cells = 1;
        for (std::size_t j = 0; j < t.axes.size(); ++j) {
            const std::uint32_t s = 2 + static_cast<std::uint32_t>(gen.below(3));
            t.shape.push_back(s);
            std::vector<std::uint32_t> map(n_bins);
            // Every bin, 0 included, gets a cell below s, which keeps the flat index under the
            // product of the shape.
            for (auto& c : map) c = static_cast<std::uint32_t>(gen.below(s));
            t.bin_to_cell.push_back(std::move(map));
            cells *= s;
        }
        for (std::size_t i = 0; i < cells; ++i) t.values.push_back(gen.signed_value() * 0.1);
        bank.tables.push_back(std::move(t));
    }
    return bank;
}

// Comparing bit patterns tells -0 from +0 and accepts a NaN with the same bits, neither of which
// == on floats does.
std::vector<std::uint32_t> bits_of(const std::vector<float>& v) {
    std::vector<std::uint32_t> b(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) b[i] = std::bit_cast<std::uint32_t>(v[i]);
    return b;
}

std::vector<float> score_with_threads(int threads, float f0, const std::vector<WeightedTree>& trees,
                                      const std::optional<CorrectionBank>& corr, const BinnedMatrix& m,
                                      const std::vector<float>* offset) {
    // A row the scorer leaves unwritten keeps -1 and so shows up against the reference.
    std::vector<float> out(m.n_rows, -1.0f);
    tbb::task_arena arena(threads);
    Status s;
    arena.execute([&] {
        std::optional<std::span<const float>> off;
        if (offset) off = std::span<const float>(*offset);
        s = score_trees_prevalidated(f0, trees, corr, m, off, out);
    });
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().render());
    return out;
}

}  // namespace

// The deepest tree and the largest split axis of the whole list decide the form: up to depth 3
// packed, deeper ones arena, and an axis of 256 or more wide. A single tree is enough to tip the
// list.
TEST(TreeScorer, FormChoice) {
    Gen gen;
    struct Case {
        std::size_t min_depth, max_depth, n_axes;
        bool wide_axis;
        ScoringForm form;
    };
    const Case cases[] = {
        {1, 3, 10, false, ScoringForm::Packed},
        {1, 8, 10, false, ScoringForm::Arena},
        {4, 4, 10, false, ScoringForm::Arena},
        {1, 1, 10, true, ScoringForm::Wide},  // one axis >= 256 decides, whatever the depths
        {1, 8, 10, true, ScoringForm::Wide},
    };
    for (const auto& c : cases) {
        auto trees = random_trees(gen, 20, c.min_depth, c.max_depth, c.n_axes);
        // 256 is the first axis number that does not fit in a byte. The trees otherwise use axes 0
        // to 9, and build sees no matrix, so the axis need not exist.
        if (c.wide_axis) trees[7].tree.splits[0].axis = 256;
        auto bank = ScoringBank::build(trees, std::nullopt);
        ASSERT_TRUE(bank);
        EXPECT_EQ(bank->form(), c.form);
        EXPECT_EQ(bank->tree_count(), 20u);
    }
    auto empty = ScoringBank::build({}, std::nullopt);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->form(), ScoringForm::Packed);
    EXPECT_EQ(empty->tree_count(), 0u);
}

TEST(TreeScorer, RecordLayout) {
    Gen gen;
    // A depth-1 tree keeping 8 slots: the packed record copies all 8, the
    // arena receives exactly 2 leaves.
    ObliviousTree t1 = random_tree(gen, 1, 4);
    for (std::size_t i = 0; i < 8; ++i) t1.leaves[i] = static_cast<float>(i + 1);
    t1.splits[0] = {2, 5, true};
    auto packed = ScoringBank::build(std::vector<WeightedTree>{{0.5f, t1}}, std::nullopt);
    ASSERT_TRUE(packed);
    const PackedTree& p = std::get<PackedForm>(packed->trees).trees[0];
    EXPECT_EQ(p.feat[0], 2);
    EXPECT_EQ(p.bin_le[0], 5);
    // Bit 0 of the mask stands for level 0, whose split has missing_left set.
    EXPECT_EQ(p.missing_mask, 1);
    EXPECT_EQ(p.depth, 1);
    EXPECT_EQ(p.alpha, 0.5f);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(p.leaves[i], static_cast<float>(i + 1));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&p) % 64, 0u);

    ObliviousTree t5 = random_tree(gen, 5, 4);
    auto arena = ScoringBank::build(std::vector<WeightedTree>{{1.0f, t1}, {2.0f, t5}, {3.0f, t1}}, std::nullopt);
    ASSERT_TRUE(arena);
    const ArenaForm& a = std::get<ArenaForm>(arena->trees);
    ASSERT_EQ(a.leaves.size(), 2u + 32u + 2u);
    // Offsets are running sums of 2^depth in list order: 0, then 0 + 2 = 2, then 2 + 32 = 34.
    EXPECT_EQ(a.trees[0].leaf_offset, 0u);
    EXPECT_EQ(a.trees[1].leaf_offset, 2u);
    EXPECT_EQ(a.trees[2].leaf_offset, 34u);
    EXPECT_EQ(a.leaves[1], 2.0f);
    // Slot 2 already belongs to the second tree; had the padding of t1 been copied, 3.0 would
    // stand here.
    EXPECT_EQ(a.leaves[2], t5.leaves[0]);
    EXPECT_EQ(a.trees[1].depth, 5);
    for (const auto& rec : a.trees) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&rec) % 32, 0u);
}

// The three forms agree bit for bit with per-row lookup, at and around the
// tile boundary, on one thread and on eight.
TEST(TreeScorer, FormsMatchPerRowLookup) {
    Gen gen;
    struct Case {
        const char* name;
        std::size_t min_depth, max_depth, n_axes;
        bool wide;
        bool offset;
        bool correction;
    };
    const Case cases[] = {
        {"packed", 1, 3, 12, false, false, false},   {"packed+offset+corr", 1, 3, 12, false, true, true},
        {"arena", 1, 8, 12, false, false, false},    {"arena+offset+corr", 2, 8, 12, false, true, true},
        {"wide", 1, 8, 300, true, false, false},     {"wide+offset+corr", 1, 6, 300, true, true, true},
    };
    for (const auto& c : cases) {
        // 9000 rows are two tiles of 4096 and a rest of 808, so full and partial tiles occur in
        // one call; 0 rows must succeed and write nothing.
        for (std::size_t n : {0u, 1u, 4095u, 4096u, 4097u, 9000u}) {
            SCOPED_TRACE(std::string(c.name) + " n=" + std::to_string(n));
            BinnedMatrix m = random_matrix(gen, c.n_axes, n);
            auto trees = random_trees(gen, 40, c.min_depth, c.max_depth, c.n_axes);
            // Axis 299 forces the wide form even if no random split lies above 255; the matrix has
            // 300 columns, so it exists.
            if (c.wide) trees[3].tree.splits[0].axis = 299;
            std::optional<CorrectionBank> corr;
            if (c.correction) corr = random_correction(gen, c.n_axes, 12);
            std::vector<float> offset(n);
            for (auto& o : offset) o = gen.signed_value();
            const float f0 = 0.25f;
            const auto want = reference_scores(f0, trees, corr, m, c.offset ? &offset : nullptr);
            const auto one = score_with_threads(1, f0, trees, corr, m, c.offset ? &offset : nullptr);
            const auto eight = score_with_threads(8, f0, trees, corr, m, c.offset ? &offset : nullptr);
            EXPECT_EQ(bits_of(one), bits_of(want));
            EXPECT_EQ(bits_of(eight), bits_of(want));
        }
    }
}

TEST(TreeScorer, ScoreRowAndTileListAgree) {
    Gen gen;
    BinnedMatrix m = random_matrix(gen, 9, 300);
    auto trees = random_trees(gen, 25, 1, 7, 9);
    std::optional<CorrectionBank> corr = random_correction(gen, 9, 12);
    const auto want = reference_scores(-1.5f, trees, corr, m, nullptr);
    auto bank = ScoringBank::build(trees, corr);
    ASSERT_TRUE(bank);

    std::vector<std::uint8_t> row(9);
    for (std::size_t r = 0; r < m.n_rows; ++r) {
        for (std::size_t a = 0; a < 9; ++a) row[a] = m.data[a][r];
        // score_row takes the finished base, so the 0.0f that reference_scores adds is repeated
        // here.
        auto s = bank->score_row(row, -1.5f + 0.0f);
        ASSERT_TRUE(s);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(*s), std::bit_cast<std::uint32_t>(want[r]));
    }
    // Listed rows in any order, repeats included, with a base per matrix row.
    std::vector<std::uint32_t> ids = {299, 0, 17, 17, 150, 3};
    // base is indexed by matrix row, not by position in ids: it has 300 entries for six listed
    // rows.
    std::vector<float> base(m.n_rows, -1.5f);
    std::vector<float> out(ids.size());
    ASSERT_TRUE(simd::score_tile(*bank, m, ids, std::span<const float>(base), out));
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(out[i], want[ids[i]]);
    // Without a base every row starts at 0.0.
    ASSERT_TRUE(simd::score_tile(*bank, m, ids, std::nullopt, out));
    // A fresh reference with f0 = 0 is needed: adding 1.5 to the earlier scores could differ by
    // rounding.
    auto shifted = reference_scores(0.0f, trees, corr, m, nullptr);
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(out[i], shifted[ids[i]]);
}

TEST(TreeScorer, NoTreesAndSignedZero) {
    Gen gen;
    BinnedMatrix m = random_matrix(gen, 3, 5);
    std::vector<float> out(5, 1.0f);
    ASSERT_TRUE(score_trees_prevalidated(-0.0f, {}, std::nullopt, m, std::nullopt, out));
    for (float v : out) EXPECT_FALSE(std::signbit(v)) << "f0 -0 + 0.0 scores +0";

    CorrectionBank corr;
    // All 12 bins of axis 1 map to cell 1, so each row gains 0.125 whatever its random bin is.
    corr.tables.push_back({{1}, {2}, {std::vector<std::uint32_t>(12, 1)}, {0.0, 0.125}});
    // 1e-9 is lost when added to 0.5f, so that row scores 0.625; the last offset cancels f0 and
    // leaves just the 0.125.
    std::vector<float> offset = {1.0f, 2.0f, 3.0f, 1e-9f, -0.5f};
    ASSERT_TRUE(score_trees_prevalidated(0.5f, {}, corr, m, std::span<const float>(offset), out));
    for (std::size_t r = 0; r < 5; ++r)
        EXPECT_EQ(out[r], static_cast<float>(static_cast<double>(0.5f + offset[r]) + 0.125));

    BinnedMatrix empty = random_matrix(gen, 3, 0);
    std::vector<float> none;
    EXPECT_TRUE(score_trees_prevalidated(1.0f, random_trees(gen, 3, 1, 3, 3), std::nullopt, empty, std::nullopt, none));
}

TEST(TreeScorer, LevelBitRule) {
    // One depth-1 tree with bin_le 3: bins 1..=3 go to leaf 1, bin 4 to leaf
    // 0, bin 0 follows missing_left even when bin_le is 255.
    BinnedMatrix m;
    m.n_rows = 4;
    m.data = {{0, 3, 4, 1}};
    m.grids = {BorderGrid{{1, 2, 3, 4, 5}, 7, 0}};
    m.provenance = {{FeatureId{0}, AxisKind::numeric()}};
    auto tree_with = [](std::uint8_t bin_le, bool missing_left) {
        ObliviousTree t;
        t.depth = 1;
        t.splits = {{0, bin_le, missing_left}};
        t.leaves = {10.0f, 20.0f, 0, 0, 0, 0, 0, 0};
        return std::vector<WeightedTree>{{1.0f, t}};
    };
    std::vector<float> out(4);
    ASSERT_TRUE(score_trees_prevalidated(0.0f, tree_with(3, false), std::nullopt, m, std::nullopt, out));
    // Rows hold bins 0, 3, 4 and 1: 0 is missing and goes to leaf 0 despite 0 <= 3, 3 meets the
    // limit itself, 4 exceeds it.
    EXPECT_EQ(out, (std::vector<float>{10, 20, 10, 20}));
    ASSERT_TRUE(score_trees_prevalidated(0.0f, tree_with(255, false), std::nullopt, m, std::nullopt, out));
    EXPECT_EQ(out, (std::vector<float>{10, 20, 20, 20}));
    ASSERT_TRUE(score_trees_prevalidated(0.0f, tree_with(0, true), std::nullopt, m, std::nullopt, out));
    EXPECT_EQ(out, (std::vector<float>{20, 10, 10, 10}));
}

TEST(TreeScorer, Errors) {
    Gen gen;
    BinnedMatrix m = random_matrix(gen, 3, 10);
    auto trees = random_trees(gen, 4, 1, 3, 3);
    std::vector<float> out(10), short_out(9), offset(11);

    auto render = [](const Status& s) { return s ? std::string("ok") : s.error().render(); };
    EXPECT_EQ(render(score_trees_prevalidated(0, trees, std::nullopt, m, std::nullopt, short_out)),
              "shape mismatch: out len 9 != n_rows 10");
    EXPECT_EQ(render(score_trees_prevalidated(0, trees, std::nullopt, m, std::span<const float>(offset), out)),
              "shape mismatch: offset len 11 != n_rows 10");

    // Split axes the matrix lacks, one message per form.
    auto axis_error = [&](std::size_t depth, std::uint32_t axis) {
        // depth selects the form, 2 for packed and 5 for arena, unless axis reaches 256; the
        // matrix has axes 0 to 2.
        auto t = random_trees(gen, 3, depth, depth, 3);
        t[1].tree.splits[0].axis = axis;
        return render(score_trees_prevalidated(0, t, std::nullopt, m, std::nullopt, out));
    };
    EXPECT_EQ(axis_error(2, 7), "shape mismatch: row has no axis 7 for packed scoring");
    EXPECT_EQ(axis_error(5, 7), "shape mismatch: row has no axis 7 for arena scoring");
    EXPECT_EQ(axis_error(2, 400), "shape mismatch: row has no axis 400 for wide scoring");

    // Correction faults.
    CorrectionBank bad_axis;
    bad_axis.tables.push_back({{5}, {2}, {std::vector<std::uint32_t>(12, 0)}, {1.0, 2.0}});
    EXPECT_EQ(render(score_trees_prevalidated(0, trees, bad_axis, m, std::nullopt, out)),
              "shape mismatch: row has no axis 5 for correction lookup");
    BinnedMatrix m2 = m;
    // A map of 9 entries covers bins 0 to 8, so bin 9 is the first outside; planting it makes sure
    // some row meets the gap.
    m2.data[1][6] = 9;
    CorrectionBank short_map;
    short_map.tables.push_back({{1}, {2}, {std::vector<std::uint32_t>(9, 0)}, {1.0, 2.0}});
    EXPECT_EQ(render(score_trees_prevalidated(0, trees, short_map, m2, std::nullopt, out)),
              "invalid input: correction: model bin 9 outside bin_to_cell for axis 1");
    CorrectionBank escaped;
    // Cell 3 of an axis with shape 2 gives flat index 3, past the two values.
    escaped.tables.push_back({{1}, {2}, {std::vector<std::uint32_t>(12, 3)}, {1.0, 2.0}});
    EXPECT_EQ(render(score_trees_prevalidated(0, trees, escaped, m, std::nullopt, out)),
              "internal bug: correction flat index escaped values");
    CorrectionBank no_shape;
    no_shape.tables.push_back({{1}, {}, {std::vector<std::uint32_t>(12, 0)}, {1.0}});
    EXPECT_EQ(render(score_trees_prevalidated(0, trees, no_shape, m, std::nullopt, out)),
              "internal bug: correction shape shorter than axes");

    // Arena build guards.
    auto deep = random_trees(gen, 2, 4, 4, 3);
    // Four splits with a claimed depth of 5; depth above 3 sends the list to the arena build,
    // where this is checked.
    deep[1].tree.depth = 5;
    EXPECT_EQ(render(score_trees_prevalidated(0, deep, std::nullopt, m, std::nullopt, out)),
              "internal bug: arena bank: tree depth 5 inconsistent with 4 splits (cap 8)");
    deep = random_trees(gen, 2, 4, 4, 3);
    // Depth 4 needs 16 leaves, so 15 is one short.
    deep[0].tree.leaves.resize(15);
    EXPECT_EQ(render(score_trees_prevalidated(0, deep, std::nullopt, m, std::nullopt, out)),
              "internal bug: tree leaf table shorter than 2^depth");
    // A wide tree whose leaf list is too short fails only on a row that
    // reaches the missing slot.
    auto wide = random_trees(gen, 1, 2, 2, 3);
    // bin_le 255 with missing_left lets any bin pass, so both level bits are set and each row asks
    // for leaf 3 of a table holding 0 to 2.
    wide[0].tree.splits = {{300, 255, true}, {300, 255, true}};
    wide[0].tree.leaves.resize(3);
    BinnedMatrix m300 = random_matrix(gen, 301, 10);
    EXPECT_EQ(render(score_trees_prevalidated(0, wide, std::nullopt, m300, std::nullopt, out)),
              "internal bug: wide leaf index escaped the tree's leaf table");

    // A packed tree claiming more levels than it has splits reads axis 0 on
    // its missing levels: a matrix without columns reports it.
    auto short_tree = random_trees(gen, 1, 1, 1, 3);
    short_tree[0].tree.depth = 2;
    BinnedMatrix no_cols;
    // n_rows is set by hand to match the output length, so the call gets past the length check and
    // fails on the axis.
    no_cols.n_rows = 2;
    std::vector<float> two(2);
    EXPECT_EQ(render(score_trees_prevalidated(0, short_tree, std::nullopt, no_cols, std::nullopt, two)),
              format("shape mismatch: row has no axis {} for packed scoring", short_tree[0].tree.splits[0].axis));

    // Tile-level checks.
    auto bank = ScoringBank::build(trees, std::nullopt);
    ASSERT_TRUE(bank);
    std::vector<std::uint32_t> ids = {1, 2};
    std::vector<float> tile_out(3);
    EXPECT_EQ(render(simd::score_tile(*bank, m, ids, std::nullopt, tile_out)),
              "shape mismatch: out len 3 != rows len 2");
    tile_out.resize(2);
    std::vector<float> base(4);
    EXPECT_EQ(render(simd::score_tile(*bank, m, ids, std::span<const float>(base), tile_out)),
              "shape mismatch: offset len 4 != n_rows 10");
    ids = {1, 10};
    EXPECT_EQ(render(simd::score_tile(*bank, m, ids, std::nullopt, tile_out)),
              "shape mismatch: row id 10 outside n_rows 10");
    // Rows 1 and 2 exist in the shortened column too: its length is checked as a whole, not just
    // where it is read.
    BinnedMatrix ragged = m;
    ragged.data[2].pop_back();
    ids = {1, 2};
    EXPECT_EQ(render(simd::score_tile(*bank, ragged, ids, std::nullopt, tile_out)),
              "shape mismatch: column 2 len 9 != n_rows 10");
}

}  // namespace scoring_tree_scorer_test

#include <gtest/gtest.h>

#include <cmath>

#include "core/engine/extent.hpp"
#include "core/engine/grow.hpp"
#include "core/engine/scan.hpp"
#include "core/util/profiler.hpp"
#include "grow_fixture.hpp"

namespace engine_scan_test {

using namespace quorvel;
using namespace quorvel::testing;

TEST(LevelScan, TableBudgetMultipliers) {
    // Four raw features of 10 bins, extent: raw 0..2 realize 98 thresholds (100 cells).
    BinnedMatrix m = random_matrix(10, 5, {10}, 191);
    auto extent = *RealizedExtent::try_new(5);
    for (std::uint32_t raw = 0; raw < 3; ++raw) {
        for (std::uint32_t t = 0; t < 98; ++t) extent.sets[raw].insert(static_cast<std::uint8_t>(t));
    }
    const TableBudgetPenalty pen{0.5, 2000000, 2.0};
    const std::vector<std::uint32_t> three = {0, 1, 2};
    // Candidate on a used raw feature, depth 3: 10^6 cells within budget.
    auto same = pen.multiplier_pair(2, three, m.provenance, m.grids, &extent, 3);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, (MultiplierPair{1.0, 1.0}));
    // A fourth raw feature (never split: 2 cells): B = 2e6 / 2 = 10^6, P = 2e6.
    auto fourth = pen.multiplier_pair(3, three, m.provenance, m.grids, &extent, 3);
    ASSERT_TRUE(fourth);
    EXPECT_DOUBLE_EQ(fourth->existing, std::pow(0.5, 0.5));
    // Without an extent the grid's 10 bins count: P = 10^7 against B = 10^6.
    // A fourth raw feature realizing 10 cells: P = 10^7 against B = 10^6.
    for (std::uint32_t t = 0; t < 8; ++t) extent.sets[3].insert(static_cast<std::uint8_t>(t));
    auto ten = pen.multiplier_pair(3, three, m.provenance, m.grids, &extent, 3);
    ASSERT_TRUE(ten);
    EXPECT_DOUBLE_EQ(ten->existing, std::pow(0.1, 0.5));
    // Without an extent the grids' 10 bins count: 10^4 cells, within budget.
    auto grid_cells = pen.multiplier_pair(3, three, m.provenance, m.grids, nullptr, 3);
    ASSERT_TRUE(grid_cells);
    EXPECT_EQ(grid_cells->existing, 1.0);
    // Deeper trees price a new threshold on a used raw feature: one more cell.
    const TableBudgetPenalty tight{1.0, 100 * 100 * 100, 2.0};
    auto deeper = tight.multiplier_pair(2, three, m.provenance, m.grids, &extent, 4);
    ASSERT_TRUE(deeper);
    EXPECT_EQ(deeper->existing, 1.0);
    EXPECT_DOUBLE_EQ(deeper->fresh, 1e6 / (100.0 * 100.0 * 101.0));

    // From the interaction policy: present only for beta > 0, shrink read as >= 1.
    InteractionPolicy policy;
    policy.table_budget_order_shrink = NAN;
    const auto from_policy = table_budget_penalty(policy);
    ASSERT_TRUE(from_policy);
    EXPECT_EQ(from_policy->beta, 0.5);
    EXPECT_EQ(from_policy->cells, 2000000u);
    EXPECT_EQ(from_policy->shrink, 1.0);
    policy.table_budget_beta = 0.0f;
    EXPECT_FALSE(table_budget_penalty(policy));

    auto bad = extent.record_tree(std::vector<Split>{{9, 1, false}}, m.provenance);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().render(), "internal bug: realized-extent split axis provenance");
    auto small = *RealizedExtent::try_new(2);
    EXPECT_EQ(small.record_tree(std::vector<Split>{{4, 1, false}}, m.provenance).error().render(),
              "internal bug: realized-extent raw feature index");
}

// At level 1 the histogram assembled by subtraction matches a direct build;
// an axis absent from the parent forces a direct build.
TEST(LevelScan, SubtractedLevelHistogram) {
    const std::uint32_t n = 50000;
    const auto m = random_matrix(n, 4, {255, 9}, 201);
    const auto gh = signal_gh(m, 202);
    const auto rows = all_rows(n);
    std::vector<std::uint8_t> leaf(n, 0);
    const GrowParams p = base_params();
    const std::vector<std::uint32_t> parent_axes = {0, 1, 2};
    auto parent_hist = build_histogram(m, gh, rows, leaf, 1, parent_axes, {}, true);
    ASSERT_TRUE(parent_hist);
    const LevelHistState parent{*parent_hist, parent_axes};
    const std::vector<std::uint32_t> cand = {2, 1};
    // The child row counts come from the parent histogram when it holds the
    // split's axis (missing rows sent either way), else from the rows.
    for (const Split split : {Split{0, 100, false}, Split{1, 3, true}, Split{1, 3, false}, Split{3, 7, false}}) {
        std::fill(leaf.begin(), leaf.end(), std::uint8_t{0});
        ASSERT_TRUE(assign_leaf_bit(m, split, 0, rows, leaf, "c", "b", "s"));
        const std::vector<Split> splits = {split};
        LevelScanInputs in{m, gh, nullptr, rows, {}, leaf, 1, p, {}, splits, {}, true, &parent, std::nullopt};
        auto sub = level_histogram(in, cand);
        auto direct = build_histogram(m, gh, rows, leaf, 2, cand, {}, true);
        ASSERT_TRUE(sub && direct);
        EXPECT_EQ(sub->count, direct->count);
        for (std::size_t i = 0; i < sub->g.size(); ++i) EXPECT_NEAR(sub->g[i], direct->g[i], 1e-9);
    }
    std::fill(leaf.begin(), leaf.end(), std::uint8_t{0});
    ASSERT_TRUE(assign_leaf_bit(m, Split{0, 100, false}, 0, rows, leaf, "c", "b", "s"));
    LevelScanInputs in{m, gh, nullptr, rows, {}, leaf, 1, p, {}, {}, {}, true, &parent, std::nullopt};
    const std::vector<std::uint32_t> fresh = {3, 1};
    auto forced = level_histogram(in, fresh);
    auto want = build_histogram(m, gh, rows, leaf, 2, fresh, {}, true);
    ASSERT_TRUE(forced && want);
    EXPECT_TRUE(same_bits(forced->g, want->g));
}

// The rows the bit pass grouped for the next level give that level's
// subtracted histogram bit for bit, to each of the level's two scans (the
// first places them); a grouping made for other smaller children is not
// taken. Without subtraction the bit pass groups nothing.
TEST(LevelScan, BitPassGroupingServesTheNextLevel) {
    const std::uint32_t n = 50000;
    const auto m = random_matrix(n, 4, {255, 9}, 231);
    const auto gh = signal_gh(m, 232);
    const auto rows = all_rows(n);
    GrowParams p = base_params();
    const std::vector<std::uint32_t> axes = {0, 1, 2};
    std::vector<std::uint8_t> root(n, 0);
    auto root_hist = build_histogram(m, gh, rows, root, 1, axes, {}, true);
    ASSERT_TRUE(root_hist);
    const LevelHistState parent{*root_hist, axes};
    const std::vector<Split> splits = {Split{1, 3, true}};
    const LeafBitNames names{"c", "b", "s"};
    for (const bool every_row : {true, false}) {
        SCOPED_TRACE(every_row);
        std::vector<std::uint8_t> leaf(n, 0);
        auto grouped = assign_leaf_bit_grouping_next(m, splits[0], 0, rows, every_row, leaf, p, parent, names);
        ASSERT_TRUE(grouped && grouped->has_value());
        std::vector<std::uint8_t> want_leaf(n, 0);
        ASSERT_TRUE(assign_leaf_bit(m, splits[0], 0, rows, want_leaf, "c", "b", "s"));
        EXPECT_EQ(leaf, want_leaf);
        LevelScanInputs in{m, gh, nullptr, rows, {}, leaf, 1, p, {}, splits, {}, true, &parent, std::nullopt};
        auto want = level_histogram(in, axes);
        ASSERT_TRUE(want);
        in.grouped = &**grouped;
        for (const std::vector<std::uint32_t>& cand : {axes, std::vector<std::uint32_t>{2, 0}}) {
            auto got = level_histogram(in, cand);
            auto plain = level_histogram(LevelScanInputs{m, gh, nullptr, rows, {}, leaf, 1, p, {}, splits, {}, true,
                                                         &parent, std::nullopt},
                                         cand);
            ASSERT_TRUE(got && plain);
            EXPECT_TRUE(same_bits(got->g, plain->g));
            EXPECT_TRUE(same_bits(got->h, plain->h));
            EXPECT_EQ(got->count, plain->count);
        }
        NextLevelRows other = std::move(**grouped);
        other.smaller = {};
        other.smaller[0] = other.smaller[1] = true;
        in.grouped = &other;
        auto fallback = level_histogram(in, axes);
        ASSERT_TRUE(fallback);
        EXPECT_TRUE(same_bits(fallback->g, want->g));
    }
    p.allow_subtraction = false;
    std::vector<std::uint8_t> leaf(n, 0);
    auto none = assign_leaf_bit_grouping_next(m, splits[0], 0, rows, true, leaf, p, parent, names);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
}

// A subtraction level whose child counts come from the parent still reports
// a row beyond the leaf map, and a leaf byte beyond the level's leaves.
TEST(LevelScan, SubtractionReportsRowsOutOfRange) {
    const std::uint32_t n = 3000;
    const auto m = random_matrix(n, 3, {255, 9}, 221);
    const auto gh = signal_gh(m, 222);
    auto rows = all_rows(n);
    std::vector<std::uint8_t> leaf(n, 0);
    const std::vector<std::uint32_t> axes = {0, 1};
    auto parent_hist = build_histogram(m, gh, rows, leaf, 1, axes, {}, true);
    ASSERT_TRUE(parent_hist);
    const LevelHistState parent{*parent_hist, axes};
    const std::vector<Split> splits = {Split{0, 100, false}};
    ASSERT_TRUE(assign_leaf_bit(m, splits[0], 0, rows, leaf, "c", "b", "s"));
    const GrowParams p = base_params();
    auto text_of = [&] {
        LevelScanInputs in{m, gh, nullptr, rows, {}, leaf, 1, p, {}, splits, {}, true, &parent, std::nullopt};
        auto r = level_histogram(in, axes);
        return r ? std::string("ok") : r.error().render();
    };
    EXPECT_EQ(text_of(), "ok");
    leaf[17] = 5;
    EXPECT_EQ(text_of(), "internal bug: leaf id out of histogram range");
    leaf[17] = 0;
    rows[2000] = n + 3;
    EXPECT_EQ(text_of(), "internal bug: row out of leaf map");
}

// With profiling on, the scans add their time to the two growth phases of
// this thread's profile; with it off nothing is recorded.
TEST(LevelScan, ProfilePhases) {
    const std::uint32_t n = 3000;
    const auto m = random_matrix(n, 3, {255}, 211);
    const auto gh = signal_gh(m, 212);
    const bool was = prof::ENABLED;
    prof::reset();
    prof::ENABLED = false;
    ASSERT_TRUE(grow(m, gh, all_rows(n), all_rows(3), base_params()));
    EXPECT_TRUE(prof::phases().empty());
    prof::ENABLED = true;
    ASSERT_TRUE(grow(m, gh, all_rows(n), all_rows(3), base_params()));
    std::vector<std::string> names;
    for (const auto& ph : prof::phases()) names.push_back(ph.name);
    EXPECT_EQ(names, (std::vector<std::string>{"grow.hist_build", "grow.split_find"}));
    prof::ENABLED = was;
    prof::reset();
}

}  // namespace engine_scan_test

#include <gtest/gtest.h>

#include "banding_fixture.hpp"
#include "core/banding/cuts.hpp"
#include "model_fixture.hpp"

using namespace quorvel;
using namespace quorvel::banding;
using namespace quorvel::testing;

namespace {

// One pair table over raw 0 (c cells) and raw 1 (2 cells); selection rows
// given by their cells and values, no pseudo rows.
struct CutCase {
    std::vector<Inter> inters{Inter{{0, 1}, {0, 2}, {}, nullptr, nullptr, FeatureSet{0, 1}, {}}};
    RowSet sel, pseudo;
    std::vector<std::uint8_t> half;
    std::vector<std::size_t> cells;
    std::vector<std::vector<std::uint32_t>> order;
    std::vector<std::vector<std::size_t>> raw_tables{{0}, {0}};
    std::vector<std::vector<float>> sv, pv{{}};

    CutCase(std::size_t c, std::vector<std::uint32_t> cell0, std::vector<float> values) {
        inters[0].cells[0] = c;
        cells = {c, 2};
        order = {identity_cells(c), identity_cells(2)};
        sel.cells = {cell0, std::vector<std::uint32_t>(cell0.size(), 1)};
        sel.w.assign(cell0.size(), 1.0);
        pseudo.cells = {{}, {}};
        half.assign(cell0.size(), 0);
        sv = {std::move(values)};
    }
    CutInputs inputs() const {
        CutInputs in;
        in.selection = &sel;
        in.pseudo = &pseudo;
        in.half = &half;
        in.totals = {1, 1, 1};
        in.cells = &cells;
        in.axis_order = &order;
        in.raw_tables = &raw_tables;
        in.inters = &inters;
        in.selection_values = &sv;
        in.pseudo_values = &pv;
        return in;
    }
};

}  // namespace

TEST(BandingCuts, SmallAndEmptyAxes) {
    CutCase three(3, {1, 2}, {1.0f, 5.0f});
    EXPECT_EQ(*master_cut_list(three.inputs(), 2, 0), (std::vector<std::uint32_t>{2}));
    EXPECT_TRUE(master_cut_list(three.inputs(), 2, 1)->empty());  // two cells: nothing to cut
    // Every row missing: all costs 0, merges from the left.
    CutCase missing(6, {0, 0, 0}, {1.0f, 2.0f, 3.0f});
    EXPECT_EQ(*master_cut_list(missing.inputs(), 2, 0), (std::vector<std::uint32_t>{5, 4, 3, 2}));
    EXPECT_EQ(render(master_cut_list(missing.inputs(), 3, 0)), "internal bug: banding: cut pass index out of range");
}

TEST(BandingCuts, TheStrongestBoundaryComesFirst) {
    // Cells 1, 2 hold value 1; cells 3, 4 value 9; cell 5 value 10.
    CutCase c(6, {1, 2, 3, 4, 5, 1, 2, 3, 4, 5}, {1, 1, 9, 9, 10, 1, 1, 9, 9, 10});
    auto cuts = master_cut_list(c.inputs(), 2, 0);
    ASSERT_TRUE(cuts) << render(cuts);
    EXPECT_EQ(*cuts, (std::vector<std::uint32_t>{3, 5, 4, 2}));
    // Half 1 has no rows: every merge is free.
    EXPECT_EQ(*master_cut_list(c.inputs(), 1, 0), (std::vector<std::uint32_t>{5, 4, 3, 2}));
    auto all = master_cuts(c.inputs(), std::vector<std::size_t>{0, 1});
    ASSERT_TRUE(all) << render(all);
    EXPECT_EQ((*all)[2][0], *cuts);
    EXPECT_TRUE((*all)[0][1].empty());
}

TEST(BandingCuts, MergeCostCountsSharedKeysOnly) {
    const std::vector<Group> a{{1, 1.0, 2.0}, {5, 2.0, 2.0}}, b{{1, 1.0, 4.0}, {7, 1.0, 9.0}};
    // Key 1: 4 + 16 - 36 / 2 = 2.
    EXPECT_DOUBLE_EQ(merge_cost(a, b), 2.0);
    std::vector<Group> longb;
    for (unsigned k = 0; k < 100; ++k) longb.push_back({k, 1.0, k == 5 ? 3.0 : 0.0});
    const std::vector<Group> one{{5, 1.0, 1.0}};
    EXPECT_DOUBLE_EQ(merge_cost(one, longb), 1.0 + 9.0 - 8.0);  // binary-search path
    const std::vector<Group> zero{{5, 0.0, 1.0}};
    EXPECT_EQ(merge_cost(zero, longb), 0.0);
}

// All three filters built in one pass give each filter's own cut list.
TEST(BandingCuts, TheFiltersTogetherMatchEachAlone) {
    std::vector<std::uint32_t> cell0;
    std::vector<float> values;
    for (std::uint32_t r = 0; r < 40; ++r) {
        cell0.push_back((r * 7) % 9);
        values.push_back(static_cast<float>((r * 13) % 11) * 0.5f);
    }
    CutCase c(9, cell0, values);
    for (std::size_t r = 0; r < c.half.size(); ++r) {
        c.half[r] = static_cast<std::uint8_t>((r / 2) % 2);
        c.sel.cells[1][r] = static_cast<std::uint32_t>((r * 5) % 3);
        c.sel.w[r] = 0.5 + 0.25 * static_cast<double>(r % 3);
    }
    c.pseudo.cells = {{1, 4, 8, 2, 4}, {0, 2, 1, 0, 1}};
    c.inters[0].cells[1] = 3;  // raw 1: three cells
    c.cells[1] = 3;
    c.order[1] = identity_cells(3);
    c.pseudo.w.assign(5, 1.0);
    c.pv = {{3.0f, -1.0f, 2.5f, 0.0f, 7.0f}};
    CutInputs in = c.inputs();
    in.totals = {1.5, 2.5, 4.0};
    in.pseudo_mass = 0.5;
    in.pseudo_rows = 5;
    auto all = master_cuts(in, std::vector<std::size_t>{0, 1});
    ASSERT_TRUE(all) << render(all);
    for (std::size_t k = 0; k < 3; ++k) {
        auto alone = master_cut_list(in, k, 0);
        ASSERT_TRUE(alone) << render(alone);
        EXPECT_EQ((*all)[k][0], *alone) << k;
        EXPECT_EQ((*all)[k][0].size(), 7u);
    }
}

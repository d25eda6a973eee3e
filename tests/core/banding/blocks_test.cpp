#include <gtest/gtest.h>

#include "banding_fixture.hpp"
#include "core/banding/blocks.hpp"
#include "model_fixture.hpp"

using namespace quorvel;
using namespace quorvel::banding;
using namespace quorvel::testing;

namespace {

const Measure kMeasure{{0.25, 0.25, 0.25, 0.25}, {0.5, 0.5}};

}  // namespace

TEST(BandingBlocks, BlockMeansShrinkTowardThePrior) {
    TableBank bank = bank_with_cells({4, 2});
    EffectTable t = make_table(bank, {{0, std::nullopt}, {1, std::nullopt}}, {0, 1, 10, 11, 20, 21, 30, 31});
    const std::vector<Inter> inters{Inter{{0, 1}, {4, 2}, t.axes, &t, nullptr, t.u, {}}};
    const std::vector<Choice> choices{{0, 0}};
    const CutTable cuts{{2, 3}, {}};
    const std::vector<std::vector<std::uint32_t>> order{identity_cells(4), identity_cells(2)};
    const std::vector<std::vector<std::uint32_t>> cols{{1, 2, 2}, {1, 1, 0}};
    const std::vector<double> h{1.0, 3.0, 1.0};
    const RowSet all{cols, h};
    BlockInputs in{inters, choices, &cuts, &order, &kMeasure, &all, cols, h, 0.0};
    auto b = block_means(in, 0);
    ASSERT_TRUE(b) << render(b);
    // Bands raw 0: {0}, {1}, {2, 3}; raw 1: {0}, {1}. With P = 0 a block
    // with rows holds their mean, a block without rows 0.
    ASSERT_EQ(b->values.size(), 6u);
    EXPECT_DOUBLE_EQ(b->values[1 * 2 + 1], 11.0);
    EXPECT_DOUBLE_EQ(b->values[2 * 2 + 1], 21.0);
    EXPECT_DOUBLE_EQ(b->values[2 * 2 + 0], 20.0);
    EXPECT_EQ(b->values[0], 0.0);
    // With pseudo mass an empty block gets exactly its prior mean: cells
    // (2, 1) and (3, 1) -> 26; reached blocks move toward their prior.
    in.pseudo_mass = 2.0;
    const std::vector<std::vector<std::uint32_t>> cols2{{1, 1, 1}, {1, 1, 0}};
    const RowSet all2{cols2, h};
    in.all_rows = &all2;
    in.columns = cols2;
    auto p = block_means(in, 0);
    ASSERT_TRUE(p) << render(p);
    EXPECT_DOUBLE_EQ(p->values[2 * 2 + 1], 26.0);
    EXPECT_GT(p->values[1 * 2 + 1], 11.0 - 1e-12);
}

/*
 * Checks how cell_weights turns a reference measure, the curvature of the rows and a total into
 * one weight for each stored cell of an effect table. The tests take a bank and a table of zeros
 * from the fixture, pass the measure and the row cells as one vector per feature, and compare the
 * row-major weights exactly. Input that does not fit together must come back as an error.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/monotone/cell_weights.hpp"
#include "monotone_fixture.hpp"

namespace monotone_cell_weights_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {
using Cells = std::vector<std::vector<std::uint32_t>>;
using Measure = std::vector<std::vector<double>>;
}  // namespace

TEST(MonotoneCellWeights, PriorFromTheMeasurePlusRowCurvature) {
    TableBank bank = bank_with_cells({3, 2});
    const EffectTable t = dense_of(bank, {0, 1}, std::vector<double>(6, 0.0));
    // Cell 0 of the first axis has no mass, so the products are 0, 0, 0.125, 0.375, 0.125, 0.375.
    // The prior of 1 leaves them as they are, and the zeros become 0.125 * 1e-6 = 1.25e-7.
    const Measure mu{{0.0, 0.5, 0.5}, {0.25, 0.75}};
    // No rows: the prior (1% of the total) spread by the product measure;
    // the zero-measure missing cells get a millionth of the smallest weight.
    auto prior = cell_weights(t, bank, mu, Cells{{}, {}}, {}, 100.0);
    ASSERT_TRUE(prior) << prior.error().render();
    EXPECT_EQ(*prior, (std::vector<double>{1.25e-7, 1.25e-7, 0.125, 0.375, 0.125, 0.375}));
    // Rows add their curvature, whatever its sign, to their cell.
    const Cells cells{{1, 2, 2}, {0, 1, 1}};
    // Row 0 lies in cell (1, 0), flat index 2: 0.125 + 2. Rows 1 and 2 share cell (2, 1), index 5:
    // 0.375 + 3 - 0.5 = 2.875.
    const std::vector<double> h{2.0, 3.0, -0.5};
    auto rows = cell_weights(t, bank, mu, cells, h, 100.0);
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, (std::vector<double>{1.25e-7, 1.25e-7, 2.125, 0.375, 0.125, 2.875}));
    // Nothing positive at all: every weight is 1.
    auto none = cell_weights(t, bank, mu, Cells{{}, {}}, {}, 0.0);
    EXPECT_EQ(*none, std::vector<double>(6, 1.0));
}

TEST(MonotoneCellWeights, BandedAxisPoolsItsMergedCells) {
    TableBank bank = bank_with_cells({4});
    EffectTable t = dense_of(bank, {0}, {0, 0, 0, 0});
    t.axes[0].band_of = std::vector<std::uint32_t>{0, 1, 1, 2};
    t.axes[0].cells = 3;
    t.values = *Tensor::from_vec(std::vector<std::uint64_t>{3}, {0, 0, 0});
    const Measure mu{{0.125, 0.25, 0.25, 0.375}};
    // Measure and rows are given by merged cell, weights by band. Band 1 pools merged cells 1 and
    // 2: a prior of 0.25 + 0.25 plus the first two rows gives 2.5.
    const std::vector<double> h{1, 1, 1};
    auto w = cell_weights(t, bank, mu, Cells{{2, 1, 3}}, h, 100.0);
    ASSERT_TRUE(w) << w.error().render();
    EXPECT_EQ(*w, (std::vector<double>{0.125, 2.5, 1.375}));
}

TEST(MonotoneCellWeights, InconsistentRowsAreInternalFaults) {
    TableBank bank = bank_with_cells({3, 2});
    const EffectTable t = dense_of(bank, {0, 1}, std::vector<double>(6, 0.0));
    const Measure mu{{0.0, 0.5, 0.5}, {0.25, 0.75}};
    const std::vector<double> h{1.0, 1.0};
    // In turn: cells for one axis of a two-axis table, an axis with one row against two
    // curvatures, and cell 3 on an axis that ends at 2.
    const std::vector<std::pair<Cells, const char*>> cases{
        {Cells{{1}}, "row cells"},
        {Cells{{1}, {0, 1}}, "row cell"},
        {Cells{{1, 3}, {0, 1}}, "row coord"},
    };
    for (const auto& [cells, keyword] : cases)
        EXPECT_EQ(cell_weights(t, bank, mu, cells, h, 2.0).error().render(),
                  std::string("internal bug: monotone repair: ") + keyword);
    EXPECT_EQ(cell_weights(t, bank, Measure{{1.0}}, Cells{{1, 1}, {0, 1}}, h, 2.0).error().render(),
              "internal bug: monotone repair: measure axis");
}

}  // namespace monotone_cell_weights_test

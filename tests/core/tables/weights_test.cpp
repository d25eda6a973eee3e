/*
 * Checks how the reference weights of each axis are made: counted from rows or their mass, spread
 * uniformly, or recovered from supports stored in a bank. In each case the masses per cell become
 * shares, the measure's smoothing is added and the result is normalised to sum to 1. Recovery
 * prefers the table of lowest order that covers a feature and sums out the other axes of a wider
 * table. Refused measures, masses and marginals are matched by exact error text.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/tables/weights.hpp"
#include "model_fixture.hpp"
#include "purify_fixture.hpp"

namespace tables_weights_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// One feature with two merged cells; rows in cells 1, 1, 1, 0.
struct TwoCells {
    MergedGrids g = grids_with_cells({2});
    BinnedMatrix x;
    TwoCells() {
        // Data is stored by column, so this is one feature with four rows. The row count is set by
        // hand and must match the column length.
        x.data = {{1, 1, 1, 0}};
        x.n_rows = 4;
    }
};

// Each extent in shape must be at least 2, since two is subtracted to get the border count. The
// zero borders are fillers that give the right count, and support is listed with the last axis
// running fastest.
EffectTable table_with_support(std::vector<std::uint32_t> raws, std::vector<std::uint64_t> shape,
                               std::vector<double> support) {
    EffectTable t;
    t.u = FeatureSet::from_raw(raws);
    for (std::size_t k = 0; k < raws.size(); ++k) {
        AxisId a;
        a.raw = FeatureId{raws[k]};
        a.cells = static_cast<std::uint32_t>(shape[k]);
        a.borders.assign(shape[k] - 2, 0.0f);
        t.axes.push_back(a);
    }
    t.values = *Tensor::try_zeros(shape);
    t.support = *Tensor::from_vec(shape, std::move(support));
    return t;
}

}  // namespace

TEST(ReferenceWeights, RulesFromRows) {
    TwoCells f;
    // Laplace 1: shares 0.25 / 0.75, raw 0.75 / 1.25, weights 0.375 / 0.625.
    const auto lap = build_weights(f.x, f.g, RefMeasure::product_marginals(1.0f), std::nullopt);
    ASSERT_TRUE(lap) << render(lap);
    EXPECT_EQ(lap->axis_weights[0], (std::vector<double>{0.375, 0.625}));
    EXPECT_EQ(lap->measure, RefMeasure::product_marginals(1.0f));

    // Mass replaces counts; an all-zero mass leaves the floor alone: uniform.
    const std::vector<float> zeros(4, 0.0f);
    const auto floor = build_weights(f.x, f.g, RefMeasure::exposure_marginals(0.001f), std::span<const float>(zeros));
    EXPECT_EQ(floor->axis_weights[0], (std::vector<double>{0.5, 0.5}));
    // Row 1 puts mass 2 in cell 1 and row 3 puts mass 2 in cell 0, so the shares are equal. Plain
    // counts would have given 0.375 and 0.625 as above.
    const std::vector<float> mass = {-0.0f, 2.0f, 0.0f, 2.0f};
    const auto massed = build_weights(f.x, f.g, RefMeasure::product_marginals(1.0f), std::span<const float>(mass));
    EXPECT_EQ(massed->axis_weights[0], (std::vector<double>{0.5, 0.5}));

    // Uniform reads no row: a matrix without columns still works.
    BinnedMatrix no_columns;
    no_columns.n_rows = 4;
    const auto uni = build_weights(no_columns, grids_with_cells({4, 2}), RefMeasure::uniform(), std::nullopt);
    ASSERT_TRUE(uni) << render(uni);
    EXPECT_EQ(uni->axis_weights[0], (std::vector<double>(4, 0.25)));
    // A rule based on rows does need the column, so the matrix that was fine for uniform weights
    // is refused here.
    EXPECT_EQ(render(build_weights(no_columns, f.g, RefMeasure::product_marginals(1.0f), std::nullopt)),
              "shape mismatch: serve matrix missing column 0 for merged axis");
}

TEST(ReferenceWeights, RefusedMeasuresAndMasses) {
    TwoCells f;
    // The uniform cases show that mass is checked even when the measure reads no rows. The
    // three-entry mass also contains -1, but its length is reported first.
    const struct {
        RefMeasure measure;
        std::vector<float> mass;
        const char* text;
    } cases[] = {
        {RefMeasure::product_marginals(0.0f), {}, "invalid config: ProductMarginals laplace must be finite and > 0"},
        {RefMeasure::product_marginals(-0.0f), {}, "invalid config: ProductMarginals laplace must be finite and > 0"},
        {RefMeasure::exposure_marginals(NAN), {}, "invalid config: ExposureMarginals floor must be finite and > 0"},
        {RefMeasure::joint(), {},
         "invalid config: Joint reference measure is a v1.5 fork; v1 supports "
         "ProductMarginals/ExposureMarginals/Uniform"},
        {RefMeasure::uniform(), {1, 1, -1}, "shape mismatch: weight mass len 3 != n_rows 4"},
        {RefMeasure::uniform(), {1, 1, -1, 1}, "invalid input: weight mass row 2 must be finite and >= 0, got -1"},
        {RefMeasure::product_marginals(1.0f), {1, INFINITY, 1, 1},
         "invalid input: weight mass row 1 must be finite and >= 0, got inf"},
    };
    for (const auto& c : cases) {
        std::optional<std::span<const float>> mass;
        // An empty vector in the table above stands for passing no mass, which is different from
        // passing a mass of length zero.
        if (!c.mass.empty()) mass = std::span<const float>(c.mass);
        EXPECT_EQ(render(build_weights(f.x, f.g, c.measure, mass)), c.text);
    }
    // This is the smallest positive float, a subnormal, so the limit is strictly above zero with
    // no larger minimum.
    EXPECT_TRUE(axis_rule(RefMeasure::product_marginals(1e-45f)));
}

TEST(ReferenceWeights, NormalisingWeightsThatSumToNothingIsOurFault) {
    EXPECT_EQ(*normalise_weights({1, 3}), (std::vector<double>{0.25, 0.75}));
    // The refused inputs are an empty list, zeros, values that cancel, and a NaN. The NaN sum
    // matters because a test for "sum <= 0" would be false for it and let it pass.
    const std::vector<std::vector<double>> bad = {{}, {0, 0}, {-1, 1}, {1, NAN}};
    for (const auto& raw : bad)
        EXPECT_EQ(render(normalise_weights(raw)), "internal bug: reference-measure axis weights summed to zero");
}

TEST(ReferenceWeights, RecoveredFromStoredSupports) {
    TableBank bank;
    bank.merged_grids = {borders_grid(0), borders_grid(1), borders_grid(0)};
    bank.w = RefMeasure::product_marginals(1.0f);
    // The main on 0 says (1, 3); the pair over (0, 1) would say (2, 2): the lower order wins.
    bank.tables.push_back(table_with_support({0, 1}, {2, 3}, {1, 0, 1, 1, 0, 1}));
    // The main is pushed after the pair, so taking the first matching table would use the pair's
    // equal masses and give 0.5 and 0.5 for feature 0.
    bank.tables.push_back(table_with_support({0}, {2}, {1, 3}));
    const auto w = build_weights_from_support_with(bank, bank.w, nullptr);
    ASSERT_TRUE(w) << render(w);
    EXPECT_EQ(w->axis_weights[0], (std::vector<double>{0.375, 0.625}));
    // Feature 1 projected from the pair: masses (2, 0, 2) -> shares (0.5, 0, 0.5).
    EXPECT_DOUBLE_EQ(w->axis_weights[1][1], (0.0 + 1.0 / 3.0) / 2.0);
    EXPECT_EQ(w->axis_weights[2], (std::vector<double>{0.5, 0.5}));  // used by nothing: uniform

    // Only a factored effect uses feature 2: not recoverable, unless marginals are given.
    FactoredEffect fe;
    fe.u = FeatureSet{0, 1, 2};
    bank.factored.push_back(fe);
    EXPECT_EQ(render(build_weights_from_support_with(bank, bank.w, nullptr)),
              "invalid input: stored support cannot recover this marginal; supply aligned rows and mass for "
              "recentering");
    // There is one list of cell masses per raw feature. For feature 2, {0, 4} becomes shares 0 and
    // 1, then 0.5 and 1.5 after smoothing, and 0.25 and 0.75 after dividing by 2.
    const std::vector<std::vector<double>> marginals = {{1, 1}, {1, 1, 2}, {0, 4}};
    const auto given = build_weights_from_support_with(bank, bank.w, &marginals);
    ASSERT_TRUE(given) << render(given);
    EXPECT_EQ(given->axis_weights[2], (std::vector<double>{0.25, 0.75}));
    // Feature 1 has one border and so three cells, which makes two masses too few. The list is
    // also one feature short, but the cell mismatch is what gets reported.
    const std::vector<std::vector<double>> short_list = {{1, 1}, {1, 1}};
    EXPECT_EQ(render(build_weights_from_support_with(bank, bank.w, &short_list)),
              "shape mismatch: raw feature 1 marginal has 2 cells, grid 3");
    // Uniform weights need no support, so the factored effect that blocked recovery above does no
    // harm here.
    EXPECT_TRUE(build_weights_from_support_with(bank, RefMeasure::uniform(), nullptr));
}

TEST(ReferenceWeights, SupportProjection) {
    const EffectTable pair = table_with_support({0, 1}, {2, 3}, {1, 2, 3, 4, 5, 6});
    AxisId a1 = pair.axes[1];
    const auto proj = support_for_axes(std::span<const EffectTable>(&pair, 1), std::span<const AxisId>(&a1, 1));
    ASSERT_TRUE(proj && proj->has_value());
    // Summing out the first axis adds the two rows {1, 2, 3} and {4, 5, 6} column by column.
    EXPECT_EQ(*(*proj)->dense(), (std::vector<double>{5, 7, 9}));
    // This band map merges nothing, yet the axis no longer equals the pair's own, so no table
    // matches. That is not an error: the call succeeds and holds an empty optional.
    a1.band_of = std::vector<std::uint32_t>{0, 1, 2};
    EXPECT_FALSE(support_for_axes(std::span<const EffectTable>(&pair, 1), std::span<const AxisId>(&a1, 1))->has_value());
    EXPECT_FALSE(support_for_axes({}, {})->has_value());
}

}  // namespace tables_weights_test

/*
 * Pins how feature supports map to matrix axes, how categorical columns are swapped for their
 * training-time bins, and how rows split into fit and holdout. The tests share the small
 * provenance builders but no state. Exact axes, rows and error texts are compared, so a change of
 * order or wording fails here.
 */
#include <gtest/gtest.h>

#include "core/prune/rebalance.hpp"

namespace prune_rebalance_test {

using namespace quorvel;

namespace {
FeatureSet fs(std::initializer_list<std::uint32_t> ids) { return FeatureSet(ids); }
AxisProvenance num(std::uint32_t raw) { return {FeatureId{raw}, AxisKind::numeric()}; }
AxisProvenance cat(std::uint32_t raw, std::uint8_t ch) { return {FeatureId{raw}, AxisKind::categorical(TsEncodingId{ch})}; }
}  // namespace

TEST(PruneRebalanceSupports, MapsSingleAxisFeatures) {
    const std::vector<AxisProvenance> prov{num(0), num(1), cat(2, 0), cat(2, 1)};
    // Feature 2 owns axes 2 and 3, one for each encoding id, so {0,2} has no single axis to map
    // to; {0,7} is excluded because 7 has no axis. The triple {1,2,3} is expected in neither list.
    auto r = rebalance_supports(prov, std::vector<FeatureSet>{fs({0}), fs({0, 2}), fs({1, 2, 3}), fs({0, 7}), {}});
    EXPECT_EQ(r.axes, (std::vector<std::vector<std::uint32_t>>{{0}, {}}));
    EXPECT_EQ(r.excluded, (std::vector<FeatureSet>{fs({0, 2}), fs({0, 7})}));
    // Axes come back ascending whatever the raw ids' axis order.
    const std::vector<AxisProvenance> swapped{num(9), num(3), num(0), num(1), num(4), num(2)};
    // Feature 2 sits on axis 5 and feature 3 on axis 1, so plain id order would give {5,1}.
    EXPECT_EQ(rebalance_supports(swapped, std::vector<FeatureSet>{fs({2, 3})}).axes,
              (std::vector<std::vector<std::uint32_t>>{{1, 5}}));
}

TEST(PruneFitRowsMatrix, TrainingBinsReplaceCategoricalColumns) {
    Model model;
    model.provenance = {num(0), cat(1, 0)};
    BinnedMatrix m;
    m.data = {{1, 2, 3}, {4, 5, 6}};
    m.provenance = model.provenance;
    m.grids.resize(2);
    m.n_rows = 3;
    EXPECT_EQ(fit_rows_matrix(model, m).error().render(),
              "invalid input: scoring the fit rows needs their training-time categorical bins, which only a fresh fit "
              "carries (a loaded model has none)");
    // Bins that are present but empty are no error: the outer result succeeds and the inner one
    // holds no matrix.
    model.train_cat_bins = std::vector<AxisBins>{};
    EXPECT_FALSE(*fit_rows_matrix(model, m));
    model.train_cat_bins = std::vector<AxisBins>{{1, {7, 8, 9}}};
    auto r = fit_rows_matrix(model, m);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->data[1], (std::vector<std::uint8_t>{7, 8, 9}));
    EXPECT_EQ((*r)->data[0], m.data[0]);
    model.train_cat_bins = std::vector<AxisBins>{{1, {7, 8}}};
    EXPECT_EQ(fit_rows_matrix(model, m).error().render(),
              "shape mismatch: the fit rows' training-time bins cover 2 rows but the design has 3: score the fit "
              "design itself");
    // Axis 4 does not exist in this two-column design, which counts as a broken internal rule and
    // not as bad input.
    model.train_cat_bins = std::vector<AxisBins>{{4, {7, 8, 9}}};
    EXPECT_EQ(fit_rows_matrix(model, m).error().kind, ErrorKind::InternalBug);
    // With no categorical axis there is nothing to replace, so the missing bins are not an error.
    Model plain;
    plain.provenance = {num(0)};
    EXPECT_FALSE(*fit_rows_matrix(plain, m));
}

TEST(PruneHoldoutSlice, FixedRows) {
    const HoldoutSlice s = holdout_slice(40);
    // The gaps are 5 or 8 rows, not one fixed stride; 7 held-out and 33 fit rows add up to 40.
    EXPECT_EQ(s.holdout, (std::vector<std::uint64_t>{0, 5, 13, 18, 26, 34, 39}));
    EXPECT_EQ(s.fit.size(), 33u);
    EXPECT_EQ(holdout_slice(1).holdout, std::vector<std::uint64_t>{0});
}

}  // namespace prune_rebalance_test

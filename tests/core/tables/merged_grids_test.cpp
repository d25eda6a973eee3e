/*
 * Checks how the borders that a model's splits use are merged into one coarser grid per raw
 * feature, and how model bins map to the merged cells and back. Numeric axes go bin by bin, while
 * a joint categorical axis needs the bins of all its channels and is compared with the cell maps
 * used in scoring. Grids can also be rebuilt from stored borders, without a model. Broken
 * provenance or splits outside a grid give errors.
 */
#include <gtest/gtest.h>

#include "core/scoring/cell_maps.hpp"
#include "core/tables/merged_grids.hpp"
#include "model_fixture.hpp"
#include "purify_fixture.hpp"

namespace tables_merged_grids_test {

using namespace quorvel;
using namespace quorvel::testing;

TEST(MergedGrids, CellsCutOnlyAtUsedBorders) {
    Model m = numeric_model({4, 3});
    // A split at bin_le k uses borders[k - 1], so 2 and 4 pick positions 1 and 3. A split at
    // bin_le 0 parts missing from present and uses no border.
    add_tree(m, 1.0f, {{0, 2, false}, {0, 4, true}, {1, 0, true}});  // axis 1 splits only on missing
    const auto g = MergedGrids::from_model(m);
    ASSERT_TRUE(g) << render(g);
    const MergedAxis& a = g->axes[0];
    EXPECT_EQ(a.borders, (std::vector<float>{m.grids[0].borders[1], m.grids[0].borders[3]}));
    EXPECT_EQ(a.positions, (std::vector<std::size_t>{1, 3}));
    // Four borders give six bins, with 0 for missing. Cuts after bins 2 and 4 group them as 0,
    // then 1 and 2, then 3 and 4, then 5; the representative is the first bin of a group.
    const std::uint32_t want_cells[] = {0, 1, 1, 2, 2, 3};
    for (std::uint8_t b = 0; b < 6; ++b) EXPECT_EQ(*a.model_bin_to_cell(b), want_cells[b]) << int(b);
    EXPECT_EQ(*a.rep_model_bin(1), 1);
    EXPECT_EQ(*a.rep_model_bin(2), 3);
    EXPECT_EQ(*a.rep_model_bin(3), 5);
    EXPECT_EQ(render(a.model_bin_to_cell(6)), "invalid input: model bin 6 outside grid n_bins 6 for axis 0");
    EXPECT_EQ(render(a.rep_model_bin(4)), "internal bug: merged cell escaped border index");

    // No used border: the missing cell and one present cell.
    const MergedAxis& b = g->axes[1];
    EXPECT_TRUE(b.borders.empty());
    for (std::uint8_t bin = 1; bin < 5; ++bin) EXPECT_EQ(*b.model_bin_to_cell(bin), 1u);
    const auto id = g->axis_id(1);
    EXPECT_EQ(id->cells, 2u);
    EXPECT_EQ(render(g->axis_id(2)), "internal bug: merged grid missing raw feature 2");

    BinnedMatrix x;
    x.data = {{0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 4}};
    x.n_rows = 6;
    EXPECT_EQ(*a.cell_for_every_row(x), (std::vector<std::uint32_t>{0, 1, 1, 2, 2, 3}));
    EXPECT_EQ(*b.cell_for_every_row(x), (std::vector<std::uint32_t>{0, 1, 1, 1, 1, 1}));
}

TEST(MergedGrids, ProvenanceErrors) {
    Model gap = numeric_model({1, 1, 1});
    // The raws become 0, 2, 0, so raw 2 exists while raw 1 below it does not; raw features must be
    // numbered without gaps.
    gap.provenance[1].raw = FeatureId{2};
    gap.provenance[2].raw = FeatureId{0};
    EXPECT_EQ(render(MergedGrids::from_model(gap)), "invalid config: raw feature 1 has no axis");
    Model missing = numeric_model({1});
    missing.provenance[0].kind = AxisKind::missing();
    EXPECT_EQ(render(MergedGrids::from_model(missing)),
              "invalid config: explain does not support a standalone Missing axis kind");
    Model bad_split = numeric_model({1});
    // The axis has one border, and bin_le 3 would need borders[2].
    add_tree(bad_split, 1.0f, {{0, 3, false}});
    EXPECT_EQ(render(MergedGrids::from_model(bad_split)), "internal bug: split bin_le 3 escapes grid borders");
}

TEST(MergedGrids, JointCategoricalAxis) {
    const Model m = make_model();
    const auto g = MergedGrids::from_model(m);
    ASSERT_TRUE(g) << render(g);
    const MergedAxis& j = g->axes[kCatRaw];
    ASSERT_TRUE(j.joint.has_value());
    // A joint cell depends on the bins of both channels, so a single bin cannot name it.
    EXPECT_EQ(render(j.model_bin_to_cell(9)),
              "internal bug: model_bin_to_cell called on a P1 multi-channel joint axis; use cell_for_row_bins or "
              "cell_for_every_row instead");
    EXPECT_EQ(*j.rep_model_bin_for_axis(0, 2), 0);  // cell 0 whatever the axis
    EXPECT_EQ(render(j.rep_model_bin_for_axis(1, 2)), "internal bug: joint categorical axis: model axis 2 is not a channel");
    const auto id = g->axis_id(kCatRaw);
    EXPECT_EQ(id->cells, j.joint->cell_count);
    EXPECT_EQ(id->joint_channels, (std::vector<std::uint8_t>{0, 1}));

    // Representative bins written for a cell map back to the same cell.
    for (std::uint32_t c = 0; c < j.joint->cell_count; ++c) {
        std::vector<std::uint8_t> row(m.grids.size(), 0);
        // row is indexed by model axis, and the two channels sit on axes 5 and 6, read back below
        // in channel order.
        ASSERT_TRUE(j.write_rep_bins(c, row));
        const std::uint8_t bins[] = {row[5], row[6]};
        EXPECT_EQ(*j.joint->cell_for_channel_bins(bins), c);
    }
    // Rows map as the serving cell maps do.
    const BinnedMatrix x = matrix_for(m, {{0, 1, 2}, {1, 2, 3}, {4, 0, 1}, {0, 0, 0}, {3, 3, 3}, {0, 1, 3}, {0, 1, 3}});
    // One grid per raw feature in axis order, so column kCatRaw of the result is the joint axis
    // under test.
    std::vector<BorderGrid> merged;
    for (const MergedAxis& a : g->axes)
        merged.push_back(BorderGrid{a.borders, static_cast<std::uint16_t>(a.cell_count()), 0});
    const auto cols = column_cells(merged, m.schema.cat_encoders, x);
    ASSERT_TRUE(cols);
    EXPECT_EQ(*j.cell_for_every_row(x), (*cols)[kCatRaw]);
}

TEST(MergedGrids, FromStoredBorderGrids) {
    // Five cells without borders get 5 - 2 = 3 borders, 0, 1 and 2, which keeps the cell count;
    // two cells need none. Where borders are stored, positions simply count up from 0.
    const std::vector<BorderGrid> stored = {BorderGrid{{}, 5, 0}, BorderGrid{{1.5f, 2.5f}, 4, 0}, BorderGrid{{}, 2, 0}};
    const MergedGrids g = MergedGrids::from_border_grids(stored);
    EXPECT_EQ(g.axes[0].borders, (std::vector<float>{0.0f, 1.0f, 2.0f}));
    EXPECT_EQ(g.axes[0].cell_count(), 5u);
    EXPECT_EQ(g.axes[1].positions, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(g.axes[2].cell_count(), 2u);  // the empty grid of an unsplit feature
    EXPECT_EQ(g.n_model_axes, 3u);
}

}  // namespace tables_merged_grids_test

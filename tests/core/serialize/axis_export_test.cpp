/*
 * Tests how a merged model axis is described for export: its name, borders and cells and, for a
 * categorical axis, the cell of each level and of the default. SingleChannel and cat_axis build
 * the input by hand, with encodings placed so that their cells can be worked out from the borders;
 * the last test runs merged_axis_exports on a joint model from the shared fixture.
 */
#include <gtest/gtest.h>

#include "core/serialize/axis_export.hpp"
#include "tables_fixture.hpp"

namespace serialize_axis_export_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

CatLevel level(std::string label, float enc, std::vector<std::string> members = {}) {
    CatLevel l;
    l.label = std::move(label);
    l.encoding = enc;
    l.members = std::move(members);
    l.weight = 1.0f;
    return l;
}

// Raw 0 numeric, raw 1 categorical on one channel with a rare level.
struct SingleChannel {
    std::vector<std::string> names{"age", "city"};
    std::vector<AxisProvenance> provenance{{FeatureId{0}, AxisKind::numeric()},
                                           {FeatureId{1}, AxisKind::categorical(TsEncodingId{0})}};
    CatEncoderStore store;
    SingleChannel(std::string second_label = "b") {
        CatEncoder e;
        e.raw = FeatureId{1};
        e.id = TsEncodingId{0};
        // With borders 0.2 and 0.6 the encodings 0.1, 0.3 and 0.7 fall into three different cells.
        // A caller can set the last label to clash with the rare bucket.
        e.levels = {level("a", 0.1f), level(std::string(kRareLabel), 0.3f, {"x", "y"}), level(second_label, 0.7f)};
        e.base = 0.5f;
        store.encoders = {e};
    }
};

AxisId cat_axis(std::vector<float> borders) {
    AxisId a;
    a.raw = FeatureId{1};
    // Cell 0 plus one cell for each of the borders + 1 intervals: two borders give 4 cells.
    a.cells = static_cast<std::uint32_t>(borders.size() + 2);
    a.borders = std::move(borders);
    return a;
}

}  // namespace

TEST(AxisExport, SingleChannelLevelsRareLabelAndDefaultCell) {
    SingleChannel s;
    auto e = axis_export(cat_axis({0.2f, 0.6f}), s.names, s.provenance, s.store);
    ASSERT_TRUE(e) << e.error().render();
    EXPECT_EQ(e->name, "city");
    EXPECT_EQ(e->cells, 4u);
    ASSERT_TRUE(e->levels);
    const std::vector<CatLevelExport> want{
        {"a", 1, {}, false}, {"<rare>", 2, {"x", "y"}, true}, {"b", 3, {}, false}};
    EXPECT_EQ(*e->levels, want);
    EXPECT_EQ(e->default_cell, 2u);  // the prior 0.5 lies between 0.2 and 0.6

    // A real level called "<rare>" keeps the bucket's reserved label.
    SingleChannel taken("<rare>");
    auto t = axis_export(cat_axis({0.2f, 0.6f}), taken.names, taken.provenance, taken.store);
    ASSERT_TRUE(t);
    EXPECT_EQ((*t->levels)[1].label, kRareLabel);
    EXPECT_EQ((*t->levels)[2].label, "<rare>");

    // A banded axis reports bands, and its band borders.
    AxisId banded = cat_axis({0.2f, 0.6f});
    // Indexed by cell: cells 1 and 2 share band 1, so the border 0.2 between them goes and 0.6
    // stays.
    banded.band_of = std::vector<std::uint32_t>{0, 1, 1, 2};
    banded.cells = 3;
    auto b = axis_export(banded, s.names, s.provenance, s.store);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->borders, (std::vector<float>{0.6f}));
    // The rare level's cell 2 becomes band 1, and the default cell is mapped the same way.
    EXPECT_EQ((*b->levels)[1].cell, 1u);
    EXPECT_EQ(b->default_cell, 1u);
}

TEST(AxisExport, Refusals) {
    SingleChannel s;
    AxisId far = cat_axis({});
    far.raw = FeatureId{5};
    EXPECT_EQ(axis_export(far, s.names, s.provenance, s.store).error().render(),
              "shape mismatch: raw feature 5 has no axis in provenance");
    EXPECT_EQ(axis_export(cat_axis({}), std::vector<std::string>{"age"}, s.provenance, s.store).error().render(),
              "shape mismatch: schema missing feature name for raw 1");
    AxisId short_map = cat_axis({0.2f, 0.6f});
    // Two entries cover cells 0 and 1, while two borders reach cell 3; cell 2 is the first without
    // a band.
    short_map.band_of = std::vector<std::uint32_t>{0, 1};
    EXPECT_EQ(axis_export(short_map, s.names, s.provenance, s.store).error().render(),
              "internal bug: merged cell 2 outside the band map of raw 1");
    // Provenance names encoder channel 0, which an empty store cannot supply.
    EXPECT_FALSE(axis_export(cat_axis({}), s.names, s.provenance, CatEncoderStore{}));
}

TEST(AxisExport, MergedAxesOfAJointCategoricalModel) {
    TableModel t = make_joint_model();
    auto axes = merged_axis_exports(t.bank, t.schema.feature_names, t.provenance, t.schema.cat_encoders);
    ASSERT_TRUE(axes) << axes.error().render();
    ASSERT_EQ(axes->size(), 2u);
    const AxisExport& num = (*axes)[0];
    EXPECT_EQ(num.name, "num");
    EXPECT_FALSE(num.levels);
    EXPECT_FALSE(num.default_cell);
    const AxisExport& cat = (*axes)[1];
    EXPECT_EQ(cat.raw, 1u);
    EXPECT_TRUE(cat.borders.empty());
    EXPECT_EQ(cat.cells, 5u);
    ASSERT_TRUE(cat.levels);
    std::vector<std::pair<std::string, std::uint32_t>> got;
    for (const auto& l : *cat.levels) got.emplace_back(l.label, l.cell);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint32_t>>{{"a", 1}, {"b", 2}, {"c", 3}}));
    // This joint axis has no borders: cells 1 to 3 belong to the levels, and the default gets cell
    // 4, outside them.
    EXPECT_EQ(cat.default_cell, 4u);
}

}  // namespace serialize_axis_export_test

/*
 * Tests joining several encoded channels of one raw feature into a single axis of cells. A small
 * model is trained with one numeric column and two channels over the same labels, then the axis is
 * built from its provenance, grids and encoders. Each level is served as a tuple of bins, one per
 * channel, and each distinct tuple gets a cell; cell 0 is for missing values and the bins of the
 * channel bases get a cell too. Channels must be passed in the same order everywhere, and they
 * must have pooled their labels alike.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cat_test_support.hpp"
#include "core/cat/joint.hpp"
#include "core/binning/bin_train.hpp"

namespace cat_joint_test {

using namespace quorvel;
using cat_test::numbered;

namespace {

// Raw feature 5 with a mean and a count channel; numeric feature 0 first.
struct Model {
    std::vector<float> x, y;
    std::vector<std::string> labels;
    FittedBinnedData fit;

    // The default equals the mean channel's threshold, so both channels pool the same labels.
    // Passing 0 disables pooling for the count channel alone.
    explicit Model(float count_min_data = 3.0f) {
        for (int i = 0; i < 240; ++i) {
            // For i = 25, 25 % 24 = 1 and the level is 25 % 12 = 1; for i = 21 the level is 12 +
            // 21 % 3 = 12. Each of the 15 levels ends up with at least 10 rows, well above the
            // threshold of 3.
            const int level = i % 24 < 20 ? i % 12 : 12 + i % 3;  // levels 12..14 are rarer
            labels.push_back(numbered("v", level));
            y.push_back(static_cast<float>((level * 7 + i) % 5));
            x.push_back(static_cast<float>(i % 17));
        }
        labels.push_back("lonely");  // pooled into the rare level
        y.push_back(1.0f);
        x.push_back(0.0f);
        TsConfig mean;
        mean.min_data_per_group = 3.0f;
        TsConfig count = mean;
        count.target = CatTarget::count();
        count.min_data_per_group = count_min_data;
        const std::vector<NumericColumn> num = {{x, FeatureId{0}}};
        // The count channel is listed first but has the higher id, so model axis order (numeric 0,
        // count 1, mean 2) differs from channel order. The sorting test depends on this.
        const std::vector<CategoricalColumn> cat = {{labels, count, FeatureId{5}, TsEncodingId{1}},
                                                    {labels, mean, FeatureId{5}, TsEncodingId{0}}};
        fit = *bin_train_columns_with_holdout({num, cat, y, std::nullopt, std::nullopt, std::nullopt}, BinConfig{}, 2);
    }
    Result<JointCatAxis> joint() const {
        return JointCatAxis::build(FeatureId{5}, channel_axes_for_raw(fit.design.provenance, FeatureId{5}),
                                   fit.design.grids, fit.encoders.encoders);
    }
};

}  // namespace

TEST(CatJointAxis, ChannelsSortedByChannel) {
    const Model m;
    const auto ch = channel_axes_for_raw(m.fit.design.provenance, FeatureId{5});
    // Pairs of model axis and channel id, ordered by id, although that puts axis 2 before axis 1.
    EXPECT_EQ(ch, (std::vector<ChannelAxis>{{2, TsEncodingId{0}}, {1, TsEncodingId{1}}}));
    // A numeric feature and an unknown one both give an empty list, not an error.
    EXPECT_TRUE(channel_axes_for_raw(m.fit.design.provenance, FeatureId{0}).empty());
    EXPECT_TRUE(channel_axes_for_raw(m.fit.design.provenance, FeatureId{9}).empty());
}

TEST(CatJointAxis, CellsCoverLevelsAndTheDefault) {
    const Model m;
    auto j = m.joint();
    ASSERT_TRUE(j) << j.error().render();
    const CatEncoder* mean = m.fit.encoders.find(FeatureId{5}, TsEncodingId{0});
    const CatEncoder* count = m.fit.encoders.find(FeatureId{5}, TsEncodingId{1});
    // Cells are listed per level of the channel with the lowest id, in that encoder's own order.
    ASSERT_EQ(j->level_cells.size(), mean->levels.size());
    EXPECT_EQ(j->cell_count, j->cell_to_tuple.size());
    // Cell 0 stands for missing values and has no bin tuple, but it is included in the cell count.
    EXPECT_TRUE(j->cell_to_tuple[0].empty());

    // Every level's cell is the cell of its served channel bins.
    const auto mean_map = mean->encoding_map();
    const auto count_map = count->encoding_map();
    std::set<std::vector<std::uint8_t>, BinTupleLess> tuples;
    for (std::size_t i = 0; i < mean->levels.size(); ++i) {
        const std::string& label = j->level_cells[i].first;
        EXPECT_EQ(label, mean->levels[i].label);
        // Mean first and count second, the channel order used by the build. Swapping them would
        // look up a different tuple.
        const std::vector<std::uint8_t> bins = {*bin(mean_map.at(label), m.fit.design.grids[2]),
                                                *bin(count_map.at(label), m.fit.design.grids[1])};
        tuples.insert(bins);
        auto cell = j->cell_for_channel_bins(bins);
        ASSERT_TRUE(cell);
        EXPECT_EQ(*cell, j->level_cells[i].second);
        // A real level must never land in the missing cell.
        EXPECT_GE(*cell, 1u);
    }
    // Levels sharing a tuple share a cell: cells = distinct tuples (+ the default's when new).
    const std::vector<std::uint8_t> base = {*bin(mean->base, m.fit.design.grids[2]), *bin(count->base, m.fit.design.grids[1])};
    const bool base_is_new = !tuples.contains(base);
    // The 1 is the missing cell. With ten distinct level tuples and a base tuple not among them
    // there are 12 cells, and the base takes the last, number 11.
    EXPECT_EQ(j->cell_count, tuples.size() + 1 + (base_is_new ? 1 : 0));
    auto base_cell = j->cell_for_channel_bins(base);
    ASSERT_TRUE(base_cell);
    if (base_is_new) {
        // A new default tuple is appended after the level cells, so level cell numbers do not
        // depend on it.
        EXPECT_EQ(*base_cell, j->cell_count - 1);
    }

    // The rare level is one level; its pooled labels are not separate cells.
    bool has_rare = false;
    for (const auto& [label, cell] : j->level_cells) has_rare = has_rare || label == kRareLabel;
    EXPECT_TRUE(has_rare);
}

TEST(CatJointAxis, LookupRefusals) {
    const Model m;
    auto j = m.joint();
    ASSERT_TRUE(j);
    // All channels missing is a valid row and maps to cell 0.
    EXPECT_EQ(*j->cell_for_channel_bins(std::vector<std::uint8_t>{0, 0}), 0u);
    struct Case {
        std::vector<std::uint8_t> bins;
        ErrorKind kind;
        std::string message;
    };
    // A combination of individually valid bins that no level produced.
    std::vector<std::uint8_t> unseen;
    // Stops at the first pair without a cell. One must exist, since 16 levels and the default fill
    // at most 17 of the pairs. Staying below 255 also keeps the 8-bit counters from wrapping.
    for (std::uint8_t a = 1; a < 255 && unseen.empty(); ++a)
        for (std::uint8_t b = 1; b < 255 && unseen.empty(); ++b)
            if (!j->tuple_to_cell.contains(std::vector<std::uint8_t>{a, b})) unseen = {a, b};
    // Missingness has to be all or nothing: one zero bin next to a non-zero one is refused in
    // either position.
    const Case cases[] = {
        {{1}, ErrorKind::ShapeMismatch, "joint categorical axis: 1 channel bins supplied, 2 channels expected"},
        {{0, 1}, ErrorKind::InvalidInput, "joint categorical axis: channels disagree on missingness for one row"},
        {{2, 0}, ErrorKind::InvalidInput, "joint categorical axis: channels disagree on missingness for one row"},
        {unseen, ErrorKind::InvalidInput,
         "joint categorical axis: bin combination [" + std::to_string(unseen[0]) + ", " + std::to_string(unseen[1]) +
             "] was never seen at fit time"},
    };
    for (const auto& c : cases) {
        auto r = j->cell_for_channel_bins(c.bins);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().text, c.message);
    }
}

TEST(CatJointAxis, BuildRefusals) {
    const Model m;
    const auto& grids = m.fit.design.grids;
    const auto& enc = m.fit.encoders.encoders;
    auto ch = channel_axes_for_raw(m.fit.design.provenance, FeatureId{5});

    auto one = JointCatAxis::build(FeatureId{5}, {ch[0]}, grids, enc);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().text, "joint categorical axis for raw 5 needs >= 2 channels, got 1");

    auto bad_axis = ch;
    // The model has axes 0 to 2, so 9 has no grid.
    bad_axis[1].axis = 9;
    auto no_grid = JointCatAxis::build(FeatureId{5}, bad_axis, grids, enc);
    ASSERT_FALSE(no_grid);
    EXPECT_EQ(no_grid.error().text, "joint axis channel TsEncodingId(1) model axis 9 missing grid");

    // Encoders follow the column order, so the first one is the count channel and the missing one
    // is channel 0.
    auto no_enc = JointCatAxis::build(FeatureId{5}, ch, grids, std::span<const CatEncoder>(enc).first(1));
    ASSERT_FALSE(no_enc);
    EXPECT_EQ(no_enc.error().kind, ErrorKind::InternalBug);
    EXPECT_EQ(no_enc.error().text, "categorical encoder TsEncodingId(0) for raw feature FeatureId(5) not found");

    // Channels that pooled differently cannot share a joint axis.
    const Model differ(0.0f);
    auto partition = differ.joint();
    ASSERT_FALSE(partition);
    EXPECT_EQ(partition.error().kind, ErrorKind::InvalidConfig);
    EXPECT_EQ(partition.error().text,
              "raw feature 5 channels TsEncodingId(0) and TsEncodingId(1) disagree on their level partition "
              "(rare-pooling must match across every channel of one raw feature): 16 vs 16 distinct levels");
}

}  // namespace cat_joint_test

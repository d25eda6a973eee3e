// Monotone maps, expanded feature names, categorical channel choice and
// feature sets of the module's argument layer (free of Python).
#include "python/support/channels.hpp"

#include <gtest/gtest.h>

namespace module_channels_test {

namespace {

using quorvel::MonoSign;
using quorvel::TsEncodingId;
using qpy::ChannelFlags;
using qpy::ChannelList;
using qpy::MonotoneMap;

// Wraps raw numbers as channel ids, keeping their order, so expected lists can be written as plain
// integers.
ChannelList ids(std::initializer_list<std::uint8_t> v) {
    ChannelList out;
    for (auto x : v) out.push_back(TsEncodingId{x});
    return out;
}

TEST(ModuleChannels, BuildMonotoneMap) {
    // No constraints and all-zero constraints both give an empty map: a sign of 0 adds no entry,
    // so callers can test for emptiness alone.
    EXPECT_TRUE(qpy::build_monotone_map(std::nullopt, 3)->empty());
    EXPECT_TRUE(qpy::build_monotone_map(std::vector<std::int8_t>{0, 0, 0}, 3)->empty());
    auto m = qpy::build_monotone_map(std::vector<std::int8_t>{1, 0, -1}, 3);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (MonotoneMap{{"f0", MonoSign::Increasing}, {"f2", MonoSign::Decreasing}}));
    // Keys order as text: f10 before f2.
    std::vector<std::int8_t> eleven(11, 0);
    eleven[2] = 1;
    eleven[10] = -1;
    auto big = qpy::build_monotone_map(eleven, 11);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->begin()->first, "f10");

    auto bad = qpy::build_monotone_map(std::vector<std::int8_t>{2}, 1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().render(), "invalid config: monotone[0] must be -1, 0, or 1, got 2");
    // -128 is the lowest 8-bit value. It must be printed as a number, although std::int8_t is a
    // character type to most formatting code.
    auto neg = qpy::build_monotone_map(std::vector<std::int8_t>{1, -128}, 2);
    EXPECT_EQ(neg.error().render(), "invalid config: monotone[1] must be -1, 0, or 1, got -128");
    auto len = qpy::build_monotone_map(std::vector<std::int8_t>{1, 1}, 3);
    EXPECT_EQ(len.error().render(), "shape mismatch: monotone len 2 != n_features 3");
}

TEST(ModuleChannels, ExpandMonotoneMap) {
    const std::vector<ChannelList> channels = {ids({0, 1})};
    MonotoneMap input{{"f0", MonoSign::Increasing}, {"f2", MonoSign::Decreasing}, {"zz", MonoSign::Increasing}};
    // With two numeric features, f2 is the categorical one. Its two channels take axes 2 and 3,
    // and both inherit its sign. The unknown name zz is dropped without an error.
    auto out = qpy::expand_monotone_map_for_cat_channels(input, 2, channels, 1);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (MonotoneMap{{"f0", MonoSign::Increasing},
                                 {"f2", MonoSign::Decreasing},
                                 {"f3", MonoSign::Decreasing}}));
    // Later categorical features shift by the channels of earlier ones.
    const std::vector<ChannelList> two = {ids({0, 2, 3}), ids({0})};
    // One numeric feature takes axis 0 and the three channels of f1 take axes 1 to 3, so the
    // single channel of f2 lands on axis 4. Only the position in the channel list counts; the ids
    // 0, 2 and 3 do not affect the shift.
    auto shifted = qpy::expand_monotone_map_for_cat_channels({{"f2", MonoSign::Increasing}}, 1, two, 2);
    EXPECT_EQ(*shifted, (MonotoneMap{{"f4", MonoSign::Increasing}}));
    // An empty map skips every check; otherwise an empty channel list is a bug.
    EXPECT_TRUE(qpy::expand_monotone_map_for_cat_channels({}, 1, std::vector<ChannelList>{{}}, 1)->empty());
    auto bug = qpy::expand_monotone_map_for_cat_channels(input, 2, std::vector<ChannelList>{{}}, 1);
    EXPECT_EQ(bug.error().render(), "internal bug: categorical raw feature emitted no channel axis");
}

TEST(ModuleChannels, ExpandFeatureNames) {
    // A feature's first channel keeps the plain name, and later ones get a suffix from their id: 1
    // is count, and 2 or more is class id - 2, so id 3 becomes cls1.
    auto names = qpy::expand_feature_names_for_cat_channels({"a", "b", "city"}, 2,
                                                            std::vector<ChannelList>{ids({0, 1, 2, 3})}, 1);
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{"a", "b", "city", "city#count", "city#cls0", "city#cls1"}));
    // The plain name goes to whichever channel is first, here id 2, so no n#cls0 appears.
    auto classes = qpy::expand_feature_names_for_cat_channels({"n"}, 0, std::vector<ChannelList>{ids({2, 3})}, 1);
    EXPECT_EQ(*classes, (std::vector<std::string>{"n", "n#cls1"}));
    // Names are given per input feature, before expansion: 2 numeric plus 1 categorical makes 3,
    // however many channels follow.
    auto len = qpy::expand_feature_names_for_cat_channels({"a"}, 2, std::vector<ChannelList>{ids({0})}, 1);
    EXPECT_EQ(len.error().render(), "shape mismatch: feature_names len 1 != n_input_features 3 (2 numeric + 1 categorical)");
    auto bug = qpy::expand_feature_names_for_cat_channels({"a"}, 0, std::vector<ChannelList>{{}}, 1);
    EXPECT_EQ(bug.error().render(), "internal bug: categorical raw feature emitted no channel axis");
}

TEST(ModuleChannels, CategoricalChannelIds) {
    quorvel::TsConfig mean;
    mean.min_data_per_group = 0.0f;  // no pooling: every label is a level
    const std::vector<std::string> two_levels = {"a", "b", "a", "b"};
    const std::vector<std::string> four_levels = {"a", "b", "c", "d", "a"};
    // With the two 3s passed here, two distinct labels are too few for count or class channels and
    // four are enough. The flags stand for mean, count and class frequency, in that order.
    auto run = [&](const std::vector<std::string>& labels, ChannelFlags f, bool multiclass, std::size_t k) {
        return qpy::categorical_channel_ids(labels, std::nullopt, std::nullopt, mean, f, 3, 3, multiclass, k);
    };
    // Single-output: the class flag is ignored.
    EXPECT_EQ(*run(four_levels, {false, false, true}, false, 0), ids({0}));
    EXPECT_EQ(*run(four_levels, {true, false, false}, true, 3), ids({0}));
    // Count needs enough levels.
    EXPECT_EQ(*run(four_levels, {true, true, false}, false, 0), ids({0, 1}));
    EXPECT_EQ(*run(two_levels, {true, true, false}, false, 0), ids({0}));
    // Class frequencies replace the mean channel when there are enough levels.
    EXPECT_EQ(*run(two_levels, {false, false, true}, true, 3), ids({0}));
    // Class c gets id 2 + c, so three classes take ids 2, 3 and 4, and the unrequested mean is
    // left out.
    EXPECT_EQ(*run(four_levels, {false, false, true}, true, 3), ids({2, 3, 4}));
    EXPECT_EQ(*run(four_levels, {true, true, true}, true, 2), ids({0, 1, 2, 3}));
    // Too many classes for 8-bit channel ids.
    auto many = run(four_levels, {false, false, true}, true, 300);
    EXPECT_EQ(many.error().render(),
              "invalid config: cat_channels=['class_freq'] supports at most 254 classes (encoder ids are u8), got 300");
    // 254 classes is the largest count that fits: the last one gets id 2 + 253 = 255, the top of
    // the 8-bit range.
    EXPECT_EQ(run(four_levels, {false, false, true}, true, 254)->size(), 254u);
    // The level count's own errors pass through.
    std::vector<float> w = {1.0f};
    // One weight is given for five labels. The reported levels=5 is the number of labels, not the
    // four distinct ones. The count flag is on, so the level count is needed and its error
    // surfaces.
    auto shape = qpy::categorical_channel_ids(four_levels, std::span<const float>(w), std::nullopt, mean,
                                              {true, true, false}, 3, 3, false, 0);
    EXPECT_EQ(shape.error().render(), "shape mismatch: post_pooling_level_count: levels=5, weight=1");
}

TEST(ModuleChannels, FeatureSetFromRawIds) {
    std::vector<std::uint32_t> v = {3, 1, 3};
    EXPECT_EQ(qpy::feature_set_from_raw_ids(v), (quorvel::FeatureSet{1, 3}));
    EXPECT_TRUE(qpy::feature_set_from_raw_ids({}).empty());
    std::vector<std::uint32_t> many;
    // 7 and 25 share no factor, so the first 25 steps visit each value from 0 to 24 once, out of
    // order, and the last five repeat earlier ones. That tests sorting and duplicate removal
    // together.
    for (std::uint32_t i = 0; i < 30; ++i) many.push_back((i * 7) % 25);
    auto s = qpy::feature_set_from_raw_ids(many);
    EXPECT_EQ(s.order(), 25u);
    EXPECT_TRUE(s.is_strictly_ascending());
}

}  // namespace

}  // namespace module_channels_test

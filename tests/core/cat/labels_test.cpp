/*
 * Checks two queries over a store of category encoders, both answering per raw feature id: the
 * labels known to it and the labels pooled into its rare level. One test builds encoders by hand
 * so that channels can repeat labels or have empty levels; the other takes an encoder from
 * fit_cat_encoder, so pooling and queries are checked together.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cat/fit.hpp"
#include "core/cat/labels.hpp"

namespace cat_labels_test {

using namespace quorvel;

namespace {
using Strings = std::vector<std::string>;
using LabelMap = std::map<std::uint32_t, Strings>;
const std::string kRare(kRareLabel);

CatLevel level(std::string label, Strings members) {
    CatLevel l;
    l.label = std::move(label);
    l.members = std::move(members);
    return l;
}
CatEncoder encoder(std::uint32_t raw, std::uint8_t id, std::vector<CatLevel> levels) {
    CatEncoder e;
    e.raw = FeatureId{raw};
    e.id = TsEncodingId{id};
    e.levels = std::move(levels);
    return e;
}
}  // namespace

TEST(CatLabelQueries, KnownAndRareLabels) {
    CatEncoderStore empty;
    EXPECT_TRUE(CatEncoderStore::known_labels(empty).empty());
    EXPECT_TRUE(CatEncoderStore::rare_members(empty).empty());

    CatEncoderStore store;
    store.encoders = {
        encoder(7, 0, {level("b", {"b"}), level(kRare, {"x", "y"}), level("a", {})}),
        encoder(3, 0, {}),
        // Second channel of raw 7: repeats labels, pools differently.
        encoder(7, 1, {level("a", {"a"}), level(kRare, {"y", "z"}), level("c", {"c", "b"})}),
        // Raw 9: an empty rare level first, then a channel with members.
        encoder(9, 0, {level(kRare, {}), level("q", {"q"})}),
        encoder(9, 1, {level(kRare, {"p"}), level("q", {"q"})}),
    };
    // For raw 7, channel 0 gives b, then x and y in place of the reserved label, then a despite
    // its empty member list; channel 1 adds just z and c. Raw 3 has no levels but keeps an entry.
    EXPECT_EQ(CatEncoderStore::known_labels(store),
              (LabelMap{{3, {}}, {7, {"b", "x", "y", "a", "z", "c"}}, {9, {"q", "p"}}}));
    // Channels are not merged here: raw 7 keeps x and y without z, while raw 9 passes over its
    // empty rare level and takes p.
    EXPECT_EQ(CatEncoderStore::rare_members(store), (LabelMap{{7, {"x", "y"}}, {9, {"p"}}}));
}

// Labels fitted with pooling come back as known labels; the reserved label
// never does, and a user label equal to it cannot get into an encoder.
TEST(CatLabelQueries, FittedEncoderReportsPooledLabels) {
    const Strings labels = {"big", "big", "big", "tiny", "small"};
    const std::vector<float> y = {1, 2, 3, 4, 5};
    CatChannelInputs in;
    // big has three rows against the minimum of 2, tiny and small one each, so these two are
    // pooled.
    in.config.min_data_per_group = 2.0f;
    in.raw = FeatureId{1};
    auto fit = fit_cat_encoder(labels, y, in);
    ASSERT_TRUE(fit) << fit.error().render();
    CatEncoderStore store{{fit->encoder}};
    EXPECT_EQ(CatEncoderStore::rare_members(store), (LabelMap{{1, {"small", "tiny"}}}));
    const auto known = CatEncoderStore::known_labels(store);
    Strings sorted = known.at(1);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (Strings{"big", "small", "tiny"}));

    // The refusal must hold whatever the pooling threshold is.
    for (float threshold : {0.0f, 2.0f}) {
        in.config.min_data_per_group = threshold;
        auto refused = fit_cat_encoder(Strings{"big", kRare, "big"}, std::vector<float>{1, 2, 3}, in);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ErrorKind::InvalidInput);
        EXPECT_EQ(refused.error().text, "categorical label `__quorvel_rare__` is reserved for rare buckets");
    }
}

}  // namespace cat_labels_test

/*
 * Checks how fitted levels become bins and how bins become borders. Levels are first sorted by
 * encoding and numbered from 1, then an encoder holding them derives a border grid, and looking
 * each encoding up in that grid must give back the bin it was assigned. Ties, signed zeros and
 * adjacent floats are covered because a badly placed border would break that round trip. The
 * remaining tests cover refused encoders and the label-to-encoding maps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/cat/fisher.hpp"

namespace cat_fisher_test {

using namespace quorvel;

namespace {

// The default bin 0 is the reserved one that border_grid refuses, so such levels have to go
// through assign_fisher_bins first.
CatLevel level(std::string label, float encoding, std::uint8_t bin = 0) {
    CatLevel l;
    // Copies the label before the next line moves it away; swapping the two would leave the member
    // list with a moved-from string.
    l.members = {label};
    l.label = std::move(label);
    l.encoding = encoding;
    l.bin = bin;
    return l;
}

std::string numbered(const char* prefix, long i) {
    std::string s = prefix;
    s += std::to_string(i);
    return s;
}

// Bin of a value under the value-to-bin rule: 1 + borders strictly below it.
std::uint8_t bin_of(const BorderGrid& g, float v) {
    // lower_bound finds the first border not less than v, so with borders {1.0} the value 1.0
    // gives 1 + 0 = 1 and anything larger gives 2. The borders must be sorted ascending.
    return static_cast<std::uint8_t>(1 + (std::lower_bound(g.borders.begin(), g.borders.end(), v) - g.borders.begin()));
}

// The ids 3 and 1 reappear in the error texts expected further down.
CatEncoder encoder_of(std::vector<CatLevel> levels) {
    CatEncoder e;
    e.raw = FeatureId{3};
    e.id = TsEncodingId{1};
    e.levels = std::move(levels);
    return e;
}

}  // namespace

TEST(CatFisherBins, SpreadsManyEncodingsOver254Bins) {
    std::vector<CatLevel> levels;
    // Levels go in from highest to lowest, so the test passes only if they get sorted. Steps of
    // 0.5 are exact in float, which keeps all 300 encodings distinct.
    for (int i = 299; i >= 0; --i) levels.push_back(level(numbered("l", i), 0.5f * static_cast<float>(i) - 20.0f));
    ASSERT_TRUE(assign_fisher_bins(levels));
    for (std::size_t r = 0; r < levels.size(); ++r) {
        EXPECT_EQ(levels[r].encoding, 0.5f * static_cast<float>(r) - 20.0f);
        // Spreads ranks evenly by integer division: rank 1 gives 254 / 300 + 1 = 1, rank 2 gives
        // 508 / 300 + 1 = 2, and rank 299 gives 75946 / 300 + 1 = 254.
        EXPECT_EQ(levels[r].bin, r * 254 / 300 + 1);
    }
    EXPECT_EQ(levels.front().bin, 1);
    EXPECT_EQ(levels.back().bin, 254);
    auto grid = encoder_of(levels).border_grid();
    ASSERT_TRUE(grid);
    // 254 value bins need 253 borders between them; the missing bin 0 brings the total to 255.
    EXPECT_EQ(grid->borders.size(), 253u);
    EXPECT_EQ(grid->n_bins, 255);
    EXPECT_EQ(grid->missing_bin, 0);
    for (const auto& l : levels) EXPECT_EQ(bin_of(*grid, l.encoding), l.bin) << l.label;
}

TEST(CatFisherBins, TiesZerosAndNeighbours) {
    const float one_up = std::nextafter(1.0f, 2.0f);
    std::vector<CatLevel> levels = {level("b", 2.0f), level("a", 2.0f), level("pos", 0.0f), level("neg", -0.0f),
                                    level("up", one_up), level("one", 1.0f)};
    ASSERT_TRUE(assign_fisher_bins(levels));
    std::vector<std::string> order;
    for (const auto& l : levels) order.push_back(l.label);
    // Equal encodings are ordered by label, and -0.0 sorts before 0.0 although the two then share
    // bin 1.
    EXPECT_EQ(order, (std::vector<std::string>{"neg", "pos", "one", "up", "a", "b"}));
    const std::vector<int> bins = {1, 1, 2, 3, 4, 4};
    for (std::size_t i = 0; i < levels.size(); ++i) EXPECT_EQ(levels[i].bin, bins[i]) << levels[i].label;

    auto grid = encoder_of(levels).border_grid();
    ASSERT_TRUE(grid);
    ASSERT_EQ(grid->borders.size(), 3u);
    // No float lies between the two, so the border has to be the lower one. At one_up, "up" would
    // no longer be above it and would drop into the bin of "one".
    EXPECT_EQ(grid->borders[1], 1.0f);  // between 1.0 and the next float above it
    for (const auto& l : levels) EXPECT_EQ(bin_of(*grid, l.encoding), l.bin) << l.label;
    // An encoding equal to the border falls into the lower bin.
    EXPECT_EQ(bin_of(*grid, grid->borders[0]), 1);

    // A border at zero moves strictly below it.
    std::vector<CatLevel> around_zero = {level("n", -std::numeric_limits<float>::denorm_min()), level("z", 0.0f)};
    ASSERT_TRUE(assign_fisher_bins(around_zero));
    auto zgrid = encoder_of(around_zero).border_grid();
    ASSERT_TRUE(zgrid);
    // With the border at 0.0, level "z" would not be above it and would land in the lower bin
    // together with "n".
    EXPECT_EQ(zgrid->borders, (std::vector<float>{-std::numeric_limits<float>::denorm_min()}));

    // With fewer than two levels there is nothing to separate: one value bin plus the missing bin.
    for (std::size_t n : {0u, 1u}) {
        std::vector<CatLevel> few(n, level("x", 3.0f, 1));
        auto g = encoder_of(few).border_grid();
        ASSERT_TRUE(g);
        EXPECT_TRUE(g->borders.empty());
        EXPECT_EQ(g->n_bins, 2);
    }
}

TEST(CatFisherBins, RefusesBrokenEncoders) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<CatLevel> bad = {level("a", 1.0f), level("b", nan)};
    auto r = assign_fisher_bins(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "categorical level `b` has non-finite encoding");

    struct Case {
        std::vector<CatLevel> levels;
        const char* message;
    };
    // Bins are set by hand here, so border_grid is tested without assign_fisher_bins. Signed zeros
    // count as tied. The last row spans the whole float range, where the gap between neighbours is
    // larger than the float maximum, and must still be accepted.
    const Case cases[] = {
        {{level("a", 1.0f, 1), level("b", nan, 2)}, "categorical encoder FeatureId(3)/TsEncodingId(1) has non-finite encoding for `b`"},
        {{level("a", 1.0f, 1), level("b", 2.0f, 0)}, "categorical encoder FeatureId(3)/TsEncodingId(1) assigned reserved bin 0 to `b`"},
        {{level("a", 1.0f, 2), level("b", 2.0f, 1)}, "categorical encoder bins must be non-decreasing in encoding order"},
        {{level("a", 1.0f, 1), level("b", 1.0f, 2)}, "categorical encoder split tied encodings across bins"},
        {{level("a", -0.0f, 1), level("b", 0.0f, 2)}, "categorical encoder split tied encodings across bins"},
        {{level("a", -std::numeric_limits<float>::max(), 1), level("b", std::numeric_limits<float>::max(), 2),
          level("c", std::numeric_limits<float>::max(), 2)},
         nullptr},
    };
    for (const auto& c : cases) {
        auto g = encoder_of(c.levels).border_grid();
        if (!c.message) {
            EXPECT_TRUE(g);
            continue;
        }
        ASSERT_FALSE(g) << c.message;
        EXPECT_EQ(g.error().kind, ErrorKind::InvalidInput);
        EXPECT_EQ(g.error().text, c.message);
    }
}

TEST(CatEncodingMap, MapsLabelsAndMembers) {
    CatLevel rare = level(std::string(kRareLabel), 0.5f, 1);
    rare.members = {"p", "q", "x"};
    CatLevel x = level("x", 2.0f, 2);  // also a member of the rare level: the later level wins
    CatEncoder e = encoder_of({rare, x});
    const auto map = e.encoding_map();
    // The rare label, "p", "q" and "x"; the shared "x" is a single key.
    EXPECT_EQ(map.size(), 4u);
    EXPECT_EQ(map.at(kRareLabel), 0.5f);
    EXPECT_EQ(map.at("p"), 0.5f);
    EXPECT_EQ(map.at("q"), 0.5f);
    EXPECT_EQ(map.at("x"), 2.0f);
    EXPECT_EQ(map.count("unseen"), 0u);

    const auto owned = e.owned_encoding_map();
    // Equal sizes plus a match for every entry show that neither map holds a key the other lacks.
    EXPECT_EQ(owned.size(), map.size());
    for (const auto& [label, enc] : map) EXPECT_EQ(owned.find(label)->second, enc);
    EXPECT_EQ(owned.find(std::string_view("unseen")), owned.end());
}

}  // namespace cat_fisher_test

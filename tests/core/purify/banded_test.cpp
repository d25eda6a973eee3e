/*
 * Checks repurify on banded tables, where an axis groups merged cells into bands, together with
 * band_mass, refines, regrid and regrid_mass. The tests build Banded tables by hand, put them in a
 * TableMap and let repurify change the map and the intercept in place. Two helpers then judge the
 * outcome: map_score shows that the sum over the tables at a cell tuple did not move, and
 * worst_axis_mean that the tables are centred under kMeasure. A test that compares scores
 * therefore has to copy the map before the call.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "banding_fixture.hpp"
#include "core/purify/banded.hpp"
#include "model_fixture.hpp"

namespace purify_banded_test {

using namespace quorvel;
using namespace quorvel::banding;
using namespace quorvel::testing;

namespace {

// Value of a banded table map plus intercept at one merged cell per raw feature.
double map_score(const TableMap& map, double intercept, const std::vector<std::uint32_t>& cells) {
    // Adds one value per table. The flat index is row-major over bands, last axis fastest: in a 3
    // by 2 table, bands (1, 0) give 1 * 2 + 0 = 2. Cells are looked up by raw feature, so the
    // tuple needs an entry up to the largest raw id in the map.
    double s = intercept;
    for (const auto& [u, b] : map) {
        std::size_t f = 0;
        for (std::size_t k = 0; k < b.raw.size(); ++k) f = f * b.bands[k] + b.band_of[k][cells[b.raw[k]]];
        s += b.values[f];
    }
    return s;
}

// Band-mass weighted mean of a table along axis i, largest over the other axes.
double worst_axis_mean(const Banded& b, std::size_t i, const Measure& m) {
    // The weights are per band: the measure summed over the cells of each band. With outer and
    // inner counting the band tuples before and after axis i, the index below steps along axis i
    // while the other axes stay fixed.
    auto w = *band_mass(m[b.raw[i]], b.band_of[i], b.bands[i]);
    std::size_t outer = 1, inner = 1;
    for (std::size_t k = 0; k < i; ++k) outer *= b.bands[k];
    for (std::size_t k = i + 1; k < b.bands.size(); ++k) inner *= b.bands[k];
    double worst = 0.0;
    for (std::size_t o = 0; o < outer; ++o)
        for (std::size_t r = 0; r < inner; ++r) {
            double mean = 0.0;
            for (std::size_t j = 0; j < b.bands[i]; ++j) mean += w[j] * b.values[(o * b.bands[i] + j) * inner + r];
            worst = std::max(worst, std::abs(mean));
        }
    return worst;
}

// Takes each band count as the highest index in its map plus one, so a map has to reach its last
// band. The number of values is not compared with the shape, which lets a test build an
// inconsistent table on purpose.
Banded banded(std::vector<std::size_t> raw, std::vector<std::vector<std::uint32_t>> maps, std::vector<double> values) {
    Banded b;
    std::vector<std::uint32_t> ids;
    for (std::size_t r : raw) ids.push_back(static_cast<std::uint32_t>(r));
    b.u = FeatureSet::from_raw(ids);
    b.raw = std::move(raw);
    for (const auto& m : maps) {
        std::uint32_t top = 0;
        for (auto v : m) top = std::max(top, v);
        b.bands.push_back(top + 1);
    }
    b.band_of = std::move(maps);
    b.values = std::move(values);
    return b;
}

// One row per raw feature, for 4, 3 and 4 cells, each adding up to 1. The cell tuples walked below
// use the same counts.
const Measure kMeasure{{0.1, 0.2, 0.3, 0.4}, {0.25, 0.25, 0.5}, {0.5, 0.125, 0.125, 0.25}};

}  // namespace

TEST(BandingRepurify, BandMassAndRefines) {
    std::vector<double> w{0.25, 0.25, 0.5};
    // Cells 1 and 2 share band 2, so it gets 0.25 + 0.5.
    auto m = *band_mass(w, std::vector<std::uint32_t>{0, 2, 2}, 4);
    EXPECT_EQ(m, (std::vector<double>{0.25, 0.0, 0.75, 0.0}));  // skipped bands stay 0
    EXPECT_EQ(render(band_mass(w, std::vector<std::uint32_t>{0, 4, 1}, 4)),
              "internal bug: banding: band mass index out of range");
    const std::vector<std::uint32_t> fine{0, 1, 2, 3}, coarse{0, 0, 1, 1}, cross{0, 1, 1, 0};
    EXPECT_TRUE(refines(fine, fine));
    EXPECT_TRUE(refines(fine, coarse));
    EXPECT_FALSE(refines(coarse, fine));
    // Cells 0 and 3 share a band in cross but lie in bands 0 and 1 of coarse.
    EXPECT_FALSE(refines(cross, coarse));
    EXPECT_TRUE(refines({}, {}));
}

TEST(BandingRepurify, RegridCopiesValuesAndSplitsMass) {
    Banded src = banded({0}, {{0, 1, 1, 2}}, {1.0, 4.0, 9.0});
    auto g = *regrid(src, {{0, 1, 2, 3}}, {4});
    EXPECT_EQ(g.values, (std::vector<double>{1.0, 4.0, 4.0, 9.0}));
    // Mass of old band 1 (0.4 over cells 1, 2) splits by measure 0.2 : 0.3.
    auto m = *regrid_mass(src, {{0, 1, 2, 3}}, {4}, kMeasure);
    // Values are copied to each finer band, but mass is shared out: 4 * 0.2 / 0.5 = 1.6 and 4 *
    // 0.3 / 0.5 = 2.4, so the total stays 1 + 4 + 9 = 14.
    EXPECT_DOUBLE_EQ(m.values[1], 4.0 * 0.4);
    EXPECT_DOUBLE_EQ(m.values[2], 4.0 * 0.6);
    EXPECT_DOUBLE_EQ(m.values[0] + m.values[1] + m.values[2] + m.values[3], 14.0);
    EXPECT_EQ(render(regrid(src, {{0, 5, 1, 2}}, {4})), "internal bug: banding: regrid map index out of range");
}

TEST(BandingRepurify, FirstOrderTablesMoveTheirMeanIntoTheIntercept) {
    TableMap map;
    map.emplace(FeatureSet{0}, banded({0}, {{0, 1, 1, 2}}, {1.0, 2.0, 4.0}));
    double f0 = 0.5;
    ASSERT_TRUE(repurify(map, f0, kMeasure));
    // Band masses 0.1, 0.5, 0.4: mean 0.1 + 1.0 + 1.6 = 2.7.
    EXPECT_DOUBLE_EQ(f0, 3.2);
    // Below a main there is only the intercept, so no table is added.
    EXPECT_EQ(map.size(), 1u);
    EXPECT_NEAR(worst_axis_mean(map.at(FeatureSet{0}), 0, kMeasure), 0.0, 1e-15);
}

TEST(BandingRepurify, PairWithoutMainsCreatesBothWithTheParentsBands) {
    TableMap map;
    map.emplace(FeatureSet{0, 1}, banded({0, 1}, {{0, 1, 1, 2}, {0, 0, 1}}, {1, 2, 3, 4, 5, 6}));
    double f0 = 0.0;
    ASSERT_TRUE(repurify(map, f0, kMeasure));
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map.at(FeatureSet{0}).band_of[0], (std::vector<std::uint32_t>{0, 1, 1, 2}));
    EXPECT_EQ(map.at(FeatureSet{1}).band_of[0], (std::vector<std::uint32_t>{0, 0, 1}));
    for (const auto& [u, b] : map)
        for (std::size_t i = 0; i < b.raw.size(); ++i) EXPECT_NEAR(worst_axis_mean(b, i, kMeasure), 0.0, 1e-14);
}

TEST(BandingRepurify, CoarserSubTableIsRefinedKeepingItsValues) {
    TableMap map;
    map.emplace(FeatureSet{0, 1}, banded({0, 1}, {{0, 1, 2, 3}, {0, 1, 2}}, std::vector<double>(12, 0.0)));
    map.at(FeatureSet{0, 1}).values[4] = 1.0;  // makes a non-zero piece along axis 1
    // Cells 0 and 3 share a band here while the pair keeps them apart, so the pair's piece can
    // only be added once this table is split, each new band starting from the old 3 or 7.
    map.emplace(FeatureSet{0}, banded({0}, {{0, 1, 1, 0}}, {3.0, 7.0}));
    const TableMap before = map;
    double f0 = 0.0;
    ASSERT_TRUE(repurify(map, f0, kMeasure));
    // {0} gets the piece's finer bands, numbered by first appearance.
    EXPECT_EQ(map.at(FeatureSet{0}).band_of[0], (std::vector<std::uint32_t>{0, 1, 2, 3}));
    for_every_cell_tuple({4, 3, 4}, [&](const std::vector<std::uint32_t>& c) {
        EXPECT_NEAR(map_score(map, f0, c), map_score(before, 0.0, c), 1e-13);
    });
}

TEST(BandingRepurify, KeepsTheScoreOfEveryCellTuple) {
    TableMap map;
    map.emplace(FeatureSet{0, 1, 2}, banded({0, 1, 2}, {{0, 1, 1, 2}, {0, 1, 2}, {0, 1, 1, 1}},
                                            {0.5, -1, 2, 3, 1, -2, 0.25, 4, -3, 1, 1, 2, 5, -1, 0, 2, 3, 1}));
    // On raw 0 the triple joins cells 1 and 2 while this pair joins 0 and 1. Neither map refines
    // the other, so a sum of the two needs bands that split both.
    map.emplace(FeatureSet{0, 2}, banded({0, 2}, {{0, 0, 1, 1}, {0, 1, 2, 3}}, {1, 2, 3, 4, 5, 6, 7, 8}));
    map.emplace(FeatureSet{1}, banded({1}, {{0, 1, 1}}, {2, -2}));
    const TableMap before = map;
    double f0 = 1.5;
    ASSERT_TRUE(repurify(map, f0, kMeasure));
    for_every_cell_tuple({4, 3, 4}, [&](const std::vector<std::uint32_t>& c) {
        EXPECT_NEAR(map_score(map, f0, c), map_score(before, 1.5, c), 1e-12);
    });
    for (const auto& [u, b] : map)
        for (std::size_t i = 0; i < b.raw.size(); ++i) EXPECT_NEAR(worst_axis_mean(b, i, kMeasure), 0.0, 1e-13);
    // A piece whose map on an axis is constant leaves a one-band axis.
    TableMap one;
    one.emplace(FeatureSet{0, 1}, banded({0, 1}, {{0, 0, 0, 0}, {0, 1, 2}}, {1, 2, 3}));
    double g0 = 0.0;
    ASSERT_TRUE(repurify(one, g0, kMeasure));
    EXPECT_EQ(one.at(FeatureSet{0}).bands, (std::vector<std::size_t>{1}));
}

TEST(BandingRepurify, InconsistentTablesFailWithTheirKeyword) {
    TableMap map;
    // The map names three bands but only two values are stored.
    map.emplace(FeatureSet{0}, banded({0}, {{0, 1, 1, 2}}, {1.0, 2.0}));
    double f0 = 0.0;
    EXPECT_EQ(render(repurify(map, f0, kMeasure)), "internal bug: banding: band table shape index out of range");
    TableMap far;
    // The measure has rows for raw 0 to 2 only.
    far.emplace(FeatureSet{7}, banded({7}, {{0}}, {1.0}));
    EXPECT_EQ(render(repurify(far, f0, kMeasure)), "internal bug: banding: measure index out of range");
}

}  // namespace purify_banded_test

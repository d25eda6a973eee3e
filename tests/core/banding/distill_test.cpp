#include <gtest/gtest.h>

#include <limits>

#include "banding_fixture.hpp"
#include "core/banding/distill.hpp"
#include "model_fixture.hpp"

using namespace quorvel;
using namespace quorvel::banding;
using namespace quorvel::testing;

namespace {

const Measure kMeasure{{0.25, 0.25, 0.25, 0.25}, {0.5, 0.5}, {0.5, 0.5}};

struct DistilRows {
    std::vector<std::vector<std::uint32_t>> cells{{1, 1, 2, 3}, {0, 1, 0, 1}, {1, 1, 0, 0}};
    std::vector<double> h{1, 1, 2, 2}, mass{1, 1, 1, 1}, target{1.0, 3.0, 2.0, 6.0};
    BandingRows rows() const {
        return BandingRows{cells, h, mass, target, 1.0, std::numeric_limits<double>::infinity()};
    }
};

TableMap main_map() {
    TableMap m;
    // Raw 0 in bands {0}, {1, 2}, {3}: no row reaches band 0.
    m.emplace(FeatureSet{0}, Banded{{0}, {{0, 1, 1, 2}}, {3}, {0.5, 0.0, 0.0}, FeatureSet{0}});
    return m;
}

}  // namespace

TEST(BandingDistill, NoSweepsChangesNothing) {
    DistilRows d;
    TableMap m = main_map();
    double f0 = 0.25;
    BandingOptions opt;
    opt.distill_sweeps = 0;
    ASSERT_TRUE(distill(m, f0, d.rows(), kMeasure, opt));
    EXPECT_EQ(f0, 0.25);
    EXPECT_EQ(m.at(FeatureSet{0}).values, (std::vector<double>{0.5, 0.0, 0.0}));
}

TEST(BandingDistill, FitsTheRowsAndKeepsEmptyBandsAtTheirAnchor) {
    DistilRows d;
    TableMap m = main_map();
    double f0 = 0.0;
    BandingOptions opt;
    opt.pseudo_mass = 0.0;  // no shrinkage: plain curvature-weighted means
    opt.distill_sweeps = 60;
    ASSERT_TRUE(distill(m, f0, d.rows(), kMeasure, opt));
    const auto& v = m.at(FeatureSet{0}).values;
    EXPECT_EQ(v[0], 0.5);  // no row and no prior mass: unchanged
    // Band 1 rows: targets 1, 3, 2 with h 1, 1, 2 -> mean 2; band 2: 6.
    EXPECT_NEAR(f0 + v[1], 2.0, 1e-9);
    EXPECT_NEAR(f0 + v[2], 6.0, 1e-9);

    // With prior mass an empty band is held exactly at its anchor.
    TableMap p = main_map();
    double g0 = 0.0;
    opt.pseudo_mass = 0.5;
    ASSERT_TRUE(distill(p, g0, d.rows(), kMeasure, opt));
    EXPECT_EQ(p.at(FeatureSet{0}).values[0], 0.5);
}

TEST(BandingDistill, HigherOrdersOnlyMoveTheIntercept) {
    DistilRows d;
    TableMap m;
    m.emplace(FeatureSet{0, 1, 2}, Banded{{0, 1, 2}, {{0, 0, 0, 0}, {0, 0}, {0, 0}}, {1, 1, 1}, {1.0}, FeatureSet{0, 1, 2}});
    double f0 = 0.0;
    BandingOptions opt;
    opt.distill_sweeps = 1;
    ASSERT_TRUE(distill(m, f0, d.rows(), kMeasure, opt));
    // Weighted mean residual: (0 + 2 + 2 + 10) / 6.
    EXPECT_DOUBLE_EQ(f0, 14.0 / 6.0);
    EXPECT_EQ(m.at(FeatureSet{0, 1, 2}).values, (std::vector<double>{1.0}));
}

/*
 * Checks how a column of floats becomes a BorderGrid: ascending cut points that split the finite
 * values into bins, with bin 0 set aside for missing values. The tests drive build_grid end to end
 * through grid_of and wgrid_of, and also feed sorted BinSample lists straight to the subsample,
 * quantile and refill steps. Results that are hard to state by hand are compared with a plain
 * reimplementation or with a second build that must agree exactly. Random columns come from Gen
 * with fixed seeds, so a reported trial number can be reproduced.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <vector>

#include "core/data/grid.hpp"
#include "core/util/rng.hpp"

namespace data_grid_test {

using namespace quorvel;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A failed build is recorded with its rendered error and replaced by a default grid, so the
// calling test runs on instead of dereferencing an error.
BorderGrid grid_of(const std::vector<float>& v, const BinConfig& cfg = {}, std::uint64_t seed = 7,
                   std::uint32_t salt = 0) {
    auto g = build_grid(v, std::nullopt, cfg, seed, salt);
    EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().render());
    return g ? *g : BorderGrid{};
}

// Seed 7 and salt 0 equal the defaults of grid_of, so a weighted and an unweighted build of the
// same column draw from the same random stream.
BorderGrid wgrid_of(const std::vector<float>& v, const std::vector<float>& w, const BinConfig& cfg = {}) {
    auto g = build_grid(v, std::span<const float>(w), cfg, 7, 0);
    EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().render());
    return g ? *g : BorderGrid{};
}

void expect_well_formed(const BorderGrid& g) {
    // k borders cut the finite values into k + 1 bins and the missing bin adds one more, so 253
    // borders mean 255 bins and an empty list means 2.
    EXPECT_EQ(g.n_bins, g.borders.size() + 2);
    EXPECT_EQ(g.missing_bin, 0);
    for (std::size_t i = 0; i < g.borders.size(); ++i) {
        EXPECT_TRUE(std::isfinite(g.borders[i]));
        if (i > 0) {
            // Strictly increasing also rules out a -0.0 and 0.0 pair, since the two compare equal.
            EXPECT_LT(g.borders[i - 1], g.borders[i]);
        }
    }
}

// Small deterministic stream for test data.
struct Gen {
    std::uint64_t s;
    // The state advances before it is mixed, and the unsigned addition wraps by definition, so the
    // stream is the same on each platform.
    std::uint64_t next() { return splitmix64_mix(s += 0x9E3779B97F4A7C15ULL); }
    // The shift keeps 24 bits and the divisor is 2^24, so each result is exact in a float and lies
    // in [0, 1); the largest is 16777215/16777216.
    float unit() { return static_cast<float>(next() >> 40) / 16777216.0f; }
};

// Takes its argument by value so it can sort a copy. The quantile and refill tests rely on the
// ascending order and on each sample having mass 1.
std::vector<BinSample> sorted_unit_samples(std::vector<float> v) {
    std::sort(v.begin(), v.end());
    std::vector<BinSample> s;
    for (float x : v) s.push_back({x, 1.0});
    return s;
}

}  // namespace

TEST(BinConfigTest, ValidationOrderAndMessages) {
    struct Case {
        std::uint8_t max_bin;
        std::uint32_t subsample;
        BorderFamily family;
        const char* message;  // nullptr: valid
    };
    // Several rows break more than one rule to pin the order of the checks: {0, 0,
    // HessianWeighted} must name max_bin, and {254, 0, HessianWeighted} must name the subsample
    // size before the family. 2 and 254 are the inclusive ends of the valid range.
    const Case cases[] = {
        {0, 0, BorderFamily::HessianWeighted, "max_bin must be >= 2, got 0"},
        {1, 200000, BorderFamily::EqualCount, "max_bin must be >= 2, got 1"},
        {255, 0, BorderFamily::EqualCount, "max_bin must be <= 254, got 255"},
        {254, 0, BorderFamily::HessianWeighted, "subsample_for_binning must be > 0"},
        {2, 1, BorderFamily::HessianWeighted,
         "BorderFamily::HessianWeighted is a v1.5 fork (\u00a703.11); v1 supports only EqualCount"},
        {2, 1, BorderFamily::EqualCount, nullptr},
        {254, 200000, BorderFamily::EqualCount, nullptr},
    };
    for (const Case& c : cases) {
        BinConfig cfg;
        cfg.max_bin = c.max_bin;
        cfg.subsample_for_binning = c.subsample;
        cfg.border_family = c.family;
        cfg.min_bin_count = 123456;  // never checked
        const Status s = cfg.validate();
        if (c.message == nullptr) {
            EXPECT_TRUE(s.has_value()) << int(c.max_bin);
        } else {
            ASSERT_FALSE(s.has_value()) << c.message;
            EXPECT_EQ(s.error().kind, ErrorKind::InvalidConfig);
            EXPECT_EQ(s.error().text, c.message);
        }
    }
}

TEST(GridTest, MidpointRule) {
    // The exact midpoint of 1 and one_up is a tie between two neighbouring floats, and ties go to
    // the even mantissa, here 1.0. Between one_up and two_up the even neighbour is two_up, the
    // upper end, which may not be used as a border.
    const float one_up = std::nextafter(1.0f, 2.0f);
    const float two_up = std::nextafter(one_up, 2.0f);
    struct Case {
        float lo, hi, border;
    };
    const Case cases[] = {
        {1.0f, 2.0f, 1.5f},
        {-1.0f, 1.0f, 0.0f},
        {1.0f, one_up, 1.0f},      // midpoint rounds down onto lo
        {one_up, two_up, one_up},  // midpoint rounds up onto hi: lo is used
        {-3.0e38f, 3.0e38f, 0.0f},
        {3.0e38f, 3.4e38f, 3.2e38f},  // computed in f64, no overflow
    };
    for (const Case& c : cases) {
        const float b = midpoint_border(c.lo, c.hi);
        EXPECT_EQ(b, c.border) << c.lo << " " << c.hi;
        // A value equal to a border belongs to its left side, as the walk in refill_literal counts
        // it. So lo <= b < hi is enough to separate the two values even when b equals lo, while b
        // == hi would put both on the same side.
        EXPECT_GE(b, c.lo);
        EXPECT_LT(b, c.hi);
    }
}

TEST(GridTest, ColumnsWithoutUsableValuesGiveNoBorders) {
    // A grid without borders still has two bins: the missing bin 0 and one bin for the finite
    // values.
    const BorderGrid empty{{}, 2, 0};
    EXPECT_EQ(grid_of({}), empty);
    EXPECT_EQ(grid_of({kNaN, kInf, -kInf, kNaN}), empty);
    // Only NaN rows carry weight: the finite rows have no mass.
    EXPECT_EQ(wgrid_of({kNaN, 1.0f, 2.0f, 3.0f}, {1.0f, 0.0f, -0.0f, 0.0f}), empty);
    // A single distinct value (both zeros are one value).
    EXPECT_EQ(grid_of({-0.0f, 0.0f, -0.0f, kNaN}), empty);
}

TEST(GridTest, FewDistinctValuesGetMidpointBorders) {
    const float one_up = std::nextafter(1.0f, 2.0f);
    struct Case {
        std::vector<float> values;
        std::vector<float> borders;
    };
    // Non-finite entries add no distinct value: the first row reduces to 1, 2, 3 and so to borders
    // 1.5 and 2.5. Repeats do not shift a border, and -0.0 with 0.0 counts once.
    const Case cases[] = {
        {{3, 1, 2, 2, 1, kNaN, kInf, 3}, {1.5f, 2.5f}},
        {{1.0f, one_up, 1.0f}, {1.0f}},
        {{-0.0f, 1.0f, 0.0f, -kInf}, {0.5f}},
        {{-1.0f, -0.0f, 0.0f}, {-0.5f}},
    };
    for (const Case& c : cases) {
        const BorderGrid g = grid_of(c.values);
        EXPECT_EQ(g.borders, c.borders);
        expect_well_formed(g);
    }
    // Exactly max_bin distinct values still take the midpoint path.
    BinConfig cfg;
    cfg.max_bin = 4;
    // Four distinct values need three borders, which is max_bin - 1. The five ones would pull
    // quantile borders towards 1, so the even midpoints show which path was taken.
    EXPECT_EQ(grid_of({4, 3, 2, 1, 1, 1, 1, 1}, cfg).borders, (std::vector<float>{1.5f, 2.5f, 3.5f}));
}

TEST(GridTest, ManyDistinctValuesGetQuantileBorders) {
    std::vector<float> v(300);
    std::iota(v.begin(), v.end(), 0.0f);
    // Descending input shows that the build does its own sorting.
    std::reverse(v.begin(), v.end());
    const BorderGrid g = grid_of(v);
    expect_well_formed(g);
    ASSERT_EQ(g.borders.size(), 253u);
    // 254 bins for finite values plus the missing bin.
    EXPECT_EQ(g.n_bins, 255);
    // 300 values in 254 bins: each bin holds one or two values, and border
    // k sits at the k/254 quantile to within one value.
    for (std::size_t k = 0; k < g.borders.size(); ++k)
        EXPECT_NEAR(g.borders[k], (k + 1) * 300.0 / 254.0, 1.5) << k;
}

TEST(GridTest, QuantileBordersUseMidpointOnExactHits) {
    // Targets 2 of 4: cum[1] hits it exactly, so the border goes between
    // values 1 and 2. Three values: target 1.5 is no hit, border = value[1].
    auto four = quantile_borders(sorted_unit_samples({1, 2, 3, 4}), 2);
    ASSERT_TRUE(four.has_value());
    EXPECT_EQ(*four, std::vector<float>{2.5f});
    auto three = quantile_borders(sorted_unit_samples({1, 2, 3}), 2);
    ASSERT_TRUE(three.has_value());
    EXPECT_EQ(*three, std::vector<float>{2.0f});

    // An empty list and a list whose weights are 0.0 and -0.0 both total zero, so no quantile
    // target can be formed and the same error is expected for both.
    for (const std::vector<BinSample>& bad :
         {std::vector<BinSample>{}, std::vector<BinSample>{{1.0f, 0.0}, {2.0f, -0.0}}}) {
        auto r = quantile_borders(bad, 254);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
        EXPECT_EQ(r.error().text, "non-positive total weight in binning subsample");
    }
}

TEST(GridTest, RefillSplitsHeaviestBinsAtWeightedMedians) {
    // Ten zeros then 1..5: quantiles give {0, 2}; refill splits the heavier
    // of the two splittable bins ({3,4,5}, mass 3) at its median.
    BinConfig cfg;
    cfg.max_bin = 4;
    const std::vector<float> v = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5};
    // The total is 15, so the targets are 3.75, 7.5 and 11.25; the first two land on 0 and the
    // third on 2. The zeros weigh 10 but hold a single value and cannot be split. In {3, 4, 5}
    // half the mass is 1.5, the cut falls before 5, and the border is the midpoint of 4 and 5.
    EXPECT_EQ(grid_of(v, cfg).borders, (std::vector<float>{0.0f, 2.0f, 4.5f}));

    // Most rows share one value: quantiles collapse onto it, the refill
    // still brings the grid to max_bin - 1 borders.
    std::vector<float> heavy(5000, 7.0f);
    // Adds 400 distinct values from 0 to 99.75, with 7 among them, which is more than 254 and so
    // rules out the midpoint path.
    for (int i = 0; i < 400; ++i) heavy.push_back(static_cast<float>(i) * 0.25f);
    const BorderGrid g = grid_of(heavy);
    expect_well_formed(g);
    EXPECT_EQ(g.borders.size(), 253u);

    // Nothing left to split: a refill stops short of its target.
    auto r = refill_borders({1.5f}, sorted_unit_samples({1, 1, 2, 2}), 254);
    ASSERT_TRUE(r.has_value());
    // Border 1.5 leaves {1, 1} and {2, 2}, each a single value, so one border remains although 253
    // were asked for.
    EXPECT_EQ(*r, std::vector<float>{1.5f});
}

namespace {

// The refill step written out literally (prefix table, linear snap walk),
// to check the binary-search form against.
std::vector<float> refill_literal(std::vector<float> borders, const std::vector<BinSample>& s, unsigned max_bin) {
    // Takes samples in ascending order of value. Each pass picks the heaviest segment that can be
    // split, finds its weighted median, snaps that to the nearest change of value and adds a
    // border there.
    const std::size_t target = max_bin - 1, n = s.size();
    if (borders.size() >= target || n <= 1) return borders;
    // cum[i] is the mass of the first i samples, so the half-open segment [a, e) weighs cum[e] -
    // cum[a].
    std::vector<double> cum(n + 1, 0.0);
    for (std::size_t i = 0; i < n; ++i) cum[i + 1] = cum[i] + s[i].weight;
    std::vector<std::size_t> cuts{0};
    for (float b : borders) {
        // c counts the samples at or below b, which makes it the index where the right side
        // starts. A border below the data gives 0 and one at or above the largest value gives n;
        // both duplicate an end cut and vanish in the unique step.
        std::size_t c = 0;
        while (c < n && s[c].value <= b) ++c;
        cuts.push_back(c);
    }
    cuts.push_back(n);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::vector<std::pair<std::size_t, std::size_t>> segs;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) segs.push_back({cuts[i], cuts[i + 1]});
    while (borders.size() < target) {
        int best = -1;
        double best_mass = 0;
        for (std::size_t i = 0; i < segs.size(); ++i) {
            auto [a, e] = segs[i];
            // The samples are sorted, so equal first and last values mean the whole segment is one
            // value. Skipping these also guarantees that the snap walk below finds a change of
            // value and ends.
            if (e - a < 2 || s[a].value == s[e - 1].value) continue;
            double mass = cum[e] - cum[a];
            // The strict comparison leaves ties with the leftmost segment. Testing best < 0 first
            // lets a segment of zero mass be chosen when nothing heavier can be split.
            if (best < 0 || mass > best_mass) best = static_cast<int>(i), best_mass = mass;
        }
        if (best < 0) break;
        auto [a, e] = segs[best];
        // Used when no earlier index reaches half the mass, as when the last sample holds most of
        // it. k stays within a + 1 to e - 1, so s[k - 1] is still inside the segment.
        std::size_t k = e - 1;
        for (std::size_t i = a + 1; i + 2 <= e; ++i)
            if (cum[i] >= cum[a] + 0.5 * best_mass) {
                k = i;
                break;
            }
        std::size_t h = 0;
        // Looks outwards from k, trying the right side first, so at equal distance the right
        // boundary wins. For 1, 1, 1, 2 with unit weights, k is 2; distance 0 finds no change,
        // distance 1 finds index 3, and the border becomes 1.5. The test k >= l keeps the unsigned
        // subtraction from wrapping.
        for (std::size_t l = 0;; ++l) {
            if (k + l < e && s[k + l].value != s[k + l - 1].value) {
                h = k + l;
                break;
            }
            if (k >= l && k - l > a && s[k - l].value != s[k - l - 1].value) {
                h = k - l;
                break;
            }
        }
        borders.push_back(midpoint_border(s[h - 1].value, s[h].value));
        // a and e are copies, so overwriting the entry leaves e intact for the insertion. Placing
        // the right part directly after the left keeps segs in sample order, on which the leftmost
        // tie rule depends.
        segs[best] = {a, h};
        segs.insert(segs.begin() + best + 1, {h, e});
    }
    // Borders were appended in the order the segments were split, not by value.
    std::sort(borders.begin(), borders.end());
    return borders;
}

}  // namespace

TEST(GridTest, RefillMatchesTheLiteralWalkOnTiedData) {
    Gen gen{11};
    for (int trial = 0; trial < 40; ++trial) {
        const std::size_t n = 20 + gen.next() % 600;
        const unsigned levels = 2 + static_cast<unsigned>(gen.next() % 40);
        std::vector<BinSample> s;
        for (std::size_t i = 0; i < n; ++i) {
            // Runs of ties of very different lengths, weights with zeros.
            const float v = static_cast<float>(gen.next() % levels) * ((gen.next() % 5 == 0) ? 1.0f : 0.5f);
            // About a quarter of the samples weigh nothing and the others 1, 2 or 3. Sums of such
            // small whole numbers are exact in a double, so a mismatch cannot come from rounding
            // in the prefix sums.
            const double w = (gen.next() % 4 == 0) ? 0.0 : static_cast<double>(1 + gen.next() % 3);
            s.push_back({v, w});
        }
        std::sort(s.begin(), s.end(),
                  [](auto& x, auto& y) { return x.value < y.value || (x.value == y.value && x.weight < y.weight); });
        const unsigned max_bin = 2 + static_cast<unsigned>(gen.next() % 30);
        std::vector<float> start;
        // About half the trials start from a border equal to a sample value, which tests that ties
        // with a border go left; the others start with no borders.
        if (gen.next() % 2) start.push_back(s[n / 2].value);
        auto got = refill_borders(start, s, static_cast<std::uint8_t>(max_bin));
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, refill_literal(start, s, max_bin)) << "trial " << trial;
    }
}

TEST(GridTest, CollapseKeepsBinsOfAtLeastMinCount) {
    std::vector<float> v(10);
    std::iota(v.begin(), v.end(), 1.0f);
    BinConfig cfg;
    cfg.min_bin_count = 3;
    // The ten rows fall into bins of 3, 3 and 4. A further border at 9.5 would leave the value 10
    // alone in its bin.
    EXPECT_EQ(grid_of(v, cfg).borders, (std::vector<float>{3.5f, 6.5f}));
    // Zero-weight rows still count as rows.
    EXPECT_EQ(wgrid_of(v, {1, 0, 0, 1, 0, 0, 1, 0, 0, 1}, cfg).borders, (std::vector<float>{3.5f, 6.5f}));
    // No bin can hold 11 of 10 rows, so every border has to go.
    cfg.min_bin_count = 11;
    const BorderGrid g = grid_of(v, cfg);
    EXPECT_TRUE(g.borders.empty());
    EXPECT_EQ(g.n_bins, 2);
}

TEST(GridTest, WeightChecks) {
    const std::vector<float> v = {1, 2, 3};
    struct Case {
        std::vector<float> w;
        ErrorKind kind;
        const char* message;
    };
    // One message covers a negative, NaN or infinite weight as well as a zero total.
    const char* mass = "sample weights must be finite, nonnegative, and have positive total mass";
    const Case cases[] = {
        {{1, 1}, ErrorKind::ShapeMismatch, "weight len 2 != column len 3"},
        {{0, 0, 0}, ErrorKind::InvalidInput, mass},
        {{-0.0f, 0, -0.0f}, ErrorKind::InvalidInput, mass},
        {{1, -1, 1}, ErrorKind::InvalidInput, mass},
        {{1, kNaN, 1}, ErrorKind::InvalidInput, mass},
        {{1, kInf, 1}, ErrorKind::InvalidInput, mass},
    };
    for (const Case& c : cases) {
        // Calls build_grid directly because wgrid_of treats an error as a test failure.
        auto g = build_grid(v, std::span<const float>(c.w), BinConfig{}, 1, 0);
        ASSERT_FALSE(g.has_value()) << c.message;
        EXPECT_EQ(g.error().kind, c.kind);
        EXPECT_EQ(g.error().text, c.message);
    }
    // -0.0 passes the check but carries no mass.
    EXPECT_EQ(wgrid_of(v, {-0.0f, 1.0f, 1.0f}).borders, (std::vector<float>{1.5f, 2.5f}));
    // An empty column fails with weights, not without.
    const std::vector<float> none;
    auto e = build_grid(none, std::span<const float>(none), BinConfig{}, 1, 0);
    ASSERT_FALSE(e.has_value());
    // No rows means no positive mass, so the weight check rejects a column that the unweighted
    // build accepts with an empty grid.
    EXPECT_EQ(e.error().text, mass);
    // The configuration is checked first.
    BinConfig bad;
    bad.max_bin = 1;
    // These weights are also too short, so the max_bin message proves that the configuration is
    // looked at before the lengths.
    auto b = build_grid(v, std::span<const float>(cases[0].w), bad, 1, 0);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().text, "max_bin must be >= 2, got 1");
}

TEST(GridTest, UnitWeightsMatchTheUnweightedBuild) {
    // The unweighted build keeps no weight table; it must agree exactly with
    // an explicit weight of 1.0 on every path (midpoints, whole-list and
    // subsampled quantiles, refill, collapse).
    Gen gen{5};
    for (int trial = 0; trial < 24; ++trial) {
        const std::size_t n = 50 + gen.next() % 5000;
        const std::uint64_t levels = trial % 3 == 0 ? 100 : 1 + gen.next() % 100000;
        std::vector<float> v(n);
        for (float& x : v) {
            const std::uint64_t r = gen.next();
            // Mixes in NaN and negative infinity, and shifts the finite values by 300 so that
            // columns with enough levels have both signs.
            x = r % 17 == 0 ? kNaN : (r % 29 == 0 ? -kInf : static_cast<float>(r % levels) - 300.0f);
        }
        BinConfig cfg;
        // Covers the whole valid range, 2 to 254.
        cfg.max_bin = static_cast<std::uint8_t>(2 + gen.next() % 253);
        // The limit of 200000 exceeds the longest column here, 5049 rows, so even trials use the
        // full list. Collapse is switched on for trials 3, 7, 11 and so on, all of which are odd
        // and so run with the limit of 200.
        cfg.subsample_for_binning = trial % 2 ? 200 : 200000;
        cfg.min_bin_count = trial % 4 == 3 ? 7 : 0;
        const std::vector<float> ones(n, 1.0f);
        // The trial number is the salt, and both builds must get the same seed and salt or their
        // subsamples would differ.
        const BorderGrid a = grid_of(v, cfg, 99, trial);
        auto b = build_grid(v, std::span<const float>(ones), cfg, 99, trial);
        ASSERT_TRUE(b.has_value());
        EXPECT_EQ(a, *b) << "trial " << trial;
        expect_well_formed(a);
        EXPECT_LE(a.borders.size(), cfg.max_bin - 1u);
    }
}

TEST(GridTest, SubsampleIsAUniformDrawThatStaysSorted) {
    // The partial Fisher-Yates draw written out over a dense position list.
    auto dense = [](std::size_t n, std::size_t k, std::uint64_t seed, std::uint32_t salt) {
        std::vector<std::size_t> pos(n);
        std::iota(pos.begin(), pos.end(), 0);
        Pcg64 rng = qm_rng(seed, 0, 1, salt);
        // Step j swaps a random pick from the positions not yet taken into slot j, so the first k
        // slots end up as a draw without repeats. At j = n - 1 the modulus is 1, which still works
        // when k equals n.
        for (std::size_t j = 0; j < k; ++j) std::swap(pos[j], pos[j + rng.next_u64() % (n - j)]);
        pos.resize(k);
        std::sort(pos.begin(), pos.end());
        return pos;
    };
    std::vector<BinSample> s;
    // Values come in ties of three, and the weights 1 to 7 differ within each tie, so the
    // comparison can tell which of the tied samples was drawn.
    for (int i = 0; i < 3000; ++i) s.push_back({static_cast<float>(i / 3), 1.0 + i % 7});
    struct Draw {
        std::size_t k;
        std::uint64_t seed;
        std::uint32_t salt;
    };
    // The first two draws differ in salt alone, 2999 leaves out one sample, and 5000 asks for more
    // than the 3000 there are, where the full list must come back.
    const Draw draws[] = {{100, 1, 0}, {100, 1, 1}, {1500, 42, 9}, {2999, 3, 4}, {5000, 3, 4}};
    for (auto [k, seed, salt] : draws) {
        auto got = subsample_sorted(s, k, seed, salt);
        ASSERT_TRUE(got.has_value());
        const auto pos = dense(s.size(), std::min(k, s.size()), seed, salt);
        ASSERT_EQ(got->size(), pos.size());
        for (std::size_t i = 0; i < pos.size(); ++i) {
            EXPECT_EQ((*got)[i].value, s[pos[i]].value);
            EXPECT_EQ((*got)[i].weight, s[pos[i]].weight);  // weights unscaled
        }
    }
}

TEST(GridTest, SubsampledGridsDependOnSeedAndSaltOnly) {
    Gen gen{3};
    std::vector<float> v(20000);
    for (float& x : v) x = gen.unit() * 1000.0f;
    BinConfig cfg;
    cfg.subsample_for_binning = 1000;
    const BorderGrid a = grid_of(v, cfg, 17, 4);
    EXPECT_EQ(grid_of(v, cfg, 17, 4), a);
    EXPECT_NE(grid_of(v, cfg, 17, 5), a);
    EXPECT_NE(grid_of(v, cfg, 18, 4), a);
    expect_well_formed(a);
    EXPECT_EQ(a.borders.size(), 253u);
    // Without subsampling the salt plays no part.
    cfg.subsample_for_binning = 20000;
    // The limit now equals the row count, so nothing is drawn.
    EXPECT_EQ(grid_of(v, cfg, 17, 4), grid_of(v, cfg, 17, 5));
}

TEST(GridTest, GridsDoNotDependOnRowOrder) {
    // Samples are ordered by value and then by weight, so any permutation of
    // the rows (with their weights) gives the same grid, through the
    // subsample draw and the refill medians that see the order of ties.
    Gen gen{21};
    for (int trial = 0; trial < 12; ++trial) {
        const std::size_t n = 500 + gen.next() % 3000;
        std::vector<float> v(n), w(n);
        for (std::size_t i = 0; i < n; ++i) {
            v[i] = static_cast<float>(gen.next() % (trial % 2 ? 40 : 2000)) * 0.5f;
            // Weights are multiples of a quarter, so their sums are exact and the order of
            // addition cannot change a result.
            w[i] = static_cast<float>(gen.next() % 5) * 0.25f;
        }
        // Guarantees positive total mass, without which the build would fail.
        w[0] = 1.0f;
        BinConfig cfg;
        cfg.max_bin = static_cast<std::uint8_t>(8 + gen.next() % 200);
        // 300 is below the shortest column of 500 rows, while 100000 is above the longest.
        cfg.subsample_for_binning = trial % 3 == 0 ? 100000 : 300;
        std::vector<std::size_t> perm(n);
        std::iota(perm.begin(), perm.end(), 0);
        for (std::size_t i = n - 1; i > 0; --i) std::swap(perm[i], perm[gen.next() % (i + 1)]);
        std::vector<float> pv(n), pw(n);
        // Values and weights move by the same permutation, so each row keeps its own weight.
        for (std::size_t i = 0; i < n; ++i) pv[i] = v[perm[i]], pw[i] = w[perm[i]];
        EXPECT_EQ(wgrid_of(v, w, cfg), wgrid_of(pv, pw, cfg)) << "trial " << trial;
    }
}

TEST(GridTest, SignedZerosAreOneValue) {
    std::vector<float> z;
    // Yields 1000 each of -0.0 and 0.0, and 1000 distinct negatives from -2 to -2999. Zeros are
    // two thirds of the finite rows, so many quantile targets land on zero and the refill has to
    // supply the remaining borders.
    for (int i = 0; i < 3000; ++i) z.push_back(i % 3 == 0 ? -0.0f : (i % 3 == 1 ? 0.0f : -static_cast<float>(i)));
    z.push_back(kNaN);
    const BorderGrid g = grid_of(z);
    expect_well_formed(g);  // no -0.0/+0.0 pair of borders
    EXPECT_EQ(g.borders.size(), 253u);
    EXPECT_LE(std::count_if(g.borders.begin(), g.borders.end(), [](float b) { return b == 0.0f; }), 1);
}

TEST(GridTest, UnitWeightsMatchTheUnweightedBuildOnLargeColumns) {
    // Columns long enough to be sorted in several chunks by every thread,
    // with values packed into few buckets (more than 64K values sharing
    // the high half of their keys, many of them distinct), constant runs,
    // signed zeros and non-finite values: the unweighted sort must list
    // exactly what the pair sort of the weighted build lists.
    Gen gen{17};
    const std::size_t n = 300000;
    const float one = 1.0f;
    // Positive floats are ordered like their bit patterns, so adding small integers to these bits
    // walks through consecutive floats from 1.0 upwards.
    const std::uint32_t one_bits = std::bit_cast<std::uint32_t>(one);
    for (int shape = 0; shape < 4; ++shape) {
        std::vector<float> v(n);
        for (float& x : v) {
            const std::uint64_t r = gen.next();
            // Shape 0 packs its values into adjacent floats that share the high 16 bits, shape 1
            // has twelve levels and NaN, and shape 2 mixes both zeros and infinity into a wide
            // range. In shape 3 the bit offsets pass 65536 and so cross into a second high half,
            // next to negative whole numbers.
            switch (shape) {
                case 0: x = std::bit_cast<float>(one_bits + static_cast<std::uint32_t>(r % 60000)); break;
                case 1: x = r % 5 == 0 ? kNaN : static_cast<float>(r % 12); break;
                case 2: x = r % 7 == 0 ? (r % 2 ? -0.0f : 0.0f) : (r % 11 == 0 ? kInf : static_cast<float>(r % 1000003) * 1e-3f - 500.0f); break;
                default: x = r % 3 == 0 ? std::bit_cast<float>(one_bits + static_cast<std::uint32_t>(r % 90000)) : -static_cast<float>(r % 977); break;
            }
        }
        // Each column is built without and with a minimum bin count, so the collapse step is
        // compared as well.
        for (std::uint32_t min_count : {0u, 50u}) {
            BinConfig cfg;
            cfg.min_bin_count = min_count;
            const std::vector<float> ones(n, 1.0f);
            const BorderGrid a = grid_of(v, cfg, 3, static_cast<std::uint32_t>(shape));
            auto b = build_grid(v, std::span<const float>(ones), cfg, 3, static_cast<std::uint32_t>(shape));
            ASSERT_TRUE(b.has_value());
            EXPECT_EQ(a, *b) << "shape " << shape << " min_count " << min_count;
            expect_well_formed(a);
        }
    }
}

}  // namespace data_grid_test

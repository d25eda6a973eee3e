/*
 * Checks how a TableBank turns effect variances into shares, measures variances from rows and
 * splits a row's effects among features. The share tests set variances by hand, while the joint
 * tests call measure_joint_variance first, since sobol is empty under the joint measure until that
 * has run. The slow reference two_pass evaluates each effect row by row, and the measured numbers
 * must agree with it. Other tests demand identical bits across thread counts and after zero-mass
 * rows are removed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <tbb/task_arena.h>

#include "core/tables/bank.hpp"
#include "tables_fixture.hpp"

namespace quorvel {
namespace tables_variance_shares_test {

using testing::make_tables_fixture;
using testing::random_matrix;

// No axes or values are filled in: the share tests need nothing beyond the feature set and a
// stored variance.
EffectTable effect(std::vector<std::uint32_t> raws, double variance) {
    EffectTable t;
    t.u = FeatureSet::from_raw(raws);
    t.variance = variance;
    return t;
}

std::vector<std::vector<std::uint32_t>> supports(const std::vector<std::pair<FeatureSet, double>>& s) {
    std::vector<std::vector<std::uint32_t>> out;
    for (const auto& [u, share] : s) out.push_back(u.raw_ids());
    return out;
}

TEST(Sobol, SharesAreVarianceOverTotalLargestFirst) {
    TableBank b;
    // The total is 4, so the shares are 3/4 and 1/4. Both are exact in binary, which is why plain
    // equality works here.
    b.tables = {effect({0}, 1.0), effect({1}, 3.0)};
    auto s = b.sobol();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].first, FeatureSet({1}));
    EXPECT_EQ(s[0].second, 0.75);
    EXPECT_EQ(s[1].second, 0.25);
}

TEST(Sobol, TiesAndAllZeroFollowFeatureSetOrder) {
    TableBank b;
    // The two effects at 2.0 tie, and {0, 2} sorts before {1} because the sets compare by their
    // first differing id. The input order is the reverse, so keeping insertion order would fail.
    b.tables = {effect({1}, 2.0), effect({0, 2}, 2.0), effect({3}, 1.0)};
    using V = std::vector<std::vector<std::uint32_t>>;
    EXPECT_EQ(supports(b.sobol()), (V{{0, 2}, {1}, {3}}));
    // With a total of zero, dividing would give NaN; the expected shares are 0.0, and the whole
    // list is then one tie.
    for (auto& t : b.tables) t.variance = 0.0;
    auto s = b.sobol();
    EXPECT_EQ(supports(s), (V{{0, 2}, {1}, {3}}));
    for (const auto& p : s) EXPECT_EQ(p.second, 0.0);
}

TEST(Sobol, FactoredEffectsCountInTheTotal) {
    TableBank b;
    b.tables = {effect({0}, 1.0)};
    FactoredEffect f;
    f.u = FeatureSet({0, 1, 2});
    f.variance = 3.0;
    b.factored.push_back(f);
    auto s = b.sobol();
    // The total is 1 + 3 = 4, so the factored effect leads with 3/4. Leaving it out of the total
    // would give the single table a share of 1.
    EXPECT_EQ(s[0].first, f.u);
    EXPECT_EQ(s[0].second, 0.75);
}

TEST(JointVariance, JointMeasureUsesMeasuredVariance) {
    auto fx = make_tables_fixture();
    fx.bank.w = RefMeasure::joint();
    EXPECT_TRUE(fx.bank.sobol().empty());
    auto m = random_matrix(fx, 3000, 5);
    ASSERT_TRUE(fx.bank.measure_joint_variance(CatEncoderStore{}, m));
    ASSERT_TRUE(fx.bank.joint_variance);
    auto s = fx.bank.sobol();
    ASSERT_EQ(s.size(), fx.bank.tables.size() + fx.bank.factored.size());
    for (const auto& [u, share] : s) {
        // The sentinel -1 stays if no effect has this feature set, and then the comparison would
        // need a negative share.
        double v = -1;
        for (const auto& t : fx.bank.tables)
            if (t.u == u) v = t.variance;
        for (const auto& f : fx.bank.factored)
            if (f.u == u) v = f.variance;
        // The divisor is the variance of the summed effects, not the sum of their variances, so
        // correlated effects can make the shares add up to something other than 1.
        EXPECT_EQ(share, v / *fx.bank.joint_variance);
    }
}

// Two-pass weighted population variance of every effect and of their sum.
std::vector<double> two_pass(const TableBank& bank, const BinnedMatrix& m, const std::vector<float>& mass) {
    auto maps = *build_cell_maps_for(bank.merged_grids, CatEncoderStore{}, m.grids, m.provenance);
    // Slots hold the tables in bank order, then the factored effects, then one last slot for the
    // row's sum. The callers walk the result in that same order.
    const std::size_t slots = bank.tables.size() + bank.factored.size() + 1;
    std::vector<std::vector<double>> x(m.n_rows, std::vector<double>(slots));
    std::vector<std::uint32_t> cells(maps.size());
    for (std::size_t r = 0; r < m.n_rows; ++r) {
        EXPECT_TRUE(fill_row_cells(m.data, maps, r, cells));
        double sum = 0;
        std::size_t s = 0;
        for (const auto& t : bank.tables) sum += (x[r][s++] = *t.eval(cells));
        for (const auto& f : bank.factored) sum += (x[r][s++] = *f.eval(cells));
        x[r][s] = sum;
    }
    std::vector<double> out(slots);
    double w = 0;
    for (float v : mass) w += v;
    // The mean must be complete before the squared distances are summed, hence two passes over the
    // rows. The total mass must be positive, because both passes divide by it.
    for (std::size_t s = 0; s < slots; ++s) {
        double mean = 0, sq = 0;
        for (std::size_t r = 0; r < m.n_rows; ++r) mean += mass[r] * x[r][s];
        mean /= w;
        for (std::size_t r = 0; r < m.n_rows; ++r) sq += mass[r] * (x[r][s] - mean) * (x[r][s] - mean);
        out[s] = sq / w;
    }
    return out;
}

TEST(JointVariance, MatchesTwoPassAndIgnoresZeroMassRows) {
    auto fx = make_tables_fixture();
    auto m = random_matrix(fx, 5000, 9);
    std::vector<float> mass(m.n_rows);
    testing::Draws d{3};
    // About a quarter of the rows get zero mass, written as 0.0 on odd rows and -0.0 on even ones
    // so that both signs are covered. The rest get 0 to 2 in steps of 0.25, which can also be
    // zero.
    for (std::size_t r = 0; r < mass.size(); ++r) mass[r] = d.below(4) == 0 ? (r % 2 ? 0.0f : -0.0f) : 0.25f * d.below(9);
    TableBank a = fx.bank;
    ASSERT_TRUE(a.measure_joint_variance(CatEncoderStore{}, m, mass));
    auto ref = two_pass(fx.bank, m, mass);
    // The index carries on from the tables to the factored effects and ends on the slot of the
    // sum, which is the joint variance.
    std::size_t s = 0;
    for (const auto& t : a.tables) EXPECT_NEAR(t.variance, ref[s++], 1e-9);
    for (const auto& f : a.factored) EXPECT_NEAR(f.variance, ref[s++], 1e-9);
    EXPECT_NEAR(*a.joint_variance, ref[s], 1e-9);

    // The same rows without the zero-mass ones give the same bits.
    BinnedMatrix kept = m;
    std::vector<float> kept_mass;
    for (auto& col : kept.data) col.clear();
    for (std::size_t r = 0; r < m.n_rows; ++r) {
        // Negative zero compares equal to 0.0f, so both kinds of zero row are dropped.
        if (mass[r] == 0.0f) continue;
        kept_mass.push_back(mass[r]);
        for (std::size_t c = 0; c < m.data.size(); ++c) kept.data[c].push_back(m.data[c][r]);
    }
    // The row count must follow the shortened columns, because the mass length is checked against
    // it.
    kept.n_rows = static_cast<std::uint32_t>(kept_mass.size());
    TableBank b = fx.bank;
    ASSERT_TRUE(b.measure_joint_variance(CatEncoderStore{}, kept, kept_mass));
    // Equality is exact here, unlike the 1e-9 tolerance above: rows without mass may not even
    // alter the rounding of the sums.
    for (std::size_t t = 0; t < a.tables.size(); ++t) EXPECT_EQ(a.tables[t].variance, b.tables[t].variance);
    EXPECT_EQ(*a.joint_variance, *b.joint_variance);
}

TEST(JointVariance, BitIdenticalAcrossThreadCounts) {
    auto fx = make_tables_fixture();
    auto m = random_matrix(fx, 20000, 4);
    // Each run measures a fresh copy of the bank inside an arena limited to the given number of
    // threads, so neither run sees the other's results.
    auto run = [&](int threads) {
        TableBank b = fx.bank;
        tbb::task_arena arena(threads);
        arena.execute([&] { EXPECT_TRUE(b.measure_joint_variance(CatEncoderStore{}, m)); });
        std::vector<double> v;
        for (const auto& t : b.tables) v.push_back(t.variance);
        for (const auto& f : b.factored) v.push_back(f.variance);
        v.push_back(*b.joint_variance);
        return v;
    };
    auto one = run(1), eight = run(8);
    ASSERT_EQ(one.size(), eight.size());
    // Comparing bytes is stricter than ==, since it also tells 0.0 from -0.0. The sizes are
    // asserted equal first because memcmp reads the same length from both vectors.
    EXPECT_EQ(0, std::memcmp(one.data(), eight.data(), one.size() * sizeof(double)));
}

TEST(JointVariance, RefusesBadMassAndLeavesBankUnchanged) {
    auto fx = make_tables_fixture();
    auto m = random_matrix(fx, 2, 1);
    struct Case {
        std::vector<float> mass;
        const char* text;
    };
    // The masses {1, -1} also add up to zero, but the error names the bad row, so rows are checked
    // before the total.
    const Case cases[] = {
        {{0.0f, 0.0f}, "invalid input: joint variance needs positive finite row mass"},
        {{1.0f, -1.0f}, "invalid input: joint variance mass row 1 must be finite and >= 0, got -1"},
        {{1.0f}, "shape mismatch: joint variance mass len 1 != n_rows 2"},
    };
    for (const Case& c : cases) {
        TableBank b = fx.bank;
        auto r = b.measure_joint_variance(CatEncoderStore{}, m, c.mass);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().render(), c.text);
        EXPECT_EQ(b.tables, fx.bank.tables);
        EXPECT_FALSE(b.joint_variance);
    }
    // With no rows and no mass argument the total is zero as well, so the same error is expected
    // as for all-zero mass.
    auto empty = random_matrix(fx, 0, 1);
    TableBank b = fx.bank;
    EXPECT_EQ(b.measure_joint_variance(CatEncoderStore{}, empty).error().render(),
              "invalid input: joint variance needs positive finite row mass");
}

TEST(Shap, SplitsEachEffectEquallyAmongItsFeatures) {
    TableBank b;
    // The result of shap has one entry per merged grid, so five grids give the five entries
    // compared below.
    b.merged_grids.resize(5);
    b.f0 = 2.0;
    EffectTable pair;
    pair.u = FeatureSet({1, 4});
    for (std::uint32_t r : {1u, 4u}) {
        AxisId a;
        a.raw = FeatureId{r};
        pair.axes.push_back(a);
    }
    pair.values = *Tensor::from_vec(std::vector<std::uint64_t>{2, 2}, {0.0, 0.0, 0.0, 0.6});
    b.tables.push_back(pair);
    // Cells are indexed by raw feature. Features 1 and 4 are both in cell 1, which is flat index 1
    // * 2 + 1 = 3 with value 0.6, and each of the two gets half.
    std::vector<std::uint32_t> x = {0, 1, 0, 0, 1};
    auto phi = b.shap(x);
    ASSERT_TRUE(phi);
    EXPECT_EQ(*phi, (std::vector<double>{0.0, 0.3, 0.0, 0.0, 0.3}));

    // The full fixture: phi sums to the row's score minus f0.
    auto fx = make_tables_fixture();
    std::vector<std::uint32_t> cells = {1, 1, 2, 3, 4};
    auto p = fx.bank.shap(cells);
    ASSERT_TRUE(p);
    double sum = 0;
    for (double v : *p) sum += v;
    EXPECT_NEAR(sum + fx.bank.f0, *fx.bank.score_cells(cells), 1e-12);

    // Three grids leave room for raw indices 0 to 2. Feature 1 still fits but feature 4 does not,
    // and this must come back as an error instead of a write past the end.
    b.merged_grids.resize(3);
    EXPECT_EQ(b.shap(x).error().render(), "internal bug: shap raw index escaped phi");
}

}  // namespace tables_variance_shares_test
}  // namespace quorvel

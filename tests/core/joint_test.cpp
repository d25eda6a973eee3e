/*
 * Checks how rejoint turns a bank of main effects and pairs into one under the joint measure, and
 * how its linear solver behaves. Small banks built by hand go through rejoint, and the result is
 * compared with the input bank cell by cell, against means worked out from the support, or against
 * exact error texts.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/joint.hpp"

namespace joint_test {

using namespace quorvel;

namespace {

// Builds a table whose flat lists have the last axis moving fastest. Each axis needs at least 2
// cells, as the unsigned cells - 2 would wrap below that; an axis of exactly 2 cells has no
// borders.
EffectTable table(FeatureSet u, std::vector<std::uint32_t> cells, std::vector<double> values,
                  std::vector<double> support) {
    EffectTable t;
    t.u = std::move(u);
    std::vector<std::uint64_t> shape;
    for (std::size_t k = 0; k < cells.size(); ++k) {
        AxisId a;
        a.raw = t.u[k];
        a.cells = cells[k];
        a.borders.assign(cells[k] - 2, 0.0f);
        for (std::size_t b = 0; b < a.borders.size(); ++b) a.borders[b] = static_cast<float>(b);
        t.axes.push_back(a);
        shape.push_back(cells[k]);
    }
    t.values = *Tensor::from_vec(shape, std::move(values));
    t.support = *Tensor::from_vec(shape, std::move(support));
    return t;
}

// Main effects on raws 0 (3 cells), 1 (3 cells) and 2 (2 cells), pairs
// [0, 1] and [1, 2]; a cell of raw 1 without mass.
TableBank bank() {
    TableBank b;
    b.f0 = 0.3;
    b.merged_grids.resize(3);
    b.tables.push_back(table({0}, {3}, {0.1, -0.2, 0.4}, {2, 5, 3}));
    b.tables.push_back(table({1}, {3}, {0.0, 0.7, -0.3}, {4, 0, 6}));
    b.tables.push_back(table({2}, {2}, {0.2, -0.2}, {5, 5}));
    // Pair supports must add up to the main-effect supports. Here the rows sum to 2, 5, 3 as for
    // raw 0 and the columns to 4, 0, 6 as for raw 1.
    b.tables.push_back(table({0, 1}, {3, 3}, {0.3, -0.1, 0.2, 0.5, 0.0, -0.4, -0.6, 0.2, 0.1}, {1, 0, 1, 2, 0, 3, 1, 0, 2}));
    b.tables.push_back(table({1, 2}, {3, 2}, {0.2, -0.2, 0.1, 0.3, -0.5, 0.4}, {2, 2, 0, 0, 3, 3}));
    b.w = RefMeasure::product_marginals(1.0f);
    return b;
}

// Scores one cell per raw feature, in raw order, over the whole bank.
double row_sum(const TableBank& b, std::uint32_t x0, std::uint32_t x1, std::uint32_t x2) {
    const std::uint32_t x[] = {x0, x1, x2};
    return *b.score_cells(x);
}

}  // namespace

TEST(Rejoint, KeepsEveryRowSumCentresUnderTheMarginalsAndMarksJoint) {
    const TableBank in = bank();
    auto out = rejoint(in, JointOptions{});
    ASSERT_TRUE(out) << out.error().render();
    EXPECT_EQ(out->w.kind, RefMeasureKind::Joint);
    EXPECT_FALSE(out->joint_variance);
    for (std::uint32_t a = 0; a < 3; ++a)
        for (std::uint32_t b = 0; b < 3; ++b)
            for (std::uint32_t c = 0; c < 2; ++c) EXPECT_NEAR(row_sum(*out, a, b, c), row_sum(in, a, b, c), 1e-12);
    // Every main effect has zero mean under its marginal, and its variance
    // is the marginal's mean square of the centred values.
    for (std::size_t t = 0; t < 3; ++t) {
        const EffectTable& e = out->tables[t];
        // The weights come from the input's support: 2, 5, 3 out of 10 weigh the cells of raw 0 by
        // 0.2, 0.5 and 0.3.
        const auto& sup = *in.tables[t].support.dense();
        double total = 0, mean = 0, sq = 0;
        for (double s : sup) total += s;
        for (std::size_t c = 0; c < sup.size(); ++c) {
            const double v = *e.values.at({c});
            mean += sup[c] / total * v;
            sq += sup[c] / total * v * v;
        }
        EXPECT_NEAR(mean, 0.0, 1e-12);
        // With a zero mean, the mean square is the variance.
        EXPECT_NEAR(e.variance, sq, 1e-12);
    }
}

TEST(Rejoint, EdgeCasesAndRefusals) {
    TableBank mains = bank();
    mains.tables.resize(3);
    auto m = rejoint(mains, JointOptions{});
    ASSERT_TRUE(m);
    // The intercept takes up the removed means: 0.04 from raw 0, -0.18 from raw 1 and 0 from raw
    // 2, giving 0.16. The 0.7 in raw 1's massless cell does not count.
    EXPECT_NEAR(m->f0, 0.3 + (0.2 * 0.1 + 0.5 * -0.2 + 0.3 * 0.4) + (0.4 * 0.0 + 0.6 * -0.3), 1e-12);

    TableBank empty;
    auto e = rejoint(empty, JointOptions{});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->w.kind, RefMeasureKind::Joint);
    EXPECT_TRUE(e->tables.empty());

    TableBank zero = bank();
    // A pair without any support must still be accepted.
    zero.tables[4].support = *Tensor::try_zeros(std::vector<std::uint64_t>{3, 2});
    EXPECT_TRUE(rejoint(zero, JointOptions{}));

    struct Case {
        TableBank b;
        JointOptions o;
        std::string text;
    };
    TableBank banded = bank();
    banded.tables[2].axes[0].band_of = std::vector<std::uint32_t>{0, 1};
    TableBank orphan = bank();
    // Drops the main effect of raw 2 while pair [1, 2] still needs it; pair [0, 1] stays covered,
    // so the error names feature 2.
    orphan.tables.erase(orphan.tables.begin() + 2);
    std::vector<Case> cases;
    cases.push_back({bank(), {-1.0, 1e-6}, "JointOptions ridge must be finite and >= 0"});
    cases.push_back({bank(), {0.001, NAN}, "JointOptions floor must be finite and >= 0"});
    cases.push_back({banded, {},
                     "the joint-measure ledger does not yet support banded tables; export under a product measure, "
                     "or fit with band_tolerance=None"});
    cases.push_back({orphan, {},
                     "order-2 table FeatureSet([FeatureId(1), FeatureId(2)]) contains feature FeatureId(2) with no "
                     "order-1 table in bank"});
    for (const Case& c : cases) {
        auto r = rejoint(c.b, c.o);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text, c.text);
    }
}

TEST(Rejoint, SingularSystemIsNamed) {
    // The second row is twice the first, so elimination leaves no pivot for the second unknown.
    std::vector<std::vector<double>> a{{1, 2}, {2, 4}};
    std::vector<double> b{1, 2};
    auto x = solve_gaussian_elimination(a, b, FeatureSet({3, 7}));
    ASSERT_FALSE(x);
    EXPECT_EQ(x.error().text, "joint projection singular for table FeatureSet([FeatureId(3), FeatureId(7)])");
    std::vector<std::vector<double>> ok{{2, 1}, {1, 3}};
    std::vector<double> rhs{3, 5};
    auto y = solve_gaussian_elimination(ok, rhs, FeatureSet({0, 1}));
    ASSERT_TRUE(y);
    // Solves 2x + y = 3 and x + 3y = 5, hence x = 0.8 and y = 1.4.
    EXPECT_NEAR((*y)[0], 0.8, 1e-12);
    EXPECT_NEAR((*y)[1], 1.4, 1e-12);
}

}  // namespace joint_test

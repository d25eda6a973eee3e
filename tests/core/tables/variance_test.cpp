/*
 * Checks the variance of a table under given axis weights and the adding of one bank to another.
 * table_variance takes its weights from a WeightCache, while add_bank_assign recovers them from
 * supports stored in the target, which is why the table builder fills supports with ones. Addition
 * sums tables of equal support, appends new ones and recomputes the variance of a summed table.
 * The refusal cases check error texts, and one confirms that the target's f0 and tables stay as
 * they were.
 */
#include <gtest/gtest.h>

#include "core/tables/variance.hpp"
#include "model_fixture.hpp"
#include "purify_fixture.hpp"

namespace tables_variance_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

WeightCache halves(std::size_t n_features) {
    WeightCache c;
    c.axis_weights.assign(n_features, {0.5, 0.5});
    return c;
}

// The cell count must be at least 2, for the missing cell and one present cell; a smaller value
// would wrap in the unsigned subtraction. With 4 cells the borders are 0 and 1, strictly
// ascending.
AxisId axis(std::uint32_t raw, std::uint32_t cells) {
    AxisId a;
    a.raw = FeatureId{raw};
    a.cells = cells;
    a.borders.assign(cells - 2, 0.0f);
    for (std::uint32_t k = 0; k + 2 < cells; ++k) a.borders[k] = static_cast<float>(k);
    return a;
}

// Values are given with the last axis running fastest, and their number must equal the product of
// the cell counts. The variance keeps its default, so tests that care about it set it or have it
// computed.
EffectTable table(std::vector<std::uint32_t> raws, std::vector<std::uint32_t> cells, std::vector<double> values) {
    EffectTable t;
    t.u = FeatureSet::from_raw(raws);
    std::vector<std::uint64_t> shape;
    for (std::size_t k = 0; k < raws.size(); ++k) {
        t.axes.push_back(axis(raws[k], cells[k]));
        shape.push_back(cells[k]);
    }
    t.values = *Tensor::from_vec(shape, std::move(values));
    t.support = *Tensor::try_zeros(shape);
    // Equal support in each cell gives equal weights when they are recovered, so two-cell axes end
    // up at 0.5 and 0.5.
    for (double& s : std::get<DenseData>(t.support.data).values) s = 1.0;
    return t;
}

// A bank over two features of two cells each, supports all ones.
TableBank small_bank() {
    TableBank b;
    b.f0 = 1.0;
    b.merged_grids = {borders_grid(0), borders_grid(0)};
    b.w = RefMeasure::product_marginals(1.0f);
    b.tables.push_back(table({0}, {2}, {1, -1}));
    b.tables.push_back(table({0, 1}, {2, 2}, {1, -1, -1, 1}));
    return b;
}

}  // namespace

TEST(TableVariance, WeightedSecondMomentMinusSquaredMean) {
    const WeightCache c = halves(2);
    const std::vector<std::uint64_t> two = {2};
    // Half of 1 plus half of 1 is 1, and the mean is 0, so the variance is 1. For {2, 2} it is 4 -
    // 4 = 0, and the scalar 3 with no features gives 9 - 9 = 0.
    EXPECT_EQ(*table_variance(FeatureSet{0}, *Tensor::from_vec(two, {1, -1}), c), 1.0);
    EXPECT_EQ(*table_variance(FeatureSet{0}, *Tensor::from_vec(two, {2, 2}), c), 0.0);
    EXPECT_EQ(*table_variance(FeatureSet{}, *Tensor::from_vec(std::vector<std::uint64_t>{}, {3}), c), 0.0);

    // Sparse and dense storage of the same cells agree to the bit.
    const std::vector<std::uint64_t> shape = {2, 3};
    WeightCache uneven;
    uneven.axis_weights = {{0.25, 0.75}, {0.125, 0.5, 0.375}};
    const Tensor dense = *Tensor::from_vec(shape, {0.5, 0, -1.25, 0, 3, 0.1});
    Tensor sparse = *Tensor::try_sparse_zeros(shape);
    // These are the four nonzero cells of the dense tensor, at flat indices 0, 2, 4 and 5.
    // Skipping the zeros must not change the result by a single bit.
    ASSERT_TRUE(sparse.set({0, 0}, 0.5) && sparse.set({0, 2}, -1.25) && sparse.set({1, 1}, 3) && sparse.set({1, 2}, 0.1));
    EXPECT_EQ(*table_variance(FeatureSet{0, 1}, dense, uneven), *table_variance(FeatureSet{0, 1}, sparse, uneven));

    EXPECT_EQ(render(table_variance(FeatureSet{0, 7}, dense, uneven)), "internal bug: weight cache missing raw feature 7");
    EXPECT_EQ(render(table_variance(FeatureSet{0}, dense, uneven)), "internal bug: variance axis escaped support");
    // Swapping the features gives the three-cell axis the two weights of feature 0, so cell 2 of
    // that axis has no weight to read.
    EXPECT_EQ(render(table_variance(FeatureSet{1, 0}, dense, uneven)), "internal bug: variance cell escaped axis weights");
}

TEST(TableVariance, SupportWithout) {
    // The second argument is a position and not a feature id: position 1 removes 7. A position
    // past the end, such as 5, leaves the set as it is.
    EXPECT_EQ(support_without(FeatureSet{4, 7, 9}, 1), (FeatureSet{4, 9}));
    EXPECT_EQ(support_without(FeatureSet{4, 7, 9}, 5), (FeatureSet{4, 7, 9}));
}

TEST(BankAddition, AppendsOrAddsCellByCell) {
    TableBank target = small_bank();
    TableBank delta;
    delta.f0 = 0.5;
    EffectTable fresh = table({1}, {2}, {2, -2});
    // The values {2, -2} under weights of 0.5 would give a variance of 4, so a stored 9 shows
    // whether an appended table was recomputed.
    fresh.variance = 9.0;
    delta.tables.push_back(fresh);
    delta.tables.push_back(table({0, 1}, {2, 2}, {1, 1, 1, 1}));
    ASSERT_TRUE(add_bank_assign(target, delta));
    EXPECT_EQ(target.f0, 1.5);
    ASSERT_EQ(target.tables.size(), 3u);
    EXPECT_EQ(target.tables[2], fresh);  // appended as it came, variance not recomputed
    // Adding 1 to {1, -1, -1, 1} gives {2, 0, 0, 2}. With 0.25 per cell the second moment is 2 and
    // the mean is 1, hence the variance 2 - 1 on the next line.
    EXPECT_EQ(*target.tables[1].values.dense(), (std::vector<double>{2, 0, 0, 2}));
    EXPECT_EQ(target.tables[1].variance, 2.0 - 1.0);  // weights 0.5 from the target's supports
    EXPECT_EQ(target.tables[0].variance, 0.0);        // untouched table keeps its stored variance

    TableBank intercept_only;
    intercept_only.f0 = -1.0;
    ASSERT_TRUE(add_bank_assign(target, intercept_only));
    EXPECT_EQ(target.f0, 0.5);
}

// Tables of one support over different axes must not be summed in flat
// order even when their cell counts agree.
TEST(BankAddition, MismatchedAxesRefused) {
    TableBank target = small_bank();
    target.merged_grids = {borders_grid(1), borders_grid(2)};
    // A 3x4 and a 4x3 table both hold 12 values, so comparing lengths would let them through. The
    // axes themselves have to be compared, even though the message prints the counts.
    target.tables = {table({0, 1}, {3, 4}, std::vector<double>(12, 1.0))};
    TableBank delta;
    delta.tables = {table({0, 1}, {4, 3}, std::vector<double>(12, 1.0))};
    EXPECT_EQ(render(add_bank_assign(target, delta)),
              "internal bug: add_bank_assign shape mismatch for FeatureSet([FeatureId(0), FeatureId(1)]): 12 vs 12");
    delta.tables = {table({0, 1}, {3, 3}, std::vector<double>(9, 1.0))};
    EXPECT_EQ(render(add_bank_assign(target, delta)),
              "internal bug: add_bank_assign shape mismatch for FeatureSet([FeatureId(0), FeatureId(1)]): 12 vs 9");
}

TEST(BankAddition, UnrecoverableTargetFailsBeforeAnyChange) {
    TableBank target = small_bank();
    FactoredEffect fe;
    fe.u = FeatureSet{0, 1, 2};
    // Feature 2 appears in this factored effect and in no table, so no stored support can supply
    // its weights.
    target.factored.push_back(fe);
    target.merged_grids.push_back(borders_grid(0));
    const TableBank before = target;
    TableBank delta;
    // A nonzero f0 makes an early change visible: adding it before the weights are recovered would
    // move the target from 1 to 4.
    delta.f0 = 3.0;
    EXPECT_EQ(render(add_bank_assign(target, delta)),
              "invalid input: stored support cannot recover this marginal; supply aligned rows and mass for "
              "recentering");
    EXPECT_EQ(target.f0, before.f0);
    EXPECT_EQ(target.tables, before.tables);
}

}  // namespace tables_variance_test

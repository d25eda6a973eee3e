/*
 * Checks repurify_modified, which takes positions in bank.tables and edits the bank in place. Each
 * test builds a small bank under a uniform measure, copies it, makes the call and compares the
 * two. Scores over every cell combination must agree to 1e-12 after a successful call, even though
 * values move between tables and f0.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/monotone/repurify.hpp"
#include "monotone_fixture.hpp"

namespace monotone_repurify_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Scores of every cell combination, so that a re-purification can be seen
// to move content without changing any prediction.
std::vector<double> all_scores(const TableBank& bank) {
    // The visiting order depends only on the merged grids, so two banks with equal grids can be
    // compared index by index; grids {3, 3, 2} give 18 scores.
    std::vector<double> out;
    for_each_cell(bank, [&](const std::vector<std::uint32_t>& x) { out.push_back(*bank.score_cells(x)); });
    return out;
}

void expect_near_all(const std::vector<double>& a, const std::vector<double>& b) {
    // Stops this helper on a length mismatch, before b[i] could read past its end.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-12) << i;
}

SeBand band_of_ones(const EffectTable& t) {
    return SeBand{*Tensor::from_vec(t.values.shape_u64(), std::vector<double>(t.values.len(), 1.0))};
}

}  // namespace

TEST(MonotoneRepurify, OnlyTheClippedTableAndItsSubTablesMove) {
    TableBank bank = bank_with_cells({3, 3, 2});
    bank.f0 = 0.25;
    bank.tables.push_back(dense_of(bank, {0}, {0, 0.5, -0.5}));
    bank.tables.push_back(dense_of(bank, {1}, {0, 0.25, -0.25}));
    bank.tables.push_back(dense_of(bank, {2}, {0.5, -0.5}));
    // Not centred: rows and columns carry first-order content and a mean.
    bank.tables.push_back(dense_of(bank, {0, 1}, {1, 2, 0, 0.5, 3, 1, 2, 2, 0.25}));
    // Shares feature 0 with the modified pair and is not centred either (its first row sums to 1),
    // yet must stay untouched because it is not a subset of {0, 1}.
    bank.tables.push_back(dense_of(bank, {0, 2}, {1, 0, 2, 0.5, 0.5, 1}));
    bank.tables[3].se_band = band_of_ones(bank.tables[3]);
    bank.tables[4].se_band = band_of_ones(bank.tables[4]);
    const TableBank before = bank;
    ASSERT_TRUE(repurify_modified(bank, {3}));
    expect_near_all(all_scores(bank), all_scores(before));
    ASSERT_EQ(bank.tables.size(), 5u);
    EXPECT_EQ(bank.tables[2], before.tables[2]);
    EXPECT_EQ(bank.tables[4], before.tables[4]);
    // The pair's nine values sum to 11.75, so a mean of about 1.306 has to leave it on centring,
    // and f0 is expected to change.
    EXPECT_NE(bank.f0, before.f0);
    EXPECT_NE(bank.tables[0].values, before.tables[0].values);
    // The pair keeps its standard-error band and is centred along each axis
    // under the (uniform) measure.
    EXPECT_EQ(bank.tables[3].se_band, before.tables[3].se_band);
    const std::vector<double> v = *bank.tables[3].values.dense_values();
    // Row a holds cells 3a to 3a + 2 and column a holds a, 3 + a and 6 + a; with equal weights, a
    // zero mean is a zero plain sum.
    for (int a = 0; a < 3; ++a) {
        EXPECT_NEAR(v[3 * a] + v[3 * a + 1] + v[3 * a + 2], 0.0, 1e-12);
        EXPECT_NEAR(v[a] + v[3 + a] + v[6 + a], 0.0, 1e-12);
    }
}

TEST(MonotoneRepurify, MissingSubTablesAreAppended) {
    TableBank bank = bank_with_cells({3, 3});
    bank.tables.push_back(dense_of(bank, {0, 1}, {1, 2, 0, 0.5, 3, 1, 2, 2, 0.25}));
    const TableBank before = bank;
    ASSERT_TRUE(repurify_modified(bank, {0}));
    // The pair keeps position 0 and the new tables follow it, so existing indices stay valid.
    ASSERT_EQ(bank.tables.size(), 3u);
    EXPECT_EQ(bank.tables[0].u, (FeatureSet{0, 1}));
    EXPECT_EQ(bank.tables[1].u, (FeatureSet{0}));
    EXPECT_EQ(bank.tables[2].u, (FeatureSet{1}));
    expect_near_all(all_scores(bank), all_scores(before));
}

TEST(MonotoneRepurify, AnIndexOutsideTheBankChangesNothing) {
    TableBank bank = bank_with_cells({3, 3});
    bank.tables.push_back(dense_of(bank, {0, 1}, {1, 2, 0, 0.5, 3, 1, 2, 2, 0.25}));
    const TableBank before = bank;
    // Index 0 is valid and comes first, index 1 is one past the end; the checks below therefore
    // also rule out a partial edit of table 0.
    EXPECT_EQ(repurify_modified(bank, {0, 1}).error().render(), "internal bug: monotone repair: modified table");
    EXPECT_EQ(bank.tables, before.tables);
    EXPECT_EQ(bank.f0, before.f0);
}

}  // namespace monotone_repurify_test

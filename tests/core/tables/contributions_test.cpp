/*
 * Checks that a score can be split into parts, per effect or per raw feature, that add back up to
 * it. Both splits are flat arrays, row after row, and leave out the base f0. The effect split must
 * match the binned scorer bit for bit, the feature split within a tolerance. Grids or columns that
 * do not fit the model are refused.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include <tbb/task_arena.h>

#include "core/tables/bank_scorer.hpp"
#include "core/tables/contributions.hpp"
#include "tables_fixture.hpp"

namespace tables_contributions_test {

using namespace quorvel;
using namespace quorvel::testing;

TEST(TablesContributions, SumToTheScore) {
    TableModel t = make_table_model();
    BinnedMatrix m = random_matrix(make_tables_fixture(), 2500, 21);
    std::vector<double> acc(m.n_rows);
    ASSERT_TRUE(score_bank_binned(t.bank, CatEncoderStore{}, m, acc));
    auto raw = t.score_raw_with(m);
    ASSERT_TRUE(raw);
    const std::size_t E = t.effect_feature_sets().size();
    std::vector<double> effects1, effects8, features1, features8;
    {
        // The same work in arenas of one and eight slots must give equal values, so results may
        // not depend on how it is divided among threads.
        tbb::task_arena a(1);
        a.execute([&] {
            effects1 = *t.effect_contributions(m);
            features1 = *t.feature_contributions_in(t.bank, m);
        });
        tbb::task_arena b(8);
        b.execute([&] {
            effects8 = *t.effect_contributions(m);
            features8 = *t.feature_contributions_in(t.bank, m);
        });
    }
    EXPECT_EQ(effects1, effects8);
    EXPECT_EQ(features1, features8);
    ASSERT_EQ(effects1.size(), m.n_rows * E);
    ASSERT_EQ(features1.size(), m.n_rows * 5u);
    for (std::size_t i = 0; i < m.n_rows; ++i) {
        // Floating-point sums depend on order: starting at f0 and adding effects in column order
        // reproduces the scorer's bits.
        double s = t.bank.f0;
        for (std::size_t j = 0; j < E; ++j) s += effects1[i * E + j];
        // Bit for bit the 64-bit score before rounding, and its 32-bit form.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(s), std::bit_cast<std::uint64_t>(acc[i]));
        EXPECT_EQ(static_cast<float>(s), (*raw)[i]);
        double f = t.bank.f0;
        for (std::size_t r = 0; r < 5; ++r) f += features1[i * 5 + r];
        EXPECT_NEAR(f, s, 1e-12);
    }
}

TEST(TablesContributions, EqualSharesAndChecks) {
    TableModel t = make_table_model();
    // Keep one pair over raws 0 and 4 with a known value everywhere.
    TableBank pair = t.bank;
    // The braces copy the table before the old contents are replaced, so the element is still
    // there to read.
    pair.tables = {pair.tables[3]};
    pair.factored.clear();
    // A value is split evenly over the support: 0.6 over two raws is 0.3 each, and the other raws
    // get 0.
    for (double& v : std::get<DenseData>(pair.tables[0].values.data).values) v = 0.6;
    BinnedMatrix m = random_matrix(make_tables_fixture(), 10, 4);
    auto f = t.feature_contributions_in(pair, m);
    ASSERT_TRUE(f);
    for (std::size_t i = 0; i < 10; ++i)
        for (std::size_t r = 0; r < 5; ++r) EXPECT_EQ((*f)[i * 5 + r], (r == 0 || r == 4) ? 0.3 : 0.0);

    TableBank shifted = t.bank;
    // One moved border is enough for a refusal, because the same cell number would then cover
    // different values.
    shifted.merged_grids[2].borders[1] = 16.0f;
    EXPECT_EQ(t.feature_contributions_in(shifted, m).error().render(),
              "shape mismatch: the bank's merged grids are not this model's");

    TableModel empty = t;
    empty.bank.tables.clear();
    empty.bank.factored.clear();
    EXPECT_TRUE(empty.effect_contributions(m)->empty());
    auto zeros = empty.feature_contributions_in(empty.bank, m);
    ASSERT_TRUE(zeros);
    EXPECT_EQ(*zeros, std::vector<double>(50, 0.0));

    BinnedMatrix bad = m;
    bad.data.pop_back();
    EXPECT_EQ(t.effect_contributions(bad).error().render(),
              "shape mismatch: matrix has 4 columns, tables model has 5 features");
}

}  // namespace tables_contributions_test

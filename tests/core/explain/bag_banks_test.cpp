/*
 * Takes an ensemble pooled from several bags apart into per-bag models, banks and raw scores, and
 * checks the parts against the pooled ensemble. The numerical test sets the mean and spread of the
 * bag scores against a bank built from the whole soup. The other tests pin how a bag's trees are
 * cut out and rescaled, what a keep set and an empty row list give, and the exact refusal texts.
 * They all read one shared fitted case, so a test that needs a damaged model edits its own copy.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "core/explain/driver.hpp"
#include "core/explain/plan.hpp"
#include "core/explain/bag_banks.hpp"
#include "core/tables/bank_scorer.hpp"
#include "model_fixture.hpp"
#include "multiclass_prune_fixture.hpp"

namespace explain_bag_banks_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// The static is filled on the first call, so the costly fit runs once however many tests use it.
const McCase& bagged() {
    static const McCase c = *fit_mc_case(1200, 51, 3);
    return c;
}

const RefMeasure kPm = RefMeasure::product_marginals(1.0f);

std::vector<std::uint32_t> all_rows(std::size_t n) {
    std::vector<std::uint32_t> r(n);
    std::iota(r.begin(), r.end(), 0u);
    return r;
}

std::vector<double> soup_bank_scores(const Model& soup, const BinnedMatrix& m) {
    const TableBank bank = *explain_bank_with_mass(soup, m, kPm, TableBudget::engine_default(), false);
    std::vector<double> s(m.n_rows);
    // EXPECT rather than ASSERT, because an ASSERT macro returns without a value and cannot be
    // used in a function that returns a vector.
    EXPECT_TRUE(score_bank_binned(bank, CatEncoderStore{}, m, s));
    return s;
}

}  // namespace

TEST(BagBanks, MeanBagScoreIsTheSoupBankScore) {
    const McCase& c = bagged();
    const Model& soup = c.model.classes[1];
    const auto rows = all_rows(c.design.n_rows);
    const auto scores = bag_raw_scores_for_rows(soup, c.design, kPm, std::nullopt, std::nullopt, rows);
    ASSERT_TRUE(scores) << render(scores);
    ASSERT_EQ(scores->size(), 3u);
    const std::vector<double> whole = soup_bank_scores(soup, c.design);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Scores are indexed by bag, then row. Bag scores of 1, 2 and 6 would need a soup score of
        // 3.
        const double mean = ((*scores)[0][i] + (*scores)[1][i] + (*scores)[2][i]) / 3.0;
        ASSERT_NEAR(mean, whole[i], 1e-5) << "row " << i;
    }
    // The variance is the sample variance of those scores, never negative.
    const auto var = bag_score_variance_for_rows(soup, c.design, kPm, std::nullopt, std::nullopt, rows);
    ASSERT_TRUE(var) << render(var);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The soup score serves as the mean, which the loop above tied to the bag scores. The
        // divisor is bags minus one: scores 1, 2 and 6 around 3 give (4 + 1 + 9) / 2 = 7.
        const double m = whole[i];
        double v = 0.0;
        for (const auto& s : *scores) v += (s[i] - m) * (s[i] - m);
        EXPECT_NEAR((*var)[i], v / 2.0, 1e-4);
        EXPECT_GE((*var)[i], 0.0);
    }
}

TEST(BagBanks, BagModelRestoresEachBagsOwnTrees) {
    const McCase& c = bagged();
    const Model& soup = c.model.classes[0];
    // A partition entry is a half-open range of tree indices, so the bag owns trees lo up to but
    // not including hi.
    const auto [lo, hi] = (*soup.bag_partition)[2];
    const auto m = bag_model(soup, 2, false);
    ASSERT_TRUE(m) << render(m);
    EXPECT_EQ(m->f0, (*soup.bag_f0)[2]);
    ASSERT_EQ(m->trees.size(), hi - lo);
    // The soup holds each alpha divided by the three bags, so a stored 0.25 comes back as 0.75.
    // Equality is exact: the product is formed in double and rounded to float once.
    for (std::size_t t = 0; t < m->trees.size(); ++t)
        EXPECT_EQ(m->trees[t].alpha, static_cast<float>(static_cast<double>(soup.trees[lo + t].alpha) * 3.0));
    EXPECT_FALSE(m->bag_partition || m->bag_membership || m->bag_f0);
    // Valid bags are 0 to 2, so 3 is the first index past the end.
    EXPECT_EQ(render(bag_model(soup, 3, false)), "internal bug: bag 3 escapes 3 bag spans");
    Model broken = soup;
    (*broken.bag_partition)[1] = {5, 4};
    EXPECT_EQ(render(bag_model(broken, 1, false)), format("internal bug: bag span 5..4 escapes {} trees", soup.trees.size()));
}

TEST(BagBanks, KeepSetAndEmptyRows) {
    const McCase& c = bagged();
    const Model& soup = c.model.classes[2];
    // The four-feature set is requested too, yet the tables checked below must all be over feature
    // 0 alone.
    const std::vector<FeatureSet> keep{FeatureSet{0}, FeatureSet{0, 1, 2, 3}};
    const auto banks = bag_banks_for_keepset(soup, c.design, kPm, std::nullopt, keep);
    ASSERT_TRUE(banks) << render(banks);
    ASSERT_EQ(banks->size(), 3u);
    for (const TableBank& b : *banks)
        for (const EffectTable& t : b.tables) EXPECT_EQ(t.u, FeatureSet{0});
    // Without rows the scores still hold one empty list per bag, while the variance, which has one
    // entry per row, is empty itself.
    const auto empty = bag_raw_scores_for_rows(soup, c.design, kPm, std::nullopt, keep, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, std::vector<std::vector<double>>(3));
    EXPECT_TRUE(bag_score_variance_for_rows(soup, c.design, kPm, std::nullopt, keep, {})->empty());
}

TEST(BagBanks, RefusalsWithoutBagPartsOrWithACorrection) {
    const McCase& c = bagged();
    Model plain = c.model.classes[0];
    // Only the partition goes; the other bag fields stay, so its absence alone must cause the
    // refusals.
    plain.bag_partition.reset();
    const std::vector<std::uint32_t> rows{0, 1};
    EXPECT_EQ(render(bag_banks_for_keepset(plain, c.design, kPm, std::nullopt, {})),
              "invalid input: per-bag banks need the outer-bag soup's runtime bag partition (single fit or "
              "deserialized model?)");
    EXPECT_EQ(render(bag_raw_scores_for_rows(plain, c.design, kPm, std::nullopt, std::nullopt, rows)),
              "invalid input: per-bag raw scores need the outer-bag soup's runtime bag partition (single fit or "
              "deserialized model?)");
    EXPECT_EQ(render(bag_score_variance_for_rows(plain, c.design, kPm, std::nullopt, std::nullopt, rows)),
              "invalid input: bag noise needs the outer-bag soup's runtime bag partition");
    Model one_bag = c.model.classes[0];
    // A single bag would make the bags-minus-one divisor zero.
    one_bag.bag_partition->resize(1);
    EXPECT_EQ(render(bag_score_variance_for_rows(one_bag, c.design, kPm, std::nullopt, std::nullopt, rows)),
              "invalid input: bag noise needs at least two bags");

    Model corrected = c.model.classes[0];
    ASSERT_TRUE(attach_correction(corrected, {{0}, {1, 2}}));
    EXPECT_EQ(render(bag_banks_for_keepset(corrected, c.design, kPm, std::nullopt, {})),
              "invalid input: per-bag banks cannot attribute a §G1 cell correction to a bag");
    EXPECT_EQ(render(bag_raw_scores_for_rows(corrected, c.design, kPm, std::nullopt, std::nullopt, rows)),
              "invalid input: per-bag raw scores cannot attribute a §G1 cell correction to a bag");
    // The shared correction cancels in the spread.
    const auto rows_all = all_rows(200);
    // Adding k to every bag score moves their mean by k too, leaving the deviations alone. The
    // comparison is exact, so not even rounding may differ.
    EXPECT_EQ(*bag_score_variance_for_rows(corrected, c.design, kPm, std::nullopt, std::nullopt, rows_all),
              *bag_score_variance_for_rows(c.model.classes[0], c.design, kPm, std::nullopt, std::nullopt, rows_all));
}

}  // namespace explain_bag_banks_test

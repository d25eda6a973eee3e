/*
 * Checks repurification of a whole TableBank, from stored tables to centred ones, and emit_table,
 * which turns one Banded back into an EffectTable. Beyond unchanged scores and zero means, the
 * tests pin what a bank carries besides values: table order, band maps, supports, standard-error
 * bands and the measure. Supports matter most for tables the run creates, since those must come
 * from a stored table that covers them or, failing that, need marginals passed by the caller.
 * Errors are compared by their full rendered text.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "banding_fixture.hpp"
#include "core/purify/banded.hpp"
#include "core/purify/repurify.hpp"
#include "model_fixture.hpp"

namespace purify_bank_test {

using namespace quorvel;
using namespace quorvel::banding;
using namespace quorvel::testing;

namespace {

// Walks the full product of the cell counts, one count per raw feature, so bands that were split
// or renumbered still have to give the same score at each merged cell.
void expect_same_scores(const TableBank& a, const TableBank& b, const std::vector<std::size_t>& counts) {
    for_every_cell_tuple(counts, [&](const std::vector<std::uint32_t>& c) {
        EXPECT_NEAR(bank_score(a, c), bank_score(b, c), 1e-12);
    });
}

// Weighted mean of a first-order output table under the measure's band masses.
double main_mean(const EffectTable& t, const Measure& m) {
    // Runs over merged cells and looks up the band of each, which equals weighting by band masses.
    // An axis without a band map stands for one band per cell, hence the identity map.
    const auto& w = m[t.axes[0].raw.value];
    const auto map = t.axes[0].band_of ? *t.axes[0].band_of : identity_map(w.size());
    double s = 0.0;
    for (std::size_t j = 0; j < w.size(); ++j) s += w[j] * (*t.values.dense())[map[j]];
    return s;
}

}  // namespace

TEST(BandingBankRepurify, EmptyAndFactoredBanks) {
    TableBank b = bank_with_cells({3});
    b.f0 = 0.75;
    auto out = repurify_bank_under_with(b, RefMeasure::uniform(), nullptr);
    ASSERT_TRUE(out) << render(out);
    EXPECT_EQ(out->f0, 0.75);
    EXPECT_TRUE(out->tables.empty());
    EXPECT_TRUE(out->factored.empty());
    // The result records the measure it was asked for.
    EXPECT_EQ(out->w, RefMeasure::uniform());

    b.tables.push_back(make_table(b, {{0, std::nullopt}}, {1, 2, 3}));
    // One default-made factored effect is enough for the refusal, even beside a dense table.
    b.factored.emplace_back();
    EXPECT_EQ(render(repurify_bank_under_with(b, RefMeasure::uniform(), nullptr)),
              "invalid input: repurify_bank needs an all-dense bank");
}

TEST(BandingBankRepurify, UnbandedBankComesBackCentredInFeatureSetOrder) {
    // The pair is stored before {0}, so the order checked below has to come from the feature sets
    // and not from the input. The standard-error band set on {0} must be gone afterwards, as its
    // values have changed.
    TableBank b = bank_with_cells({3, 4});
    b.f0 = 0.25;
    b.tables.push_back(make_table(b, {{0, std::nullopt}, {1, std::nullopt}},
                                  {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {1, 2, 1, 3, 2, 2, 1, 1, 4, 1, 2, 3}));
    b.tables.push_back(make_table(b, {{0, std::nullopt}}, {1, -1, 2}, {6, 6, 11}));
    b.tables[1].se_band = SeBand{*Tensor::try_zeros(std::vector<std::uint64_t>{3})};
    auto out = repurify_bank_under_with(b, RefMeasure::product_marginals(1.0f), nullptr);
    ASSERT_TRUE(out) << render(out);
    ASSERT_EQ(out->tables.size(), 3u);
    EXPECT_EQ(out->tables[0].u, (FeatureSet{0}));
    EXPECT_EQ(out->tables[1].u, (FeatureSet{0, 1}));
    EXPECT_EQ(out->tables[2].u, (FeatureSet{1}));
    for (const EffectTable& t : out->tables) {
        EXPECT_FALSE(t.se_band.has_value());
        for (const AxisId& a : t.axes) EXPECT_FALSE(a.band_of.has_value());
    }
    // The created {1} takes the pair's support summed over raw 0.
    EXPECT_EQ(*out->tables[2].support.dense(), (std::vector<double>{7, 5, 4, 7}));
    expect_same_scores(b, *out, {3, 4});
    // The measure is taken from the output bank, so the mains have to be centred under the weights
    // that the result itself yields.
    auto m = *normalized_measure_with(*out, nullptr);
    EXPECT_NEAR(main_mean(out->tables[0], m), 0.0, 1e-15);
    EXPECT_NEAR(main_mean(out->tables[2], m), 0.0, 1e-15);
}

TEST(BandingBankRepurify, BandedPairCreatesMainsWithTheParentsBands) {
    TableBank b = bank_with_cells({4, 3}, RefMeasure::uniform());
    // Axis 0 bands in order of first appearance: the pair covers the new main.
    b.tables.push_back(make_table(b, {{0, std::vector<std::uint32_t>{0, 0, 1, 1}}, {1, std::nullopt}},
                                  {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}));
    auto out = repurify_bank_under_with(b, RefMeasure::uniform(), nullptr);
    ASSERT_TRUE(out) << render(out);
    ASSERT_EQ(out->tables.size(), 3u);
    const EffectTable& main0 = out->tables[0];
    EXPECT_EQ(main0.axes[0].band_of, (std::vector<std::uint32_t>{0, 0, 1, 1}));
    // Row sums of the pair's 2 by 3 support: 1 + 2 + 3 and 4 + 5 + 6.
    EXPECT_EQ(*main0.support.dense(), (std::vector<double>{6, 15}));
    expect_same_scores(b, *out, {4, 3});

    // Bands not in order of first appearance: nothing stored covers the new
    // main; aligned marginals let it through with zero support.
    TableBank c = bank_with_cells({4, 3}, RefMeasure::uniform());
    c.tables.push_back(make_table(c, {{0, std::vector<std::uint32_t>{1, 0, 1, 0}}, {1, std::nullopt}},
                                  {1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(render(repurify_bank_under_with(c, RefMeasure::uniform(), nullptr)),
              "invalid input: recreated band support requires aligned rows and mass");
    const std::vector<std::vector<double>> marg{{1, 1, 1, 1}, {1, 1, 1}};
    auto with = repurify_bank_under_with(c, RefMeasure::uniform(), &marg);
    ASSERT_TRUE(with) << render(with);
    // The grouping is that of the pair, cells 0 and 2 against 1 and 3, but band 0 is now the one
    // met first. This renumbering is why the pair's own map does not match the new main.
    EXPECT_EQ(with->tables[0].axes[0].band_of, (std::vector<std::uint32_t>{0, 1, 0, 1}));
    EXPECT_EQ(*with->tables[0].support.dense(), (std::vector<double>{0, 0}));
    expect_same_scores(c, *with, {4, 3});
}

TEST(BandingBankRepurify, MarginalErrorsPassThrough) {
    TableBank b = bank_with_cells({3});
    b.tables.push_back(make_table(b, {{0, std::nullopt}}, {1, 2, 3}));
    // The marginal needs one entry per grid cell.
    const std::vector<std::vector<double>> short_marg{{1, 1}};
    EXPECT_EQ(render(repurify_bank_under_with(b, RefMeasure::exposure_marginals(0.5f), &short_marg)),
              "shape mismatch: raw feature 0 marginal has 2 cells, grid 3");
    // A NaN among the weights has to end in an error and not in NaN tables.
    const std::vector<std::vector<double>> nan_marg{{1, std::nan(""), 1}};
    EXPECT_EQ(render(repurify_bank_under_with(b, RefMeasure::exposure_marginals(0.5f), &nan_marg)),
              "internal bug: reference-measure axis weights summed to zero");
}

TEST(BandingBankRepurify, EmitTableDropsIdentityMapsAndWeighsTheVariance) {
    TableBank b = bank_with_cells({3, 4});
    AxisId t0, t1;
    t0.raw = FeatureId{0};
    t1.raw = FeatureId{1};
    const Measure m{{0.5, 0.25, 0.25}, {0.25, 0.25, 0.25, 0.25}};
    // Filled by member order: raw, band_of, bands, values, u. The map on raw 0 gives each cell its
    // own band and is dropped on output, while the one on raw 1 is kept and sets the cell count to
    // 2.
    Banded bd{{0, 1}, {{0, 1, 2}, {0, 0, 1, 1}}, {3, 2}, {1, -1, 2, 0, 0, 4}, FeatureSet{0, 1}};
    const std::vector<std::size_t> cells{3, 4};
    auto t = emit_table(bd, std::vector<AxisId>{t0, t1}, cells, m, {1, 1, 1, 1, 1, 1});
    ASSERT_TRUE(t) << render(t);
    EXPECT_FALSE(t->axes[0].band_of.has_value());
    EXPECT_EQ(t->axes[1].band_of, (std::vector<std::uint32_t>{0, 0, 1, 1}));
    EXPECT_EQ(t->axes[1].cells, 2u);
    // 0.25 * (1 + 1) + 0.125 * 4 + 0.125 * 16
    EXPECT_DOUBLE_EQ(t->variance, 3.0);
    EXPECT_EQ(render(emit_table(bd, std::vector<AxisId>{t0}, cells, m, {})),
              "internal bug: banding: no axis template for raw 1");
    // One support value against a 3 by 2 table.
    EXPECT_EQ(render(emit_table(bd, std::vector<AxisId>{t0, t1}, cells, m, {1})),
              "shape mismatch: tensor data len 1 != product(shape) 6");
}

}  // namespace purify_bank_test

/*
 * Checks how purify_raw_effects turns supplied value and support tensors into a bank: a constant
 * f0 plus effect tables centred under a reference measure. The tests build small effects by hand
 * through effect(), purify them over the given grids, and compare f0, tables and supports with
 * numbers worked out separately, partly by laplace1() and weighted_sum(). The last test pairs
 * malformed grids, effects and a bad measure with the exact error text, which also pins down which
 * check fires first. Effects are moved into the call, so they are built anew for each
 * purification.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/explain/raw_effects.hpp"
#include "explain_fixture.hpp"
#include "model_fixture.hpp"
#include "purify_fixture.hpp"

namespace quorvel {
namespace explain_raw_effects_test {

using namespace testing;

// The length of v has to equal the product of shape, because the from_vec result is dereferenced
// without a test. An empty shape goes with one value, as the order 0 case uses it.
Tensor dense(std::vector<std::uint64_t> shape, std::vector<double> v) { return *Tensor::from_vec(shape, std::move(v)); }

// Values and support get the same shape here, so a case that needs them to disagree replaces the
// support field afterwards.
RawEffect effect(FeatureSet u, std::vector<std::uint64_t> shape, std::vector<double> values,
                 std::vector<double> support) {
    return RawEffect{std::move(u), dense(shape, std::move(values)), dense(shape, std::move(support))};
}

// Two features of 3 and 4 merged cells.
std::vector<BorderGrid> grids34() { return {borders_grid(1), borders_grid(2)}; }

// The pointer refers into b.tables, so it holds while the bank lives and its table list is
// unchanged; nullptr means that no table has exactly the set u.
const EffectTable* find(const TableBank& b, const FeatureSet& u) {
    for (const EffectTable& t : b.tables)
        if (t.u == u) return &t;
    return nullptr;
}

// Laplace 1 weights of masses summing to 100 over n cells: (share + 1/n) / 2.
std::vector<double> laplace1(const std::vector<double>& masses) {
    std::vector<double> w;
    // Masses {10, 30, 60} give (0.1 + 1/3) / 2 = 0.2167, then 0.3167 and 0.4667, which sum to 1.
    // The fixed 100 means that masses with another total would give weights that do not.
    for (double m : masses) w.push_back((m / 100.0 + 1.0 / static_cast<double>(masses.size())) / 2.0);
    return w;
}

double weighted_sum(const std::vector<double>& w, const std::vector<double>& v) {
    double s = 0.0;
    for (std::size_t i = 0; i < w.size(); ++i) s += w[i] * v[i];
    return s;
}

TEST(PurifyRawEffects, MainEffectsAreCentredOnTheirSupportMarginals) {
    const std::vector<double> s0 = {10, 30, 60}, s1 = {25, 25, 40, 10};
    const std::vector<double> v0 = {1.0, -2.0, 0.5}, v1 = {0.25, 0.0, -1.0, 3.0};
    std::vector<RawEffect> effects;
    effects.push_back(effect(FeatureSet{0}, {3}, v0, s0));
    effects.push_back(effect(FeatureSet{1}, {4}, v1, s1));
    auto bank = purify_raw_effects(grids34(), RefMeasure::product_marginals(1.0f), std::move(effects), 2.0);
    ASSERT_TRUE(bank) << render(bank);
    // Traced: m0 = 0.2167 * 1 - 0.3167 * 2 + 0.4667 * 0.5 = -0.1833. The weights for s1 are 0.25,
    // 0.25, 0.325 and 0.175, so m1 = 0.0625 - 0.325 + 0.525 = 0.2625, and f0 ends near 2.0792.
    const double m0 = weighted_sum(laplace1(s0), v0), m1 = weighted_sum(laplace1(s1), v1);
    EXPECT_NEAR(bank->f0, 2.0 + m0 + m1, 1e-12);
    const EffectTable* t0 = find(*bank, FeatureSet{0});
    ASSERT_NE(t0, nullptr);
    const auto got = *t0->values.dense_values();
    for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(got[c], v0[c] - m0, 1e-12);
    // Centring changes values alone, so the support must come back exactly, without a tolerance.
    EXPECT_EQ(*t0->support.dense_values(), s0);
    EXPECT_TRUE(bank->factored.empty());
    EXPECT_EQ(bank->merged_grids, grids34());
    EXPECT_EQ(bank->w, RefMeasure::product_marginals(1.0f));
}

TEST(PurifyRawEffects, MarginalComesFromTheLowestOrderSupportWithMass) {
    // The pair's marginal on feature 0 is (20, 20, 60); the main effect's is
    // (10, 30, 60). A main effect with mass wins; an all-zero one gives way.
    const std::vector<double> pair_support = {5, 5, 5, 5, 5, 5, 5, 5, 15, 15, 15, 15};
    const std::vector<double> v0 = {1.0, -2.0, 0.5};
    for (const bool main_has_mass : {true, false}) {
        const std::vector<double> s0 = main_has_mass ? std::vector<double>{10, 30, 60} : std::vector<double>(3, 0.0);
        std::vector<RawEffect> effects;
        // The pair's values are all zero, so f0 depends on v0 and on which support supplies the
        // weights of feature 0. The pair comes first in the list, so a main effect that wins does
        // not win by position.
        effects.push_back(effect(FeatureSet{0, 1}, {3, 4}, std::vector<double>(12, 0.0), pair_support));
        effects.push_back(effect(FeatureSet{0}, {3}, v0, s0));
        auto bank = purify_raw_effects(grids34(), RefMeasure::product_marginals(1.0f), std::move(effects), 0.0);
        ASSERT_TRUE(bank) << render(bank);
        const std::vector<double> marginal = main_has_mass ? s0 : std::vector<double>{20, 20, 60};
        // The two sources are easy to tell apart: (10, 30, 60) gives f0 = -0.1833, while (20, 20,
        // 60) gives weights 0.2667, 0.2667, 0.4667 and f0 = -0.0333.
        EXPECT_NEAR(bank->f0, weighted_sum(laplace1(marginal), v0), 1e-12) << main_has_mass;
    }
}

TEST(PurifyRawEffects, SplitOffTableTakesThePairSupportSummedOntoItsAxis) {
    // Only a pair is supplied; purification splits main effects off it.
    const std::vector<double> pair_support = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::vector<double> values(12);
    // In eighths, row 0 is 0, 5, 3, 1 and row 1 is 6, 4, 2, 0. The gap between the rows differs by
    // column, so an interaction remains in the pair after the main effects are split off.
    for (std::size_t i = 0; i < 12; ++i) values[i] = 0.125 * static_cast<double>(i * 5 % 7);
    std::vector<RawEffect> effects;
    effects.push_back(effect(FeatureSet{0, 1}, {3, 4}, values, pair_support));
    auto bank = purify_raw_effects(grids34(), RefMeasure::exposure_marginals(0.001f), std::move(effects), 0.0);
    ASSERT_TRUE(bank) << render(bank);
    const EffectTable* t0 = find(*bank, FeatureSet{0});
    const EffectTable* t1 = find(*bank, FeatureSet{1});
    ASSERT_TRUE(t0 && t1);
    // Feature 0 sums along a row, 1 + 2 + 3 + 4 = 10, and feature 1 down a column, 1 + 5 + 9 = 15.
    // Whole numbers this small are exact in a double, so no tolerance is needed.
    EXPECT_EQ(*t0->support.dense_values(), (std::vector<double>{10, 26, 42}));
    EXPECT_EQ(*t1->support.dense_values(), (std::vector<double>{15, 18, 21, 24}));
    // The bank still holds the supplied values at every cell pair.
    for_each_tuple({3, 4}, [&](const std::vector<std::uint32_t>& x) {
        const auto s = bank->score_cells(x);
        ASSERT_TRUE(s) << render(s);
        // The supplied values are row-major with four cells per row, so x = (2, 1) reads index 9.
        EXPECT_NEAR(*s, values[x[0] * 4 + x[1]], 1e-12);
    });
}

TEST(PurifyRawEffects, Refusals) {
    auto main0 = [] { return effect(FeatureSet{0}, {3}, {1, 2, 3}, {1, 1, 1}); };
    struct Case {
        const char* name;
        std::vector<BorderGrid> grids;
        std::vector<RawEffect> effects;
        const char* text;
    };
    std::vector<Case> cases;
    // The grids and effects are taken by value, so a caller can pass g and then reset it for the
    // next case.
    auto add = [&](const char* name, std::vector<BorderGrid> g, std::vector<RawEffect> e, const char* text) {
        cases.push_back({name, std::move(g), std::move(e), text});
    };
    {
        auto g = grids34();
        g[1].missing_bin = 1;
        std::vector<RawEffect> e;
        e.push_back(main0());
        // Refused before any weight is built (the bad support is not reached).
        e.push_back(effect(FeatureSet{1}, {4}, {0, 0, 0, 0}, {1, 1, 1, 1}));
        e.back().support = dense({9}, std::vector<double>(9, 1.0));
        add("missing bin", g, std::move(e), "invalid input: bank merged grid 1 missing_bin must be 0");
    }
    {
        auto g = grids34();
        g[0].n_bins = 5;
        add("bin count", g, {}, "invalid input: bank merged grid 0 n_bins 5 inconsistent with 1 borders");
        g = grids34();
        // Infinity after a finite border is still in ascending order, so the order check alone
        // would let this grid pass.
        g[1].borders[1] = std::numeric_limits<float>::infinity();
        add("infinite border", g, {}, "invalid input: bank merged grid 1 border 1 must be finite");
        g = grids34();
        g[1].borders = {2.0f, 2.0f};
        add("flat borders", g, {}, "invalid input: bank merged grid 1 borders must be strictly ascending");
    }
    {
        std::vector<RawEffect> e;
        e.push_back(main0());
        e.push_back(main0());
        add("duplicate", grids34(), std::move(e), "invalid input: duplicate raw effect support");
    }
    {
        std::vector<RawEffect> e;
        e.push_back(RawEffect{FeatureSet{}, dense({}, {1.0}), dense({}, {1.0})});
        add("order 0", grids34(), std::move(e), "invalid input: raw effect order 0 outside 1..=8");
    }
    {
        std::vector<RawEffect> e;
        // Nine features of two cells give 2^9 = 512 values, which matches the nine grids below, so
        // the order limit is the rule that fails.
        const std::vector<std::uint64_t> shape9(9, 2);
        e.push_back(RawEffect{FeatureSet{0, 1, 2, 3, 4, 5, 6, 7, 8}, dense(shape9, std::vector<double>(512, 1.0)),
                              dense(shape9, std::vector<double>(512, 1.0))});
        std::vector<BorderGrid> nine(9, borders_grid(0));
        add("order 9", nine, std::move(e), "invalid input: raw effect order 9 outside 1..=8");
    }
    {
        std::vector<RawEffect> e;
        e.push_back(effect(FeatureSet{1}, {3}, {1, 2, 3}, {1, 1, 1}));
        // The support is swapped for one with the grid's four cells, so the weights can be built
        // and the three-cell values are what gets refused.
        e.back().support = dense({4}, {1, 1, 1, 1});
        add("values shape", grids34(), std::move(e), "shape mismatch: raw effect values shape does not match merged grid");
        e.clear();
        e.push_back(effect(FeatureSet{1}, {4}, {1, 2, 3, 4}, {1, 1, 1, 1}));
        // Four entries in the wrong rank: comparing element counts alone would miss this.
        e.back().support = dense({2, 2}, {1, 1, 1, 1});
        add("support shape", grids34(), std::move(e),
            "shape mismatch: raw effect support shape does not match merged grid");
    }
    {
        // A support whose cells run past the feature's grid fails while the
        // weights are built, before the shape check.
        std::vector<RawEffect> e;
        e.push_back(effect(FeatureSet{0}, {3}, {1, 2, 3}, {1, 1, 1}));
        e.back().support = dense({5}, {1, 1, 1, 1, 1});
        add("marginal guard", grids34(), std::move(e), "internal bug: support marginal cell escaped counts");
    }
    // The reference is not const because grids and effects are moved out of the case; text and
    // name are left intact for the check.
    for (Case& c : cases) {
        EXPECT_EQ(render(purify_raw_effects(std::move(c.grids), RefMeasure::product_marginals(1.0f),
                                            std::move(c.effects), 0.0)),
                  c.text)
            << c.name;
    }
    EXPECT_EQ(render(purify_raw_effects(grids34(), RefMeasure::product_marginals(-1.0f), {}, 0.0)),
              "invalid config: ProductMarginals laplace must be finite and > 0");
}

}  // namespace explain_raw_effects_test
}  // namespace quorvel

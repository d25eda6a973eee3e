/*
 * Tests the steps that cut a bank down to chosen effects and then set its intercept again. Small
 * hand-written inputs pin exact values and error texts for keeping effects, picking rows, weighing
 * rows, computing the shift and summing deviance. The bank-level tests score a random binned
 * matrix, run reanchor_bank_on_link on a copy of the fixture's bank and compare the copy's f0 with
 * the original's. That call changes f0 in place, so each loss starts again from a fresh copy.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/loss/objectives.hpp"
#include "core/engine/reanchor.hpp"
#include "core/engine/retention.hpp"
#include "prune_fixture.hpp"

namespace engine_retention_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {
// One loss per link used below: log, identity and logit. They live at namespace scope, so the
// reference members of a case table can bind to them.
const Poisson kPoisson;
const SquaredError kSquared;
const Logistic kLogistic;
}  // namespace

// The list holds four distinct sets, one of them twice, in no particular order. Three effects come
// back, so a repeated set yields one effect and a listed set may yield none.
TEST(PruneRetain, KeepsListedEffectsInBankOrder) {
    TablesFixture fx = make_tables_fixture();
    // Given a value here so that the later check for an unset joint_variance on the retained bank
    // has something to detect.
    fx.bank.joint_variance = 3.0;
    const std::vector<FeatureSet> keep{FeatureSet{1, 2, 4}, FeatureSet{9}, FeatureSet{0}, FeatureSet{0, 4},
                                       FeatureSet{0}};
    // Reversing the list must not change the tables, because their order comes from the bank and
    // not from the request.
    std::vector<FeatureSet> rev(keep.rbegin(), keep.rend());
    const TableBank a = retain_tables(fx.bank, keep), b = retain_tables(fx.bank, rev);
    ASSERT_EQ(a.tables.size(), 2u);
    EXPECT_EQ(a.tables[0].u, (FeatureSet{0}));
    EXPECT_EQ(a.tables[1], fx.bank.tables[3]);
    ASSERT_EQ(a.factored.size(), 1u);
    EXPECT_EQ(a.factored[0], fx.bank.factored[1]);
    EXPECT_EQ(b.tables, a.tables);
    EXPECT_FALSE(a.joint_variance);
    // An empty list drops every effect but still leaves a usable bank: intercept, merged grids and
    // weights carry over unchanged.
    const TableBank none = retain_tables(fx.bank, {});
    EXPECT_TRUE(none.tables.empty() && none.factored.empty());
    EXPECT_EQ(none.f0, fx.bank.f0);
    EXPECT_EQ(none.merged_grids, fx.bank.merged_grids);
    EXPECT_EQ(none.w, fx.bank.w);
}

TEST(PruneSubset, RowsInGivenOrderAndRangeCheck) {
    const TablesFixture fx = make_tables_fixture();
    const BinnedMatrix m = random_matrix(fx, 4, 3);
    // Row 2 is asked for twice and before row 0, so the result must repeat and reorder rows
    // instead of treating the list as a set.
    const std::vector<std::uint64_t> rows{2, 0, 2};
    auto s = subset_binned(m, rows);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->n_rows, 3u);
    for (std::size_t a = 0; a < m.data.size(); ++a)
        EXPECT_EQ(s->data[a], (std::vector<std::uint8_t>{m.data[a][2], m.data[a][0], m.data[a][2]}));
    EXPECT_EQ(s->grids, m.grids);
    // The matrix has rows 0 to 3, so 4 is the first index past the end; the valid 1 before it
    // shows that the message names the offending row.
    const std::vector<std::uint64_t> bad{1, 4};
    EXPECT_EQ(subset_binned(m, bad).error().render(), "invalid input: prune selection row 4 out of column range");
    // With no axes there is no column for a row index to overrun, so the same list is accepted.
    BinnedMatrix no_axes;
    EXPECT_TRUE(subset_binned(no_axes, bad));
}

TEST(PruneMass, OnlyExposureMarginalsHasMass) {
    const std::vector<float> w{1, 2, 3, 4, 5}, off{0.0f, std::log(2.0f), 0.0f};
    for (RefMeasure m : {RefMeasure::product_marginals(1.0f), RefMeasure::uniform(), RefMeasure::joint()})
        EXPECT_FALSE(measure_mass(m, w, std::span<const float>(off)));
    // The mass is each weight times exp(offset). Its length follows the offset, three here,
    // although five weights are given.
    auto with = measure_mass(RefMeasure::exposure_marginals(0.0f), w, std::span<const float>(off));
    ASSERT_TRUE(with);
    EXPECT_EQ(with->size(), 3u);
    // Weight 2 with offset ln 2 gives about 4. The expected value repeats the float arithmetic, so
    // the comparison can be exact.
    EXPECT_EQ((*with)[1], 2.0f * std::exp(std::log(2.0f)));
    EXPECT_EQ(*measure_mass(RefMeasure::exposure_marginals(0.0f), w, std::nullopt), w);
}

TEST(PruneReanchor, ShiftAndItsErrors) {
    const std::vector<double> s{0.0, std::log(2.0)};
    const std::vector<float> y{1.0f, 5.0f}, w{1.0f, 1.0f};
    // Under the log link the predictions are exp(0) + exp(ln 2) = 3 and the observed total is 1 +
    // 5 = 6, so the shift is ln(6 / 3).
    auto shift = reanchor_shift(s, y, w, std::nullopt, kPoisson);
    ASSERT_TRUE(shift);
    EXPECT_NEAR(*shift, std::log(6.0 / 3.0), 1e-6);
    // With no scored rows there is nothing to match, and the shift is 0 even though y and w hold
    // entries.
    EXPECT_EQ(*reanchor_shift({}, y, w, std::nullopt, kPoisson), 0.0);
    const std::vector<float> short_w{1.0f}, short_y{1.0f};
    // Both y and w are short here, and the error names w; the next call, with a full w, reaches
    // the error for y.
    EXPECT_EQ(reanchor_shift(s, short_y, short_w, std::nullopt, kPoisson).error().render(),
              "invalid input: reanchor w out of range");
    EXPECT_EQ(reanchor_shift(s, short_y, w, std::nullopt, kPoisson).error().render(),
              "invalid input: reanchor y out of range");
    // A short offset is refused, not read as a zero offset for the rows it lacks.
    const std::vector<float> short_offset{0.0f};
    EXPECT_EQ(reanchor_shift(s, y, w, std::span<const float>(short_offset), kPoisson).error().render(),
              "shape mismatch: reanchor offset len 1 < 2 scored rows");
    // A zero or negative total leaves the intercept as it is; a total that
    // is not a number fails instead of reporting a shift.
    const std::vector<float> zeros{0.0f, 0.0f}, negative{-1.0f, -1.0f};
    EXPECT_EQ(*reanchor_shift(s, zeros, w, std::nullopt, kPoisson), 0.0);
    EXPECT_EQ(*reanchor_shift(s, zeros, zeros, std::nullopt, kPoisson), 0.0);
    EXPECT_EQ(*reanchor_shift(s, y, negative, std::nullopt, kPoisson), 0.0);
    struct Case {
        std::vector<float> y, w;
        std::vector<double> s;
        const char* text;
    };
    // A NaN weight spoils both totals, yet the observed one is reported, so it takes precedence.
    // Only a NaN score, with clean y and w, brings out the predicted total's message.
    const Case cases[] = {
        {{1.0f, NAN}, {1.0f, 1.0f}, s, "invalid input: reanchor observed total NaN is not finite and positive"},
        {{1.0f, 1.0f}, {1.0f, NAN}, s, "invalid input: reanchor observed total NaN is not finite and positive"},
        {{1.0f, 1.0f}, {1.0f, 1.0f}, {0.0, NAN}, "invalid input: reanchor predicted total NaN is not finite and positive"},
    };
    for (const Case& c : cases) EXPECT_EQ(reanchor_shift(c.s, c.y, c.w, std::nullopt, kPoisson).error().render(), c.text);
}

TEST(PruneReanchor, LogLinkMatchesTotalsAndLogitBisects) {
    TablesFixture fx = make_tables_fixture();
    fx.bank.tables.resize(1);
    fx.bank.factored.clear();
    const BinnedMatrix m = random_matrix(fx, 500, 9);
    std::vector<double> s(m.n_rows);
    ASSERT_TRUE(score_bank_binned(fx.bank, CatEncoderStore{}, m, s));
    std::vector<float> y, w(m.n_rows, 1.0f);
    // Each target is 1.5 times its row's prediction, so with unit weights the ratio of totals is
    // 1.5 and f0 must move by ln 1.5.
    for (double v : s) y.push_back(kPoisson.pred_from_raw(static_cast<float>(v)) * 1.5f);
    TableBank b = fx.bank;
    ASSERT_TRUE(reanchor_bank_on_link(b, CatEncoderStore{}, m, y, w, std::nullopt, kPoisson));
    EXPECT_NEAR(b.f0 - fx.bank.f0, std::log(1.5), 1e-6);
    ASSERT_TRUE(reanchor_bank_on_link(b, CatEncoderStore{}, m, y, w, std::nullopt, kPoisson));
    EXPECT_NEAR(b.f0 - fx.bank.f0, std::log(1.5), 1e-6);  // already anchored: ln(1)
    std::vector<float> ones(m.n_rows, 1.0f);
    b = fx.bank;
    // When every target is 1 the observed positives equal the total weight, and no finite
    // intercept can push a logistic mean up to 1. The call must fail and leave f0 alone.
    auto e = reanchor_bank_on_link(b, CatEncoderStore{}, m, ones, w, std::nullopt, kLogistic);
    EXPECT_EQ(e.error().render(),
              "invalid input: logit-link reanchor requires observed positives strictly inside (0, total_weight)");
    EXPECT_EQ(b.f0, fx.bank.f0);
}

// The re-anchoring reads factored effects from their summed-out grids; the
// shift must be the very one of the bank scored effect by effect, box by box.
TEST(PruneReanchor, FactoredBankShiftEqualsDirectScoring) {
    const TablesFixture fx = make_tables_fixture();
    // Without a factored effect in the fixture the comparison below would not exercise the
    // summed-out grids at all.
    ASSERT_FALSE(fx.bank.factored.empty());
    const BinnedMatrix m = random_matrix(fx, 700, 5);
    std::vector<double> s(m.n_rows);
    ASSERT_TRUE(score_bank_binned(fx.bank, CatEncoderStore{}, m, s));
    std::vector<float> y, w, off;
    for (std::size_t i = 0; i < m.n_rows; ++i) {
        // Targets of 0 and 1 suit both the log and the logit link, so one data set serves both
        // comparisons.
        y.push_back(static_cast<float>(i % 3 == 0));
        w.push_back(0.5f + static_cast<float>(i % 4));
        off.push_back(-0.25f * static_cast<float>(i % 5));
    }
    const std::optional<std::span<const float>> offset = std::span<const float>(off);
    const double log_shift = *reanchor_shift(s, y, w, offset, kPoisson);
    TableBank b = fx.bank;
    ASSERT_TRUE(reanchor_bank_on_link(b, CatEncoderStore{}, m, y, w, offset, kPoisson));
    // Exact equality is intended: both routes must arrive at the same double, not merely a close
    // one.
    EXPECT_EQ(b.f0, fx.bank.f0 + log_shift);
    // The logit shift is worked out from scores narrowed to float, so the expected value has to go
    // through the same narrowing to match exactly.
    const std::vector<float> raw = *narrow_scores(s);
    const double logit_shift = *reanchor_delta(Link::Logit, y, w, raw, offset);
    b = fx.bank;
    ASSERT_TRUE(reanchor_bank_on_link(b, CatEncoderStore{}, m, y, w, offset, kLogistic));
    EXPECT_EQ(b.f0, fx.bank.f0 + logit_shift);
}

// On every link the re-anchored bank serves the observed weighted total
// (offsets included).
TEST(PruneReanchor, OnLinkBalancesTheServedTotalOnEveryLink) {
    TablesFixture fx = make_tables_fixture();
    fx.bank.tables.resize(1);  // scores well inside the log link's clamp
    fx.bank.factored.clear();
    const BinnedMatrix m = random_matrix(fx, 900, 6);
    std::vector<float> w, off;
    for (std::size_t i = 0; i < m.n_rows; ++i) {
        w.push_back(0.5f + 0.25f * static_cast<float>(i % 5));
        off.push_back(-0.1f * static_cast<float>(i % 3));
    }
    struct Case {
        const Loss& loss;
        float (*target)(std::size_t);
        double tolerance;
    };
    // The targets fit each link: 40 to 46 for the identity, counts 0 to 3 for the log and 0 or 1
    // for the logit. Each gives a positive observed total, which the ratio below divides by.
    const Case cases[] = {
        {kSquared, [](std::size_t i) { return 40.0f + static_cast<float>(i % 7); }, 1e-8},
        {kPoisson, [](std::size_t i) { return static_cast<float>(i % 4); }, 1e-6},
        {kLogistic, [](std::size_t i) { return static_cast<float>(i % 3 == 0); }, 1e-6},
    };
    for (const Case& c : cases) {
        std::vector<float> y;
        for (std::size_t i = 0; i < m.n_rows; ++i) y.push_back(c.target(i));
        const std::optional<std::span<const float>> offset = std::span<const float>(off);
        TableBank b = fx.bank;
        ASSERT_TRUE(reanchor_bank_on_link(b, CatEncoderStore{}, m, y, w, offset, c.loss));
        std::vector<double> s(m.n_rows);
        ASSERT_TRUE(score_bank_binned(b, CatEncoderStore{}, m, s));
        double served = 0.0, observed = 0.0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            // The offset is added on the raw scale before the link is applied; adding it to the
            // prediction would be right for the identity link only.
            served += static_cast<double>(w[i]) * c.loss.pred_from_raw(static_cast<float>(s[i]) + off[i]);
            observed += static_cast<double>(w[i]) * y[i];
        }
        EXPECT_NEAR(served / observed, 1.0, c.tolerance) << static_cast<int>(c.loss.link());
    }
    // The identity shift's errors are reanchor_delta's; f0 stays as it was.
    const std::vector<float> zero_w(m.n_rows, 0.0f), y(m.n_rows, 1.0f);
    TableBank b = fx.bank;
    EXPECT_EQ(reanchor_bank_on_link(b, CatEncoderStore{}, m, y, zero_w, std::nullopt, kSquared).error().render(),
              "invalid input: reanchor requires positive finite total weight");
    EXPECT_EQ(b.f0, fx.bank.f0);
}

// Row 2 gives 2 * (3 - 5)^2 = 8 and row 0 gives (1 + 0.5 - 1)^2 = 0.25; half their sum is 4.125,
// not divided by the weight. A short offset counts as zero here, whereas reanchor_shift refuses
// one.
TEST(PruneRowsDeviance, GathersRowsAndPadsShortOffsets) {
    const std::vector<double> s{1.0, 2.0, 3.0};
    const std::vector<float> y{1.0f, 2.0f, 5.0f}, w{1.0f, 1.0f, 2.0f}, off{0.5f};
    const std::vector<std::uint64_t> rows{2, 0};
    auto d = rows_deviance(s, rows, y, w, std::span<const float>(off), kSquared);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, 0.5 * (2.0 * 4.0 + 0.25));  // row 2 unshifted (no offset), row 0 shifted by 0.5
}

}  // namespace engine_retention_test

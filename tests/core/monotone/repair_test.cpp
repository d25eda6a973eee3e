#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "core/loss/objectives.hpp"
#include "core/monotone/enforce.hpp"
#include "core/monotone/cell_weights.hpp"
#include "core/monotone/pava.hpp"
#include "core/monotone/repair.hpp"
#include "core/tables/weights.hpp"
#include "monotone_fixture.hpp"

namespace monotone_repair_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

const SquaredError kSquared;
const Poisson kPoisson;

// Values in [-1, 1], multiples of 1/8, from a fixed sequence.
std::vector<double> pattern(std::size_t n, std::uint64_t seed) {
    std::vector<double> v(n);
    std::uint64_t s = seed * 0x9e3779b97f4a7c15ULL + 1;
    for (double& x : v) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        x = static_cast<double>(static_cast<int>((s >> 33) % 17) - 8) / 8.0;
    }
    return v;
}

// Three features (5, 3 and 4 merged cells); the main effect of 0 dips and
// that of 2 rises, and every interaction steps both ways.
TableBank violating_bank() {
    TableBank bank = bank_with_cells({5, 3, 4});
    bank.w = RefMeasure::product_marginals(1.0f);
    bank.f0 = 0.5;
    bank.tables.push_back(dense_of(bank, {0}, {0, 0.0, 0.5, 0.25, 1.0}));
    bank.tables.push_back(dense_of(bank, {1}, {0, 0.125, -0.125}));
    bank.tables.push_back(dense_of(bank, {2}, {0, 0.25, 0.5, -0.5}));
    bank.tables.push_back(dense_of(bank, {0, 1}, pattern(15, 1)));
    bank.tables.push_back(dense_of(bank, {0, 2}, pattern(20, 2)));
    bank.tables.push_back(dense_of(bank, {1, 2}, pattern(12, 3)));
    bank.factored.push_back(factored_of(
        bank, {0, 1, 2}, {box_of(bank, {0, 1, 2}, {3, 2, 2}, {0.25, -0.5, 0.125, 0.75, -0.25, 0.5, 0.0, -0.125})}));
    return bank;
}

// Every cell combination once, curvature 1 per row.
struct Rows {
    BinnedMatrix m;
    std::vector<double> h;
    std::vector<float> y, w;
};

Rows all_cells(const TableModel& t, int repeat = 1) {
    std::vector<std::vector<std::uint8_t>> cols(t.bank.merged_grids.size());
    for (int r = 0; r < repeat; ++r)
        for_each_cell(t.bank, [&](const std::vector<std::uint32_t>& x) {
            for (std::size_t k = 0; k < x.size(); ++k) cols[k].push_back(static_cast<std::uint8_t>(x[k]));
        });
    Rows r;
    r.m = rows_of(t, std::move(cols));
    r.h.assign(r.m.n_rows, 1.0);
    for (std::uint32_t i = 0; i < r.m.n_rows; ++i) {
        r.y.push_back(static_cast<float>(i % 4));
        r.w.push_back(1.0f + static_cast<float>(i % 3));
    }
    return r;
}

Result<std::pair<TableModel, MonotoneReport>> enforce(const TableModel& t, const Rows& r,
                                                      const std::vector<MonotoneSign>& signs, const Loss& loss,
                                                      bool reanchor = true) {
    return enforce_monotone(t, r.m, r.y, r.w, std::nullopt, loss, signs, r.h, reanchor);
}

// Bit patterns, so that NaN cells compare equal to themselves.
std::vector<std::uint64_t> bits(const std::vector<double>& v) {
    std::vector<std::uint64_t> out;
    for (double x : v) out.push_back(std::bit_cast<std::uint64_t>(x));
    return out;
}

}  // namespace

// Targets on the model's own scores, weight 1: the projection, the nearest
// monotone bank, fits them better than dropping interactions does.
Rows own_targets(const TableModel& t, Rows rows) {
    std::vector<std::uint32_t> x(t.bank.merged_grids.size());
    for (std::uint32_t i = 0; i < rows.m.n_rows; ++i) {
        for (std::size_t k = 0; k < x.size(); ++k) x[k] = rows.m.data[k][i];
        rows.y[i] = static_cast<float>(*t.bank.score_cells(x));
        rows.w[i] = 1.0f;
    }
    return rows;
}

TEST(MonotoneRepair, ViolatingModelComesBackMonotoneInEveryConstrainedFeature) {
    using Supports = std::vector<std::vector<std::uint32_t>>;
    TableBank no_triple = violating_bank();
    no_triple.factored.clear();
    struct Case {
        const char* name;
        TableBank bank;
        Supports tables0, tables2, clipped0, clipped2;
    };
    // With the triple, both families lie inside it: it is written out as a
    // dense table and both are projected on it, by alternating sweeps.
    // Without it, each pair carries its share of the main effects, and the
    // pair of both features is clipped for each by alternating sweeps.
    const std::vector<Case> cases{
        {"pairs under a factored triple", violating_bank(), {{0}, {0, 1}, {0, 1, 2}, {0, 2}},
         {{0, 1, 2}, {0, 2}, {1, 2}, {2}}, {{0, 1, 2}}, {{0, 1, 2}}},
        {"pairs only", no_triple, {{0}, {0, 1}, {0, 2}}, {{0, 2}, {1, 2}, {2}}, {{0, 1}, {0, 2}}, {{0, 2}, {1, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TableModel t = model_of(c.bank);
        const std::vector<MonotoneSign> signs{{0, true}, {2, false}};
        ASSERT_LT(brute_force_worst(t.bank, 0, true), -0.1);
        auto out = enforce(t, own_targets(t, all_cells(t)), signs, kSquared);
        ASSERT_TRUE(out) << out.error().render();
        const auto& [model, report] = *out;
        EXPECT_GE(brute_force_worst(model.bank, 0, true), -1e-9);
        EXPECT_GE(brute_force_worst(model.bank, 2, false), -1e-9);
        EXPECT_FALSE(report.certified);
        ASSERT_EQ(report.features.size(), 2u);
        const FeatureReport& f0 = report.features[0];
        const FeatureReport& f2 = report.features[1];
        EXPECT_EQ(f0.tables, c.tables0);
        EXPECT_EQ(f2.tables, c.tables2);
        EXPECT_EQ(f0.certificate, "exact");
        EXPECT_LT(f0.worst_step_before, -1e-9);
        EXPECT_GE(f0.worst_step_after, -1e-9);
        EXPECT_GE(f2.worst_step_after, -1e-9);
        EXPECT_GT(f0.main_change, 0.0);
        // The brute force and the certificate agree on the input.
        EXPECT_DOUBLE_EQ(f0.worst_step_before, brute_force_worst(t.bank, 0, true));
        EXPECT_DOUBLE_EQ(f2.worst_step_before, brute_force_worst(t.bank, 2, false));
        EXPECT_EQ(f0.clipped, c.clipped0);
        EXPECT_EQ(f2.clipped, c.clipped2);
        EXPECT_GT(f0.clip_change, 0.0);
        // The repaired model scores every row through its own bank.
        EXPECT_TRUE(model.validate());
    }
}

// Clipping a dense triple whose pairs the bank lacks creates them when it is
// re-purified: they hold the feature too and must be covered.
TEST(MonotoneRepair, SubTablesCreatedByRepurificationAreCovered) {
    TableBank bank = bank_with_cells({5, 3, 4});
    bank.w = RefMeasure::product_marginals(1.0f);
    bank.tables.push_back(dense_of(bank, {0}, {0, 0.0, 0.5, 0.25, 1.0}));
    bank.tables.push_back(dense_of(bank, {1}, {0, 0.125, -0.125}));
    bank.tables.push_back(dense_of(bank, {2}, {0, 0.25, 0.5, -0.5}));
    bank.tables.push_back(dense_of(bank, {0, 1, 2}, pattern(60, 4)));
    const TableModel t = model_of(bank);
    auto out = enforce(t, own_targets(t, all_cells(t)), {{0, true}}, kSquared);
    ASSERT_TRUE(out) << out.error().render();
    EXPECT_GT(out->first.bank.tables.size(), 4u);
    EXPECT_GE(brute_force_worst(out->first.bank, 0, true), -1e-9);
}

TEST(MonotoneRepair, RepairIsIdenticalAtOneAndEightThreads) {
    const TableModel t = model_of(violating_bank(), Link::Log);
    const std::vector<MonotoneSign> signs{{0, true}, {2, false}};
    // Enough rows for several row chunks.
    const Rows rows = all_cells(t, 400);
    auto run = [&](int threads) {
        tbb::task_arena arena(threads);
        Result<std::pair<TableModel, MonotoneReport>> out = err_internal("not run");
        arena.execute([&] { out = enforce(t, rows, signs, kPoisson); });
        return out;
    };
    const auto one = run(1), eight = run(8);
    ASSERT_TRUE(one) << one.error().render();
    ASSERT_TRUE(eight);
    EXPECT_EQ(one->first.bank.f0, eight->first.bank.f0);
    EXPECT_EQ(one->first.bank.tables, eight->first.bank.tables);
    EXPECT_EQ(one->second, eight->second);
}

TEST(MonotoneRepair, LogLinkReanchorBalancesTheWeightedTotal) {
    const TableModel t = model_of(violating_bank(), Link::Log);
    const Rows rows = all_cells(t);
    const std::vector<MonotoneSign> signs{{0, true}};
    auto anchored = enforce(t, rows, signs, kPoisson, true);
    auto plain = enforce(t, rows, signs, kPoisson, false);
    ASSERT_TRUE(anchored) << anchored.error().render();
    ASSERT_TRUE(plain);
    double observed = 0.0, predicted = 0.0;
    std::vector<std::uint32_t> x(3);
    for (std::uint32_t i = 0; i < rows.m.n_rows; ++i) {
        for (std::size_t k = 0; k < 3; ++k) x[k] = rows.m.data[k][i];
        observed += rows.w[i] * rows.y[i];
        predicted += rows.w[i] * std::exp(*anchored->first.bank.score_cells(x));
    }
    EXPECT_NEAR(predicted / observed, 1.0, 1e-5);
    EXPECT_NE(anchored->first.bank.f0, plain->first.bank.f0);
    EXPECT_EQ(anchored->first.bank.tables, plain->first.bank.tables);
}

TEST(MonotoneRepair, MainEffectAloneIsPooledAndRecentred) {
    TableBank bank = bank_with_cells({4});
    bank.tables.push_back(dense_of(bank, {0}, {0, 1, 3, 2}));
    const TableModel t = model_of(bank);
    Rows none;
    none.m = rows_of(t, {{}});
    auto out = enforce(t, none, {{0, true}}, kSquared);
    ASSERT_TRUE(out) << out.error().render();
    // Uniform measure, no rows: equal weights; [1, 3, 2] pools to [1, 2.5, 2.5],
    // then the measure mean 1.5 moves into the intercept.
    EXPECT_EQ(*out->first.bank.tables[0].values.dense_values(), (std::vector<double>{-1.5, -0.5, 1, 1}));
    EXPECT_EQ(out->first.bank.f0, 1.5);
    EXPECT_EQ(out->first.bank.tables[0].variance, 1.125);
    EXPECT_EQ(*monotone_report_json(out->second),
              R"({"features":[{"feature":0,"sign":1,"tables":[[0]],"certificate":"exact","worst_step_before":-1.0,)"
              R"("worst_step_after":0.0,"main_change":2.0,"clipped":[],"clip_change":0.0}],"certified":false,)"
              R"("deviance_before":null,"deviance_after":null})");
}

TEST(MonotoneRepair, PassingModelsComeBackUnchanged) {
    TableBank monotone = bank_with_cells({5, 3, 2, 3});
    monotone.tables.push_back(dense_of(monotone, {0}, {0, 0, 1, 2, 3}));
    monotone.tables.push_back(dense_of(monotone, {0, 1}, {0, 0, 0, 0, 0.5, -0.5, 0, 0.25, -0.25, 0, 0, 0, 0, 0, 0}));
    monotone.tables.push_back(dense_of(monotone, {2}, {0, 1}));
    TableBank nan_step = bank_with_cells({4});
    nan_step.tables.push_back(dense_of(nan_step, {0}, {0, 1, std::nan(""), 2}));
    struct Case {
        const char* name;
        TableBank bank;
        std::vector<MonotoneSign> signs;
    };
    const std::vector<Case> cases{
        {"no constraint", violating_bank(), {}},
        {"monotone with an interaction", monotone, {{0, true}}},
        {"a single present cell has no step", monotone, {{2, false}}},
        {"a feature no table holds", monotone, {{3, false}}},
        {"a NaN step is not a violation", nan_step, {{0, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TableModel t = model_of(c.bank, Link::Log);
        const Rows rows = all_cells(t);
        auto out = enforce(t, rows, c.signs, kPoisson, true);
        ASSERT_TRUE(out) << out.error().render();
        const auto& [model, report] = *out;
        EXPECT_TRUE(report.certified);
        EXPECT_EQ(model.bank.f0, t.bank.f0);
        EXPECT_EQ(model.bank.tables.size(), t.bank.tables.size());
        for (std::size_t k = 0; k < t.bank.tables.size(); ++k)
            EXPECT_EQ(bits(*model.bank.tables[k].values.dense_values()), bits(*t.bank.tables[k].values.dense_values()))
                << k;
        ASSERT_EQ(report.features.size(), c.signs.size());
        for (const FeatureReport& f : report.features) {
            EXPECT_EQ(f.worst_step_after, f.worst_step_before);
            EXPECT_TRUE(std::isfinite(f.worst_step_before));
            EXPECT_EQ(f.main_change, 0.0);
            EXPECT_EQ(f.clip_change, 0.0);
            EXPECT_TRUE(f.clipped.empty());
            EXPECT_EQ(f.certificate, "exact");
        }
    }
    const TableModel t = model_of(monotone);
    auto alone = enforce(t, all_cells(t), {{3, false}}, kSquared);
    EXPECT_TRUE(alone->second.features[0].tables.empty());
}

TEST(MonotoneRepair, RefusesWhatCannotBeRepaired) {
    TableBank pruned = violating_bank();
    pruned.tables.erase(pruned.tables.begin());  // no main effect of feature 0
    TableBank banded = violating_bank();
    banded.tables[0].axes[0].band_of = std::vector<std::uint32_t>{0, 1, 1, 2, 2};
    banded.tables[0].axes[0].cells = 3;
    banded.tables[0].values = *Tensor::from_vec(std::vector<std::uint64_t>{3}, {0, 0.5, 0.25});
    banded.tables[0].support = *Tensor::from_vec(std::vector<std::uint64_t>{3}, {1, 1, 1});
    const std::vector<MonotoneSign> signs{{0, true}};
    {
        const TableModel t = model_of(pruned);
        EXPECT_EQ(enforce(t, all_cells(t), signs, kSquared).error().render(),
                  "invalid input: monotone constraint on feature 0: the tables hold interactions of the feature but no "
                  "main effect (pruned?); keep its main effect, for example with prune_main_effects off, or drop the "
                  "constraint");
    }
    {
        const TableModel t = model_of(banded);
        EXPECT_EQ(enforce(t, all_cells(t), signs, kSquared).error().render(),
                  "invalid input: monotone constraint on feature 0: its main effect is banded; enforce the constraint "
                  "before banding the tables, or drop it");
    }
    const TableModel t = model_of(violating_bank());
    Rows rows = all_cells(t);
    rows.h.pop_back();
    EXPECT_EQ(enforce(t, rows, signs, kSquared).error().render(),
              "shape mismatch: monotone repair h len 59 != n_rows 60");
    // Every row's curvature weighs the cells: checked before any repair.
    const std::pair<double, const char*> bad_h[] = {{std::nan(""), "NaN"}, {HUGE_VAL, "inf"}, {-0.5, "-0.5"}};
    for (const auto& [value, shown] : bad_h) {
        Rows bad = all_cells(t);
        bad.h[7] = value;
        EXPECT_EQ(enforce(t, bad, signs, kSquared).error().render(),
                  std::string("invalid input: monotone repair h[7] must be finite and >= 0, got ") + shown);
    }
}

// The reference measure of every raw feature, normalised as the repair
// weighs the cells of its projections.
std::vector<std::vector<double>> normalised_measure(const TableBank& bank) {
    std::vector<std::vector<double>> mu = build_weights_from_support_with(bank, bank.w, nullptr)->axis_weights;
    for (std::vector<double>& m : mu) {
        double sum = -0.0;
        for (double v : m) sum += v;
        for (double& v : m) v = sum <= 0.0 ? 0.0 : v / sum;
    }
    return mu;
}

double score_at(const TableBank& bank, std::uint32_t a, std::uint32_t b) {
    const std::vector<std::uint32_t> x{a, b};
    return *bank.score_cells(x);
}

// With one pair table, any served score on the pair's grid is a bank of
// these tables: the projection of the served scores is each slice of the
// other feature projected on its own, whatever the main effect was.
TEST(MonotoneRepair, OnePairFamilyIsTheProjectionOfEverySlice) {
    TableBank bank = bank_with_cells({6, 4});
    bank.w = RefMeasure::product_marginals(1.0f);
    bank.f0 = 0.25;
    bank.tables.push_back(dense_of(bank, {0}, {0, -0.5, 0.25, 0.0, 0.5, 0.75}));
    bank.tables.push_back(dense_of(bank, {1}, {0, 0.5, -0.25, 0.125}));
    bank.tables.push_back(dense_of(bank, {0, 1}, pattern(24, 7)));
    const TableModel t = model_of(bank);
    Rows rows = all_cells(t, 3);
    for (std::size_t i = 0; i < rows.h.size(); ++i) rows.h[i] = 0.5 + static_cast<double>(i % 5);
    const auto cells = t.column_cells(rows.m);
    ASSERT_TRUE(cells);
    auto out = repair_bank_with_cap(t, std::vector<MonotoneSign>{{0, true}}, RepairRows{*cells, rows.h});
    ASSERT_TRUE(out) << out.error().render();
    ASSERT_FALSE(out->second.certified);
    double total = 0.0;
    for (double h : rows.h) total += h;
    const auto w = cell_weights(bank.tables[2], bank, normalised_measure(bank), *cells, rows.h, total);
    ASSERT_TRUE(w);
    const std::vector<std::optional<double>> flat(4, 0.0);
    for (std::uint32_t b = 0; b < 4; ++b) {
        SCOPED_TRACE(b);
        std::vector<double> served, weights;
        for (std::uint32_t a = 1; a < 6; ++a) {
            served.push_back(score_at(bank, a, b));
            weights.push_back((*w)[a * 4 + b]);
        }
        const auto fitted = shifted_pava(served, weights, flat, true);
        ASSERT_TRUE(fitted);
        ASSERT_LT(*std::min_element(fitted->begin(), fitted->end()), *std::max_element(served.begin(), served.end()));
        for (std::uint32_t a = 1; a < 6; ++a) EXPECT_NEAR(score_at(out->first, a, b), (*fitted)[a - 1], 1e-9) << a;
        // The missing cell takes part in no step and keeps its score.
        EXPECT_NEAR(score_at(out->first, 0, b), score_at(bank, 0, b), 1e-9);
    }
}

// Of the projection, the covering repair and the crude repair (the
// interactions dropped, the main effect projected), the one nearer the
// targets is returned.
TEST(MonotoneRepair, TheCandidateNearerTheTargetsIsReturned) {
    const TableModel t = model_of(violating_bank());
    const std::vector<MonotoneSign> signs{{0, true}, {2, false}};
    Rows rows = all_cells(t);
    const auto cells = t.column_cells(rows.m);
    ASSERT_TRUE(cells);
    const RepairRows repair_rows{*cells, rows.h};
    auto candidates = repair_candidates(t, signs, repair_rows);
    ASSERT_TRUE(candidates);
    ASSERT_EQ(candidates->size(), 3u);
    const RepairedBank& crude = (*candidates)[2];
    EXPECT_TRUE(crude.first.factored.empty());
    for (std::size_t k = 0; k < candidates->size(); ++k) {
        SCOPED_TRACE(k);
        const RepairedBank& candidate = (*candidates)[k];
        const TableBank& bank = candidate.first;
        EXPECT_GE(brute_force_worst(bank, 0, true), -1e-9);
        EXPECT_GE(brute_force_worst(bank, 2, false), -1e-9);
        // Targets on the candidate's own scores: it fits them exactly.
        std::vector<std::uint32_t> x(3);
        for (std::uint32_t i = 0; i < rows.m.n_rows; ++i) {
            for (std::size_t c = 0; c < 3; ++c) x[c] = rows.m.data[c][i];
            rows.y[i] = static_cast<float>(*bank.score_cells(x));
        }
        auto out = enforce(t, rows, signs, kSquared, false);
        ASSERT_TRUE(out) << out.error().render();
        EXPECT_EQ(out->first.bank.tables, bank.tables);
        EXPECT_EQ(out->second.features, candidate.second.features);
        EXPECT_LT(out->second.deviance_after, 1e-9);
        EXPECT_GT(out->second.deviance_before, out->second.deviance_after);
    }
}

// Two pair tables of the constrained feature that do not nest, on the
// model's own scores: the slice projection can only share the main effect's
// steps between them, and the covering repair (main effect made monotone
// first, the pairs clipped only where it cannot cover them) is nearer.
TEST(MonotoneRepair, CoveringRepairWinsOnPairsThatDoNotNest) {
    TableBank bank = bank_with_cells({5, 3, 4});
    bank.w = RefMeasure::product_marginals(1.0f);
    bank.f0 = 0.5;
    bank.tables.push_back(dense_of(bank, {0}, {0, 0.0, 0.5, 0.25, 1.0}));
    bank.tables.push_back(dense_of(bank, {1}, {0, 0.125, -0.125}));
    bank.tables.push_back(dense_of(bank, {2}, {0, 0.25, 0.5, -0.5}));
    std::vector<double> a = pattern(15, 5), b = pattern(20, 105);
    for (double& v : a) v *= 0.25;
    for (double& v : b) v *= 0.25;
    bank.tables.push_back(dense_of(bank, {0, 1}, a));
    bank.tables.push_back(dense_of(bank, {0, 2}, b));
    const TableModel t = model_of(bank);
    const std::vector<MonotoneSign> signs{{0, true}};
    const Rows rows = own_targets(t, all_cells(t));
    const auto cells = t.column_cells(rows.m);
    ASSERT_TRUE(cells);
    auto candidates = repair_candidates(t, signs, RepairRows{*cells, rows.h});
    ASSERT_TRUE(candidates) << candidates.error().render();
    ASSERT_EQ(candidates->size(), 3u);
    // Mean squared error of every candidate on the rows (weight 1).
    std::vector<double> mse;
    for (const RepairedBank& c : *candidates) {
        double sum = 0.0;
        std::vector<std::uint32_t> x(3);
        for (std::uint32_t i = 0; i < rows.m.n_rows; ++i) {
            for (std::size_t k = 0; k < 3; ++k) x[k] = rows.m.data[k][i];
            const double d = static_cast<double>(rows.y[i]) - *c.first.score_cells(x);
            sum += d * d;
        }
        mse.push_back(sum / rows.m.n_rows);
    }
    ASSERT_LT(mse[1], mse[0]);
    ASSERT_LT(mse[1], mse[2]);
    auto out = enforce(t, rows, signs, kSquared, false);
    ASSERT_TRUE(out) << out.error().render();
    EXPECT_EQ(out->first.bank.tables, (*candidates)[1].first.tables);
    EXPECT_EQ(out->second.features, (*candidates)[1].second.features);
    EXPECT_NEAR(out->second.deviance_after, mse[1], 1e-12);
    EXPECT_GE(brute_force_worst(out->first.bank, 0, true), -1e-9);
    // The pairs are clipped, not dropped.
    EXPECT_EQ(out->second.features[0].clipped.size(), 2u);
}

TEST(MonotoneClipPlan, SharesTheMainStepAmongDenseTables) {
    Family fam;
    fam.dense = {3, 4};
    fam.factored = {0};
    fam.n_steps = 2;
    std::vector<Steps> steps(3);
    steps[0].floor = {-0.2, -0.2};
    steps[1].floor = {-0.4, 0.0};
    steps[2].floor = {-0.1, -0.1};
    // Step 0: main 0.3 against an envelope of -0.7 leaves 0.3 - 0.1 = 0.2,
    // shared 0.2 : 0.4. Step 1 is carried by the main step.
    const std::vector<double> main{0.3, 0.5}, env{-0.7, -0.3};
    const auto a = clip_floors(fam, steps, main, env, 0), b = clip_floors(fam, steps, main, env, 1);
    ASSERT_TRUE(a[0] && b[0]);
    EXPECT_DOUBLE_EQ(*a[0], -1.0 / 15);
    EXPECT_DOUBLE_EQ(*b[0], -2.0 / 15);
    EXPECT_FALSE(a[1] || b[1]);
    // A NaN main step counts as a violation with nothing left to share.
    const std::vector<double> nan_main{std::nan(""), 0.5};
    const auto c = clip_floors(fam, steps, nan_main, env, 0);
    ASSERT_TRUE(c[0]);
    EXPECT_EQ(*c[0], 0.0);
}

}  // namespace monotone_repair_test

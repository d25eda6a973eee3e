/*
 * Checks backward pruning of a bank of effect tables against held-out folds. From the full bank,
 * the walk drops one effect per step, and only one that no remaining effect contains, recording
 * the mean fold deviance; the rule in the config then picks a step, which fixes the kept and
 * dropped supports. Main effects stay unless the config lets them go. The tests use known truths,
 * ties, bad input and separately computed scores, and demand bit-equal paths across thread counts,
 * vector lanes and two ways of adding up a Poisson deviance.
 */
#include <gtest/gtest.h>

#include "core/loss/objectives.hpp"
#include "core/prune/path.hpp"
#include "core/util/cpu.hpp"
#include "prune_fixture.hpp"

namespace prune_path_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

const SquaredError kSquared;

std::vector<FeatureSet> sets(std::initializer_list<std::initializer_list<std::uint32_t>> l) {
    std::vector<FeatureSet> out;
    for (auto s : l) out.push_back(FeatureSet(s));
    return out;
}

// A set that is absent gives v.size(), so comparing the result with the size doubles as a
// membership test.
std::size_t position(const std::vector<FeatureSet>& v, const FeatureSet& u) {
    return static_cast<std::size_t>(std::find(v.begin(), v.end(), u) - v.begin());
}

// Zero values: dropping the table changes nothing.
void zero_values(EffectTable& t) {
    for (std::uint64_t i = 0; i < t.values.len(); ++i) {
        std::vector<std::uint64_t> c(t.values.shape.size());
        std::uint64_t rest = i;
        // Turns the flat index into one coordinate per axis, last axis fastest: with shape 3 by 4,
        // index 7 gives 7 % 4 = 3 on the last axis and 7 / 4 = 1 on the first. Testing k-- > 0
        // lets the unsigned k reach 0 without wrapping inside the loop.
        for (std::size_t k = c.size(); k-- > 0;) {
            c[k] = rest % t.values.shape[k];
            rest /= t.values.shape[k];
        }
        (void)t.values.set(c, 0.0);
    }
}

// Poisson that leaves every deviance to whole folds: the walk cannot add
// its row terms itself.
class WholeFoldPoisson final : public Loss {
public:
    // Each override forwards to po, so both losses give the same numbers; what differs is the
    // type, and whatever Loss offers beyond these methods is not passed on.
    Status grad_hess(RowsF32 y, RowsF32 raw, RowsF32 w, GradHess& out) const override { return po.grad_hess(y, raw, w, out); }
    Result<double> init_score(RowsF32 y, RowsF32 w, std::optional<RowsF32> off) const override {
        return po.init_score(y, w, off);
    }
    Link link() const override { return po.link(); }
    float pred_from_raw(float raw) const override { return po.pred_from_raw(raw); }
    Result<float> deviance(RowsF32 y, RowsF32 raw, RowsF32 w) const override { return po.deviance(y, raw, w); }
    Metric default_metric() const override { return po.default_metric(); }
    ObjectiveTag objective_tag() const override { return po.objective_tag(); }
    std::optional<float> max_delta_step() const override { return po.max_delta_step(); }

private:
    Poisson po;
};

// Counts on a quarter grid around the exponentiated truth.
std::vector<FoldRows> count_folds(const TablesFixture& fx, std::initializer_list<std::uint32_t> sizes) {
    std::vector<FoldRows> out;
    std::uint64_t seed = 30;
    for (std::uint32_t n : sizes) {
        // The seed rises before each use, so the folds draw with 31, 32, 33 and so on.
        FoldRows f = truth_rows(fx, sets({{0}, {2}, {0, 4}}), n, ++seed, 0.5);
        // The exponential makes the responses non-negative, as Poisson requires, and the rounding
        // puts them on quarters: 0 gives 0.368, times 4 is 1.47, rounded 1, so 0.25. Small enough
        // values round to 0.
        for (float& y : f.y) y = std::round(std::exp(y - 1.0f) * 4.0f) / 4.0f;
        out.push_back(std::move(f));
    }
    return out;
}

void expect_same_report(const PruneReport& a, const PruneReport& b) {
    // Sizes are asserted before the loops index both vectors. A failed ASSERT leaves this helper
    // only, and the calling test runs on.
    ASSERT_EQ(a.path.size(), b.path.size());
    for (std::size_t i = 0; i < a.path.size(); ++i) {
        EXPECT_EQ(a.path[i].dropped, b.path[i].dropped) << i;
        EXPECT_TRUE(same_bits(a.path[i].mean_deviance, b.path[i].mean_deviance)) << i;
        EXPECT_TRUE(same_bits(a.path[i].se, b.path[i].se)) << i;
    }
    ASSERT_EQ(a.table_scores.size(), b.table_scores.size());
    for (std::size_t i = 0; i < a.table_scores.size(); ++i) {
        EXPECT_TRUE(same_bits(a.table_scores[i].mean_gain, b.table_scores[i].mean_gain)) << i;
        EXPECT_TRUE(same_bits(a.table_scores[i].se_gain, b.table_scores[i].se_gain)) << i;
    }
    EXPECT_EQ(a.kept, b.kept);
}

}  // namespace

TEST(PruneFrontier, CountsStrictSupersetsAndListsSubsets) {
    const auto u = sets({{1}, {1, 2}, {1, 2, 3}, {2, 3}, {1, 2}});
    const SupersetFrontier f = superset_frontier(u);
    // {1} lies in both copies of {1, 2} and in {1, 2, 3}, hence 3. The two equal sets do not count
    // each other, so {1, 2} has 1, and entry 1 lists just index 0 as a subset.
    EXPECT_EQ(f.n_supersets, (std::vector<std::uint32_t>{3, 1, 0, 1, 1}));
    EXPECT_EQ(f.subsets[2], (std::vector<std::uint32_t>{0, 1, 3, 4}));
    EXPECT_TRUE(f.subsets[1] == std::vector<std::uint32_t>{0});
}

TEST(PruneBank, RemovesNoiseEffectsInHierarchyOrderAndKeepsTheTruth) {
    const TablesFixture fx = make_tables_fixture();
    const auto truth = sets({{0}, {2}, {0, 4}});
    std::vector<FoldRows> rows{truth_rows(fx, truth, 400, 1), truth_rows(fx, truth, 300, 2)};
    const auto folds = views(rows);
    PruneConfig cfg;
    // Leaves no allowance for the standard error, so the step with the lowest mean deviance is
    // chosen.
    cfg.se_rule = 0.0;
    auto r = prune_bank(fx.bank, CatEncoderStore{}, folds, kSquared, cfg);
    ASSERT_TRUE(r) << r.error().render();
    const PruneReport& rep = r->second;
    EXPECT_EQ(rep.kept, truth);
    ASSERT_EQ(rep.dropped.size(), 4u);
    // A pair goes only after the triple that contains it.
    EXPECT_LT(position(rep.dropped, FeatureSet{1, 2, 3}), position(rep.dropped, FeatureSet{1, 3}));
    EXPECT_EQ(rep.effective_order, 2);
    ASSERT_EQ(rep.path.size(), 6u);  // {0,4} is removable once {0,3,4} is gone; the mains are sticky
    EXPECT_EQ(rep.path[0].n_tables, 7u);
    EXPECT_EQ(rep.path[0].n_boxes, 75u);
    EXPECT_EQ(rep.path[0].n_tables_by_arity, (ArityCounts{2, 2, 3, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(rep.path[0].dropped);
    // Entry 0 is the full bank and each later one has lost one more table, so the counts run 7, 6,
    // 5, 4, 3, 2.
    for (std::size_t i = 1; i < rep.path.size(); ++i) EXPECT_EQ(rep.path[i].n_tables + 1, rep.path[i - 1].n_tables);
    // After four drops exactly the three true effects remain, and they reproduce the responses, so
    // nothing is left over.
    EXPECT_EQ(rep.path[4].mean_deviance, 0.0);
    // Positive means the chosen step beats the full bank, as its own deviance is 0.
    EXPECT_GT(rep.delta_vs_full, 0.0);
    for (const PruneTableScore& s : rep.table_scores) {
        EXPECT_EQ(s.selected, position(rep.kept, s.u) < rep.kept.size());
        EXPECT_EQ(s.sticky, s.u.order() == 1);
    }
    EXPECT_GT(rep.table_scores[3].se_gain, 0.0);
    EXPECT_EQ(rep.path.back().n_tables_by_arity, (ArityCounts{2, 0, 0, 0, 0, 0, 0, 0}));
    const TableBank& kept = r->first;
    EXPECT_EQ(kept.tables.size(), 3u);
    EXPECT_TRUE(kept.factored.empty());
    EXPECT_EQ(kept.f0, fx.bank.f0);
}

TEST(PruneBank, IdenticalAtOneAndEightThreads) {
    const TablesFixture fx = make_tables_fixture();
    const auto truth = sets({{0}, {1, 2, 4}});
    std::vector<FoldRows> rows;
    for (std::uint64_t f = 0; f < 3; ++f) rows.push_back(truth_rows(fx, truth, 9000 + 100 * f, 10 + f));
    const auto folds = views(rows);
    PruneConfig cfg;
    auto run = [&](int t) { return in_arena(t, [&] { return prune_bank(fx.bank, CatEncoderStore{}, folds, kSquared, cfg); }); };
    auto a = run(1), b = run(8);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->second.path.size(), b->second.path.size());
    for (std::size_t i = 0; i < a->second.path.size(); ++i) {
        EXPECT_TRUE(same_bits(a->second.path[i].mean_deviance, b->second.path[i].mean_deviance));
        EXPECT_TRUE(same_bits(a->second.path[i].se, b->second.path[i].se));
        EXPECT_EQ(a->second.path[i].dropped, b->second.path[i].dropped);
    }
    EXPECT_EQ(a->second.kept, b->second.kept);
}

TEST(PruneBank, EqualDropsGoToTheSmallerSupport) {
    TablesFixture fx = make_tables_fixture();
    Draws d{3};
    // {2, 3} stands before {1, 3}, so a tie settled by position in the bank would drop the wrong
    // one first.
    fx.bank.tables = {fx.dense_table({0}, d), fx.dense_table({2, 3}, d), fx.dense_table({1, 3}, d)};
    fx.bank.factored.clear();
    zero_values(fx.bank.tables[1]);
    zero_values(fx.bank.tables[2]);
    std::vector<FoldRows> rows{truth_rows(fx, sets({{0}}), 200, 5)};
    auto r = prune_bank(fx.bank, CatEncoderStore{}, views(rows), kSquared, PruneConfig{});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->second.path.size(), 3u);
    EXPECT_EQ(r->second.path[1].dropped, (FeatureSet{1, 3}));
    EXPECT_EQ(r->second.path[2].dropped, (FeatureSet{2, 3}));
    // One fold: no standard errors.
    EXPECT_EQ(r->second.path[1].se, 0.0);
    EXPECT_EQ(r->second.table_scores[1].se_gain, 0.0);
}

TEST(PruneBank, MainsOnlyAndNegativeRuleKeepTheFullModel) {
    TablesFixture fx = make_tables_fixture();
    std::vector<FoldRows> rows{truth_rows(fx, sets({{0}, {2}}), 300, 7, 1.0), truth_rows(fx, sets({{0}, {2}}), 300, 8, 1.0)};
    const auto folds = views(rows);
    {
        // Main effects cannot be dropped under the default config, so the walk has no candidate
        // and the path holds just the full bank.
        TableBank mains = retain_tables(fx.bank, sets({{0}, {2}}));
        auto r = prune_bank(mains, CatEncoderStore{}, folds, kSquared, PruneConfig{});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->second.path.size(), 1u);
        EXPECT_EQ(r->second.kept.size(), 2u);
        EXPECT_TRUE(r->second.dropped.empty());
        EXPECT_EQ(r->second.delta_vs_full, 0.0);
    }
    PruneConfig cfg;
    // The walk still runs and records its steps; the negative rule affects which step is chosen,
    // here the full bank with its 7 effects.
    cfg.se_rule = -1.0;
    auto r = prune_bank(fx.bank, CatEncoderStore{}, folds, kSquared, cfg);
    ASSERT_TRUE(r);
    EXPECT_GT(r->second.path.size(), 1u);
    EXPECT_EQ(r->second.kept.size(), 7u);
    EXPECT_EQ(r->second.delta_vs_full, 0.0);
    // With main effects prunable every effect can go.
    cfg.se_rule = 1.0;
    cfg.prune_main_effects = true;
    auto all = prune_bank(fx.bank, CatEncoderStore{}, folds, kSquared, cfg);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->second.path.back().n_tables, 0u);
}

TEST(PruneBank, Errors) {
    const TablesFixture fx = make_tables_fixture();
    EXPECT_EQ(prune_bank(fx.bank, CatEncoderStore{}, {}, kSquared, PruneConfig{}).error().render(),
              "invalid input: prune_bank requires at least one held-out fold");
    std::vector<FoldRows> rows{truth_rows(fx, sets({{0}}), 50, 1)};
    rows[0].w.pop_back();
    EXPECT_EQ(prune_bank(fx.bank, CatEncoderStore{}, views(rows), kSquared, PruneConfig{}).error().render(),
              "shape mismatch: prune fold: y=50 w=49 but matrix n_rows=50");
    // Restores the weights so that the offset is the only wrong length left.
    rows[0].w.push_back(1.0f);
    rows[0].offset.assign(49, 0.0f);  // shorter than the fold: the deviance refuses the lengths
    EXPECT_EQ(prune_bank(fx.bank, CatEncoderStore{}, views(rows), kSquared, PruneConfig{}).error().kind,
              ErrorKind::ShapeMismatch);
}

// The first entry that repeats an earlier one is named; rows past the
// count are left to the caller's own range check.
TEST(SelectionRows, ARowIsListedOnce) {
    const auto kMaskText = [](int r) {
        return format(
            "invalid input: selection row {} appears more than once; sel_rows holds only 0s and 1s, so it looks like "
            "a boolean mask: pass the row indices numpy.flatnonzero(mask) instead",
            r);
    };
    struct Case {
        std::vector<std::uint64_t> rows;
        std::string text;  // empty: accepted
    };
    // The row count is 10. In {5, 3, 3, 5} the scan meets the second 3 before the second 5, so 3
    // is named. Row 10 is out of range and may repeat, yet {2, 10, 2} shows that it does not end
    // the scan. The mask hint needs both a repeat and nothing above 1: {0, 1} passes, and the 2 in
    // {0, 1, 2, 0} brings back the plain message.
    const std::vector<Case> cases{
        {{}, ""},
        {{4, 0, 9}, ""},
        {{3, 5, 3}, "invalid input: selection row 3 appears more than once"},
        {{5, 3, 3, 5}, "invalid input: selection row 3 appears more than once"},
        {{10, 10, 12}, ""},
        {{2, 10, 2}, "invalid input: selection row 2 appears more than once"},
        // Only 0s and 1s with a repeat: a boolean mask given as row indices.
        {{0, 1, 1, 0}, kMaskText(1)},
        {{0, 0}, kMaskText(0)},
        {{0, 1}, ""},
        {{0, 1, 2, 0}, "invalid input: selection row 0 appears more than once"},
    };
    for (const Case& c : cases) {
        const Status st = check_distinct_selection(c.rows, 10);
        EXPECT_EQ(st ? std::string() : st.error().render(), c.text);
    }
}

// A bank of 1,000 effects (50 mains and 950 pairs over 50 features) walks
// lazily in blocks; the path must still be hierarchical and thread-free.
TEST(PruneBank, LargeBankBlockWalk) {
    TablesFixture fx;
    for (std::uint32_t a = 0; a < 50; ++a) {
        fx.grids.push_back(grid_of({0.0f}));
        fx.provenance.push_back({FeatureId{a}, AxisKind::numeric()});
    }
    fx.bank.merged_grids = fx.grids;
    Draws d{19};
    for (std::uint32_t a = 0; a < 50; ++a) fx.bank.tables.push_back(fx.dense_table({a}, d));
    // Both loops stop at the limit: 50 features offer 50 * 49 / 2 = 1225 pairs, of which the first
    // 950 join the mains. These include {0, 1} and {2, 7}, which the truth below uses.
    for (std::uint32_t a = 0; a < 50 && fx.bank.tables.size() < kLazyWalkEffects; ++a)
        for (std::uint32_t b = a + 1; b < 50 && fx.bank.tables.size() < kLazyWalkEffects; ++b)
            fx.bank.tables.push_back(fx.dense_table({a, b}, d));
    ASSERT_EQ(fx.bank.tables.size(), kLazyWalkEffects);
    std::vector<FoldRows> rows{truth_rows(fx, sets({{0}, {1}, {0, 1}, {2, 7}}), 120, 1),
                               truth_rows(fx, sets({{0}, {1}, {0, 1}, {2, 7}}), 120, 2)};
    const auto folds = views(rows);
    auto run = [&](int t) {
        return in_arena(t, [&] { return prune_bank(fx.bank, CatEncoderStore{}, folds, kSquared, PruneConfig{}); });
    };
    auto a = run(1), b = run(8);
    ASSERT_TRUE(a && b);
    // One entry for the full bank and one for each of the 950 pairs; the 50 mains stay, so the
    // path ends there.
    EXPECT_EQ(a->second.path.size(), 951u);
    EXPECT_EQ(a->second.dropped, b->second.dropped);
    for (std::size_t i = 0; i < a->second.path.size(); ++i)
        ASSERT_TRUE(same_bits(a->second.path[i].mean_deviance, b->second.path[i].mean_deviance)) << i;
    // The dropped list covers the steps up to the chosen one, not the whole path, so kept and
    // dropped together make up the bank.
    EXPECT_EQ(a->second.kept.size() + a->second.dropped.size(), kLazyWalkEffects);
    EXPECT_GE(a->second.kept.size(), 50u);
}

// Every way an effect's held-out values are kept (cell indices of 8, 16 and
// 32 bits at the edges of their ranges, and the values themselves for
// sparse tables and factored effects) reads the effect's own values: each
// table score is the deviance of the bank scored without that effect.
TEST(PruneBank, TableScoresMatchTheBankScoredWithoutEachEffect) {
    TablesFixture fx = make_tables_fixture();
    // Wide axes 5 and 6 (256 cells each) and a two-cell axis 7.
    for (const std::size_t n : {254u, 254u, 0u}) {
        fx.grids.push_back(grid_of(range_borders(0.0f, n)));
        fx.bank.merged_grids.push_back(fx.grids.back());
        fx.provenance.push_back({FeatureId{static_cast<std::uint32_t>(fx.provenance.size())}, AxisKind::numeric()});
    }
    Draws d{23};
    fx.bank.tables.push_back(fx.dense_table({5}, d));        // 256 cells: 8-bit indices
    fx.bank.tables.push_back(fx.dense_table({2, 3, 4}, d));  // 300 cells: 16-bit
    fx.bank.tables.push_back(fx.dense_table({5, 6}, d));     // 65,536 cells: 16-bit
    // 256 * 256 * 2 cells push the largest index past 65,535, the last value 16 bits can hold; the
    // {5, 6} table above ends exactly on it.
    fx.bank.tables.push_back(fx.dense_table({5, 6, 7}, d));  // 131,072 cells: 32-bit
    // Scores are matched to effects by position below, so this order has to be that of
    // table_scores.
    const std::vector<FeatureSet> all = bank_supports(fx.bank);
    std::vector<FoldRows> rows{truth_rows(fx, sets({{0}, {5}}), 3000, 1, 0.5),
                               truth_rows(fx, sets({{0}, {5}}), 2000, 2, 0.5)};
    const auto folds = views(rows);
    auto r = prune_bank(fx.bank, CatEncoderStore{}, folds, kSquared, PruneConfig{});
    ASSERT_TRUE(r) << r.error().render();
    auto mean_deviance = [&](const std::vector<FeatureSet>& keep) {
        const TableBank b = retain_tables(fx.bank, keep);
        double sum = 0.0;
        for (const FoldRows& f : rows) {
            std::vector<double> s(f.m.n_rows);
            EXPECT_TRUE(score_bank_binned(b, CatEncoderStore{}, f.m, s));
            std::vector<float> raw(s.begin(), s.end());
            // Each fold's deviance is divided by its row count and the folds then weigh the same,
            // so the 3000-row fold counts no more than the 2000-row one.
            sum += static_cast<double>(*kSquared.deviance(f.y, raw, f.w)) / static_cast<double>(f.m.n_rows);
        }
        return sum / static_cast<double>(rows.size());
    };
    const double full = mean_deviance(all);
    ASSERT_EQ(r->second.table_scores.size(), all.size());
    for (std::size_t e = 0; e < all.size(); ++e) {
        std::vector<FeatureSet> keep = all;
        keep.erase(keep.begin() + static_cast<std::ptrdiff_t>(e));
        // A positive gain means the bank is worse without the effect. Main effects are scored as
        // well, although the default walk may not drop them.
        const double gain = mean_deviance(keep) - full;
        EXPECT_NEAR(r->second.table_scores[e].mean_gain, gain, 1e-5 * (1.0 + std::abs(gain))) << e;
    }
}

// A Poisson bank of many small effects, where the walk leaves out the
// candidates whose floors lie above the best deviance of each step: path
// and scores are those of evaluating every candidate, bit for bit, at 1
// and 8 threads, with and without vector lanes.
TEST(PruneBank, BoundedWalkMatchesEvaluatingEveryCandidate) {
    const TablesFixture fx = small_effects_fixture();
    std::vector<FoldRows> rows{count_rows(fx, 8192 + 500, 5), count_rows(fx, 4000, 6), count_rows(fx, 3001, 7)};
    // Offsets cycle through -0.2, -0.1, 0, 0.1 and 0.2 on the last fold alone, so folds with and
    // without an offset share one walk.
    for (std::size_t i = 0; i < rows[2].y.size(); ++i) rows[2].offset.push_back(static_cast<float>(i % 5) * 0.1f - 0.2f);
    const Poisson po;
    const WholeFoldPoisson whole;
    for (const bool prune_mains : {false, true}) {
        PruneConfig cfg;
        cfg.prune_main_effects = prune_mains;
        auto run = [&](int t, const Loss& l) {
            return in_arena(t, [&] { return prune_bank(fx.bank, CatEncoderStore{}, views(rows), l, cfg); });
        };
        const auto want = run(1, whole);
        ASSERT_TRUE(want) << want.error().render();
        // Both counts include the full bank: 92 effects can go when mains are prunable and 84 when
        // they are not, so the bank has 8 mains.
        EXPECT_EQ(want->second.path.size(), prune_mains ? 93u : 85u);
        for (const bool plain : {false, true}) {
            use_plain_kernels_only(plain);
            for (int t : {1, 8}) {
                const auto got = run(t, po);
                ASSERT_TRUE(got) << got.error().render();
                expect_same_report(got->second, want->second);
            }
        }
        // Puts the vector lanes back, so the next reference run and later tests start from the
        // default.
        use_plain_kernels_only(false);
    }
}

// The walk adds Poisson's row terms itself, over folds of several chunks
// with part blocks and an offset: path and scores are those of whole-fold
// deviances bit for bit at 1 and 8 threads, and a failing row gets the
// objective's own message.
TEST(PruneBank, RowTermWalkMatchesWholeFoldDeviances) {
    const TablesFixture fx = make_tables_fixture();
    // The first fold has 24,876 rows, three blocks of 8192 and a part block of 300; the other two
    // stay below one block.
    std::vector<FoldRows> rows = count_folds(fx, {3 * 8192 + 300, 5000, 77});
    for (std::size_t i = 0; i < rows[1].y.size(); ++i) rows[1].offset.push_back(static_cast<float>(i % 5) * 0.1f - 0.2f);
    const Poisson po;
    const WholeFoldPoisson whole;
    PruneConfig cfg;
    cfg.prune_main_effects = true;
    auto run = [&](int t, const Loss& l) {
        // The views are built inside the call, so each run sees the rows as they are then,
        // including the response changed further down.
        return in_arena(t, [&] { return prune_bank(fx.bank, CatEncoderStore{}, views(rows), l, cfg); });
    };
    const auto want = run(1, whole);
    ASSERT_TRUE(want) << want.error().render();
    EXPECT_EQ(want->second.path.back().n_tables, 0u);
    for (int t : {1, 8}) {
        const auto got = run(t, po);
        ASSERT_TRUE(got) << got.error().render();
        expect_same_report(got->second, want->second);
    }
    // Row 8200 is index 8 within the second 8192 rows, so the message has to give its place in the
    // fold, not in the block.
    rows[0].y[8200] = -1.0f;
    for (int t : {1, 8}) {
        const auto bad = run(t, po);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().render(), run(1, whole).error().render());
        EXPECT_EQ(bad.error().text, "poisson: y[8200] must be >= 0, got -1");
    }
}

}  // namespace prune_path_test

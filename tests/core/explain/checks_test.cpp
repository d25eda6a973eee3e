#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/explain/check_points.hpp"
#include "core/explain/checks.hpp"
#include "core/explain/driver.hpp"
#include "core/explain/measure_checks.hpp"
#include "core/util/cpu.hpp"
#include "explain_fixture.hpp"

namespace quorvel {
namespace explain_checks_test {

using namespace testing;

TEST(CheckTolerance, GrowsWithTreesAndTheWidestTree) {
    Model m = numeric_model(8);
    EXPECT_EQ(check_tolerance(m), 4 * 0x1.0p-23);  // no trees: T = 1, D = 0
    m.trees.emplace_back(1.0f, signed_tree_of({{0, 1, false}, {1, 1, false}}));
    m.trees.emplace_back(1.0f, signed_tree_of({{0, 1, false}}));
    EXPECT_EQ(check_tolerance(m), 8 * 0x1.0p-23);
    m.trees.emplace_back(1.0f, signed_tree_of({{0, 1, false}, {1, 1, false}, {2, 1, false}, {3, 1, false}, {4, 1, false},
                                        {5, 1, false}}));
    EXPECT_EQ(check_tolerance(m), 24 * 0x1.0p-23);
}

TEST(CheckPointEnumeration, ExhaustiveUpToTwoToTheTwentyThenHashed) {
    struct Case {
        std::vector<std::uint32_t> counts;
        bool exhaustive;
    };
    const Case cases[] = {{{1024, 1024}, true},
                          {{1024, 1025}, false},
                          {{65536, 65536, 65536, 65536, 65536}, false},  // product overflows 64 bits
                          {{}, true}};
    for (const Case& c : cases) {
        const CheckPoints p(c.counts);
        EXPECT_EQ(p.exhaustive(), c.exhaustive);
        EXPECT_EQ(p.size(), c.exhaustive ? p.product : kCheckPoints);
    }
    std::vector<std::vector<std::uint32_t>> seen;
    ASSERT_TRUE(enumerate_check_points(std::vector<std::uint32_t>{2, 3}, [&](std::span<const std::uint32_t> t) -> Status {
        seen.emplace_back(t.begin(), t.end());
        return {};
    }));
    EXPECT_EQ(seen, (std::vector<std::vector<std::uint32_t>>{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}));
    std::size_t points = 0;
    ASSERT_TRUE(enumerate_check_points({}, [&](std::span<const std::uint32_t> t) -> Status {
        EXPECT_TRUE(t.empty());
        ++points;
        return {};
    }));
    EXPECT_EQ(points, 1u);
    // Hashed coordinates follow the stateless mix of (point, coordinate).
    const CheckPoints big(std::vector<std::uint32_t>{1025, 1024, 7});
    std::vector<std::uint32_t> cells(3);
    big.cells(12345, cells);
    for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(cells[i], check_point_hash(12345, i) % big.counts[i]);
    std::size_t stopped_at = 0;
    auto r = enumerate_check_points(std::vector<std::uint32_t>{4}, [&](std::span<const std::uint32_t> t) -> Status {
        stopped_at = t[0];
        if (t[0] == 2) return err_internal("stop");
        return {};
    });
    EXPECT_EQ(render(r), "internal bug: stop");
    EXPECT_EQ(stopped_at, 2u);
}

// A feature's cells over a run of points are that feature's entry of each
// point's cells: exhaustive tuples, and hashed ones whose remainders are
// taken without a division (divisors up to 2^32 - 1, hashes over 64 bits).
TEST(CheckPointEnumeration, FeatureRunsAreThePointsCells) {
    const std::vector<std::vector<std::uint32_t>> counts = {
        {3, 5, 7}, {1024, 1024}, {1, 1025, 1024}, {0xFFFFFFFFu, 2, 3}, {0x80000001u, 1u << 31, 65535, 97}};
    for (const auto& c : counts) {
        const CheckPoints p(c);
        for (std::uint64_t first : {std::uint64_t{0}, std::uint64_t{77}, p.size() - 50}) {
            std::vector<std::uint32_t> run(50), point(c.size());
            for (std::size_t j = 0; j < c.size(); ++j) {
                p.feature_cells(first, j, run);
                for (std::size_t i = 0; i < run.size(); ++i) {
                    p.cells(first + i, point);
                    ASSERT_EQ(run[i], point[j]) << c[j] << " at " << first + i;
                }
            }
        }
    }
}

// Hashed cells are the hash's remainders at every count, over many points:
// counts that divide 2^64 or nearly do, primes, and the counts on both
// sides of the widest the vector remainder takes.
TEST(CheckPointEnumeration, HashedRunsAreTheHashesRemainders) {
    const std::uint32_t counts[] = {1, 2, 3, 7, 64, 97, 145, 256, 1000, 4097, 65521, 65535, 65536, 65537, 1u << 31};
    for (std::uint32_t count : counts) {
        // Two more features of 2^11 cells make the points hashed.
        const CheckPoints p(std::vector<std::uint32_t>{2048, count, 2048});
        ASSERT_FALSE(p.exhaustive());
        for (std::uint64_t first : {std::uint64_t{0}, std::uint64_t{5}, p.size() - 4099}) {
            std::vector<std::uint32_t> run(4099);
            p.feature_cells(first, 1, run);
            for (std::size_t i = 0; i < run.size(); ++i)
                ASSERT_EQ(run[i], check_point_hash(first + i, 1) % count) << count << " at " << first + i;
        }
    }
}

// The guided draws of the variance check pick the cell a search over the
// whole running sum picks, on flat, skewed, sparse, crowded and one-cell
// weights.
TEST(CheckPointDraws, GuidedSearchFindsWhatTheWholeSearchFinds) {
    std::vector<std::vector<double>> lists = {{1.0}, {0.5, 0.5}, {0.0, 0.0, 1.0, 0.0}, {1e-12, 1.0, 1e12, 1.0},
                                              {-1.0, NAN, 2.0, 0.0, 3.0}};
    std::vector<double> ragged;
    for (std::size_t i = 0; i < 300; ++i) ragged.push_back(i % 7 == 0 ? 0.0 : static_cast<double>((i * 37) % 11) + 0.1);
    lists.push_back(ragged);
    // One heavy cell after forty light ones: the first bucket holds them all.
    std::vector<double> crowded(40, 1.0);
    crowded.push_back(1e4);
    lists.push_back(crowded);
    for (const auto& w : lists) {
        CellSampler cs;
        double run = 0.0;
        for (double v : w) {
            run += v > 0.0 ? v : 0.0;
            cs.cdf.push_back(run);
        }
        cs.total = run;
        cs.build_guide();
        for (std::uint64_t s = 0; s < 20000; ++s)
            for (std::uint64_t j : {0u, 3u}) {
                const double u = cs.position(s, j);
                const auto whole = static_cast<std::size_t>(std::upper_bound(cs.cdf.begin(), cs.cdf.end(), u) -
                                                            cs.cdf.begin());
                ASSERT_EQ(cs.draw(s, j), std::min(whole, cs.cdf.size() - 1)) << w.size() << " " << s;
            }
        // Runs of draws (vector steps and a tail) pick what single draws do.
        for (bool plain_only : {true, false}) {
            use_plain_kernels_only(plain_only);
            for (std::uint64_t j : {0u, 5u}) {
                std::vector<std::uint32_t> run(20003);
                cs.draw_run(11, j, run);
                for (std::size_t i = 0; i < run.size(); ++i) ASSERT_EQ(run[i], cs.draw(11 + i, j)) << w.size() << " " << i;
            }
        }
        use_plain_kernels_only(false);
    }
}

// A model and its explained bank over three numeric features.
struct Explained {
    Model model = numeric_model(3);
    TableBank bank;
    WeightCache cache;
    Explained() {
        model.trees.emplace_back(1.0f, signed_tree_of({{0, 2, false}, {1, 3, true}, {2, 4, false}}));
        model.trees.emplace_back(0.5f, signed_tree_of({{0, 4, false}, {1, 1, false}}));
        const BinnedMatrix x = matrix_for(model, {{1, 3, 5, 0, 2}, {2, 4, 1, 7, 0}, {1, 1, 6, 3, 5}});
        bank = *explain_bank_with_mass(model, x, RefMeasure::product_marginals(1.0f), TableBudget::engine_default(),
                                       true);
        const MergedGrids g = *MergedGrids::from_model(model);
        cache = *build_weights(x, g, RefMeasure::product_marginals(1.0f), std::nullopt);
    }
};

TEST(PointChecks, OnlyADifferenceAboveTheToleranceFails) {
    // No trees and no tables: one point, and the bank is exactly the intercept.
    Explained e;
    e.model.trees.clear();
    e.bank.tables.clear();
    e.bank.factored.clear();
    e.bank.f0 = e.model.f0;
    const double tol = check_tolerance(e.model);
    struct Case {
        double shift;
        const char* text;
    };
    const Case cases[] = {{0.0, "ok"},
                          {tol, "ok"},
                          {2 * tol, "invariant violated: Reconstruction (ensemble == intercept + Σ tables)"},
                          {NAN, "ok"}};
    for (const Case& c : cases) {
        TableBank b = e.bank;
        b.f0 = std::isnan(c.shift) ? NAN : b.f0 + c.shift;
        EXPECT_EQ(render(check_reconstruction(e.model, b)), c.text) << c.shift;
    }
}

TEST(PointChecks, ShapleyTotalMissingAnEffectFailsThreeWayNotReconstruction) {
    Explained e;
    TableBank b = e.bank;
    EffectTable constant;  // an order-0 effect: it scores but has no feature to share to
    constant.values = *Tensor::from_vec(std::vector<std::uint64_t>{}, {0.5});
    constant.support = constant.values;
    b.tables.push_back(constant);
    b.f0 -= 0.5;
    EXPECT_EQ(render(check_reconstruction(e.model, b)), "ok");
    EXPECT_EQ(render(check_three_way_equal(e.model, b)),
              "invariant violated: ThreeWayEqual (tree == table == Shapley sum)");
    EXPECT_EQ(render(check_three_way_equal(e.model, e.bank)), "ok");
}

TEST(PointChecks, OnePassGivesEachCheckItsOwnOutcome) {
    Explained e;
    TableBank shifted = e.bank;
    shifted.f0 += 1.0;
    TableBank unshared = e.bank;  // tables reproduce the trees, the Shapley split misses 0.5
    EffectTable constant;
    constant.values = *Tensor::from_vec(std::vector<std::uint64_t>{}, {0.5});
    constant.support = constant.values;
    unshared.tables.push_back(constant);
    unshared.f0 -= 0.5;
    const char* recon = "invariant violated: Reconstruction (ensemble == intercept + Σ tables)";
    const char* three = "invariant violated: ThreeWayEqual (tree == table == Shapley sum)";
    struct Case {
        const TableBank* bank;
        const char* reconstruction;
        const char* three_way;
    };
    for (const Case& c : {Case{&e.bank, "ok", "ok"}, Case{&shifted, recon, three}, Case{&unshared, "ok", three}}) {
        auto out = check_reconstruction_and_three_way(e.model, *c.bank);
        ASSERT_TRUE(out) << render(out);
        EXPECT_EQ(render(out->reconstruction), c.reconstruction);
        EXPECT_EQ(render(out->three_way), c.three_way);
        EXPECT_EQ(render(check_reconstruction(e.model, *c.bank)), c.reconstruction);
        EXPECT_EQ(render(check_three_way_equal(e.model, *c.bank)), c.three_way);
    }
}

// The raw check and both bank checks in one pass over shared points give
// each check the outcome it has alone, as do the separate passes taken when
// the points are not shared.
TEST(PointChecks, RawAndBankChecksShareOnePassKeepingTheirOutcomes) {
    Explained e;
    ASSERT_FALSE(e.bank.factored.empty());
    const MergedGrids g = *MergedGrids::from_model(e.model);
    auto raw_of = [&](double shift) {
        RawBank r;
        r.f0 = e.bank.f0 + shift;
        for (const EffectTable& t : e.bank.tables) r.tables.emplace(t.u, RawTable{t.u, t.axes, t.values});
        return r;
    };
    TableBank shifted = e.bank;
    shifted.f0 += 1.0;
    TableBank unshared = e.bank;
    EffectTable constant;
    constant.values = *Tensor::from_vec(std::vector<std::uint64_t>{}, {0.5});
    constant.support = constant.values;
    unshared.tables.push_back(constant);
    unshared.f0 -= 0.5;
    const char* raw_fails = "internal bug: raw accumulation does not reconstruct the ensemble";
    const char* recon = "invariant violated: Reconstruction (ensemble == intercept + Σ tables)";
    const char* three = "invariant violated: ThreeWayEqual (tree == table == Shapley sum)";
    struct Case {
        const TableBank* bank;
        double raw_shift;
        const char* raw;
        const char* reconstruction;
        const char* three_way;
    };
    const Case cases[] = {{&e.bank, 0.0, "ok", "ok", "ok"},
                          {&shifted, 0.0, "ok", recon, three},
                          {&unshared, 0.0, "ok", "ok", three},
                          {&e.bank, 1.0, raw_fails, "", ""},
                          {&shifted, 1.0, raw_fails, "", ""}};
    for (const Case& c : cases)
        for (bool model_grids : {true, false}) {
            const RawBank raw = raw_of(c.raw_shift);
            ExplainPointOutcomes out = check_raw_and_bank_points(e.model, raw, *c.bank, g, model_grids);
            EXPECT_EQ(render(out.raw), c.raw) << model_grids;
            EXPECT_EQ(render(out.raw), render(verify_raw_accumulation(e.model, raw, c.bank->factored, g)));
            if (!out.raw) continue;
            ASSERT_TRUE(out.bank) << render(out.bank);
            EXPECT_EQ(render(out.bank->reconstruction), c.reconstruction) << model_grids;
            EXPECT_EQ(render(out.bank->three_way), c.three_way) << model_grids;
        }
}

// The shared pass sums a block in one sweep over its effects, a raw table and
// the bank's table over the same support read together; a block where some
// point falls outside a table's axis is read table by table instead. Either
// way each outcome is the one the checks give alone.
TEST(PointChecks, SharedPassKeepsTheOutcomesWhenPointsFallOutsideATable) {
    Explained e;
    const MergedGrids g = *MergedGrids::from_model(e.model);
    RawBank raw;
    raw.f0 = e.bank.f0;
    for (const EffectTable& t : e.bank.tables) raw.tables.emplace(t.u, RawTable{t.u, t.axes, t.values});
    // The first main-effect table without its last cell: the points on that
    // cell fall outside it.
    auto cut = [](Tensor& t) {
        std::vector<double> v = *t.dense_values();
        v.pop_back();
        const std::vector<std::uint64_t> shape{t.shape_u64()[0] - 1};
        t = *Tensor::from_vec(shape, std::move(v));
    };
    ASSERT_EQ(e.bank.tables[0].u.order(), 1u);
    TableBank short_bank = e.bank;
    cut(short_bank.tables[0].values);
    RawBank short_raw = raw;
    cut(short_raw.tables.begin()->second.values);
    RawBank fewer = raw;  // no twin for the bank's first table
    fewer.tables.erase(fewer.tables.begin());
    struct Case {
        const char* name;
        const RawBank* raw;
        const TableBank* bank;
    };
    for (const Case& c : {Case{"whole", &raw, &e.bank}, Case{"short bank table", &raw, &short_bank},
                          Case{"short raw table", &short_raw, &e.bank}, Case{"raw table missing", &fewer, &e.bank}}) {
        ExplainPointOutcomes out = check_raw_and_bank_points(e.model, *c.raw, *c.bank, g, true);
        EXPECT_EQ(render(out.raw), render(verify_raw_accumulation(e.model, *c.raw, c.bank->factored, g))) << c.name;
        if (!out.raw) continue;
        auto alone = check_reconstruction_and_three_way(e.model, *c.bank);
        ASSERT_TRUE(out.bank && alone) << c.name;
        EXPECT_EQ(render(out.bank->reconstruction), render(alone->reconstruction)) << c.name;
        EXPECT_EQ(render(out.bank->three_way), render(alone->three_way)) << c.name;
    }
    // The cut tables are errors, and a missing raw table fails the raw check.
    EXPECT_NE(render(check_raw_and_bank_points(e.model, raw, short_bank, g, true).bank->reconstruction), "ok");
    EXPECT_NE(render(check_raw_and_bank_points(e.model, short_raw, e.bank, g, true).raw), "ok");
    EXPECT_EQ(render(check_raw_and_bank_points(e.model, fewer, e.bank, g, true).raw),
              "internal bug: raw accumulation does not reconstruct the ensemble");
}

// Many three-feature trees over few thresholds, on grids that stumps at other
// thresholds refine: the factored effect's boxes see far fewer classes of
// cells than the check points have cells, so it is read from its classes.
TEST(PointChecks, FactoredEffectsReadThroughCellClassesKeepEveryCell) {
    Model m = numeric_model(3, 12);
    for (std::uint8_t t = 0; t < 12; ++t) {
        const std::uint8_t a = static_cast<std::uint8_t>(3 + 3 * (t % 3)), b = static_cast<std::uint8_t>(3 + 3 * (t / 4));
        m.trees.emplace_back(0.25f, signed_tree_of({Split{0, a, t % 2 == 0}, Split{1, b, false}, Split{2, a, t % 5 == 0}}));
    }
    for (std::uint32_t r = 0; r < 3; ++r)
        for (std::uint8_t bin : {2, 4, 5, 7, 8, 10}) m.trees.emplace_back(0.125f, signed_tree_of({Split{r, bin, false}}));
    std::vector<std::vector<std::uint8_t>> columns(3);
    for (std::size_t i = 0; i < 60; ++i)
        for (std::size_t r = 0; r < 3; ++r) columns[r].push_back(static_cast<std::uint8_t>((i * (2 * r + 1)) % 14));
    const BinnedMatrix x = matrix_for(m, columns);
    auto bank = explain_bank_with_mass(m, x, RefMeasure::product_marginals(1.0f), TableBudget::engine_default(), true);
    ASSERT_TRUE(bank) << render(bank);
    ASSERT_EQ(bank->factored.size(), 1u);
    const FactoredEffect& f = bank->factored[0];
    ASSERT_GE(f.boxes.size(), 8u);
    EXPECT_EQ(render(check_reconstruction(m, *bank)), "ok");
    // The highest cell of raw 0 falls in the same class as its neighbour; a
    // box whose flag there alone changes must show at the points on it.
    const std::size_t top = f.boxes[0].low[0].size() - 1;
    auto splits_raw0 = [&](const FactoredBox& b) {
        for (std::size_t j = 0; j < b.p.size(); j += 2)
            if (std::abs(b.p[j] - b.p[j + 1]) > 1e-3) return true;
        return false;
    };
    std::size_t box = 0;
    while (box < f.boxes.size() && !splits_raw0(f.boxes[box])) ++box;
    ASSERT_LT(box, f.boxes.size());
    for (std::size_t b = 0; b < f.boxes.size(); ++b) ASSERT_EQ(f.boxes[b].low[0][top], f.boxes[b].low[0][top - 1]);
    TableBank moved = *bank;
    auto&& flag = moved.factored[0].boxes[box].low[0][top];
    flag = !flag;
    EXPECT_EQ(render(check_reconstruction(m, moved)),
              "invariant violated: Reconstruction (ensemble == intercept + Σ tables)");
}

// The checks' vector kernels against their plain copies: the ensemble at a
// block of points bit for bit, and a whole checked explanation, on packed
// trees (depth 3 at most) and on arena trees (depths up to 7: permuted and
// gathered leaves), with missing bits, a constant tree and block lengths off
// every vector width.
TEST(PointChecks, VectorKernelsMatchThePlainOnes) {
    // Shallow trees with a deep one now and then, and runs of deep trees
    // broken by a shallow one (the AVX2 kernels add runs of up to four).
    for (int shape : {0, 1, 2}) {
        // Level l of tree t splits raw feature (t + l) % 9: no tree splits a
        // feature twice.
        Model m = numeric_model(9, 12);
        for (std::uint32_t t = 0; t < 24; ++t) {
            std::size_t depth = t % 3 == 0 ? 2 : 3;
            if (shape == 1 && t % 5 == 0) depth += 2;
            if (shape == 1 && t % 10 == 0) depth += 1;  // depth 6
            if (shape == 1 && t == 20) depth += 1;      // depth 7
            if (shape == 2 && t % 7 != 6) depth = 4 + t % 5;
            std::vector<Split> s;
            for (std::uint32_t l = 0; l < depth; ++l)
                s.push_back(Split{(t + l) % 9, static_cast<std::uint8_t>(1 + (t + 3 * l) % 11), (t + l) % 3 == 0});
            m.trees.emplace_back(0.1f * static_cast<float>(t + 1), signed_tree_of(s));
        }
        m.trees.emplace_back(0.5f, signed_tree_of({}));
        const MergedGrids g = *MergedGrids::from_model(m);
        const ScoringBank scorer = *ScoringBank::build(m.trees, m.correction);
        std::vector<FeatureId> feats;
        for (std::uint32_t r = 0; r < 9; ++r) feats.push_back(FeatureId{r});
        const CheckPoints points(*check_cell_counts(g, feats));
        auto cells = [&](std::uint64_t s, std::span<std::uint32_t> out) -> Status {
            points.cells(s % points.size(), out);
            return {};
        };
        for (std::size_t n : {std::size_t{1}, std::size_t{37}, std::size_t{1000}, std::size_t{4096}}) {
            PointBlock plain, vector;
            ASSERT_TRUE(fill_point_block(g, feats, 5, n, cells, plain));
            ASSERT_TRUE(fill_point_block(g, feats, 5, n, cells, vector));
            // Points written feature by feature: by columns when every cell
            // is tabled, point by point when the table holds half the cells.
            std::vector<std::uint32_t> half(points.counts);
            for (auto& c : half) c /= 2;
            for (const auto& tabled : {points.counts, half}) {
                const PointWriter writer = PointWriter::build(g, feats, tabled);
                PointBlock by_feature;
                ASSERT_TRUE(fill_point_block_columns(
                    g, feats, 5, n,
                    [&](std::size_t j, std::uint64_t from, std::span<std::uint32_t> out) {
                        std::vector<std::uint32_t> p(feats.size());
                        for (std::size_t i = 0; i < out.size(); ++i) {
                            points.cells((from + i) % points.size(), p);
                            out[i] = p[j];
                        }
                    },
                    by_feature, writer));
                by_feature.rows();
                EXPECT_EQ(by_feature.x, plain.x);
                EXPECT_EQ(by_feature.x_by_raw, plain.x_by_raw);
                EXPECT_EQ(by_feature.bins, plain.bins);
                EXPECT_EQ(by_feature.columns.data, plain.columns.data);
            }
            // A block filled again over fewer check features: the others
            // read cell 0 again, whatever the block held before.
            {
                const std::vector<FeatureId> fewer(feats.begin(), feats.begin() + 4);
                const CheckPoints few_points(*check_cell_counts(g, fewer));
                auto few_cells = [&](std::size_t j, std::uint64_t from, std::span<std::uint32_t> out) {
                    few_points.feature_cells(from, j, out);
                };
                PointBlock fresh, reused = plain;
                const PointWriter writer = PointWriter::build(g, fewer, few_points.counts);
                ASSERT_TRUE(fill_point_block_columns(g, fewer, 5, n, few_cells, fresh, writer));
                ASSERT_TRUE(fill_point_block_columns(g, fewer, 5, n, few_cells, reused, writer));
                EXPECT_EQ(reused.x_by_raw, fresh.x_by_raw);
                EXPECT_EQ(reused.x_rows(), fresh.x_rows());
            }
            use_plain_kernels_only(true);
            const Status a = ensemble_values(m, scorer, EnsembleStart::AtIntercept, plain);
            use_plain_kernels_only(false);
            ASSERT_TRUE(a);
            // The widest kernels the CPU has, and the 256-bit ones.
            for (bool narrow : {false, true}) {
                use_no_avx512_kernels(narrow);
                const Status b = ensemble_values(m, scorer, EnsembleStart::AtIntercept, vector);
                use_no_avx512_kernels(false);
                ASSERT_TRUE(b);
                for (std::size_t i = 0; i < n; ++i)
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(plain.value[i]), std::bit_cast<std::uint64_t>(vector.value[i]))
                        << "shape " << shape << " narrow " << narrow << " n " << n << " point " << i;
            }
        }
        std::vector<std::vector<std::uint8_t>> columns(9);
        for (std::size_t i = 0; i < 300; ++i)
            for (std::size_t r = 0; r < 9; ++r) columns[r].push_back(static_cast<std::uint8_t>((i * (2 * r + 3) + r) % 14));
        m.trees.pop_back();  // the constant tree: kept to the scoring part above
        const BinnedMatrix x = matrix_for(m, columns);
        std::vector<Result<TableBank>> banks;
        for (bool plain_only : {true, false}) {
            use_plain_kernels_only(plain_only);
            banks.push_back(explain_bank_with_mass(m, x, RefMeasure::product_marginals(1.0f),
                                                   TableBudget::engine_default(), true));
        }
        use_plain_kernels_only(false);
        ASSERT_TRUE(banks[0] && banks[1]) << "shape " << shape << ": " << render(banks[0]) << " / " << render(banks[1]);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(banks[0]->f0), std::bit_cast<std::uint64_t>(banks[1]->f0));
        EXPECT_EQ(banks[0]->tables, banks[1]->tables);
        EXPECT_EQ(banks[0]->factored, banks[1]->factored);
        // A bank off by a little more than the tolerance fails under both.
        TableBank off = *banks[1];
        off.f0 += 2 * check_tolerance(m);
        for (bool plain_only : {true, false}) {
            use_plain_kernels_only(plain_only);
            EXPECT_EQ(render(check_reconstruction(m, off)),
                      "invariant violated: Reconstruction (ensemble == intercept + Σ tables)");
        }
        use_plain_kernels_only(false);
    }
}

// Columns written from the points' cells hold the bins point-by-point
// writing gives, and leaf indices looked up from the cells give the ensemble
// values the level tests give: features of up to 64, 128 and 256 merged cells, and
// a feature no point writes (its levels see bin 0), trees of depth 1 to 6.
TEST(PointChecks, CellLeafTablesGiveTheLevelTestsValues) {
    Model m = numeric_model(4, 250);
    for (std::uint32_t t = 0; t < 400; ++t) {
        std::vector<Split> s;
        const std::uint32_t depth = 1 + t % 6;
        for (std::uint32_t l = 0; l < depth; ++l) {
            const std::uint32_t axis = (t + l) % 4;
            const std::uint32_t spread = axis == 0 ? 240 : axis == 1 ? 100 : 40;
            const std::uint32_t mix = ((t * 2654435761u + l * 40503u) >> 8) % spread;
            s.push_back(Split{axis, static_cast<std::uint8_t>(1 + mix), (t + l) % 5 == 0});
        }
        m.trees.emplace_back(0.01f * static_cast<float>(t % 17 + 1), signed_tree_of(s));
    }
    const MergedGrids g = *MergedGrids::from_model(m);
    const ScoringBank scorer = *ScoringBank::build(m.trees, m.correction);
    const std::vector<FeatureId> feats{FeatureId{0}, FeatureId{1}, FeatureId{2}};
    const CheckPoints points(*check_cell_counts(g, feats));
    ASSERT_GT(points.counts[0], 128u);
    ASSERT_GT(points.counts[1], 64u);
    ASSERT_GT(points.counts[2], 32u);  // written from two pairs of registers where VBMI is missing
    const PointWriter writer = PointWriter::build(g, feats, points.counts);
    const CellLeafTables leaves = writer.leaf_tables(scorer);
    // Points strewn over every tuple.
    auto point = [&](std::uint64_t s, std::span<std::uint32_t> out) -> Status {
        points.cells(s * 7919 % points.size(), out);
        return {};
    };
    auto feature = [&](std::size_t j, std::uint64_t from, std::span<std::uint32_t> out) {
        std::vector<std::uint32_t> p(feats.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            points.cells((from + i) * 7919 % points.size(), p);
            out[i] = p[j];
        }
    };
    for (std::size_t n : {std::size_t{63}, std::size_t{4096}}) {
        PointBlock by_levels, by_cells;
        ASSERT_TRUE(fill_point_block(g, feats, 9, n, point, by_levels));
        ASSERT_TRUE(fill_point_block_columns(g, feats, 9, n, feature, by_cells, writer));
        EXPECT_EQ(by_cells.columns.data, by_levels.columns.data) << n;
        ASSERT_TRUE(ensemble_values(m, scorer, EnsembleStart::AtIntercept, by_levels));
        ASSERT_TRUE(ensemble_values(m, scorer, EnsembleStart::AtIntercept, by_cells, &leaves));
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(std::bit_cast<std::uint64_t>(by_levels.value[i]), std::bit_cast<std::uint64_t>(by_cells.value[i]))
                << n << " " << i;
    }
}

TEST(PointChecks, RawAccumulationReadsSparseTablesAsZeroOffTheirEntries) {
    Model m = numeric_model(2);
    m.trees.emplace_back(1.0f, signed_tree_of({{0, 2, false}, {1, 3, false}}));
    const MergedGrids g = *MergedGrids::from_model(m);
    RawBank raw;
    raw.f0 = m.f0;
    RawTable t{FeatureSet{0, 1}, {*g.axis_id(0), *g.axis_id(1)}, *Tensor::try_sparse_zeros(std::vector<std::uint64_t>{3, 3})};
    const auto& leaves = m.trees[0];
    for (std::uint64_t a = 0; a < 3; ++a)
        for (std::uint64_t b = 0; b < 3; ++b) {
            const double v = tree_at(leaves, g, FeatureSet{0, 1}, {std::uint32_t(a), std::uint32_t(b)});
            ASSERT_TRUE(t.values.set({a, b}, v));
        }
    raw.tables.emplace(t.u, t);
    EXPECT_EQ(render(verify_raw_accumulation(m, raw, {}, g)), "ok");
    ASSERT_TRUE(raw.tables.begin()->second.values.set({1, 1}, 0.0));
    EXPECT_EQ(render(verify_raw_accumulation(m, raw, {}, g)),
              "internal bug: raw accumulation does not reconstruct the ensemble");
}

TEST(PurityCheck, SliceSumsAgainstTheTolerance) {
    Model m = numeric_model(2);  // no trees: tolerance 4 * 2^-23
    const double tol = check_tolerance(m);
    WeightCache cache;
    cache.axis_weights = {{0.25, 0.75}, {0.5, 0.5}};
    auto bank_with = [&](double a, double b, bool sparse) {
        TableBank bank;
        EffectTable t;
        t.u = FeatureSet{0};
        const std::vector<std::uint64_t> shape = {2};
        t.values = sparse ? *Tensor::try_sparse_zeros(shape) : *Tensor::try_zeros(shape);
        (void)t.values.set({0}, a);
        (void)t.values.set({1}, b);
        bank.tables.push_back(t);
        return bank;
    };
    struct Case {
        double a, b;
        const char* text;
    };
    const char* impure = "invariant violated: Decomposability (purity: every table slice has w-mean zero)";
    const Case cases[] = {{-3.0, 1.0, "ok"},
                          {-3.0 + 4 * tol, 1.0, "ok"},  // slice sum exactly the tolerance
                          {-3.0 + 8 * tol, 1.0, impure},
                          {NAN, 1.0, "ok"}};
    for (const Case& c : cases)
        for (bool sparse : {false, true})
            EXPECT_EQ(render(check_purity(m, bank_with(c.a, c.b, sparse), cache)), c.text) << c.a << sparse;
    cache.axis_weights[0].pop_back();
    EXPECT_EQ(render(check_purity(m, bank_with(-3.0, 1.0, false), cache)),
              "internal bug: purity cell escaped axis weights");
}

TEST(PurityCheck, UncentredFactoredBoxFails) {
    Explained e;
    ASSERT_FALSE(e.bank.factored.empty());
    EXPECT_EQ(render(check_purity(e.model, e.bank, e.cache)), "ok");
    TableBank b = e.bank;
    for (double& p : b.factored[0].boxes[0].p) p += 0.125;
    EXPECT_EQ(render(check_purity(e.model, b, e.cache)),
              "invariant violated: Decomposability (purity: every table slice has w-mean zero)");
}

TEST(MassCheck, InterceptPlusWeightedLeaves) {
    Model m = numeric_model(2);
    const std::vector<std::vector<double>> w = {{0.5, 0.25, 0.25}, {0.5, 0.5}};
    const double tol = check_tolerance(m);
    EXPECT_EQ(render(check_mass_conservation(m, w, 0.25 + tol)), "ok");
    EXPECT_EQ(render(check_mass_conservation(m, w, 0.25 + 2 * tol)),
              "invariant violated: MassConservation (signed w-mass conserved)");
    ObliviousTree stump;  // no splits: one leaf
    stump.leaves = {2.0f};
    m.trees.emplace_back(0.5f, stump);
    EXPECT_EQ(render(check_mass_conservation(m, w, 1.25)), "ok");
    // Raw 0 split at its only used border: cells 0, 1 low, cell 2 high.
    m.trees.emplace_back(1.0f, signed_tree_of({{0, 3, true}}));
    // Leaves 0.5 (high side, weight 0.25) and -1 (low side, weight 0.75).
    EXPECT_EQ(render(check_mass_conservation(m, w, 1.25 + 0.125 - 0.75)), "ok");
}

TEST(VarianceCheck, ExactPathSkipsZeroWeightPointsAndIgnoresIntercepts) {
    Explained e;
    EXPECT_EQ(render(check_variance_sum(e.model, e.bank, e.cache)), "ok");
    TableBank shifted = e.bank;
    shifted.f0 += 10.0;
    Model moved = e.model;
    moved.f0 += 3.0f;
    EXPECT_EQ(render(check_variance_sum(moved, shifted, e.cache)), "ok");
    TableBank off = e.bank;
    off.tables[0].variance += 0.01;
    EXPECT_EQ(render(check_variance_sum(e.model, off, e.cache)), "invariant violated: VarianceSum (σ²(F) == Σ σ²(f_u))");
    WeightCache zero = e.cache;
    for (auto& w : zero.axis_weights) std::fill(w.begin(), w.end(), 0.0);
    EXPECT_EQ(render(check_variance_sum(e.model, e.bank, zero)),
              "internal bug: variance check accumulated non-positive total weight");
}

}  // namespace explain_checks_test
}  // namespace quorvel

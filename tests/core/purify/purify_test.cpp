/*
 * Checks purify_with_budget, which turns a RawBank into a bank of centred tables by moving
 * weighted means down to lower-order tables and at last into f0. Small hand-made banks give exact
 * expected numbers and the error texts; they also hold dense and sparse storage to the same
 * results. Fitted Poisson models then run through the whole chain from trees to bank in
 * purify_model, and a bank of 30 features covers many tables at once. Both larger cases are
 * repeated on one and eight threads and must give equal banks. Centring is measured by
 * worst_centring under the same weights that were used to purify.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include <tbb/task_arena.h>

#include "boost_fit_fixture.hpp"
#include "core/engine/boost/loop.hpp"
#include "core/explain/accumulate.hpp"
#include "core/explain/supports.hpp"
#include "core/tables/weights.hpp"
#include "core/loss/objectives.hpp"
#include "core/purify/purify.hpp"
#include "core/tables/bank_scorer.hpp"
#include "model_fixture.hpp"
#include "purify_fixture.hpp"
#include "tables_fixture.hpp"

namespace purify_purify_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Fills the table in row-major order, last axis fastest, and leaves cells without a value at zero.
// More values than cells would wrap round and overwrite the first ones. The axes follow the order
// of raws, so callers give them ascending to match the feature set.
RawTable raw_table(const MergedGrids& g, std::vector<std::uint32_t> raws, std::vector<double> values, bool sparse) {
    RawTable t;
    t.u = FeatureSet::from_raw(raws);
    std::vector<std::uint64_t> shape;
    for (std::uint32_t r : raws) {
        t.axes.push_back(*g.axis_id(r));
        shape.push_back(t.axes.back().cells);
    }
    t.values = *Tensor::try_sparse_zeros(shape);
    std::vector<std::uint64_t> coord(shape.size(), 0);
    for (double v : values) {
        EXPECT_TRUE(t.values.set(coord, v));
        // Counts up like an odometer: the last axis steps, and on overflow it goes back to 0 and
        // the axis before it steps. In a 2 by 2 table the order is (0, 0), (0, 1), (1, 0), (1, 1).
        for (std::size_t k = shape.size(); k-- > 0;)
            if (++coord[k] < shape[k]) break; else coord[k] = 0;
    }
    // The dense form is made from the sparse one, so both start from identical cells.
    if (!sparse) t.values = *Tensor::from_vec(shape, *t.values.dense_values());
    return t;
}

RawBank bank_of(std::vector<RawTable> tables, double f0 = 0.0) {
    RawBank b;
    b.f0 = f0;
    for (RawTable& t : tables) b.tables.emplace(t.u, std::move(t));
    return b;
}

// The weights are used as given, neither checked nor normalised, so each row should add up to 1.
// The uniform measure is only a label here and does not have to agree with them.
WeightCache weights(std::vector<std::vector<double>> w) { return WeightCache{std::move(w), RefMeasure::uniform()}; }

// Expands either storage to the full row-major list, so one expected vector serves dense and
// sparse tables.
std::vector<double> cells_of(const EffectTable& t) { return *t.values.dense_values(); }

}  // namespace

TEST(Purification, WorkedExamples) {
    const MergedGrids g = grids_with_cells({2, 2});
    for (bool sparse : {false, true}) {
        const auto main = purify_with_budget(bank_of({raw_table(g, {0}, {4, 8}, sparse)}),
                                             weights({{0.25, 0.75}, {0.5, 0.5}}), g, nullptr);
        ASSERT_TRUE(main) << render(main);
        // 0.25 * 4 + 0.75 * 8 = 7, which leaves 4 - 7 and 8 - 7. The numbers are exact in binary,
        // so plain equality holds.
        EXPECT_EQ(main->f0, 7.0);
        ASSERT_EQ(main->tables.size(), 1u);
        EXPECT_EQ(cells_of(main->tables[0]), (std::vector<double>{-3, 1}));
        EXPECT_EQ(main->tables[0].values.is_sparse(), sparse);
        EXPECT_EQ(main->tables[0].variance, 0.25 * 9 + 0.75 * 1);

        // The pair: means (2, 3) and (-1, 1) cascade; the pair ends all zero.
        const auto pair = purify_with_budget(bank_of({raw_table(g, {0, 1}, {1, 2, 3, 4}, sparse)}),
                                             weights({{0.5, 0.5}, {0.5, 0.5}}), g, nullptr);
        ASSERT_TRUE(pair) << render(pair);
        // Axis 0 goes first: its means (2, 3) move to {1} and leave rows (-1, -1) and (1, 1). The
        // row means -1 and 1 then move to {0}. Centring {1} sends 2.5 on to the intercept, while
        // {0} already has mean 0.
        EXPECT_EQ(pair->f0, 2.5);
        ASSERT_EQ(pair->tables.size(), 3u);  // {0}, {0, 1}, {1}
        EXPECT_EQ(cells_of(pair->tables[0]), (std::vector<double>{-1, 1}));
        EXPECT_EQ(cells_of(pair->tables[1]), (std::vector<double>{0, 0, 0, 0}));
        EXPECT_EQ(cells_of(pair->tables[2]), (std::vector<double>{-0.5, 0.5}));
        EXPECT_TRUE(pair->tables[0].values.is_dense());  // created by the cascade
        EXPECT_EQ(pair->tables[1].support.is_sparse(), sparse);
        // Rebuilds cell (1, 1) from its parts: intercept, {0}, {1} and the pair. The raw value
        // there was 4.
        EXPECT_EQ(pair->f0 + 1 + 0.5 + 0, 4.0);
    }
    const auto empty = purify_with_budget(RawBank{1.5, {}}, weights({{0.5, 0.5}, {0.5, 0.5}}), g, nullptr);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->f0, 1.5);
    EXPECT_TRUE(empty->tables.empty());
    // The grids come from the merged grids and not from the tables, so an empty bank still carries
    // them.
    EXPECT_EQ(empty->merged_grids, (std::vector<BorderGrid>{BorderGrid{{}, 2, 0}, BorderGrid{{}, 2, 0}}));
}

TEST(Purification, DenseAndSparseGiveIdenticalBanks) {
    const MergedGrids g = grids_with_cells({3, 4, 2});
    // Weights such as 0.1 and 0.3 have no exact binary form, so the plain equality below demands
    // that both storages round alike. The bank also has no table for {0}, {2}, {0, 1} or {1, 2} to
    // begin with, so these can only come from the cascade.
    const WeightCache w = weights({{0.125, 0.5, 0.375}, {0.1, 0.2, 0.3, 0.4}, {0.75, 0.25}});
    auto build = [&](bool sparse) {
        return bank_of({raw_table(g, {0, 1, 2}, {1, 0, 0, 2.5, 0, 0, 0, -1, 3, 0, 0, 0, 0.5, 0, 0, 0, 0, 0, 0, 0, 7, 0, 1, 0}, sparse),
                        raw_table(g, {0, 2}, {0, 1, 0, 0, 2, 0}, sparse), raw_table(g, {1}, {0, 0, 3, 0}, sparse)},
                       0.25);
    };
    const auto dense = purify_with_budget(build(false), w, g, nullptr);
    const auto sparse = purify_with_budget(build(true), w, g, nullptr);
    ASSERT_TRUE(dense && sparse);
    EXPECT_EQ(dense->f0, sparse->f0);
    ASSERT_EQ(dense->tables.size(), sparse->tables.size());
    for (std::size_t i = 0; i < dense->tables.size(); ++i) {
        EXPECT_EQ(dense->tables[i].u, sparse->tables[i].u);
        const auto a = cells_of(dense->tables[i]), b = cells_of(sparse->tables[i]);
        for (std::size_t c = 0; c < a.size(); ++c) EXPECT_EQ(a[c] + 0.0, b[c] + 0.0) << i << " " << c;  // ±0 alike
        EXPECT_EQ(dense->tables[i].variance, sparse->tables[i].variance);
    }
}

TEST(Purification, BudgetAndGuards) {
    // 20 x 10 pair whose first-axis mean is non-zero in every cell of the second axis.
    const MergedGrids g = grids_with_cells({20, 10});
    std::vector<double> v(200, 0.0);
    // Only the first row is filled: 10 of 200 cells. Its mean along axis 0 is 0.05 * (1 + c),
    // non-zero for each c, so the piece left for {1} fills 10 of 10 cells, far above the 0.05
    // given to the sparse fallback.
    for (std::size_t c = 0; c < 10; ++c) v[c] = 1.0 + static_cast<double>(c);
    std::vector<double> w0(20, 0.05), w1(10, 0.1);
    TableBudget b{TableOverflow::sparse_fallback(0.05), kEngineMaxTableCells, kEngineMaxBankCells};
    EXPECT_EQ(render(purify_with_budget(bank_of({raw_table(g, {0, 1}, v, true)}), weights({w0, w1}), g, &b)),
              "table budget exceeded: sparse decomposition density would materialize 10 cells (budget 2000000)");
    // Without a budget there is no density limit, and the pair, second in feature-set order, still
    // stays sparse.
    const auto unbudgeted = purify_with_budget(bank_of({raw_table(g, {0, 1}, v, true)}), weights({w0, w1}), g, nullptr);
    ASSERT_TRUE(unbudgeted) << render(unbudgeted);
    EXPECT_TRUE(unbudgeted->tables[1].values.is_sparse());

    // Raw 1 has ten cells but only two weights here, so the centring meets cells with no weight.
    // Both storages have to report it.
    for (bool sparse : {false, true})
        EXPECT_EQ(render(purify_with_budget(bank_of({raw_table(g, {0, 1}, v, sparse)}), weights({w0, {0.5, 0.5}}), g,
                                            nullptr)),
                  "internal bug: centering cell escaped axis weights");
    // Here the whole weight row for raw 1 is absent, which has its own message.
    EXPECT_EQ(render(purify_with_budget(bank_of({raw_table(g, {0, 1}, v, false)}), weights({w0}), g, nullptr)),
              "internal bug: weight cache missing raw feature 1");
}

namespace {

// Keeps the binned rows next to the model, because purification takes its weights and supports
// from them and the scores are compared on the same rows.
struct Fitted {
    Portfolio p;
    BinnedMatrix x;
    Model model;
};

// The data and seeds are fixed, so two calls differ only in the highest interaction order allowed.
// A failed fit is not reported here: the result is dereferenced directly.
Fitted fit_with_order(std::uint8_t order) {
    Fitted f;
    f.p = make_portfolio(20000, 3);
    f.x = bin_portfolio(f.p);
    // The request holds only a pointer to the objective; being static, it outlives the call.
    static const Poisson poisson;
    Config c;
    c.n_trees = 80;
    c.learning_rate = 0.1f;
    FitRequest s;
    s.objective = &poisson;
    // A view into f.p, which must stay unchanged until the fit is done.
    s.exposure = std::span<const float>(f.p.exposure);
    s.interaction.max_order = order;
    s.seed = 9;
    f.model = *fit_single(c, f.x, f.p.y, s, CatEncoderStore{});
    return f;
}

// Runs the chain from a fitted model to a bank and returns the first error met. One budget serves
// the plan, the accumulation and the purification, and the plan has to be made from the same
// supports and grids that accumulate_with_plan receives.
Result<TableBank> purify_model(const Model& m, const BinnedMatrix& x, const RefMeasure& measure) {
    QM_TRY_ASSIGN(MergedGrids g, MergedGrids::from_model(m));
    QM_TRY_ASSIGN(auto supports, tree_supports(m));
    const TableBudget budget = TableBudget::engine_default();
    QM_TRY_ASSIGN(AllocationPlan plan, table_allocation_plan(m, g, budget, supports));
    QM_TRY_ASSIGN(Accumulation acc, accumulate_with_plan(m, g, budget, supports, plan));
    QM_TRY_ASSIGN(WeightCache w, build_weights(x, g, measure, std::nullopt));
    // The raw bank is moved in and is not to be used afterwards.
    QM_TRY_ASSIGN(TableBank bank, purify_with_budget(std::move(acc.bank), w, g, &budget));
    // Comes last because purification can create tables, and these need supports too.
    QM_TRY(fill_support(bank.tables, g, x, std::nullopt));
    return bank;
}

// Largest |weighted mean| along any axis slice of any table, under the weights of `cache`.
double worst_centring(const TableBank& bank, const WeightCache& cache) {
    // For each axis, the loops fix one tuple of the other axes and sum along that axis. Weights
    // are found by position, so the axes of a table have to follow the order of its feature set.
    // An empty bank gives 0.
    double worst = 0.0;
    for (const EffectTable& t : bank.tables) {
        const auto v = *t.values.dense_values();
        const auto& shape = t.values.shape;
        for (std::size_t b = 0; b < shape.size(); ++b) {
            std::size_t inner = 1, outer = 1;
            for (std::size_t k = b + 1; k < shape.size(); ++k) inner *= shape[k];
            for (std::size_t k = 0; k < b; ++k) outer *= shape[k];
            const auto& w = cache.axis_weights[t.u[b].value];
            for (std::size_t o = 0; o < outer; ++o)
                for (std::size_t i = 0; i < inner; ++i) {
                    double m = 0.0;
                    for (std::size_t j = 0; j < shape[b]; ++j) m += w[j] * v[(o * shape[b] + j) * inner + i];
                    worst = std::max(worst, std::abs(m));
                }
        }
    }
    return worst;
}

}  // namespace

TEST(Purification, FittedModelsReproduceTheirScores) {
    for (std::uint8_t order : {1, 2}) {
        const Fitted f = fit_with_order(order);
        // Guards against a fit that stops early, since a model with next to no trees would pass
        // the checks below without testing much.
        ASSERT_GT(f.model.trees.size(), 10u);
        for (const RefMeasure& measure : {RefMeasure::product_marginals(1.0f), RefMeasure::uniform()}) {
            const auto bank = purify_model(f.model, f.x, measure);
            ASSERT_TRUE(bank) << render(bank);
            std::size_t max_order = 0;
            for (const EffectTable& t : bank->tables) max_order = std::max(max_order, t.u.order());
            // Shows that the fit really used the order it was allowed; otherwise the second round
            // would only repeat the first.
            EXPECT_EQ(max_order, order);

            std::vector<float> tree_scores(f.x.n_rows);
            ASSERT_TRUE(f.model.score_trees_prevalidated(f.x, std::nullopt, tree_scores));
            std::vector<double> bank_scores(f.x.n_rows);
            ASSERT_TRUE(score_bank_binned(*bank, CatEncoderStore{}, f.x, bank_scores));
            double worst = 0.0;
            for (std::size_t i = 0; i < tree_scores.size(); ++i)
                worst = std::max(worst, std::abs(bank_scores[i] - static_cast<double>(tree_scores[i])));
            // Tree scores are floats while bank scores are doubles, so the bound leaves room for
            // float rounding.
            EXPECT_LT(worst, 1e-5) << "order " << int(order);

            const auto g = *MergedGrids::from_model(f.model);
            // Built again from the same inputs as inside purify_model, which keeps its weights to
            // itself.
            const auto w = *build_weights(f.x, g, measure, std::nullopt);
            EXPECT_LT(worst_centring(*bank, w), 1e-12);

            // Support mass of every table counts every row once.
            for (const EffectTable& t : bank->tables) {
                double total = 0.0;
                const std::vector<double> support = *t.support.dense_values();
                for (double s : support) total += s;
                // Rows carry no weights here, so supports are whole numbers and their sum is
                // exact.
                EXPECT_EQ(total, static_cast<double>(f.x.n_rows));
            }
        }
    }
}

TEST(Purification, BitIdenticalOnOneAndEightThreads) {
    // Fitted once outside the arenas, so a difference can only come from the steps inside
    // purify_model.
    const Fitted f = fit_with_order(2);
    std::vector<TableBank> banks;
    for (int threads : {1, 8}) {
        tbb::task_arena arena(threads);
        // Starts as an error, so the assertion below fails unless the arena has really run the
        // work and replaced it.
        Result<TableBank> b = fail(QmError::internal_bug("not run"));
        arena.execute([&] { b = purify_model(f.model, f.x, RefMeasure::product_marginals(1.0f)); });
        ASSERT_TRUE(b) << render(b);
        banks.push_back(std::move(*b));
    }
    // Comparing bits is stricter than ==, which would take -0 and +0 as equal.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(banks[0].f0), std::bit_cast<std::uint64_t>(banks[1].f0));
    EXPECT_EQ(banks[0].tables, banks[1].tables);
    EXPECT_EQ(banks[0].merged_grids, banks[1].merged_grids);
}

// 30 features with every pair and a few triples: more tables of one order
// than fit one chunk. The bank must reproduce the raw bank at every probed
// tuple, stay centred, and not depend on the thread count.
TEST(Purification, ManyTablesAcrossChunks) {
    const std::size_t n = 30;
    std::vector<std::size_t> cells(n);
    // Cell counts run 2, 3, 4 and repeat, so the tables differ in shape.
    for (std::size_t r = 0; r < n; ++r) cells[r] = 2 + r % 3;
    const MergedGrids g = grids_with_cells(cells);
    WeightCache w = weights({});
    for (std::size_t r = 0; r < n; ++r) {
        std::vector<double> wr(cells[r]);
        double total = 0.0;
        for (std::size_t c = 0; c < cells[r]; ++c) total += wr[c] = 1.0 + static_cast<double>((r + c) % 4);
        // Stores the weight and adds it to the total in one step, to be normalised below. Raw 0
        // gets 1 and 2, so 1/3 and 2/3; raw 3 gets 4 and 1, so 0.8 and 0.2.
        for (double& x : wr) x /= total;
        w.axis_weights.push_back(wr);
    }
    Draws d{17};
    auto raw_bank = [&] {
        // Draws from a copy, so each call builds the same bank: one for each thread count and one
        // more to compare with. The outer d does not move until the probes.
        Draws local = d;
        std::vector<RawTable> tables;
        for (std::uint32_t a = 0; a < n; ++a)
            for (std::uint32_t b = a + 1; b < n; ++b) {
                std::vector<double> v(cells[a] * cells[b]);
                for (double& x : v) x = local.value();
                tables.push_back(raw_table(g, {a, b}, v, false));
            }
        // The starts 0, 7, 14 and 21 give four sparse triples beside 435 dense pairs, so both
        // storages meet in one bank. No mains are stored, so those have to come from the cascade.
        for (std::uint32_t a = 0; a + 2 < n; a += 7) {
            std::vector<double> v(cells[a] * cells[a + 1] * cells[a + 2]);
            for (double& x : v) x = local.value();
            tables.push_back(raw_table(g, {a, a + 1, a + 2}, v, true));
        }
        return bank_of(std::move(tables), 0.5);
    };
    std::vector<TableBank> banks;
    for (int threads : {1, 8}) {
        tbb::task_arena arena(threads);
        Result<TableBank> b = fail(QmError::internal_bug("not run"));
        arena.execute([&] { b = purify_with_budget(raw_bank(), w, g, nullptr); });
        ASSERT_TRUE(b) << render(b);
        banks.push_back(std::move(*b));
    }
    EXPECT_EQ(banks[0].tables, banks[1].tables);
    EXPECT_EQ(banks[0].f0, banks[1].f0);
    // Purification consumed the earlier copies, so the reference sum needs a fresh one.
    const RawBank raw = raw_bank();
    std::vector<std::uint32_t> x(n);
    for (int probe = 0; probe < 200; ++probe) {
        for (std::size_t r = 0; r < n; ++r) x[r] = d.below(static_cast<std::uint32_t>(cells[r]));
        // Sums the raw intercept and one cell from each raw table. The coordinates follow the
        // order of the feature set, which is also the axis order that raw_table gave these tables.
        double want = raw.f0;
        for (const auto& [u, t] : raw.tables) {
            std::vector<std::uint64_t> coord;
            for (FeatureId r : u) coord.push_back(x[r.value]);
            want += *t.values.at(coord);
        }
        // Probing the first bank is enough, since both were found equal above.
        EXPECT_NEAR(*banks[0].score_cells(x), want, 1e-9);
    }
    EXPECT_LT(worst_centring(banks[0], w), 1e-12);
}

}  // namespace purify_purify_test

/*
 * Checks how tree leaves are summed into effect tables and how row mass is counted per table cell.
 * A model yields merged grids and one feature set per tree; a plan then picks dense or sparse
 * storage for each set, and accumulation fills the tables or refuses on budget. Dense and sparse
 * storage must give identical sums, so most checks use exact equality. The last test fills the
 * support of such tables from binned rows.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/explain/accumulate.hpp"
#include "core/explain/supports.hpp"
#include "model_fixture.hpp"
#include "purify_fixture.hpp"

namespace explain_accumulate_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Cell limits are the engine's own, so a test that wants a tight budget lowers them afterwards.
TableBudget budget_of(TableOverflow o) { return TableBudget{o, kEngineMaxTableCells, kEngineMaxBankCells}; }

// Runs the whole path from model to tables. A plan entry of true means sparse, and force_sparse
// overwrites all entries so that one model can go through either storage. Planning errors are
// returned like accumulation errors, so callers cannot tell which step refused.
Result<Accumulation> accumulate(const Model& m, const TableBudget& b, std::optional<bool> force_sparse = {}) {
    const auto g = *MergedGrids::from_model(m);
    const auto supports = *tree_supports(m);
    QM_TRY_ASSIGN(AllocationPlan plan, table_allocation_plan(m, g, b, supports));
    if (force_sparse)
        for (auto& e : plan) e.second = *force_sparse;
    return accumulate_with_plan(m, g, b, supports, plan);
}

// Trees on {0, 1} and {1, 2} with several splits per feature, missing_left
// both ways, so the dense bit tables and the per-tuple leaf rule must agree.
Model pair_model() {
    // Trees 0 and 1 share the set {0, 1}, which makes one table sum over two trees; the weights
    // include a negative one and the leaf values differ, so a lost sign or weight shows.
    Model m = numeric_model({5, 4, 3});
    add_tree(m, 0.5f, {{0, 2, true}, {1, 3, false}, {0, 4, false}});
    add_tree(m, 1.5f, {{1, 1, false}, {0, 2, false}}, 0.75f);
    add_tree(m, -0.25f, {{2, 2, true}, {1, 3, true}});
    add_tree(m, 2.0f, {{0, 5, false}}, 0.5f);
    return m;
}

}  // namespace

TEST(RawAccumulation, DenseAndSparseTablesHoldTheSameSums) {
    const Model m = pair_model();
    const auto dense = accumulate(m, budget_of(TableOverflow::factored()), false);
    const auto sparse = accumulate(m, budget_of(TableOverflow::factored()), true);
    ASSERT_TRUE(dense) << render(dense);
    ASSERT_TRUE(sparse) << render(sparse);
    EXPECT_EQ(dense->bank.f0, static_cast<double>(0.25f));
    // The trees use only {0, 1}, {1, 2} and {0}; {1} and {2} are there because the bank also holds
    // the subsets of each tree's features.
    ASSERT_EQ(dense->bank.tables.size(), 5u);  // {0} {0,1} {1} {1,2} {2}
    const auto g = *MergedGrids::from_model(m);
    for (const auto& [u, t] : dense->bank.tables) {
        const RawTable& s = sparse->bank.tables.at(u);
        ASSERT_TRUE(t.values.is_dense());
        ASSERT_TRUE(s.values.is_sparse());
        // The sparse table is expanded to full size first, so cells it does not store count as
        // zero and must be zero in the dense one too.
        EXPECT_EQ(*t.values.dense(), *s.values.dense_values()) << feature_set_debug(u);
        EXPECT_EQ(t.axes, s.axes);
    }
    // Every cell of {0, 1} is the alpha-weighted leaf sum of its trees, in
    // ensemble order, read at representative model bins.
    const RawTable& t01 = dense->bank.tables.at(FeatureSet{0, 1});
    std::vector<std::uint64_t> coord(2, 0);
    for (std::uint32_t c0 = 0; c0 < t01.values.shape[0]; ++c0)
        for (std::uint32_t c1 = 0; c1 < t01.values.shape[1]; ++c1) {
            // Feature 2 stays at bin 1 throughout; neither tree summed below splits on it, so its
            // value cannot matter.
            std::vector<std::uint8_t> row(3, 1);
            ASSERT_TRUE(g.axes[0].write_rep_bins(c0, row));
            ASSERT_TRUE(g.axes[1].write_rep_bins(c1, row));
            double want = 0.0;
            // Only trees 0 and 1 have exactly this feature set; tree 3 splits on feature 0 alone
            // and goes to the table of {0}. Product and sum are in double and in tree order, as
            // the exact comparison below depends on the rounding.
            for (std::size_t i : {0, 1}) want = static_cast<double>(*m.trees[i].tree.lookup(row)) * m.trees[i].alpha + want;
            EXPECT_EQ(*t01.values.at({c0, c1}), want);
        }
}

TEST(RawAccumulation, UnplannedSupportsPerPolicy) {
    Model m = numeric_model({1, 1, 1});
    add_tree(m, 1.0f, {{0, 1, false}, {1, 1, false}, {2, 1, false}});
    const auto g = *MergedGrids::from_model(m);
    const auto supports = *tree_supports(m);
    // With an empty plan the overflow policy alone decides what happens to the feature set.
    const AllocationPlan empty;
    const auto factored = accumulate_with_plan(m, g, budget_of(TableOverflow::factored()), supports, empty);
    ASSERT_TRUE(factored);
    // The factored policy lists the triple and allocates nothing for it.
    EXPECT_EQ(factored->factored, (FactoredSupports{{0, 1, 2}}));
    EXPECT_TRUE(factored->bank.tables.empty());
    const auto failing = accumulate_with_plan(m, g, budget_of(TableOverflow::fail()), supports, empty);
    ASSERT_TRUE(failing);
    // The failing policy builds the table after all, since 3 * 3 * 3 = 27 cells fit the engine's
    // limits.
    EXPECT_TRUE(failing->bank.tables.at(FeatureSet{0, 1, 2}).values.is_dense());
    TableBudget small = budget_of(TableOverflow::fail());
    // One cell short of 27. The bank limit is lowered alone first, so the bank is what gets
    // reported.
    small.max_bank_cells = 26;
    EXPECT_EQ(render(accumulate_with_plan(m, g, small, supports, empty)),
              "table budget exceeded: bank would materialize 27 cells (budget 26)");
    // Now both limits are too small and the error names the table, so the table limit is tested
    // before the bank limit.
    small.max_table_cells = 26;
    EXPECT_EQ(render(accumulate_with_plan(m, g, small, supports, empty)),
              "table budget exceeded: table FeatureSet([FeatureId(0), FeatureId(1), FeatureId(2)]) would "
              "materialize 27 cells (budget 26)");

    Model pair = numeric_model({1, 1});
    add_tree(pair, 1.0f, {{0, 1, false}, {1, 1, false}});
    TableBudget tiny = budget_of(TableOverflow::factored());
    // The pair needs 3 * 3 = 9 cells, one too many, and the factored policy has no way out for two
    // features, so it must refuse rather than drop the effect.
    tiny.max_table_cells = 8;
    const auto pg = *MergedGrids::from_model(pair);
    EXPECT_EQ(render(accumulate_with_plan(pair, pg, tiny, *tree_supports(pair), empty)),
              "table budget exceeded: an order-2 effect cannot be factored (only order >= 3 can); raise "
              "max_table_cells; FeatureSet([FeatureId(0), FeatureId(1)]) would materialize 9 cells (budget 8)");
}

TEST(RawAccumulation, SparseFallbackDensityAndThresholds) {
    const Model m = pair_model();
    // At threshold 0 the first occupied cell is already too many, while at 1 even a full table
    // does not exceed it.
    EXPECT_EQ(render(accumulate(m, budget_of(TableOverflow::sparse_fallback(0.0)), true)),
              "table budget exceeded: table FeatureSet([FeatureId(0), FeatureId(1)]): SparseFallback occupancy "
              "exceeded density_threshold before accumulation finished (fail-before-allocate) would materialize "
              "20 cells (budget 2000000)");
    EXPECT_TRUE(accumulate(m, budget_of(TableOverflow::sparse_fallback(1.0)), true));
    // NaN fails ordinary range comparisons silently, so it is tried beside values just outside the
    // range.
    for (double bad : {double(NAN), 1.5, -0.1})
        EXPECT_EQ(render(accumulate(m, budget_of(TableOverflow::sparse_fallback(bad)))),
                  "invalid config: SparseFallback density_threshold must be finite and in [0, 1]");
}

TEST(RawAccumulation, LeafRuleGuards) {
    const Model m = pair_model();
    const auto g = *MergedGrids::from_model(m);
    const std::uint32_t cells[] = {2, 3};
    const auto& splits = m.trees[0].tree.splits;
    // Tree 0 splits on feature 0, which is not in {1, 2}, so there is no cell coordinate to test
    // that split against.
    EXPECT_EQ(render(leaf_index_for_tuple(m.provenance, splits, g, FeatureSet{1, 2}, cells)),
              "internal bug: split raw feature absent from tree support");
    EXPECT_EQ(render(leaf_index_for_tuple(m.provenance, splits, g, FeatureSet{0, 1}, std::span(cells, 1))),
              "internal bug: tuple shorter than support");
    // A tree without splits has a single leaf, so an empty tuple is enough.
    EXPECT_TRUE(leaf_index_for_tuple(m.provenance, {}, g, FeatureSet{}, {}).has_value());

    // A tree support list that names the wrong features fails in both paths.
    std::vector<FeatureSet> supports = *tree_supports(m);
    // Tree 0 really splits on features 0 and 1. The loop plans the wrong set dense, then sparse,
    // and both must report the mismatch instead of writing to the wrong table.
    supports[0] = FeatureSet{1, 2};
    AllocationPlan plan;
    for (bool sparse : {false, true}) {
        plan[FeatureSet{1, 2}] = sparse;
        EXPECT_EQ(render(accumulate_with_plan(m, g, budget_of(TableOverflow::factored()), supports, plan)),
                  "internal bug: split raw feature absent from tree support");
    }
    // Three sets remain for four trees. The first is still wrong, yet the length is what gets
    // reported, so it is checked before any tree is read.
    supports.pop_back();
    EXPECT_EQ(render(accumulate_with_plan(m, g, budget_of(TableOverflow::factored()), supports, plan)),
              "internal bug: tree support list does not match the ensemble");
}

TEST(SupportMass, RowMassPerCell) {
    const Model m = pair_model();
    const auto g = *MergedGrids::from_model(m);
    // Each inner list is one feature over five rows. Rows 2 and 3 are equal at bins 6 and 5, so
    // the five rows fall into four cells of {0, 1}.
    const BinnedMatrix x = matrix_for(m, {{0, 1, 6, 6, 3}, {1, 1, 5, 5, 0}, {0, 0, 0, 0, 0}});
    std::vector<EffectTable> tables(2);
    for (bool sparse : {false, true}) {
        EffectTable& t = tables[sparse ? 1 : 0];
        t.u = FeatureSet{0, 1};
        const std::vector<std::uint64_t> shape = {g.axes[0].cell_count(), g.axes[1].cell_count()};
        t.values = sparse ? *Tensor::try_sparse_zeros(shape) : *Tensor::try_zeros(shape);
    }
    // Without a mass span each row counts as 1, which gives 2 in the shared cell.
    ASSERT_TRUE(fill_support(tables, g, x, std::nullopt));
    // Sparse values keep a sparse support with the same cells.
    ASSERT_TRUE(tables[1].support.is_sparse());
    EXPECT_EQ(*tables[0].support.dense(), *tables[1].support.dense_values());
    const std::uint32_t c6 = *g.axes[0].model_bin_to_cell(6), c5 = *g.axes[1].model_bin_to_cell(5);
    EXPECT_EQ(*tables[0].support.at({c6, c5}), 2.0);
    EXPECT_EQ(tables[1].support.sparse()->size(), 4u);

    const std::vector<float> mass = {1.0f, -0.0f, 0.5f, 0.25f, 2.0f};
    // Filling again replaces the old support: the shared cell becomes 0.5 + 0.25 = 0.75, not 2.75.
    // The -0.0 is accepted as zero.
    ASSERT_TRUE(fill_support(tables, g, x, std::span<const float>(mass)));
    EXPECT_EQ(*tables[0].support.at({c6, c5}), 0.75);
    EXPECT_EQ(*tables[0].support.dense(), *tables[1].support.dense_values());
    const std::vector<float> bad = {1.0f, -1.0f, 0.5f, 0.25f, 2.0f};
    EXPECT_EQ(render(fill_support(tables, g, x, std::span<const float>(bad))),
              "invalid input: support mass row 1 must be finite and >= 0, got -1");
    // The first four values still include the -1, so the length is checked before the values.
    EXPECT_EQ(render(fill_support(tables, g, x, std::span<const float>(bad).first(4))),
              "shape mismatch: support mass len 4 != n_rows 5");

    // With no rows the earlier masses must be cleared, leaving zeros in the dense support and no
    // stored cells in the sparse one.
    const BinnedMatrix none = matrix_for(m, {{}, {}, {}});
    ASSERT_TRUE(fill_support(tables, g, none, std::nullopt));
    for (double v : *tables[0].support.dense()) EXPECT_EQ(v, 0.0);
    EXPECT_TRUE(tables[1].support.sparse()->empty());
}

}  // namespace explain_accumulate_test

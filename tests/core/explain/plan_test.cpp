/*
 * Plans which decomposition tables a model needs and whether each is stored sparse, then checks
 * the plan against cell budgets. The supports of the trees and of any correction tables are
 * expanded into their non-empty subsets, each listed once, and the merged grids give the cell
 * counts. The overflow policy decides whether an oversized table is refused or made sparse and
 * whether order-3 sets are planned. The last test covers the later check on how full a sparse
 * tensor has become, and the overflow guard on cell products.
 */
#include <gtest/gtest.h>

#include "core/explain/plan.hpp"
#include "core/explain/supports.hpp"
#include "model_fixture.hpp"
#include "purify_fixture.hpp"

namespace explain_plan_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

TableBudget budget_of(TableOverflow o) { return TableBudget{o, kEngineMaxTableCells, kEngineMaxBankCells}; }

// The supports come from the same model as the plan. They are dereferenced without a check, so a
// model whose supports cannot be computed does not belong in these tests.
Result<AllocationPlan> plan_for(const Model& m, const MergedGrids& g, const TableBudget& b) {
    return table_allocation_plan(m, g, b, *tree_supports(m));
}

// Keeps the plan's own iteration order, so the comparisons below also pin the sorting: {0}, {0,
// 1}, {1}. The dropped second member is the sparse flag.
std::vector<FeatureSet> keys(const AllocationPlan& p) {
    std::vector<FeatureSet> k;
    for (const auto& e : p) k.push_back(e.first);
    return k;
}

}  // namespace

TEST(AllocationPlan, OversizedPairRefusedOrMadeSparse) {
    Model m = numeric_model({1, 1});
    add_tree(m, 1.0f, {{0, 1, false}, {1, 1, false}});
    // The cell counts are set by hand, far above what one split per feature gives, to reach 2001 *
    // 1000 = 2001000 cells with a tiny model. The factored policy does not rescue a pair, so it
    // fails like the strict one.
    const MergedGrids g = grids_with_cells({2001, 1000});
    for (TableOverflow o : {TableOverflow::fail(), TableOverflow::factored()})
        EXPECT_EQ(render(plan_for(m, g, budget_of(o))),
                  "table budget exceeded: decomposition table FeatureSet([FeatureId(0), FeatureId(1)]) would "
                  "materialize 2001000 cells (budget 2000000)");
    const auto sparse = plan_for(m, g, budget_of(TableOverflow::sparse_fallback(0.05)));
    ASSERT_TRUE(sparse);
    EXPECT_EQ(keys(*sparse), (std::vector<FeatureSet>{{0}, {0, 1}, {1}}));
    // The flag is set on the single-feature tables as well, though their 2001 and 1000 cells fit
    // easily.
    for (const auto& e : *sparse) EXPECT_TRUE(e.second);

    // Exactly max_table_cells fits; the limits are strict.
    EXPECT_TRUE(plan_for(m, grids_with_cells({2000, 1000}), budget_of(TableOverflow::fail())));
    TableBudget tight = budget_of(TableOverflow::fail());
    // The pair and its two single tables need 2000000 + 2000 + 1000 = 2003000 cells, one more than
    // this limit, while each table alone is within its own budget.
    tight.max_bank_cells = 2000000 + 2000 + 999;
    EXPECT_EQ(render(plan_for(m, grids_with_cells({2000, 1000}), tight)),
              "table budget exceeded: complete decomposition bank would materialize 2003000 cells (budget 2002999)");
    tight.max_bank_cells += 1;
    const auto fits = plan_for(m, grids_with_cells({2000, 1000}), tight);
    ASSERT_TRUE(fits);
    for (const auto& e : *fits) EXPECT_FALSE(e.second);
}

TEST(AllocationPlan, CompleteDecompositionPerPolicy) {
    Model m = numeric_model(std::vector<std::size_t>(10, 1));
    add_tree(m, 1.0f, {{1, 1, false}, {4, 1, false}, {9, 1, false}});
    const auto g = *MergedGrids::from_model(m);
    // The factored policy leaves out the order-3 set {1, 4, 9} and plans its singles and pairs;
    // the strict policy below plans all seven non-empty subsets.
    EXPECT_EQ(keys(*plan_for(m, g, budget_of(TableOverflow::factored()))),
              (std::vector<FeatureSet>{{1}, {1, 4}, {1, 9}, {4}, {4, 9}, {9}}));
    EXPECT_EQ(keys(*plan_for(m, g, budget_of(TableOverflow::fail()))),
              (std::vector<FeatureSet>{{1}, {1, 4}, {1, 4, 9}, {1, 9}, {4}, {4, 9}, {9}}));

    // A shared subset is planned and counted once: 3 + 9 + 3 + 9 + 3 = 27 cells.
    Model two = numeric_model({1, 1, 1, 1});
    add_tree(two, 1.0f, {{1, 1, false}, {2, 1, false}});
    add_tree(two, 1.0f, {{2, 1, false}, {3, 1, false}});
    const auto g2 = *MergedGrids::from_model(two);
    TableBudget b = budget_of(TableOverflow::fail());
    // Counting feature 2 once per tree would give 30 cells, so limits of 26 and 27 pin the total
    // exactly.
    b.max_bank_cells = 26;
    EXPECT_EQ(render(plan_for(two, g2, b)),
              "table budget exceeded: complete decomposition bank would materialize 27 cells (budget 26)");
    b.max_bank_cells = 27;
    EXPECT_EQ(keys(*plan_for(two, g2, b)), (std::vector<FeatureSet>{{1}, {1, 2}, {2}, {2, 3}, {3}}));

    // A model without trees or corrections needs no tables, and the larger grid of another model
    // does not add any.
    EXPECT_TRUE(plan_for(numeric_model({1}), g, budget_of(TableOverflow::fail()))->empty());
}

TEST(AllocationPlan, CorrectionTablesAddSupports) {
    Model m = make_model();
    // Without trees, the correction tables are the sole source of supports.
    m.trees.clear();
    m.correction = CorrectionBank{{CorrectionTable{{5, 6}, {2, 2}, {}, {}}, CorrectionTable{{0, 9}, {2, 2}, {}, {}}}};
    const auto g = *MergedGrids::from_model(m);
    EXPECT_EQ(render(plan_for(m, g, budget_of(TableOverflow::factored()))),
              "internal bug: correction axis absent from provenance");
    // Removing the table with the unknown axis 9 leaves axes 5 and 6, which both map to raw
    // feature 5, so one single-feature key remains. The empty values are no obstacle, as planning
    // succeeds without them.
    m.correction->tables.pop_back();
    EXPECT_EQ(keys(*plan_for(m, g, budget_of(TableOverflow::factored()))), (std::vector<FeatureSet>{{5}}));
}

TEST(AllocationPlan, SparseDensityCheck) {
    Tensor t = *Tensor::try_sparse_zeros(std::vector<std::uint64_t>{4, 5});
    TableBudget none = budget_of(TableOverflow::sparse_fallback(0.0));
    TableBudget all = budget_of(TableOverflow::sparse_fallback(1.0));
    // With nothing stored the density is 0, which does not exceed a limit of 0. One non-zero cell
    // raises it to 1/20 = 0.05 and the check fails, reporting the full 20 cells rather than the
    // stored count.
    EXPECT_TRUE(check_sparse_budget(t, &none));
    ASSERT_TRUE(t.set({1, 1}, 2.0));
    EXPECT_EQ(render(check_sparse_budget(t, &none)),
              "table budget exceeded: sparse decomposition density would materialize 20 cells (budget 2000000)");
    EXPECT_TRUE(check_sparse_budget(t, &all));
    EXPECT_TRUE(check_sparse_budget(t, nullptr));
    // The density limit applies only to a sparse tensor under the sparse policy; another policy, a
    // null budget or a dense tensor passes.
    const TableBudget fail_policy = budget_of(TableOverflow::fail());
    EXPECT_TRUE(check_sparse_budget(t, &fail_policy));
    const Tensor dense = *Tensor::try_zeros(std::vector<std::uint64_t>{4, 5});
    EXPECT_TRUE(check_sparse_budget(dense, &none));

    // The product is 2^70, beyond 64 bits; wrapping would yield 0 and slip under any budget.
    const std::uint64_t big[] = {1ull << 40, 1ull << 30};
    EXPECT_EQ(render(product_u64(big)), "internal bug: merged tensor cell count overflowed u64");
}

}  // namespace explain_plan_test

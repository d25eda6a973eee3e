/*
 * Gathers the feature sets named by the trees and the correction tables, expands them to the
 * subsets a full decomposition needs, and counts the cells of each subset's table. The per-table
 * and total counts then either fail the plan or, under a sparse fallback budget, switch the whole
 * plan to sparse storage. check_sparse_budget applies to a tensor that is already sparse and
 * limits how many entries it stores. All cell arithmetic is overflow-checked, so a wrapped count
 * can't pass as a small one.
 */
#include "plan.hpp"

#include <cmath>
#include <set>

#include "../util/alloc.hpp"

namespace quorvel {

namespace {

// Base supports: the tree supports plus one support per correction table
// (its model axes mapped to distinct raw features).
Result<std::set<FeatureSet>> base_supports(const Model& model, std::span<const FeatureSet> tree_supports) {
    std::set<FeatureSet> base(tree_supports.begin(), tree_supports.end());
    if (!model.correction) return base;
    for (const CorrectionTable& t : model.correction->tables) {
        // The set merges model axes that share a raw feature and sorts the ids: axes with raw
        // features 5, 2, 5 give the support {2, 5}.
        std::set<FeatureId> ids;
        for (std::uint32_t a : t.axes) {
            if (a >= model.provenance.size()) return err_internal("correction axis absent from provenance");
            ids.insert(model.provenance[a].raw);
        }
        const std::vector<FeatureId> list(ids.begin(), ids.end());
        base.insert(FeatureSet(std::span<const FeatureId>(list)));
    }
    return base;
}

// Every non-empty subset of every base support (orders 1 and 2 only under
// the factored policy), each kept once.
std::set<FeatureSet> complete_decomposition(const std::set<FeatureSet>& base, bool factored) {
    std::set<FeatureSet> out;
    for (const FeatureSet& u : base) {
        const std::size_t h = u.order();
        // Each bit of o selects one member of u. With h = 3, o runs from 1 to 7, and o = 5 (binary
        // 101) picks u[0] and u[2]. Starting at 1 leaves out the empty subset, and an empty
        // support adds nothing.
        for (std::uint32_t o = 1; o < (1u << h); ++o) {
            FeatureSet sub;
            for (std::size_t k = 0; k < h; ++k)
                if (o & (1u << k)) sub.push_back(u[k]);
            if (factored && sub.order() >= kFactoredMinOrder) continue;
            out.insert(std::move(sub));
        }
    }
    return out;
}

}  // namespace

Result<std::uint64_t> product_u64(std::span<const std::uint64_t> counts) {
    // An empty list gives 1, the cell count of a tensor without axes.
    std::uint64_t p = 1;
    for (std::uint64_t c : counts)
        if (__builtin_mul_overflow(p, c, &p)) return err_internal("merged tensor cell count overflowed u64");
    return p;
}

Result<AllocationPlan> table_allocation_plan(const Model& model, const MergedGrids& grids, const TableBudget& budget,
                                             std::span<const FeatureSet> tree_supports) {
    return catch_allocation("allocation plan", [&]() -> Result<AllocationPlan> {
        QM_TRY_ASSIGN(auto base, base_supports(model, tree_supports));
        const std::set<FeatureSet> subsets = complete_decomposition(base, budget.overflow.is_factored());
        // Filled in the iteration order of `subsets`, so the i-th count belongs to the i-th set;
        // the limit check below relies on that pairing.
        std::vector<std::uint64_t> cells;
        cells.reserve(subsets.size());
        std::uint64_t total = 0;
        for (const FeatureSet& s : subsets) {
            QM_TRY_ASSIGN(std::uint64_t c, support_cell_count(grids, s));
            if (__builtin_add_overflow(total, c, &total)) return err_internal("decomposition cell count overflowed");
            cells.push_back(c);
        }
        bool sparse = false;
        if (budget.overflow.is_sparse_fallback()) {
            // One table over its limit makes every table sparse. With limits of 100 per table and
            // 1000 in total, counts 50 and 120 stay under the total, but 120 > 100 turns both
            // sparse.
            sparse = total > budget.max_bank_cells;
            for (std::uint64_t c : cells) sparse = sparse || c > budget.max_table_cells;
        } else {
            std::size_t i = 0;
            for (const FeatureSet& s : subsets) {
                if (cells[i++] > budget.max_table_cells)
                    return fail(QmError::table_budget_exceeded(format("decomposition table {}", s), cells[i - 1],
                                                               budget.max_table_cells));
            }
            if (total > budget.max_bank_cells)
                return fail(QmError::table_budget_exceeded("complete decomposition bank", total, budget.max_bank_cells));
        }
        AllocationPlan plan;
        // The set is already in the map's key order, so each entry belongs at the end and the hint
        // spares a tree search.
        for (const FeatureSet& s : subsets) plan.emplace_hint(plan.end(), s, sparse);
        return plan;
    });
}

Status check_sparse_budget(const Tensor& t, const TableBudget* budget) {
    if (!budget || !budget->overflow.is_sparse_fallback() || !t.is_sparse()) return {};
    // The limit rounds down and is inclusive: for a length of 1000 and a threshold of 0.25, 250
    // entries pass and 251 fail.
    const double n = static_cast<double>(t.len());
    const double e = static_cast<double>(t.sparse()->size());
    if (e > std::floor(n * budget->overflow.density_threshold))
        return fail(QmError::table_budget_exceeded("sparse decomposition density", t.len(), budget->max_table_cells));
    return {};
}

}  // namespace quorvel

/*
 * Copies policy and round settings into small rule structs; split_rules embeds leaf_step's result,
 * so split scoring gets the same step settings as the final leaf values.
 */
#include "grow_params.hpp"

namespace quorvel {

std::optional<TableBudgetPenalty> table_budget_penalty(const InteractionPolicy& policy) {
    // The negated test also gives no penalty for a NaN beta, which a plain beta <= 0 check would
    // let through.
    if (!(policy.table_budget_beta > 0.0f)) return std::nullopt;
    return TableBudgetPenalty{static_cast<double>(policy.table_budget_beta), policy.table_budget_cells,
                              static_cast<double>(policy.effective_order_shrink())};
}

LeafStep leaf_step(const GrowParams& p) { return LeafStep{p.lambda, p.l1_leaf, p.leaf_scale, p.max_delta_step}; }

SplitRules split_rules(const GrowParams& p) {
    return SplitRules{leaf_step(p), p.min_split_gain, p.random_strength, p.seed, p.round, p.credibility, p.max_depth};
}

}  // namespace quorvel

#include "grow_params.hpp"

namespace quorvel {

std::optional<TableBudgetPenalty> table_budget_penalty(const InteractionPolicy& policy) {
    if (!(policy.table_budget_beta > 0.0f)) return std::nullopt;
    return TableBudgetPenalty{static_cast<double>(policy.table_budget_beta), policy.table_budget_cells,
                              static_cast<double>(policy.effective_order_shrink())};
}

LeafStep leaf_step(const GrowParams& p) { return LeafStep{p.lambda, p.l1_leaf, p.leaf_scale, p.max_delta_step}; }

SplitRules split_rules(const GrowParams& p) {
    SplitRules r;
    r.lambda = p.lambda;
    r.l1_leaf = p.l1_leaf;
    r.leaf_scale = p.leaf_scale;
    r.max_delta_step = p.max_delta_step;
    r.min_split_gain = p.min_split_gain;
    r.random_strength = p.random_strength;
    r.seed = p.seed;
    r.round = p.round;
    r.min_data_in_leaf = p.credibility.min_data_in_leaf;
    r.min_sum_hessian_in_leaf = p.credibility.min_sum_hessian_in_leaf;
    r.min_weight_sum_in_leaf = p.credibility.min_weight_sum_in_leaf;
    r.max_depth = p.max_depth;
    return r;
}

}  // namespace quorvel

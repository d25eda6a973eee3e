// The growth settings of one round and the leaf-step and split-scoring
// rules they give: read by tree growth, the level scan and leaf refit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../model/config.hpp"
#include "extent.hpp"
#include "leaf.hpp"
#include "split.hpp"

namespace quorvel {

// The growth settings of one round (also read by leaf refit). Borrowed
// fields (groups, monotone, realized_extent) must outlive the call.
struct GrowParams {
    std::optional<double> max_delta_step;            // leaf step cap; absent: none
    std::optional<TableBudgetPenalty> table_budget;  // present when table_budget_beta > 0
    double lambda = 0.0;
    double l1_leaf = 0.0;
    double leaf_scale = 1.0;  // learning_rate / (1 + round * learning_rate_decay)
    double min_split_gain = 0.0;
    double interaction_gain_hurdle = 0.0;  // 0: no hurdle
    std::uint64_t seed = 0;
    double random_strength = 0.0;
    std::optional<std::span<const std::vector<FeatureId>>> groups;  // allowed interaction groups
    std::optional<std::span<const std::uint8_t>> monotone;          // constraint byte per model axis
    const RealizedExtent* realized_extent = nullptr;
    // splittable_axes(matrix) of the fit, worked out once; absent: per tree.
    std::optional<std::span<const std::uint8_t>> splittable;
    // rows_are_all(rows, n_rows) of the rows this tree grows on, when the
    // caller knows it (the same rows every round); absent: worked out.
    std::optional<bool> every_row;
    CredibilityFloor credibility;
    std::uint32_t round = 0;
    bool quantized = false;
    bool hessian_weighted_smoothing = false;  // Poisson and Tweedie
    bool unweighted = false;                  // the fit has no row weights
    bool allow_subtraction = true;
    std::uint8_t max_order = 3;
    std::uint8_t max_depth = 3;
};

// The table-budget penalty of an interaction policy: present when its beta
// is above 0, with the order shrink as readers take it.
std::optional<TableBudgetPenalty> table_budget_penalty(const InteractionPolicy& policy);

// The leaf-step and scoring settings of a round.
LeafStep leaf_step(const GrowParams& params);
SplitRules split_rules(const GrowParams& params);

}  // namespace quorvel

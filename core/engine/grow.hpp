// Level-wise growth of one oblivious tree for one boosting round: one split
// per level shared by every leaf, chosen from histograms of the round's
// gradients under the interaction limits and the interaction gain hurdle,
// with the leaf values computed after the last level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../data/bin.hpp"
#include "../error.hpp"
#include "../model/config.hpp"
#include "../model/tree.hpp"
#include "extent.hpp"
#include "hist.hpp"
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

// The reference of the adaptive interaction gain hurdle, kept across rounds.
struct HurdleReference {
    std::optional<double> reference;
    bool adaptive = false;

    // After an accepted tree: a positive finite root gain g becomes the
    // reference, or max(0.999 * reference, g) when one exists.
    void record(double root_gain);
};

struct GrowResult {
    ObliviousTree tree;
    RawVector<std::uint8_t> leaf_map;  // one byte per matrix row; unlisted rows keep 0
    double root_gain = 0.0;              // raw gain of the level-0 split
};

// The table-budget penalty of an interaction policy: present when its beta
// is above 0, with the order shrink as readers take it.
std::optional<TableBudgetPenalty> table_budget_penalty(const InteractionPolicy& policy);

// The leaf-step and scoring settings of a round.
LeafStep leaf_step(const GrowParams& params);
SplitRules split_rules(const GrowParams& params);

// Per model axis: 1 when a split can separate its rows (more than two bins,
// or both missing and present rows). It depends on the matrix alone, so a fit
// works it out once for all its trees.
Result<std::vector<std::uint8_t>> splittable_axes(const BinnedMatrix& matrix);

// Grows one tree; nothing when not even the root level finds an acceptable split.
Result<std::optional<GrowResult>> grow_oblivious_tree_with_leaf_map(const BinnedMatrix& matrix, GradHessView gh,
                                                                   std::span<const std::uint32_t> rows,
                                                                   std::span<const std::uint32_t> axes,
                                                                   const GrowParams& params,
                                                                   const HurdleReference& reference,
                                                                   std::span<const float> weights);

// Recomputes the leaf values of a grown tree from another row list.
Status refit_tree_leaves(const BinnedMatrix& matrix, GradHessView gh, std::span<const std::uint32_t> rows,
                         GrowResult& result, const GrowParams& params);

}  // namespace quorvel

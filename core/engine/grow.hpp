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
#include "grow_params.hpp"
#include "hist.hpp"
#include "leaf.hpp"
#include "split.hpp"

namespace quorvel {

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

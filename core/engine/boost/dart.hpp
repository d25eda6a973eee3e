// DART: each round drops a seeded random subset of the existing trees, fits
// the new tree against the rest, and (normalised) shrinks the dropped trees
// by k/(k+1) while the new tree enters with weight 1/(k+1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../../data/bin.hpp"
#include "../../error.hpp"
#include "../../model/config.hpp"
#include "tree_weights.hpp"

namespace quorvel {

// One flag per existing tree (1 = dropped this round); empty when DART is
// off. Tree i is dropped when drop_rate > u(seed, round, i) in (0, 1].
Result<DropMask> dart_drop_mask(std::optional<float> drop_rate, std::uint64_t seed, std::uint32_t round,
                                std::size_t n_trees);

// Rescales the dropped trees' alphas by k/(k+1) (normalisation on, k > 0)
// and returns the new tree's weight: 1/(k+1), or 1 when nothing changes.
// `trees` are the trees as they were when the mask was drawn.
Result<float> apply_dart_normalization(std::span<WeightedTree> trees, std::span<const std::uint8_t> mask,
                                       DartNormalization normalization);

// Consumes the round's working scores (kept trees only) and returns the full
// scores after the round: base + every dropped tree at its rescaled alpha +
// the new tree at `new_weight`, summed in 64 bits per row.
Result<std::vector<float>> raw_plus_dart_round(std::vector<float> base_raw, const BinnedMatrix& matrix,
                                               std::span<const WeightedTree> trees,
                                               std::span<const std::uint8_t> mask, float new_weight,
                                               const ObliviousTree& new_tree);

}  // namespace quorvel

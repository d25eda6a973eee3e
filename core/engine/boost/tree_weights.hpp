// Tree weights (the alpha of each (alpha, tree) pair) and per-row leaf
// memberships: reading, writing and combining alphas, and recomputing every
// row's raw score from the trees, from the binned matrix or from a stored
// membership table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "../../data/bin.hpp"
#include "../../error.hpp"
#include "../../model/tree.hpp"

namespace quorvel {

// One flag per tree in ensemble order; nonzero = left out. Trees past the
// end of a mask count as kept.
using DropMask = std::vector<std::uint8_t>;

// Column stride of the ridge refit's membership table and leaf vector.
inline constexpr std::size_t kRefitLeafStride = 8;

Result<std::vector<float>> collect_tree_alphas(std::span<const WeightedTree> trees);

// Writes alpha i into tree i. A length mismatch writes nothing; a non-finite
// alpha stops there (earlier trees keep their new alpha).
Status set_tree_alphas(std::span<WeightedTree> trees, std::span<const float> alphas);

// current_i·(1 + x) − previous_i·x in 32-bit arithmetic (previous_i = 0 past
// its end).
Result<std::vector<float>> combine_alphas(std::span<const float> current, std::span<const float> previous, float x);

// Every matrix row's f0 + offset + Σ alpha·leaf over the kept trees, summed
// in 64 bits in ensemble order; it must fit a 32-bit float.
Result<std::vector<double>> raw64_from_tree_alphas_kept(std::optional<std::span<const float>> offset,
                                                        const BinnedMatrix& matrix,
                                                        std::span<const WeightedTree> trees, float f0,
                                                        std::optional<std::span<const std::uint8_t>> drop_mask);
// The same, narrowed to 32-bit floats.
Result<std::vector<float>> raw_from_tree_alphas_kept(std::optional<std::span<const float>> offset,
                                                     const BinnedMatrix& matrix, std::span<const WeightedTree> trees,
                                                     float f0,
                                                     std::optional<std::span<const std::uint8_t>> drop_mask);

// Every stored leaf slot of every tree, tree by tree.
Result<std::vector<double>> collect_leaf_theta(std::span<const WeightedTree> trees, std::size_t expected_len);

// The stored leaf of (row, tree) in a row-major membership table of
// `n_trees` columns; leaves must be below the refit stride.
Result<std::uint8_t> leaf_from_membership(std::span<const std::uint8_t> membership, std::size_t row,
                                          std::size_t tree, std::size_t n_trees);

// Every table row's f0 + offset + Σ alpha_t·θ[8t + leaf], in 64 bits,
// stored as a 32-bit float.
Result<std::vector<float>> raw_from_theta(std::optional<std::span<const float>> offset,
                                          std::span<const WeightedTree> trees,
                                          std::span<const std::uint8_t> membership, float f0,
                                          std::span<const double> theta);

}  // namespace quorvel

// Tile kernels of the compiled tree scorer, and the whole-matrix scoring
// that runs them tile by tile.
//
// A tile is scored tree by tree: for each tree, the leaf index of every row
// of the tile is built level by level from the byte columns (a loop the
// compiler vectorises), then the weighted leaf is added to each row's 64-bit
// accumulator. Every row still sums its trees in model order, so the result
// is bit-identical to scoring the row on its own with `ScoringBank::score_row`.
// Malformed banks and out-of-range row ids take the row-by-row path, which
// reports the first failing row exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "../data/bin.hpp"
#include "../error.hpp"
#include "tree_scorer.hpp"

namespace quorvel::simd {

// Scores the listed rows, in order, into `out` (one entry per listed row).
// `base`, when given, holds one value per matrix row (indexed by row id) and
// starts each row's accumulator; without it every row starts at 0.0.
Status score_tile(const ScoringBank& bank, const BinnedMatrix& matrix, std::span<const std::uint32_t> rows,
                  std::optional<std::span<const float>> base, std::span<float> out);

// Scores rows first .. first + out.size() - 1; row r starts at f0 + offset[r]
// (f0 + 0.0 without an offset), added in 32-bit floats. Same results as
// `score_tile` over those row ids with that base list, without building it.
Status score_tile_range(const ScoringBank& bank, const BinnedMatrix& matrix, std::uint32_t first, float f0,
                        std::optional<std::span<const float>> offset, std::span<float> out);

// Adds every tree's weighted leaf, in model order, to the 64-bit
// accumulators of rows first .. first + acc.size() - 1: no base, no
// correction, no rounding, so each row's sum is exactly what score_row adds
// before it rounds. Returns false, leaving acc untouched, when the bank is
// not regular or the matrix lacks a split axis or those rows; the caller
// then scores the rows by tree lookups.
bool add_trees_range(const ScoringBank& bank, const BinnedMatrix& matrix, std::uint32_t first, std::span<double> acc);

}  // namespace quorvel::simd

namespace quorvel {

// Writes the raw score of every matrix row into `out`: f0 + offset (when
// given) + the weighted leaves of `trees` + the correction. The matrix must
// already be validated against the model the trees come from.
Status score_trees_prevalidated(float f0, std::span<const WeightedTree> trees,
                                const std::optional<CorrectionBank>& correction, const BinnedMatrix& matrix,
                                std::optional<std::span<const float>> offset, std::span<float> out);

}  // namespace quorvel

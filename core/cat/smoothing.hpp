// Data-driven shrinkage strength for a categorical channel: the ratio of the
// noise variance inside levels to the variance of the level statistics around
// the base (a credibility ratio), counting only clearly deviating levels as
// signal.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "../error.hpp"
#include "encoder.hpp"

namespace quorvel {

// Screen on a level's squared standardized deviation, correction per level,
// floor for variances and denominators, and the largest strength. The
// training-time statistics apply the same rule with the same constants.
inline constexpr double kAutoCredibleZ2 = 9.0;
inline constexpr double kAutoLevelCorrection = 0.0266;
inline constexpr double kAutoVarianceFloor = 1e-12;
inline constexpr double kAutoMaxStrength = 1e6;

// Resolves `configured` into a Fixed strength for the full-data level
// encodings. A configured Fixed is returned unchanged. `pooled_labels` and
// `terms` are per row.
Result<Smooth> resolve_smooth(std::span<const std::string> pooled_labels, std::span<const CatRowTerm> terms,
                              Smooth configured, float base);

// The same over interned rows: `codes` index `level_labels`, whose byte order
// fixes the order in which levels are summed.
Result<Smooth> resolve_smooth_codes(std::span<const std::uint32_t> codes, std::span<const std::string> level_labels,
                                    std::span<const CatRowTerm> terms, Smooth configured, float base);

}  // namespace quorvel

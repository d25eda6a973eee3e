// The level scan: one level's search over one candidate axis list. Prepares
// the scorer's per-axis inputs, assembles the level histogram (by sibling
// subtraction from the previous level when it can) and scores it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "grow.hpp"
#include "qhist.hpp"

namespace quorvel {

// A level histogram with its candidate axes: the next level's parent.
struct LevelHistState {
    Hist hist;
    std::vector<std::uint32_t> axes;
};

struct LevelScanInputs {
    const BinnedMatrix& matrix;
    GradHessView gh;
    const QuantGradHess* qgh;  // present in quantised mode
    std::span<const std::uint32_t> rows;
    std::span<const float> weights;
    std::span<const std::uint8_t> leaf_map;
    std::size_t level;
    const GrowParams& params;
    std::span<const std::uint8_t> level_bytes;  // the tree's constraint bytes so far
    std::span<const Split> splits;              // the tree's splits so far
    std::span<const std::uint32_t> split_axes;  // the chosen axis of every level so far
    bool skip_weight_sums;
    const LevelHistState* parent;  // previous level's chosen scan, if any
    std::optional<double> hurdle;
};

struct LevelScanResult {
    ScoredCandidate best;
    LevelHistState state;
};

Result<std::optional<LevelScanResult>> scan_level_axes(const LevelScanInputs& in,
                                                       std::span<const std::uint32_t> candidates);

// The level histogram over `candidates`, by subtraction when allowed.
Result<Hist> level_histogram(const LevelScanInputs& in, std::span<const std::uint32_t> candidates);

}  // namespace quorvel

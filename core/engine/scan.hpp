// The level scan: one level's search over one candidate axis list. Prepares
// the scorer's per-axis inputs, assembles the level histogram (by sibling
// subtraction from the previous level when it can) and scores it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../data/bin.hpp"
#include "../error.hpp"
#include "grow_params.hpp"
#include "hist.hpp"
#include "leaf.hpp"
#include "qhist.hpp"
#include "split.hpp"

namespace quorvel {

// A level histogram with its candidate axes: the next level's parent.
struct LevelHistState {
    Hist hist;
    std::vector<std::uint32_t> axes;
};

// The next level's rows grouped by leaf for its subtraction: the listed
// rows of the smaller children `smaller`, as group_rows_by_leaf gives them
// with the placement left to the build.
struct NextLevelRows {
    LeafRows groups;
    std::array<bool, kLeafSlots> smaller{};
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
    // Grouped by the previous level's bit pass, if it could; used when the
    // subtraction wants the same smaller children.
    const NextLevelRows* grouped = nullptr;
};

struct LevelScanResult {
    ScoredCandidate best;
    LevelHistState state;
};

Result<std::optional<LevelScanResult>> scan_level_axes(const LevelScanInputs& in,
                                                       std::span<const std::uint32_t> candidates);

// Sets the chosen split's bit of every listed row, as assign_leaf_bit does
// at `level`. When the next level will histogram the smaller children of
// this split (the full-precision build, subtraction allowed), the same pass
// groups their rows for it.
Result<std::optional<NextLevelRows>> assign_leaf_bit_grouping_next(
    const BinnedMatrix& matrix, const Split& split, std::size_t level, std::span<const std::uint32_t> rows,
    bool every_row, std::span<std::uint8_t> leaf_map, const GrowParams& params, const LevelHistState& chosen,
    const LeafBitNames& names);

// The level histogram over `candidates`, by subtraction when allowed.
Result<Hist> level_histogram(const LevelScanInputs& in, std::span<const std::uint32_t> candidates);

}  // namespace quorvel

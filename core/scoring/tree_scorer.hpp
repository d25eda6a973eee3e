// Compiled scoring of a tree ensemble over a binned matrix.
//
// A `ScoringBank` is built per scoring call from a model's weighted trees
// and correction tables and dropped on return. The trees take one of three
// compact forms: packed (byte axes, depth <= 3: one cache line per tree with
// its 8 leaves), arena (byte axes, some tree deeper: 32-byte split records
// and one shared leaf arena) and wide (some axis >= 256: 32-bit axes and a
// leaf list per tree).
//
// A row's score is round32(round32(f0 + offset) + sum over trees, in order,
// of leaf * alpha, then + the sum over correction tables, in order, of the
// table value at the row), every sum carried in 64-bit floats.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "../data/bin.hpp"
#include "../error.hpp"
#include "../model/correction.hpp"
#include "../model/tree.hpp"

namespace quorvel {

enum class ScoringForm : std::uint8_t { Packed = 0, Arena = 1, Wide = 2 };

// A tree of depth <= 3 over byte axes: one 64-byte line. Slots of levels the
// tree does not have hold 0.
struct alignas(64) PackedTree {
    std::uint8_t feat[3] = {};
    std::uint8_t bin_le[3] = {};
    std::uint8_t missing_mask = 0;  // bit l: missing_left of level l
    std::uint8_t depth = 0;         // 0..=3
    float alpha = 0.0f;
    float leaves[8] = {};           // first min(leaf count, 8) leaves, rest 0.0
};
static_assert(sizeof(PackedTree) == 64);

// A tree over byte axes whose leaves live in the bank's shared arena.
struct alignas(32) ArenaTree {
    std::uint8_t feat[8] = {};
    std::uint8_t bin_le[8] = {};
    std::uint8_t missing_mask = 0;
    std::uint8_t depth = 0;  // 0..=8
    float alpha = 0.0f;
    std::uint32_t leaf_offset = 0;  // index of leaf 0 in the arena
};
static_assert(sizeof(ArenaTree) == 32);

struct WideTree {
    std::vector<float> leaves;  // all of the tree's leaves
    std::uint32_t feat[8] = {};
    std::uint8_t bin_le[8] = {};
    float alpha = 0.0f;
    std::uint8_t missing_mask = 0;
    std::uint8_t depth = 0;
};

struct PackedForm {
    std::vector<PackedTree> trees;
};
struct ArenaForm {
    std::vector<ArenaTree> trees;
    std::vector<float> leaves;  // 2^depth leaves per tree, in tree order
};
struct WideForm {
    std::vector<WideTree> trees;
};

struct ScoringBank {
    std::variant<PackedForm, ArenaForm, WideForm> trees;
    std::optional<CorrectionBank> correction;  // a plain copy of the model's tables
    // One past the largest split axis (0 without splits).
    std::uint64_t axis_limit = 0;
    // Every record has one split per level and leaf storage for every index
    // below 2^depth, so the tile kernels cannot fail on it (false only for
    // malformed trees, which are then scored row by row).
    bool regular = true;
    // For the tile kernels of a regular bank: each tree's 2^depth leaves
    // times its weight, the 64-bit product score_row forms for every row,
    // tree after tree; `weighted_at[t]` is tree t's first entry.
    std::vector<double> weighted;
    std::vector<std::uint32_t> weighted_at;

    // Compiles the trees (in model order) and copies the correction tables.
    static Result<ScoringBank> build(std::span<const WeightedTree> trees,
                                     const std::optional<CorrectionBank>& correction);

    ScoringForm form() const noexcept { return static_cast<ScoringForm>(trees.index()); }
    std::size_t tree_count() const noexcept;

    // The raw score of one row: `bins` holds the row's byte on every axis.
    Result<float> score_row(std::span<const std::uint8_t> bins, float base) const;
    // Sum of the correction tables at the row (0.0 without tables).
    Result<double> correction_delta(std::span<const std::uint8_t> bins) const;
};

// Sum over `tables`, in order, of each table's value at the row's bins.
Result<double> correction_sum(std::span<const CorrectionTable> tables, std::span<const std::uint8_t> bins);

}  // namespace quorvel

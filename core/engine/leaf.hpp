// Leaf values of an oblivious tree: Newton steps with L1/L2 regularisation
// and a step cap, path smoothing toward the ancestors' values, reachability
// of leaves under repeated splits of one axis, the projection onto monotone
// constraints, and the refit of a fixed tree on another row set.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../data/bin.hpp"
#include "../error.hpp"
#include "../model/tree.hpp"
#include "hist.hpp"

namespace quorvel {

struct GrowParams;

inline constexpr std::size_t kMaxTreeDepth = 8;
inline constexpr std::size_t kLeafSlots = 256;

// Monotone constraint bytes, one per model axis.
inline constexpr std::uint8_t kMonoIncreasing = 0;
inline constexpr std::uint8_t kMonoDecreasing = 1;
inline constexpr std::uint8_t kMonoNone = 0xFF;

inline bool mono_constrained(std::uint8_t b) { return b == kMonoIncreasing || b == kMonoDecreasing; }

// The leaf-step settings of one round.
struct LeafStep {
    double lambda = 0.0;
    double l1_leaf = 0.0;
    double leaf_scale = 1.0;
    std::optional<double> max_delta_step;
};

struct NewtonLeaf {
    double value;  // leaf_scale * capped Newton step
    double denom;  // H + lambda
};

// Soft threshold of a gradient sum by l1 (NaN stays NaN).
double soft_threshold(double g, double l1_leaf);
// Clamp to [-cap, cap], keeping NaN.
double clamp_step(double w, double cap);

NewtonLeaf newton_leaf(std::optional<double> cap, double g, double h, double lambda, double l1_leaf,
                       double leaf_scale);

// Leaf values over the listed rows: max(2^depth, 8) slots, slots past 2^depth 0.
Result<std::vector<float>> leaf_values(GradHessView gh, std::span<const std::uint32_t> rows,
                                       std::span<const std::uint8_t> leaf_map, const LeafStep& step,
                                       std::size_t depth);

struct LeafAggregates {
    std::array<double, kLeafSlots> g{};
    std::array<double, kLeafSlots> h{};
    std::array<std::uint64_t, kLeafSlots> count{};
};

// Leaf values from the leaves' gradient and hessian sums, as leaf_values.
Result<std::vector<float>> leaf_values_from(const LeafAggregates& agg, const LeafStep& step, std::size_t depth);

Result<LeafAggregates> leaf_aggregates(GradHessView gh, std::span<const std::uint32_t> rows,
                                       std::span<const std::uint8_t> leaf_map, std::size_t depth);

// Pulls every leaf toward its ancestors' smoothed Newton values.
Status apply_path_smooth(std::span<float> values, const LeafAggregates& agg, const LeafStep& step,
                         double path_smooth, std::size_t depth, bool hessian_weighted);

// Per leaf slot: whether some row can reach it (slots past 2^depth are true).
std::array<bool, kLeafSlots> monotone_reachable(std::span<const Split> splits);

// Projects the leaf values onto the constrained levels' monotone cone.
Status clamp_monotone(std::span<float> values, std::span<const Split> splits, std::size_t depth,
                      std::optional<std::span<const std::uint8_t>> monotone);

// Recomputes a fixed tree's leaf values from the listed rows.
Status refit_tree_leaves(const BinnedMatrix& matrix, GradHessView gh, std::span<const std::uint32_t> rows,
                         ObliviousTree& tree, const GrowParams& params);

// True when `rows` lists 0..n-1 in order.
bool rows_are_all(std::span<const std::uint32_t> rows, std::size_t n);

// The error texts of assign_leaf_bit's guards.
struct LeafBitNames {
    const char* col;
    const char* bin;
    const char* slot;
};

// Sets bit `level` of the leaf byte of every listed row that `split` sends
// to the low side. Guards: `col_text` when the axis has no column, `bin_text`
// when a row lies beyond the column, `slot_text` beyond the leaf map.
Status assign_leaf_bit(const BinnedMatrix& matrix, const Split& split, std::size_t level,
                       std::span<const std::uint32_t> rows, std::span<std::uint8_t> leaf_map, const char* col_text,
                       const char* bin_text, const char* slot_text);
// The same, where `every_row` is the caller's rows_are_all(rows, column
// length), worked out once for all the levels of a tree.
Status assign_leaf_bit(const BinnedMatrix& matrix, const Split& split, std::size_t level,
                       std::span<const std::uint32_t> rows, bool every_row, std::span<std::uint8_t> leaf_map,
                       const char* col_text, const char* bin_text, const char* slot_text);


// assign_leaf_bit followed by group_rows_by_leaf(rows, leaf_map, n_leaves,
// keep, defer_place) over the new leaf bytes, in one pass over the rows: the
// same bits, the same groups and the same errors (the bit pass's first).
Result<LeafRows> assign_leaf_bit_and_group(const BinnedMatrix& matrix, const Split& split, std::size_t level,
                                           std::span<const std::uint32_t> rows, bool every_row,
                                           std::span<std::uint8_t> leaf_map, const LeafBitNames& names,
                                           std::size_t n_leaves, std::span<const bool> keep, bool defer_place);

// The last level's assign_leaf_bit and the finished tree's leaf_aggregates
// (depth level + 1) in one pass over the rows; the same bits and sums.
Result<LeafAggregates> assign_last_bit_and_sum(const BinnedMatrix& matrix, const Split& split, std::size_t level,
                                               std::span<const std::uint32_t> rows, bool every_row,
                                               std::span<std::uint8_t> leaf_map, GradHessView gh,
                                               const LeafBitNames& names);

}  // namespace quorvel

// Oblivious tree records and per-row lookup.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "../data/bin.hpp"
#include "../error.hpp"

namespace quorvel {

struct Split {
    std::uint32_t axis = 0;
    std::uint8_t bin_le = 0;     // present bins 1..=bin_le satisfy the test
    bool missing_left = false;   // bin 0 satisfies the test
    bool operator==(const Split&) const = default;
};

// Bit of one level for a row's bin on that level's axis.
inline bool split_goes_left(const Split& s, std::uint8_t b) noexcept {
    return b == 0 ? s.missing_left : b <= s.bin_le;
}

struct ObliviousTree {
    std::vector<Split> splits;   // level 0 first
    std::vector<float> leaves;   // max(2^depth, 8) slots
    std::uint8_t depth = 0;

    static std::size_t slot_count(std::size_t depth) { return depth >= 3 ? (std::size_t{1} << depth) : 8; }

    static Result<ObliviousTree> try_new(std::vector<Split> splits, std::vector<float> leaves,
                                         std::span<const AxisProvenance> provenance);
    Result<float> lookup(std::span<const std::uint8_t> row_bins) const;

    bool operator==(const ObliviousTree&) const = default;
};

// One entry of a model's tree list: the tree's weight (alpha) and the tree.
struct WeightedTree {
    float alpha = 0.0f;
    ObliviousTree tree;

    bool operator==(const WeightedTree&) const = default;
};

// Post-read check used by document readers; the error text is the reader's
// custom message (wrapped into a Serialization error by the document layer).
Result<ObliviousTree> finish_oblivious_tree(std::vector<Split> splits, std::vector<float> leaves, std::uint8_t depth);

std::size_t distinct_raw_count(std::span<const Split> splits, std::span<const AxisProvenance> provenance);

using ColumnView = std::span<const std::uint8_t>;

Result<std::vector<ColumnView>> tree_split_columns(std::span<const Split> splits,
                                                   std::span<const std::vector<std::uint8_t>> columns);
Result<std::size_t> tree_leaf_index_for_row_with_columns(std::span<const Split> splits,
                                                         std::span<const ColumnView> split_columns, std::size_t row);
Result<float> tree_value_for_row_with_columns(const ObliviousTree& tree, std::span<const ColumnView> split_columns,
                                              std::size_t row);

}  // namespace quorvel

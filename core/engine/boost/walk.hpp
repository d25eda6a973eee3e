// Leaf lookup of one tree over the binned columns, shared by the raw-score
// kernels of the boosting loop: inline bit walking for rows every split
// column covers, the shared tree walker (with its errors) otherwise.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../../error.hpp"
#include "../../model/tree.hpp"

namespace quorvel {

struct TreeWalker {
    std::span<const Split> splits;
    std::vector<ColumnView> cols;
    std::size_t covered_rows = 0;  // rows below this are inside every split column

    static Result<TreeWalker> make(const ObliviousTree& tree, std::span<const std::vector<std::uint8_t>> columns) {
        TreeWalker w;
        w.splits = tree.splits;
        QM_TRY_ASSIGN(w.cols, tree_split_columns(tree.splits, columns));
        // Deeper than 8 levels is not a tree the walker accepts: leave every
        // row to it so that its error comes back.
        w.covered_rows = w.cols.size() == w.splits.size() && w.splits.size() <= 8 ? SIZE_MAX : 0;
        for (const auto& c : w.cols) w.covered_rows = std::min(w.covered_rows, c.size());
        return w;
    }

    // Leaf index of a row inside every split column (no checks).
    std::size_t leaf_unchecked(std::size_t row) const {
        std::size_t idx = 0;
        for (std::size_t k = 0; k < splits.size(); ++k)
            idx |= static_cast<std::size_t>(split_goes_left(splits[k], cols[k][row])) << k;
        return idx;
    }

    // Leaf indices of the rows [lo, lo + n), all below `covered_rows`, built
    // level by level so that the inner loop runs over one byte column.
    void leaf_block(std::size_t lo, std::size_t n, std::uint8_t* idx) const {
        std::fill(idx, idx + n, std::uint8_t{0});
        for (std::size_t k = 0; k < splits.size(); ++k) {
            const std::uint8_t* col = cols[k].data() + lo;
            const std::uint8_t le = splits[k].bin_le;
            const std::uint8_t missing = splits[k].missing_left ? 1 : 0;
            const unsigned shift = static_cast<unsigned>(k);
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint8_t b = col[i];
                const std::uint8_t bit = b == 0 ? missing : static_cast<std::uint8_t>(b <= le);
                idx[i] = static_cast<std::uint8_t>(idx[i] | (bit << shift));
            }
        }
    }

    Result<std::size_t> leaf(std::size_t row) const {
        if (row < covered_rows) return leaf_unchecked(row);
        return tree_leaf_index_for_row_with_columns(splits, cols, row);
    }

    // True when every index the walk can produce is a stored leaf.
    bool leaves_cover(std::size_t n_leaves) const {
        return splits.size() < 64 && (std::size_t{1} << splits.size()) <= n_leaves;
    }
};

}  // namespace quorvel

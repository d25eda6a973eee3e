#include "tree.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>

#include "../util/alloc.hpp"

namespace quorvel {

Result<ObliviousTree> ObliviousTree::try_new(std::vector<Split> splits, std::vector<float> leaves,
                                             std::span<const AxisProvenance> provenance) {
    const std::size_t d = splits.size();
    if (d < 1 || d > 8) return err_invariant(Invariant::FeatureBudget);
    // At most 8 levels, so at most 8 distinct raw features: kept inline.
    std::array<FeatureId, 8> raws{};
    std::size_t n_raw = 0;
    for (const Split& s : splits) {
        if (s.axis >= provenance.size()) return err_internal("split axis {} absent from provenance", s.axis);
        const FeatureId r = provenance[s.axis].raw;
        if (std::find(raws.begin(), raws.begin() + n_raw, r) == raws.begin() + n_raw) raws[n_raw++] = r;
    }
    if (n_raw < 1 || n_raw > 8 || n_raw > d) return err_invariant(Invariant::FeatureBudget);
    const std::size_t expected = slot_count(d);
    if (leaves.size() != expected)
        return err_shape("tree at depth {} needs {} leaf slots, got {}", d, expected, leaves.size());
    return ObliviousTree{std::move(splits), std::move(leaves), static_cast<std::uint8_t>(d)};
}

Result<float> ObliviousTree::lookup(std::span<const std::uint8_t> row_bins) const {
    std::size_t index = 0;
    for (std::size_t i = 0; i < splits.size(); ++i) {
        const Split& s = splits[i];
        if (s.axis >= row_bins.size()) return err_shape("row has no axis {} for tree lookup", s.axis);
        if (split_goes_left(s, row_bins[s.axis])) index |= i < 64 ? std::size_t{1} << i : std::numeric_limits<std::size_t>::max();
    }
    if (index >= leaves.size()) return err_internal("oblivious leaf index {} escaped 0..{}", index, leaves.size());
    return leaves[index];
}

Result<ObliviousTree> finish_oblivious_tree(std::vector<Split> splits, std::vector<float> leaves, std::uint8_t depth) {
    if (depth != splits.size())
        return fail(QmError::serialization(format("oblivious tree depth {} != splits len {}", depth, splits.size())));
    if (depth < 1 || depth > 8)
        return fail(QmError::serialization(format("oblivious tree depth {} outside 1..={}", depth, 8)));
    const std::size_t expected = ObliviousTree::slot_count(depth);
    if (leaves.size() != expected)
        return fail(QmError::serialization(
            format("oblivious tree at depth {} needs {} leaf slots, got {}", depth, expected, leaves.size())));
    return ObliviousTree{std::move(splits), std::move(leaves), depth};
}

std::size_t distinct_raw_count(std::span<const Split> splits, std::span<const AxisProvenance> provenance) {
    // Quadratic membership test over the splits themselves: no allocation,
    // whatever the number of splits.
    std::size_t count = 0;
    for (std::size_t i = 0; i < splits.size(); ++i) {
        if (splits[i].axis >= provenance.size()) continue;
        const FeatureId r = provenance[splits[i].axis].raw;
        bool seen = false;
        for (std::size_t j = 0; j < i && !seen; ++j)
            seen = splits[j].axis < provenance.size() && provenance[splits[j].axis].raw == r;
        if (!seen) ++count;
    }
    return count;
}

Result<std::vector<ColumnView>> tree_split_columns(std::span<const Split> splits,
                                                   std::span<const std::vector<std::uint8_t>> columns) {
    std::vector<ColumnView> out;
    QM_TRY(try_reserve(out, splits.size(), "tree split columns"));
    for (const Split& s : splits) {
        if (s.axis >= columns.size()) return err_internal("tree scorer: split axis out of range");
        out.emplace_back(columns[s.axis]);
    }
    return out;
}

Result<std::size_t> tree_leaf_index_for_row_with_columns(std::span<const Split> splits,
                                                         std::span<const ColumnView> split_columns, std::size_t row) {
    if (split_columns.size() != splits.size()) return err_internal("tree scorer: split column count mismatch");
    std::uint64_t index = 0;
    for (std::size_t i = 0; i < splits.size(); ++i) {
        const ColumnView col = split_columns[i];
        if (row >= col.size()) return err_internal("tree scorer: row out of split column");
        if (split_goes_left(splits[i], col[row]))
            index |= i < 64 ? std::uint64_t{1} << i : std::numeric_limits<std::uint64_t>::max();
    }
    if (index >= 256) return err_internal("tree scorer: leaf index {} escaped 0..{}", index, 256);
    return static_cast<std::size_t>(index);
}

Result<float> tree_value_for_row_with_columns(const ObliviousTree& tree, std::span<const ColumnView> split_columns,
                                              std::size_t row) {
    QM_TRY_ASSIGN(const std::size_t index, tree_leaf_index_for_row_with_columns(tree.splits, split_columns, row));
    if (index >= tree.leaves.size())
        return err_internal("tree scorer: leaf index {} escaped 0..{}", index, tree.leaves.size());
    return tree.leaves[index];
}

}  // namespace quorvel

// Small hand-built numeric models for the purification tests: axis i is raw
// feature i, each with its own border count, and trees given by their splits
// with leaf values that are multiples of 1/8 (so alpha-weighted sums are exact).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/model/model.hpp"
#include "core/tables/merged_grids.hpp"

namespace quorvel::testing {

inline BorderGrid borders_grid(std::size_t n_borders) {
    BorderGrid g;
    for (std::size_t i = 0; i < n_borders; ++i) g.borders.push_back(static_cast<float>(i) + 0.5f);
    g.n_bins = static_cast<std::uint16_t>(n_borders + 2);
    return g;
}

// A numeric model with one axis per entry of `n_borders`.
inline Model numeric_model(const std::vector<std::size_t>& n_borders) {
    Model m;
    m.f0 = 0.25f;
    for (std::size_t i = 0; i < n_borders.size(); ++i) {
        m.grids.push_back(borders_grid(n_borders[i]));
        m.provenance.push_back({FeatureId{static_cast<std::uint32_t>(i)}, AxisKind::numeric()});
        m.schema.feature_names.push_back(std::string("x").append(std::to_string(i)));
        m.schema.feature_kinds.push_back(AxisKind::numeric());
    }
    return m;
}

inline ObliviousTree tree_of(std::vector<Split> splits, float scale = 1.0f) {
    ObliviousTree t;
    t.depth = static_cast<std::uint8_t>(splits.size());
    t.splits = std::move(splits);
    t.leaves.assign(ObliviousTree::slot_count(t.depth), 0.0f);
    for (std::size_t i = 0; i < (std::size_t{1} << t.depth); ++i)
        t.leaves[i] = scale * (0.125f * static_cast<float>(i * 3 % 11) - 0.5f);
    return t;
}

inline void add_tree(Model& m, float alpha, std::vector<Split> splits, float scale = 1.0f) {
    m.trees.emplace_back(alpha, tree_of(std::move(splits), scale));
}

// Merged grids with the given cell counts (borders = cells - 2), as a stored bank rebuilds them.
inline MergedGrids grids_with_cells(const std::vector<std::size_t>& cells) {
    std::vector<BorderGrid> g;
    for (std::size_t c : cells) g.push_back(borders_grid(c - 2));
    return MergedGrids::from_border_grids(g);
}

}  // namespace quorvel::testing

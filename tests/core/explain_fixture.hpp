// Hand-built numeric models for the explain tests: raw feature r is model
// axis r with borders 1..n (bins 0..n+1), and helpers that read trees and
// boxes at merged cell tuples.
#pragma once

#include <cstdint>
#include <vector>

#include "core/model/model.hpp"
#include "core/tables/bank.hpp"
#include "core/tables/merged_grids.hpp"
#include "model_fixture.hpp"

namespace quorvel::testing {

inline BorderGrid borders_1_to(std::size_t n) {
    BorderGrid g;
    for (std::size_t i = 1; i <= n; ++i) g.borders.push_back(static_cast<float>(i));
    g.n_bins = static_cast<std::uint16_t>(n + 2);
    return g;
}

inline Model numeric_model(std::size_t n_raw, std::size_t borders = 6) {
    Model m;
    m.f0 = 0.25f;
    for (std::uint32_t r = 0; r < n_raw; ++r) {
        m.grids.push_back(borders_1_to(borders));
        m.provenance.push_back({FeatureId{r}, AxisKind::numeric()});
        m.schema.feature_names.push_back(format("x{}", r));
        m.schema.feature_kinds.push_back(AxisKind::numeric());
    }
    return m;
}

// A tree over the given splits with leaves 0.5 * (i + 1) * sign, leaf
// `zero` (when given) set to 0.
inline ObliviousTree signed_tree_of(std::vector<Split> splits, int zero = -1) {
    ObliviousTree t;
    t.depth = static_cast<std::uint8_t>(splits.size());
    t.splits = std::move(splits);
    t.leaves.assign(ObliviousTree::slot_count(t.depth), 0.0f);
    for (std::size_t i = 0; i < (std::size_t{1} << t.depth); ++i)
        t.leaves[i] = 0.5f * static_cast<float>(i + 1) * (i % 3 == 1 ? -1.0f : 1.0f);
    if (zero >= 0) t.leaves[static_cast<std::size_t>(zero)] = 0.0f;
    return t;
}

// Every cell tuple of the given cell counts, last position fastest.
template <class F>
void for_each_tuple(const std::vector<std::uint32_t>& counts, F&& f) {
    std::vector<std::uint32_t> t(counts.size(), 0);
    for (;;) {
        f(t);
        std::size_t k = counts.size();
        while (k > 0) {
            --k;
            if (++t[k] < counts[k]) break;
            t[k] = 0;
            if (k == 0) return;
        }
        if (counts.empty()) return;
    }
}

inline std::vector<std::uint32_t> cell_counts(const MergedGrids& g, const FeatureSet& u) {
    std::vector<std::uint32_t> out;
    for (FeatureId r : u) out.push_back(static_cast<std::uint32_t>(g.axes[r.value].cell_count()));
    return out;
}

// alpha * leaf of a tree at a cell tuple of u, through representative bins.
inline double tree_at(const WeightedTree& t, const MergedGrids& g, const FeatureSet& u,
                      const std::vector<std::uint32_t>& tuple) {
    std::vector<std::uint8_t> bins(g.n_model_axes, 0);
    for (std::size_t k = 0; k < u.order(); ++k) (void)g.axes[u[k].value].write_rep_bins(tuple[k], bins);
    const auto& [alpha, tree] = t;
    return static_cast<double>(*tree.lookup(bins)) * static_cast<double>(alpha);
}

// Sum of box values at a cell tuple (one cell per axis of the boxes).
inline double boxes_at(const std::vector<FactoredBox>& boxes, const std::vector<std::uint32_t>& tuple) {
    double s = 0.0;
    for (const FactoredBox& b : boxes) {
        std::size_t corner = 0;
        for (std::size_t k = 0; k < tuple.size(); ++k)
            if (b.low[k][tuple[k]]) corner |= std::size_t{1} << k;
        s += b.p[corner];
    }
    return s;
}

}  // namespace quorvel::testing

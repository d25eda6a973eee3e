// Small hand-built banks for the banding tests: raw feature i has cells[i]
// merged cells; tables are dense with explicit values, support and optional
// band maps.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "core/banding/records.hpp"
#include "core/tables/bank.hpp"
#include "purify_fixture.hpp"

namespace quorvel::testing {

struct AxisSpec {
    std::uint32_t raw;
    std::optional<std::vector<std::uint32_t>> band_of;  // absent: one band per merged cell
};

inline TableBank bank_with_cells(const std::vector<std::size_t>& cells, RefMeasure w = RefMeasure::product_marginals(1.0f)) {
    TableBank b;
    for (std::size_t c : cells) b.merged_grids.push_back(borders_grid(c - 2));
    b.w = w;
    return b;
}

// A dense table; `values` and `support` are row-major over the band counts.
inline EffectTable make_table(const TableBank& bank, std::vector<AxisSpec> axes, std::vector<double> values,
                              std::vector<double> support = {}) {
    EffectTable t;
    std::vector<std::uint32_t> raws;
    std::vector<std::uint64_t> shape;
    for (const AxisSpec& s : axes) {
        AxisId a;
        a.raw = FeatureId{s.raw};
        a.borders = bank.merged_grids[s.raw].borders;
        a.cells = bank.merged_grids[s.raw].n_bins;
        if (s.band_of) {
            std::uint32_t top = 0;
            for (std::uint32_t v : *s.band_of) top = std::max(top, v);
            a.cells = top + 1;
            a.band_of = s.band_of;
        }
        raws.push_back(s.raw);
        shape.push_back(a.cells);
        t.axes.push_back(std::move(a));
    }
    t.u = FeatureSet::from_raw(raws);
    std::uint64_t n = 1;
    for (auto e : shape) n *= e;
    if (support.empty()) support.assign(n, 1.0);
    t.values = *Tensor::from_vec(shape, std::move(values));
    t.support = *Tensor::from_vec(shape, std::move(support));
    return t;
}

// Field-by-field equality of two banks (the intercept bit for bit).
inline bool same_bank(const TableBank& a, const TableBank& b) {
    return std::bit_cast<std::uint64_t>(a.f0) == std::bit_cast<std::uint64_t>(b.f0) && a.tables == b.tables &&
           a.merged_grids == b.merged_grids && a.w == b.w && a.factored == b.factored;
}

// Identity band map over n merged cells.
inline std::vector<std::uint32_t> identity_map(std::size_t n) {
    std::vector<std::uint32_t> m(n);
    for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint32_t>(i);
    return m;
}

// The sum of a bank's f0 and tables at one merged cell per raw feature.
inline double bank_score(const TableBank& b, const std::vector<std::uint32_t>& cells) {
    auto r = b.score_cells(cells);
    return r ? *r : std::numeric_limits<double>::quiet_NaN();
}

// Calls f(cells) for every combination of merged cells of the bank's features.
template <class F>
void for_every_cell_tuple(const std::vector<std::size_t>& counts, F&& f) {
    std::vector<std::uint32_t> c(counts.size(), 0);
    while (true) {
        f(c);
        std::size_t k = counts.size();
        while (true) {
            if (k == 0) return;
            --k;
            if (++c[k] < counts[k]) break;
            c[k] = 0;
        }
    }
}

}  // namespace quorvel::testing

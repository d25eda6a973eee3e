// Small hand-built banks for the monotone repair tests: merged grids given
// by their cell counts, dense tables from row-major values, factored effects
// from explicit boxes.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/monotone/families.hpp"
#include "core/tables/bank.hpp"

namespace quorvel::testing {

inline BorderGrid grid_with_cells(std::uint16_t n_bins) {
    BorderGrid g;
    for (std::uint16_t b = 1; b + 1 < n_bins; ++b) g.borders.push_back(static_cast<float>(b));
    g.n_bins = n_bins;
    return g;
}

inline TableBank bank_with_cells(const std::vector<std::uint16_t>& n_bins) {
    TableBank bank;
    for (std::uint16_t n : n_bins) bank.merged_grids.push_back(grid_with_cells(n));
    bank.w = RefMeasure::uniform();
    return bank;
}

inline AxisId axis_of(const TableBank& bank, std::uint32_t raw) {
    AxisId a;
    a.raw = FeatureId{raw};
    a.borders = bank.merged_grids[raw].borders;
    a.cells = bank.merged_grids[raw].n_bins;
    return a;
}

// A dense table over `raws` (full merged cells per axis) holding `values`
// row-major; support 1 in every cell.
inline EffectTable dense_of(const TableBank& bank, const std::vector<std::uint32_t>& raws,
                            std::vector<double> values) {
    EffectTable t;
    t.u = FeatureSet::from_raw(raws);
    std::vector<std::uint64_t> shape;
    for (std::uint32_t r : raws) {
        t.axes.push_back(axis_of(bank, r));
        shape.push_back(t.axes.back().cells);
    }
    auto v = Tensor::from_vec(shape, std::move(values));
    if (!v) throw std::invalid_argument(v.error().render());  // a broken fixture fails the test
    t.values = std::move(*v);
    t.support = *Tensor::from_vec(shape, std::vector<double>(t.values.len(), 1.0));
    return t;
}

// A box whose low side on axis k is the merged cells below cut[k].
inline FactoredBox box_of(const TableBank& bank, const std::vector<std::uint32_t>& raws,
                          const std::vector<std::uint32_t>& cut, std::vector<double> corners) {
    FactoredBox b;
    b.p = std::move(corners);
    for (std::size_t k = 0; k < raws.size(); ++k) {
        std::vector<bool> low(bank.merged_grids[raws[k]].n_bins);
        for (std::size_t c = 0; c < low.size(); ++c) low[c] = c < cut[k];
        b.low.push_back(low);
    }
    return b;
}

inline FactoredEffect factored_of(const TableBank& bank, const std::vector<std::uint32_t>& raws,
                                  std::vector<FactoredBox> boxes) {
    FactoredEffect f;
    f.u = FeatureSet::from_raw(raws);
    for (std::uint32_t r : raws) {
        f.axes.push_back(axis_of(bank, r));
        const std::uint32_t n = f.axes.back().cells;
        f.per_axis_w.push_back(std::vector<double>(n, 1.0 / n));
    }
    f.boxes = std::move(boxes);
    return f;
}

inline Family family_of(std::uint32_t feature, bool increasing, std::size_t main, std::vector<std::size_t> dense,
                        std::vector<std::size_t> factored, const TableBank& bank) {
    Family fam;
    fam.feature = feature;
    fam.increasing = increasing;
    fam.sign = increasing ? 1.0 : -1.0;
    fam.main = main;
    fam.dense = std::move(dense);
    fam.factored = std::move(factored);
    const std::uint16_t n = bank.merged_grids[feature].n_bins;
    fam.n_steps = n < 2 ? 0 : n - 2u;
    return fam;
}

}  // namespace quorvel::testing

#include "core/tables/table_model.hpp"

namespace quorvel::testing {

// A table model whose model grids are the bank's merged grids (axis i = raw
// feature i), so a row's bins are its merged cells.
inline TableModel model_of(TableBank bank, Link link = Link::Identity) {
    TableModel t;
    t.grids = bank.merged_grids;
    for (std::uint32_t a = 0; a < t.grids.size(); ++a) {
        t.provenance.push_back({FeatureId{a}, AxisKind::numeric()});
        t.schema.feature_names.push_back(format("f{}", a));
        t.schema.feature_kinds.push_back(AxisKind::numeric());
    }
    t.bank = std::move(bank);
    t.link = link;
    t.schema.objective.link = link;
    t.schema_version = kTablesSchemaVersion;
    return t;
}

// Rows given as one list of bins per feature.
inline BinnedMatrix rows_of(const TableModel& t, std::vector<std::vector<std::uint8_t>> columns) {
    BinnedMatrix m;
    m.grids = t.grids;
    m.provenance = t.provenance;
    m.n_rows = columns.empty() ? 0 : static_cast<std::uint32_t>(columns[0].size());
    m.data = std::move(columns);
    return m;
}

// Every combination of merged cells, the first feature slowest.
template <class F>
void for_each_cell(const TableBank& bank, F&& visit) {
    std::vector<std::uint32_t> x(bank.merged_grids.size(), 0);
    while (true) {
        visit(x);
        std::size_t k = x.size();
        while (k-- > 0) {
            if (++x[k] < bank.merged_grids[k].n_bins) break;
            x[k] = 0;
        }
        if (k == static_cast<std::size_t>(-1)) return;
    }
}

// The most negative signed step of the bank's score along `feature` over
// every cell of the other features (present cells only); 0 when none.
inline double brute_force_worst(const TableBank& bank, std::uint32_t feature, bool increasing) {
    double worst = 0.0;
    for_each_cell(bank, [&](const std::vector<std::uint32_t>& x) {
        if (x[feature] < 1 || x[feature] + 1 >= bank.merged_grids[feature].n_bins) return;
        std::vector<std::uint32_t> hi = x;
        ++hi[feature];
        const double step = *bank.score_cells(hi) - *bank.score_cells(x);
        worst = std::min(worst, increasing ? step : -step);
    });
    return worst;
}

}  // namespace quorvel::testing

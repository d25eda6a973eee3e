#include "cell_weights.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "../util/alloc.hpp"
#include "families.hpp"

namespace quorvel {

namespace {

struct TableLayout {
    std::vector<std::uint64_t> shape;
    std::vector<std::uint64_t> strides;
    std::vector<std::vector<std::uint64_t>> maps;              // per axis: merged cell -> coordinate
    std::vector<std::span<const std::uint32_t>> columns;        // per axis: row -> merged cell
    std::vector<std::vector<double>> axis_measure;              // per axis: coordinate -> measure
};

Status fill_maps(const EffectTable& table, const TableBank& bank, TableLayout& l) {
    for (const AxisId& axis : table.axes) {
        if (axis.raw.value >= bank.merged_grids.size()) return repair_bug("raw feature outside the merged grids");
        QM_TRY_ASSIGN(auto map, coord_map(axis, bank.merged_grids[axis.raw.value].n_bins));
        l.maps.push_back(std::move(map));
    }
    return {};
}

Status fill_columns(const EffectTable& table, std::span<const std::vector<std::uint32_t>> row_cells,
                    TableLayout& l) {
    for (const AxisId& axis : table.axes) {
        if (axis.raw.value >= row_cells.size()) return repair_bug("row cells");
        l.columns.push_back(row_cells[axis.raw.value]);
    }
    return {};
}

// On a banded axis a band's measure is the total of its merged cells.
Status fill_axis_measures(const EffectTable& table, const TableBank& bank,
                          std::span<const std::vector<double>> measure, TableLayout& l) {
    const std::size_t n_axes = std::min(l.shape.size(), table.axes.size());
    for (std::size_t k = 0; k < n_axes; ++k) {
        const std::uint32_t raw = table.axes[k].raw.value;
        if (raw >= measure.size()) return repair_bug("measure axis");
        if (raw >= bank.merged_grids.size()) return repair_bug("raw feature outside the merged grids");
        QM_TRY_ASSIGN(const auto map, coord_map(table.axes[k], bank.merged_grids[raw].n_bins));
        QM_TRY_ASSIGN(std::vector<double> am, try_alloc<double>(static_cast<std::size_t>(l.shape[k]), "cell weights"));
        const std::vector<double>& mu = measure[raw];
        for (std::size_t c = 0; c < map.size(); ++c) {
            if (map[c] >= l.shape[k]) return repair_bug("band outside the table");
            am[map[c]] += c < mu.size() ? mu[c] : 0.0;
        }
        l.axis_measure.push_back(std::move(am));
    }
    return {};
}

void add_prior(const TableLayout& l, double total, std::vector<double>& w) {
    const double scale = 0.01 * total;
    for (std::size_t x = 0; x < w.size(); ++x) {
        double p = 1.0;
        for (std::size_t k = 0; k < l.axis_measure.size(); ++k) {
            const std::uint64_t coord = (x / l.strides[k]) % std::max<std::uint64_t>(l.shape[k], 1);
            p *= l.axis_measure[k][coord];
        }
        w[x] = p * scale;
    }
}

Status add_rows(const TableLayout& l, std::span<const double> h, std::vector<double>& w) {
    const std::size_t n_axes = std::min({l.shape.size(), l.maps.size(), l.columns.size()});
    for (std::size_t r = 0; r < h.size(); ++r) {
        std::uint64_t flat = 0;
        for (std::size_t k = 0; k < n_axes; ++k) {
            if (r >= l.columns[k].size()) return repair_bug("row cell");
            const std::uint32_t cell = l.columns[k][r];
            if (cell >= l.maps[k].size()) return repair_bug("row coord");
            flat += l.strides[k] * l.maps[k][cell];
        }
        if (flat >= w.size()) return repair_bug("row weight");
        w[flat] += h[r];
    }
    return {};
}

// Cells that are still not positive (no rows, zero measure) get a millionth
// of the smallest positive weight, or 1.0 when there is none.
void floor_weights(std::vector<double>& w) {
    double smallest = std::numeric_limits<double>::infinity();
    for (double v : w)
        if (v > 0.0 && v < smallest) smallest = v;
    const double floor = std::isfinite(smallest) ? smallest * 1e-6 : 1.0;
    for (double& v : w)
        if (!(v > 0.0)) v = floor;
}

}  // namespace

Result<std::vector<double>> cell_weights(const EffectTable& table, const TableBank& bank,
                                         std::span<const std::vector<double>> measure,
                                         std::span<const std::vector<std::uint32_t>> row_cells,
                                         std::span<const double> h, double total) {
    TableLayout l;
    l.shape = table.values.shape_u64();
    l.strides = row_major_strides(l.shape);
    QM_TRY(fill_maps(table, bank, l));
    QM_TRY(fill_columns(table, row_cells, l));
    QM_TRY(fill_axis_measures(table, bank, measure, l));
    std::uint64_t n = 1;
    for (std::uint64_t e : l.shape) n = saturating_mul(n, e);
    QM_TRY_ASSIGN(std::vector<double> w, try_alloc<double>(static_cast<std::size_t>(n), "cell weights"));
    add_prior(l, total, w);
    QM_TRY(add_rows(l, h, w));
    floor_weights(w);
    return w;
}

}  // namespace quorvel

#include "records.hpp"

#include "../tables/bank_scorer.hpp"
#include "../util/alloc.hpp"

namespace quorvel::banding {


namespace {

Result<double> dense_at(const EffectTable& t, std::span<const std::size_t> coords) {
    const std::size_t rank = t.values.shape.size();
    if (coords.size() != rank) {
        // Check the band maps first so a bad coordinate is still reported.
        for (std::size_t k = 0; k < coords.size() && k < t.axes.size(); ++k)
            if (t.axes[k].band_of && coords[k] >= t.axes[k].band_of->size()) return err_index("existing band map");
        return 0.0;
    }
    std::uint64_t flat = 0;
    bool inside = true;
    for (std::size_t k = 0; k < rank; ++k) {
        std::uint64_t c = coords[k];
        if (k < t.axes.size() && t.axes[k].band_of) {
            const auto& map = *t.axes[k].band_of;
            if (c >= map.size()) return err_index("existing band map");
            c = map[c];
        }
        if (c >= t.values.shape[k]) inside = false;
        flat = flat * t.values.shape[k] + c;
    }
    if (!inside) return 0.0;
    if (const auto* d = t.values.dense()) return flat < d->size() ? (*d)[flat] : 0.0;
    return sparse_lookup(*t.values.sparse(), flat);
}

Result<double> factored_at(const FactoredEffect& f, std::span<const std::size_t> coords) {
    double sum = 0.0;
    for (const FactoredBox& box : f.boxes) {
        std::size_t q = 0;
        const std::size_t axes = std::min(box.low.size(), coords.size());
        for (std::size_t k = 0; k < axes; ++k) {
            if (coords[k] >= box.low[k].size()) return err_index("box mask");
            if (box.low[k][coords[k]]) q |= std::size_t{1} << k;
        }
        if (q >= box.p.size()) return err_index("box corner");
        sum += box.p[q];
    }
    return sum;
}

}  // namespace

Result<double> Inter::at(std::span<const std::size_t> coords) const {
    if (dense) return dense_at(*dense, coords);
    if (!cell_values.empty() && coords.size() == cells.size()) {
        std::size_t flat = 0;
        bool inside = true;
        for (std::size_t k = 0; k < coords.size(); ++k) {
            inside = inside && coords[k] < cells[k];
            flat = flat * cells[k] + coords[k];
        }
        if (inside) return cell_values[flat];
    }
    if (factored) return factored_at(*factored, coords);
    return 0.0;
}

namespace {

// The class grid of a factored source, when it is regular and its axes are
// exactly the table's raw features and cell counts.
Result<std::optional<DenseFactored>> class_grid_of(const Inter& in, std::size_t max_entries) {
    QM_TRY_ASSIGN(auto built, DenseFactored::build(*in.factored, std::max<std::size_t>(max_entries, 1)));
    if (!built) return built;
    const DenseFactored& g = *built;
    if (g.raw.size() != in.raw.size() || in.cells.size() != in.raw.size()) return std::optional<DenseFactored>{};
    for (std::size_t k = 0; k < in.raw.size(); ++k)
        if (g.raw[k] != in.raw[k] || g.cells[k] != in.cells[k]) return std::optional<DenseFactored>{};
    return built;
}

// Every merged cell's value read off the class grid: the entry of a cell's
// classes holds the same box sum, added in the same order, as the cell's.
void expand_grid(const DenseFactored& g, std::span<const std::size_t> cells, std::vector<double>& out) {
    const std::size_t axes = cells.size();
    const std::size_t inner = cells[axes - 1];
    const std::uint32_t* last = g.offsets.data() + g.offset_begin[axes - 1];
    std::vector<std::size_t> coord(axes, 0);
    for (std::size_t o = 0; inner != 0 && o < out.size() / inner; ++o) {
        std::size_t base = 0;
        for (std::size_t k = 0; k + 1 < axes; ++k) base += g.offsets[g.offset_begin[k] + coord[k]];
        double* row = out.data() + o * inner;
        for (std::size_t c = 0; c < inner; ++c) row[c] = g.values[base + last[c]];
        for (std::size_t k = axes - 1; k-- > 0;) {
            if (++coord[k] < cells[k]) break;
            coord[k] = 0;
        }
    }
}

}  // namespace

Status Inter::summarise(std::size_t max_entries) {
    if (!factored || !cell_values.empty() || grid) return {};
    QM_TRY_ASSIGN(auto built, class_grid_of(*this, max_entries));
    if (built) grid = std::make_shared<const DenseFactored>(std::move(*built));
    return {};
}

Status Inter::materialise(std::uint64_t max_cells) {
    if (!factored || !cell_values.empty()) return {};
    const std::uint64_t n = count_product(cells);
    if (n > max_cells) return {};
    std::vector<double> out;
    QM_TRY(try_resize(out, static_cast<std::size_t>(n), "factored cell values"));
    // A regular source is summed once per class tuple, then read per cell.
    if (!cells.empty() && n > 0) {
        QM_TRY_ASSIGN(auto g, class_grid_of(*this, static_cast<std::size_t>(n)));
        if (g) {
            expand_grid(*g, cells, out);
            cell_values = std::move(out);
            return {};
        }
    }
    // Box by box into every cell: each cell sums the boxes in box order from
    // 0.0, exactly as a read at one cell does. Along the last axis the cells
    // are adjacent: its corner bits are OR-ed onto the other axes' bits.
    const std::size_t axes = cells.size();
    const std::size_t inner = axes == 0 ? 1 : cells[axes - 1];
    const std::size_t outer = inner == 0 ? 0 : out.size() / inner;
    std::vector<std::size_t> coord(axes);
    std::vector<std::vector<std::size_t>> bit(axes);
    for (const FactoredBox& box : factored->boxes) {
        const std::size_t used = std::min(box.low.size(), axes);
        for (std::size_t k = 0; k < axes; ++k) {
            if (k < used && box.low[k].size() < cells[k]) return err_index("box mask");
            bit[k].assign(cells[k], 0);
            if (k < used)
                for (std::size_t c = 0; c < cells[k]; ++c) bit[k][c] = box.low[k][c] ? std::size_t{1} << k : 0;
        }
        const std::size_t n_p = box.p.size();
        const double* p = box.p.data();
        const std::size_t* last = axes == 0 ? nullptr : bit[axes - 1].data();
        std::fill(coord.begin(), coord.end(), std::size_t{0});
        for (std::size_t o = 0; o < outer; ++o) {
            std::size_t q0 = 0;
            for (std::size_t k = 0; k + 1 < axes; ++k) q0 |= bit[k][coord[k]];
            double* row = out.data() + o * inner;
            for (std::size_t c = 0; c < inner; ++c) {
                const std::size_t q = q0 | (last ? last[c] : 0);
                if (q >= n_p) return err_index("box corner");
                row[c] += p[q];
            }
            for (std::size_t k = axes == 0 ? 0 : axes - 1; k-- > 0;) {
                if (++coord[k] < cells[k]) break;
                coord[k] = 0;
            }
        }
    }
    cell_values = std::move(out);
    return {};
}


}  // namespace quorvel::banding

#include "records.hpp"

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

Status Inter::materialise(std::uint64_t max_cells) {
    if (!factored || !cell_values.empty()) return {};
    const std::uint64_t n = count_product(cells);
    if (n > max_cells) return {};
    std::vector<double> out;
    QM_TRY(try_resize(out, static_cast<std::size_t>(n), "factored cell values"));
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

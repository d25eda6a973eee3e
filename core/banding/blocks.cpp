#include "blocks.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "../purify/banded.hpp"
#include "../util/parallel.hpp"
#include "band_index.hpp"

namespace quorvel::banding {

namespace {

// A table read through per-axis lookups instead of Inter::at: for every
// merged cell of an axis, its offset in the value list's row-major order,
// kOutside where the read gives 0.0, kChecked where only Inter::at can
// tell (a band map too short). Built for dense values and for materialised
// factored tables; nothing otherwise.
struct CellReader {
    static constexpr std::uint64_t kOutside = UINT64_MAX;
    static constexpr std::uint64_t kChecked = UINT64_MAX - 1;
    std::vector<std::vector<std::uint64_t>> offset;  // per axis, per merged cell
    const std::vector<double>* values = nullptr;
};

std::optional<CellReader> cell_reader(const Inter& inter) {
    CellReader cr;
    const std::size_t axes = inter.raw.size();
    if (inter.cells.size() != axes) return std::nullopt;
    std::vector<std::uint64_t> stride(axes, 1);
    std::vector<std::uint64_t> extent(axes, 0);
    const EffectTable* t = inter.dense;
    if (t) {
        if (!t->values.is_dense() || t->values.shape.size() != axes) return std::nullopt;
        cr.values = t->values.dense();
        for (std::size_t k = 0; k < axes; ++k) extent[k] = t->values.shape[k];
    } else if (inter.factored && !inter.cell_values.empty()) {
        cr.values = &inter.cell_values;
        for (std::size_t k = 0; k < axes; ++k) extent[k] = inter.cells[k];
    } else {
        return std::nullopt;
    }
    for (std::size_t k = axes; k-- > 1;) stride[k - 1] = stride[k] * extent[k];
    cr.offset.resize(axes);
    for (std::size_t k = 0; k < axes; ++k) {
        auto& off = cr.offset[k];
        off.resize(inter.cells[k]);
        for (std::size_t c = 0; c < off.size(); ++c) {
            std::uint64_t m = c;
            if (t && k < t->axes.size() && t->axes[k].band_of) {
                const auto& map = *t->axes[k].band_of;
                if (c >= map.size()) {
                    off[c] = CellReader::kChecked;
                    continue;
                }
                m = map[c];
            }
            off[c] = m < extent[k] ? m * stride[k] : CellReader::kOutside;
        }
    }
    return cr;
}

}  // namespace

Result<std::vector<float>> eval_rows(const Inter& inter, const RowSet& rows) {
    const std::size_t n = rows.n_rows();
    std::vector<const std::vector<std::uint32_t>*> cols(inter.raw.size());
    for (std::size_t k = 0; k < inter.raw.size(); ++k) {
        if (inter.raw[k] >= rows.cells.size() || rows.cells[inter.raw[k]].size() < n) return err_index("row cell");
        cols[k] = &rows.cells[inter.raw[k]];
    }
    QM_TRY_ASSIGN(std::vector<float> out, try_alloc<float>(n, "banding row values"));
    std::vector<std::size_t> coord(inter.raw.size());
    const std::optional<CellReader> reader = cell_reader(inter);
    for (std::size_t r = 0; r < n; ++r) {
        if (reader) {
            // Summed offsets of the axes: the same flat index Inter::at reads.
            std::uint64_t flat = 0;
            bool outside = false, checked = false;
            for (std::size_t k = 0; k < cols.size(); ++k) {
                const std::uint32_t c = (*cols[k])[r];
                const auto& off = reader->offset[k];
                if (c >= off.size() || off[c] == CellReader::kChecked) {
                    checked = true;
                    break;
                }
                if (off[c] == CellReader::kOutside)
                    outside = true;
                else
                    flat += off[c];
            }
            if (!checked) {
                const auto& v = *reader->values;
                out[r] = outside ? 0.0f : static_cast<float>(flat < v.size() ? v[flat] : 0.0);
                continue;
            }
        }
        for (std::size_t k = 0; k < cols.size(); ++k) coord[k] = (*cols[k])[r];
        QM_TRY_ASSIGN(const double v, inter.at(coord));
        out[r] = static_cast<float>(v);
    }
    return out;
}

Result<std::vector<std::vector<float>>> row_values(std::span<const Inter> inters, const RowSet& rows) {
    std::vector<std::vector<float>> out(inters.size());
    QM_TRY(parallel_chunks(inters.size(), [&](std::size_t t) -> Status {
        QM_TRY_ASSIGN(out[t], eval_rows(inters[t], rows));
        return {};
    }));
    return out;
}

namespace {

bool next_coord(std::vector<std::size_t>& coord, std::span<const std::size_t> extents) {
    for (std::size_t k = extents.size(); k-- > 0;) {
        if (++coord[k] < extents[k]) return true;
        coord[k] = 0;
    }
    return false;
}

Status dense_prior_sums(const Inter& inter, const Banded& b, const std::vector<const std::vector<double>*>& meas,
                        std::vector<double>& prior) {
    const std::size_t axes = inter.raw.size();
    for (std::size_t c : inter.cells)
        if (c == 0) return {};
    std::vector<std::size_t> coord(axes, 0);
    const std::size_t used = std::min({b.bands.size(), axes, meas.size(), b.band_of.size()});
    do {
        std::size_t block = 0;
        double weight = 1.0;
        for (std::size_t m = 0; m < used; ++m) {
            if (coord[m] >= meas[m]->size()) return err_index("prior measure");
            if (coord[m] >= b.band_of[m].size()) return err_index("prior band");
            block = block * b.bands[m] + b.band_of[m][coord[m]];
            weight *= (*meas[m])[coord[m]];
        }
        QM_TRY_ASSIGN(const double v, inter.at(coord));
        if (block >= prior.size()) return err_index("prior block");
        prior[block] += weight * v;
    } while (next_coord(coord, inter.cells));
    return {};
}

Status factored_prior_sums(const Inter& inter, const Banded& b, const std::vector<const std::vector<double>*>& meas,
                           std::vector<double>& prior) {
    for (const FactoredBox& box : inter.factored->boxes) {
        const std::size_t axes =
            std::min({inter.raw.size(), b.bands.size(), meas.size(), b.band_of.size(), box.low.size()});
        std::vector<std::array<std::vector<double>, 2>> side(axes);
        for (std::size_t i = 0; i < axes; ++i) {
            side[i] = {std::vector<double>(b.bands[i], 0.0), std::vector<double>(b.bands[i], 0.0)};
            for (std::size_t j = 0; j < inter.cells[i]; ++j) {
                if (j >= b.band_of[i].size()) return err_index("prior band");
                if (j >= meas[i]->size()) return err_index("prior measure");
                if (j >= box.low[i].size()) return err_index("box mask");
                const std::size_t band = b.band_of[i][j];
                if (band >= b.bands[i]) return err_index("prior band mass");
                side[i][box.low[i][j] ? 1 : 0][band] += (*meas[i])[j];
            }
        }
        const std::span<const std::size_t> extents(b.bands.data(), axes);
        for (std::size_t q = 0; q < box.p.size(); ++q) {
            if (box.p[q] == 0.0) continue;
            std::vector<std::size_t> coord(axes, 0);
            std::size_t block = 0;
            do {
                double prod = box.p[q];
                for (std::size_t i = 0; i < axes; ++i) {
                    const auto& s = side[i][(q >> i) & 1];
                    if (coord[i] >= s.size()) return err_index("box side mass");
                    prod *= s[coord[i]];
                }
                if (block >= prior.size()) return err_index("prior block");
                prior[block++] += prod;
            } while (next_coord(coord, extents));
        }
    }
    return {};
}

}  // namespace

Result<Banded> block_means(const BlockInputs& in, std::size_t t) {
    if (t >= in.inters.size()) return err_index("table");
    if (t >= in.choices.size()) return err_index("state");
    const Inter& inter = in.inters[t];
    Banded b;
    b.raw = inter.raw;
    b.u = inter.u;
    QM_TRY(band_maps_at(inter, in.choices[t], *in.cuts, *in.axis_order, b.band_of, b.bands));
    std::vector<const std::vector<double>*> meas(inter.raw.size());
    for (std::size_t k = 0; k < inter.raw.size(); ++k) {
        QM_TRY_ASSIGN(meas[k], ix_ref(*in.measure, inter.raw[k], "measure"));
    }
    const std::size_t blocks = static_cast<std::size_t>(count_product(b.bands));
    QM_TRY_ASSIGN(std::vector<double> prior, try_alloc<double>(blocks, "banding prior sums"));
    if (inter.factored) {
        QM_TRY(factored_prior_sums(inter, b, meas, prior));
    } else {
        QM_TRY(dense_prior_sums(inter, b, meas, prior));
    }
    QM_TRY_ASSIGN(auto masses, axis_band_masses(b, *in.measure));
    QM_TRY_ASSIGN(auto values, eval_rows(inter, *in.all_rows));
    QM_TRY_ASSIGN(std::vector<double> bmass, try_alloc<double>(blocks, "banding block mass"));
    QM_TRY_ASSIGN(std::vector<double> bsum, try_alloc<double>(blocks, "banding block sum"));
    QM_TRY_ASSIGN(auto cells, flat_band_index(b.raw, b.band_of, b.bands, in.columns,
                                              std::min(in.h.size(), values.size())));
    for (std::size_t m = 0; m < cells.size(); ++m) {
        const std::size_t blk = cells[m];
        if (blk >= bmass.size()) return err_index("block mass");
        if (blk >= bsum.size()) return err_index("block sum");
        bmass[blk] += in.h[m];
        bsum[blk] += in.h[m] * static_cast<double>(values[m]);
    }
    b.values.assign(blocks, 0.0);
    const std::size_t axes = std::min(masses.size(), b.bands.size());
    std::vector<std::size_t> coord(axes, 0);
    const std::span<const std::size_t> extents(b.bands.data(), axes);
    for (std::size_t blk = 0; blk < blocks; ++blk) {
        double pi = 1.0;
        for (std::size_t i = 0; i < axes; ++i) {
            if (coord[i] >= masses[i].size()) return err_index("band mass");
            pi *= masses[i][coord[i]];
        }
        const double denom = bmass[blk] + in.pseudo_mass * pi;
        b.values[blk] = denom > 0.0 ? (bsum[blk] + in.pseudo_mass * prior[blk]) / denom : 0.0;
        next_coord(coord, extents);
    }
    return b;
}

Result<std::vector<Banded>> all_block_means(const BlockInputs& in) {
    std::vector<Banded> out(in.inters.size());
    QM_TRY(parallel_chunks(in.inters.size(), [&](std::size_t t) -> Status {
        QM_TRY_ASSIGN(out[t], block_means(in, t));
        return {};
    }));
    return out;
}

}  // namespace quorvel::banding

#include "blocks.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "../purify/banded.hpp"
#include "../tables/bank_scorer.hpp"
#include "../util/parallel.hpp"
#include "band_index.hpp"

namespace quorvel::banding {

namespace {

// Marks added into a row's summed offsets, one per axis that has them, above
// every offset a value list of fewer than 2^52 entries has: a sum below
// kOutside is an offset, a sum from kChecked on names a cell that only
// Inter::at can read, one between a cell whose read gives 0.0. Eight axes
// of either mark fit below the next.
constexpr std::uint64_t kOutside = std::uint64_t{1} << 52;
constexpr std::uint64_t kChecked = std::uint64_t{1} << 56;
constexpr std::size_t kMarkedAxes = 8;

// A table read through per-axis lookups instead of Inter::at: for every
// merged cell of an axis, its offset in the value list's row-major order,
// kOutside where the read gives 0.0, kChecked where only Inter::at can
// tell (a band map too short). Built for dense values and for materialised
// factored tables of at most kMarkedAxes axes; nothing otherwise.
struct CellReader {
    std::vector<std::vector<std::uint64_t>> offset;  // per axis, per merged cell
    const std::vector<double>* values = nullptr;
};

std::optional<CellReader> cell_reader(const Inter& inter) {
    CellReader cr;
    const std::size_t axes = inter.raw.size();
    if (inter.cells.size() != axes || axes > kMarkedAxes) return std::nullopt;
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
    if (cr.values->size() >= kOutside) return std::nullopt;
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
                    off[c] = kChecked;
                    continue;
                }
                m = map[c];
            }
            off[c] = m < extent[k] ? m * stride[k] : kOutside;
        }
    }
    return cr;
}

// A factored table read row by row without Inter::at. Per axis and merged
// cell, every box's low bit is stored as a byte already shifted to the
// axis's place in the corner index, the boxes side by side: a row's corner
// in every box is then the OR of one byte run per axis (a loop the compiler
// vectorises). The boxes' corner values are still added in box order from
// 0.0, as Inter::at adds them, so every sum keeps its bits. Built only when
// every box has a mask of at least the cell count on every axis and all
// 2^axes corners; otherwise Inter::at reads (and reports) every row.
struct FactoredReader {
    std::size_t boxes = 0, corners = 0;
    std::vector<std::size_t> cells;
    std::vector<std::vector<std::uint8_t>> bits;  // per axis, cell-major: cells x boxes
    std::vector<double> p;                        // box-major: boxes x corners
};

std::optional<FactoredReader> factored_reader(const Inter& inter) {
    if (inter.dense || !inter.factored || !inter.cell_values.empty()) return std::nullopt;
    const std::size_t axes = inter.raw.size();
    if (axes == 0 || axes > 8 || inter.cells.size() != axes) return std::nullopt;
    const auto& boxes = inter.factored->boxes;
    FactoredReader fr;
    fr.boxes = boxes.size();
    fr.corners = std::size_t{1} << axes;
    fr.cells = inter.cells;
    for (const FactoredBox& box : boxes) {
        if (box.low.size() != axes || box.p.size() != fr.corners) return std::nullopt;
        for (std::size_t k = 0; k < axes; ++k)
            if (box.low[k].size() < inter.cells[k]) return std::nullopt;
    }
    fr.bits.resize(axes);
    for (std::size_t k = 0; k < axes; ++k) {
        auto& bits = fr.bits[k];
        bits.assign(inter.cells[k] * fr.boxes, 0);
        for (std::size_t b = 0; b < fr.boxes; ++b)
            for (std::size_t c = 0; c < inter.cells[k]; ++c)
                bits[c * fr.boxes + b] = static_cast<std::uint8_t>(boxes[b].low[k][c] ? 1u << k : 0u);
    }
    fr.p.reserve(fr.boxes * fr.corners);
    for (const FactoredBox& box : boxes) fr.p.insert(fr.p.end(), box.p.begin(), box.p.end());
    return fr;
}

// Rows [lo, hi) of a factored table, four at a time so that four chains of
// additions overlap; a row with a cell past an axis's count goes through
// Inter::at, which reports it.
Status eval_factored_rows(const Inter& inter, const FactoredReader& fr,
                          std::span<const std::vector<std::uint32_t>* const> cols, std::size_t lo, std::size_t hi,
                          float* out) {
    constexpr std::size_t kGroup = 4;
    const std::size_t axes = cols.size(), nb = fr.boxes;
    std::vector<std::uint8_t> q(kGroup * nb);
    std::vector<std::size_t> coord(axes);
    std::size_t rows[kGroup];
    std::size_t r = lo;
    while (r < hi) {
        std::size_t g = 0;
        for (; r < hi && g < kGroup; ++r) {
            bool inside = true;
            for (std::size_t k = 0; k < axes; ++k) inside = inside && (*cols[k])[r] < fr.cells[k];
            if (inside) {
                rows[g++] = r;
                continue;
            }
            for (std::size_t k = 0; k < axes; ++k) coord[k] = (*cols[k])[r];
            QM_TRY_ASSIGN(const double v, inter.at(coord));
            out[r - lo] = static_cast<float>(v);
        }
        for (std::size_t j = 0; j < g; ++j) {
            std::uint8_t* qj = q.data() + j * nb;
            const std::uint8_t* first = fr.bits[0].data() + std::size_t{(*cols[0])[rows[j]]} * nb;
            std::copy(first, first + nb, qj);
            for (std::size_t k = 1; k < axes; ++k) {
                const std::uint8_t* bk = fr.bits[k].data() + std::size_t{(*cols[k])[rows[j]]} * nb;
                for (std::size_t b = 0; b < nb; ++b) qj[b] |= bk[b];
            }
        }
        double s[kGroup] = {0.0, 0.0, 0.0, 0.0};
        const double* p = fr.p.data();
        const std::size_t stride = fr.corners;
        if (g == kGroup) {
            const std::uint8_t *q0 = q.data(), *q1 = q0 + nb, *q2 = q1 + nb, *q3 = q2 + nb;
            for (std::size_t b = 0; b < nb; ++b) {
                const double* pb = p + b * stride;
                s[0] += pb[q0[b]];
                s[1] += pb[q1[b]];
                s[2] += pb[q2[b]];
                s[3] += pb[q3[b]];
            }
        } else {
            for (std::size_t j = 0; j < g; ++j)
                for (std::size_t b = 0; b < nb; ++b) s[j] += p[b * stride + q[j * nb + b]];
        }
        for (std::size_t j = 0; j < g; ++j) out[rows[j] - lo] = static_cast<float>(s[j]);
    }
    return {};
}

// The summed-out class grid of a factored table that is not materialised,
// when it has no more entries than there are rows to read: an entry holds
// the box sum Inter::at takes at any cell of its classes.
std::optional<DenseFactored> class_grid(const Inter& inter, std::size_t n_rows) {
    if (inter.dense || !inter.factored || !inter.cell_values.empty()) return std::nullopt;
    auto built = DenseFactored::build(*inter.factored, std::max<std::size_t>(n_rows, 1));
    if (!built || !*built) return std::nullopt;
    const DenseFactored& g = **built;
    if (g.raw.size() != inter.raw.size() || g.offset_begin.size() != inter.raw.size()) return std::nullopt;
    for (std::size_t k = 0; k < inter.raw.size(); ++k)
        if (g.raw[k] != inter.raw[k] || k >= inter.cells.size() || g.cells[k] != inter.cells[k]) return std::nullopt;
    return std::move(**built);
}

// Row r's value through Inter::at, which reports a cell it cannot read.
Status read_at(const Inter& inter, std::span<const std::vector<std::uint32_t>* const> cols, std::size_t r,
               std::vector<std::size_t>& coord, float& out) {
    for (std::size_t k = 0; k < cols.size(); ++k) coord[k] = (*cols[k])[r];
    QM_TRY_ASSIGN(const double v, inter.at(coord));
    out = static_cast<float>(v);
    return {};
}

// Per row of [0, m), the sum over the axes of off[k][col[k][i]], a cell
// past an axis's list adding `past`; the axis count as a constant, so that
// each row's sum stays in a register.
template <std::size_t A, class T>
void summed_offsets(const std::uint32_t* const* col, const T* const* off, const std::size_t* len, std::uint64_t past,
                    std::size_t m, std::uint64_t* flat) {
    for (std::size_t i = 0; i < m; ++i) {
        std::uint64_t acc = 0;
        for (std::size_t k = 0; k < A; ++k) {
            const std::uint32_t c = col[k][i];
            acc += c < len[k] ? static_cast<std::uint64_t>(off[k][c]) : past;
        }
        flat[i] = acc;
    }
}

// Calls f(col, m, axes) for rows [lo, hi) of at most kMarkedAxes columns:
// col[k] points at column k's row lo, and axes is the column count as a
// constant (1 to 8), so that the kernel's loop over the axes unrolls.
template <class F>
void over_axes(std::span<const std::vector<std::uint32_t>* const> cols, std::size_t lo, std::size_t hi, F&& f) {
    std::array<const std::uint32_t*, kMarkedAxes> col{};
    for (std::size_t k = 0; k < cols.size(); ++k) col[k] = cols[k]->data() + lo;
    const std::size_t m = hi - lo;
    auto run = [&]<std::size_t A>() { f(col.data(), m, std::integral_constant<std::size_t, A>{}); };
    switch (cols.size()) {
        case 1: run.template operator()<1>(); break;
        case 2: run.template operator()<2>(); break;
        case 3: run.template operator()<3>(); break;
        case 4: run.template operator()<4>(); break;
        case 5: run.template operator()<5>(); break;
        case 6: run.template operator()<6>(); break;
        case 7: run.template operator()<7>(); break;
        default: run.template operator()<8>(); break;
    }
}

// summed_offsets for rows [lo, hi) of at most kMarkedAxes columns, into
// flat[0, hi - lo).
template <class T>
void row_offsets(std::span<const std::vector<std::uint32_t>* const> cols, const std::array<const T*, kMarkedAxes>& off,
                 const std::array<std::size_t, kMarkedAxes>& len, std::uint64_t past, std::size_t lo, std::size_t hi,
                 std::uint64_t* flat) {
    if (cols.empty()) {
        std::fill(flat, flat + (hi - lo), std::uint64_t{0});
        return;
    }
    over_axes(cols, lo, hi, [&](const std::uint32_t* const* col, std::size_t m, auto axes) {
        summed_offsets<decltype(axes)::value>(col, off.data(), len.data(), past, m, flat);
    });
}

// summed_offsets of two lists per axis over the same columns, a cell past
// either list adding kChecked to its sum: each row's cells are read once
// for both sums.
template <std::size_t A>
void summed_offset_pairs(const std::uint32_t* const* col, const std::uint64_t* const* off_a, const std::size_t* len_a,
                         const std::uint64_t* const* off_b, const std::size_t* len_b, std::size_t m,
                         std::uint64_t* flat_a, std::uint64_t* flat_b) {
    for (std::size_t i = 0; i < m; ++i) {
        std::uint64_t a = 0, b = 0;
        for (std::size_t k = 0; k < A; ++k) {
            const std::uint32_t c = col[k][i];
            a += c < len_a[k] ? off_a[k][c] : kChecked;
            b += c < len_b[k] ? off_b[k][c] : kChecked;
        }
        flat_a[i] = a;
        flat_b[i] = b;
    }
}

// Rows [lo, hi) of a factored table through its class grid: every row's
// summed offsets, then the values; a row with a cell past an axis's count
// goes through Inter::at, which reports it, the rows in order.
Status eval_grid_rows(const Inter& inter, const DenseFactored& g,
                      std::span<const std::vector<std::uint32_t>* const> cols, std::size_t lo, std::size_t hi,
                      float* out) {
    std::vector<std::size_t> coord(cols.size());
    if (cols.size() > kMarkedAxes) {
        for (std::size_t r = lo; r < hi; ++r) QM_TRY(read_at(inter, cols, r, coord, out[r - lo]));
        return {};
    }
    std::array<const std::uint32_t*, kMarkedAxes> off{};
    std::array<std::size_t, kMarkedAxes> len{};
    for (std::size_t k = 0; k < cols.size(); ++k) {
        off[k] = g.offsets.data() + g.offset_begin[k];
        len[k] = g.offset_len[k];
    }
    std::vector<std::uint64_t> flat(hi - lo);
    row_offsets(cols, off, len, kOutside, lo, hi, flat.data());
    const std::size_t n_values = std::min<std::size_t>(g.values.size(), kOutside);
    for (std::size_t i = 0; i < flat.size(); ++i) {
        if (flat[i] < n_values) {
            out[i] = static_cast<float>(g.values[flat[i]]);
            continue;
        }
        QM_TRY(read_at(inter, cols, lo + i, coord, out[i]));
    }
    return {};
}

// The values of rows [lo, lo + flat.size()) from their summed reader
// offsets; a cell past the reader's lists or its band map goes through
// Inter::at, the rows in order.
Status reader_values(const Inter& inter, const CellReader& reader,
                     std::span<const std::vector<std::uint32_t>* const> cols, std::size_t lo,
                     std::span<const std::uint64_t> flat, float* out) {
    std::vector<std::size_t> coord(cols.size());
    const auto& v = *reader.values;
    for (std::size_t i = 0; i < flat.size(); ++i) {
        if (flat[i] < kOutside) {
            out[i] = static_cast<float>(flat[i] < v.size() ? v[flat[i]] : 0.0);
        } else if (flat[i] < kChecked) {
            out[i] = 0.0f;
        } else {
            QM_TRY(read_at(inter, cols, lo + i, coord, out[i]));
        }
    }
    return {};
}

// Per-axis offset lists (a cell reader's or band steps'), as row_offsets takes them.
struct AxisLists {
    std::array<const std::uint64_t*, kMarkedAxes> off{};
    std::array<std::size_t, kMarkedAxes> len{};
};

AxisLists axis_lists(const std::vector<std::vector<std::uint64_t>>& lists) {
    AxisLists a;
    for (std::size_t k = 0; k < lists.size() && k < kMarkedAxes; ++k) {
        a.off[k] = lists[k].data();
        a.len[k] = lists[k].size();
    }
    return a;
}

// Rows [lo, hi) through a cell reader: the summed offsets of the axes are
// the flat index Inter::at reads; a cell past the reader's lists or its band
// map goes through Inter::at.
Status eval_reader_rows(const Inter& inter, const CellReader& reader,
                        std::span<const std::vector<std::uint32_t>* const> cols, std::size_t lo, std::size_t hi,
                        float* out) {
    const AxisLists a = axis_lists(reader.offset);
    std::vector<std::uint64_t> flat(hi - lo);
    row_offsets(cols, a.off, a.len, kChecked, lo, hi, flat.data());
    return reader_values(inter, reader, cols, lo, flat, out);
}

// Rows [lo, hi) of any table through Inter::at.
Status eval_rows_through(const Inter& inter, std::span<const std::vector<std::uint32_t>* const> cols, std::size_t lo,
                         std::size_t hi, float* out) {
    std::vector<std::size_t> coord(cols.size());
    for (std::size_t r = lo; r < hi; ++r) QM_TRY(read_at(inter, cols, r, coord, out[r - lo]));
    return {};
}

// How one table's rows are read, chosen once per table: through its cell
// reader, else its class grid (its own, or one built for these rows when it
// has no more entries than there are rows), else box by box, else through
// Inter::at. Every way gives the values Inter::at gives.
struct RowReader {
    const Inter* inter = nullptr;
    std::optional<CellReader> cells;
    std::optional<DenseFactored> built_grid;
    const DenseFactored* grid = nullptr;
    std::optional<FactoredReader> factored;
};

RowReader row_reader(const Inter& inter, std::size_t n_rows) {
    RowReader r;
    r.inter = &inter;
    r.cells = cell_reader(inter);
    if (r.cells) return r;
    if (inter.grid) {
        r.grid = inter.grid.get();
        return r;
    }
    r.built_grid = class_grid(inter, n_rows);
    if (r.built_grid) {
        r.grid = &*r.built_grid;
        return r;
    }
    r.factored = factored_reader(inter);
    return r;
}

// Rows [lo, hi) of the table into out[0, hi - lo).
Status read_rows(const RowReader& r, std::span<const std::vector<std::uint32_t>* const> cols, std::size_t lo,
                 std::size_t hi, float* out) {
    if (r.cells) return eval_reader_rows(*r.inter, *r.cells, cols, lo, hi, out);
    if (r.grid) return eval_grid_rows(*r.inter, *r.grid, cols, lo, hi, out);
    if (r.factored) return eval_factored_rows(*r.inter, *r.factored, cols, lo, hi, out);
    return eval_rows_through(*r.inter, cols, lo, hi, out);
}

// The columns of the table's raw features, each at least n rows long.
Result<std::vector<const std::vector<std::uint32_t>*>> table_columns(
    const Inter& inter, std::span<const std::vector<std::uint32_t>> columns, std::size_t n) {
    std::vector<const std::vector<std::uint32_t>*> cols(inter.raw.size());
    for (std::size_t k = 0; k < inter.raw.size(); ++k) {
        if (inter.raw[k] >= columns.size() || columns[inter.raw[k]].size() < n) return err_index("row cell");
        cols[k] = &columns[inter.raw[k]];
    }
    return cols;
}

// The table's value at each of the first n rows of the columns. Rows are
// independent: fixed row chunks run side by side, and the lowest failing
// chunk's error is the first failing row's.
Result<std::vector<float>> eval_columns(const Inter& inter, std::span<const std::vector<std::uint32_t>> columns,
                                       std::size_t n) {
    QM_TRY_ASSIGN(const auto cols, table_columns(inter, columns, n));
    QM_TRY_ASSIGN(std::vector<float> out, try_alloc<float>(n, "banding row values"));
    const RowReader reader = row_reader(inter, n);
    QM_TRY(for_row_chunks(n, kRowChunk, [&](std::size_t, std::size_t lo, std::size_t hi) -> Status {
        return read_rows(reader, cols, lo, hi, out.data() + lo);
    }));
    return out;
}

}  // namespace

Result<std::vector<float>> eval_rows(const Inter& inter, const RowSet& rows) {
    return eval_columns(inter, rows.cells, rows.n_rows());
}

namespace {

// Per axis of `b` and merged cell of its band map, the cell's band times the
// band counts of the later axes; nullopt for more than kMarkedAxes axes, a
// band past its count or a grid of kOutside band cells or more.
std::optional<std::vector<std::vector<std::uint64_t>>> step_lists(const Banded& b) {
    const std::size_t axes = std::min({b.raw.size(), b.band_of.size(), b.bands.size()});
    if (axes > kMarkedAxes) return std::nullopt;
    std::uint64_t stride = 1;
    for (std::size_t k = 0; k < axes; ++k) {
        if (b.bands[k] != 0 && stride >= kOutside / b.bands[k]) return std::nullopt;
        stride *= std::max<std::size_t>(b.bands[k], 1);
    }
    std::vector<std::vector<std::uint64_t>> step(axes);
    stride = 1;
    for (std::size_t k = axes; k-- > 0;) {
        for (std::uint32_t band : b.band_of[k]) {
            if (band >= b.bands[k]) return std::nullopt;
            step[k].push_back(band * stride);
        }
        stride *= b.bands[k];
    }
    return step;
}

}  // namespace

std::optional<BandSteps> band_steps(const Banded& b, std::span<const std::vector<std::uint32_t>> columns,
                                    std::size_t n) {
    auto step = step_lists(b);
    if (!step) return std::nullopt;
    BandSteps s;
    s.step = std::move(*step);
    for (std::size_t k = 0; k < s.step.size(); ++k) {
        if (b.raw[k] >= columns.size() || columns[b.raw[k]].size() < n) return std::nullopt;
        s.cols.push_back(&columns[b.raw[k]]);
    }
    return s;
}

namespace {

// Every band cell of out[0, m) is one of the band grid's.
bool cells_inside(const std::uint64_t* out, std::size_t m) {
    bool inside = true;
    for (std::size_t i = 0; i < m; ++i) inside &= out[i] < kOutside;
    return inside;
}

}  // namespace

bool band_cells(const BandSteps& s, std::size_t lo, std::size_t hi, std::uint64_t* out) {
    const AxisLists a = axis_lists(s.step);
    row_offsets(s.cols, a.off, a.len, kChecked, lo, hi, out);
    return cells_inside(out, hi - lo);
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

// The walk of dense_prior_sums where a cell reader reads the table: the
// weight, block and value offset of the leading axes kept per level of the
// walk, so that each cell's weight is the same product, formed in the same
// order; a cell only Inter::at can read is read there, in walk order. False,
// having added nothing, where the walk below checks.
Result<bool> dense_prior_walk(const Inter& inter, const Banded& b, const std::vector<const std::vector<double>*>& meas,
                              std::vector<double>& prior) {
    const std::size_t axes = inter.raw.size();
    if (axes == 0 || b.bands.size() != axes || meas.size() != axes || b.band_of.size() != axes ||
        inter.cells.size() != axes || prior.size() != count_product(b.bands))
        return false;
    for (std::size_t k = 0; k < axes; ++k)
        if (inter.cells[k] > meas[k]->size() || inter.cells[k] > b.band_of[k].size()) return false;
    const auto step = step_lists(b);
    const auto reader = cell_reader(inter);
    if (!step || !reader) return false;
    const auto& values = *reader->values;
    const std::size_t last = axes - 1, n_last = inter.cells[last];
    std::array<std::size_t, kMarkedAxes> coord{};
    std::array<double, kMarkedAxes> weight{};
    std::array<std::uint64_t, kMarkedAxes> block{}, flat{};
    std::size_t from = 0;
    for (bool more = true; more;) {
        for (std::size_t i = from; i < last; ++i) {
            weight[i] = (i == 0 ? 1.0 : weight[i - 1]) * (*meas[i])[coord[i]];
            block[i] = (i == 0 ? 0 : block[i - 1]) + (*step)[i][coord[i]];
            flat[i] = (i == 0 ? 0 : flat[i - 1]) + reader->offset[i][coord[i]];
        }
        const double w = last == 0 ? 1.0 : weight[last - 1];
        const std::uint64_t blk = last == 0 ? 0 : block[last - 1], at = last == 0 ? 0 : flat[last - 1];
        for (std::size_t c = 0; c < n_last; ++c) {
            const std::uint64_t f = at + reader->offset[last][c];
            double v = 0.0;
            if (f < kOutside) {
                v = f < values.size() ? values[f] : 0.0;
            } else if (f >= kChecked) {
                coord[last] = c;
                QM_TRY_ASSIGN(v, inter.at(std::span<const std::size_t>(coord.data(), axes)));
            }
            prior[blk + (*step)[last][c]] += w * (*meas[last])[c] * v;
        }
        more = false;
        for (std::size_t i = last; i-- > 0;) {
            from = i;
            if (++coord[i] < inter.cells[i]) {
                more = true;
                break;
            }
            coord[i] = 0;
        }
    }
    return true;
}

Status dense_prior_sums(const Inter& inter, const Banded& b, const std::vector<const std::vector<double>*>& meas,
                        std::vector<double>& prior) {
    const std::size_t axes = inter.raw.size();
    for (std::size_t c : inter.cells)
        if (c == 0) return {};
    QM_TRY_ASSIGN(const bool walked, dense_prior_walk(inter, b, meas, prior));
    if (walked) return {};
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

using BoxSides = std::vector<std::array<std::vector<double>, 2>>;

// Every corner's mass product added into every block, blocks in row-major
// order: p[q] times the side masses in axis order, each product's leading
// factors kept per level of the walk, so that a block's product is formed
// as the axis-by-axis walk forms it. False, having added nothing, for a
// grid the walk below checks (no axes, an empty axis, more blocks than sums).
bool add_corners(const FactoredBox& box, const BoxSides& side, std::span<const std::size_t> extents,
                 std::vector<double>& prior) {
    const std::size_t axes = extents.size();
    if (axes == 0 || axes > 16) return false;
    std::size_t total = 1;
    for (std::size_t e : extents) {
        if (e == 0) return false;
        total *= e;
    }
    if (total > prior.size()) return false;
    const std::size_t last = axes - 1, n_last = extents[last];
    std::array<double, 16> lead{};  // lead[i]: p[q] times the side masses of axes 0..i at coord
    std::array<std::size_t, 16> coord{};
    std::array<const double*, 16> mass{};
    for (std::size_t q = 0; q < box.p.size(); ++q) {
        if (box.p[q] == 0.0) continue;
        for (std::size_t i = 0; i < axes; ++i) mass[i] = side[i][(q >> i) & 1].data();
        std::fill(coord.begin(), coord.begin() + axes, std::size_t{0});
        std::size_t from = 0;  // the first level whose leading product is stale
        for (std::size_t block = 0; block < total; block += n_last) {
            for (std::size_t i = from; i < last; ++i) lead[i] = (i == 0 ? box.p[q] : lead[i - 1]) * mass[i][coord[i]];
            const double head = last == 0 ? box.p[q] : lead[last - 1];
            const double* m = mass[last];
            double* out = prior.data() + block;
            for (std::size_t c = 0; c < n_last; ++c) out[c] += head * m[c];
            from = last;
            for (std::size_t i = last; i-- > 0;) {
                from = i;
                if (++coord[i] < extents[i]) break;
                coord[i] = 0;
            }
        }
    }
    return true;
}

Status factored_prior_sums(const Inter& inter, const Banded& b, const std::vector<const std::vector<double>*>& meas,
                           std::vector<double>& prior) {
    for (const FactoredBox& box : inter.factored->boxes) {
        const std::size_t axes =
            std::min({inter.raw.size(), b.bands.size(), meas.size(), b.band_of.size(), box.low.size()});
        BoxSides side(axes);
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
        if (add_corners(box, side, extents, prior)) continue;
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

// Every block's curvature mass and curvature-weighted value sum over the
// rows, rows added in row order: all values first, then all blocks, so that
// a fault is reported as the value pass or the band index names it.
Status block_sums(const Inter& inter, const Banded& b, const BlockInputs& in, std::vector<double>& bmass,
                  std::vector<double>& bsum) {
    QM_TRY_ASSIGN(auto values, eval_columns(inter, in.columns, in.h.size()));
    QM_TRY_ASSIGN(auto cells, flat_band_index(b.raw, b.band_of, b.bands, in.columns, values.size()));
    for (std::size_t m = 0; m < cells.size(); ++m) {
        const std::size_t blk = cells[m];
        if (blk >= bmass.size()) return err_index("block mass");
        if (blk >= bsum.size()) return err_index("block sum");
        bmass[blk] += in.h[m];
        bsum[blk] += in.h[m] * static_cast<double>(values[m]);
    }
    return {};
}

// The summed reader offsets (into flat) and the band cells (into blocks)
// of rows [lo, hi), over columns the two share.
void paired_offsets(std::span<const std::vector<std::uint32_t>* const> cols, const AxisLists& a, const AxisLists& b,
                    std::size_t lo, std::size_t hi, std::uint64_t* flat, std::uint64_t* blocks) {
    if (cols.empty()) {
        std::fill(flat, flat + (hi - lo), std::uint64_t{0});
        std::fill(blocks, blocks + (hi - lo), std::uint64_t{0});
        return;
    }
    over_axes(cols, lo, hi, [&](const std::uint32_t* const* col, std::size_t m, auto axes) {
        summed_offset_pairs<decltype(axes)::value>(col, a.off.data(), a.len.data(), b.off.data(), b.len.data(), m,
                                                   flat, blocks);
    });
}

// The sums of block_sums, added in the same order, with the rows taken in
// fixed chunks: a chunk's values and blocks are found (chunks side by side)
// while the chunks before it are added, in chunk order; `support`, when
// given, takes each block's row mass the same way. False, with nothing
// promised of the sums, on any fault: block_sums then names it.
bool chunked_block_sums(const Inter& inter, const Banded& b, const BlockInputs& in, std::vector<double>& bmass,
                        std::vector<double>& bsum, std::vector<double>* support) {
    const std::size_t n = in.h.size();
    auto cols = table_columns(inter, in.columns, n);
    if (!cols) return false;
    const std::optional<BandSteps> steps = band_steps(b, in.columns, n);
    if (!steps) return false;
    const RowReader reader = row_reader(inter, n);
    const std::size_t chunks = chunk_count(n, kRowChunk);
    const std::size_t window = std::min<std::size_t>(chunks, 4);
    std::vector<float> values;
    std::vector<std::uint64_t> blocks;
    if (!try_resize(values, window * kRowChunk, "banding row values") ||
        !try_resize(blocks, window * kRowChunk, "banding row blocks"))
        return false;
    // Where a cell reader reads the table, its offsets and the band steps
    // are summed in one pass over the rows' cells; the values and the band
    // check follow, in the order of the two passes.
    const bool paired = reader.cells && cols->size() == steps->cols.size() &&
                        std::equal(cols->begin(), cols->end(), steps->cols.begin());
    std::vector<std::uint64_t> flat;
    if (paired && !try_resize(flat, window * kRowChunk, "banding row offsets")) return false;
    const AxisLists reader_lists = paired ? axis_lists(reader.cells->offset) : AxisLists{};
    const AxisLists band_lists = axis_lists(steps->step);
    auto produce = [&](std::size_t c, std::size_t slot) -> Status {
        const std::size_t lo = c * kRowChunk, hi = std::min(n, lo + kRowChunk), at = slot * kRowChunk;
        if (paired) {
            paired_offsets(*cols, reader_lists, band_lists, lo, hi, flat.data() + at, blocks.data() + at);
            const std::span<const std::uint64_t> f(flat.data() + at, hi - lo);
            QM_TRY(reader_values(inter, *reader.cells, *cols, lo, f, values.data() + at));
            if (!cells_inside(blocks.data() + at, hi - lo)) return err_index("band label");
            return {};
        }
        QM_TRY(read_rows(reader, *cols, lo, hi, values.data() + at));
        if (!band_cells(*steps, lo, hi, blocks.data() + at)) return err_index("band label");
        return {};
    };
    // A block's three sums side by side, so that a row touches one line.
    std::vector<std::array<double, 3>> sums;
    const std::size_t n_blocks = std::min(bmass.size(), bsum.size());
    if (!try_resize(sums, n_blocks, "banding block sums")) return false;
    const double* mass = support ? in.mass.data() : nullptr;
    auto consume = [&](std::size_t c, std::size_t slot) -> Status {
        const std::size_t lo = c * kRowChunk, hi = std::min(n, lo + kRowChunk), at = slot * kRowChunk;
        const float* v = values.data() + at;
        const std::uint64_t* blk = blocks.data() + at;
        for (std::size_t m = 0; m < hi - lo; ++m) {
            if (blk[m] >= n_blocks) return err_index("block mass");
            const double h = in.h[lo + m];
            std::array<double, 3>& s = sums[blk[m]];
            s[0] += h;
            s[1] += h * static_cast<double>(v[m]);
            if (mass) s[2] += mass[lo + m];
        }
        return {};
    };
    if (!ordered_pipeline(chunks, window, produce, consume)) return false;
    for (std::size_t i = 0; i < n_blocks; ++i) {
        bmass[i] = sums[i][0];
        bsum[i] = sums[i][1];
        if (support) (*support)[i] = sums[i][2];
    }
    return true;
}

}  // namespace

Result<Banded> block_means(const BlockInputs& in, std::size_t t, BlockSupport* support) {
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
    QM_TRY_ASSIGN(std::vector<double> bmass, try_alloc<double>(blocks, "banding block mass"));
    QM_TRY_ASSIGN(std::vector<double> bsum, try_alloc<double>(blocks, "banding block sum"));
    std::vector<double> mass_sums;
    const bool with_support = support && in.mass.size() == in.h.size();
    if (with_support) QM_TRY(try_resize(mass_sums, blocks, "banding block support"));
    if (chunked_block_sums(inter, b, in, bmass, bsum, with_support ? &mass_sums : nullptr)) {
        if (with_support) *support = BlockSupport{b.band_of, b.bands, std::move(mass_sums)};
    } else {
        std::fill(bmass.begin(), bmass.end(), 0.0);
        std::fill(bsum.begin(), bsum.end(), 0.0);
        QM_TRY(block_sums(inter, b, in, bmass, bsum));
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

Result<std::vector<Banded>> all_block_means(const BlockInputs& in, std::vector<BlockSupport>* supports) {
    std::vector<Banded> out(in.inters.size());
    if (supports) supports->assign(in.inters.size(), {});
    QM_TRY(parallel_chunks(in.inters.size(), [&](std::size_t t) -> Status {
        QM_TRY_ASSIGN(out[t], block_means(in, t, supports ? &(*supports)[t] : nullptr));
        return {};
    }));
    return out;
}

}  // namespace quorvel::banding

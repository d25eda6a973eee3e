#include "cut_cells.hpp"

#include <algorithm>

namespace quorvel::banding::cut_detail {

namespace {

// Past this many cells a table is not summed by whole cell.
constexpr std::uint64_t kWholeCells = std::uint64_t{1} << 24;

// Past this many cells a table's rows are summed one slice of its cells at
// a time, so that the accumulation stays in cache (48 bytes a cell).
constexpr std::uint64_t kSliceCells = std::uint64_t{1} << 14;

// How a table is summed by whole cell: its leading axes [0, split) pick a
// slice, the others a cell within it. One slice (split 0) when the whole
// table is small; else the fewest trailing axes past which a slice would
// grow beyond kSliceCells (at least the last one).
struct SliceShape {
    std::size_t split = 0;
    std::uint64_t slices = 1, cells = 1;
};

SliceShape slice_shape(std::span<const std::size_t> cells) {
    SliceShape s;
    s.cells = count_product(cells);
    if (s.cells <= kSliceCells || cells.size() < 2) return s;
    s.split = cells.size() - 1;
    s.cells = cells[s.split];
    while (s.split > 0 && s.cells * cells[s.split - 1] <= kSliceCells) s.cells *= cells[--s.split];
    for (std::size_t j = 0; j < s.split; ++j) s.slices *= cells[j];
    return s;
}

// The rows' codes over axes [from, to) (selection rows, then pseudo rows),
// axis by axis in sequence, in 32 bits: every table summed by whole cell
// has fewer cells than that.
void axis_codes(const GroupReader& reader, std::span<const std::uint64_t> cells, std::size_t n_ps, std::size_t from,
                std::size_t to, std::vector<std::uint32_t>& out) {
    const std::size_t n_sel = reader.n_sel;
    if (from == to) {
        out.assign(n_sel + n_ps, 0);
        return;
    }
    out.resize(n_sel + n_ps);
    std::uint32_t* code_of = out.data();
    std::copy(reader.sel_cols[from], reader.sel_cols[from] + n_sel, code_of);
    std::copy(reader.ps_cols[from], reader.ps_cols[from] + n_ps, code_of + n_sel);
    for (std::size_t j = from + 1; j < to; ++j) {
        const auto m = static_cast<std::uint32_t>(cells[j]);
        const std::uint32_t* sel = reader.sel_cols[j];
        const std::uint32_t* ps = reader.ps_cols[j];
        for (std::size_t r = 0; r < n_sel; ++r) code_of[r] = code_of[r] * m + sel[r];
        for (std::size_t r = 0; r < n_ps; ++r) code_of[n_sel + r] = code_of[n_sel + r] * m + ps[r];
    }
}

// The accumulation sized for `cells` codes.
void size_for(FilterAcc& acc, std::uint64_t cells) {
    if (acc.touched.size() < cells) {
        acc.ws.resize(6 * cells, 0.0);
        acc.touched.resize(cells, 0);
    }
    // A code's place is written before the test of whether it is new, so
    // there is room for one past every code.
    if (acc.codes.size() <= cells) acc.codes.resize(cells + 1);
}

// The touched cells of acc appended to `list` ascending, their index
// `base` past their code.
void drain_cells(FilterAcc& acc, std::uint64_t cells, std::uint64_t base, std::vector<TableCells::Cell>& list) {
    drain(acc, cells, [&](std::uint64_t code, std::uint8_t bits, const double* sums) {
        TableCells::Cell& cell = list.emplace_back();
        std::copy(sums, sums + 6, cell.sums);
        cell.index = static_cast<std::uint32_t>(base + code);
        cell.touched = bits;
    });
}

// A small table's rows added in row order to one accumulation over all its
// cells, listed in `tc`.
void sum_whole(const CutInputs& in, const GroupReader& reader, const std::array<double, 3>& pw, FilterAcc& acc,
               TableCells& tc) {
    const std::size_t n_sel = reader.n_sel, n_ps = in.pseudo->n_rows();
    const std::uint64_t product = count_product(tc.cells);
    size_for(acc, product);
    axis_codes(reader, tc.cells, n_ps, 0, tc.cells.size(), acc.row_index);
    const std::uint32_t* code_of = acc.row_index.data();
    const std::uint8_t* halves = in.half->data();
    RowAdder adder(acc);
    for (std::size_t r = 0; r < n_sel; ++r)
        adder.add(code_of[r], std::min<std::uint8_t>(halves[r], 2), reader.sel_w[r],
                  static_cast<double>(reader.sel_v[r]), pw);
    for (std::size_t r = 0; r < n_ps; ++r)
        adder.add(code_of[n_sel + r], BucketView::kPseudo, 0.0, static_cast<double>(reader.ps_v[r]), pw);
    acc.n_codes = adder.n_codes;
    tc.list.reserve(adder.n_codes);
    drain_cells(acc, product, 0, tc.list);
}

// A large table's rows put in slice order by a stable counting sort (row
// order kept within each slice), then each slice's rows added to an
// accumulation over that slice's cells only. A cell's rows all lie in one
// slice, so each of its sums adds its rows in row order, as one
// accumulation over the whole table would; slices in order give the cells
// ascending.
void sum_sliced(const CutInputs& in, const GroupReader& reader, const SliceShape& s, const std::array<double, 3>& pw,
                FilterAcc& acc, TableCells& tc) {
    const std::size_t n_sel = reader.n_sel, n_ps = in.pseudo->n_rows(), n = n_sel + n_ps;
    size_for(acc, s.cells);
    axis_codes(reader, tc.cells, n_ps, 0, s.split, acc.row_index);
    std::vector<std::uint32_t>& start = acc.slice_start;
    start.assign(s.slices + 1, 0);
    for (std::size_t r = 0; r < n; ++r) ++start[acc.row_index[r] + 1];
    for (std::size_t l = 0; l < s.slices; ++l) start[l + 1] += start[l];
    // Each row's kind rides in the top two bits of its code in the slice.
    axis_codes(reader, tc.cells, n_ps, s.split, tc.cells.size(), acc.row_rest);
    acc.slice_rows.resize(n);
    SliceRow* rows = acc.slice_rows.data();
    const std::uint32_t* lead = acc.row_index.data();
    const std::uint32_t* rest = acc.row_rest.data();
    std::uint32_t* fill = start.data();  // walked up, then stepped back below
    const std::uint8_t* halves = in.half->data();
    for (std::size_t r = 0; r < n_sel; ++r) {
        const std::uint32_t kind = std::min<std::uint8_t>(halves[r], 2);
        rows[fill[lead[r]]++] = SliceRow{rest[r] | kind << 30, reader.sel_v[r], reader.sel_w[r]};
    }
    for (std::size_t r = 0; r < n_ps; ++r)
        rows[fill[lead[n_sel + r]]++] =
            SliceRow{rest[n_sel + r] | std::uint32_t{BucketView::kPseudo} << 30, reader.ps_v[r], 0.0};
    for (std::size_t l = s.slices; l-- > 1;) fill[l] = fill[l - 1];
    fill[0] = 0;
    for (std::uint64_t l = 0; l < s.slices; ++l) {
        RowAdder adder(acc);
        for (std::uint32_t i = start[l]; i < start[l + 1]; ++i)
            adder.add(rows[i].code & ((std::uint32_t{1} << 30) - 1), static_cast<std::uint8_t>(rows[i].code >> 30),
                      rows[i].w, static_cast<double>(rows[i].v), pw);
        acc.n_codes = adder.n_codes;
        drain_cells(acc, s.cells, l * s.cells, tc.list);
    }
}

}  // namespace

std::optional<TableCells> table_cells(const CutInputs& in, std::size_t t, std::span<const std::uint32_t> top,
                                      const std::array<double, 3>& pw, FilterAcc& acc) {
    if (t >= in.inters->size()) return std::nullopt;
    const Inter& inter = (*in.inters)[t];
    if (inter.cells.size() != inter.raw.size() || in.half->size() < in.selection->n_rows()) return std::nullopt;
    OtherAxes o;
    for (std::size_t k = 0; k < inter.raw.size(); ++k) {
        const std::size_t raw = inter.raw[k];
        if (std::find(o.raw.begin(), o.raw.end(), raw) != o.raw.end()) return std::nullopt;
        if (raw >= top.size() || top[raw] > inter.cells[k]) return std::nullopt;
        o.raw.push_back(raw);
        o.cells.push_back(inter.cells[k]);
    }
    o.product = count_product(o.cells);
    if (o.product > kWholeCells) return std::nullopt;
    const std::optional<GroupReader> reader = group_reader(in, o, t, 0.0);
    if (!reader) return std::nullopt;
    TableCells tc;
    tc.cells = o.cells;
    const SliceShape s = slice_shape(o.cells);
    if (s.slices == 1)
        sum_whole(in, *reader, pw, acc, tc);
    else
        sum_sliced(in, *reader, s, pw, acc, tc);
    return tc;
}

void add_table_groups_cells(const TableCells& tc, std::size_t t, std::size_t axis,
                            std::span<const std::uint32_t> order, std::size_t c, std::array<GroupRuns, 3>& groups,
                            CellOrder& scratch) {
    // Every index is below the table's cell count, at most kWholeCells, so
    // the digits are taken in 32 bits, where division is cheaper.
    std::uint32_t stride = 1;
    for (std::size_t j = axis + 1; j < tc.cells.size(); ++j) stride *= static_cast<std::uint32_t>(tc.cells[j]);
    const auto n_axis = static_cast<std::uint32_t>(tc.cells[axis]);
    const std::size_t n = tc.list.size();
    scratch.position.resize(n);
    scratch.code.resize(n);
    scratch.start.assign(c + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t index = tc.list[i].index, high = index / stride;
        const std::uint32_t p = order[high % n_axis];
        scratch.position[i] = p;
        scratch.code[i] = high / n_axis * stride + (index - high * stride);
        ++scratch.start[p + 1];
    }
    for (std::size_t p = 0; p < c; ++p) scratch.start[p + 1] += scratch.start[p];
    scratch.at.resize(n);
    {
        std::vector<std::uint32_t>& fill = scratch.start;  // walked up, then stepped back below
        for (std::size_t i = 0; i < n; ++i) scratch.at[fill[scratch.position[i]]++] = static_cast<std::uint32_t>(i);
        for (std::size_t p = c; p-- > 1;) fill[p] = fill[p - 1];
        fill[0] = 0;
    }
    for (std::size_t p = 1; p < c; ++p) {
        const std::array<std::size_t, 3> begin{groups[0].size, groups[1].size, groups[2].size};
        for (std::uint32_t i = scratch.start[p]; i < scratch.start[p + 1]; ++i) {
            const TableCells::Cell& cell = tc.list[scratch.at[i]];
            const std::uint64_t code = scratch.code[scratch.at[i]];
            for (std::size_t k = 0; k < 3; ++k)
                groups[k].push_back_if((cell.touched >> k & 1u) != 0,
                                       RunGroup{code, cell.sums[2 * k], cell.sums[2 * k + 1]});
        }
        for (std::size_t k = 0; k < 3; ++k) groups[k].close(p, t, begin[k]);
    }
}

}  // namespace quorvel::banding::cut_detail

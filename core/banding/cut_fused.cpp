#include "cut_fused.hpp"

#include <algorithm>

namespace quorvel::banding::cut_detail {

BucketView bucket_view(const CutInputs& in, const Buckets& b) {
    const std::size_t n_sel = in.selection->n_rows(), n = b.rows.size();
    BucketView v;
    v.kind.resize(n);
    v.w.resize(n);
    v.cells.resize(in.cells->size());
    const std::uint8_t* halves = in.half->data();
    const double* w = in.selection->w.data();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t number = b.rows[i];
        const bool pseudo = number >= n_sel;
        v.kind[i] = pseudo ? BucketView::kPseudo : std::min<std::uint8_t>(halves[number], 2);
        // A short weight list sends every table to the checked form, which reads none of these.
        v.w[i] = pseudo || number >= in.selection->w.size() ? 0.0 : w[number];
    }
    return v;
}

const std::vector<std::uint32_t>& bucket_cells(const CutInputs& in, const Buckets& b, BucketView& v, std::size_t f) {
    auto& out = v.cells[f];
    if (!out.empty() || b.rows.empty()) return out;
    const std::size_t n_sel = in.selection->n_rows();
    const std::uint32_t* sel = in.selection->cells[f].data();
    const std::uint32_t* ps = in.pseudo->cells[f].data();
    out.resize(b.rows.size());
    for (std::size_t i = 0; i < b.rows.size(); ++i) {
        const std::uint32_t number = b.rows[i];
        out[i] = number < n_sel ? sel[number] : ps[number - n_sel];
    }
    return out;
}

namespace {

// Past this many codes a table's groups are built filter by filter.
constexpr std::uint64_t kFusedCodes = std::uint64_t{1} << 18;

}  // namespace

std::optional<FusedTable> fused_shape(const CutInputs& in, std::size_t t, std::size_t raw,
                                      std::span<const std::uint32_t> top) {
    FusedTable ft;
    ft.t = t;
    ft.o = other_axes((*in.inters)[t], raw);
    if (ft.o.product > kFusedCodes) return std::nullopt;
    // Every code stays below the product when every cell is below its count.
    for (std::size_t j = 0; j < ft.o.raw.size(); ++j)
        if (ft.o.raw[j] >= top.size() || top[ft.o.raw[j]] > ft.o.cells[j]) return std::nullopt;
    const std::optional<GroupReader> reader = group_reader(in, ft.o, t, 0.0);
    if (!reader) return std::nullopt;
    ft.n_sel = reader->n_sel;
    ft.sel_v = reader->sel_v;
    ft.ps_v = reader->ps_v;
    return ft;
}

std::optional<FusedTable> fused_table(const CutInputs& in, std::size_t t, std::size_t raw, const Buckets& b,
                                      BucketView& view, std::span<const std::uint32_t> top) {
    std::optional<FusedTable> ft = fused_shape(in, t, raw, top);
    if (ft)
        for (std::size_t f : ft->o.raw) ft->cols.push_back(bucket_cells(in, b, view, f).data());
    return ft;
}

namespace {

// The groups of position p of a fused table: emit(code, touched, sums) for
// each code any filter touched, ascending, with the bit of each filter that
// touched it and the six sums (weight and value sum per filter).
template <class Emit>
void fused_position(const FusedTable& ft, const Buckets& b, const BucketView& view, const std::array<double, 3>& pw,
                    std::size_t p, FilterAcc& acc, Emit&& emit) {
    const std::uint32_t lo = b.start[p], end = b.start[p + 1];
    if (lo == end) return;
    const std::uint64_t product = ft.o.product;
    if (acc.touched.size() < product) {
        acc.ws.resize(6 * product, 0.0);
        acc.touched.resize(product, 0);
    }
    const std::uint8_t* kind = view.kind.data();
    const double* row_w = view.w.data();
    // The codes of the position's rows first, axis by axis in sequence.
    const std::uint32_t n = end - lo;
    acc.row_code.assign(n, 0);
    if (acc.codes.size() < n) acc.codes.resize(n);
    std::uint64_t* code_of = acc.row_code.data();
    for (std::size_t j = 0; j < ft.cols.size(); ++j) {
        const std::uint32_t* col = ft.cols[j] + lo;
        const std::uint64_t m = ft.o.cells[j];
        for (std::uint32_t i = 0; i < n; ++i) code_of[i] = code_of[i] * m + col[i];
    }
    // The rows' values next, in a loop of their own: the reads land all
    // over the table's value list, and with nothing else waiting on them
    // many are under way at once.
    acc.row_value.resize(n);
    double* value_of = acc.row_value.data();
    for (std::uint32_t i = lo; i < end; ++i) {
        const std::uint32_t number = b.rows[i];
        value_of[i - lo] = kind[i] == BucketView::kPseudo ? static_cast<double>(ft.ps_v[number - ft.n_sel])
                                                          : static_cast<double>(ft.sel_v[number]);
    }
    RowAdder adder(acc);
    for (std::uint32_t i = lo; i < end; ++i) adder.add(code_of[i - lo], kind[i], row_w[i], value_of[i - lo], pw);
    acc.n_codes = adder.n_codes;
    drain(acc, product, emit);
}

}  // namespace

void add_table_groups_fused(const FusedTable& ft, const Buckets& b, const BucketView& view,
                            const std::array<double, 3>& pw, std::array<GroupRuns, 3>& groups, FilterAcc& acc) {
    for (std::size_t p = 1; p + 1 < b.start.size(); ++p) {
        const std::array<std::size_t, 3> begin{groups[0].size, groups[1].size, groups[2].size};
        fused_position(ft, b, view, pw, p, acc, [&](std::uint64_t code, std::uint8_t touched, const double* sums) {
            for (std::size_t k = 0; k < 3; ++k)
                groups[k].push_back_if((touched >> k & 1u) != 0, RunGroup{code, sums[2 * k], sums[2 * k + 1]});
        });
        for (std::size_t k = 0; k < 3; ++k) groups[k].close(p, ft.t, begin[k]);
    }
}

}  // namespace quorvel::banding::cut_detail

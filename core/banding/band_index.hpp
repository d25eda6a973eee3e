// Band labels from cut positions and the flat band cell of rows: the
// band-grid indexing the band search shares.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "../error.hpp"
#include "../util/alloc.hpp"
#include "records.hpp"

namespace quorvel::banding {

// The band map of an axis cut at the first k of `cuts` (positions along its
// banding order; `positions` gives every merged cell's position) and its
// band count.
Result<std::pair<std::vector<std::uint32_t>, std::size_t>> labels(std::span<const std::uint32_t> cuts,
                                                                  std::uint64_t k,
                                                                  std::span<const std::uint32_t> positions);

// The row-major band cell of each of the first n rows in a banded table.
Result<std::vector<std::size_t>> flat_band_index(std::span<const std::size_t> raw,
                                                 std::span<const std::vector<std::uint32_t>> band_of,
                                                 std::span<const std::size_t> bands,
                                                 std::span<const std::vector<std::uint32_t>> columns, std::size_t n);

// As flat_band_index, into a caller's buffer (resized to n) of 64-, 32- or
// 16-bit cells; a row whose index is past the cells' width keeps its low
// bits. `largest`, when given, receives the largest index at full width (0
// for no rows), which tells whether every row fits a width or a table.
template <class T, class A>
Status fill_band_index(std::span<const std::size_t> raw, std::span<const std::vector<std::uint32_t>> band_of,
                       std::span<const std::size_t> bands, std::span<const std::vector<std::uint32_t>> columns,
                       std::size_t n, std::vector<T, A>& out, std::size_t* largest = nullptr);

// The row-major band cell of each listed row into out[0, rows.size()) (out
// must be at least that long). False, with nothing promised of out, when a
// row's cell is past its column or its band map: the callers then take the
// whole-set form, which names the fault.
bool fill_band_index_rows(std::span<const std::size_t> raw, std::span<const std::vector<std::uint32_t>> band_of,
                          std::span<const std::size_t> bands, std::span<const std::vector<std::uint32_t>> columns,
                          std::span<const std::uint32_t> rows, std::size_t* out);

// A row-major copy of a row set's cells: one row's cells side by side in 8
// or 16 bits, so that indexing a row reads one short run of bytes instead of
// one column per axis. A column shorter than the set or with a cell past 16
// bits is left out (its entries read 0): tables on it take the column form.
struct PackedCells {
    std::size_t rows = 0;
    std::size_t stride = 0;          // entries per row: one per column
    std::size_t width = 0;            // bytes per entry: 1 or 2 (0 until packed)
    std::vector<std::uint8_t> packed;  // per column: 1 when its cells are in the copy
    std::vector<std::uint32_t> top;    // per column, one past its largest cell
    std::vector<std::uint8_t> narrow;  // [row][column], width 1
    std::vector<std::uint16_t> wide;   // [row][column], width 2
};

Result<PackedCells> pack_cells(std::span<const std::vector<std::uint32_t>> columns, std::size_t n);
// The same over columns given by address (a table's own axes).
Result<PackedCells> pack_cells(std::span<const std::vector<std::uint32_t>* const> columns, std::size_t n);

// A table's band index over packed cells at one set of band maps: per axis
// the column it reads and its term at each merged cell, the band label
// times the product of the band counts after it. A row's index is the sum
// of its axes' terms: the number the column form builds axis by axis
// (idx * nb + label), both whole numbers modulo 2^64.
struct PackedPlan {
    static constexpr std::size_t kAxes = 8;  // tables reach order 8 (factored effects)
    const PackedCells* cells = nullptr;
    std::size_t axes = 0;
    std::array<std::size_t, kAxes> column{};
    std::array<const std::size_t*, kAxes> term{};
};

// False when the packed form cannot vouch for every row of the set: a
// column not packed, a cell past its band map, more axes than the plan
// holds. The terms live in `tables`.
bool plan_packed(const PackedCells& cells, std::span<const std::size_t> raw,
                 std::span<const std::vector<std::uint32_t>> band_of, std::span<const std::size_t> bands,
                 std::vector<std::size_t>& tables, PackedPlan& plan);

// A row's band index under a plan, with the axis count and the cell width
// fixed so that the loop over axes unrolls. The row must be in the set.
template <typename T, std::size_t A>
struct PackedRowIndex {
    const T* base;
    std::size_t stride;
    std::array<std::size_t, A> column;
    std::array<const std::size_t*, A> term;

    [[gnu::always_inline]] std::size_t operator()(std::size_t r) const {
        const T* p = base + r * stride;
        std::size_t idx = 0;
        for (std::size_t k = 0; k < A; ++k) idx += term[k][p[column[k]]];
        return idx;
    }
};

// The same over a copy that holds a table's axes alone, column k axis k:
// a row's cells are its A entries side by side, with no column to look up.
template <typename T, std::size_t A>
struct OwnRowIndex {
    const T* base;
    std::array<const std::size_t*, A> term;

    [[gnu::always_inline]] std::size_t operator()(std::size_t r) const {
        const T* p = base + r * A;
        std::size_t idx = 0;
        for (std::size_t k = 0; k < A; ++k) idx += term[k][p[k]];
        return idx;
    }
};

namespace detail {

template <typename T, std::size_t A>
PackedRowIndex<T, A> row_index_of(const PackedPlan& plan, const T* base) {
    PackedRowIndex<T, A> ix{base, plan.cells->stride, {}, {}};
    for (std::size_t k = 0; k < A; ++k) {
        ix.column[k] = plan.column[k];
        ix.term[k] = plan.term[k];
    }
    return ix;
}

template <typename T, std::size_t A>
OwnRowIndex<T, A> own_index_of(const PackedPlan& plan, const T* base) {
    OwnRowIndex<T, A> ix{base, {}};
    for (std::size_t k = 0; k < A; ++k) ix.term[k] = plan.term[k];
    return ix;
}

template <typename T, std::size_t A, class F>
void with_index(const PackedPlan& plan, const T* base, bool own, F&& f) {
    if (own)
        f(own_index_of<T, A>(plan, base));
    else
        f(row_index_of<T, A>(plan, base));
}

template <typename T, class F>
void with_axes(const PackedPlan& plan, const T* base, F&& f) {
    bool own = plan.cells->stride == plan.axes;
    for (std::size_t k = 0; own && k < plan.axes; ++k) own = plan.column[k] == k;
    switch (plan.axes) {
        case 0: f(row_index_of<T, 0>(plan, base)); break;
        case 1: with_index<T, 1>(plan, base, own, f); break;
        case 2: with_index<T, 2>(plan, base, own, f); break;
        case 3: with_index<T, 3>(plan, base, own, f); break;
        case 4: with_index<T, 4>(plan, base, own, f); break;
        case 5: with_index<T, 5>(plan, base, own, f); break;
        case 6: with_index<T, 6>(plan, base, own, f); break;
        case 7: with_index<T, 7>(plan, base, own, f); break;
        default: with_index<T, 8>(plan, base, own, f); break;
    }
}

}  // namespace detail

// Calls f once with the plan's row index: an OwnRowIndex when its cells
// are a table's own copy, a PackedRowIndex otherwise.
template <class F>
void with_row_index(const PackedPlan& plan, F&& f) {
    if (plan.cells->width == 1)
        detail::with_axes(plan, plan.cells->narrow.data(), f);
    else
        detail::with_axes(plan, plan.cells->wide.data(), f);
}

// The band index of the listed rows (as fill_band_index_rows gives it) or
// of every row of the set (as fill_band_index), from packed cells under a
// plan made per call (its terms in `tables`). False, with nothing promised
// of out, when the packed form cannot vouch for every row (see plan_packed;
// or a row past the set): the callers then take the column form, which
// decides.
bool fill_band_index_packed_rows(const PackedCells& cells, std::span<const std::size_t> raw,
                                 std::span<const std::vector<std::uint32_t>> band_of,
                                 std::span<const std::size_t> bands, std::span<const std::uint32_t> rows,
                                 std::vector<std::size_t>& tables, std::size_t* out);
bool fill_band_index_packed_all(const PackedCells& cells, std::span<const std::size_t> raw,
                                std::span<const std::vector<std::uint32_t>> band_of,
                                std::span<const std::size_t> bands, std::vector<std::size_t>& tables,
                                std::size_t* out);

}  // namespace quorvel::banding

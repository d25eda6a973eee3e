/*
 * Turns cut positions into band labels, and rows into flat row-major band cells. Two routes lead
 * from a row to its cell: the column form reads one column per axis, while the packed form reads
 * the compact copy made by pack_cells and sums per-axis terms prepared by plan_packed. Where both
 * accept the input they give the same number. The functions that return bool only decline, without
 * saying why; fill_band_index returns a Status, and its axis-by-axis pass settles which error is
 * reported.
 */
#include "band_index.hpp"

#include <algorithm>
#include <type_traits>

#include "../util/alloc.hpp"

namespace quorvel::banding {

// Position 0 has band 0 to itself and band 1 begins at position 1, so a cut only matters from
// position 2 up. With six positions and cuts {3,5}, positions 0 to 5 get labels 0,1,1,2,2,3 and
// the count is 4. A k past the end takes all the cuts.
Result<std::pair<std::vector<std::uint32_t>, std::size_t>> labels(std::span<const std::uint32_t> cuts,
                                                                  std::uint64_t k,
                                                                  std::span<const std::uint32_t> positions) {
    const std::size_t n_pos = positions.size();
    const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(k, cuts.size()));
    // Cuts at each position, then the label of each position by a running count.
    std::vector<std::uint32_t> at(n_pos + 1, 0);
    // Cuts at 0 or 1 would split nothing new, and a cut at n_pos or beyond has no position to
    // start a band at. A repeated cut counts twice: {3,3} lifts the label from 1 to 3 there, and
    // the returned count includes the unused label 2.
    for (std::size_t i = 0; i < taken; ++i)
        if (cuts[i] >= 2 && cuts[i] < n_pos) ++at[cuts[i]];
    std::vector<std::uint32_t> label_of(n_pos, 0);
    std::uint32_t running = 0;
    for (std::size_t p = 1; p < n_pos; ++p) {
        running += at[p];
        label_of[p] = 1 + running;
    }
    std::vector<std::uint32_t> map(n_pos);
    for (std::size_t m = 0; m < n_pos; ++m) {
        if (positions[m] >= n_pos) return err_index("label position");
        map[m] = label_of[positions[m]];
    }
    // Two positions already make bands 0 and 1, and each counted cut adds one. With one position
    // or none there is nothing to split.
    const std::size_t count = n_pos < 2 ? 1 : 2 + static_cast<std::size_t>(running);
    return std::pair{std::move(map), count};
}

namespace {

// Axis by axis over the rows: the reference form, whose first failing axis
// names the error.
Status fill_by_axis(std::span<const std::size_t> raw, std::span<const std::vector<std::uint32_t>> band_of,
                    std::span<const std::size_t> bands, std::span<const std::vector<std::uint32_t>> columns,
                    std::size_t n, std::span<std::size_t> out) {
    std::fill(out.begin(), out.end(), std::size_t{0});
    const std::size_t axes = std::min({raw.size(), band_of.size(), bands.size()});
    for (std::size_t k = 0; k < axes; ++k) {
        if (raw[k] >= columns.size() || columns[raw[k]].size() < n) return err_index("row cell");
        const auto& col = columns[raw[k]];
        const auto& map = band_of[k];
        const std::size_t nb = bands[k];
        for (std::size_t r = 0; r < n; ++r) {
            const std::uint32_t c = col[r];
            if (c >= map.size()) return err_index("band label");
            // Horner's rule with the first axis most significant: for bands {3,4} and labels 2
            // then 1, out goes 0, 2, 2 * 4 + 1 = 9. It relies on out starting at zero.
            out[r] = out[r] * nb + map[c];
        }
    }
    return {};
}

// The same into cells of any width: the whole index at full width first
// where the cells are narrower, then each row's index narrowed. The largest
// index at full width goes to `largest`.
template <class T, class A>
Status fill_by_axis(std::span<const std::size_t> raw, std::span<const std::vector<std::uint32_t>> band_of,
                    std::span<const std::size_t> bands, std::span<const std::vector<std::uint32_t>> columns,
                    std::size_t n, std::vector<T, A>& out, std::size_t& largest) {
    std::vector<std::size_t> wide;
    std::span<std::size_t> full;
    if constexpr (std::is_same_v<T, std::size_t>) {
        full = std::span<std::size_t>(out.data(), n);
    } else {
        QM_TRY(try_resize(wide, n, "band index"));
        full = std::span<std::size_t>(wide);
    }
    // Narrowing waits until all axes are in, as the largest index can't be recovered from cells
    // that kept only their low bits.
    QM_TRY(fill_by_axis(raw, band_of, bands, columns, n, full));
    largest = 0;
    for (std::size_t r = 0; r < n; ++r) {
        largest = std::max(largest, full[r]);
        if constexpr (!std::is_same_v<T, std::size_t>) out[r] = static_cast<T>(full[r]);
    }
    return {};
}

// The switches on the axis count take their default branch for exactly 8 axes. Raising kAxes needs
// a new case in each, or nine axes would be indexed by their first eight.
constexpr std::size_t kFusedAxes = PackedPlan::kAxes;

}  // namespace

// Each row's index is built in a register from all its axes at once; any
// bad input falls back to the axis-by-axis form, which reports it.
template <class T, class A>
Status fill_band_index(std::span<const std::size_t> raw, std::span<const std::vector<std::uint32_t>> band_of,
                       std::span<const std::size_t> bands, std::span<const std::vector<std::uint32_t>> columns,
                       std::size_t n, std::vector<T, A>& out, std::size_t* largest) {
    QM_TRY(try_resize(out, n, "band index"));
    std::size_t most = 0;
    const std::size_t axes = std::min({raw.size(), band_of.size(), bands.size()});
    bool fused = axes <= kFusedAxes;
    const std::uint32_t* col[kFusedAxes] = {};
    const std::uint32_t* map[kFusedAxes] = {};
    std::size_t map_size[kFusedAxes] = {}, nb[kFusedAxes] = {};
    for (std::size_t k = 0; fused && k < axes; ++k) {
        fused = raw[k] < columns.size() && columns[raw[k]].size() >= n;
        if (!fused) break;
        col[k] = columns[raw[k]].data();
        map[k] = band_of[k].data();
        map_size[k] = band_of[k].size();
        nb[k] = bands[k];
    }
    // Builds out again from zero, so nothing a failed fused pass left there survives a success. On
    // an error it returns before writing largest.
    auto by_axis = [&]() -> Status {
        QM_TRY(fill_by_axis(raw, band_of, bands, columns, n, out, most));
        if (largest) *largest = most;
        return {};
    };
    if (!fused) return by_axis();
    T* dst = out.data();
    // The axis count as a constant, so that the loop over axes unrolls; the
    // largest index only when asked for.
    auto rows = [&]<std::size_t A_, bool kLargest>() {
        // A bad cell sets a flag and contributes 0, so the map is not read past its end and the
        // row loop needs no early exit. The indices built this way are discarded once the flag is
        // seen.
        bool bad = false;
        for (std::size_t r = 0; r < n; ++r) {
            std::size_t idx = 0;
            for (std::size_t k = 0; k < A_; ++k) {
                const std::uint32_t c = col[k][r];
                bad |= c >= map_size[k];
                idx = idx * nb[k] + (c < map_size[k] ? map[k][c] : 0u);
            }
            if constexpr (kLargest) most = std::max(most, idx);
            dst[r] = static_cast<T>(idx);
        }
        return bad;
    };
    auto rows_of = [&]<std::size_t A_>() {
        return largest ? rows.template operator()<A_, true>() : rows.template operator()<A_, false>();
    };
    bool bad = false;
    switch (axes) {
        case 0: std::fill(out.begin(), out.end(), T{0}); break;
        case 1: bad = rows_of.template operator()<1>(); break;
        case 2: bad = rows_of.template operator()<2>(); break;
        case 3: bad = rows_of.template operator()<3>(); break;
        case 4: bad = rows_of.template operator()<4>(); break;
        case 5: bad = rows_of.template operator()<5>(); break;
        case 6: bad = rows_of.template operator()<6>(); break;
        case 7: bad = rows_of.template operator()<7>(); break;
        default: bad = rows_of.template operator()<8>(); break;
    }
    if (bad) return by_axis();
    if (largest) *largest = most;
    return {};
}

// The template's body is in this source file, so other sources can link only to the cell types
// instantiated here. A new cell type needs its own instantiation.
template Status fill_band_index(std::span<const std::size_t>, std::span<const std::vector<std::uint32_t>>,
                                std::span<const std::size_t>, std::span<const std::vector<std::uint32_t>>,
                                std::size_t, std::vector<std::size_t>&, std::size_t*);
template Status fill_band_index(std::span<const std::size_t>, std::span<const std::vector<std::uint32_t>>,
                                std::span<const std::size_t>, std::span<const std::vector<std::uint32_t>>,
                                std::size_t, RawVector<std::uint32_t>&, std::size_t*);
template Status fill_band_index(std::span<const std::size_t>, std::span<const std::vector<std::uint32_t>>,
                                std::span<const std::size_t>, std::span<const std::vector<std::uint32_t>>,
                                std::size_t, RawVector<std::uint16_t>&, std::size_t*);

// Row numbers come from the caller in any order and may repeat, so each is checked, unlike the 0
// to n run of fill_band_index. More than eight axes or an unknown column is refused before out is
// written; a bad row or cell is reported only after the whole list has run.
bool fill_band_index_rows(std::span<const std::size_t> raw, std::span<const std::vector<std::uint32_t>> band_of,
                          std::span<const std::size_t> bands, std::span<const std::vector<std::uint32_t>> columns,
                          std::span<const std::uint32_t> rows, std::size_t* out) {
    const std::size_t axes = std::min({raw.size(), band_of.size(), bands.size()});
    if (axes > kFusedAxes) return false;
    const std::uint32_t* col[kFusedAxes] = {};
    const std::uint32_t* map[kFusedAxes] = {};
    std::size_t map_size[kFusedAxes] = {}, nb[kFusedAxes] = {}, col_size[kFusedAxes] = {};
    for (std::size_t k = 0; k < axes; ++k) {
        if (raw[k] >= columns.size()) return false;
        col[k] = columns[raw[k]].data();
        col_size[k] = columns[raw[k]].size();
        map[k] = band_of[k].data();
        map_size[k] = band_of[k].size();
        nb[k] = bands[k];
    }
    auto fill = [&]<std::size_t A>() {
        bool bad = false;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::uint32_t r = rows[i];
            std::size_t idx = 0;
            for (std::size_t k = 0; k < A; ++k) {
                // Columns may differ in length, so the row is tested against each axis's own. A
                // row past the end is read as cell 0, which still goes through the size test
                // because an empty map has no entry 0.
                const bool in_col = r < col_size[k];
                const std::uint32_t c = in_col ? col[k][r] : 0u;
                bad |= !in_col || c >= map_size[k];
                idx = idx * nb[k] + (c < map_size[k] ? map[k][c] : 0u);
            }
            out[i] = idx;
        }
        return !bad;
    };
    switch (axes) {
        // Without axes no column bounds the row numbers, so they go unchecked and each gets cell
        // 0.
        case 0: std::fill(out, out + rows.size(), std::size_t{0}); return true;
        case 1: return fill.template operator()<1>();
        case 2: return fill.template operator()<2>();
        case 3: return fill.template operator()<3>();
        case 4: return fill.template operator()<4>();
        case 5: return fill.template operator()<5>();
        case 6: return fill.template operator()<6>();
        case 7: return fill.template operator()<7>();
        default: return fill.template operator()<8>();
    }
}

namespace {

// Rows [0, n) of S columns, every one packed, row by row into dst.
template <std::size_t S, typename T>
void copy_rows(const std::uint32_t* const* col, std::size_t n, T* dst) {
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t k = 0; k < S; ++k) dst[r * S + k] = static_cast<T>(col[k][r]);
}

// copy_rows with the column count fixed, so that a row's entries are
// written side by side in one pass; false for more than eight columns.
template <typename T>
bool copy_all_rows(std::span<const std::vector<std::uint32_t>* const> columns, std::size_t n, T* dst) {
    std::array<const std::uint32_t*, 8> col{};
    // Column lengths are not checked here: pack_cells calls this only when each column has passed
    // its own length test. Zero columns also return false, and the general loop then has nothing
    // to copy.
    if (columns.size() > col.size()) return false;
    for (std::size_t f = 0; f < columns.size(); ++f) col[f] = columns[f]->data();
    switch (columns.size()) {
        case 1: copy_rows<1>(col.data(), n, dst); return true;
        case 2: copy_rows<2>(col.data(), n, dst); return true;
        case 3: copy_rows<3>(col.data(), n, dst); return true;
        case 4: copy_rows<4>(col.data(), n, dst); return true;
        case 5: copy_rows<5>(col.data(), n, dst); return true;
        case 6: copy_rows<6>(col.data(), n, dst); return true;
        case 7: copy_rows<7>(col.data(), n, dst); return true;
        case 8: copy_rows<8>(col.data(), n, dst); return true;
        default: return false;
    }
}

}  // namespace

// The first pass decides which columns fit and how wide an entry must be, the second copies. One
// width serves the whole copy, so a single packed column reaching cell 256 puts all of them in two
// bytes.
Result<PackedCells> pack_cells(std::span<const std::vector<std::uint32_t>* const> columns, std::size_t n) {
    PackedCells pc;
    pc.rows = n;
    pc.stride = columns.size();
    pc.packed.assign(columns.size(), 0);
    pc.top.assign(columns.size(), 0);
    std::uint32_t largest = 0;
    for (std::size_t f = 0; f < columns.size(); ++f) {
        const auto& column = *columns[f];
        if (column.size() < n) continue;
        std::uint32_t top = 0;
        for (std::size_t r = 0; r < n; ++r) top = std::max(top, column[r] + 1);
        // top is one past the largest cell, so 0x10000 still admits cell 65535, the last that fits
        // 16 bits.
        if (top > 0x10000u) continue;
        pc.packed[f] = 1;
        pc.top[f] = top;
        largest = std::max(largest, top);
    }
    // A largest top of 256 means cell 255, which fits one byte; 257 needs two. With no column
    // packed, largest is 0 and the width is 1.
    pc.width = largest <= 0x100u ? 1 : 2;
    const std::size_t entries = n * pc.stride;
    const bool all_packed = std::all_of(pc.packed.begin(), pc.packed.end(), [](std::uint8_t p) { return p != 0; });
    auto copy = [&](auto& dst) -> Status {
        QM_TRY(try_resize(dst, entries, "packed cells"));
        if (all_packed && copy_all_rows(columns, n, dst.data())) return {};
        for (std::size_t f = 0; f < columns.size(); ++f) {
            if (!pc.packed[f]) continue;
            const std::uint32_t* col = columns[f]->data();
            for (std::size_t r = 0; r < n; ++r)
                dst[r * pc.stride + f] = static_cast<std::remove_reference_t<decltype(dst[0])>>(col[r]);
        }
        return {};
    };
    if (pc.width == 1) {
        QM_TRY(copy(pc.narrow));
    } else {
        QM_TRY(copy(pc.wide));
    }
    return pc;
}

Result<PackedCells> pack_cells(std::span<const std::vector<std::uint32_t>> columns, std::size_t n) {
    std::vector<const std::vector<std::uint32_t>*> at;
    QM_TRY(try_resize(at, columns.size(), "packed cells"));
    for (std::size_t f = 0; f < columns.size(); ++f) at[f] = &columns[f];
    return pack_cells(std::span<const std::vector<std::uint32_t>* const>(at), n);
}

// Writes the index as a sum of one term per axis. For bands {3,4}, axis 0 gets label * 4 and axis
// 1 label * 1, so labels (2,1) give 8 + 1 = 9, as in the column form. The plan points into cells
// and tables: both must outlive it unchanged, and a second plan on the same tables overwrites the
// first one's terms.
bool plan_packed(const PackedCells& cells, std::span<const std::size_t> raw,
                 std::span<const std::vector<std::uint32_t>> band_of, std::span<const std::size_t> bands,
                 std::vector<std::size_t>& tables, PackedPlan& plan) {
    const std::size_t axes = std::min({raw.size(), band_of.size(), bands.size()});
    if (axes > PackedPlan::kAxes || cells.width == 0) return false;
    std::size_t total = 0;
    for (std::size_t k = 0; k < axes; ++k) {
        // This test per axis replaces a map check per row: when top is within the map's size, each
        // packed cell below top has a label.
        if (raw[k] >= cells.stride || !cells.packed[raw[k]] || cells.top[raw[k]] > band_of[k].size()) return false;
        total += cells.top[raw[k]];
    }
    // Grown before any pointer into it is taken, because a resize may move the storage. It is not
    // shrunk, so passing the same vector again can save an allocation. A failed allocation counts
    // as a refusal.
    if (tables.size() < total && !try_resize(tables, total, "band terms")) return false;
    plan.cells = &cells;
    plan.axes = axes;
    // Goes from the last axis back, since an axis needs the product of the band counts after it.
    // at steps down from total, which leaves the term tables in axis order.
    std::size_t after = 1, at = total;
    for (std::size_t k = axes; k-- > 0;) {
        const std::size_t top = cells.top[raw[k]];
        at -= top;
        std::size_t* t = tables.data() + at;
        const std::uint32_t* map = band_of[k].data();
        for (std::size_t c = 0; c < top; ++c) t[c] = std::size_t{map[c]} * after;
        plan.term[k] = t;
        plan.column[k] = raw[k];
        after *= bands[k];
    }
    return true;
}

bool fill_band_index_packed_rows(const PackedCells& cells, std::span<const std::size_t> raw,
                                 std::span<const std::vector<std::uint32_t>> band_of,
                                 std::span<const std::size_t> bands, std::span<const std::uint32_t> rows,
                                 std::vector<std::size_t>& tables, std::size_t* out) {
    PackedPlan plan;
    // Row 0 must exist to be read in place of a bad row, so an empty set is refused as soon as any
    // row is asked for.
    if (cells.rows == 0 && !rows.empty()) return false;
    if (!plan_packed(cells, raw, band_of, bands, tables, plan)) return false;
    // A row past the set reads row 0 and fails the call.
    bool bad = false;
    const std::size_t limit = cells.rows;
    with_row_index(plan, [&](const auto index) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::size_t r = rows[i];
            bad |= r >= limit;
            out[i] = index(r < limit ? r : 0);
        }
    });
    return !bad;
}

// out must hold cells.rows entries, the row count fixed when the cells were packed. Rows need no
// test, as r stays below that count.
bool fill_band_index_packed_all(const PackedCells& cells, std::span<const std::size_t> raw,
                                std::span<const std::vector<std::uint32_t>> band_of,
                                std::span<const std::size_t> bands, std::vector<std::size_t>& tables,
                                std::size_t* out) {
    PackedPlan plan;
    if (!plan_packed(cells, raw, band_of, bands, tables, plan)) return false;
    with_row_index(plan, [&](const auto index) {
        for (std::size_t r = 0; r < cells.rows; ++r) out[r] = index(r);
    });
    return true;
}

Result<std::vector<std::size_t>> flat_band_index(std::span<const std::size_t> raw,
                                                 std::span<const std::vector<std::uint32_t>> band_of,
                                                 std::span<const std::size_t> bands,
                                                 std::span<const std::vector<std::uint32_t>> columns, std::size_t n) {
    std::vector<std::size_t> index;
    QM_TRY(fill_band_index(raw, band_of, bands, columns, n, index));
    return index;
}

}  // namespace quorvel::banding

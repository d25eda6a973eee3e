/*
 * Sorts the admitted rows into positions along one feature, then sums each table's rows per
 * position and per combination of cells on its remaining axes. bucket_rows runs first, and its
 * Buckets can serve several add_table_groups calls for the same feature. For each table,
 * other_axes fixes the axes and their counts, and rows are read through a GroupReader when its
 * length checks pass, or through master_groups, which checks every access. Both number rows alike,
 * with pseudo rows after the selection rows. DenseAcc is shared scratch that each finished
 * position hands back zeroed, so later positions and tables can reuse it.
 */
#include "cut_groups.hpp"

#include <algorithm>
#include <utility>

namespace quorvel::banding::cut_detail {

// A counting sort by position. It is stable, so within a position selection rows come in ascending
// order and pseudo rows follow; later floating-point sums add in that order. For k of 0 or 1 only
// selection rows of that half enter, while a larger k takes them all without reading the halves;
// pseudo rows enter for every k.
Result<Buckets> bucket_rows(const CutInputs& in, std::size_t k, std::size_t raw, std::size_t c) {
    const RowSet& sel = *in.selection;
    const RowSet& ps = *in.pseudo;
    const auto& order = (*in.axis_order)[raw];
    const std::size_t n_sel = sel.n_rows(), n_ps = ps.n_rows();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;  // (row number, position)
    rows.reserve(n_sel + n_ps);
    auto add = [&](const RowSet& set, std::size_t r, std::size_t number) -> Status {
        if (raw >= set.cells.size() || r >= set.cells[raw].size()) return err_index("row cell");
        const std::uint32_t cell = set.cells[raw][r];
        if (cell >= order.size()) return err_index("master position");
        const std::uint32_t pos = order[cell];
        // Position 0 takes no part in the cuts, so its rows are dropped here without an error and
        // bucket 0 stays empty.
        if (pos == 0) return {};
        if (number > UINT32_MAX) return err_index("master row");
        if (pos >= c) return err_index("master bucket");
        rows.emplace_back(static_cast<std::uint32_t>(number), pos);
        return {};
    };
    for (std::size_t r = 0; r < n_sel; ++r) {
        if (k < 2) {
            QM_TRY_ASSIGN(const std::uint8_t h, ix(*in.half, r, "half"));
            if (h != k) continue;
        }
        QM_TRY(add(sel, r, r));
    }
    for (std::size_t j = 0; j < n_ps; ++j) QM_TRY(add(ps, j, n_sel + j));
    Buckets b;
    // Counts go one slot up so that the running sum turns them into offsets. With c = 4 and rows
    // at positions 1, 3, 1, the counts 0,0,2,0,1 become 0,0,2,2,3: position 1 owns entries 0 to 1
    // and position 3 owns entry 2.
    b.start.assign(c + 1, 0);
    for (const auto& [row, pos] : rows) ++b.start[pos + 1];
    for (std::size_t p = 0; p < c; ++p) b.start[p + 1] += b.start[p];
    // A separate write cursor per position, because start must keep the offsets that readers use.
    std::vector<std::uint32_t> fill(b.start.begin(), b.start.end() - 1);
    b.rows.resize(rows.size());
    for (const auto& [row, pos] : rows) {
        if (fill[pos] >= b.rows.size()) return err_index("master order");
        b.rows[fill[pos]++] = row;
    }
    return b;
}

// Only the first axis holding raw is left out. A table on features 5, 2, 5 banded on 5 keeps 2 and
// 5, so the repeated feature still separates groups.
OtherAxes other_axes(const Inter& in, std::size_t raw) {
    OtherAxes o;
    bool skipped = false;
    for (std::size_t k = 0; k < in.raw.size(); ++k) {
        if (in.raw[k] == raw && !skipped) {
            skipped = true;
            continue;
        }
        o.raw.push_back(in.raw[k]);
        o.cells.push_back(k < in.cells.size() ? in.cells[k] : 1);
    }
    o.product = count_product(o.cells);
    return o;
}

// The code is a mixed-radix number with the last axis varying fastest. With counts 3 and 4, cells
// 2 and 1 give 2 * 4 + 1 = 9, and the largest code is 11. Cells are not compared with their counts
// here, so callers that index by code must check its range.
Result<RowGroup> master_groups(const CutInputs& in, const OtherAxes& o, std::size_t t, std::uint32_t number, double pw) {
    const std::size_t n_sel = in.selection->n_rows();
    const bool pseudo = number >= n_sel;
    const RowSet& set = pseudo ? *in.pseudo : *in.selection;
    const std::size_t r = pseudo ? number - n_sel : number;
    std::uint64_t code = 0;
    for (std::size_t j = 0; j < o.raw.size(); ++j) {
        if (o.raw[j] >= set.cells.size() || r >= set.cells[o.raw[j]].size()) return err_index("row cell");
        code = code * o.cells[j] + set.cells[o.raw[j]][r];
    }
    if (pseudo) {
        if (t >= in.pseudo_values->size() || r >= (*in.pseudo_values)[t].size()) return err_index("pseudo value");
        return RowGroup{code, pw, static_cast<double>((*in.pseudo_values)[t][r])};
    }
    QM_TRY_ASSIGN(const double w, ix(set.w, r, "selection weight"));
    if (t >= in.selection_values->size() || r >= (*in.selection_values)[t].size()) return err_index("selection value");
    return RowGroup{code, w, static_cast<double>((*in.selection_values)[t][r])};
}

// Checks list lengths once so that the reader can skip them per row; cell values stay unchecked.
// The reader borrows pointers into the inputs, which must outlive it and not be resized meanwhile.
std::optional<GroupReader> group_reader(const CutInputs& in, const OtherAxes& o, std::size_t t, double pw) {
    const RowSet& sel = *in.selection;
    const RowSet& ps = *in.pseudo;
    GroupReader g;
    g.n_sel = sel.n_rows();
    const std::size_t n_ps = ps.n_rows();
    for (std::size_t j = 0; j < o.raw.size(); ++j) {
        const std::size_t raw = o.raw[j];
        if (raw >= sel.cells.size() || sel.cells[raw].size() < g.n_sel) return std::nullopt;
        if (raw >= ps.cells.size() || ps.cells[raw].size() < n_ps) return std::nullopt;
        g.sel_cols.push_back(sel.cells[raw].data());
        g.ps_cols.push_back(ps.cells[raw].data());
        g.cells.push_back(o.cells[j]);
    }
    if (t >= in.selection_values->size() || (*in.selection_values)[t].size() < g.n_sel) return std::nullopt;
    if (t >= in.pseudo_values->size() || (*in.pseudo_values)[t].size() < n_ps) return std::nullopt;
    if (sel.w.size() < g.n_sel) return std::nullopt;
    g.sel_w = sel.w.data();
    g.sel_v = (*in.selection_values)[t].data();
    g.ps_v = (*in.pseudo_values)[t].data();
    g.pw = pw;
    return g;
}

namespace {

constexpr std::uint64_t kDenseCodes = std::uint64_t{1} << 20;

}  // namespace

Status add_table_groups(const CutInputs& in, std::size_t t, std::size_t raw, const Buckets& b, double pw,
                        GroupRuns& groups, DenseAcc& acc) {
    const Inter& inter = (*in.inters)[t];
    const OtherAxes o = other_axes(inter, raw);
    const bool dense = o.product <= kDenseCodes;
    // The arrays only grow, and new entries start at zero. A smaller table after a larger one uses
    // just the front part.
    if (dense && acc.w.size() < o.product) {
        acc.w.resize(o.product, 0.0);
        acc.s.resize(o.product, 0.0);
        acc.touched_flag.resize(o.product, 0);
    }
    std::vector<RowGroup> sorted;
    const std::optional<GroupReader> reader = group_reader(in, o, t, pw);
    // start has c + 1 entries, so this visits positions 1 to c - 1.
    for (std::size_t p = 1; p + 1 < b.start.size(); ++p) {
        const std::uint32_t lo = b.start[p], end = b.start[p + 1];
        if (lo == end) continue;
        auto& out = groups;
        const std::size_t begin = out.size;
        // Dense codes: sums per touched code, emitted in code order.
        const auto add = [&](const RowGroup& g) {
            if (!acc.touched_flag[g.code]) {
                acc.touched_flag[g.code] = 1;
                acc.touched.push_back(g.code);
            }
            acc.w[g.code] += g.w;
            acc.s[g.code] += g.w * g.v;
        };
        const auto flush = [&] {
            // Codes were listed in order of first touch; sorting makes the groups ascend by code,
            // as the merge's walk over two lists expects. Clearing only the listed codes spares a
            // sweep over the whole array.
            std::sort(acc.touched.begin(), acc.touched.end());
            for (std::uint64_t code : acc.touched) {
                out.push_back(RunGroup{code, acc.w[code], acc.s[code]});
                acc.w[code] = 0.0;
                acc.s[code] = 0.0;
                acc.touched_flag[code] = 0;
            }
            acc.touched.clear();
        };
        if (dense && reader && o.product <= acc.w.size()) {
            // Codes stay below the product of the other axes' cell counts
            // only when every cell does; a row past it takes the checked form.
            for (std::uint32_t i = lo; i < end; ++i) {
                RowGroup g = (*reader)(b.rows[i]);
                if (g.code >= o.product) {
                    QM_TRY_ASSIGN(g, master_groups(in, o, t, b.rows[i], pw));
                    if (g.code >= acc.w.size()) return err_index("cross cell");
                }
                add(g);
            }
            flush();
        } else if (dense) {
            for (std::uint32_t i = lo; i < end; ++i) {
                QM_TRY_ASSIGN(RowGroup g, master_groups(in, o, t, b.rows[i], pw));
                if (g.code >= acc.w.size()) return err_index("cross cell");
                add(g);
            }
            flush();
        } else {
            sorted.clear();
            for (std::uint32_t i = lo; i < end; ++i) {
                QM_TRY_ASSIGN(RowGroup g, master_groups(in, o, t, b.rows[i], pw));
                sorted.push_back(g);
            }
            // Stability keeps rows of equal code in bucket order, so their sums add up in the same
            // sequence as in the dense form.
            std::stable_sort(sorted.begin(), sorted.end(), [](const RowGroup& a, const RowGroup& c) { return a.code < c.code; });
            for (std::size_t i = 0; i < sorted.size();) {
                RunGroup g{sorted[i].code, 0.0, 0.0};
                std::size_t j = i;
                for (; j < sorted.size() && sorted[j].code == sorted[i].code; ++j) {
                    g.w += sorted[j].w;
                    g.s += sorted[j].w * sorted[j].v;
                }
                out.push_back(g);
                i = j;
            }
        }
        groups.close(p, t, begin);
    }
    return {};
}

}  // namespace quorvel::banding::cut_detail

#include "cuts.hpp"

#include <algorithm>
#include <optional>
#include <array>

#include "../util/parallel.hpp"

namespace quorvel::banding {

namespace {

double pair_cost(const Group& a, const Group& b) {
    if (!(a.w > 0.0) || !(b.w > 0.0)) return 0.0;
    return a.s * a.s / a.w + b.s * b.s / b.w - (a.s + b.s) * (a.s + b.s) / (a.w + b.w);
}

std::vector<Group> merged(const std::vector<Group>& a, const std::vector<Group>& b) {
    std::vector<Group> out;
    out.reserve(a.size() + b.size());
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        if (j == b.size() || (i < a.size() && a[i].key < b[j].key)) {
            out.push_back(a[i++]);
        } else if (i == a.size() || b[j].key < a[i].key) {
            out.push_back(b[j++]);
        } else {
            out.push_back(Group{a[i].key, a[i].w + b[j].w, a[i].s + b[j].s});
            ++i;
            ++j;
        }
    }
    return out;
}

// The rows admitted by filter k with their positions (selection rows first,
// then pseudo rows numbered after them), bucketed by position.
struct Buckets {
    std::vector<std::uint32_t> start;  // per position, offset into rows (c + 1 entries)
    std::vector<std::uint32_t> rows;
};

Result<Buckets> bucket_rows(const CutInputs& in, std::size_t k, std::size_t raw, std::size_t c) {
    const RowSet& sel = *in.selection;
    const RowSet& ps = *in.pseudo;
    const auto& order = (*in.axis_order)[raw];
    const std::size_t n_sel = sel.n_rows(), n_ps = ps.n_rows();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;  // (row number, position)
    auto add = [&](const RowSet& set, std::size_t r, std::size_t number) -> Status {
        if (raw >= set.cells.size() || r >= set.cells[raw].size()) return err_index("row cell");
        const std::uint32_t cell = set.cells[raw][r];
        if (cell >= order.size()) return err_index("master position");
        const std::uint32_t pos = order[cell];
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
    b.start.assign(c + 1, 0);
    for (const auto& [row, pos] : rows) ++b.start[pos + 1];
    for (std::size_t p = 0; p < c; ++p) b.start[p + 1] += b.start[p];
    std::vector<std::uint32_t> fill(b.start.begin(), b.start.end() - 1);
    b.rows.resize(rows.size());
    for (const auto& [row, pos] : rows) {
        if (fill[pos] >= b.rows.size()) return err_index("master order");
        b.rows[fill[pos]++] = row;
    }
    return b;
}

struct OtherAxes {
    std::vector<std::size_t> raw, cells;
    std::uint64_t product = 1;
};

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

// (local code, weight, value) of one row of one table.
struct RowGroup {
    std::uint64_t code;
    double w, v;
};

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

// master_groups without a status per row, for a table whose row inputs
// have been checked once: every column and value list is long enough.
struct GroupReader {
    std::size_t n_sel = 0;
    std::vector<const std::uint32_t*> sel_cols, ps_cols;
    std::vector<std::uint64_t> cells;
    const double* sel_w = nullptr;
    const float* sel_v = nullptr;
    const float* ps_v = nullptr;
    double pw = 0.0;

    RowGroup operator()(std::uint32_t number) const {
        const bool pseudo = number >= n_sel;
        const std::size_t r = pseudo ? number - n_sel : number;
        const auto& cols = pseudo ? ps_cols : sel_cols;
        std::uint64_t code = 0;
        for (std::size_t j = 0; j < cols.size(); ++j) code = code * cells[j] + cols[j][r];
        if (pseudo) return RowGroup{code, pw, static_cast<double>(ps_v[r])};
        return RowGroup{code, sel_w[r], static_cast<double>(sel_v[r])};
    }
};

// The reader of table t, or nothing when some input is short (the checked
// form then names the fault).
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

constexpr std::uint64_t kDenseCodes = std::uint64_t{1} << 20;

// Scratch of the dense accumulation, reused over positions and tables.
struct DenseAcc {
    std::vector<double> w, s;
    std::vector<std::uint8_t> touched_flag;
    std::vector<std::uint64_t> touched;
};

Status add_table_groups(const CutInputs& in, std::size_t t, std::size_t raw, const Buckets& b, double pw,
                        std::vector<std::vector<Group>>& groups, DenseAcc& acc) {
    const Inter& inter = (*in.inters)[t];
    const OtherAxes o = other_axes(inter, raw);
    const unsigned __int128 hi = static_cast<unsigned __int128>(t) << 64;
    const bool dense = o.product <= kDenseCodes;
    if (dense && acc.w.size() < o.product) {
        acc.w.resize(o.product, 0.0);
        acc.s.resize(o.product, 0.0);
        acc.touched_flag.resize(o.product, 0);
    }
    std::vector<RowGroup> sorted;
    const std::optional<GroupReader> reader = group_reader(in, o, t, pw);
    for (std::size_t p = 1; p + 1 < b.start.size(); ++p) {
        const std::uint32_t lo = b.start[p], end = b.start[p + 1];
        if (lo == end) continue;
        auto& out = groups[p];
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
            std::sort(acc.touched.begin(), acc.touched.end());
            for (std::uint64_t code : acc.touched) {
                out.push_back(Group{hi | code, acc.w[code], acc.s[code]});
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
            std::stable_sort(sorted.begin(), sorted.end(), [](const RowGroup& a, const RowGroup& c) { return a.code < c.code; });
            for (std::size_t i = 0; i < sorted.size();) {
                Group g{hi | sorted[i].code, 0.0, 0.0};
                std::size_t j = i;
                for (; j < sorted.size() && sorted[j].code == sorted[i].code; ++j) {
                    g.w += sorted[j].w;
                    g.s += sorted[j].w * sorted[j].v;
                }
                out.push_back(g);
                i = j;
            }
        }
    }
    return {};
}


// The three filters' accumulation side by side: per code, a weight and a
// value sum per filter and a bit per filter that touched it.
struct FilterAcc {
    std::vector<double> w, s;                // 3 per code
    std::vector<std::uint8_t> touched;       // per code
    std::vector<std::uint64_t> codes;        // codes touched by any filter
};

// Past this many codes a table's groups are built filter by filter.
constexpr std::uint64_t kFusedCodes = std::uint64_t{1} << 18;

using PositionGroups = std::vector<std::vector<Group>>;

// add_table_groups for the three filters at once over the rows of filter 2
// (all rows), each row's code found once: a selection row adds to filter 2
// and to its half's filter, a pseudo row to all three at their weights. Each
// filter still sees its rows in bucket order and emits its codes ascending.
// False, with nothing added, when the table needs the form per filter.
bool add_table_groups_fused(const CutInputs& in, std::size_t t, std::size_t raw, const Buckets& b,
                            const std::array<double, 3>& pw, std::span<const std::uint32_t> top,
                            std::array<PositionGroups, 3>& groups, FilterAcc& acc) {
    const Inter& inter = (*in.inters)[t];
    const OtherAxes o = other_axes(inter, raw);
    if (o.product > kFusedCodes) return false;
    // Every code stays below the product when every cell is below its count.
    for (std::size_t j = 0; j < o.raw.size(); ++j)
        if (o.raw[j] >= top.size() || top[o.raw[j]] > o.cells[j]) return false;
    const std::optional<GroupReader> reader = group_reader(in, o, t, 0.0);
    if (!reader) return false;
    if (acc.touched.size() < o.product) {
        acc.w.resize(3 * o.product, 0.0);
        acc.s.resize(3 * o.product, 0.0);
        acc.touched.resize(o.product, 0);
    }
    const unsigned __int128 hi = static_cast<unsigned __int128>(t) << 64;
    const std::size_t n_sel = reader->n_sel;
    const std::uint8_t* halves = in.half->data();
    double* w = acc.w.data();
    double* sum = acc.s.data();
    std::uint8_t* touched = acc.touched.data();
    auto add = [&](std::uint64_t code, std::size_t k, double wk, double v) {
        touched[code] |= static_cast<std::uint8_t>(1u << k);
        w[3 * code + k] += wk;
        sum[3 * code + k] += wk * v;
    };
    for (std::size_t p = 1; p + 1 < b.start.size(); ++p) {
        const std::uint32_t lo = b.start[p], end = b.start[p + 1];
        if (lo == end) continue;
        for (std::uint32_t i = lo; i < end; ++i) {
            const std::uint32_t number = b.rows[i];
            const RowGroup g = (*reader)(number);
            if (!touched[g.code]) acc.codes.push_back(g.code);
            if (number >= n_sel) {
                for (std::size_t k = 0; k < 3; ++k) add(g.code, k, pw[k], g.v);
                continue;
            }
            if (halves[number] < 2) add(g.code, halves[number], g.w, g.v);
            add(g.code, 2, g.w, g.v);
        }
        std::sort(acc.codes.begin(), acc.codes.end());
        for (std::uint64_t code : acc.codes) {
            for (std::size_t k = 0; k < 3; ++k) {
                if (!(touched[code] >> k & 1u)) continue;
                groups[k][p].push_back(Group{hi | code, w[3 * code + k], sum[3 * code + k]});
                w[3 * code + k] = 0.0;
                sum[3 * code + k] = 0.0;
            }
            touched[code] = 0;
        }
        acc.codes.clear();
    }
    return true;
}

// The agglomerative merge of one filter's position groups: the boundaries
// in the order they are merged away, reversed (strongest first).
Result<std::vector<std::uint32_t>> merge_order(PositionGroups& groups, std::size_t c) {
    std::vector<std::uint32_t> alive(c - 1);
    for (std::size_t i = 0; i < alive.size(); ++i) alive[i] = static_cast<std::uint32_t>(i + 1);
    std::vector<double> costs(c - 2);
    for (std::size_t i = 0; i + 1 < alive.size(); ++i) costs[i] = merge_cost(groups[alive[i]], groups[alive[i + 1]]);
    std::vector<std::uint32_t> removal;
    removal.reserve(c - 2);
    for (std::size_t step = 0; step + 2 < c; ++step) {
        std::size_t i = 0;
        for (std::size_t j = 1; j < costs.size(); ++j)
            if (costs[j] < costs[i]) i = j;
        QM_TRY_ASSIGN(const std::uint32_t right, ix(alive, i + 1, "alive group"));
        groups[alive[i]] = merged(groups[alive[i]], groups[right]);
        groups[right].clear();
        groups[right].shrink_to_fit();
        removal.push_back(right);
        alive.erase(alive.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        costs.erase(costs.begin() + static_cast<std::ptrdiff_t>(i));
        if (i > 0) costs[i - 1] = merge_cost(groups[alive[i - 1]], groups[alive[i]]);
        if (i + 1 < alive.size()) {
            if (i >= costs.size()) return err_index("merge cost");
            costs[i] = merge_cost(groups[alive[i]], groups[alive[i + 1]]);
        }
    }
    std::reverse(removal.begin(), removal.end());
    return removal;
}

double pseudo_weight_of(const CutInputs& in, std::size_t k) {
    return in.totals[k] * in.pseudo_mass / static_cast<double>(std::max<std::uint64_t>(1, in.pseudo_rows));
}

// The cut lists of one raw feature under the three filters. The groups of
// every table are built for the three at once where the table allows it,
// filter by filter otherwise; the three merges then run side by side.
Result<std::array<std::vector<std::uint32_t>, 3>> cut_lists(const CutInputs& in, std::size_t raw,
                                                             std::span<const std::uint32_t> top) {
    std::array<std::vector<std::uint32_t>, 3> out;
    if (in.half->size() < in.selection->n_rows()) {
        for (std::size_t k = 0; k < 3; ++k) {
            QM_TRY_ASSIGN(out[k], master_cut_list(in, k, raw));
        }
        return out;
    }
    QM_TRY_ASSIGN(const std::size_t c, ix(*in.cells, raw, "cell count"));
    if (raw >= in.axis_order->size()) return err_index("axis order");
    QM_TRY_ASSIGN(const auto* tables, ix_ref(*in.raw_tables, raw, "raw tables"));
    if (c <= 2) return out;
    const std::array<double, 3> pw{pseudo_weight_of(in, 0), pseudo_weight_of(in, 1), pseudo_weight_of(in, 2)};
    std::array<std::optional<Buckets>, 3> buckets;
    QM_TRY_ASSIGN(buckets[2], bucket_rows(in, 2, raw, c));
    std::array<PositionGroups, 3> groups{PositionGroups(c), PositionGroups(c), PositionGroups(c)};
    FilterAcc fused;
    DenseAcc acc;
    for (std::size_t t : *tables) {
        if (add_table_groups_fused(in, t, raw, *buckets[2], pw, top, groups, fused)) continue;
        for (std::size_t k = 0; k < 3; ++k) {
            if (!buckets[k]) {
                QM_TRY_ASSIGN(buckets[k], bucket_rows(in, k, raw, c));
            }
            QM_TRY(add_table_groups(in, t, raw, *buckets[k], pw[k], groups[k], acc));
        }
    }
    QM_TRY(parallel_chunks(3, [&](std::size_t k) -> Status {
        QM_TRY_ASSIGN(out[k], merge_order(groups[k], c));
        return {};
    }));
    return out;
}

// Per raw feature, one more than its largest cell over the selection and
// pseudo rows (0 for a feature no row set holds in full).
std::vector<std::uint32_t> cell_tops(const CutInputs& in) {
    std::vector<std::uint32_t> top(in.cells->size(), 0);
    for (std::size_t r = 0; r < top.size(); ++r) {
        const RowSet* sets[2] = {in.selection, in.pseudo};
        bool full = true;
        std::uint64_t most = 0;
        for (const RowSet* set : sets) {
            if (r >= set->cells.size() || set->cells[r].size() < set->n_rows()) {
                full = false;
                break;
            }
            for (std::size_t i = 0; i < set->n_rows(); ++i) most = std::max<std::uint64_t>(most, set->cells[r][i] + std::uint64_t{1});
        }
        top[r] = full ? static_cast<std::uint32_t>(std::min<std::uint64_t>(most, UINT32_MAX)) : UINT32_MAX;
    }
    return top;
}

}  // namespace

double merge_cost(std::span<const Group> a, std::span<const Group> b) {
    if (a.size() > b.size()) std::swap(a, b);  // a is the shorter
    double cost = 0.0;
    if (a.empty()) return cost;
    if (b.size() <= 16 * a.size()) {
        std::size_t i = 0, j = 0;
        while (i < a.size() && j < b.size()) {
            if (a[i].key < b[j].key) {
                ++i;
            } else if (b[j].key < a[i].key) {
                ++j;
            } else {
                cost += pair_cost(a[i++], b[j++]);
            }
        }
        return cost;
    }
    for (const Group& g : a) {
        auto it = std::lower_bound(b.begin(), b.end(), g.key, [](const Group& x, unsigned __int128 k) { return x.key < k; });
        if (it != b.end() && it->key == g.key) cost += pair_cost(g, *it);
    }
    return cost;
}

Result<std::vector<std::uint32_t>> master_cut_list(const CutInputs& in, std::size_t k, std::size_t raw) {
    if (k > 2) return err_index("cut pass");
    QM_TRY_ASSIGN(const std::size_t c, ix(*in.cells, raw, "cell count"));
    if (raw >= in.axis_order->size()) return err_index("axis order");
    QM_TRY_ASSIGN(const auto* tables, ix_ref(*in.raw_tables, raw, "raw tables"));
    if (c <= 2) return std::vector<std::uint32_t>{};
    QM_TRY_ASSIGN(Buckets b, bucket_rows(in, k, raw, c));
    PositionGroups groups(c);
    DenseAcc acc;
    for (std::size_t t : *tables) QM_TRY(add_table_groups(in, t, raw, b, pseudo_weight_of(in, k), groups, acc));
    return merge_order(groups, c);
}

Result<std::array<CutTable, 3>> master_cuts(const CutInputs& in, std::span<const std::size_t> raw_union) {
    struct Item {
        std::size_t raw, n_tables;
    };
    std::vector<Item> items;
    for (std::size_t raw : raw_union)
        items.push_back({raw, raw < in.raw_tables->size() ? (*in.raw_tables)[raw].size() : 0});
    // Features held by many tables cost most: start them first.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        if (a.n_tables != b.n_tables) return a.n_tables > b.n_tables;
        return a.raw < b.raw;
    });
    const std::vector<std::uint32_t> top = cell_tops(in);
    std::vector<std::array<std::vector<std::uint32_t>, 3>> results(items.size());
    QM_TRY(parallel_chunks(items.size(), [&](std::size_t i) -> Status {
        QM_TRY_ASSIGN(results[i], cut_lists(in, items[i].raw, top));
        return {};
    }));
    std::array<CutTable, 3> out;
    for (auto& t : out) t.resize(in.cells->size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].raw >= in.cells->size()) return err_index("cut pass");
        for (std::size_t k = 0; k < 3; ++k) out[k][items[i].raw] = std::move(results[i][k]);
    }
    return out;
}

}  // namespace quorvel::banding

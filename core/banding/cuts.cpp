#include "cuts.hpp"

#include <algorithm>
#include <optional>
#include <mutex>
#include <utility>
#include <array>
#include <bit>
#include <memory>

#include "../util/cpu.hpp"
#include "../util/parallel.hpp"

namespace quorvel::banding {

namespace {

// A group as the merge keeps it: the key in the narrowest form every key of
// the filter allows (64 bits or whole; a slot is kept by the maps, below,
// rather than beside the sums), and its own term s * s / w
// stored beside its sums (read only when w > 0), so that a shared key's
// cost takes one division instead of three. The stored term is the value
// the division gives when made in place, so every cost keeps its bits.
template <class K>
struct MergeGroup {
    K key;
    double w, s, q;
    // Left uninitialised, so that sizing a list to be written costs nothing.
    MergeGroup() {}
    MergeGroup(K k, double w_, double s_, double q_) : key(k), w(w_), s(s_), q(q_) {}
};

// A group whose key is its slot: the slot is told by the position's map
// (the group's place in its list is the count of set bits below the slot),
// so the list keeps only the sums, a quarter less to read and write.
struct SlotGroup {
    double w, s, q;
    // Left uninitialised, so that sizing a list to be written costs nothing.
    SlotGroup() {}
    SlotGroup(double w_, double s_, double q_) : w(w_), s(s_), q(q_) {}
};

// A group held at its slot in a dense array.
struct DenseCell {
    double w = 0.0, s = 0.0, q = 0.0;
};

double own_term(const Group& g) { return g.s * g.s / g.w; }
template <class K>
double own_term(const MergeGroup<K>& g) {
    return g.q;
}
double own_term(const SlotGroup& g) { return g.q; }
double own_term(const DenseCell& g) { return g.q; }

// The cost of pooling two groups, computed whatever their weights; it
// counts only when both weights are positive.
template <class A, class B>
double pool_term(const A& a, const B& b) {
    return own_term(a) + own_term(b) - (a.s + b.s) * (a.s + b.s) / (a.w + b.w);
}

template <class A, class B>
double pair_cost(const A& a, const B& b) {
    if (!(a.w > 0.0) || !(b.w > 0.0)) return 0.0;
    return pool_term(a, b);
}

// v when keep, else +0.0 by its bits. The costs are summed from +0.0, which
// no addition in round-to-nearest turns into -0.0, so adding this +0.0
// leaves the sum's bits as skipping the term would.
double kept(bool keep, double v) {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) & (std::uint64_t{0} - std::uint64_t{keep}));
}

// The sum of pair_cost over the keys a and b share, in key order.
template <class G>
double shared_cost(std::span<const G> a, std::span<const G> b) {
    if (a.size() > b.size()) std::swap(a, b);  // a is the shorter
    double cost = 0.0;
    if (a.empty()) return cost;
    if (b.size() <= 16 * a.size()) {
        // About as many keys are shared as not, so a branch on the match
        // would guess wrong half the time: every step computes the pooled
        // term and adds it only where the keys match.
        std::size_t i = 0, j = 0;
        while (i < a.size() && j < b.size()) {
            const G& x = a[i];
            const G& y = b[j];
            const bool keep = x.key == y.key && x.w > 0.0 && y.w > 0.0;
            cost += kept(keep, pool_term(x, y));
            i += x.key <= y.key;
            j += y.key <= x.key;
        }
        return cost;
    }
    using K = decltype(a[0].key);
    for (const G& g : a) {
        auto it = std::lower_bound(b.begin(), b.end(), g.key, [](const G& x, K k) { return x.key < k; });
        if (it != b.end() && it->key == g.key) cost += pair_cost(g, *it);
    }
    return cost;
}

template <class K>
using MergeList = std::vector<MergeGroup<K>>;
template <class K>
using MergeSpan = std::span<const MergeGroup<K>>;

// One filter's position lists laid end to end in position order. Two
// neighbours pooled never hold more groups than the two did, and the room
// up to the next alive list is theirs, so a merged list is written back
// where its left part began: the lists are allocated once.
template <class G>
struct PositionLists {
    std::vector<G> all;
    std::vector<std::size_t> begin, size;  // per position

    std::span<const G> operator[](std::size_t p) const { return {all.data() + begin[p], size[p]}; }
    // Sizes the lists from their lengths (positions in order).
    void lay_out(std::span<const std::size_t> lengths) {
        begin.assign(lengths.size(), 0);
        size.assign(lengths.begin(), lengths.end());
        std::size_t n = 0;
        for (std::size_t p = 0; p < lengths.size(); ++p) {
            begin[p] = n;
            n += lengths[p];
        }
        all.resize(n);
    }
};

// a and b pooled into out (its old contents dropped), keys ascending.
template <class K>
void merge_into(MergeSpan<K> a, MergeSpan<K> b, MergeList<K>& out) {
    out.resize(a.size() + b.size());
    std::size_t i = 0, j = 0, n = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].key < b[j].key) {
            out[n++] = a[i++];
        } else if (b[j].key < a[i].key) {
            out[n++] = b[j++];
        } else {
            const double w = a[i].w + b[j].w, s = a[i].s + b[j].s;
            out[n++] = MergeGroup<K>(a[i].key, w, s, s * s / w);
            ++i;
            ++j;
        }
    }
    for (; i < a.size(); ++i) out[n++] = a[i];
    for (; j < b.size(); ++j) out[n++] = b[j];
    out.resize(n);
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
    rows.reserve(n_sel + n_ps);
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

// A group as it is built: its table is its run's, so only the local code
// is kept with the sums (a third less to write than the whole key).
struct RunGroup {
    std::uint64_t code;
    double w, s;
};

// The blocks that built groups are kept in.
constexpr std::size_t kRunBlockBits = 16, kRunBlock = std::size_t{1} << kRunBlockBits;
using RunBlock = std::unique_ptr<RunGroup[]>;

// Large buffers released by the features of one call, for the later ones
// to write over instead of faulting new pages in: blocks of built groups,
// slot lists and dense arrays (kept zeroed). What a buffer held before
// never reaches a result: each is written before it is read.
class Reuse {
public:
    RunBlock block() {
        if (RunBlock b = take(blocks_)) return b;
        return std::make_unique_for_overwrite<RunGroup[]>(kRunBlock);
    }
    void give(std::vector<RunBlock>& blocks) {
        const std::lock_guard lock(mutex_);
        for (RunBlock& b : blocks) blocks_.push_back(std::move(b));
    }
    // A list of n groups left unwritten.
    std::vector<SlotGroup> list(std::size_t n) {
        std::vector<SlotGroup> v = take(lists_);
        v.resize(n);
        return v;
    }
    void give(std::vector<SlotGroup>&& v) {
        const std::lock_guard lock(mutex_);
        lists_.push_back(std::move(v));
    }
    // A dense array of at least n cells, all zero.
    std::vector<DenseCell> dense(std::size_t n) {
        std::vector<DenseCell> v = take(dense_);
        if (v.size() < n) v.assign(n, DenseCell{});
        return v;
    }
    // v must hold zeros only.
    void give_zeroed(std::vector<DenseCell>&& v) {
        if (v.empty()) return;
        const std::lock_guard lock(mutex_);
        dense_.push_back(std::move(v));
    }

private:
    template <class T>
    T take(std::vector<T>& from) {
        const std::lock_guard lock(mutex_);
        if (from.empty()) return T();
        T out = std::move(from.back());
        from.pop_back();
        return out;
    }

    std::mutex mutex_;
    std::vector<RunBlock> blocks_;
    std::vector<std::vector<SlotGroup>> lists_;
    std::vector<std::vector<DenseCell>> dense_;
};

// One filter's groups as they are built: every table's groups of a position
// appended to one list as a run. Tables are read in ascending order, so a
// position's runs, taken in order, hold its keys ascending. The list grows
// in fixed blocks, so that growing it never moves what it holds.
struct GroupRuns {
    static constexpr std::size_t kBlockBits = kRunBlockBits, kBlock = kRunBlock;

    struct Run {
        std::size_t position, table, begin, end;
    };
    std::vector<RunBlock> blocks;
    std::size_t size = 0;
    std::vector<Run> runs;
    Reuse* reuse = nullptr;  // where blocks come from and go back to, when set

    // g written at the end and kept only when `keep`: the build adds a
    // code's group to each filter this way without a branch on the filter.
    void push_back_if(bool keep, const RunGroup& g) {
        if ((size >> kBlockBits) == blocks.size())
            blocks.push_back(reuse != nullptr ? reuse->block() : std::make_unique_for_overwrite<RunGroup[]>(kBlock));
        blocks[size >> kBlockBits][size & (kBlock - 1)] = g;
        size += keep;
    }
    void push_back(const RunGroup& g) { push_back_if(true, g); }
    const RunGroup& operator[](std::size_t i) const { return blocks[i >> kBlockBits][i & (kBlock - 1)]; }
    // Ends the run of table t at position p that began at `begin` (kept when not empty).
    void close(std::size_t p, std::size_t t, std::size_t begin) {
        if (size > begin) runs.push_back({p, t, begin, size});
    }
    // Emptied, the blocks handed back for reuse where they came from.
    void release() {
        if (reuse != nullptr) reuse->give(blocks);
        *this = GroupRuns();
    }
};

// Scratch of the dense accumulation, reused over positions and tables.
struct DenseAcc {
    std::vector<double> w, s;
    std::vector<std::uint8_t> touched_flag;
    std::vector<std::uint64_t> touched;
};

Status add_table_groups(const CutInputs& in, std::size_t t, std::size_t raw, const Buckets& b, double pw,
                        GroupRuns& groups, DenseAcc& acc) {
    const Inter& inter = (*in.inters)[t];
    const OtherAxes o = other_axes(inter, raw);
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

// The rows of filter 2 in bucket order with what every table of the feature
// reads of them: a row's kind (its half for a selection row, capped at 2;
// kPseudo for a pseudo row), its weight (selection rows), and the cells of
// the other features, gathered once per feature on first use so that a
// table's codes are read in sequence rather than row by row.
struct BucketView {
    static constexpr std::uint8_t kPseudo = 3;
    std::vector<std::uint8_t> kind;
    std::vector<double> w;
    std::vector<std::vector<std::uint32_t>> cells;  // per raw feature; empty until needed
};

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

// The cells of raw feature f in bucket order (the caller has checked that
// both row sets hold f in full).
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

// A row of a table summed slice by slice, as the accumulation reads it:
// its code within its slice, with its kind in the top two bits, its value
// and its weight (selection rows).
struct SliceRow {
    std::uint32_t code;
    float v;
    double w;
};

// The three filters' accumulation side by side: per code, a weight and a
// value sum per filter (the six in one place, so that a row's additions
// meet one cache line) and a bit per filter that touched it.
struct FilterAcc {
    std::vector<double> ws;                  // per code and filter k: weight at 6 * code + 2 * k, sum after it
    std::vector<std::uint8_t> touched;       // per code
    std::vector<std::uint64_t> codes;        // codes touched by any filter
    std::size_t n_codes = 0;                 // how many of `codes` are in use
    std::vector<std::uint64_t> row_code;     // per row of a position
    std::vector<double> row_value;           // per row of a position
    std::vector<std::uint32_t> row_index;    // per row of a table summed by whole cell
    std::vector<std::uint32_t> row_rest;     // per row of a table summed slice by slice: its code in its slice
    std::vector<std::uint32_t> slice_start;  // per slice, offset into slice_rows (one entry more)
    std::vector<SliceRow> slice_rows;        // a table's rows in slice order
    double spare[2] = {0.0, 0.0};            // takes the half sums of a row in neither half; never read
};

// Past this many codes a table's groups are built filter by filter.
constexpr std::uint64_t kFusedCodes = std::uint64_t{1} << 18;
// Past this many cells a table is not summed by whole cell.
constexpr std::uint64_t kWholeCells = std::uint64_t{1} << 24;

// The touched codes of acc in ascending order: sorted when few, read off
// the flags in code order when they fill a good part of the code range.
void order_codes(FilterAcc& acc, std::uint64_t product) {
    if (acc.n_codes * 32 < product) {
        std::sort(acc.codes.begin(), acc.codes.begin() + static_cast<std::ptrdiff_t>(acc.n_codes));
        return;
    }
    if (acc.codes.size() < product) acc.codes.resize(product);
    std::size_t n = 0;
    for (std::uint64_t code = 0; code < product; ++code) {
        acc.codes[n] = code;
        n += acc.touched[code] != 0;
    }
    acc.n_codes = n;
}

// A table whose groups are built for the three filters at once over the
// rows of filter 2 (all rows), each row's code found once: a selection row
// adds to filter 2 and to its half's filter, a pseudo row to all three at
// their weights. Each filter still sees its rows in bucket order.
struct FusedTable {
    std::size_t t = 0;
    OtherAxes o;
    std::size_t n_sel = 0;
    const float* sel_v = nullptr;
    const float* ps_v = nullptr;
    std::vector<const std::uint32_t*> cols;  // the other axes' cells in bucket order
};

// Table t in the fused form without its columns, or nothing when it needs
// the form per filter.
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

// Table t in the fused form, or nothing when it needs the form per filter.
std::optional<FusedTable> fused_table(const CutInputs& in, std::size_t t, std::size_t raw, const Buckets& b,
                                      BucketView& view, std::span<const std::uint32_t> top) {
    std::optional<FusedTable> ft = fused_shape(in, t, raw, top);
    if (ft)
        for (std::size_t f : ft->o.raw) ft->cols.push_back(bucket_cells(in, b, view, f).data());
    return ft;
}

// `p` when `take`, else `other`: chosen by masks, which the compiler keeps
// as arithmetic where a plain choice would become a branch that guesses
// wrong half the time on data drawn at random.
template <class T>
[[gnu::always_inline]] inline T* either(bool take, T* p, T* other) {
    const std::uintptr_t mask = std::uintptr_t{0} - std::uintptr_t{take};
    return reinterpret_cast<T*>((reinterpret_cast<std::uintptr_t>(p) & mask) |
                                (reinterpret_cast<std::uintptr_t>(other) & ~mask));
}

// One row's additions to the six sums of its code (`cell`) and to the bits
// of the filters that touched it. A selection row adds to filter 2 and to
// its half's filter; one in neither half adds its half sums to `spare`
// instead, so that no branch follows the halves, which are drawn at random.
// A pseudo row adds to all three filters at their weights.
[[gnu::always_inline]] inline void add_row(double* cell, std::uint8_t& touched, std::uint8_t kind, double w, double v,
                                           const std::array<double, 3>& pw, double* spare) {
    if (kind == BucketView::kPseudo) {
        touched = 7;
        for (std::size_t k = 0; k < 3; ++k) {
            cell[2 * k] += pw[k];
            cell[2 * k + 1] += pw[k] * v;
        }
        return;
    }
    const bool half = kind < 2;
    touched |= static_cast<std::uint8_t>(4u | (unsigned{half} << kind));
    double* h = either(half, cell + 2 * (kind & 1u), spare);
    h[0] += w;
    h[1] += w * v;
    cell[4] += w;
    cell[5] += w * v;
}

// A loop's rows added into acc: each row's code listed when first touched
// (its place in the list written whatever, so that no branch follows the
// codes), then the row added to its sums. The count of listed codes goes
// back to acc once the loop ends.
struct RowAdder {
    double* ws;
    std::uint8_t* touched;
    std::uint64_t* codes;
    double* spare;
    std::size_t n_codes = 0;

    explicit RowAdder(FilterAcc& acc)
        : ws(acc.ws.data()), touched(acc.touched.data()), codes(acc.codes.data()), spare(acc.spare) {}
    [[gnu::always_inline]] void add(std::uint64_t code, std::uint8_t kind, double w, double v,
                                    const std::array<double, 3>& pw) {
        codes[n_codes] = code;
        n_codes += touched[code] == 0;
        add_row(ws + 6 * code, touched[code], kind, w, v, pw, spare);
    }
};

// emit(code, touched, sums) for each code of acc touched, ascending, the
// accumulation left zeroed for the next use. A filter's sums that no row
// touched are still zero, so all six are cleared without asking which.
template <class Emit>
void drain(FilterAcc& acc, std::uint64_t product, Emit&& emit) {
    order_codes(acc, product);
    double* ws = acc.ws.data();
    std::uint8_t* touched = acc.touched.data();
    for (std::size_t i = 0; i < acc.n_codes; ++i) {
        const std::uint64_t code = acc.codes[i];
        double* cell = ws + 6 * code;
        emit(code, touched[code], static_cast<const double*>(cell));
        for (std::size_t j = 0; j < 6; ++j) cell[j] = 0.0;
        touched[code] = 0;
    }
    acc.n_codes = 0;
}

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

// add_table_groups for the three filters at once, for a table in the fused
// form.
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

// A table's rows summed by whole cell (every axis of the table, the first
// the most significant) for the three filters at once, read in row order
// once for all the table's features: each group of a feature is one whole
// cell, whose rows a position's build adds in the same order (selection
// rows, then pseudo rows, each by number). The touched cells ascending,
// with the bit of each filter that touched them and the six sums.
struct TableCells {
    struct Cell {
        double sums[6];
        std::uint32_t index;
        std::uint8_t touched;
    };
    std::vector<std::uint64_t> cells;  // the table's cell count per axis
    std::vector<Cell> list;
};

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

// Table t summed by whole cell, or nothing when it needs a build per
// feature: an axis held twice, a cell past its axis's count, too many
// cells, or some row input short.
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

// Scratch of reading a feature's groups off whole cells, reused over tables.
struct CellOrder {
    std::vector<std::uint32_t> start, at, position, code;
};

// add_table_groups_fused for a table summed by whole cell, the feature on
// axis `axis`: a cell's position is its feature cell's, its code the index
// without that axis, and the cells sorted by position stably keep their
// codes ascending. `order` is injective over the positions it gives past 0
// and every cell's position lies below c (both checked by the caller).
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

// Each position's keys as a bitmap over the key slots beside its list:
// two lists' shared keys are the set bits of their maps' AND, met in key
// order, and a key's place in its list is the count of set bits below it.
struct SlotMaps {
    std::size_t words = 0;
    std::vector<std::vector<std::uint64_t>> bits;  // per position
};

// f(slot, i) for each set bit of a map in slot order, i counting from 0:
// the slot of the i-th group of the map's list.
template <class F>
void for_each_slot(const std::uint64_t* bits, std::size_t words, F&& f) {
    std::size_t i = 0;
    for (std::size_t w = 0; w < words; ++w)
        for (std::uint64_t u = bits[w]; u != 0; u &= u - 1)
            f(static_cast<std::uint32_t>(64 * w + static_cast<unsigned>(std::countr_zero(u))), i++);
}

using SlotSpan = std::span<const SlotGroup>;
using SlotList = std::vector<SlotGroup>;

// One side of a cost read off two maps: a position's list, where a key's
// group is found by its rank among the map's set bits, or its dense array,
// where it is found by its slot.
struct ListSide {
    const SlotGroup* groups;
    const SlotGroup& operator()(std::size_t rank, std::uint32_t) const { return groups[rank]; }
};
struct DenseSide {
    const DenseCell* cells;
    const DenseCell& operator()(std::size_t, std::uint32_t slot) const { return cells[slot]; }
};

// The cost of pooling two positions, read off their maps: the terms of the
// shared keys in key order, as shared_cost takes them, whichever form each
// side is in (a dense side never reads the ranks, so their counts drop
// out). Written once and compiled twice, plain and with the bit count as
// one instruction (every CPU with AVX2 has it); both give the same sums.
template <class A, class B>
[[gnu::always_inline]] inline double mapped_cost_of(A a, B b, const std::uint64_t* x, const std::uint64_t* y,
                                                    std::size_t words) {
    double cost = 0.0;
    std::size_t ra = 0, rb = 0;
    for (std::size_t i = 0; i < words; ++i) {
        std::uint64_t both = x[i] & y[i];
        while (both != 0) {
            const std::uint64_t below = (both & (0 - both)) - 1;
            const auto slot = static_cast<std::uint32_t>(64 * i + static_cast<unsigned>(std::countr_zero(both)));
            cost += pair_cost(a(ra + std::popcount(x[i] & below), slot), b(rb + std::popcount(y[i] & below), slot));
            both &= both - 1;
        }
        ra += std::popcount(x[i]);
        rb += std::popcount(y[i]);
    }
    return cost;
}

template <class A, class B>
[[gnu::target("popcnt")]] double mapped_cost_popcnt(A a, B b, const std::uint64_t* x, const std::uint64_t* y,
                                                    std::size_t words) {
    return mapped_cost_of(a, b, x, y, words);
}

template <class A, class B>
double mapped_cost(A a, B b, const std::uint64_t* x, const std::uint64_t* y, std::size_t words) {
    if (cpu_has_avx2()) return mapped_cost_popcnt(a, b, x, y, words);
    return mapped_cost_of(a, b, x, y, words);
}

// merge_into for two slot lists, read off their maps: a word's keys come
// from a, from b or from both, which the maps tell without comparing keys,
// so the walk takes no branch on the data. A key both hold is pooled with
// the sums and division of merge_into; a key one holds is copied whole.
// The pooled list is written from `out` on and its length returned. `out`
// may lie in b's array, at least a's length below b's first group: each
// group is then written below the next of b's groups still to be read, or
// over the one just read.
[[gnu::always_inline]] inline std::size_t merge_mapped_of(SlotSpan a, SlotSpan b, const std::uint64_t* x,
                                                          const std::uint64_t* y, std::size_t words, SlotGroup* out) {
    using G = SlotGroup;
    const G* pa = a.data();
    const G* pb = b.data();
    G* o = out;
    // Read in place of a list's group the word lacks: x + -0.0 is x for every
    // x (no sum is a signalling NaN), so a group one side holds alone comes
    // out with its own w and s, and with s * s / w, which is how every q
    // stored beside its sums is made, so with its own q.
    const G none(-0.0, -0.0, -0.0);
    for (std::size_t i = 0; i < words; ++i) {
        const std::uint64_t xi = x[i], yi = y[i];
        if (yi == 0 || xi == 0) {
            const G*& from = yi == 0 ? pa : pb;
            const auto n = static_cast<std::size_t>(std::popcount(xi | yi));
            std::copy(from, from + n, o);
            from += n;
            o += n;
            continue;
        }
        for (std::uint64_t u = xi | yi; u != 0; u &= u - 1) {
            const std::uint64_t bit = u & (0 - u);
            const bool ia = (xi & bit) != 0, ib = (yi & bit) != 0;
            const G* ga = either(ia, pa, &none);
            const G* gb = either(ib, pb, &none);
            const double w = ga->w + gb->w, s = ga->s + gb->s;
            *o++ = G(w, s, s * s / w);
            pa += ia;
            pb += ib;
        }
    }
    return static_cast<std::size_t>(o - out);
}

[[gnu::target("popcnt")]] std::size_t merge_mapped_popcnt(SlotSpan a, SlotSpan b, const std::uint64_t* x,
                                                          const std::uint64_t* y, std::size_t words, SlotGroup* out) {
    return merge_mapped_of(a, b, x, y, words, out);
}

std::size_t merge_mapped(SlotSpan a, SlotSpan b, const std::uint64_t* x, const std::uint64_t* y, std::size_t words,
                         SlotGroup* out) {
    if (cpu_has_avx2()) return merge_mapped_popcnt(a, b, x, y, words, out);
    return merge_mapped_of(a, b, x, y, words, out);
}

// The agglomerative merge over positions 1 .. c - 1: at each step the
// alive neighbours of least cost (the lowest index among equal costs) are
// pooled, the right into the left, and the costs beside the pooled list
// priced again. The boundaries in the order they are merged away, reversed
// (strongest first). The last pair is merged away whatever it costs, so it
// is never priced, and the pools that only it would read are not made.
template <class Cost, class Pool>
Result<std::vector<std::uint32_t>> agglomerate(std::size_t c, Cost&& cost_of, Pool&& pool) {
    std::vector<std::uint32_t> alive(c - 1);
    for (std::size_t i = 0; i < alive.size(); ++i) alive[i] = static_cast<std::uint32_t>(i + 1);
    std::vector<double> costs(c - 2);
    if (alive.size() > 2)
        for (std::size_t i = 0; i + 1 < alive.size(); ++i) costs[i] = cost_of(alive[i], alive[i + 1]);
    std::vector<std::uint32_t> removal;
    removal.reserve(c - 2);
    for (std::size_t step = 0; step + 2 < c; ++step) {
        std::size_t i = 0;
        for (std::size_t j = 1; j < costs.size(); ++j)
            if (costs[j] < costs[i]) i = j;
        QM_TRY_ASSIGN(const std::uint32_t right, ix(alive, i + 1, "alive group"));
        removal.push_back(right);
        if (alive.size() > 3) pool(alive[i], right);
        alive.erase(alive.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        costs.erase(costs.begin() + static_cast<std::ptrdiff_t>(i));
        if (alive.size() < 3) continue;
        if (i > 0) costs[i - 1] = cost_of(alive[i - 1], alive[i]);
        if (i + 1 < alive.size()) {
            if (i >= costs.size()) return err_index("merge cost");
            costs[i] = cost_of(alive[i], alive[i + 1]);
        }
    }
    std::reverse(removal.begin(), removal.end());
    return removal;
}

// The merge of position lists whose keys have no slots: each pooled list
// written where its left part began.
template <class K>
Result<std::vector<std::uint32_t>> merge_lists(PositionLists<MergeGroup<K>>& groups, std::size_t c) {
    if (groups.size.size() < c) return err_index("merge group");
    MergeList<K> scratch;
    return agglomerate(
        c, [&](std::uint32_t l, std::uint32_t r) { return shared_cost<MergeGroup<K>>(groups[l], groups[r]); },
        [&](std::uint32_t l, std::uint32_t r) {
            merge_into(groups[l], groups[r], scratch);
            std::copy(scratch.begin(), scratch.end(), groups.all.begin() + static_cast<std::ptrdiff_t>(groups.begin[l]));
            groups.size[l] = scratch.size();
            groups.size[r] = 0;
        });
}

// One filter's slot lists while they merge. A position's groups sit in its
// list until pooling would take it past half the slots; from then on they
// sit in a dense array indexed by slot, where each later pool adds the
// other side in place instead of writing the whole list again. A slot whose
// bit is clear is zero there and never counts as a group. Every cost takes
// the same terms in key order whichever form its two sides are in, and a
// pooled group gets the sums and division of merge_into.
struct SlotMerge {
    PositionLists<SlotGroup>& lists;
    SlotMaps& maps;
    std::uint64_t slots;
    std::vector<std::vector<DenseCell>> dense;  // per position; empty while its groups form a list
    std::vector<DenseCell> spare;               // a released dense array, zeroed, for the next to take
    SlotList scratch;
    Reuse& reuse;

    SlotMerge(PositionLists<SlotGroup>& l, SlotMaps& m, std::uint64_t n, Reuse& u)
        : lists(l), maps(m), slots(n), reuse(u) {
        dense.resize(lists.size.size());
    }
    // The dense arrays, zeroed, handed back for reuse. Only the slots of a
    // position's map can be other than zero in its array, so only those are
    // cleared.
    ~SlotMerge() {
        for (std::size_t p = 0; p < dense.size(); ++p) {
            if (dense[p].empty()) continue;
            for_each_slot(maps.bits[p].data(), maps.words,
                          [&](std::uint32_t slot, std::size_t) { dense[p][slot] = DenseCell{}; });
            reuse.give_zeroed(std::move(dense[p]));
        }
        reuse.give_zeroed(std::move(spare));
    }
    SlotMerge(const SlotMerge&) = delete;
    SlotMerge& operator=(const SlotMerge&) = delete;

    bool has(std::uint32_t p, std::uint32_t slot) const { return (maps.bits[p][slot >> 6] >> (slot & 63) & 1u) != 0; }
    // f(slot, group) over position p's list in slot order.
    template <class F>
    void each(std::uint32_t p, F&& f) const {
        const SlotGroup* g = lists[p].data();
        for_each_slot(maps.bits[p].data(), maps.words, [&](std::uint32_t slot, std::size_t i) { f(slot, g[i]); });
    }

    double cost(std::uint32_t l, std::uint32_t r) const {
        const std::uint64_t* x = maps.bits[l].data();
        const std::uint64_t* y = maps.bits[r].data();
        const bool dl = !dense[l].empty(), dr = !dense[r].empty();
        if (dl && dr) return mapped_cost(DenseSide{dense[l].data()}, DenseSide{dense[r].data()}, x, y, maps.words);
        if (dl) return mapped_cost(DenseSide{dense[l].data()}, ListSide{lists[r].data()}, x, y, maps.words);
        if (dr) return mapped_cost(ListSide{lists[l].data()}, DenseSide{dense[r].data()}, x, y, maps.words);
        return mapped_cost(ListSide{lists[l].data()}, ListSide{lists[r].data()}, x, y, maps.words);
    }

    // Group g added to the dense side d at its slot: pooled where d holds
    // the slot (present), copied whole where it does not.
    template <class G>
    static void add(DenseCell& d, const G& g, bool present) {
        const double w = d.w + g.w, s = d.s + g.s, q = s * s / w;
        d = present ? DenseCell{w, s, q} : DenseCell{g.w, g.s, g.q};
    }

    // A dense array of zeros: the spare one when there is one, so that the
    // pages of a released array are written again rather than new ones
    // faulted in.
    std::vector<DenseCell> zeroed() {
        if (spare.empty()) return reuse.dense(slots);
        return std::exchange(spare, std::vector<DenseCell>());
    }

    // Right into left; the pooled groups take the left position.
    void pool(std::uint32_t l, std::uint32_t r) {
        const bool dl = !dense[l].empty(), dr = !dense[r].empty();
        if (!dl && !dr && 2 * (lists.size[l] + lists.size[r]) < slots) {
            // The left groups step aside and the pool is written where they
            // began: the right groups lie past them, so none is overwritten
            // before it is read.
            scratch.assign(lists[l].begin(), lists[l].end());
            lists.size[l] = merge_mapped(scratch, lists[r], maps.bits[l].data(), maps.bits[r].data(), maps.words,
                                         lists.all.data() + lists.begin[l]);
        } else if (dl && dr) {
            const std::uint64_t* y = maps.bits[r].data();
            for (std::size_t i = 0; i < maps.words; ++i)
                for (std::uint64_t bits = y[i]; bits != 0; bits &= bits - 1) {
                    const auto slot = static_cast<std::uint32_t>(64 * i + static_cast<unsigned>(std::countr_zero(bits)));
                    add(dense[l][slot], dense[r][slot], has(l, slot));
                    dense[r][slot] = DenseCell{};
                }
            std::swap(spare, dense[r]);
        } else if (dl) {
            each(r, [&](std::uint32_t slot, const SlotGroup& g) { add(dense[l][slot], g, has(l, slot)); });
        } else if (dr) {
            // The right side's array becomes the left's, the left list added
            // to it (a pool's sums do not depend on which side is added to which).
            std::swap(dense[l], dense[r]);
            each(l, [&](std::uint32_t slot, const SlotGroup& g) { add(dense[l][slot], g, has(r, slot)); });
            lists.size[l] = 0;
        } else {
            dense[l] = zeroed();
            each(l, [&](std::uint32_t slot, const SlotGroup& g) { dense[l][slot] = DenseCell{g.w, g.s, g.q}; });
            each(r, [&](std::uint32_t slot, const SlotGroup& g) { add(dense[l][slot], g, has(l, slot)); });
            lists.size[l] = 0;
        }
        lists.size[r] = 0;
        reuse.give_zeroed(std::exchange(dense[r], std::vector<DenseCell>()));
        for (std::size_t w = 0; w < maps.words; ++w) maps.bits[l][w] |= maps.bits[r][w];
        maps.bits[r] = std::vector<std::uint64_t>();
    }
};

// The merge of slot lists with their maps.
Result<std::vector<std::uint32_t>> merge_slots(PositionLists<SlotGroup>& groups, std::size_t c, SlotMaps& maps,
                                               std::uint64_t slots, Reuse& reuse) {
    if (groups.size.size() < c || maps.bits.size() < c) return err_index("merge group");
    SlotMerge m(groups, maps, slots, reuse);
    return agglomerate(
        c, [&](std::uint32_t l, std::uint32_t r) { return m.cost(l, r); },
        [&](std::uint32_t l, std::uint32_t r) { m.pool(l, r); });
}

// One filter's groups as built: the runs of each part (a stretch of the
// tables, in table order).
using FilterParts = std::vector<GroupRuns*>;

// The position lists in the merge's form; the runs are released.
template <class K, class Pack>
Result<PositionLists<MergeGroup<K>>> merge_form(const FilterParts& parts, std::size_t c, Pack pack) {
    std::vector<std::size_t> size(c, 0);
    for (const GroupRuns* part : parts)
        for (const auto& r : part->runs) {
            if (r.position >= c) return err_index("master bucket");
            size[r.position] += r.end - r.begin;
        }
    PositionLists<MergeGroup<K>> out;
    out.lay_out(size);
    std::vector<std::size_t> fill = out.begin;
    for (GroupRuns* part : parts) {
        for (const auto& r : part->runs) {
            const unsigned __int128 hi = static_cast<unsigned __int128>(r.table) << 64;
            for (std::size_t i = r.begin; i < r.end; ++i) {
                const RunGroup& g = (*part)[i];
                out.all[fill[r.position]++] = MergeGroup<K>(pack(hi | g.code), g.w, g.s, g.s * g.s / g.w);
            }
        }
        part->release();
    }
    return out;
}

// Dense key slots of one feature's tables: table t's codes below its
// product take the slots from offset[t] on, in table order, so a slot keeps
// the order of the key it stands for.
struct KeySlots {
    std::vector<std::uint64_t> offset, product;  // per table; product 0 for a table without the feature
    std::uint64_t total = 0;
};

KeySlots key_slots(const CutInputs& in, std::span<const std::size_t> tables, std::size_t raw) {
    KeySlots k;
    k.offset.assign(in.inters->size(), 0);
    k.product.assign(in.inters->size(), 0);
    for (std::size_t i = 0; i < tables.size(); ++i) {
        const std::size_t t = tables[i];
        // Slots keep the key order only over tables in ascending order.
        if (t >= in.inters->size() || (i > 0 && t <= tables[i - 1])) {
            k.total = UINT64_MAX;
            return k;
        }
        const std::uint64_t product = other_axes((*in.inters)[t], raw).product;
        k.offset[t] = k.total;
        k.product[t] = product;
        k.total = product > UINT64_MAX - k.total ? UINT64_MAX : k.total + product;
    }
    return k;
}

// The position lists in slot form with their maps, every key having its
// slot; the runs are released.
Result<std::pair<PositionLists<SlotGroup>, SlotMaps>> slot_form(const FilterParts& parts, std::size_t c,
                                                               const KeySlots& slots, Reuse& reuse) {
    std::vector<std::size_t> size(c, 0);
    for (const GroupRuns* part : parts)
        for (const auto& r : part->runs) {
            if (r.position >= c) return err_index("master bucket");
            size[r.position] += r.end - r.begin;
        }
    std::pair<PositionLists<SlotGroup>, SlotMaps> out;
    auto& [lists, maps] = out;
    lists.all = reuse.list(0);
    lists.lay_out(size);
    maps.words = static_cast<std::size_t>((slots.total + 63) / 64);
    maps.bits.assign(c, std::vector<std::uint64_t>(maps.words, 0));
    std::vector<std::size_t> fill = lists.begin;
    for (GroupRuns* part : parts) {
        for (const auto& r : part->runs) {
            std::uint64_t* bits = maps.bits[r.position].data();
            const std::uint64_t offset = slots.offset[r.table];
            for (std::size_t i = r.begin; i < r.end; ++i) {
                const RunGroup& g = (*part)[i];
                const std::uint64_t slot = offset + g.code;
                lists.all[fill[r.position]++] = SlotGroup(g.w, g.s, g.s * g.s / g.w);
                bits[slot >> 6] |= std::uint64_t{1} << (slot & 63);
            }
        }
        part->release();
    }
    return out;
}

// Past this many bits over all positions (8 MB) the maps are not built.
constexpr std::uint64_t kMapBits = std::uint64_t{1} << 26;

// The merge of one filter's groups. Keys become slots with maps beside the
// lists when every key has its slot and the maps stay small; else 64-bit
// keys (table index in the high half, local code in the low) when every
// table index and code fits 32 bits; else the keys as they are. Each form
// keeps the key order. `in_range` says that every code is already known to
// lie below its table's product (every table built in the fused form), so
// that the groups need not be read to find their slots.
Result<std::vector<std::uint32_t>> merge_order(const FilterParts& groups, std::size_t c, const KeySlots& slots,
                                               bool in_range, Reuse& reuse) {
    bool packs = true, slotted = slots.total <= UINT32_MAX && slots.total <= kMapBits / c;
    if (!(slotted && in_range))
        for (const GroupRuns* part : groups)
            for (const auto& r : part->runs) {
                const std::uint64_t table = r.table;
                for (std::size_t i = r.begin; i < r.end; ++i) {
                    const std::uint64_t code = (*part)[i].code;
                    packs = packs && table <= UINT32_MAX && code <= UINT32_MAX;
                    slotted = slotted && table < slots.product.size() && code < slots.product[table];
                }
            }
    if (slotted) {
        QM_TRY_ASSIGN(auto form, slot_form(groups, c, slots, reuse));
        auto cuts = merge_slots(form.first, c, form.second, slots.total, reuse);
        reuse.give(std::move(form.first.all));
        return cuts;
    }
    if (packs) {
        QM_TRY_ASSIGN(auto lists, merge_form<std::uint64_t>(groups, c, [](unsigned __int128 k) {
                          return static_cast<std::uint64_t>(k >> 64) << 32 | static_cast<std::uint64_t>(k);
                      }));
        return merge_lists(lists, c);
    }
    QM_TRY_ASSIGN(auto lists, merge_form<unsigned __int128>(groups, c, [](unsigned __int128 k) { return k; }));
    return merge_lists(lists, c);
}

double pseudo_weight_of(const CutInputs& in, std::size_t k) {
    return in.totals[k] * in.pseudo_mass / static_cast<double>(std::max<std::uint64_t>(1, in.pseudo_rows));
}

using CutLists = std::array<std::vector<std::uint32_t>, 3>;

// Tables whose groups one task builds, in table order: each task's groups
// are its own, and the merge reads the tasks' groups in task order, so the
// lists do not depend on how the tasks were run.
constexpr std::size_t kTablesPerTask = 4;

// What every task of one feature reads, built before the tasks start: the
// rows of each filter in bucket order (none when every table is summed by
// whole cell, those of the halves only when some table is built filter by
// filter), each table's whole cells with the
// feature's axis where they serve, else the bucket view and the fused form
// of each table that allows it.
struct TaskInputs {
    std::size_t c = 0;  // the feature's positions
    std::array<std::optional<Buckets>, 3> buckets;
    BucketView view;
    std::vector<const TableCells*> cells;           // per table of the feature; null where not summed
    std::vector<std::size_t> axis;                  // the feature's axis in each summed table
    std::vector<std::optional<FusedTable>> fused;   // per table of the feature
};

// Whether a feature's groups can be read off whole cells: its order gives
// each cell a position below c, and no two cells the same one past 0.
bool cells_serve(std::span<const std::uint32_t> order, std::size_t c) {
    std::vector<std::uint8_t> seen(c, 0);
    for (std::uint32_t p : order) {
        if (p >= c || (p != 0 && seen[p] != 0)) return false;
        seen[p] = 1;
    }
    return true;
}

Result<TaskInputs> task_inputs(const CutInputs& in, std::size_t raw, std::span<const std::size_t> tables,
                               std::span<const std::uint32_t> top, std::size_t c,
                               std::span<const std::optional<TableCells>> summed) {
    TaskInputs ti;
    ti.c = c;
    const auto& order = (*in.axis_order)[raw];
    const bool serve = cells_serve(order, c);
    bool all_served = !tables.empty();
    for (std::size_t t : tables) {
        const TableCells* tc = nullptr;
        std::size_t axis = 0;
        if (serve && t < summed.size() && summed[t]) {
            const auto& raws = (*in.inters)[t].raw;
            axis = static_cast<std::size_t>(std::find(raws.begin(), raws.end(), raw) - raws.begin());
            if (axis < raws.size() && summed[t]->cells[axis] <= order.size()) tc = &*summed[t];
        }
        ti.cells.push_back(tc);
        ti.axis.push_back(axis);
        all_served = all_served && tc != nullptr;
    }
    ti.fused.resize(tables.size());
    // A table summed by whole cell holds the feature's cells in full, each
    // below the order's length, and a served order puts every cell below c:
    // when every table is summed, no row can fail the bucketing, which is
    // then left out.
    if (all_served && in.selection->n_rows() + in.pseudo->n_rows() <= UINT32_MAX) return ti;
    QM_TRY_ASSIGN(ti.buckets[2], bucket_rows(in, 2, raw, c));
    bool per_filter = false, viewed = false;
    for (std::size_t i = 0; i < tables.size(); ++i) {
        if (ti.cells[i] != nullptr) continue;
        if (!viewed) ti.view = bucket_view(in, *ti.buckets[2]);
        viewed = true;
        ti.fused[i] = fused_table(in, tables[i], raw, *ti.buckets[2], ti.view, top);
        per_filter = per_filter || !ti.fused[i];
    }
    for (std::size_t k = 0; k < 2 && per_filter; ++k) {
        QM_TRY_ASSIGN(ti.buckets[k], bucket_rows(in, k, raw, c));
    }
    return ti;
}

// The groups of one task's tables [lo, lo + n) for the three filters: read
// off whole cells or in the fused form where the table allows it, filter by
// filter otherwise.
Status task_groups(const CutInputs& in, std::size_t raw, std::span<const std::size_t> tables, const TaskInputs& ti,
                   std::size_t lo, std::size_t n, const std::array<double, 3>& pw, std::array<GroupRuns, 3>& groups) {
    FilterAcc fused_acc;
    DenseAcc acc;
    CellOrder cell_order;
    const std::size_t c = ti.c;
    for (std::size_t i = lo; i < lo + n; ++i) {
        if (ti.cells[i] != nullptr) {
            add_table_groups_cells(*ti.cells[i], tables[i], ti.axis[i], (*in.axis_order)[raw], c, groups, cell_order);
            continue;
        }
        if (ti.fused[i]) {
            add_table_groups_fused(*ti.fused[i], *ti.buckets[2], ti.view, pw, groups, fused_acc);
            continue;
        }
        for (std::size_t k = 0; k < 3; ++k)
            QM_TRY(add_table_groups(in, tables[i], raw, *ti.buckets[k], pw[k], groups[k], acc));
    }
    return {};
}

// The cut lists of one raw feature under the three filters. The tables'
// groups are built by tasks of a few tables each (read off the tables'
// whole cells, or every table read for the three filters at once where it
// allows it), then the three merges run side by side.
Result<CutLists> cut_lists(const CutInputs& in, std::size_t raw, std::span<const std::uint32_t> top,
                           std::span<const std::optional<TableCells>> summed, Reuse& reuse) {
    CutLists out;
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
    // Two positions leave one boundary, which the merge ranks alone whatever
    // the groups. When every table takes the fused form nothing in building
    // or merging the groups can fail, so only the rows' positions are checked.
    if (c == 3 && std::all_of(tables->begin(), tables->end(),
                              [&](std::size_t t) { return fused_shape(in, t, raw, top).has_value(); })) {
        QM_TRY(bucket_rows(in, 2, raw, c));
        for (auto& cuts : out) cuts = {2};
        return out;
    }
    const std::array<double, 3> pw{pseudo_weight_of(in, 0), pseudo_weight_of(in, 1), pseudo_weight_of(in, 2)};
    QM_TRY_ASSIGN(const TaskInputs ti, task_inputs(in, raw, *tables, top, c, summed));
    std::vector<std::array<GroupRuns, 3>> groups(chunk_count(tables->size(), kTablesPerTask));
    for (auto& task : groups)
        for (GroupRuns& g : task) g.reuse = &reuse;
    QM_TRY(parallel_chunks(groups.size(), [&](std::size_t j) {
        const std::size_t lo = j * kTablesPerTask;
        return task_groups(in, raw, *tables, ti, lo, std::min(kTablesPerTask, tables->size() - lo), pw, groups[j]);
    }));
    const KeySlots slots = key_slots(in, *tables, raw);
    bool in_range = true;
    for (std::size_t i = 0; i < tables->size(); ++i) in_range = in_range && (ti.cells[i] != nullptr || ti.fused[i]);
    QM_TRY(parallel_chunks(3, [&](std::size_t k) -> Status {
        FilterParts parts;
        for (auto& g : groups) parts.push_back(&g[k]);
        QM_TRY_ASSIGN(out[k], merge_order(parts, c, slots, in_range, reuse));
        return {};
    }));
    return out;
}

// Every table some feature of raw_union holds, summed by whole cell where
// it allows it (indexed by table).
Result<std::vector<std::optional<TableCells>>> summed_tables(const CutInputs& in,
                                                             std::span<const std::size_t> raw_union,
                                                             std::span<const std::uint32_t> top) {
    std::vector<std::optional<TableCells>> out(in.inters->size());
    std::vector<std::uint8_t> wanted(in.inters->size(), 0);
    for (std::size_t raw : raw_union)
        if (raw < in.raw_tables->size())
            for (std::size_t t : (*in.raw_tables)[raw])
                if (t < wanted.size()) wanted[t] = 1;
    std::vector<std::size_t> list;
    for (std::size_t t = 0; t < wanted.size(); ++t)
        if (wanted[t] != 0) list.push_back(t);
    const std::array<double, 3> pw{pseudo_weight_of(in, 0), pseudo_weight_of(in, 1), pseudo_weight_of(in, 2)};
    // A task's accumulation is sized for its largest slice and reused over
    // its tables; it stays small, so tasks of a few tables keep the threads
    // evenly loaded.
    QM_TRY(parallel_chunks(chunk_count(list.size(), kTablesPerTask), [&](std::size_t j) -> Status {
        FilterAcc acc;
        for (std::size_t i = j * kTablesPerTask; i < std::min(list.size(), (j + 1) * kTablesPerTask); ++i)
            out[list[i]] = table_cells(in, list[i], top, pw, acc);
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

double merge_cost(std::span<const Group> a, std::span<const Group> b) { return shared_cost<Group>(a, b); }

Result<std::vector<std::uint32_t>> master_cut_list(const CutInputs& in, std::size_t k, std::size_t raw) {
    if (k > 2) return err_index("cut pass");
    QM_TRY_ASSIGN(const std::size_t c, ix(*in.cells, raw, "cell count"));
    if (raw >= in.axis_order->size()) return err_index("axis order");
    QM_TRY_ASSIGN(const auto* tables, ix_ref(*in.raw_tables, raw, "raw tables"));
    if (c <= 2) return std::vector<std::uint32_t>{};
    QM_TRY_ASSIGN(Buckets b, bucket_rows(in, k, raw, c));
    GroupRuns groups;
    DenseAcc acc;
    for (std::size_t t : *tables) QM_TRY(add_table_groups(in, t, raw, b, pseudo_weight_of(in, k), groups, acc));
    const KeySlots slots = key_slots(in, *tables, raw);
    Reuse reuse;
    return merge_order(FilterParts{&groups}, c, slots, false, reuse);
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
    QM_TRY_ASSIGN(const std::vector<std::optional<TableCells>> summed, summed_tables(in, raw_union, top));
    Reuse reuse;
    QM_TRY(parallel_chunks(items.size(), [&](std::size_t i) -> Status {
        QM_TRY_ASSIGN(results[i], cut_lists(in, items[i].raw, top, summed, reuse));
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

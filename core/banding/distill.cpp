#include "distill.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdio>
#include <span>
#include <utility>

#include "../purify/banded.hpp"
#include "../util/cancel.hpp"
#include "../util/claims.hpp"
#include "../format.hpp"
#include "../util/cpu.hpp"
#include "../util/indexed_loads.hpp"
#include "../util/parallel.hpp"
#include "band_index.hpp"

namespace quorvel::banding {

namespace {

constexpr std::size_t kDistilChunk = 16384;
// Rows per task of a parallel pass's terms: no sum crosses rows there, so
// the size only trades the cost of handing a task out against how soon the
// chained sums can start and how evenly the threads share the rows.
constexpr std::size_t kTermChunk = 8192;

using Clock = std::chrono::steady_clock;

// Cells whose sums a one-thread pass keeps in one vector register, and the
// lane bit of a cell without a lane: past the register's lanes, so that a
// mask made of it selects none of them.
constexpr std::uint8_t kRegisterLanes = 4;
constexpr std::uint8_t kNoLane = 1u << kRegisterLanes;
// Cells whose sums a parallel pass carries from one task of terms to the
// next, and the fewest rows that make a cell one of them.
constexpr std::size_t kChainLanes = 8;
constexpr std::size_t kChainRows = 4096;

// A table's rows laid out by band cell, each cell's rows ascending, and the
// cells cut into groups of about one row chunk: a fixed partition, so that
// the cells' sums can run in parallel, each in row order over its places.
struct CellRows {
    std::vector<std::uint32_t> start;  // per cell, its first place (cells + 1 entries)
    std::vector<std::uint32_t> slot;   // per row, its place: where a parallel pass writes its term
    std::vector<std::uint32_t> rows;   // per place, where a one-thread pass wrote the term
    // The groups' cells [first, second), none of them chained.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> groups;
    // The largest cells, summed in registers during a one-thread pass: per
    // cell the bit of its register lane (1 << lane), kNoLane where it has
    // none. A bit, not the lane's number: the kernel's lane mask and its
    // step past a row are then each one instruction away.
    std::vector<std::uint8_t> lane;
    std::array<std::uint32_t, kRegisterLanes> held{};
    std::size_t n_held = 0;
    // The largest cells of a parallel pass, summed as each task's terms are
    // done rather than after all of them: a cell holding most rows would
    // otherwise add them one after another once every term is written.
    std::vector<std::uint32_t> chained;
    // Per task of terms t (and one past the last), per chained cell k, the
    // first place of that cell's rows in the task: at [t * chained + k].
    std::vector<std::uint32_t> chain_at;
};

struct Work {
    std::vector<FeatureSet> keys;
    // Per table, the band cell of every row: in 16 bits (narrow) for the
    // distilled tables when every one of them fits, less to read on every
    // pass; in 32 bits (cells) otherwise. A table's other list is empty, and
    // narrow is empty when the distilled tables do not fit.
    std::vector<RawVector<std::uint32_t>> cells;
    std::vector<RawVector<std::uint16_t>> narrow;
    std::vector<CellRows> by_cell;
    std::vector<std::vector<double>> weight, prior, anchor;
    std::vector<double> prediction;
    std::vector<double> term;  // the current pass's terms, at their places
    ClaimedItems flow;         // a parallel pass's tasks
};

Result<Banded*> table_of(TableMap& map, const FeatureSet& key) {
    auto it = map.find(key);
    if (it == map.end()) return err_internal("banding: distil key missing from the bank");
    return &it->second;
}

// The four largest non-empty cells, the lowest first among equals, as the
// held cells of a one-thread pass.
Status hold_largest(const std::vector<std::uint32_t>& count, CellRows& out) {
    const std::size_t n_cells = count.size();
    std::vector<std::uint32_t> by_size(n_cells);
    for (std::size_t c = 0; c < n_cells; ++c) by_size[c] = static_cast<std::uint32_t>(c);
    std::stable_sort(by_size.begin(), by_size.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return count[a] > count[b]; });
    QM_TRY(try_resize(out.lane, n_cells, "distil cell rows", kNoLane));
    for (std::size_t j = 0; j < std::min<std::size_t>(kRegisterLanes, n_cells) && count[by_size[j]] > 0; ++j) {
        out.held[j] = by_size[j];
        out.lane[by_size[j]] = static_cast<std::uint8_t>(1u << j);
        out.n_held = j + 1;
    }
    return {};
}

// The cells of kChainRows rows or more, the largest kChainLanes of them,
// as the chained cells of a parallel pass.
void chain_largest(const std::vector<std::uint32_t>& count, CellRows& out) {
    std::vector<std::uint32_t> by_size;
    for (std::size_t c = 0; c < count.size(); ++c)
        if (count[c] >= kChainRows) by_size.push_back(static_cast<std::uint32_t>(c));
    std::stable_sort(by_size.begin(), by_size.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return count[a] > count[b]; });
    by_size.resize(std::min(by_size.size(), kChainLanes));
    out.chained = std::move(by_size);
}

// Where each chained cell's places begin in each task of terms of rows
// [0, n): its rows are ascending, so a task's rows of a cell take a run of
// its places.
template <class C>
Status chain_places(const C* cells, std::size_t n, CellRows& out) {
    const std::size_t k_n = out.chained.size();
    if (k_n == 0) return {};
    const std::size_t tasks = chunk_count(n, kTermChunk);
    QM_TRY(try_resize(out.chain_at, (tasks + 1) * k_n, "distil cell rows", std::uint32_t{0}));
    std::vector<std::uint8_t> lane(out.start.size() - 1, kChainLanes);
    std::array<std::uint32_t, kChainLanes> at{};
    for (std::size_t k = 0; k < k_n; ++k) {
        lane[out.chained[k]] = static_cast<std::uint8_t>(k);
        at[k] = out.start[out.chained[k]];
    }
    for (std::size_t t = 0; t <= tasks; ++t) {
        std::copy_n(at.begin(), k_n, out.chain_at.begin() + static_cast<std::ptrdiff_t>(t * k_n));
        for (std::size_t r = t * kTermChunk; r < std::min(n, (t + 1) * kTermChunk); ++r)
            if (lane[cells[r]] != kChainLanes) ++at[lane[cells[r]]];
    }
    return {};
}

// The cells not chained cut into groups of about one row chunk of places.
void group_cells(CellRows& out) {
    const std::size_t n_cells = out.start.size() - 1;
    std::vector<bool> chained(n_cells, false);
    for (std::uint32_t c : out.chained) chained[c] = true;
    std::uint32_t first = 0;
    for (std::uint32_t c = 0; c <= n_cells; ++c) {
        const bool cut = c == n_cells || chained[c];
        if (cut || out.start[c + 1] - out.start[first] >= kDistilChunk) {
            const std::uint32_t last = cut ? c : c + 1;
            if (last > first) out.groups.emplace_back(first, last);
            first = last + (cut ? 1 : 0);
        }
    }
}

constexpr std::size_t kSpares = 8;

// Lays out the rows [0, n) by cell, given each cell's count of them; the
// cells are in range (setup checked them). For a one-thread pass the held
// cells have no places and each other place names where that pass keeps the
// row's term: its index among the rows of cells not held.
template <class C>
Status group_by_cell(const C* cells, std::size_t n, std::vector<std::uint32_t> count, bool one_thread,
                     CellRows& out) {
    if (n > UINT32_MAX) return {};  // left empty: such a table's cells are summed in one pass over the rows
    const std::size_t n_cells = count.size();
    if (one_thread) {
        QM_TRY(hold_largest(count, out));
        for (std::size_t j = 0; j < out.n_held; ++j) count[out.held[j]] = 0;
    }
    QM_TRY(try_resize(out.start, n_cells + 1, "distil cell rows", std::uint32_t{0}));
    for (std::size_t c = 0; c < n_cells; ++c) out.start[c + 1] = out.start[c] + count[c];
    std::vector<std::uint32_t> fill(out.start.begin(), out.start.end() - 1);
    if (one_thread) {
        // Without a test per row: a held cell's rows write to one spare
        // place past the others, dropped at the end, through one of a few
        // spare running places in turn, so that such a row does not wait
        // on the previous one's write.
        const std::uint32_t spare = out.start[n_cells];
        QM_TRY(try_resize(out.rows, std::size_t{spare} + 1, "distil cell rows", std::uint32_t{0}));
        fill.resize(n_cells + kSpares, spare);
        const std::uint8_t* lane = out.lane.data();
        std::uint32_t kept = 0;
        for (std::size_t r = 0; r < n; ++r) {
            const std::size_t c = cells[r];
            const std::uint32_t keep = lane[c] >> kRegisterLanes;
            const std::size_t own = std::size_t{0} - keep;  // a mask, not a branch: the lanes follow the data
            const std::size_t at = (c & own) | ((n_cells + r % kSpares) & ~own);
            out.rows[fill[at]] = kept;
            fill[at] += keep;
            kept += keep;
        }
        out.rows.pop_back();
        return {};
    }
    QM_TRY(try_resize(out.slot, n, "distil cell rows", std::uint32_t{0}));
    for (std::size_t r = 0; r < n; ++r) out.slot[r] = fill[cells[r]]++;
    chain_largest(count, out);
    QM_TRY(chain_places(cells, n, out));
    group_cells(out);
    return {};
}

bool distilled(const FeatureSet& key) { return key.order() == 1 || key.order() == 2; }

// Whether every distilled table's cells fit in 16 bits.
bool narrow_fits(const TableMap& map) {
    for (const auto& [key, b] : map)
        if (distilled(key) && b.values.size() > std::size_t{UINT16_MAX} + 1) return false;
    return true;
}

// A distilled table's weights, the curvature of its cells' rows [0, n) in
// row order, and its rows [0, m) laid out by cell. False, with nothing
// done, when a cell is past the table (unless `in_range` vouches for them):
// the prediction then names it.
template <class C>
Result<bool> weigh_and_group(Work& w, std::size_t t, const C* cells, const BandingRows& rows, std::size_t n,
                             std::size_t n_cells, bool one_thread, bool in_range) {
    const std::size_t m = std::min(n, rows.target.size());
    for (std::size_t r = 0; !in_range && r < n; ++r)
        if (cells[r] >= n_cells) return false;
    std::vector<double> wt(n_cells, 0.0);
    std::vector<std::uint32_t> count(n_cells, 0);
    const double* h = rows.h.data();
    for (std::size_t r = 0; r < m; ++r) {
        wt[cells[r]] += h[r];
        ++count[cells[r]];
    }
    for (std::size_t r = m; r < n; ++r) wt[cells[r]] += h[r];
    w.weight[t] = std::move(wt);
    QM_TRY(group_by_cell(cells, m, std::move(count), one_thread, w.by_cell[t]));
    return true;
}

// A table's band cell of every row, in the width it is kept in, and for a
// distilled table its weights and rows by cell. False when a cell is past
// the table's values: the set-up then reports it.
Result<bool> index_table(Work& w, std::size_t t, const Banded& b, const BandingRows& rows, std::size_t n,
                         bool one_thread) {
    std::size_t largest = 0;
    const std::size_t n_cells = b.values.size();
    auto below = [&] { return n == 0 || largest < n_cells; };  // no rows: nothing past the table
    if (!w.narrow.empty() && distilled(w.keys[t])) {
        QM_TRY(fill_band_index(b.raw, b.band_of, b.bands, rows.column_cells, n, w.narrow[t], &largest));
        // Every distilled table fits 16 bits: a row past them is past its table.
        if (!below()) return false;
        return weigh_and_group(w, t, w.narrow[t].data(), rows, n, n_cells, one_thread, true);
    }
    // Past 32 bits a cell keeps its low bits, as a copy to 32 bits would: its
    // cells are then checked as kept.
    QM_TRY(fill_band_index(b.raw, b.band_of, b.bands, rows.column_cells, n, w.cells[t], &largest));
    const RawVector<std::uint32_t>& kept = w.cells[t];
    if (distilled(w.keys[t])) return weigh_and_group(w, t, kept.data(), rows, n, n_cells, one_thread, below());
    return below() || std::all_of(kept.begin(), kept.end(), [&](std::uint32_t c) { return c < n_cells; });
}

// The model's score of every row: the intercept, then each table's value
// at the row's cell in table order. Every cell is in its table (index_table
// checked them).
Status predict_rows(Work& w, const std::vector<Banded*>& tables, std::size_t n) {
    return for_row_chunks(n, kDistilChunk, [&](std::size_t, std::size_t lo, std::size_t hi) -> Status {
        for (std::size_t t = 0; t < tables.size(); ++t) {
            const double* vals = tables[t]->values.data();
            auto add = [&](const auto& cells) -> Status {
                if (cells.size() < hi) return err_index("distil index");
                double* pred = w.prediction.data();
                for (std::size_t r = lo; r < hi; ++r) pred[r] += vals[cells[r]];
                return {};
            };
            QM_TRY(w.narrow.empty() || w.narrow[t].empty() ? add(w.cells[t]) : add(w.narrow[t]));
        }
        return {};
    });
}

// Each table's prior: per band cell the product of its bands' measures,
// scaled; and a distilled table's start.
Status priors(Work& w, const std::vector<Banded*>& tables, const Measure& measure, double scale) {
    return parallel_chunks(tables.size(), [&](std::size_t t) -> Status {
        const Banded& b = *tables[t];
        QM_TRY_ASSIGN(auto masses, axis_band_masses(b, measure));
        std::vector<double> pr(b.values.size(), 1.0);
        std::vector<std::size_t> coord(b.bands.size(), 0);
        for (std::size_t cell = 0; cell < pr.size(); ++cell) {
            for (std::size_t k = 0; k < masses.size(); ++k) {
                QM_TRY_ASSIGN(const double m, ix(masses[k], coord[k], "band mass"));
                pr[cell] *= m;
            }
            for (std::size_t k = b.bands.size(); k-- > 0;) {
                if (++coord[k] < b.bands[k]) break;
                coord[k] = 0;
            }
        }
        for (double& p : pr) p *= scale;
        w.prior[t] = std::move(pr);
        if (distilled(w.keys[t])) w.anchor[t] = b.values;
        return {};
    });
}

// The tables' cells, weights and rows by cell in one task per table (while
// a table's cells are fresh), then, with every cell in its table, the
// prediction and the priors.
Status setup(Work& w, TableMap& map, double intercept, const BandingRows& rows, const Measure& measure,
             const BandingOptions& options, double h_total, bool one_thread) {
    const std::size_t n = rows.h.size();
    std::vector<Banded*> tables;
    for (auto& [key, b] : map) {
        w.keys.push_back(key);
        tables.push_back(&b);
    }
    const std::size_t nt = tables.size();
    w.cells.resize(nt);
    if (narrow_fits(map)) w.narrow.resize(nt);
    w.by_cell.resize(nt);
    w.weight.resize(nt);
    w.prior.resize(nt);
    w.anchor.resize(nt);
    std::vector<std::uint8_t> fits(nt, 1);
    QM_TRY(parallel_chunks(nt, [&](std::size_t t) -> Status {
        QM_TRY_ASSIGN(const bool f, index_table(w, t, *tables[t], rows, n, one_thread));
        fits[t] = f;
        return {};
    }));
    QM_TRY_ASSIGN(w.prediction, try_alloc<double>(n, "distil prediction", intercept));
    if (std::find(fits.begin(), fits.end(), 0) != fits.end()) return err_index("distil value");
    QM_TRY(predict_rows(w, tables, n));
    return priors(w, tables, measure, options.distill_prior_scale * options.pseudo_mass * h_total);
}

// Room for the tasks of the largest parallel pass over rows [0, m).
Status reserve_flow(Work& w, std::size_t m) {
    std::size_t most = 0;
    for (const CellRows& c : w.by_cell)
        most = std::max(most, chunk_count(m, kTermChunk) + c.groups.size());
    return w.flow.reserve(most);
}

// The distilled tables: order 2 before order 1, each group in feature-set order.
std::vector<std::size_t> visit_order(const Work& w) {
    std::vector<std::size_t> order;
    for (std::size_t t = 0; t < w.keys.size(); ++t)
        if (distilled(w.keys[t])) order.push_back(t);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return w.keys[a].order() > w.keys[b].order(); });
    return order;
}

// What the previous table's pass left to apply to the prediction: its
// change per band cell and, after a sweep, the intercept step.
template <class C>
struct Pending {
    const C* cells = nullptr;  // the previous table's band cells, or none
    const double* change = nullptr;
    bool intercept = false;
    double step = 0.0;
};

// One pass's row inputs and outputs.
template <class C>
struct PassRows {
    double* pred;
    double* term;
    const double* h;
    const double* target;
    const C* cell;              // the visited table's band cell of every row
    const double* v;            // its values
    const std::uint32_t* slot;  // where each row's term goes, or none: at the row's own index
};

// Brings row r up to date with what the previous pass left and returns its
// term h * ((target - p) + v[cell]). Free of vector intrinsics, so that it
// inlines into every kernel width.
template <class C, bool kChange, bool kIntercept>
[[gnu::always_inline]] inline double row_term(const PassRows<C>& a, const Pending<C>& pending, std::size_t r) {
    double p = a.pred[r];
    if constexpr (kChange) p += pending.change[pending.cells[r]];
    if constexpr (kIntercept) p += pending.step;
    a.pred[r] = p;
    return a.h[r] * ((a.target[r] - p) + a.v[a.cell[r]]);
}

// Rows [lo, hi), each term written at its slot. One loop per form of the
// update, so that none tests per row.
template <class C, bool kChange, bool kIntercept>
void row_terms_as(const PassRows<C>& a, const Pending<C>& pending, std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r)
        a.term[a.slot ? a.slot[r] : r] = row_term<C, kChange, kIntercept>(a, pending, r);
}

// row_terms_as 4 rows a step, for the parallel passes: the same operations
// in the same order, lane by lane, so the same bits. The values and changes
// at the rows' cells are read by plain loads (an 8-lane step with plain
// loads ran slower than this one). Each term is stored on its own at its
// place, or the step's terms at the rows' own indices.
template <class C, bool kChange, bool kIntercept>
[[gnu::target("avx2")]] void row_terms_avx2(const PassRows<C>& a, const Pending<C>& pending, std::size_t lo,
                                            std::size_t hi) {
    // Local copies: the stores through pred and term could otherwise reach
    // the pointers themselves, which would then be reloaded every step.
    double* __restrict pred = a.pred;
    double* __restrict term = a.term;
    const double *h = a.h, *target = a.target, *v = a.v, *change = pending.change;
    const C *cell = a.cell, *was = pending.cells;
    const std::uint32_t* slot = a.slot;
    const __m256d step = _mm256_set1_pd(pending.step);
    std::size_t r = lo;
    for (; r + 4 <= hi; r += 4) {
        __m256d p = _mm256_loadu_pd(pred + r);
        if constexpr (kChange) p = _mm256_add_pd(p, loads4_pd(change, was + r));
        if constexpr (kIntercept) p = _mm256_add_pd(p, step);
        _mm256_storeu_pd(pred + r, p);
        const __m256d d = _mm256_add_pd(_mm256_sub_pd(_mm256_loadu_pd(target + r), p), loads4_pd(v, cell + r));
        const __m256d t = _mm256_mul_pd(_mm256_loadu_pd(h + r), d);
        if (slot) {
            alignas(32) double q[4];
            _mm256_store_pd(q, t);
            for (std::size_t j = 0; j < 4; ++j) term[slot[r + j]] = q[j];
        } else {
            _mm256_storeu_pd(term + r, t);
        }
    }
    row_terms_as<C, kChange, kIntercept>(a, pending, r, hi);
}

template <class C, bool kChange, bool kIntercept>
void row_terms_of(const PassRows<C>& a, const Pending<C>& pending, std::size_t lo, std::size_t hi) {
    if (cpu_has_avx2()) return row_terms_avx2<C, kChange, kIntercept>(a, pending, lo, hi);
    row_terms_as<C, kChange, kIntercept>(a, pending, lo, hi);
}

template <class C>
void row_terms(const PassRows<C>& a, const Pending<C>& pending, std::size_t lo, std::size_t hi) {
    if (pending.cells)
        return pending.intercept ? row_terms_of<C, true, true>(a, pending, lo, hi)
                                 : row_terms_of<C, true, false>(a, pending, lo, hi);
    return pending.intercept ? row_terms_of<C, false, true>(a, pending, lo, hi)
                             : row_terms_of<C, false, false>(a, pending, lo, hi);
}

// One-hot masks of the register lanes, by lane (a lane bit's trailing
// zeros); the last row, kNoLane's, selects none.
alignas(32) constexpr std::uint64_t kLaneMask[kRegisterLanes + 1][kRegisterLanes] = {
    {~0ULL, 0, 0, 0}, {0, ~0ULL, 0, 0}, {0, 0, ~0ULL, 0}, {0, 0, 0, ~0ULL}, {0, 0, 0, 0}};

// Row r's term and its cell's lane bit; the term is written at the next
// free place, which moves on only for rows of cells not held.
template <class C, bool kChange, bool kIntercept>
[[gnu::always_inline]] inline std::pair<double, std::uint32_t> held_row(const PassRows<C>& a,
                                                                       const Pending<C>& pending,
                                                                       const std::uint8_t* lane, std::size_t r,
                                                                       std::size_t& k) {
    const double t = row_term<C, kChange, kIntercept>(a, pending, r);
    const std::uint32_t bit = lane[a.cell[r]];
    a.term[k] = t;
    k += bit >> kRegisterLanes;
    return {t, bit};
}

// A one-thread pass: the terms of rows [0, m) as row_terms computes them,
// kept in row order for the rows of cells not held (the next free place is
// written on every row and kept only for those), while the held cells add
// their rows' terms in registers, with no chain of stores and reloads where
// neighbouring rows share a cell. A row adds +0.0 to the lanes of the other
// cells, which leaves a sum that started at +0.0 as it is, bit for bit (such
// a sum is never -0.0), so each held cell adds exactly its own terms in row
// order. The one chain of additions this makes, a vector add per row, costs
// less than taking the held cells off it: writing every term and summing
// each cell afterwards in lanes (its terms at their places, or at their
// rows), or keeping each block of rows' terms in a buffer and then stepping
// the held cells through it side by side, each adds more work per row than
// the shorter chains save, the terms then being read back.
template <class C, bool kChange, bool kIntercept>
void held_terms_plain(const PassRows<C>& a, const Pending<C>& pending, const std::uint8_t* lane, std::size_t m,
                      double* acc) {
    double s[kRegisterLanes];
    for (std::size_t j = 0; j < kRegisterLanes; ++j) s[j] = acc[j];
    std::size_t k = 0;
    for (std::size_t r = 0; r < m; ++r) {
        const auto [t, bit] = held_row<C, kChange, kIntercept>(a, pending, lane, r, k);
        const std::uint64_t* mask = kLaneMask[std::countr_zero(bit)];
        for (std::size_t j = 0; j < kRegisterLanes; ++j)
            s[j] += std::bit_cast<double>(std::bit_cast<std::uint64_t>(t) & mask[j]);
    }
    for (std::size_t j = 0; j < kRegisterLanes; ++j) acc[j] = s[j];
}

// The same with the four sums in one vector register.
template <class C, bool kChange, bool kIntercept>
[[gnu::target("avx2")]] void held_terms_avx2(const PassRows<C>& a, const Pending<C>& pending, const std::uint8_t* lane,
                                             std::size_t m, double* acc) {
    __m256d s = _mm256_loadu_pd(acc);
    std::size_t k = 0;
    for (std::size_t r = 0; r < m; ++r) {
        const auto [t, bit] = held_row<C, kChange, kIntercept>(a, pending, lane, r, k);
        const __m256d mask = _mm256_load_pd(reinterpret_cast<const double*>(kLaneMask[std::countr_zero(bit)]));
        s = _mm256_add_pd(s, _mm256_and_pd(_mm256_set1_pd(t), mask));
    }
    _mm256_storeu_pd(acc, s);
}

// The same with the row's lane picked by a mask register, not a load: the
// lane bit is the mask (a 4-lane operation reads its low four bits).
template <class C, bool kChange, bool kIntercept>
[[gnu::target("avx2,avx512f,avx512vl")]] void held_terms_avx512(const PassRows<C>& a, const Pending<C>& pending,
                                                                const std::uint8_t* lane, std::size_t m, double* acc) {
    __m256d s = _mm256_loadu_pd(acc);
    std::size_t k = 0;
    for (std::size_t r = 0; r < m; ++r) {
        const auto [t, bit] = held_row<C, kChange, kIntercept>(a, pending, lane, r, k);
        s = _mm256_add_pd(s, _mm256_maskz_broadcastsd_pd(static_cast<__mmask8>(bit), _mm_set_sd(t)));
    }
    _mm256_storeu_pd(acc, s);
}

template <class C, bool kChange, bool kIntercept>
void held_terms_of(const PassRows<C>& a, const Pending<C>& pending, const std::uint8_t* lane, std::size_t m,
                   double* acc) {
    if (cpu_has_avx512_vl()) return held_terms_avx512<C, kChange, kIntercept>(a, pending, lane, m, acc);
    if (cpu_has_avx2()) return held_terms_avx2<C, kChange, kIntercept>(a, pending, lane, m, acc);
    held_terms_plain<C, kChange, kIntercept>(a, pending, lane, m, acc);
}

template <class C>
void held_terms(const PassRows<C>& a, const Pending<C>& pending, const std::uint8_t* lane, std::size_t m, double* acc) {
    if (pending.cells)
        return pending.intercept ? held_terms_of<C, true, true>(a, pending, lane, m, acc)
                                 : held_terms_of<C, true, false>(a, pending, lane, m, acc);
    return pending.intercept ? held_terms_of<C, false, true>(a, pending, lane, m, acc)
                             : held_terms_of<C, false, false>(a, pending, lane, m, acc);
}

// Terms in a cache line, and how far ahead of its sum a chain asks for its
// terms: far enough to cover a line's transfer from another core.
constexpr std::size_t kLine = 8;
constexpr std::size_t kAheadBytes = 4096;

// A hint only: the address may lie past the terms, so it is formed as a
// number, never as a pointer into them.
[[gnu::always_inline]] inline void prefetch_ahead(const double* at) {
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(at) + kAheadBytes), _MM_HINT_T0);
}

// L cells summed side by side for k places each: L independent chains. A
// place is the term's index, or with `rows` names it.
template <std::size_t L>
void lanes_step(const double* term, const std::uint32_t* rows, std::size_t* at, double* s, std::size_t k) {
    double acc[L];
    std::size_t p[L];
    for (std::size_t j = 0; j < L; ++j) {
        acc[j] = s[j];
        p[j] = at[j];
    }
    if (rows) {
        for (std::size_t i = 0; i < k; ++i)
            for (std::size_t j = 0; j < L; ++j) acc[j] += term[rows[p[j] + i]];
    } else {
        // The terms were written by other threads, so each line is a
        // transfer from another core; asking for them well ahead keeps the
        // chains of additions from waiting on it.
        std::size_t i = 0;
        for (; i + kLine <= k; i += kLine) {
            for (std::size_t j = 0; j < L; ++j) prefetch_ahead(term + p[j] + i);
            for (std::size_t q = 0; q < kLine; ++q)
                for (std::size_t j = 0; j < L; ++j) acc[j] += term[p[j] + i + q];
        }
        for (; i < k; ++i)
            for (std::size_t j = 0; j < L; ++j) acc[j] += term[p[j] + i];
    }
    for (std::size_t j = 0; j < L; ++j) {
        s[j] = acc[j];
        at[j] += k;
    }
}

// Sums run side by side on up to eight lanes, each an independent chain of
// additions in place order: `take(at, end, acc, id)` loads the next sum into
// a free lane (false when none is left), `put(id, acc)` gives back one whose
// places are all added. A lane takes the next sum as soon as its own ends,
// so that the chains overlap wherever there are sums to overlap.
template <class Take, class Put>
void run_lanes(const double* term, const std::uint32_t* rows, Take take, Put put) {
    std::size_t at[kChainLanes], end[kChainLanes], id[kChainLanes];
    double acc[kChainLanes];
    std::size_t live = 0;
    auto fill = [&] {
        while (live < kChainLanes && take(at[live], end[live], acc[live], id[live])) ++live;
    };
    fill();
    while (live > 0) {
        std::size_t k = SIZE_MAX;
        for (std::size_t j = 0; j < live; ++j) k = std::min(k, end[j] - at[j]);
        switch (live) {
            case 1: lanes_step<1>(term, rows, at, acc, k); break;
            case 2: lanes_step<2>(term, rows, at, acc, k); break;
            case 3: lanes_step<3>(term, rows, at, acc, k); break;
            case 4: lanes_step<4>(term, rows, at, acc, k); break;
            case 5: lanes_step<5>(term, rows, at, acc, k); break;
            case 6: lanes_step<6>(term, rows, at, acc, k); break;
            case 7: lanes_step<7>(term, rows, at, acc, k); break;
            default: lanes_step<8>(term, rows, at, acc, k); break;
        }
        for (std::size_t j = 0; j < live;) {
            if (at[j] != end[j]) {
                ++j;
                continue;
            }
            put(id[j], acc[j]);
            --live;
            at[j] = at[live];
            end[j] = end[live];
            acc[j] = acc[live];
            id[j] = id[live];
        }
        fill();
    }
}

// The sums of cells [c0, c1): each cell adds its rows' terms from 0.0 in row
// order, as one pass over the rows does.
void sum_cells(const std::uint32_t* start, const std::uint32_t* rows, const double* term, std::size_t c0,
               std::size_t c1, double* out) {
    std::size_t next = c0;
    auto take = [&](std::size_t& at, std::size_t& end, double& acc, std::size_t& id) {
        for (; next < c1; ++next) {
            if (start[next] == start[next + 1]) {
                out[next] = 0.0;
                continue;
            }
            at = start[next];
            end = start[next + 1];
            acc = 0.0;
            id = next++;
            return true;
        }
        return false;
    };
    run_lanes(term, rows, take, [&](std::size_t id, double acc) { out[id] = acc; });
}

// Adds the places [from[k], to[k]) to s[k] for each of the n <= 8 sums,
// each in place order.
void add_places(const double* term, std::size_t n, const std::uint32_t* from, const std::uint32_t* to, double* s) {
    std::size_t k = 0;
    auto take = [&](std::size_t& at, std::size_t& end, double& acc, std::size_t& id) {
        for (; k < n; ++k) {
            if (from[k] == to[k]) continue;
            at = from[k];
            end = to[k];
            acc = s[k];
            id = k++;
            return true;
        }
        return false;
    };
    run_lanes(term, nullptr, take, [&](std::size_t id, double acc) { s[id] = acc; });
}

// Some of the chained cells' sums of one parallel pass, the chained cells
// [first, last), carried over the tasks of terms in task order by whichever
// thread holds them.
struct alignas(64) ChainSums {
    std::atomic<std::uint32_t> held{0};
    std::atomic<std::size_t> next{0};  // the next task of terms to add
    std::size_t first = 0, last = 0;
    double s[kChainLanes] = {};
};

// Adds the tasks of terms that are done, from the next one on in order, to
// the chained sums, unless another thread holds them. A thread that finds
// them held leaves; the holder looks again after letting go, so that a task
// finished meanwhile is never left out. (The marks and the hold are
// sequentially consistent: of the finisher's mark and the holder's release,
// each side sees the other's.)
void advance_chain(ChainSums& chain, const ClaimedItems& flow, std::size_t n_terms, const double* term,
                   const CellRows& by_cell) {
    const std::size_t k_n = by_cell.chained.size();
    for (;;) {
        const std::size_t next = chain.next.load();
        if (next >= n_terms || !flow.done(next) || chain.held.exchange(1) != 0) return;
        std::size_t t = chain.next.load();
        for (; t < n_terms && flow.done(t); ++t) {
            const std::uint32_t* at = by_cell.chain_at.data() + t * k_n + chain.first;
            add_places(term, chain.last - chain.first, at, at + k_n, chain.s);
        }
        chain.next.store(t);
        chain.held.store(0);
    }
}

// A parallel pass over rows [0, m) as one region of claimed tasks: the
// terms task by task, then the groups of the cells not chained, each of
// which waits for every term. The chained cells' sums follow the terms in
// row order, taken up by whichever thread has just finished a task of
// terms, so that their long chains of additions overlap the terms and no
// thread waits for them. The largest cell's chain is carried on its own,
// apart from the other chained cells', so that nothing shares its thread's
// additions: it is the longest and usually ends the pass. Each cell adds
// its own terms from 0.0 in row order however the tasks fall on threads.
template <class C>
void flow_numerators(ClaimedItems& flow, const PassRows<C>& a, const Pending<C>& pending, std::size_t m,
                     const CellRows& by_cell, double* out) {
    const std::size_t n_terms = chunk_count(m, kTermChunk);
    const std::size_t n_tasks = n_terms + by_cell.groups.size();
    const std::size_t k_n = by_cell.chained.size();
    ChainSums chains[2];
    const std::size_t n_chains = std::min<std::size_t>(k_n, 2);
    chains[0].last = std::min<std::size_t>(k_n, 1);
    chains[1].first = chains[0].last;
    chains[1].last = k_n;
    flow.begin();
    parallel_each(std::min(current_threads(), n_tasks), [&](std::size_t) {
        for (std::size_t t = flow.claim(); t < n_tasks; t = flow.claim()) {
            if (t < n_terms) {
                row_terms(a, pending, t * kTermChunk, std::min(m, (t + 1) * kTermChunk));
                flow.finish(t);
                for (std::size_t c = 0; c < n_chains; ++c) advance_chain(chains[c], flow, n_terms, a.term, by_cell);
            } else {
                const auto [c0, c1] = by_cell.groups[t - n_terms];
                flow.wait_count(n_terms);
                sum_cells(by_cell.start.data(), nullptr, a.term, c0, c1, out);
            }
        }
    });
    for (const ChainSums& chain : chains)
        for (std::size_t k = chain.first; k < chain.last; ++k) out[by_cell.chained[k]] = chain.s[k - chain.first];
}

// The numerators of one table's pass over rows [0, m). A pass first brings
// every row's prediction up to date and then adds the row's term to its
// cell. Both are per row, so they run in parallel tasks of rows into a term
// per row at its place; each cell sums its rows' terms serially in row
// order, the order of one pass (flow_numerators).
template <class C>
void table_numerators(Work& w, const BandingRows& rows, std::size_t m, const C* cells, const CellRows& by_cell,
                      std::span<const double> values, const Pending<C>& pending, std::vector<double>& num) {
    const bool by_place = by_cell.slot.size() >= m && by_cell.start.size() == values.size() + 1;
    const PassRows<C> a{w.prediction.data(), w.term.data(), rows.h.data(),  rows.target.data(),
                        cells,               values.data(), by_place ? by_cell.slot.data() : nullptr};
    if (by_cell.lane.size() == values.size()) {
        double acc[kRegisterLanes] = {0.0, 0.0, 0.0, 0.0};
        held_terms(a, pending, by_cell.lane.data(), m, acc);
        num.assign(values.size(), 0.0);
        // The held cells have no places.
        sum_cells(by_cell.start.data(), by_cell.rows.data(), a.term, 0, values.size(), num.data());
        for (std::size_t j = 0; j < by_cell.n_held; ++j) num[by_cell.held[j]] = acc[j];
        return;
    }
    num.assign(values.size(), 0.0);
    double* out = num.data();
    if (by_place) return flow_numerators(w.flow, a, pending, m, by_cell, out);
    each_row_chunk(m, kTermChunk, [&](std::size_t, std::size_t lo, std::size_t hi) { row_terms(a, pending, lo, hi); });
    for (std::size_t r = 0; r < m; ++r) out[cells[r]] += a.term[r];
}

// The end of a sweep over rows [0, m): what is still pending on every row,
// then the sum of the next intercept step, the curvature-weighted residual,
// in row order.
template <class C>
double close_sweep(Work& w, const BandingRows& rows, std::size_t m, const Pending<C>& pending) {
    double* pred = w.prediction.data();
    const double* h = rows.h.data();
    const double* target = rows.target.data();
    double d = 0.0;
    if (pending.cells || pending.intercept) {
        // At most one of the two is pending: the intercept step waits for
        // the first pass of the next sweep unless there is no table to visit.
        const double step = pending.intercept ? pending.step : 0.0;
        for (std::size_t r = 0; r < m; ++r) {
            double p = pred[r];
            if (pending.cells) p += pending.change[pending.cells[r]];
            if (pending.intercept) p += step;
            pred[r] = p;
            d += (target[r] - pred[r]) * h[r];
        }
    } else {
        for (std::size_t r = 0; r < m; ++r) d += (target[r] - pred[r]) * h[r];
    }
    return d;
}

// The backfitting's state between passes: what the previous pass left to
// apply to the prediction.
struct SweepState {
    std::vector<double> change;            // the previous table's change per band cell
    std::size_t pending_table = SIZE_MAX;  // its index, SIZE_MAX when none
    double step = 0.0;                     // the last intercept step
    bool intercept_pending = false;
    std::vector<double> num;

    template <class V>
    Pending<typename V::value_type> pending(const std::vector<V>& cells) const {
        Pending<typename V::value_type> p;
        if (pending_table != SIZE_MAX) {
            p.cells = cells[pending_table].data();
            p.change = change.data();
        }
        p.intercept = intercept_pending;
        p.step = step;
        return p;
    }
};

// One table's pass: its numerators over the rows, then its new values, each
// the prior-shrunk curvature-weighted mean, and their change.
Status table_pass(Work& w, SweepState& st, TableMap& map, const BandingRows& rows, std::size_t m, std::size_t t) {
    QM_TRY(check_cancel());  // a pass over the rows is the step
    QM_TRY_ASSIGN(const FeatureSet key, ix(w.keys, t, "distil key"));
    QM_TRY_ASSIGN(const auto* cells, ix_ref(w.cells, t, "distil index"));
    QM_TRY_ASSIGN(const auto* weight, ix_ref(w.weight, t, "distil weight"));
    QM_TRY_ASSIGN(const auto* prior, ix_ref(w.prior, t, "distil prior"));
    QM_TRY_ASSIGN(const auto* anchor, ix_ref(w.anchor, t, "distil anchor"));
    QM_TRY_ASSIGN(Banded* b, table_of(map, key));
    if (w.narrow.empty())
        table_numerators(w, rows, m, cells->data(), w.by_cell[t], b->values, st.pending(w.cells), st.num);
    else
        table_numerators(w, rows, m, w.narrow[t].data(), w.by_cell[t], b->values, st.pending(w.narrow), st.num);
    st.intercept_pending = false;
    st.change.assign(b->values.size(), 0.0);
    for (std::size_t c = 0; c < b->values.size(); ++c) {
        const double den = (*weight)[c] + (*prior)[c];
        if (!(den > 0.0)) continue;
        const double v = ((*prior)[c] * (*anchor)[c] + st.num[c]) / den;
        st.change[c] = v - b->values[c];
        b->values[c] = v;
    }
    st.pending_table = t;
    return {};
}

}  // namespace

Status distill(TableMap& map, double& intercept, const BandingRows& rows, const Measure& measure,
               const BandingOptions& options) {
    const std::size_t n = rows.h.size();
    // Rows past the targets take part in no pass and no intercept step.
    const std::size_t m = std::min(n, rows.target.size());
    double h_total = 0.0;
    for (double h : rows.h) h_total += h;
    Work w;
    const bool one_thread = current_threads() == 1;
    const bool profile = std::getenv("QUORVEL_PROFILE") != nullptr;
    const auto t_setup = Clock::now();
    QM_TRY(setup(w, map, intercept, rows, measure, options, h_total, one_thread));
    QM_TRY(try_resize(w.term, m, "distil terms"));
    QM_TRY(reserve_flow(w, m));
    const std::vector<std::size_t> visit = visit_order(w);
    const auto t_start = Clock::now();
    std::int64_t table_ns = 0, intercept_ns = 0;
    SweepState st;
    for (std::uint64_t sweep = 0; sweep < options.distill_sweeps; ++sweep) {
        const auto t0 = profile ? Clock::now() : Clock::time_point{};
        for (std::size_t t : visit) QM_TRY(table_pass(w, st, map, rows, m, t));
        if (profile) table_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
        const auto t1 = profile ? Clock::now() : Clock::time_point{};
        // Apply what is still pending, then the intercept step.
        const double d = w.narrow.empty() ? close_sweep(w, rows, m, st.pending(w.cells))
                                          : close_sweep(w, rows, m, st.pending(w.narrow));
        st.step = d / h_total;
        st.pending_table = SIZE_MAX;
        intercept += st.step;
        st.intercept_pending = true;
        if (profile) intercept_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t1).count();
    }
    if (profile) {
        const double total = std::chrono::duration<double>(Clock::now() - t_start).count();
        std::fprintf(stderr, "%s\n",
                     format("[banding-distil] {} sweeps x {} tables: {:.1}s | table passes {:.1}s intercept {:.1}s"
                            " | set-up {:.2}s",
                            options.distill_sweeps, visit.size(), total, static_cast<double>(table_ns) * 1e-9,
                            static_cast<double>(intercept_ns) * 1e-9,
                            std::chrono::duration<double>(t_start - t_setup).count())
                         .c_str());
    }
    return {};
}

}  // namespace quorvel::banding

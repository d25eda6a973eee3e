#include "distill.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <span>

#include "../purify/banded.hpp"
#include "../util/cancel.hpp"
#include "../format.hpp"
#include "../util/parallel.hpp"
#include "band_index.hpp"

namespace quorvel::banding {

namespace {

constexpr std::size_t kDistilChunk = 16384;

using Clock = std::chrono::steady_clock;

// A table's rows laid out by band cell, each cell's rows ascending, and the
// cells cut into groups of about one row chunk: a fixed partition, so that
// the cells' sums can run in parallel, each in row order over adjacent terms.
struct CellRows {
    std::vector<std::uint32_t> start;  // per cell, its first place (cells + 1 entries)
    std::vector<std::uint32_t> slot;   // per row, its place
    std::vector<std::size_t> groups;   // cell boundaries of the groups
};

struct Work {
    std::vector<FeatureSet> keys;
    std::vector<std::vector<std::uint32_t>> cells;  // per table, band cell of every row
    std::vector<CellRows> by_cell;                  // empty where a cell is out of range
    std::vector<std::vector<double>> weight, prior, anchor;
    std::vector<double> prediction;
    std::vector<double> term;  // per row, the current pass's term
};

Result<Banded*> table_of(TableMap& map, const FeatureSet& key) {
    auto it = map.find(key);
    if (it == map.end()) return err_internal("banding: distil key missing from the bank");
    return &it->second;
}

Status group_by_cell(const std::vector<std::uint32_t>& cells, std::size_t n_cells, CellRows& out) {
    if (cells.size() > UINT32_MAX) return {};
    for (std::uint32_t c : cells)
        if (c >= n_cells) return {};
    QM_TRY(try_resize(out.start, n_cells + 1, "distil cell rows", std::uint32_t{0}));
    for (std::uint32_t c : cells) ++out.start[c + 1];
    for (std::size_t c = 0; c < n_cells; ++c) out.start[c + 1] += out.start[c];
    QM_TRY(try_resize(out.slot, cells.size(), "distil cell rows", std::uint32_t{0}));
    std::vector<std::uint32_t> fill(out.start.begin(), out.start.end() - 1);
    for (std::size_t r = 0; r < cells.size(); ++r) out.slot[r] = fill[cells[r]]++;
    out.groups.push_back(0);
    for (std::size_t c = 0; c < n_cells; ++c)
        if (out.start[c + 1] - out.start[out.groups.back()] >= kDistilChunk) out.groups.push_back(c + 1);
    if (out.groups.back() != n_cells) out.groups.push_back(n_cells);
    return {};
}

Status setup(Work& w, TableMap& map, double intercept, const BandingRows& rows, const Measure& measure,
             const BandingOptions& options, double h_total) {
    const std::size_t n = rows.h.size();
    std::vector<Banded*> tables;
    for (auto& [key, b] : map) {
        w.keys.push_back(key);
        tables.push_back(&b);
    }
    const std::size_t nt = tables.size();
    w.cells.resize(nt);
    w.by_cell.resize(nt);
    w.weight.resize(nt);
    w.prior.resize(nt);
    w.anchor.resize(nt);
    QM_TRY(parallel_chunks(nt, [&](std::size_t t) -> Status {
        const Banded& b = *tables[t];
        QM_TRY_ASSIGN(auto idx, flat_band_index(b.raw, b.band_of, b.bands, rows.column_cells, n));
        w.cells[t].assign(idx.begin(), idx.end());
        return {};
    }));
    QM_TRY_ASSIGN(w.prediction, try_alloc<double>(n, "distil prediction", intercept));
    QM_TRY(for_row_chunks(n, kDistilChunk, [&](std::size_t, std::size_t lo, std::size_t hi) -> Status {
        for (std::size_t t = 0; t < nt; ++t) {
            if (w.cells[t].size() < hi) return err_index("distil index");
            const auto& vals = tables[t]->values;
            for (std::size_t r = lo; r < hi; ++r) {
                const std::uint32_t c = w.cells[t][r];
                if (c >= vals.size()) return err_index("distil value");
                w.prediction[r] += vals[c];
            }
        }
        return {};
    }));
    const double scale = options.distill_prior_scale * options.pseudo_mass * h_total;
    QM_TRY(parallel_chunks(nt, [&](std::size_t t) -> Status {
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
        std::vector<double> wt(b.values.size(), 0.0);
        for (std::size_t r = 0; r < std::min(w.cells[t].size(), n); ++r) {
            const std::uint32_t c = w.cells[t][r];
            if (c >= wt.size()) return err_index("distil weight");
            wt[c] += rows.h[r];
        }
        w.weight[t] = std::move(wt);
        w.anchor[t] = b.values;
        QM_TRY(group_by_cell(w.cells[t], b.values.size(), w.by_cell[t]));
        return {};
    }));
    return {};
}

// The distilled tables: order 2 before order 1, each group in feature-set order.
std::vector<std::size_t> visit_order(const Work& w) {
    std::vector<std::size_t> order;
    for (std::size_t t = 0; t < w.keys.size(); ++t)
        if (w.keys[t].order() == 1 || w.keys[t].order() == 2) order.push_back(t);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return w.keys[a].order() > w.keys[b].order(); });
    return order;
}

// What the previous table's pass left to apply to the prediction: its
// change per band cell and, after a sweep, the intercept step.
struct Pending {
    const std::vector<std::uint32_t>* cells = nullptr;  // the previous table's band cells, or none
    std::span<const double> change;
    bool intercept = false;
    double step = 0.0;
};

// Brings rows [lo, hi) up to date with what the previous pass left and
// hands each row's term h * ((target - p) + v[cell]) to `take(r, term)`.
template <class Take>
Status update_rows(Work& w, const BandingRows& rows, const std::vector<std::uint32_t>& cells,
                   std::span<const double> values, const Pending& pending, std::size_t lo, std::size_t hi,
                   Take&& take) {
    double* pred = w.prediction.data();
    const std::uint32_t* cell = cells.data();
    const double* h = rows.h.data();
    const double* target = rows.target.data();
    const double* v = values.data();
    const std::size_t n_values = values.size();
    // One loop per form of the update, so that none tests per row.
    auto run = [&]<bool kChange, bool kIntercept>() -> Status {
        const std::uint32_t* pc = kChange ? pending.cells->data() : nullptr;
        const double* change = pending.change.data();
        const std::size_t n_change = pending.change.size();
        const double step = pending.step;
        for (std::size_t r = lo; r < hi; ++r) {
            double p = pred[r];
            if constexpr (kChange) {
                if (pc[r] >= n_change) return err_index("distil value");
                p += change[pc[r]];
            }
            if constexpr (kIntercept) p += step;
            pred[r] = p;
            if (cell[r] >= n_values) return err_index("distil value");
            take(r, h[r] * ((target[r] - p) + v[cell[r]]));
        }
        return {};
    };
    if (pending.cells)
        return pending.intercept ? run.template operator()<true, true>() : run.template operator()<true, false>();
    return pending.intercept ? run.template operator()<false, true>() : run.template operator()<false, false>();
}

// The numerators of one table's pass. A pass first brings every row's
// prediction up to date and then adds the row's term to its cell. Both are
// per row, so they run in parallel row chunks into a term per row, stored at
// the row's place in its cell; each cell then sums its terms serially in row
// order, the order of one pass.
Status table_numerators(Work& w, const BandingRows& rows, std::size_t end, const std::vector<std::uint32_t>& cells,
                        const CellRows& by_cell, std::span<const double> values, const Pending& pending,
                        std::vector<double>& num) {
    // On one thread a single pass adds each term straight into its cell:
    // every cell still sums from 0.0 in row order.
    if (current_threads() == 1) {
        num.assign(values.size(), 0.0);
        double* out = num.data();
        const std::uint32_t* cell = cells.data();
        return update_rows(w, rows, cells, values, pending, 0, end, [&](std::size_t r, double t) { out[cell[r]] += t; });
    }
    const bool by_place = by_cell.slot.size() == end && by_cell.start.size() == values.size() + 1;
    QM_TRY(for_row_chunks(end, kDistilChunk, [&](std::size_t, std::size_t lo, std::size_t hi) -> Status {
        double* term = w.term.data();
        if (!by_place)
            return update_rows(w, rows, cells, values, pending, lo, hi, [&](std::size_t r, double t) { term[r] = t; });
        const std::uint32_t* slot = by_cell.slot.data();
        return update_rows(w, rows, cells, values, pending, lo, hi,
                           [&](std::size_t r, double t) { term[slot[r]] = t; });
    }));
    num.assign(values.size(), 0.0);
    const double* term = w.term.data();
    double* out = num.data();
    if (!by_place) {
        const std::uint32_t* cell = cells.data();
        for (std::size_t r = 0; r < end; ++r) out[cell[r]] += term[r];
        return {};
    }
    // Each cell sums from 0.0 in row order, as the pass over the rows does;
    // four cells at a time, so that their chains of additions overlap.
    const std::uint32_t* start = by_cell.start.data();
    auto sum_cells = [&](std::size_t c0, std::size_t c1) {
        std::size_t c = c0;
        for (; c + 4 <= c1; c += 4) {
            double s[4] = {0.0, 0.0, 0.0, 0.0};
            std::size_t len[4];
            for (std::size_t j = 0; j < 4; ++j) len[j] = start[c + j + 1] - start[c + j];
            const std::size_t common = std::min({len[0], len[1], len[2], len[3]});
            const double* t0 = term + start[c];
            const double* t1 = term + start[c + 1];
            const double* t2 = term + start[c + 2];
            const double* t3 = term + start[c + 3];
            for (std::size_t k = 0; k < common; ++k) {
                s[0] += t0[k];
                s[1] += t1[k];
                s[2] += t2[k];
                s[3] += t3[k];
            }
            for (std::size_t j = 0; j < 4; ++j) {
                const double* t = term + start[c + j];
                for (std::size_t k = common; k < len[j]; ++k) s[j] += t[k];
                out[c + j] = s[j];
            }
        }
        for (; c < c1; ++c) {
            double s = 0.0;
            for (std::uint32_t k = start[c]; k < start[c + 1]; ++k) s += term[k];
            out[c] = s;
        }
    };
    const auto& groups = by_cell.groups;
    parallel_each(groups.size() < 2 ? 0 : groups.size() - 1, [&](std::size_t g) { sum_cells(groups[g], groups[g + 1]); });
    return {};
}

// The previous table's change on every row.
Status apply_change(Work& w, const std::vector<std::uint32_t>& cells, std::span<const double> change) {
    const std::size_t end = std::min(cells.size(), w.prediction.size());
    return for_row_chunks(end, kDistilChunk, [&](std::size_t, std::size_t lo, std::size_t hi) -> Status {
        for (std::size_t r = lo; r < hi; ++r) {
            if (cells[r] >= change.size()) return err_index("distil value");
            w.prediction[r] += change[cells[r]];
        }
        return {};
    });
}

}  // namespace

Status distill(TableMap& map, double& intercept, const BandingRows& rows, const Measure& measure,
               const BandingOptions& options) {
    const std::size_t n = rows.h.size();
    double h_total = 0.0;
    for (double h : rows.h) h_total += h;
    Work w;
    QM_TRY(setup(w, map, intercept, rows, measure, options, h_total));
    QM_TRY(try_resize(w.term, n, "distil terms"));
    const std::vector<std::size_t> visit = visit_order(w);
    const bool profile = std::getenv("QUORVEL_PROFILE") != nullptr;
    const auto t_start = Clock::now();
    std::int64_t table_ns = 0, intercept_ns = 0;
    std::vector<double> change;            // pending change of the previous table
    std::size_t pending_table = SIZE_MAX;  // its index, SIZE_MAX when none
    double pending_intercept = 0.0;
    bool intercept_pending = false;
    std::vector<double> num;
    for (std::uint64_t sweep = 0; sweep < options.distill_sweeps; ++sweep) {
        const auto t0 = profile ? Clock::now() : Clock::time_point{};
        for (std::size_t t : visit) {
            QM_TRY(check_cancel());  // a pass over the rows is the step
            QM_TRY_ASSIGN(const FeatureSet key, ix(w.keys, t, "distil key"));
            QM_TRY_ASSIGN(const auto* cells, ix_ref(w.cells, t, "distil index"));
            QM_TRY_ASSIGN(const auto* weight, ix_ref(w.weight, t, "distil weight"));
            QM_TRY_ASSIGN(const auto* prior, ix_ref(w.prior, t, "distil prior"));
            QM_TRY_ASSIGN(const auto* anchor, ix_ref(w.anchor, t, "distil anchor"));
            QM_TRY_ASSIGN(Banded* b, table_of(map, key));
            std::size_t end = std::min({cells->size(), n, rows.target.size(), w.prediction.size()});
            Pending pending;
            if (pending_table != SIZE_MAX) {
                pending.cells = &w.cells[pending_table];
                pending.change = change;
                end = std::min(end, pending.cells->size());
            }
            pending.intercept = intercept_pending;
            pending.step = pending_intercept;
            QM_TRY(table_numerators(w, rows, end, *cells, w.by_cell[t], b->values, pending, num));
            intercept_pending = false;
            change.assign(b->values.size(), 0.0);
            for (std::size_t c = 0; c < b->values.size(); ++c) {
                const double den = (*weight)[c] + (*prior)[c];
                if (!(den > 0.0)) continue;
                const double v = ((*prior)[c] * (*anchor)[c] + num[c]) / den;
                change[c] = v - b->values[c];
                b->values[c] = v;
            }
            pending_table = t;
        }
        if (profile) table_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
        const auto t1 = profile ? Clock::now() : Clock::time_point{};
        // Apply what is still pending, then the intercept step.
        if (visit.empty() && intercept_pending) {
            for (double& p : w.prediction) p += pending_intercept;
            intercept_pending = false;
        }
        if (pending_table != SIZE_MAX) {
            QM_TRY(apply_change(w, w.cells[pending_table], change));
            pending_table = SIZE_MAX;
        }
        double d = 0.0;
        for (std::size_t r = 0; r < std::min({n, rows.target.size(), w.prediction.size()}); ++r)
            d += (rows.target[r] - w.prediction[r]) * rows.h[r];
        pending_intercept = d / h_total;
        intercept += pending_intercept;
        intercept_pending = true;
        if (profile) intercept_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t1).count();
    }
    if (profile) {
        const double total = std::chrono::duration<double>(Clock::now() - t_start).count();
        std::fprintf(stderr, "%s\n",
                     format("[banding-distil] {} sweeps x {} tables: {:.1}s | table passes {:.1}s intercept {:.1}s",
                            options.distill_sweeps, visit.size(), total, static_cast<double>(table_ns) * 1e-9,
                            static_cast<double>(intercept_ns) * 1e-9)
                         .c_str());
    }
    return {};
}

}  // namespace quorvel::banding

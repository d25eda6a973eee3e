#include "distill.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "../purify/banded.hpp"
#include "../util/cancel.hpp"
#include "../format.hpp"
#include "../util/parallel.hpp"
#include "band_index.hpp"

namespace quorvel::banding {

namespace {

constexpr std::size_t kDistilChunk = 16384;

using Clock = std::chrono::steady_clock;

struct Work {
    std::vector<FeatureSet> keys;
    std::vector<std::vector<std::uint32_t>> cells;  // per table, band cell of every row
    std::vector<std::vector<double>> weight, prior, anchor;
    std::vector<double> prediction;
};

Result<Banded*> table_of(TableMap& map, const FeatureSet& key) {
    auto it = map.find(key);
    if (it == map.end()) return err_internal("banding: distil key missing from the bank");
    return &it->second;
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

}  // namespace

Status distill(TableMap& map, double& intercept, const BandingRows& rows, const Measure& measure,
               const BandingOptions& options) {
    const std::size_t n = rows.h.size();
    double h_total = 0.0;
    for (double h : rows.h) h_total += h;
    Work w;
    QM_TRY(setup(w, map, intercept, rows, measure, options, h_total));
    const std::vector<std::size_t> visit = visit_order(w);
    const bool profile = std::getenv("QUORVEL_PROFILE") != nullptr;
    const auto t_start = Clock::now();
    std::int64_t table_ns = 0, intercept_ns = 0;
    std::vector<double> change;            // pending change of the previous table
    std::size_t pending_table = SIZE_MAX;  // its index, SIZE_MAX when none
    double pending_intercept = 0.0;
    bool intercept_pending = false;
    for (std::uint64_t sweep = 0; sweep < options.distill_sweeps; ++sweep) {
        const auto t0 = profile ? Clock::now() : Clock::time_point{};
        for (std::size_t t : visit) {
            QM_TRY(check_cancel());  // a serial pass over the rows is the step
            QM_TRY_ASSIGN(const FeatureSet key, ix(w.keys, t, "distil key"));
            QM_TRY_ASSIGN(const auto* cells, ix_ref(w.cells, t, "distil index"));
            QM_TRY_ASSIGN(const auto* weight, ix_ref(w.weight, t, "distil weight"));
            QM_TRY_ASSIGN(const auto* prior, ix_ref(w.prior, t, "distil prior"));
            QM_TRY_ASSIGN(const auto* anchor, ix_ref(w.anchor, t, "distil anchor"));
            QM_TRY_ASSIGN(Banded* b, table_of(map, key));
            std::vector<double> num(b->values.size(), 0.0);
            std::size_t end = std::min({cells->size(), n, rows.target.size(), w.prediction.size()});
            const std::vector<std::uint32_t>* prev = pending_table != SIZE_MAX ? &w.cells[pending_table] : nullptr;
            if (prev) end = std::min(end, prev->size());
            for (std::size_t r = 0; r < end; ++r) {
                if (prev) {
                    const std::uint32_t pc = (*prev)[r];
                    if (pc >= change.size()) return err_index("distil value");
                    w.prediction[r] += change[pc];
                }
                if (intercept_pending) w.prediction[r] += pending_intercept;
                const std::uint32_t c = (*cells)[r];
                if (c >= b->values.size()) return err_index("distil value");
                if (c >= num.size()) return err_index("distil numerator");
                num[c] += rows.h[r] * ((rows.target[r] - w.prediction[r]) + b->values[c]);
            }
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
            const auto& pc = w.cells[pending_table];
            for (std::size_t r = 0; r < std::min(pc.size(), w.prediction.size()); ++r) {
                if (pc[r] >= change.size()) return err_index("distil value");
                w.prediction[r] += change[pc[r]];
            }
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

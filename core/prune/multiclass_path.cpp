#include "multiclass_path.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <numeric>
#include <optional>

#include "../loss/softmax.hpp"
#include "../scoring/cell_maps.hpp"
#include "../tables/bank_scorer.hpp"
#include "../util/alloc.hpp"
#include "../format.hpp"
#include "../util/parallel.hpp"
#include "../util/profiler.hpp"
#include "multiclass_banks.hpp"
#include "path.hpp"
#include "../engine/retention.hpp"

namespace quorvel {

namespace {

using Clock = std::chrono::steady_clock;

// "[mc-walk] {stage} {s:.2}s" under QUORVEL_PROFILE; the clock restarts
// after every stage.
struct StageClock {
    bool on = prof::present_now();
    Clock::time_point t0 = Clock::now();
    void mark(std::string_view stage) {
        const Clock::time_point t1 = Clock::now();
        if (on) prof::emit(format("[mc-walk] {} {:.2}s\n", stage, std::chrono::duration<double>(prof::elapsed(t0, t1)).count()));
        t0 = t1;
    }
};

// One class entry (a dense table or factored effect of one class bank).
struct Entry {
    std::uint32_t support = 0;
    std::uint32_t cls = 0;
};

// The supports of every class bank and, per support, its class entries.
struct Supports {
    std::vector<FeatureSet> list;                // ascending
    std::vector<double> variance;                // summed over classes
    std::vector<std::uint32_t> boxes;            // summed over classes, saturating
    std::vector<Entry> entries;                  // class-major, bank order within a class
    std::vector<std::vector<std::uint32_t>> of;  // per support: its entry slots
    ArityCounts arity{};
    std::uint32_t box_total = 0;
};

// One fold's held-out rows: labels, weights, per-class scores and every
// class entry's value per row (entry slot e at e * rows + r).
struct McFold {
    std::size_t rows = 0;
    std::vector<std::uint32_t> labels;
    std::vector<float> weights;
    std::vector<std::vector<double>> score;  // per class
    std::vector<double> contrib;
};

struct Eval {
    double mean = 0.0;
    double se = 0.0;
    std::vector<double> per_fold;
};

struct McWalk {
    const PruneConfig& config;
    std::size_t n_classes = 0;
    Supports sup;
    std::vector<McFold> folds;
    std::vector<bool> active;
    SupersetFrontier frontier;
    std::vector<double> stale;
    std::vector<FeatureSet> removal;
    std::vector<PrunePoint> path;
    std::vector<PruneTableScore> scores;
};

Supports collect_supports(std::span<const TableBank> banks) {
    Supports s;
    for (const auto& [u, v] : summed_support_variances(banks)) {
        s.list.push_back(u);
        s.variance.push_back(v);
    }
    s.boxes.assign(s.list.size(), 0);
    s.of.assign(s.list.size(), {});
    auto slot_of = [&](const FeatureSet& u) {
        return static_cast<std::uint32_t>(std::lower_bound(s.list.begin(), s.list.end(), u) - s.list.begin());
    };
    for (std::size_t c = 0; c < banks.size(); ++c) {
        for (const EffectTable& t : banks[c].tables) s.entries.push_back({slot_of(t.u), static_cast<std::uint32_t>(c)});
        for (const FactoredEffect& f : banks[c].factored) {
            const std::uint32_t i = slot_of(f.u);
            s.entries.push_back({i, static_cast<std::uint32_t>(c)});
            s.boxes[i] = sat_add_u32(s.boxes[i], f.boxes.size());
        }
    }
    for (std::size_t e = 0; e < s.entries.size(); ++e) s.of[s.entries[e].support].push_back(static_cast<std::uint32_t>(e));
    for (std::size_t i = 0; i < s.list.size(); ++i) {
        s.box_total = sat_add_u32(s.box_total, s.boxes[i]);
        count_arity(s.arity, s.list[i].order(), true);
    }
    return s;
}

std::vector<std::vector<std::uint64_t>> split_folds(std::span<const std::uint64_t> selection, std::uint64_t n_folds) {
    const std::size_t k =
        n_folds == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(n_folds, selection.size()));
    std::vector<std::vector<std::uint64_t>> out(k);
    for (std::size_t i = 0; i < selection.size(); ++i) out[i % k].push_back(selection[i]);
    return out;
}

Status gather_fold_targets(McFold& fd, std::span<const std::uint64_t> rows, std::span<const std::uint32_t> labels,
                           std::span<const float> weights, std::size_t n_classes) {
    for (std::uint64_t r : rows) {
        if (r >= labels.size()) return err_invalid_input("selection row {} out of labels range", r);
        if (r >= weights.size()) return err_invalid_input("selection row {} out of w range", r);
        if (n_classes > 0 && labels[r] >= n_classes)
            return err_invalid_input("selection row {} label {} >= n_classes {}", r, labels[r], n_classes);
        fd.labels.push_back(labels[r]);
        fd.weights.push_back(weights[r]);
    }
    fd.rows = rows.size();
    return {};
}

// The contribution store of one fold: rows × class entries × 8 bytes.
Status alloc_store(McFold& fd, std::size_t n_entries) {
    const std::size_t rows = std::max<std::size_t>(fd.rows, 1);
    if (n_entries > SIZE_MAX / sizeof(double) / rows)
        return fail(QmError::allocation_failed(
            format("multiclass prune contribution store ({} rows x {} class entries x 8 bytes)", fd.rows, n_entries)));
    const std::size_t bytes = fd.rows * n_entries * sizeof(double);
    auto store = try_alloc<double>(fd.rows * n_entries, format("multiclass prune contribution store ({} bytes)", bytes));
    if (!store) return fail(std::move(store).error());
    fd.contrib = std::move(*store);
    return {};
}

// Class k's scores and entry values on every fold row.
Status score_class(McFold& fd, const TableBank& bank, const CatEncoderStore& encoders, const BinnedMatrix& m,
                   std::size_t first_entry, std::vector<double>& score) {
    QM_TRY(check_cell_map_matrix(m));
    QM_TRY_ASSIGN(const std::vector<RawCellMap> maps,
                  build_cell_maps_for(bank.merged_grids, encoders, m.grids, m.provenance));
    std::vector<std::optional<PackedTable>> packed;
    for (const EffectTable& t : bank.tables) packed.push_back(PackedTable::pack(t));
    std::vector<std::optional<PackedFactored>> packed_f;
    for (const FactoredEffect& f : bank.factored) {
        QM_TRY_ASSIGN(std::optional<PackedFactored> p, PackedFactored::pack(f));
        packed_f.push_back(std::move(p));
    }
    QM_TRY_ASSIGN(score, try_alloc<double>(fd.rows, "multiclass prune scores", bank.f0));
    const std::size_t n_t = bank.tables.size(), rows = fd.rows;
    return parallel_chunks(chunk_count(rows, kRowChunk), [&](std::size_t c) -> Status {
        std::vector<std::uint32_t> cells(maps.size());
        for (std::size_t r = c * kRowChunk; r < std::min(rows, (c + 1) * kRowChunk); ++r) {
            QM_TRY(fill_row_cells(m.data, maps, r, cells));
            double s = bank.f0;
            for (std::size_t e = 0; e < n_t; ++e) {
                QM_TRY_ASSIGN(const double v, packed[e] ? packed[e]->eval(cells) : bank.tables[e].eval(cells));
                fd.contrib[(first_entry + e) * rows + r] = v;
                s += v;
            }
            for (std::size_t e = 0; e < bank.factored.size(); ++e) {
                QM_TRY_ASSIGN(const double v, packed_f[e] ? packed_f[e]->eval(cells) : bank.factored[e].eval(cells));
                fd.contrib[(first_entry + n_t + e) * rows + r] = v;
                s += v;
            }
            score[r] = s;
        }
        return {};
    });
}

Result<McFold> build_fold(std::span<const TableBank> banks, const MultiClassModel& model, const BinnedMatrix& design,
                          std::span<const std::uint64_t> rows, std::span<const std::uint32_t> labels,
                          std::span<const float> weights, std::size_t n_entries) {
    McFold fd;
    QM_TRY(gather_fold_targets(fd, rows, labels, weights, model.classes.size()));
    QM_TRY_ASSIGN(const BinnedMatrix m, subset_binned(design, rows));
    QM_TRY(alloc_store(fd, n_entries));
    std::size_t first = 0;
    for (std::size_t k = 0; k < banks.size(); ++k) {
        if (k >= model.classes.size()) return err_internal("prune_multiclass_to_tables: class {} escaped mc.classes", k);
        fd.score.emplace_back();
        QM_TRY(score_class(fd, banks[k], model.classes[k].schema.cat_encoders, m, first, fd.score.back()));
        first += banks[k].tables.size() + banks[k].factored.size();
    }
    return fd;
}

// Deviance of one fold with the entries of `drop` (if any) taken out.
Result<double> fold_deviance(const McWalk& st, const McFold& fd, std::optional<std::uint32_t> drop) {
    std::vector<std::vector<float>> narrow(st.n_classes, std::vector<float>(fd.rows));
    for (std::size_t k = 0; k < st.n_classes; ++k)
        for (std::size_t r = 0; r < fd.rows; ++r) narrow[k][r] = static_cast<float>(fd.score[k][r]);
    if (drop)
        for (std::uint32_t e : st.sup.of[*drop]) {
            const std::size_t k = st.sup.entries[e].cls;
            const double* c = fd.contrib.data() + static_cast<std::size_t>(e) * fd.rows;
            for (std::size_t r = 0; r < fd.rows; ++r) narrow[k][r] = static_cast<float>(fd.score[k][r] - c[r]);
        }
    std::vector<std::size_t> rows(fd.rows);
    std::iota(rows.begin(), rows.end(), std::size_t{0});
    std::vector<double> scratch;
    return multiclass_deviance_for_rows_with_scratch(narrow, fd.labels, fd.weights, rows, scratch);
}

// Every fold's deviance (folds in parallel), their mean and se.
Result<Eval> evaluate(const McWalk& st, std::optional<std::uint32_t> drop) {
    Eval out;
    out.per_fold.assign(st.folds.size(), 0.0);
    QM_TRY(parallel_chunks(st.folds.size(), [&](std::size_t f) -> Status {
        QM_TRY_ASSIGN(out.per_fold[f], fold_deviance(st, st.folds[f], drop));
        return {};
    }));
    std::tie(out.mean, out.se) = fold_mean_se(out.per_fold);
    return out;
}

Result<std::vector<Eval>> evaluate_drops(const McWalk& st, std::span<const std::uint32_t> cands) {
    std::vector<Eval> out(cands.size());
    QM_TRY(parallel_chunks(cands.size(), [&](std::size_t i) -> Status {
        QM_TRY_ASSIGN(out[i], evaluate(st, cands[i]));
        return {};
    }));
    return out;
}

PrunePoint make_point(const McWalk& st, std::optional<FeatureSet> dropped, std::uint32_t n_tables, const Eval& e) {
    return make_prune_point(std::move(dropped), n_tables, st.sup.box_total, st.sup.arity, e.mean, e.se);
}

Status full_point_and_scores(McWalk& st) {
    const std::size_t n = st.sup.list.size();
    QM_TRY_ASSIGN(const Eval full, evaluate(st, std::nullopt));
    st.path.push_back(make_point(st, std::nullopt, static_cast<std::uint32_t>(n), full));
    std::vector<std::uint32_t> all(n);
    std::iota(all.begin(), all.end(), 0u);
    QM_TRY_ASSIGN(const std::vector<Eval> drops, evaluate_drops(st, all));
    st.stale.resize(n);
    for (std::size_t t = 0; t < n; ++t) {
        st.scores.push_back(drop_table_score(st.sup.list[t], st.sup.variance[t], drops[t].per_fold, drops[t].mean,
                                             full.per_fold, full.mean, st.config));
        st.stale[t] = drops[t].mean;
    }
    return {};
}

struct Winner {
    std::uint32_t t = 0;
    Eval eval;
};

void consider(const McWalk& st, std::optional<Winner>& best, std::uint32_t t, const Eval& e) {
    if (!best || deviance_before(e.mean, st.sup.list[t], best->eval.mean, st.sup.list[best->t])) best = Winner{t, e};
}

// Candidates by stale score, 16 at a time.
Result<Winner> pick_lazy(McWalk& st, std::vector<std::uint32_t> cands) {
    std::optional<Winner> best;
    QM_TRY(lazy_block_scan<Eval>(
        st.stale, st.sup.list, std::move(cands),
        [&](std::span<const std::uint32_t> block) { return evaluate_drops(st, block); },
        [&](std::uint32_t t, const Eval& e) { consider(st, best, t, e); }, [&] { return best->eval.mean; }));
    return std::move(*best);
}

Result<Winner> pick(McWalk& st, std::vector<std::uint32_t> cands) {
    if (st.sup.list.size() >= kLazyWalkEffects) return pick_lazy(st, std::move(cands));
    QM_TRY_ASSIGN(const std::vector<Eval> evals, evaluate_drops(st, cands));
    std::optional<Winner> best;
    for (std::size_t i = 0; i < cands.size(); ++i) consider(st, best, cands[i], evals[i]);
    return std::move(*best);
}

void remove_support(McWalk& st, const Winner& w) {
    st.active[w.t] = false;
    for (std::uint32_t s : st.frontier.subsets[w.t]) --st.frontier.n_supersets[s];
    parallel_each(st.folds.size(), [&](std::size_t f) {
        McFold& fd = st.folds[f];
        for (std::uint32_t e : st.sup.of[w.t]) {
            const double* c = fd.contrib.data() + static_cast<std::size_t>(e) * fd.rows;
            std::vector<double>& s = fd.score[st.sup.entries[e].cls];
            for (std::size_t r = 0; r < fd.rows; ++r) s[r] -= c[r];
        }
    });
    const FeatureSet& u = st.sup.list[w.t];
    st.removal.push_back(u);
    st.sup.box_total = sat_sub_u32(st.sup.box_total, st.sup.boxes[w.t]);
    count_arity(st.sup.arity, u.order(), false);
    const auto n_active = static_cast<std::uint32_t>(std::count(st.active.begin(), st.active.end(), true));
    st.path.push_back(make_point(st, u, n_active, w.eval));
}

Status walk(McWalk& st) {
    const std::size_t n = st.sup.list.size();
    st.active.assign(n, true);
    st.frontier = superset_frontier(st.sup.list);
    for (;;) {
        std::vector<std::uint32_t> cands;
        for (std::size_t t = 0; t < n; ++t)
            if (st.active[t] && st.frontier.n_supersets[t] == 0 &&
                (st.config.prune_main_effects || st.sup.list[t].order() != 1))
                cands.push_back(static_cast<std::uint32_t>(t));
        if (cands.empty()) return {};
        QM_TRY_ASSIGN(const Winner w, pick(st, std::move(cands)));
        remove_support(st, w);
    }
}

Status build_folds(McWalk& st, std::span<const TableBank> banks, const MultiClassModel& model,
                   const BinnedMatrix& design, std::span<const std::uint32_t> labels, std::span<const float> weights,
                   std::span<const std::uint64_t> selection, std::uint64_t n_folds) {
    for (const auto& rows : split_folds(selection, n_folds)) {
        QM_TRY_ASSIGN(McFold fd, build_fold(banks, model, design, rows, labels, weights, st.sup.entries.size()));
        st.folds.push_back(std::move(fd));
    }
    return {};
}

Result<MultiClassTableModel> deploy(const MultiClassModel& model, std::span<const TableBank> banks,
                                    std::span<const FeatureSet> kept) {
    std::vector<TableBank> retained(banks.size());
    parallel_each(banks.size(), [&](std::size_t k) { retained[k] = retain_tables(banks[k], kept); });
    return assemble_multiclass_tables(model, std::move(retained));
}

}  // namespace

Result<MulticlassPruneResult> prune_multiclass_to_tables(const MultiClassModel& model, const BinnedMatrix& design,
                                                         std::span<const std::uint32_t> labels,
                                                         std::span<const float> weights, RefMeasure measure,
                                                         std::span<const std::uint64_t> selection,
                                                         std::uint64_t n_folds, const PruneConfig& config) {
    if (selection.empty())
        return err_invalid_input("prune_multiclass_to_tables requires a non-empty held-out selection set");
    return catch_allocation("multiclass prune", [&]() -> Result<MulticlassPruneResult> {
        StageClock clock;
        const std::optional<std::vector<float>> mass = class_row_mass(measure, weights);
        std::optional<std::span<const float>> mass_view;
        if (mass) mass_view = std::span<const float>(*mass);
        QM_TRY_ASSIGN(const std::vector<TableBank> banks, explain_class_banks(model, design, measure, mass_view));
        clock.mark("banks");
        McWalk st{config, model.classes.size(), collect_supports(banks), {}, {}, {}, {}, {}, {}, {}};
        QM_TRY(build_folds(st, banks, model, design, labels, weights, selection, n_folds));
        clock.mark("fold_contribs");
        QM_TRY(full_point_and_scores(st));
        clock.mark("initial_scores");
        QM_TRY(walk(st));
        clock.mark("walk");
        if (st.path.empty()) return err_internal("multiclass prune path unexpectedly empty");
        const std::size_t chosen = choose_prune_point(st.path, config);
        PruneReport rep = finish_prune_report(st.sup.list, st.removal, std::move(st.path), std::move(st.scores), chosen);
        QM_TRY_ASSIGN(MultiClassTableModel tm, deploy(model, banks, rep.kept));
        clock.mark("retain");
        return MulticlassPruneResult{std::move(tm), std::move(rep)};
    });
}

}  // namespace quorvel

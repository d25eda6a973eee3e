#include "path.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <compare>
#include <numeric>

#include "../tables/bank_scorer.hpp"
#include "../scoring/cell_maps.hpp"
#include "../util/alloc.hpp"
#include "../util/parallel.hpp"
#include "../engine/retention.hpp"

namespace quorvel {

bool strictly_contains(const FeatureSet& a, const FeatureSet& b) {
    return b.order() < a.order() && std::includes(a.begin(), a.end(), b.begin(), b.end());
}

SupersetFrontier superset_frontier(std::span<const FeatureSet> supports) {
    const std::size_t n = supports.size();
    SupersetFrontier out;
    out.n_supersets.assign(n, 0);
    out.subsets.resize(n);
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t b = 0; b < n; ++b)
            if (a != b && strictly_contains(supports[b], supports[a])) {
                ++out.n_supersets[a];
                out.subsets[b].push_back(static_cast<std::uint32_t>(a));
            }
    return out;
}

bool deviance_before(double a, const FeatureSet& ua, double b, const FeatureSet& ub) {
    const std::strong_ordering c = std::strong_order(a, b);
    if (c != 0) return c < 0;
    return ua < ub;
}

void count_arity(ArityCounts& h, std::size_t order, bool add) {
    if (order < 1 || order > 8) return;
    h[order - 1] = add ? sat_add_u32(h[order - 1], 1) : sat_sub_u32(h[order - 1], 1);
}

// mean = plain fold-order sum from -0.0 over k; se = sqrt(Σ(v − mean)² / (k − 1) / k).
std::pair<double, double> fold_mean_se(std::span<const double> v) {
    const std::size_t k = v.size();
    double sum = -0.0;
    for (double x : v) sum += x;
    const double mean = sum / static_cast<double>(k);
    if (k <= 1) return {mean, 0.0};
    double sq = -0.0;
    for (double x : v) sq += (x - mean) * (x - mean);
    return {mean, std::sqrt(sq / static_cast<double>(k - 1) / static_cast<double>(k))};
}

namespace {

// One fold's stored evidence: effect-major contributions (effect e's value on
// row r at e * rows + r) and the current model's score per row.
struct FoldData {
    std::size_t rows = 0;
    std::vector<double> contrib;
    std::vector<double> score;
    double weight = 0.0;
};

struct Effects {
    std::vector<FeatureSet> supports;
    std::vector<double> variance;
    std::vector<std::uint32_t> boxes;
    std::uint32_t box_total = 0;
    ArityCounts arity{};
};

struct DropEval {
    double mean = 0.0;
    double se = 0.0;
    std::vector<double> per_fold;
};

// Everything the walk reads and changes; built once per call.
struct PathState {
    const TableBank& bank;
    std::span<const PruneFold> folds;
    const Loss& loss;
    const PruneConfig& config;
    Effects effects;
    std::vector<FoldData> data;
    std::vector<double> full_fold;
    std::vector<bool> active;
    SupersetFrontier frontier;
    std::vector<double> key;
    std::vector<FeatureSet> removal;
    std::vector<PrunePoint> path;
    std::vector<PruneTableScore> scores;
};

Effects gather_effects(const TableBank& bank) {
    Effects e;
    e.supports = bank_supports(bank);
    for (const EffectTable& t : bank.tables) {
        e.variance.push_back(t.variance);
        e.boxes.push_back(0);
    }
    for (const FactoredEffect& f : bank.factored) {
        e.variance.push_back(f.variance);
        e.boxes.push_back(static_cast<std::uint32_t>(std::min<std::size_t>(f.boxes.size(), 0xFFFF'FFFFu)));
    }
    for (std::size_t i = 0; i < e.supports.size(); ++i) {
        e.box_total = sat_add_u32(e.box_total, e.boxes[i]);
        count_arity(e.arity, e.supports[i].order(), true);
    }
    return e;
}


// The evaluators of one fold: packed forms where they exist, else direct.
struct FoldEvaluators {
    std::vector<std::optional<PackedTable>> tables;
    std::vector<std::optional<PackedFactored>> factored;
};

Result<FoldEvaluators> pack_effects(const TableBank& bank) {
    FoldEvaluators ev;
    for (const EffectTable& t : bank.tables) ev.tables.push_back(PackedTable::pack(t));
    for (const FactoredEffect& f : bank.factored) {
        QM_TRY_ASSIGN(std::optional<PackedFactored> p, PackedFactored::pack(f));
        ev.factored.push_back(std::move(p));
    }
    return ev;
}

Status score_fold_rows(const TableBank& bank, const FoldEvaluators& ev, std::span<const RawCellMap> maps,
                       const BinnedMatrix& m, FoldData& fd) {
    const std::size_t n_rows = fd.rows;
    const std::size_t n_tables = bank.tables.size();
    return parallel_chunks(chunk_count(n_rows, kRowChunk), [&](std::size_t c) -> Status {
        std::vector<std::uint32_t> cells(maps.size());
        const std::size_t r1 = std::min(n_rows, (c + 1) * kRowChunk);
        for (std::size_t r = c * kRowChunk; r < r1; ++r) {
            QM_TRY(fill_row_cells(m.data, maps, r, cells));
            double s = bank.f0;
            for (std::size_t e = 0; e < n_tables; ++e) {
                QM_TRY_ASSIGN(const double v, ev.tables[e] ? ev.tables[e]->eval(cells) : bank.tables[e].eval(cells));
                fd.contrib[e * n_rows + r] = v;
                s += v;
            }
            for (std::size_t k = 0; k < bank.factored.size(); ++k) {
                QM_TRY_ASSIGN(const double v,
                              ev.factored[k] ? ev.factored[k]->eval(cells) : bank.factored[k].eval(cells));
                fd.contrib[(n_tables + k) * n_rows + r] = v;
                s += v;
            }
            fd.score[r] = s;
        }
        return {};
    });
}

Status score_folds(PathState& st, const CatEncoderStore& encoders) {
    const std::size_t n = st.effects.supports.size();
    QM_TRY_ASSIGN(const FoldEvaluators ev, pack_effects(st.bank));
    for (const PruneFold& fold : st.folds) {
        const BinnedMatrix& m = *fold.matrix;
        const std::size_t rows = m.n_rows;
        if (fold.y.size() != rows || fold.w.size() != rows)
            return err_shape("prune fold: y={} w={} but matrix n_rows={}", fold.y.size(), fold.w.size(), rows);
        QM_TRY(check_cell_map_matrix(m));
        QM_TRY_ASSIGN(const std::vector<RawCellMap> maps,
                      build_cell_maps_for(st.bank.merged_grids, encoders, m.grids, m.provenance));
        FoldData fd;
        fd.rows = rows;
        if (n != 0 && rows > SIZE_MAX / sizeof(double) / n) return fail(QmError::allocation_failed("prune contributions"));
        QM_TRY_ASSIGN(fd.contrib, try_alloc<double>(n * rows, "prune contributions"));
        QM_TRY_ASSIGN(fd.score, try_alloc<double>(rows, "prune scores", st.bank.f0));
        QM_TRY(score_fold_rows(st.bank, ev, maps, m, fd));
        double w = -0.0;
        for (float x : fold.w) w += static_cast<double>(x);
        fd.weight = w;
        st.data.push_back(std::move(fd));
    }
    return {};
}

// Fold deviance per unit weight of score − (contribution of `drop`, if any).
Result<double> fold_value(const PathState& st, std::size_t f, std::optional<std::size_t> drop) {
    const PruneFold& fold = st.folds[f];
    const FoldData& fd = st.data[f];
    std::size_t n = fd.rows;
    if (fold.offset) n = std::min(n, fold.offset->size());
    QM_TRY_ASSIGN(std::vector<float> raw, try_alloc<float>(n, "prune fold scores"));
    const double* c = drop ? fd.contrib.data() + *drop * fd.rows : nullptr;
    for (std::size_t r = 0; r < n; ++r) {
        const float s = static_cast<float>(c ? fd.score[r] - c[r] : fd.score[r]);
        raw[r] = fold.offset ? s + (*fold.offset)[r] : s;
    }
    QM_TRY_ASSIGN(const float d, st.loss.deviance(fold.y, raw, fold.w));
    const double dev = static_cast<double>(d);
    return fd.weight > 0.0 ? dev / fd.weight : dev / 1.0;
}

Result<DropEval> fold_drop_deviance(const PathState& st, std::optional<std::size_t> drop) {
    DropEval out;
    out.per_fold.reserve(st.folds.size());
    for (std::size_t f = 0; f < st.folds.size(); ++f) {
        QM_TRY_ASSIGN(const double v, fold_value(st, f, drop));
        out.per_fold.push_back(v);
    }
    std::tie(out.mean, out.se) = fold_mean_se(out.per_fold);
    return out;
}

// Drop evaluations of the listed effects as parallel tasks, in list order.
Result<std::vector<DropEval>> evaluate_drops(const PathState& st, std::span<const std::uint32_t> effects) {
    std::vector<DropEval> out(effects.size());
    QM_TRY(parallel_chunks(effects.size(), [&](std::size_t i) -> Status {
        QM_TRY_ASSIGN(out[i], fold_drop_deviance(st, effects[i]));
        return {};
    }));
    return out;
}

Status full_point_and_scores(PathState& st) {
    const std::size_t n = st.effects.supports.size();
    QM_TRY_ASSIGN(const DropEval full, fold_drop_deviance(st, std::nullopt));
    st.full_fold = full.per_fold;
    st.path.push_back(make_prune_point(std::nullopt, static_cast<std::uint32_t>(n), st.effects.box_total,
                                 st.effects.arity, full.mean, full.se));
    std::vector<std::uint32_t> all(n);
    std::iota(all.begin(), all.end(), 0u);
    QM_TRY_ASSIGN(const std::vector<DropEval> drops, evaluate_drops(st, all));
    st.key.resize(n);
    for (std::size_t e = 0; e < n; ++e) {
        const DropEval& d = drops[e];
        st.scores.push_back(drop_table_score(st.effects.supports[e], st.effects.variance[e], d.per_fold, d.mean,
                                             st.full_fold, full.mean, st.config));
        st.key[e] = d.mean;
    }
    return {};
}

std::vector<std::uint32_t> walk_candidates(const PathState& st) {
    std::vector<std::uint32_t> out;
    for (std::size_t e = 0; e < st.effects.supports.size(); ++e)
        if (st.active[e] && st.frontier.n_supersets[e] == 0 &&
            (st.config.prune_main_effects || st.effects.supports[e].order() != 1))
            out.push_back(static_cast<std::uint32_t>(e));
    return out;
}

struct Winner {
    std::uint32_t effect = 0;
    double mean = 0.0;
    double se = 0.0;
};

void consider(const PathState& st, std::optional<Winner>& best, std::uint32_t e, const DropEval& d) {
    if (!best || deviance_before(d.mean, st.effects.supports[e], best->mean, st.effects.supports[best->effect]))
        best = Winner{e, d.mean, d.se};
}

Result<Winner> pick_all(const PathState& st, std::span<const std::uint32_t> cands) {
    QM_TRY_ASSIGN(const std::vector<DropEval> evals, evaluate_drops(st, cands));
    std::optional<Winner> best;
    for (std::size_t i = 0; i < cands.size(); ++i) consider(st, best, cands[i], evals[i]);
    return *best;
}

// Candidates in order of their last known drop deviance, 16 at a time.
Result<Winner> pick_lazy(PathState& st, std::vector<std::uint32_t> cands) {
    std::optional<Winner> best;
    QM_TRY(lazy_block_scan<DropEval>(
        st.key, st.effects.supports, std::move(cands),
        [&](std::span<const std::uint32_t> block) { return evaluate_drops(st, block); },
        [&](std::uint32_t e, const DropEval& d) { consider(st, best, e, d); }, [&] { return best->mean; }));
    return *best;
}

void remove_effect(PathState& st, const Winner& w) {
    const std::uint32_t b = w.effect;
    st.active[b] = false;
    for (std::uint32_t s : st.frontier.subsets[b]) --st.frontier.n_supersets[s];
    for (FoldData& fd : st.data) {
        const double* c = fd.contrib.data() + static_cast<std::size_t>(b) * fd.rows;
        parallel_each(chunk_count(fd.rows, kRowChunk), [&](std::size_t k) {
            const std::size_t r1 = std::min(fd.rows, (k + 1) * kRowChunk);
            for (std::size_t r = k * kRowChunk; r < r1; ++r) fd.score[r] -= c[r];
        });
    }
    const FeatureSet& u = st.effects.supports[b];
    st.removal.push_back(u);
    st.effects.box_total = sat_sub_u32(st.effects.box_total, st.effects.boxes[b]);
    count_arity(st.effects.arity, u.order(), false);
    const auto n_active = static_cast<std::uint32_t>(std::count(st.active.begin(), st.active.end(), true));
    st.path.push_back(make_prune_point(u, n_active, st.effects.box_total, st.effects.arity, w.mean, w.se));
}

Status walk(PathState& st) {
    const std::size_t n = st.effects.supports.size();
    st.active.assign(n, true);
    st.frontier = superset_frontier(st.effects.supports);
    for (;;) {
        std::vector<std::uint32_t> cands = walk_candidates(st);
        if (cands.empty()) return {};
        Winner w;
        if (n < kLazyWalkEffects) {
            QM_TRY_ASSIGN(w, pick_all(st, cands));
        } else {
            QM_TRY_ASSIGN(w, pick_lazy(st, std::move(cands)));
        }
        remove_effect(st, w);
    }
}

Result<std::size_t> choose_point(const PathState& st) {
    if (st.path.empty()) return err_internal("prune path unexpectedly empty");
    return choose_prune_point(st.path, st.config);
}

PruneReport build_report(PathState& st, std::size_t chosen) {
    return finish_prune_report(st.effects.supports, st.removal, std::move(st.path), std::move(st.scores), chosen);
}

}  // namespace

PrunePoint make_prune_point(std::optional<FeatureSet> dropped, std::uint32_t n_tables, std::uint32_t boxes,
                            const ArityCounts& arity, double mean, double se) {
    PrunePoint p;
    p.n_tables = n_tables;
    p.n_boxes = boxes;
    p.n_tables_by_arity = arity;
    p.dropped = std::move(dropped);
    p.mean_deviance = mean;
    p.se = se;
    return p;
}

PruneTableScore drop_table_score(const FeatureSet& u, double variance, std::span<const double> drop_fold,
                                 double drop_mean, std::span<const double> full_fold, double full_mean,
                                 const PruneConfig& config) {
    const std::size_t k = std::min(drop_fold.size(), full_fold.size());
    std::vector<double> gains(k);
    for (std::size_t f = 0; f < k; ++f) gains[f] = drop_fold[f] - full_fold[f];
    PruneTableScore s;
    s.u = u;
    s.order = static_cast<std::uint8_t>(u.order() & 0xFF);
    s.mean_gain = drop_mean - full_mean;
    s.se_gain = k <= 1 ? 0.0 : fold_mean_se(gains).second;
    s.variance = variance;
    s.sticky = !config.prune_main_effects && u.order() == 1;
    return s;
}

std::size_t choose_prune_point(std::span<const PrunePoint> path, const PruneConfig& config) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < path.size(); ++i)
        if (std::strong_order(config.objective(path[i]), config.objective(path[best])) < 0) best = i;
    const double threshold = config.se_rule * path[best].se + config.objective(path[best]);
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < path.size(); ++i)
        if (config.objective(path[i]) <= threshold && (!chosen || path[i].n_tables < path[*chosen].n_tables))
            chosen = i;
    return chosen.value_or(0);
}

PruneReport finish_prune_report(std::span<const FeatureSet> supports, std::span<const FeatureSet> removal,
                                std::vector<PrunePoint> path, std::vector<PruneTableScore> scores,
                                std::size_t chosen) {
    PruneReport rep;
    const std::size_t n_drop = supports.size() - path[chosen].n_tables;
    rep.dropped.assign(removal.begin(), removal.begin() + static_cast<std::ptrdiff_t>(n_drop));
    for (const FeatureSet& u : supports)
        if (std::find(rep.dropped.begin(), rep.dropped.end(), u) == rep.dropped.end()) rep.kept.push_back(u);
    for (const FeatureSet& u : rep.kept)
        rep.effective_order = std::max(rep.effective_order, static_cast<std::uint8_t>(u.order() & 0xFF));
    for (PruneTableScore& sc : scores) sc.selected = std::find(rep.kept.begin(), rep.kept.end(), sc.u) != rep.kept.end();
    rep.delta_vs_full = path.front().mean_deviance - path[chosen].mean_deviance;
    rep.path = std::move(path);
    rep.table_scores = std::move(scores);
    return rep;
}

Result<std::pair<TableBank, PruneReport>> prune_bank(const TableBank& bank, const CatEncoderStore& encoders,
                                                     std::span<const PruneFold> folds, const Loss& loss,
                                                     const PruneConfig& config) {
    if (folds.empty()) return err_invalid_input("prune_bank requires at least one held-out fold");
    return catch_allocation("prune path", [&]() -> Result<std::pair<TableBank, PruneReport>> {
        PathState st{bank, folds, loss, config, gather_effects(bank), {}, {}, {}, {}, {}, {}, {}, {}};
        auto t0 = std::chrono::steady_clock::now();
        QM_TRY(score_folds(st, encoders));
        prof_ms(t0, "  contributions (fold scoring)");
        QM_TRY(full_point_and_scores(st));
        t0 = std::chrono::steady_clock::now();
        QM_TRY(walk(st));
        prof_ms(t0, "  greedy walk (deviance path)");
        QM_TRY_ASSIGN(const std::size_t chosen, choose_point(st));
        PruneReport rep = build_report(st, chosen);
        TableBank kept = retain_tables(bank, rep.kept);
        return std::pair<TableBank, PruneReport>(std::move(kept), std::move(rep));
    });
}

}  // namespace quorvel

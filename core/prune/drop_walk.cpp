#include "drop_walk.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <numeric>
#include <optional>

#include "../loss/loss.hpp"
#include "../util/alloc.hpp"
#include "../util/parallel.hpp"
#include "../util/profiler.hpp"
#include "../format.hpp"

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

namespace {

// A candidate index that removes nothing: the current model itself.
constexpr std::uint32_t kNoDrop = std::numeric_limits<std::uint32_t>::max();

struct Eval {
    double mean = 0.0;
    double se = 0.0;
    std::vector<double> per_fold;
};

// One more (or one fewer, floored at 0) table of this arity; arities
// outside 1..8 are not counted.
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

// Total order on floats, then the support: the winner rule of the walk.
bool deviance_before(double a, const FeatureSet& ua, double b, const FeatureSet& ub) {
    const std::strong_ordering c = std::strong_order(a, b);
    if (c != 0) return c < 0;
    return ua < ub;
}

// The fold deviance of the current model with support `drop` (if any) taken
// out of every output that has it; an output with several of its columns
// reads the last.
Result<double> fold_value(const DropWalk& w, std::size_t f, std::uint32_t drop, std::vector<std::vector<float>>& raw,
                          std::vector<double>& scratch) {
    const WalkFold& fd = w.folds[f];
    std::size_t n = fd.rows;
    if (fd.offset) n = std::min(n, fd.offset->size());
    const float* off = fd.offset ? fd.offset->data() : nullptr;
    const std::size_t k_out = w.sup.n_outputs;
    raw.resize(k_out);
    const std::span<const std::uint32_t> cols =
        drop == kNoDrop ? std::span<const std::uint32_t>{} : std::span<const std::uint32_t>(w.sup.columns[drop]);
    for (std::size_t k = 0; k < k_out; ++k) {
        raw[k].resize(n);
        const bool touched = std::any_of(cols.begin(), cols.end(), [&](std::uint32_t c) { return w.sup.column_output[c] == k; });
        if (!touched) narrow_plain(fd.score[k].data(), off, raw[k].data(), 0, n);
    }
    for (std::uint32_t c : cols) {
        const std::size_t k = w.sup.column_output[c];
        visit_column(fd.columns[c], [&](auto rows) { narrow_rows(fd.score[k].data(), rows, off, raw[k].data(), 0, n); });
    }
    return w.deviance(f, raw, scratch);
}

// The evaluations of `cands` (kNoDrop for the current model), one task per
// candidate and fold; results in list order.
Result<std::vector<Eval>> evaluate_folds(const DropWalk& w, std::span<const std::uint32_t> cands) {
    const std::size_t n_folds = w.folds.size();
    std::vector<Eval> out(cands.size());
    for (Eval& e : out) e.per_fold.assign(n_folds, 0.0);
    QM_TRY(parallel_chunks(cands.size() * n_folds, [&](std::size_t i) -> Status {
        const std::size_t c = i / n_folds, f = i % n_folds;
        std::vector<std::vector<float>> raw;
        std::vector<double> scratch;
        QM_TRY_ASSIGN(out[c].per_fold[f], fold_value(w, f, cands[c], raw, scratch));
        return {};
    }));
    return out;
}

// Candidates whose row terms one task takes together: their running sums
// are independent chains, so adding row by row across the group keeps each
// candidate's own row order while the additions overlap.
constexpr std::size_t kTermGroup = 8;

// The candidates of one task for a block of n: a whole group on one
// thread; on several, smaller groups so that a step's small blocks (a few
// candidates over a few row chunks) still spread. A candidate's terms do not
// depend on the others of its group, so neither does any value.
std::size_t term_group(std::size_t n) {
    if (current_threads() <= 1) return kTermGroup;
    return std::clamp<std::size_t>(chunk_count(n, 4), 1, kTermGroup);
}

// Every fold's row chunks, numbered fold by fold.
struct ChunkSlots {
    std::vector<std::size_t> first;  // per fold: its first slot
    std::vector<std::size_t> fold;   // per slot
    std::size_t count = 0;
};

ChunkSlots chunk_slots(std::span<const WalkFold> folds) {
    ChunkSlots out;
    for (std::size_t f = 0; f < folds.size(); ++f) {
        out.first.push_back(out.count);
        const std::size_t n = chunk_count(folds[f].rows, kRowChunk);
        out.fold.insert(out.fold.end(), n, f);
        out.count += n;
    }
    return out;
}

// Whether the walk may add the deviance's row terms itself: one output,
// and an offset (if any) that covers every row, so that no fold is a length error.
bool by_row_terms(const DropWalk& w) {
    if (w.sup.n_outputs != 1 || !w.deviance.has_row_terms()) return false;
    return std::all_of(w.folds.begin(), w.folds.end(),
                       [](const WalkFold& fd) { return !fd.offset || fd.offset->size() >= fd.rows; });
}

// Rows [lo, lo + m) of the fold's narrowed scores with `drop` taken out.
void narrow_block(const DropWalk& w, const WalkFold& fd, std::uint32_t drop, std::size_t lo, std::size_t m, float* raw) {
    const double* s = fd.score[0].data();
    const float* off = fd.offset ? fd.offset->data() : nullptr;
    if (drop == kNoDrop || w.sup.columns[drop].empty()) return narrow_plain(s, off, raw, lo, lo + m);
    visit_column(fd.columns[w.sup.columns[drop].back()], [&](auto rows) { narrow_rows(s, rows, off, raw, lo, lo + m); });
}

// One row chunk of one fold for up to kTermGroup candidates: each term sum
// runs in row order from 0.0, as the deviance's own chunk sum does. `bad`
// marks a candidate with a row that fails a check.
void chunk_term_sums(const DropWalk& w, std::size_t f, std::size_t lo, std::size_t hi,
                     std::span<const std::uint32_t> group, double* sums, bool* bad) {
    const WalkFold& fd = w.folds[f];
    const std::size_t n = group.size();
    alignas(64) float raw[kTermGroup][kDevianceTermBlock];
    alignas(64) double terms[kTermGroup][kDevianceTermBlock] = {};
    const float* raw_of[kTermGroup];
    double* terms_of[kTermGroup];
    for (std::size_t q = 0; q < kTermGroup; ++q) {
        raw_of[q] = raw[q];
        terms_of[q] = terms[q];
    }
    double dev[kTermGroup] = {};
    bool ok[kTermGroup];
    std::fill(bad, bad + n, false);
    for (std::size_t i0 = lo; i0 < hi; i0 += kDevianceTermBlock) {
        const std::size_t m = std::min(kDevianceTermBlock, hi - i0);
        for (std::size_t q = 0; q < n; ++q) narrow_block(w, fd, group[q], i0, m, raw[q]);
        w.deviance.row_terms(f, i0, m, std::span<const float* const>(raw_of, n), std::span<double* const>(terms_of, n),
                             std::span<bool>(ok, n));
        for (std::size_t q = 0; q < n; ++q)
            if (!ok[q]) {
                bad[q] = true;
                std::fill(terms[q], terms[q] + kDevianceTermBlock, 0.0);
            }
        for (std::size_t j = 0; j < m; ++j)
            for (std::size_t q = 0; q < kTermGroup; ++q) dev[q] += terms[q][j];
    }
    for (std::size_t q = 0; q < n; ++q) sums[q] = dev[q];
}

// evaluate_folds with the deviance's row terms added here: one task per
// group of candidates and row chunk, and per candidate and fold the chunk
// sums added in chunk order from 0.0 and finalised by the deviance. A
// candidate and fold with a failing row goes through the whole-fold
// evaluation, which names the row; the first error in candidate and fold
// order is the result's.
Result<std::vector<Eval>> evaluate_by_row_terms(const DropWalk& w, std::span<const std::uint32_t> cands) {
    const std::size_t n_folds = w.folds.size();
    const ChunkSlots slots = chunk_slots(w.folds);
    const std::size_t group = term_group(cands.size());
    const std::size_t n_groups = chunk_count(cands.size(), group);
    QM_TRY_ASSIGN(std::vector<double> sums, try_alloc<double>(cands.size() * slots.count, "prune term sums"));
    QM_TRY_ASSIGN(std::vector<std::uint8_t> bad, try_alloc<std::uint8_t>(cands.size() * slots.count, "prune term sums"));
    QM_TRY(parallel_chunks(n_groups * slots.count, [&](std::size_t i) -> Status {
        const std::size_t g = i / slots.count, slot = i % slots.count, f = slots.fold[slot];
        const std::size_t lo = (slot - slots.first[f]) * kRowChunk, hi = std::min(w.folds[f].rows, lo + kRowChunk);
        const std::size_t c0 = g * group, c1 = std::min(cands.size(), c0 + group);
        double s[kTermGroup];
        bool b[kTermGroup];
        chunk_term_sums(w, f, lo, hi, cands.subspan(c0, c1 - c0), s, b);
        for (std::size_t c = c0; c < c1; ++c) {
            sums[c * slots.count + slot] = s[c - c0];
            bad[c * slots.count + slot] = b[c - c0];
        }
        return {};
    }));
    std::vector<Eval> out(cands.size());
    std::vector<std::vector<float>> raw;
    std::vector<double> scratch;
    for (std::size_t c = 0; c < cands.size(); ++c) {
        out[c].per_fold.assign(n_folds, 0.0);
        for (std::size_t f = 0; f < n_folds; ++f) {
            const std::size_t s0 = c * slots.count + slots.first[f];
            const std::size_t s1 = s0 + chunk_count(w.folds[f].rows, kRowChunk);
            if (std::any_of(bad.begin() + static_cast<std::ptrdiff_t>(s0), bad.begin() + static_cast<std::ptrdiff_t>(s1),
                            [](std::uint8_t x) { return x != 0; })) {
                QM_TRY_ASSIGN(out[c].per_fold[f], fold_value(w, f, cands[c], raw, scratch));
                continue;
            }
            double total = 0.0;
            for (std::size_t k = s0; k < s1; ++k) total += sums[k];
            QM_TRY_ASSIGN(out[c].per_fold[f], w.deviance.from_term_sum(f, total));
        }
    }
    return out;
}

Result<std::vector<Eval>> evaluate(const DropWalk& w, std::span<const std::uint32_t> cands) {
    std::vector<Eval> out;
    if (by_row_terms(w)) {
        QM_TRY_ASSIGN(out, evaluate_by_row_terms(w, cands));
    } else {
        QM_TRY_ASSIGN(out, evaluate_folds(w, cands));
    }
    for (Eval& e : out) std::tie(e.mean, e.se) = fold_mean_se(e.per_fold);
    return out;
}

PrunePoint make_point(const DropWalk& w, std::optional<FeatureSet> dropped, std::uint32_t n_tables, const Eval& e) {
    PrunePoint p;
    p.n_tables = n_tables;
    p.n_boxes = w.box_total;
    p.n_tables_by_arity = w.arity;
    p.dropped = std::move(dropped);
    p.mean_deviance = e.mean;
    p.se = e.se;
    return p;
}

// The full-model score of removing support t, from the per-fold deviances
// with it removed and of the full model.
PruneTableScore table_score(const DropWalk& w, std::size_t t, const Eval& drop, const Eval& full) {
    const FeatureSet& u = w.sup.list[t];
    const std::size_t k = std::min(drop.per_fold.size(), full.per_fold.size());
    std::vector<double> gains(k);
    for (std::size_t f = 0; f < k; ++f) gains[f] = drop.per_fold[f] - full.per_fold[f];
    PruneTableScore s;
    s.u = u;
    s.order = static_cast<std::uint8_t>(u.order() & 0xFF);
    s.mean_gain = drop.mean - full.mean;
    s.se_gain = k <= 1 ? 0.0 : fold_mean_se(gains).second;
    s.variance = w.sup.variance[t];
    s.sticky = !w.config.prune_main_effects && u.order() == 1;
    return s;
}

std::vector<std::uint32_t> candidates(const DropWalk& w) {
    std::vector<std::uint32_t> out;
    for (std::size_t t = 0; t < w.sup.list.size(); ++t)
        if (w.active[t] && w.frontier.n_supersets[t] == 0 &&
            (w.config.prune_main_effects || w.sup.list[t].order() != 1))
            out.push_back(static_cast<std::uint32_t>(t));
    return out;
}

struct Winner {
    std::uint32_t t = 0;
    double mean = 0.0;
    double se = 0.0;
};

void consider(const DropWalk& w, std::optional<Winner>& best, std::uint32_t t, const Eval& e) {
    if (!best || deviance_before(e.mean, w.sup.list[t], best->mean, w.sup.list[best->t])) best = Winner{t, e.mean, e.se};
}

Result<Winner> pick_all(const DropWalk& w, std::span<const std::uint32_t> cands) {
    QM_TRY_ASSIGN(const std::vector<Eval> evals, evaluate(w, cands));
    std::optional<Winner> best;
    for (std::size_t i = 0; i < cands.size(); ++i) consider(w, best, cands[i], evals[i]);
    return *best;
}

// Candidates sorted by their stale key (total order, then support) and
// evaluated in blocks; each evaluation refreshes its candidate's key. The
// scan stops once the next unevaluated key is above the best mean so far (a
// NaN key does not stop it).
Result<Winner> pick_lazy(DropWalk& w, std::vector<std::uint32_t> cands) {
    std::stable_sort(cands.begin(), cands.end(), [&](std::uint32_t a, std::uint32_t b) {
        return deviance_before(w.key[a], w.sup.list[a], w.key[b], w.sup.list[b]);
    });
    std::optional<Winner> best;
    for (std::size_t start = 0; start < cands.size(); start += kLazyWalkBlock) {
        const std::size_t end = std::min(cands.size(), start + kLazyWalkBlock);
        const std::span<const std::uint32_t> block(cands.data() + start, end - start);
        QM_TRY_ASSIGN(const std::vector<Eval> evals, evaluate(w, block));
        w.evaluated += block.size();
        for (std::size_t i = 0; i < block.size(); ++i) {
            w.key[block[i]] = evals[i].mean;
            consider(w, best, block[i], evals[i]);
        }
        if (end >= cands.size() || w.key[cands[end]] > best->mean) break;
    }
    return *best;
}

// Candidates evaluated together in a bounded step: the first alone (its
// deviance often rules out the next), then blocks that double up to one
// group of row terms (most steps need only the first few).
constexpr std::size_t kFirstBlock = 1;
// Steps without floors after floors that did not pay.
constexpr std::size_t kBoundRest = 8;
// Candidates whose tight floors a step on drifted floors takes at once:
// a few until one is evaluated, then more.
constexpr std::size_t kFirstTighten = 4;
constexpr std::size_t kTightenBlock = 16;

// The lowest mean the walk could compute from term sums at or above these
// floors (one per fold): finalising a sum and adding the folds never puts a
// larger sum below a smaller one. -inf when a floor cannot be finalised.
double lower_mean(const DropWalk& w, std::span<const double> floors) {
    constexpr double kNone = -std::numeric_limits<double>::infinity();
    double sum = -0.0;
    for (std::size_t f = 0; f < w.folds.size(); ++f) {
        const Result<double> v = w.deviance.from_term_sum(f, floors[f]);
        if (!v || std::isnan(*v)) return kNone;
        sum += *v;
    }
    return sum / static_cast<double>(w.folds.size());
}

// One bounded step's candidates not yet evaluated, in the order of their
// keys (the lower means of their floors), and what it has found.
struct BoundedScan {
    std::vector<double> key;          // per support
    std::vector<std::uint8_t> tight;  // per support: whether its key comes from its own pass over the rows
    std::vector<std::uint32_t> rest;
    std::optional<Winner> best;
    std::size_t evaluated = 0, tightened = 0;
};

void set_keys(const DropWalk& w, std::span<const std::uint32_t> cands, std::span<const double> floors,
              BoundedScan& s) {
    const std::size_t k = w.folds.size();
    for (std::size_t i = 0; i < cands.size(); ++i)
        s.key[cands[i]] = std::max(s.key[cands[i]], lower_mean(w, floors.subspan(i * k, k)));
}

void sort_rest(const DropWalk& w, BoundedScan& s) {
    std::stable_sort(s.rest.begin(), s.rest.end(), [&](std::uint32_t a, std::uint32_t b) {
        return deviance_before(s.key[a], w.sup.list[a], s.key[b], w.sup.list[b]);
    });
}

// Whether t's key lies above the best mean found (in the total order, so
// that an equal mean with a smaller support is still evaluated; a NaN best
// rules nothing out).
bool ruled_out(const BoundedScan& s, std::uint32_t t) {
    return s.best && !std::isnan(s.best->mean) && std::strong_order(s.key[t], s.best->mean) > 0;
}

// Tight floors for the next loose candidates in key order that their loose
// floors do not rule out.
void tighten(DropWalk& w, BoundedScan& s) {
    std::vector<std::uint32_t> block, columns;
    const std::size_t most = s.best ? kTightenBlock : kFirstTighten;
    for (std::uint32_t t : s.rest) {
        if (ruled_out(s, t) || block.size() == most) break;
        if (s.tight[t]) continue;
        block.push_back(t);
        columns.push_back(w.sup.columns[t].back());
        s.tight[t] = 1;
    }
    set_keys(w, block, w.bounds->term_sum_floors(w.folds, columns), s);
    s.tightened += block.size();
    sort_rest(w, s);
}

// Evaluates the leading candidates with tight keys, in blocks of
// kFirstBlock and then of as many as were evaluated, up to one group of row
// terms.
Status evaluate_leading(DropWalk& w, BoundedScan& s) {
    const std::size_t most = std::clamp(s.evaluated, kFirstBlock, kTermGroup);
    std::size_t n = 0;
    while (n < std::min(most, s.rest.size()) && s.tight[s.rest[n]]) ++n;
    const std::span<const std::uint32_t> block(s.rest.data(), n);
    QM_TRY_ASSIGN(const std::vector<Eval> evals, evaluate(w, block));
    for (std::size_t i = 0; i < n; ++i) consider(w, s.best, block[i], evals[i]);
    s.rest.erase(s.rest.begin(), s.rest.begin() + static_cast<std::ptrdiff_t>(n));
    s.evaluated += n;
    return {};
}

// Candidates in the order of their lower means, evaluated until the next
// lower mean lies above the best mean found. A step on fresh floors takes
// every candidate's tight floor and makes its state the reference; a step
// on drifted floors takes the loose floors of every candidate, and tight
// ones only where the order reaches a loose one.
Result<Winner> pick_bounded(DropWalk& w, std::vector<std::uint32_t> cands) {
    if (!w.bounds->read_state(w.folds)) {
        w.evaluated += cands.size();
        w.bound_refresh = true;
        return pick_all(w, cands);
    }
    const bool drifted = !w.bound_refresh && w.bounds->read_drift(w.folds);
    if (!drifted) w.bounds->take_reference(w.folds);
    std::vector<std::uint32_t> columns;
    for (std::uint32_t t : cands) columns.push_back(w.sup.columns[t].back());
    BoundedScan s;
    s.key.assign(w.sup.list.size(), -std::numeric_limits<double>::infinity());
    s.tight.assign(w.sup.list.size(), drifted ? 0 : 1);
    set_keys(w, cands,
             drifted ? w.bounds->drifted_floors(w.folds, columns) : w.bounds->term_sum_floors(w.folds, columns), s);
    s.rest = std::move(cands);
    sort_rest(w, s);
    const std::size_t offered = s.rest.size();
    while (!s.rest.empty() && !ruled_out(s, s.rest.front())) {
        if (!s.tight[s.rest.front()]) {
            tighten(w, s);
        } else {
            QM_TRY(evaluate_leading(w, s));
        }
    }
    w.evaluated += s.evaluated;
    w.tight_floors += drifted ? s.tightened : offered;
    if (drifted) {
        ++w.drifted_steps;
        // Loose floors loosen as the walk moves away from their reference,
        // so that each step needs more tight ones: once the steps since the
        // reference have taken as many as a fresh step would, the next step
        // takes them all and a new reference.
        w.tightened_since += s.tightened;
        w.bound_refresh = w.tightened_since >= offered;
        return *s.best;
    }
    ++w.fresh_steps;
    w.tightened_since = 0;
    // Floors that spare under a quarter of the candidates cost more than
    // they save: the next steps evaluate every candidate.
    w.bound_rest = s.evaluated * 4 > offered * 3 ? kBoundRest : 0;
    w.bound_refresh = w.bound_rest > 0;
    return *s.best;
}

// Floors for a Poisson walk of one output and one column per support,
// under kLazyWalkEffects supports.
void start_bounds(DropWalk& w) {
    if (w.sup.list.size() >= kLazyWalkEffects || !by_row_terms(w)) return;
    for (const std::vector<std::uint32_t>& c : w.sup.columns)
        if (c.size() != 1) return;
    std::vector<BoundRows> rows;
    for (std::size_t f = 0; f < w.folds.size(); ++f) {
        std::optional<BoundRows> r = w.deviance.poisson_rows(f);
        if (!r || r->y.size() < w.folds[f].rows || r->w.size() < w.folds[f].rows) return;
        rows.push_back(*r);
    }
    w.bounds.emplace(std::move(rows));
}

// The winner of one step, by the walk the bank's size and the deviance
// allow.
Result<Winner> pick(DropWalk& w, std::vector<std::uint32_t> cands) {
    if (w.sup.list.size() >= kLazyWalkEffects) return pick_lazy(w, std::move(cands));
    if (w.bounds && w.bound_rest == 0) return pick_bounded(w, std::move(cands));
    if (w.bound_rest > 0) --w.bound_rest;
    w.evaluated += cands.size();
    return pick_all(w, cands);
}

void remove_support(DropWalk& w, const Winner& win) {
    const std::uint32_t t = win.t;
    w.active[t] = false;
    for (std::uint32_t s : w.frontier.subsets[t]) --w.frontier.n_supersets[s];
    // One loop over every fold's row chunks: each row's update stands alone.
    const ChunkSlots slots = chunk_slots(w.folds);
    parallel_each(slots.count, [&](std::size_t slot) {
        const std::size_t f = slots.fold[slot];
        WalkFold& fd = w.folds[f];
        const std::size_t lo = (slot - slots.first[f]) * kRowChunk, hi = std::min(fd.rows, lo + kRowChunk);
        for (std::uint32_t c : w.sup.columns[t]) {
            double* s = fd.score[w.sup.column_output[c]].data();
            visit_column(fd.columns[c], [&](auto rows) {
                for (std::size_t r = lo; r < hi; ++r) s[r] -= rows[r];
            });
        }
    });
    const FeatureSet& u = w.sup.list[t];
    w.removal.push_back(u);
    w.box_total = sat_sub_u32(w.box_total, w.sup.boxes[t]);
    count_arity(w.arity, u.order(), false);
    const auto n_active = static_cast<std::uint32_t>(std::count(w.active.begin(), w.active.end(), true));
    w.path.push_back(make_point(w, u, n_active, Eval{win.mean, win.se, {}}));
}

// The earliest point with the lowest objective sets a threshold (plus
// se_rule standard errors); the point with the fewest tables within it wins,
// the full model (point 0) when none is.
std::size_t choose_point(std::span<const PrunePoint> path, const PruneConfig& config) {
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

}  // namespace

void FoldDeviance::row_terms(std::size_t, std::size_t, std::size_t, std::span<const float* const>,
                             std::span<double* const>, std::span<bool> ok) const {
    std::fill(ok.begin(), ok.end(), false);
}

Result<double> FoldDeviance::from_term_sum(std::size_t, double) const {
    return err_internal("prune walk: a fold deviance without row terms was read by them");
}

DropWalk::DropWalk(const WalkSupports& s, std::span<WalkFold> f, const FoldDeviance& d, const PruneConfig& c)
    : sup(s), folds(f), deviance(d), config(c) {
    for (std::size_t t = 0; t < sup.list.size(); ++t) {
        box_total = sat_add_u32(box_total, sup.boxes[t]);
        count_arity(arity, sup.list[t].order(), true);
    }
}

Status walk_initial_scores(DropWalk& w) {
    const std::size_t n = w.sup.list.size();
    const std::uint32_t none[] = {kNoDrop};
    QM_TRY_ASSIGN(const std::vector<Eval> full, evaluate(w, none));
    w.path.push_back(make_point(w, std::nullopt, static_cast<std::uint32_t>(n), full[0]));
    std::vector<std::uint32_t> all(n);
    std::iota(all.begin(), all.end(), 0u);
    QM_TRY_ASSIGN(const std::vector<Eval> drops, evaluate(w, all));
    w.key.resize(n);
    for (std::size_t t = 0; t < n; ++t) {
        w.scores.push_back(table_score(w, t, drops[t], full[0]));
        w.key[t] = drops[t].mean;
    }
    return {};
}

Status walk_removals(DropWalk& w) {
    const std::size_t n = w.sup.list.size();
    w.active.assign(n, true);
    w.frontier = superset_frontier(w.sup.list);
    start_bounds(w);
    for (;;) {
        std::vector<std::uint32_t> cands = candidates(w);
        if (cands.empty()) break;
        w.offered += cands.size();
        QM_TRY_ASSIGN(const Winner win, pick(w, std::move(cands)));
        remove_support(w, win);
    }
    if (prof::present_now())
        prof::emit(format("[prune]   walk: {} of {} candidates evaluated, {} tight floors; floors fresh in {} steps, "
                          "drifted in {}\n",
                          w.evaluated, w.offered, w.tight_floors, w.fresh_steps, w.drifted_steps));
    return {};
}

Result<PruneReport> walk_report(DropWalk& w, std::string_view empty_path) {
    if (w.path.empty()) return err_internal("{}", empty_path);
    const std::size_t chosen = choose_point(w.path, w.config);
    PruneReport rep;
    const std::size_t n_drop = w.sup.list.size() - w.path[chosen].n_tables;
    rep.dropped.assign(w.removal.begin(), w.removal.begin() + static_cast<std::ptrdiff_t>(n_drop));
    for (const FeatureSet& u : w.sup.list)
        if (std::find(rep.dropped.begin(), rep.dropped.end(), u) == rep.dropped.end()) rep.kept.push_back(u);
    for (const FeatureSet& u : rep.kept)
        rep.effective_order = std::max(rep.effective_order, static_cast<std::uint8_t>(u.order() & 0xFF));
    for (PruneTableScore& sc : w.scores)
        sc.selected = std::find(rep.kept.begin(), rep.kept.end(), sc.u) != rep.kept.end();
    rep.delta_vs_full = w.path.front().mean_deviance - w.path[chosen].mean_deviance;
    rep.path = std::move(w.path);
    rep.table_scores = std::move(w.scores);
    return rep;
}

}  // namespace quorvel

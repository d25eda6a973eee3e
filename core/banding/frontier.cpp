#include "frontier.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "../format.hpp"
#include "../util/parallel.hpp"

namespace quorvel::banding {

namespace {

constexpr std::size_t kLevelCap = 15;
constexpr double kFirstCap = 4096.0;
constexpr double kCapGrowth = 8.0;
constexpr double kCapLimit = 1e9;
constexpr double kLowRate = 1e-12;
constexpr double kHighRate = 2.0;
constexpr double kStopRatio = 1.05;
constexpr std::uint32_t kMaxRounds = 26;

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

Result<FrontierPoint> point_at(const SearchContext& cx, std::size_t t, Choice choice, BlockScratch& scratch) {
    QM_TRY_ASSIGN(const double mse, cx.fidelity->mse_with(t, choice, scratch));
    const double cells = choice_cells(cx.inters[t], choice);
    return FrontierPoint{std::move(choice), mse, cells};
}

}  // namespace

double choice_cells(const Inter& inter, std::span<const std::uint8_t> choice) {
    double cells = 1.0;
    for (std::size_t j = 0; j < std::min(choice.size(), inter.cells.size()); ++j) {
        const std::uint64_t cuts = kLevelCuts[std::min<std::size_t>(choice[j], kMaxLevel)];
        const std::uint64_t bands = cuts > UINT64_MAX - 2 ? UINT64_MAX : cuts + 2;
        cells *= static_cast<double>(std::min<std::uint64_t>(inter.cells[j], bands));
    }
    return cells;
}

namespace {

// The candidates after `last`: one step finer on each axis that can refine.
struct Candidates {
    std::vector<Choice> choices;
    std::vector<std::size_t> axes;
};

Result<Candidates> candidates_after(const Inter& inter, const FrontierPoint& last) {
    Candidates out;
    for (std::size_t j = 0; j < std::min(last.choice.size(), inter.raw.size()); ++j) {
        const std::size_t g = last.choice[j];
        if (g + 1 >= kLevelCap) continue;
        if (g >= kLevelCap) return err_index("schedule state");
        if (j < inter.cells.size() && kLevelCuts[g] >= inter.cells[j]) continue;
        Choice next = last.choice;
        next[j] = static_cast<std::uint8_t>(g + 1);
        out.choices.push_back(std::move(next));
        out.axes.push_back(j);
    }
    return out;
}

// What a growing frontier carries from one step to the next: whether the
// scratch's step notes the rows the last step moved, per axis whether
// candidate_moves holds that axis's candidate of the step before (never
// the axis the step refined), and the axis whose list holds the moves of
// the point before the last (the axis the step refined, when it moved
// rows), which differ from the last point's on the step's rows alone.
struct StepState {
    bool noted = false;
    std::vector<std::uint8_t> held;
    std::optional<std::size_t> before;
};

// The candidates scored side by side, each on a scratch of its own (the
// first on the table's), each's moves into scratch.candidate_moves at its
// axis. A candidate that moves no row to another block keeps the last
// point's moves and move, which need not be read again: `as_last` marks it.
// One that refines the axis it refined a step before starts from that
// candidate's moves and reads again only the rows both steps moved; one on
// the axis the step refined starts from the moves before the step.
struct Scored {
    std::vector<FrontierPoint> points;
    std::vector<std::uint8_t> as_last;
};

Result<Scored> score_candidates(const SearchContext& cx, std::size_t t, const FrontierPoint& last,
                                Candidates next, BlockScratch& scratch, StepState& state) {
    const Inter& inter = cx.inters[t];
    const std::size_t n = next.choices.size();
    Scored out{std::vector<FrontierPoint>(n), std::vector<std::uint8_t>(n, 0)};
    auto& cand_moves = scratch.candidate_moves;
    if (cand_moves.size() < inter.raw.size()) cand_moves.resize(inter.raw.size());
    state.held.resize(inter.raw.size(), 0);
    QM_TRY(parallel_chunks(n, [&](std::size_t i) -> Status {
        Choice& choice = next.choices[i];
        const std::size_t j = next.axes[i];
        QM_TRY_ASSIGN(const bool same, cx.fidelity->same_blocks(t, last.choice, j, choice));
        const double cells = choice_cells(inter, choice);
        if (same) {
            out.points[i] = FrontierPoint{std::move(choice), last.mse, cells};
            out.as_last[i] = 1;
            return {};
        }
        auto own = i == 0 ? nullptr : cx.fidelity->scratches.take();
        BlockScratch& s = i == 0 ? scratch : *own;
        const bool stepped = state.noted && state.held[j];
        const bool after_step = state.noted && state.before == j;
        Status r = stepped      ? cx.fidelity->stepped_moves_into(t, last.choice, scratch.base_moves, j, choice,
                                                                  scratch.step, s, cand_moves[j])
                   : after_step ? cx.fidelity->refined_after_step(t, last.choice, scratch.base_moves, j, choice,
                                                                  scratch.step, s, cand_moves[j])
                                : cx.fidelity->refined_moves_into(t, last.choice, scratch.base_moves, j, choice, s,
                                                                  cand_moves[j]);
        if (own) cx.fidelity->scratches.give(std::move(own));
        if (!r) return r;
        out.points[i] = FrontierPoint{std::move(choice), 0.0, cells};
        return {};
    }));
    std::fill(state.held.begin(), state.held.end(), 0);
    // The moves read, their moves' mean squares taken together.
    std::vector<const std::vector<double>*> read;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < n; ++i)
        if (!out.as_last[i]) {
            read.push_back(&cand_moves[next.axes[i]]);
            at.push_back(i);
            state.held[next.axes[i]] = 1;
        }
    std::vector<double> mse(read.size());
    cx.fidelity->move_mses(read, mse);
    for (std::size_t k = 0; k < at.size(); ++k) out.points[at[k]].mse = mse[k];
    return out;
}

// The candidate that buys the largest drop of move per added cell, the
// first in axis order on ties.
std::optional<std::size_t> best_candidate(const FrontierPoint& last, std::span<const FrontierPoint> cands) {
    std::optional<std::size_t> best;
    double best_score = 0.0;
    for (std::size_t i = 0; i < cands.size(); ++i) {
        double dv = last.mse - cands[i].mse;
        if (std::isnan(dv)) dv = 1.0;
        const double score = dv / std::max(cands[i].cells - last.cells, 1.0);
        if (!best || score > best_score) {
            best = i;
            best_score = score;
        }
    }
    return best;
}

}  // namespace

Result<bool> grow_frontier(const SearchContext& cx, std::size_t t, Frontier& frontier, double cap,
                           BlockScratch& scratch) {
    if (t >= cx.inters.size()) return err_index("table");
    const Inter& inter = cx.inters[t];
    // The moves of the frontier's last point: each candidate is scored from
    // them, reading again only the rows of the bands it splits.
    std::vector<double>& base_moves = scratch.base_moves;
    bool have_base = false;
    StepState state;
    if (frontier.empty()) {
        QM_TRY_ASSIGN(auto first, point_at(cx, t, Choice(inter.raw.size(), 0), scratch));
        frontier.push_back(std::move(first));
        std::swap(base_moves, scratch.moves);
        have_base = true;
        cx.fidelity->offer_moves(t, frontier.back().choice, base_moves);
    }
    // The frontier's last point, with its moves when they are at hand.
    auto stop = [&](bool complete) {
        if (have_base && frontier.size() > 1) cx.fidelity->offer_moves(t, frontier.back().choice, base_moves);
        return complete;
    };
    while (true) {
        if (frontier.empty()) return err_internal("banding: empty frontier");
        const FrontierPoint last = frontier.back();
        if (last.mse <= cx.target) return stop(true);
        if (last.cells > cap) return stop(false);
        if (!have_base) {
            QM_TRY(cx.fidelity->moves_into(t, last.choice, scratch, base_moves));
            have_base = true;
        }
        QM_TRY_ASSIGN(Candidates next, candidates_after(inter, last));
        const std::vector<std::size_t> axes = next.axes;
        QM_TRY_ASSIGN(Scored scored, score_candidates(cx, t, last, std::move(next), scratch, state));
        const auto best = best_candidate(last, scored.points);
        if (!best) return stop(true);
        const std::size_t axis = axes[*best];
        frontier.push_back(std::move(scored.points[*best]));
        state.before.reset();
        if (!scored.as_last[*best]) {
            std::swap(base_moves, scratch.candidate_moves[axis]);
            state.before = axis;
        }
        state.held[axis] = 0;
        // Not noted, the next step reads its candidates' split rows whole,
        // which gives the same moves.
        const auto noted = cx.fidelity->note_step(t, last.choice, axis, frontier.back().choice, scratch.step);
        state.noted = noted && *noted;
    }
}

Result<ChoicesAt> choices_at(const SearchContext& cx, std::span<const Frontier> frontiers, double lambda) {
    ChoicesAt out;
    for (const Frontier& f : frontiers) {
        if (f.empty()) {
            out.choices.emplace_back();
            out.at_end.push_back(false);
            continue;
        }
        std::size_t best = 0;
        for (std::size_t k = 1; k < f.size(); ++k)
            if (f[best].cells * lambda + f[best].mse > f[k].cells * lambda + f[k].mse) best = k;
        out.choices.push_back(f[best].choice);
        out.at_end.push_back(best + 1 == f.size());
    }
    // Lattice step: highest order first, so raises run down chains of sub-tables.
    std::vector<std::size_t> order(frontiers.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto arity = [&](std::size_t t) { return t < cx.inters.size() ? cx.inters[t].raw.size() : 0; };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return arity(a) > arity(b); });
    for (std::size_t T : order) {
        if (T >= cx.inters.size()) return err_index("table");
        if (T >= out.choices.size()) return err_index("state");
        QM_TRY_ASSIGN(const auto* subs, ix_ref(*cx.sub_tables, T, "sub tables"));
        const Choice parent = out.choices[T];
        const Inter& pt = cx.inters[T];
        for (std::size_t S : *subs) {
            if (S >= cx.inters.size()) return err_index("table");
            if (S >= out.choices.size()) return err_index("state");
            const Inter& st = cx.inters[S];
            for (std::size_t j = 0; j < st.raw.size(); ++j) {
                auto it = std::find(pt.raw.begin(), pt.raw.end(), st.raw[j]);
                if (it == pt.raw.end()) continue;
                const std::size_t k = static_cast<std::size_t>(it - pt.raw.begin());
                if (k >= parent.size() || j >= out.choices[S].size()) return err_index("state axis");
                out.choices[S][j] = std::max(out.choices[S][j], parent[k]);
            }
        }
    }
    return out;
}

Result<std::optional<Calibration>> calibrate(const SearchContext& cx, std::span<const Frontier> frontiers) {
    double slope = 0.0;
    bool any = false;
    for (const Frontier& f : frontiers)
        for (std::size_t k = 1; k < f.size(); ++k) {
            const double s = (f[k - 1].mse - f[k].mse) / std::max(f[k].cells - f[k - 1].cells, 1.0);
            if (std::isnan(s)) continue;
            if (!any || s > slope) slope = s;
            any = true;
        }
    const double lmax = any && slope > std::numeric_limits<double>::min() ? slope : std::numeric_limits<double>::min();
    // A move that is not finite never meets the budget.
    auto meets = [&](double m) { return m <= cx.budget; };
    double lo = kLowRate * lmax;
    QM_TRY_ASSIGN(auto at_lo, choices_at(cx, frontiers, lo));
    QM_TRY_ASSIGN(const double m_lo, cx.fidelity->combined_mse(at_lo.choices));
    if (!meets(m_lo)) return std::optional<Calibration>{};
    Calibration cur{std::move(at_lo.choices), std::move(at_lo.at_end), m_lo, lo, 0};
    double hi = kHighRate * lmax;
    QM_TRY_ASSIGN(auto at_hi, choices_at(cx, frontiers, hi));
    QM_TRY_ASSIGN(const double m_hi, cx.fidelity->combined_mse(at_hi.choices));
    if (meets(m_hi)) return std::optional<Calibration>(Calibration{std::move(at_hi.choices), std::move(at_hi.at_end), m_hi, hi, 2});
    std::vector<Choice> hi_choices = std::move(at_hi.choices);
    double hi_mse = m_hi;
    // Every later round falls between the two ends: their moves stay cached,
    // and room is left for the round's own.
    auto keep_ends = [&] {
        const std::array<std::span<const Choice>, 2> ends{cur.choices, hi_choices};
        cx.fidelity->retain_cached(ends);
    };
    keep_ends();
    std::uint32_t rounds = 2;
    while (rounds != kMaxRounds) {
        const double mid = std::sqrt(lo * hi);
        QM_TRY_ASSIGN(auto at_mid, choices_at(cx, frontiers, mid));
        // A rate that picks the same choices as an end of the bracket has
        // that end's move: the sum is not taken again.
        double m = 0.0;
        if (at_mid.choices == cur.choices) {
            m = cur.mse;
        } else if (at_mid.choices == hi_choices) {
            m = hi_mse;
        } else {
            QM_TRY_ASSIGN(m, cx.fidelity->combined_mse(at_mid.choices));
        }
        ++rounds;
        if (meets(m)) {
            cur = Calibration{std::move(at_mid.choices), std::move(at_mid.at_end), m, mid, 0};
            if (hi / mid < kStopRatio) break;
            lo = mid;
        } else {
            if (mid / lo < kStopRatio) break;
            hi = mid;
            hi_choices = std::move(at_mid.choices);
            hi_mse = m;
        }
        keep_ends();
    }
    cur.rounds = rounds;
    return std::optional<Calibration>(std::move(cur));
}

Result<double> table_mse_sum(const Fidelity& fidelity, std::span<const Choice> choices) {
    double sum = 0.0;
    for (std::size_t t = 0; t < choices.size(); ++t) {
        QM_TRY_ASSIGN(const auto moves, fidelity.moves_at(t, choices[t]));
        sum += fidelity.move_mse(*moves);
    }
    return sum;
}

namespace {

// Grows the given tables' frontiers in parallel under `cap`. Tables of the
// highest order, the longest to grow, are started first so that none of
// them is left to run alone at the end; each keeps its own slot, and a
// failure is reported for the first failing table in the given order.
Status grow_all(const SearchContext& cx, std::span<const std::size_t> tables, std::vector<Frontier>& frontiers,
                std::vector<std::uint8_t>& complete, double cap) {
    std::vector<Frontier> grown(tables.size());
    std::vector<std::uint8_t> done(tables.size(), 0);
    std::vector<Status> status(tables.size());
    auto arity = [&](std::size_t i) { return tables[i] < cx.inters.size() ? cx.inters[tables[i]].raw.size() : 0; };
    std::vector<std::size_t> start(tables.size());
    for (std::size_t i = 0; i < start.size(); ++i) start[i] = i;
    std::stable_sort(start.begin(), start.end(), [&](std::size_t a, std::size_t b) { return arity(a) > arity(b); });
    QM_TRY(parallel_chunks(tables.size(), [&](std::size_t k) -> Status {
        const std::size_t i = start[k];
        const std::size_t t = tables[i];
        grown[i] = t < frontiers.size() ? frontiers[t] : Frontier{};
        auto scratch = cx.fidelity->scratches.take();
        auto r = grow_frontier(cx, t, grown[i], cap, *scratch);
        cx.fidelity->scratches.give(std::move(scratch));
        if (!r) {
            status[i] = fail(std::move(r).error());
            return {};
        }
        done[i] = *r ? 1 : 0;
        return {};
    }));
    for (Status& s : status)
        if (!s) return s;
    for (std::size_t i = 0; i < tables.size(); ++i) {
        QM_TRY_ASSIGN(auto* f, ix_mut(frontiers, tables[i], "frontier"));
        QM_TRY_ASSIGN(auto* c, ix_mut(complete, tables[i], "frontier done"));
        *f = std::move(grown[i]);
        *c = done[i];
    }
    return {};
}

}  // namespace

Result<SearchOutcome> search_bands(const SearchContext& cx, bool profile, const std::function<void(const char*)>& mark) {
    const std::size_t n = cx.inters.size();
    std::vector<Frontier> frontiers(n);
    std::vector<std::uint8_t> complete(n, 0);
    std::vector<std::size_t> all(n);
    for (std::size_t i = 0; i < n; ++i) all[i] = i;
    double cap = kFirstCap;
    QM_TRY(grow_all(cx, all, frontiers, complete, cap));
    mark("frontiers");
    SearchOutcome out;
    std::optional<Calibration> result;
    while (true) {
        const auto t0 = Clock::now();
        QM_TRY_ASSIGN(result, calibrate(cx, frontiers));
        if (profile) {
            std::size_t points = 0;
            for (const Frontier& f : frontiers) points += f.size();
            std::fprintf(stderr, "%s\n",
                         format("[banding]   calibrate over {} frontier points: {:.2}s", points, seconds_since(t0)).c_str());
        }
        std::vector<std::size_t> deepen;
        for (std::size_t t = 0; t < n; ++t) {
            const bool at_end = result ? (t < result->at_end.size() && result->at_end[t]) : true;
            if (at_end && !complete[t]) deepen.push_back(t);
        }
        if (result) out.rounds += result->rounds;
        if (deepen.empty() || cap > kCapLimit) break;
        cap *= kCapGrowth;
        const auto t1 = Clock::now();
        QM_TRY(grow_all(cx, deepen, frontiers, complete, cap));
        if (profile)
            std::fprintf(stderr, "%s\n",
                         format("[banding]   deepened {} frontiers to cap {}: {:.2}s", deepen.size(), cap, seconds_since(t1))
                             .c_str());
    }
    if (result) {
        out.accepted = std::move(result);
        return out;
    }
    QM_TRY_ASSIGN(auto finest, choices_at(cx, frontiers, 0.0));
    QM_TRY_ASSIGN(out.finest_mse, cx.fidelity->combined_mse(finest.choices));
    return out;
}

}  // namespace quorvel::banding

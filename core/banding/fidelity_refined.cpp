// Evaluations from a base's moves: a choice one axis apart from the base
// (refined), or after a noted frontier step (stepped), reads again only
// the rows of the bands that split.

#include <algorithm>
#include <bit>

#include "../util/alloc.hpp"
#include "fidelity_kernels.hpp"

namespace quorvel::banding {

using namespace fidelity_detail;

Status Fidelity::refined_moves_into(std::size_t t, std::span<const std::uint8_t> base,
                                    std::span<const double> base_moves, std::size_t axis,
                                    std::span<const std::uint8_t> choice, BlockScratch& scratch,
                                    std::vector<double>& moves) const {
    bool one_axis = base.size() == choice.size() && axis < choice.size();
    for (std::size_t k = 0; one_axis && k < choice.size(); ++k) one_axis = k == axis || choice[k] == base[k];
    if (!one_axis || !selection || base_moves.size() != selection->n_rows())
        return moves_into(t, choice, scratch, moves);
    QM_TRY(check_table(t));
    QM_TRY(try_resize(moves, selection->n_rows(), "band moves"));
    std::copy(base_moves.begin(), base_moves.end(), moves.begin());
    return in_halves(scratch, [&](std::size_t h, BlockScratch& s) {
        return run_half_refined(t, base, axis, choice, h, s, moves);
    });
}

// Whether a call can start from the moves of the choice `step` started
// from: `choice` differs from `base` on `axis` alone, the step listed both
// halves' rows, and both move lists cover the selection.
bool Fidelity::step_applies(std::span<const std::uint8_t> base, std::span<const double> base_moves, std::size_t axis,
                            std::span<const std::uint8_t> choice, const StepRows& step,
                            const std::vector<double>& moves) const {
    const std::size_t n = selection ? selection->n_rows() : 0;
    bool usable = base.size() == choice.size() && axis < choice.size() && step.split[0] && step.split[1] &&
                  base_moves.size() == n && moves.size() == n;
    for (std::size_t k = 0; usable && k < choice.size(); ++k) usable = k == axis || choice[k] == base[k];
    return usable;
}

// half(h, scratch) on both halves when the call can start from `step`, else
// the refined call from `base_moves`.
template <class F>
Status Fidelity::from_step(std::size_t t, std::span<const std::uint8_t> base, std::span<const double> base_moves,
                           std::size_t axis, std::span<const std::uint8_t> choice, const StepRows& step,
                           BlockScratch& scratch, std::vector<double>& moves, F&& half) const {
    if (!step_applies(base, base_moves, axis, choice, step, moves))
        return refined_moves_into(t, base, base_moves, axis, choice, scratch, moves);
    QM_TRY(check_table(t));
    return in_halves(scratch, half);
}

Status Fidelity::refined_after_step(std::size_t t, std::span<const std::uint8_t> base,
                                    std::span<const double> base_moves, std::size_t axis,
                                    std::span<const std::uint8_t> choice, const StepRows& step,
                                    BlockScratch& scratch, std::vector<double>& moves) const {
    // Each half first brings the rows it predicts that the step moved back
    // to the base's moves, then reads the split rows again.
    return from_step(t, base, base_moves, axis, choice, step, scratch, moves, [&](std::size_t h, BlockScratch& s) {
        const SplitRows& moved = *step.split[h];
        const std::size_t lo = h == 0 ? moved.ends[0] : 0, hi = h == 0 ? moved.ends[1] : moved.ends[0];
        for (std::size_t k = lo; k < hi; ++k) moves[moved.selection[k]] = base_moves[moved.selection[k]];
        return run_half_refined(t, base, axis, choice, h, s, moves);
    });
}

Result<double> Fidelity::refined_mse(std::size_t t, std::span<const std::uint8_t> base,
                                     std::span<const double> base_moves, std::size_t axis,
                                     std::span<const std::uint8_t> choice, BlockScratch& scratch,
                                     std::vector<double>& moves) const {
    QM_TRY(refined_moves_into(t, base, base_moves, axis, choice, scratch, moves));
    return move_mse(moves);
}

// One half of a refined call: the rows of split bands, their blocks and
// sums, then the moves of the other half's rows among them. Whatever the
// listing cannot vouch for goes through the whole half instead.
Status Fidelity::run_half_refined(std::size_t t, std::span<const std::uint8_t> base, std::size_t axis,
                                  std::span<const std::uint8_t> choice, std::size_t h, BlockScratch& scratch,
                                  std::vector<double>& moves) const {
    HalfState hs;
    hs.scratch = &scratch;
    QM_TRY(band_maps_at(inters[t], choice, *master_cuts[h], *axis_order, hs.maps, hs.counts));
    QM_TRY_ASSIGN(bool listed, list_split_rows(t, base, axis, choice, h, hs));
    if (listed) {
        QM_TRY_ASSIGN(listed, listed_moves(t, h, hs, moves));
    }
    if (!listed) return run_half(t, choice, h, scratch, moves);
    return {};
}

// The selection and pseudo rows whose base band on `axis` splits at the
// half's new maps. False when the new bands are not a refinement of the
// base bands or some row input is short.
Result<bool> Fidelity::list_split_rows(std::size_t t, std::span<const std::uint8_t> base, std::size_t axis,
                                       std::span<const std::uint8_t> choice, std::size_t h, HalfState& hs) const {
    if (axis >= hs.maps.size()) return false;
    QM_TRY_ASSIGN(hs.split, step_split(t, base, axis, choice, h));
    if (!hs.split) return false;
    hs.selection_rows = hs.split->selection;
    hs.pseudo_rows = hs.split->pseudo;
    hs.ends = hs.split->ends;
    return true;
}

// The block sums of the listed rows and the moves of the other half's
// among them. From packed cells each row's block is taken as the row is
// read; otherwise the blocks are listed first. False when neither form can
// vouch for the rows' blocks.
Result<bool> Fidelity::listed_moves(std::size_t t, std::size_t h, HalfState& hs, std::vector<double>& moves) const {
    QM_TRY(start_sums(hs));
    QM_TRY_ASSIGN(const bool fused, fused_listed(t, h, hs, moves));
    if (fused) return true;
    BlockScratch& scratch = *hs.scratch;
    if (scratch.selection_blocks.size() < hs.selection_rows.size())
        QM_TRY(try_resize(scratch.selection_blocks, hs.selection_rows.size(), "band index"));
    if (scratch.pseudo_blocks.size() < hs.pseudo_rows.size())
        QM_TRY(try_resize(scratch.pseudo_blocks, hs.pseudo_rows.size(), "band index"));
    const std::span<const std::size_t> raw(inters[t].raw.data(), hs.maps.size());
    QM_TRY_ASSIGN(const bool sel_ok, index_listed(0, t, raw, hs, hs.selection_rows, scratch.selection_blocks.data()));
    if (!sel_ok) return false;
    QM_TRY_ASSIGN(const bool ps_ok, index_listed(1, t, raw, hs, hs.pseudo_rows, scratch.pseudo_blocks.data()));
    if (!ps_ok) return false;
    QM_TRY(sum_listed(t, h, hs));
    QM_TRY(predict_listed(t, h, hs, moves));
    return true;
}

Result<bool> Fidelity::note_step(std::size_t t, std::span<const std::uint8_t> base, std::size_t axis,
                                 std::span<const std::uint8_t> choice, StepRows& step) const {
    step.split = {};
    if (t >= inters.size() || t >= selection_values->size() || t >= pseudo_values->size()) return false;
    if (base.size() != choice.size() || axis >= choice.size()) return false;
    for (std::size_t k = 0; k < choice.size(); ++k)
        if (k != axis && choice[k] != base[k]) return false;
    std::array<SharedSplit, 2> split;
    for (std::size_t h = 0; h < 2; ++h) {
        QM_TRY_ASSIGN(split[h], step_split(t, base, axis, choice, h));
        if (!split[h]) return false;
    }
    step.split = std::move(split);
    return true;
}

Status Fidelity::stepped_moves_into(std::size_t t, std::span<const std::uint8_t> base,
                                    std::span<const double> base_moves, std::size_t axis,
                                    std::span<const std::uint8_t> choice, const StepRows& step,
                                    BlockScratch& scratch, std::vector<double>& moves) const {
    return from_step(t, base, base_moves, axis, choice, step, scratch, moves, [&](std::size_t h, BlockScratch& s) {
        return run_half_stepped(t, base, base_moves, axis, choice, step, h, s, moves);
    });
}

// One half of a stepped call: the rows the step moved take their base
// moves, then those this axis splits too are read again as in a refined
// call. Whatever the listing cannot vouch for goes through the whole half.
Status Fidelity::run_half_stepped(std::size_t t, std::span<const std::uint8_t> base,
                                  std::span<const double> base_moves, std::size_t axis,
                                  std::span<const std::uint8_t> choice, const StepRows& step, std::size_t h,
                                  BlockScratch& scratch, std::vector<double>& moves) const {
    HalfState hs;
    hs.scratch = &scratch;
    QM_TRY(band_maps_at(inters[t], choice, *master_cuts[h], *axis_order, hs.maps, hs.counts));
    const SplitRows& moved = *step.split[h];
    const std::size_t lo = h == 0 ? moved.ends[0] : 0, hi = h == 0 ? moved.ends[1] : moved.ends[0];
    for (std::size_t k = lo; k < hi; ++k) moves[moved.selection[k]] = base_moves[moved.selection[k]];
    QM_TRY_ASSIGN(bool listed, list_stepped_rows(t, base, axis, choice, step, h, hs));
    if (listed) {
        QM_TRY_ASSIGN(listed, listed_moves(t, h, hs, moves));
    }
    if (!listed) return run_half(t, choice, h, scratch, moves);
    return {};
}

namespace {

// The rows whose bit is set in both `a` and `b` (and in `mask`, when
// given), ascending, into out from position m; the position after them.
// Only words [from, to) are read: the caller knows no row before or after
// them can be set in all three.
std::size_t read_both(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b,
                      const std::uint64_t* mask, std::uint32_t* out, std::size_t m, std::size_t from = 0,
                      std::size_t to = SIZE_MAX) {
    const std::size_t words = std::min({a.size(), b.size(), to});
    for (std::size_t w = from; w < words; ++w)
        for (std::uint64_t x = a[w] & b[w] & (mask ? mask[w] : ~std::uint64_t{0}); x != 0; x &= x - 1)
            out[m++] = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(x)));
    return m;
}

}  // namespace

// The split rows of a refined half that the step moved too, each run
// keeping its order: every block they reach holds only such rows, since
// both splits take whole bands. False when the listing cannot vouch for
// them.
Result<bool> Fidelity::list_stepped_rows(std::size_t t, std::span<const std::uint8_t> base, std::size_t axis,
                                         std::span<const std::uint8_t> choice, const StepRows& step,
                                         std::size_t h, HalfState& hs) const {
    BlockScratch& scratch = *hs.scratch;
    if (axis >= hs.maps.size()) return false;
    QM_TRY_ASSIGN(hs.split, step_split(t, base, axis, choice, h));
    if (!hs.split) return false;
    const SplitRows& split = *hs.split;
    const SplitRows& moved = *step.split[h];
    const std::size_t n_sel = split.ends[1], n_ps = split.pseudo.size();
    auto grow = [](auto& v, std::size_t n) -> Status { return v.size() < n ? try_resize(v, n, "band rows") : Status{}; };
    QM_TRY(grow(scratch.kept_selection, n_sel));
    QM_TRY(grow(scratch.kept_pseudo, n_ps));
    // Both lists come from the same row sets: the rows in both are read off
    // the two lists' bits taken together, each half's run through its own
    // bits, in row order (no more than the split rows they are among).
    // A half's bits are read over the words its runs span alone.
    QM_TRY_ASSIGN(const auto* halves, half_bits());
    QM_TRY_ASSIGN(const auto* runs, half_runs());
    auto span_of = [&](std::size_t g) {
        const RowRuns& r = (*runs)[g];
        return r.empty() ? std::pair<std::size_t, std::size_t>{0, 0}
                         : std::pair<std::size_t, std::size_t>{r.front().first / 64, (r.back().second + 63) / 64};
    };
    std::uint32_t* ks = scratch.kept_selection.data();
    const auto [lo0, hi0] = span_of(0);
    const auto [lo1, hi1] = span_of(1);
    hs.ends[0] = read_both(split.selection_bits, moved.selection_bits, (*halves)[0].data(), ks, 0, lo0, hi0);
    hs.ends[1] =
        read_both(split.selection_bits, moved.selection_bits, (*halves)[1].data(), ks, hs.ends[0], lo1, hi1);
    const std::size_t kept_ps =
        read_both(split.pseudo_bits, moved.pseudo_bits, nullptr, scratch.kept_pseudo.data(), 0);
    hs.selection_rows = std::span<const std::uint32_t>(ks, hs.ends[1]);
    hs.pseudo_rows = std::span<const std::uint32_t>(scratch.kept_pseudo.data(), kept_ps);
    return true;
}

// Block sums of the listed rows: the half's selection rows, then the pseudo
// rows, each in row order. Every block they reach lies in a split band, so
// these are all of its rows, added in the order sum_half adds them.
Status Fidelity::sum_listed(std::size_t t, std::size_t h, HalfState& hs) const {
    BlockScratch& scratch = *hs.scratch;
    const double omega = pseudo_weight[h];
    const float* xs = (*selection_values)[t].data();
    const float* us = (*pseudo_values)[t].data();
    const double* sw = selection->w.data();
    const std::uint32_t* sl = hs.selection_rows.data();
    const std::uint32_t* pl = hs.pseudo_rows.data();
    const auto [fit_lo, fit_hi] = hs.run_of(h);
    const std::size_t n_pl = hs.pseudo_rows.size();
    const std::size_t* sb = scratch.selection_blocks.data();
    const std::size_t* pb = scratch.pseudo_blocks.data();
    if (!hs.flat) {
        for (std::size_t k = fit_lo; k < fit_hi; ++k)
            QM_TRY(hs.add(sb[k], sw[sl[k]], sw[sl[k]] * static_cast<double>(xs[sl[k]])));
        for (std::size_t k = 0; k < n_pl; ++k)
            QM_TRY(hs.add(pb[k], omega, omega * static_cast<double>(us[pl[k]])));
        return {};
    }
    FlatSums flat(scratch);
    const std::size_t nb = flat.blocks;
    for (std::size_t k = fit_lo; k < fit_hi; ++k) {
        const std::uint32_t i = sl[k];
        if (sb[k] >= nb) return err_index("band sum");
        flat.add(sb[k], sw[i], sw[i] * static_cast<double>(xs[i]));
    }
    for (std::size_t k = 0; k < n_pl; ++k) {
        if (pb[k] >= nb) return err_index("band sum");
        flat.add(pb[k], omega, omega * static_cast<double>(us[pl[k]]));
    }
    return {};
}

// The moves of the listed rows of the other half, as predict_other_half
// gives them.
Status Fidelity::predict_listed(std::size_t t, std::size_t h, HalfState& hs, std::vector<double>& moves) const {
    BlockScratch& scratch = *hs.scratch;
    const float* xs = (*selection_values)[t].data();
    const std::uint32_t* rows = hs.selection_rows.data();
    const std::size_t* blocks = scratch.selection_blocks.data();
    double* out = moves.data();
    const std::size_t n_out = moves.size();
    const auto [lo, hi] = hs.run_of(1 - h);
    if (hs.flat) {
        const FlatMeans means(scratch);
        for (std::size_t k = lo; k < hi; ++k) {
            const std::uint32_t i = rows[k];
            const std::size_t b = blocks[k];
            double mean = 0.0;
            if (!means.get(b, mean)) {
                QM_TRY_ASSIGN(mean, band_prior(t, b, hs));
            }
            if (i >= n_out) return err_index("band move");
            out[i] = mean - static_cast<double>(xs[i]);
        }
        return {};
    }
    for (std::size_t k = lo; k < hi; ++k) {
        const std::uint32_t i = rows[k];
        const std::size_t b = blocks[k];
        double mean = 0.0;
        if (!stored_mean(hs, b, mean)) {
            QM_TRY_ASSIGN(mean, band_prior(t, b, hs));
        }
        if (i >= n_out) return err_index("band move");
        out[i] = mean - static_cast<double>(xs[i]);
    }
    return {};
}

namespace {

// Adds listed rows [lo, hi) to their blocks' flat sums in list order, each
// at its own weight (w given) or at `omega`; false at the first block past
// the lists, the rows before it added.
template <class Index, class Weight>
bool add_listed_at(const Index index, FlatSums flat, const std::uint32_t* rows, std::size_t lo, std::size_t hi,
                   const float* xs, Weight weight) {
    const std::size_t nb = flat.blocks;
    for (std::size_t k = lo; k < hi; ++k) {
        const std::uint32_t i = rows[k];
        const std::size_t b = index(i);
        if (b >= nb) return false;
        const double wi = weight(i);
        flat.add(b, wi, wi * static_cast<double>(xs[i]));
    }
    return true;
}

// The loop is made once per weight form, so that neither tests the form
// per row.
template <class Index>
bool add_listed(const Index index, FlatSums flat, const std::uint32_t* rows, std::size_t lo, std::size_t hi,
                const float* xs, const double* w, double omega) {
    if (w) return add_listed_at(index, flat, rows, lo, hi, xs, [w](std::uint32_t i) { return w[i]; });
    return add_listed_at(index, flat, rows, lo, hi, xs, [omega](std::uint32_t) { return omega; });
}

// The moves of listed rows [lo, hi): their block's mean, or its prior when
// no fitting weight reached it, less their value. False at the first row
// whose prior fails or that is past the moves. The rows with a mean run in
// a loop of their own, which calls nothing and so keeps its pointers in
// registers.
template <class Index, class Prior>
bool predict_rows(const Index index, const FlatMeans means, const std::uint32_t* rows, std::size_t lo,
                  std::size_t hi, const float* xs, double* out, std::size_t n_out, Prior& prior) {
    std::size_t k = lo;
    while (k < hi) {
        for (; k < hi; ++k) {
            const std::uint32_t i = rows[k];
            double mean = 0.0;
            if (!means.get(index(i), mean)) break;
            if (i >= n_out) return false;
            out[i] = mean - static_cast<double>(xs[i]);
        }
        if (k == hi) break;
        const std::uint32_t i = rows[k];
        double mean = 0.0;
        if (!prior(index(i), mean)) return false;
        if (i >= n_out) return false;
        out[i] = mean - static_cast<double>(xs[i]);
        ++k;
    }
    return true;
}

}  // namespace

// sum_listed and predict_listed with each row's block taken from packed
// cells as the row is read, in the same order and with the same checks.
// False, with nothing summed, when the sums are not flat lists or the
// packed cells cannot vouch for every listed row.
Result<bool> Fidelity::fused_listed(std::size_t t, std::size_t h, HalfState& hs, std::vector<double>& moves) const {
    if (!hs.flat) return false;
    BlockScratch& scratch = *hs.scratch;
    // Each run lists its rows ascending, so its last row is its largest.
    std::size_t last_sel = 0, last_ps = 0;
    for (std::size_t g = 0; g < 2; ++g) {
        const auto [lo, hi] = hs.run_of(g);
        if (hi > lo) last_sel = std::max<std::size_t>(last_sel, hs.selection_rows[hi - 1]);
    }
    if (!hs.pseudo_rows.empty()) last_ps = hs.pseudo_rows.back();
    std::array<PackedPlan, 2> plan;
    std::array<std::shared_ptr<const PackedCells>, 2> cells;
    QM_TRY_ASSIGN(const bool sel_ok, plan_listed(0, t, hs, last_sel, scratch.band_terms, plan[0], cells[0]));
    if (!sel_ok) return false;
    QM_TRY_ASSIGN(const bool ps_ok, plan_listed(1, t, hs, last_ps, scratch.pseudo_terms, plan[1], cells[1]));
    if (!ps_ok) return false;
    const float* xs = (*selection_values)[t].data();
    const std::uint32_t* sl = hs.selection_rows.data();
    const auto [fit_lo, fit_hi] = hs.run_of(h);
    bool in_lists = false;
    with_row_index(plan[0], [&](const auto index) {
        in_lists = add_listed(index, FlatSums(scratch), sl, fit_lo, fit_hi, xs, selection->w.data(), 0.0);
    });
    if (in_lists)
        with_row_index(plan[1], [&](const auto index) {
            in_lists = add_listed(index, FlatSums(scratch), hs.pseudo_rows.data(), 0, hs.pseudo_rows.size(),
                                  (*pseudo_values)[t].data(), nullptr, pseudo_weight[h]);
        });
    if (!in_lists) return err_index("band sum");
    // A block no fitting weight reached takes its prior; the first failure
    // stops the loop.
    Status status;
    auto prior = prior_reader([&](std::size_t b) { return band_prior(t, b, hs); }, status);
    bool done = false;
    with_row_index(plan[0], [&](const auto index) {
        const auto [lo, hi] = hs.run_of(1 - h);
        done = predict_rows(index, FlatMeans(scratch), sl, lo, hi, xs, moves.data(), moves.size(), prior);
    });
    if (!status) return fail(std::move(status).error());
    if (!done) return err_index("band move");
    return true;
}

}  // namespace quorvel::banding

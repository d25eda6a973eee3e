// One half of a whole evaluation: the block sums of the fitting rows,
// then the moves of the other half's rows.

#include <algorithm>
#include <array>

#include "../util/alloc.hpp"
#include "fidelity_kernels.hpp"

namespace quorvel::banding {

using namespace fidelity_detail;

Status Fidelity::moves_into(std::size_t t, std::span<const std::uint8_t> choice, BlockScratch& scratch,
                            std::vector<double>& moves) const {
    QM_TRY(check_table(t));
    QM_TRY(try_resize(moves, selection->n_rows(), "band moves"));
    std::fill(moves.begin(), moves.end(), 0.0);
    return in_halves(scratch, [&](std::size_t h, BlockScratch& s) { return run_half(t, choice, h, s, moves); });
}

// One half: its band grid and row blocks, the block sums of its fitting
// rows, then the moves of the other half's rows.
Status Fidelity::run_half(std::size_t t, std::span<const std::uint8_t> choice, std::size_t h, BlockScratch& scratch,
                          std::vector<double>& moves) const {
    HalfState hs;
    hs.scratch = &scratch;
    QM_TRY(band_maps_at(inters[t], choice, *master_cuts[h], *axis_order, hs.maps, hs.counts));
    QM_TRY(start_sums(hs));
    QM_TRY_ASSIGN(const bool fused, fused_half(t, h, hs, moves));
    if (fused) return {};
    QM_TRY(index_half(t, hs));
    QM_TRY(sum_half(t, h, hs));
    return predict_other_half(t, h, hs, moves);
}

// Block sums that start empty: flat lists revalidated by a new generation,
// or a hash map past kFlatBlocks.
Status Fidelity::start_sums(HalfState& hs) const {
    BlockScratch& scratch = *hs.scratch;
    const std::uint64_t blocks = count_product(hs.counts);
    hs.flat = blocks <= kFlatBlocks;
    if (!hs.flat) return {};
    const std::size_t b = static_cast<std::size_t>(blocks);
    if (scratch.sums.size() < b) {
        QM_TRY(try_resize(scratch.sums, b, "band sums"));
        QM_TRY(try_resize(scratch.prior, b, "band priors"));
        QM_TRY(try_resize(scratch.prior_stamp, b, "band prior stamps"));
    }
    if (++scratch.generation == 0) {
        for (BlockSum& s : scratch.sums) s = BlockSum{};
        std::fill(scratch.prior_stamp.begin(), scratch.prior_stamp.end(), 0u);
        scratch.generation = 1;
    }
    return {};
}

// Adds (w, wx) to a block's sums, checking the block against the lists.
Status Fidelity::HalfState::add(std::size_t b, double w, double wx) {
    if (!flat) {
        auto& e = sums[b];
        e.first += w;
        e.second += wx;
        return {};
    }
    if (b >= scratch->sums.size()) return err_index("band sum");
    BlockSum& s = scratch->sums[b];
    if (s.stamp != scratch->generation) s = BlockSum{0.0, 0.0, scratch->generation};
    s.w += w;
    s.wx += wx;
    return {};
}

// Block sums of the half's selection rows, then of every pseudo row at the
// half's pseudo weight, each in row order.
Status Fidelity::sum_half(std::size_t t, std::size_t h, HalfState& hs) const {
    BlockScratch& scratch = *hs.scratch;
    const double omega = pseudo_weight[h];
    const auto& xs = (*selection_values)[t];
    const auto& us = (*pseudo_values)[t];
    const auto& halves = *half;
    const auto& sw = selection->w;
    const std::size_t fit_end =
        std::min({selection->n_rows(), halves.size(), xs.size(), scratch.selection_blocks.size()});
    const std::size_t ps_end = std::min(scratch.pseudo_blocks.size(), us.size());
    std::size_t i = 0, j = 0;
    if (hs.flat) {
        // The flat lists without a status per row; from the first block past
        // them on, the checked form below takes over and reports it.
        FlatSums flat(scratch);
        const std::size_t nb = flat.blocks;
        const std::size_t* blk = scratch.selection_blocks.data();
        const std::uint8_t* hv = halves.data();
        for (; i < fit_end; ++i) {
            if (hv[i] != h) continue;
            if (blk[i] >= nb) break;
            flat.add(blk[i], sw[i], sw[i] * static_cast<double>(xs[i]));
        }
        QM_TRY(sum_selection_checked(h, hs, xs, i, fit_end));
        const std::size_t* pblk = scratch.pseudo_blocks.data();
        for (; j < ps_end && pblk[j] < nb; ++j) flat.add(pblk[j], omega, omega * static_cast<double>(us[j]));
    } else {
        QM_TRY(sum_selection_checked(h, hs, xs, i, fit_end));
    }
    for (; j < ps_end; ++j) QM_TRY(hs.add(scratch.pseudo_blocks[j], omega, omega * static_cast<double>(us[j])));
    return {};
}

// The half's selection rows from `i` to `end` through the checked add.
Status Fidelity::sum_selection_checked(std::size_t h, HalfState& hs, std::span<const float> xs, std::size_t i,
                                       std::size_t end) const {
    const auto& halves = *half;
    const auto& sw = selection->w;
    const auto& blocks = hs.scratch->selection_blocks;
    for (; i < end; ++i) {
        if (halves[i] != h) continue;
        QM_TRY(hs.add(blocks[i], sw[i], sw[i] * static_cast<double>(xs[i])));
    }
    return {};
}

// Each row of the other half moves to its block's mean over the fitting
// rows, or to the block's prior when no fitting weight reached it.
Status Fidelity::predict_other_half(std::size_t t, std::size_t h, HalfState& hs, std::vector<double>& moves) const {
    BlockScratch& scratch = *hs.scratch;
    const auto& xs = (*selection_values)[t];
    const auto& halves = *half;
    const std::uint8_t other = static_cast<std::uint8_t>(1 - h);
    const std::size_t n = selection->n_rows();
    // Up to the shortest input the flat means through pointers of their own
    // (a move written cannot reach them); from there on, the checked form
    // reports the first short input.
    std::size_t i = 0;
    if (hs.flat) {
        const FlatMeans means(scratch);
        const std::size_t end = std::min({n, halves.size(), scratch.selection_blocks.size(), xs.size()});
        const std::uint8_t* hv = halves.data();
        const std::size_t* blocks = scratch.selection_blocks.data();
        const float* x = xs.data();
        double* out = moves.data();
        for (; i < end; ++i) {
            if (hv[i] != other) continue;
            double mean = 0.0;
            if (!means.get(blocks[i], mean)) {
                QM_TRY_ASSIGN(mean, band_prior(t, blocks[i], hs));
            }
            out[i] = mean - static_cast<double>(x[i]);
        }
    }
    for (; i < n; ++i) {
        if (i >= halves.size()) return err_index("half");
        if (halves[i] != other) continue;
        if (i >= scratch.selection_blocks.size()) return err_index("band index");
        const std::size_t b = scratch.selection_blocks[i];
        double mean = 0.0;
        if (!stored_mean(hs, b, mean)) {
            QM_TRY_ASSIGN(mean, band_prior(t, b, hs));
        }
        if (i >= xs.size()) return err_index("selection value");
        moves[i] = mean - static_cast<double>(xs[i]);
    }
    return {};
}

// The mean of a block over its fitting rows, when some fitting weight reached it.
bool Fidelity::stored_mean(const HalfState& hs, std::size_t b, double& mean) const {
    if (hs.flat) return FlatMeans(*hs.scratch).get(b, mean);
    auto it = hs.sums.find(b);
    if (it == hs.sums.end() || !(it->second.first > 0.0)) return false;
    mean = it->second.second / it->second.first;
    return true;
}

namespace {

// Adds the selection rows of a half, given as its runs, to their blocks'
// flat sums in row order; false at the first block past the lists.
template <class Index>
bool add_half(const Index index, FlatSums flat, std::span<const std::pair<std::size_t, std::size_t>> runs,
              const float* xs, const double* w) {
    const std::size_t nb = flat.blocks;
    for (const auto& [lo, hi] : runs)
        for (std::size_t i = lo; i < hi; ++i) {
            const std::size_t b = index(i);
            if (b >= nb) return false;
            flat.add(b, w[i], w[i] * static_cast<double>(xs[i]));
        }
    return true;
}

// Adds the first n pseudo rows at weight omega, in row order; false at the
// first block past the lists.
template <class Index>
bool add_pseudo(const Index index, FlatSums flat, std::size_t n, const float* us, double omega) {
    const std::size_t nb = flat.blocks;
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t b = index(j);
        if (b >= nb) return false;
        flat.add(b, omega, omega * static_cast<double>(us[j]));
    }
    return true;
}

// predict_rows over the selection rows of the other half, given as its runs.
template <class Index, class Prior>
bool predict_half(const Index index, const FlatMeans means, std::span<const std::pair<std::size_t, std::size_t>> runs,
                  const float* xs, double* out, Prior& prior) {
    for (const auto& [lo, hi] : runs) {
        std::size_t i = lo;
        while (i < hi) {
            for (; i < hi; ++i) {
                double mean = 0.0;
                if (!means.get(index(i), mean)) break;
                out[i] = mean - static_cast<double>(xs[i]);
            }
            if (i == hi) break;
            double mean = 0.0;
            if (!prior(index(i), mean)) return false;
            out[i] = mean - static_cast<double>(xs[i]);
            ++i;
        }
    }
    return true;
}

}  // namespace

// sum_half and predict_other_half with each row's block taken from packed
// cells as the row is read, in the same order and with the same checks.
// False, with nothing summed, when the sums are not flat lists, an input is
// short or the packed cells cannot vouch for every row.
Result<bool> Fidelity::fused_half(std::size_t t, std::size_t h, HalfState& hs, std::vector<double>& moves) const {
    const std::size_t n = selection->n_rows(), n_ps = pseudo->n_rows();
    const auto& xs = (*selection_values)[t];
    const auto& us = (*pseudo_values)[t];
    if (!hs.flat || n == 0 || n_ps == 0 || half->size() < n || xs.size() < n || us.size() < n_ps ||
        moves.size() < n)
        return false;
    BlockScratch& scratch = *hs.scratch;
    std::array<PackedPlan, 2> plan;
    std::array<std::shared_ptr<const PackedCells>, 2> cells;
    QM_TRY_ASSIGN(const bool sel_ok, plan_listed(0, t, hs, n - 1, scratch.band_terms, plan[0], cells[0]));
    if (!sel_ok) return false;
    QM_TRY_ASSIGN(const bool ps_ok, plan_listed(1, t, hs, n_ps - 1, scratch.pseudo_terms, plan[1], cells[1]));
    if (!ps_ok) return false;
    // Each half's rows as runs of consecutive rows: no test of a row's half.
    QM_TRY_ASSIGN(const auto* runs, half_runs());
    bool in_lists = false;
    with_row_index(plan[0], [&](const auto index) {
        in_lists = add_half(index, FlatSums(scratch), (*runs)[h], xs.data(), selection->w.data());
    });
    if (in_lists)
        with_row_index(plan[1], [&](const auto index) {
            in_lists = add_pseudo(index, FlatSums(scratch), n_ps, us.data(), pseudo_weight[h]);
        });
    if (!in_lists) return err_index("band sum");
    Status status;
    auto prior = prior_reader([&](std::size_t b) { return band_prior(t, b, hs); }, status);
    with_row_index(plan[0], [&](const auto index) {
        predict_half(index, FlatMeans(scratch), (*runs)[1 - h], xs.data(), moves.data(), prior);
    });
    if (!status) return fail(std::move(status).error());
    return true;
}

}  // namespace quorvel::banding

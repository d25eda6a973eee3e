/*
 * Turns a choice of levels into band maps and scores the resulting moves as a weighted mean
 * square. The scoring calls rely on moves_into for one move per selection row, then divide the
 * weighted sum of squares by weight_total. The selection rows, their weights and weight_total must
 * be set before scoring, and inters before the caches are sized.
 */
#include "fidelity.hpp"

#include <algorithm>

namespace quorvel::banding {

// Covers only the axes that both the table and the choice have. On an error, the axes before the
// failing one are already overwritten, so the outputs are usable only on success.
Status band_maps_at(const Inter& inter, std::span<const std::uint8_t> choice, const CutTable& cuts,
                    const std::vector<std::vector<std::uint32_t>>& axis_order,
                    std::vector<std::vector<std::uint32_t>>& maps, std::vector<std::size_t>& counts) {
    const std::size_t axes = std::min(inter.raw.size(), choice.size());
    maps.resize(axes);
    counts.resize(axes);
    for (std::size_t k = 0; k < axes; ++k) {
        const std::size_t r = inter.raw[k];
        if (r >= cuts.size()) return err_index("master cuts");
        // Level 14 is the last valid index of kLevelCuts; level 3, for example, asks labels for 5
        // cuts.
        if (choice[k] > kMaxLevel) return err_index("schedule state");
        if (r >= axis_order.size()) return err_index("axis order");
        QM_TRY_ASSIGN(auto lab, labels(cuts[r], kLevelCuts[choice[k]], axis_order[r]));
        maps[k] = std::move(lab.first);
        counts[k] = lab.second;
    }
    return {};
}

// No evaluation may be running: clearing prior_memo_ destroys the mutexes inside the old memos.
void Fidelity::reset_prefix_cache() {
    std::lock_guard lock(prefix_mutex_);
    prefix_cache_.assign(inters.size(), nullptr);
    moves_cache_.assign(inters.size(), {});
    prior_memo_.clear();
    // Each memo sits behind a pointer because its mutex cannot be moved when the vector grows.
    for (std::size_t t = 0; t < inters.size(); ++t) prior_memo_.push_back(std::make_unique<PriorMemo>());
    std::lock_guard packed_lock(packed_mutex_);
    packed_ = {};
    table_packed_.assign(inters.size(), {});
    table_packed_bytes_ = 0;
}

namespace {

// K sums of w * d * d in row order, one per list, over the first n rows.
template <std::size_t K>
void mse_sums(const double* w, const double* const* lists, std::size_t n, double* out) {
    double sum[K] = {};
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < K; ++k) sum[k] += w[i] * lists[k][i] * lists[k][i];
    for (std::size_t k = 0; k < K; ++k) out[k] = sum[k];
}

}  // namespace

double Fidelity::move_mse(std::span<const double> moves) const {
    const double* list = moves.data();
    double sum = 0.0;
    // Rows past the end of a short list add nothing, yet the divisor remains the full weight
    // total.
    mse_sums<1>(selection->w.data(), &list, std::min(selection->w.size(), moves.size()), &sum);
    return sum / weight_total;
}

void Fidelity::move_mses(std::span<const std::vector<double>* const> lists, std::span<double> out) const {
    const auto& w = selection->w;
    constexpr std::size_t kGroup = 4;
    for (std::size_t i = 0; i < lists.size();) {
        const std::size_t k = std::min(kGroup, lists.size() - i);
        const double* group[kGroup] = {};
        bool full = true;
        for (std::size_t j = 0; j < k; ++j) {
            group[j] = lists[i + j]->data();
            full = full && lists[i + j]->size() >= w.size();
        }
        // A short list would be read past its end by the grouped sums, so only the first list is
        // scored here and grouping restarts at the next. With six lists and list 2 short, lists 0,
        // 1 and 2 go singly, then 3 to 5 together.
        if (!full || k == 1) {
            out[i] = move_mse(*lists[i]);
            ++i;
            continue;
        }
        double sums[kGroup] = {};
        if (k == 2) mse_sums<2>(w.data(), group, w.size(), sums);
        if (k == 3) mse_sums<3>(w.data(), group, w.size(), sums);
        if (k == 4) mse_sums<4>(w.data(), group, w.size(), sums);
        for (std::size_t j = 0; j < k; ++j) out[i + j] = sums[j] / weight_total;
        i += k;
    }
}

Result<std::vector<double>> Fidelity::moves_with(std::size_t t, std::span<const std::uint8_t> choice,
                                                 BlockScratch& scratch) const {
    std::vector<double> moves;
    QM_TRY(moves_into(t, choice, scratch, moves));
    return moves;
}

Result<double> Fidelity::mse_with(std::size_t t, std::span<const std::uint8_t> choice, BlockScratch& scratch) const {
    // The scratch's move list is overwritten, so a caller needing earlier moves must copy them
    // first.
    QM_TRY(moves_into(t, choice, scratch, scratch.moves));
    return move_mse(scratch.moves);
}

Status Fidelity::check_table(std::size_t t) const {
    if (t >= inters.size()) return err_index("table");
    if (t >= selection_values->size()) return err_index("selection values");
    if (t >= pseudo_values->size()) return err_index("pseudo values");
    return {};
}

}  // namespace quorvel::banding

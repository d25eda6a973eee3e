#include "fidelity.hpp"

#include <algorithm>
#include <bit>
#include <optional>
#include <unordered_map>

#include "../util/alloc.hpp"
#include "../util/parallel.hpp"

namespace quorvel::banding {

Status BlockScratch::cache_prior(std::size_t block, double value) {
    if (block >= prior_stamp.size() || block >= prior.size()) return err_index("band prior");
    prior_stamp[block] = generation;
    prior[block] = value;
    return {};
}

std::unique_ptr<BlockScratch> ScratchPool::take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return std::make_unique<BlockScratch>();
    auto s = std::move(free_.back());
    free_.pop_back();
    return s;
}

void ScratchPool::give(std::unique_ptr<BlockScratch> s) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(s));
}

Status band_maps_at(const Inter& inter, std::span<const std::uint8_t> choice, const CutTable& cuts,
                    const std::vector<std::vector<std::uint32_t>>& axis_order,
                    std::vector<std::vector<std::uint32_t>>& maps, std::vector<std::size_t>& counts) {
    const std::size_t axes = std::min(inter.raw.size(), choice.size());
    maps.resize(axes);
    counts.resize(axes);
    for (std::size_t k = 0; k < axes; ++k) {
        const std::size_t r = inter.raw[k];
        if (r >= cuts.size()) return err_index("master cuts");
        if (choice[k] > kMaxLevel) return err_index("schedule state");
        if (r >= axis_order.size()) return err_index("axis order");
        QM_TRY_ASSIGN(auto lab, labels(cuts[r], kLevelCuts[choice[k]], axis_order[r]));
        maps[k] = std::move(lab.first);
        counts[k] = lab.second;
    }
    return {};
}

void Fidelity::reset_prefix_cache() {
    std::lock_guard lock(prefix_mutex_);
    prefix_cache_.assign(inters.size(), nullptr);
    moves_cache_.assign(inters.size(), {});
    prior_memo_.clear();
    for (std::size_t t = 0; t < inters.size(); ++t) prior_memo_.push_back(std::make_unique<PriorMemo>());
    std::lock_guard packed_lock(packed_mutex_);
    packed_ = {};
    table_packed_.assign(inters.size(), {});
    table_packed_bytes_ = 0;
}

namespace {

// A block's prior for the row loops, which stop at a false: get(b) gives
// it, and its first failure is kept in `status`.
template <class Get>
auto prior_reader(Get get, Status& status) {
    return [get, &status](std::size_t b, double& mean) {
        auto p = get(b);
        if (!p) {
            status = fail(std::move(p).error());
            return false;
        }
        mean = *p;
        return true;
    };
}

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

// Everything one half of one moves_with call keeps.
struct Fidelity::HalfState {
    std::vector<std::vector<std::uint32_t>> maps;
    std::vector<std::size_t> counts;
    bool flat = true;
    BlockScratch* scratch = nullptr;
    std::unordered_map<std::size_t, std::pair<double, double>> sums;
    std::unordered_map<std::size_t, double> priors;
    std::optional<BandIndex> index;
    std::shared_ptr<const BoxPrefix> prefix;
    bool prefix_looked_up = false;
    // Of a refined call: the rows it reads again (see SplitRows).
    std::shared_ptr<const SplitRows> split;
    std::span<const std::uint32_t> selection_rows, pseudo_rows;
    std::array<std::size_t, 2> ends{};  // of selection_rows' half runs

    // The run of listed selection rows (and of their blocks) in half g.
    std::pair<std::size_t, std::size_t> run_of(std::size_t g) const {
        return g == 0 ? std::pair{std::size_t{0}, ends[0]} : std::pair{ends[0], ends[1]};
    }

    Status add(std::size_t b, double w, double wx);
};

Result<std::vector<double>> Fidelity::moves_with(std::size_t t, std::span<const std::uint8_t> choice,
                                                 BlockScratch& scratch) const {
    std::vector<double> moves;
    QM_TRY(moves_into(t, choice, scratch, moves));
    return moves;
}

Result<double> Fidelity::mse_with(std::size_t t, std::span<const std::uint8_t> choice, BlockScratch& scratch) const {
    QM_TRY(moves_into(t, choice, scratch, scratch.moves));
    return move_mse(scratch.moves);
}

Status Fidelity::check_table(std::size_t t) const {
    if (t >= inters.size()) return err_index("table");
    if (t >= selection_values->size()) return err_index("selection values");
    if (t >= pseudo_values->size()) return err_index("pseudo values");
    return {};
}

// half(h, scratch) for both halves. The halves write the moves of disjoint
// rows (each predicts the other half), so they run side by side, the second
// on a scratch of its own.
template <class F>
Status Fidelity::in_halves(BlockScratch& scratch, F&& half) const {
    return parallel_chunks(2, [&](std::size_t h) -> Status {
        if (h == 0) return half(std::size_t{0}, scratch);
        auto own = scratches.take();
        Status s = half(std::size_t{1}, *own);
        scratches.give(std::move(own));
        return s;
    });
}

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

// The block of every selection and pseudo row at the half's band maps.
Status Fidelity::index_half(std::size_t t, HalfState& hs) const {
    BlockScratch& scratch = *hs.scratch;
    const std::span<const std::size_t> raw(inters[t].raw.data(), hs.maps.size());
    QM_TRY(index_all(0, t, raw, hs, scratch.selection_blocks));
    return index_all(1, t, raw, hs, scratch.pseudo_blocks);
}

Result<std::shared_ptr<const PackedCells>> Fidelity::packed_of(std::size_t set) const {
    if (set > 1) return err_index("row set");
    {
        std::lock_guard lock(packed_mutex_);
        if (packed_[set]) return packed_[set];
    }
    // Made outside the lock; a copy stored first by another thread wins
    // (both hold the same cells).
    const RowSet& rs = set == 0 ? *selection : *pseudo;
    QM_TRY_ASSIGN(PackedCells made, pack_cells(rs.cells, rs.n_rows()));
    auto fresh = std::make_shared<const PackedCells>(std::move(made));
    std::lock_guard lock(packed_mutex_);
    if (!packed_[set]) packed_[set] = std::move(fresh);
    return packed_[set];
}

std::shared_ptr<const PackedCells> Fidelity::table_packed_of(std::size_t set, std::size_t t) const {
    if (set > 1 || t >= inters.size() || inters[t].raw.size() > PackedPlan::kAxes) return nullptr;
    const RowSet& rs = set == 0 ? *selection : *pseudo;
    const std::size_t n = rs.n_rows();
    const auto& raw = inters[t].raw;
    {
        std::lock_guard lock(packed_mutex_);
        if (t >= table_packed_.size()) return nullptr;
        if (table_packed_[t][set]) return table_packed_[t][set];
        if (table_packed_bytes_ + n * raw.size() * 2 > table_copy_bytes) return nullptr;
    }
    // Made outside the lock; a copy stored first by another thread wins
    // (both hold the same cells). One that cannot be made is left to the
    // whole-set copy.
    std::array<const std::vector<std::uint32_t>*, PackedPlan::kAxes> columns{};
    for (std::size_t k = 0; k < raw.size(); ++k) {
        if (raw[k] >= rs.cells.size()) return nullptr;
        columns[k] = &rs.cells[raw[k]];
    }
    auto made = pack_cells(std::span<const std::vector<std::uint32_t>* const>(columns.data(), raw.size()), n);
    if (!made) return nullptr;
    auto fresh = std::make_shared<const PackedCells>(std::move(*made));
    std::lock_guard lock(packed_mutex_);
    if (!table_packed_[t][set]) {
        table_packed_bytes_ += fresh->narrow.size() + 2 * fresh->wide.size();
        table_packed_[t][set] = std::move(fresh);
    }
    return table_packed_[t][set];
}

namespace {

// Axis k of a table's own copy is its column k.
std::span<const std::size_t> own_columns(std::size_t axes) {
    static constexpr std::array<std::size_t, PackedPlan::kAxes> kColumns{0, 1, 2, 3, 4, 5, 6, 7};
    return std::span<const std::size_t>(kColumns.data(), std::min(axes, kColumns.size()));
}

}  // namespace

// The table's own packed cells, else the whole set's, when they vouch for
// every row; the columns otherwise.
Status Fidelity::index_all(std::size_t set, std::size_t t, std::span<const std::size_t> raw, HalfState& hs,
                           std::vector<std::size_t>& out) const {
    const RowSet& rs = set == 0 ? *selection : *pseudo;
    QM_TRY(try_resize(out, rs.n_rows(), "band index"));
    auto& terms = hs.scratch->band_terms;
    const auto own = table_packed_of(set, t);
    if (own && fill_band_index_packed_all(*own, own_columns(raw.size()), hs.maps, hs.counts, terms, out.data()))
        return {};
    QM_TRY_ASSIGN(const auto packed, packed_of(set));
    if (fill_band_index_packed_all(*packed, raw, hs.maps, hs.counts, terms, out.data())) return {};
    return fill_band_index(raw, hs.maps, hs.counts, rs.cells, rs.n_rows(), out);
}

Result<bool> Fidelity::index_listed(std::size_t set, std::size_t t, std::span<const std::size_t> raw, HalfState& hs,
                                    std::span<const std::uint32_t> rows, std::size_t* out) const {
    const RowSet& rs = set == 0 ? *selection : *pseudo;
    auto& terms = hs.scratch->band_terms;
    const auto own = table_packed_of(set, t);
    if (own && fill_band_index_packed_rows(*own, own_columns(raw.size()), hs.maps, hs.counts, rows, terms, out))
        return true;
    QM_TRY_ASSIGN(const auto packed, packed_of(set));
    if (fill_band_index_packed_rows(*packed, raw, hs.maps, hs.counts, rows, terms, out)) return true;
    return fill_band_index_rows(raw, hs.maps, hs.counts, rs.cells, rows, out);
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

namespace {

// A block's two sums in the scratch, started afresh the first time this
// generation adds to it (the flat form: the caller has checked the block).
struct FlatSums {
    std::size_t blocks;
    std::uint32_t gen;
    BlockSum* sums;

    explicit FlatSums(BlockScratch& s) : blocks(s.sums.size()), gen(s.generation), sums(s.sums.data()) {}
    [[gnu::always_inline]] void add(std::size_t b, double w, double wx) {
        BlockSum& s = sums[b];
        if (s.stamp != gen) s = BlockSum{0.0, 0.0, gen};
        s.w += w;
        s.wx += wx;
    }
};

// A block's mean over its fitting rows in the scratch's flat sums, when
// some fitting weight reached it; read through pointers of its own, which
// the moves a loop writes cannot reach. The first read of a block divides
// and keeps the quotient in place of wx (see BlockSum), so every row of the
// block gets the same quotient from one division; nothing may add to the
// sums of this generation after the first read.
struct FlatMeans {
    BlockSum* sums;
    std::uint32_t gen;

    explicit FlatMeans(BlockScratch& s) : sums(s.sums.data()), gen(s.generation) {}
    [[gnu::always_inline]] bool get(std::size_t b, double& mean) const {
        BlockSum& s = sums[b];
        if (s.stamp != gen) return false;
        if (s.mean_stamp != gen) {
            if (!(s.w > 0.0)) return false;
            s.wx = s.wx / s.w;
            s.mean_stamp = gen;
        }
        mean = s.wx;
        return true;
    }
};

}  // namespace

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

// The split rows of a one-axis step of table t under half h's cuts; nullptr
// when the listing cannot vouch for them (the caller then reads every row).
Result<Fidelity::SharedSplit> Fidelity::step_split(std::size_t t, std::span<const std::uint8_t> base,
                                                   std::size_t axis, std::span<const std::uint8_t> choice,
                                                   std::size_t h) const {
    const Inter& inter = inters[t];
    if (axis >= std::min(inter.raw.size(), choice.size()) || axis >= base.size() || base[axis] > kMaxLevel ||
        choice[axis] > kMaxLevel)
        return nullptr;
    const std::size_t n_sel = selection->n_rows(), n_ps = pseudo->n_rows();
    if (half->size() < n_sel || (*selection_values)[t].size() < n_sel || (*pseudo_values)[t].size() < n_ps)
        return nullptr;
    const auto [coarse, fine] = std::minmax(base[axis], choice[axis]);
    return split_rows(h, inter.raw[axis], coarse, fine);
}

Result<bool> Fidelity::same_blocks(std::size_t t, std::span<const std::uint8_t> base, std::size_t axis,
                                   std::span<const std::uint8_t> choice) const {
    if (t >= inters.size() || t >= selection_values->size() || t >= pseudo_values->size()) return false;
    bool one_axis = base.size() == choice.size() && axis < choice.size();
    for (std::size_t k = 0; one_axis && k < choice.size(); ++k) one_axis = k == axis || choice[k] == base[k];
    if (!one_axis) return false;
    for (std::size_t h = 0; h < 2; ++h) {
        QM_TRY_ASSIGN(const SharedSplit split, step_split(t, base, axis, choice, h));
        if (!split || !split->selection.empty() || !split->pseudo.empty()) return false;
    }
    return true;
}

namespace {

// Keeps `made` in a bounded cache (its lock held) unless that would take
// the cache's bytes past `bound`; an entry another thread stored first
// wins. The entry to use, or nothing when `made` was not kept.
template <class Map>
std::optional<typename Map::mapped_type> keep_bounded(Map& cache, const typename Map::key_type& key,
                                                      const typename Map::mapped_type& made, std::size_t bytes,
                                                      std::size_t& used, std::size_t bound) {
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    if (used + bytes > bound) return std::nullopt;
    used += bytes;
    cache.emplace(key, made);
    return made;
}

}  // namespace

// The split rows of raw feature r from level `from` to level `to` under
// half h's cuts, from the cache or listed (and kept while the bound allows).
Result<Fidelity::SharedSplit> Fidelity::split_rows(std::size_t h, std::size_t r, std::uint8_t from,
                                                   std::uint8_t to) const {
    const std::array<std::size_t, 4> key{h, r, from, to};
    {
        std::lock_guard lock(split_mutex_);
        if (auto it = split_cache_.find(key); it != split_cache_.end()) return it->second;
    }
    // Listed outside the lock; a list stored first by another thread wins
    // (both are the same rows).
    QM_TRY_ASSIGN(SharedSplit listed, list_split(h, r, from, to));
    constexpr std::size_t kSplitBytes = std::size_t{64} << 20;
    const std::size_t bytes =
        listed ? (listed->selection.size() + listed->pseudo.size()) * sizeof(std::uint32_t) +
                     (listed->selection_bits.size() + listed->pseudo_bits.size()) * sizeof(std::uint64_t)
               : 0;
    std::lock_guard lock(split_mutex_);
    return keep_bounded(split_cache_, key, listed, bytes, split_bytes_, kSplitBytes).value_or(listed);
}

namespace {

// Cells past this many are not grouped: their counts would outweigh the rows.
constexpr std::uint64_t kGroupedCells = std::uint64_t{1} << 24;

// The first n rows of a column grouped by cell (a counting sort, each
// cell's rows ascending); nothing when a cell passes kGroupedCells.
std::optional<CellRows> group_rows(const std::vector<std::uint32_t>& column, std::size_t n) {
    std::uint64_t top = 0;
    for (std::size_t i = 0; i < n; ++i) top = std::max<std::uint64_t>(top, std::uint64_t{column[i]} + 1);
    if (top > kGroupedCells) return std::nullopt;
    CellRows g;
    if (!try_resize(g.start, static_cast<std::size_t>(top) + 1, "band rows") || !try_resize(g.rows, n, "band rows"))
        return std::nullopt;
    for (std::size_t i = 0; i < n; ++i) ++g.start[column[i] + 1];
    for (std::size_t c = 1; c < g.start.size(); ++c) g.start[c] += g.start[c - 1];
    std::vector<std::uint32_t> at;
    if (!try_resize(at, static_cast<std::size_t>(top), "band rows")) return std::nullopt;
    std::copy(g.start.begin(), g.start.end() - 1, at.begin());
    for (std::size_t i = 0; i < n; ++i) g.rows[at[column[i]]++] = static_cast<std::uint32_t>(i);
    return g;
}

// Marks as bits the rows of every marked cell, from rows grouped by cell;
// false when some row's cell lies past the marks.
bool mark_grouped(const CellRows& g, std::span<const std::uint8_t> marked, std::vector<std::uint64_t>& bits) {
    const std::size_t cells = g.start.size() - 1;
    if (cells > marked.size()) return false;
    for (std::size_t c = 0; c < cells; ++c) {
        if (!marked[c]) continue;
        for (std::uint32_t k = g.start[c]; k < g.start[c + 1]; ++k)
            bits[g.rows[k] >> 6] |= std::uint64_t{1} << (g.rows[k] & 63);
    }
    return true;
}

std::size_t count_bits(const std::vector<std::uint64_t>& bits) {
    std::size_t count = 0;
    for (const std::uint64_t w : bits) count += static_cast<std::size_t>(std::popcount(w));
    return count;
}

// The rows whose bit is set (and set in `mask`, when given), ascending,
// into out from position m; the position after them.
std::size_t read_bits(const std::vector<std::uint64_t>& bits, const std::uint64_t* mask, std::uint32_t* out,
                      std::size_t m) {
    for (std::size_t w = 0; w < bits.size(); ++w)
        for (std::uint64_t x = mask ? bits[w] & mask[w] : bits[w]; x != 0; x &= x - 1)
            out[m++] = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(x)));
    return m;
}

}  // namespace

std::shared_ptr<const CellRows> Fidelity::cell_rows_of(std::size_t set, std::size_t r) const {
    const std::array<std::size_t, 2> key{set, r};
    {
        std::lock_guard lock(split_mutex_);
        if (auto it = cell_rows_.find(key); it != cell_rows_.end()) return it->second;
    }
    const RowSet& rs = set == 0 ? *selection : *pseudo;
    const std::size_t n = rs.n_rows();
    if (set > 1 || r >= rs.cells.size() || rs.cells[r].size() < n) return nullptr;
    // Grouped outside the lock; a grouping stored first by another thread
    // wins (both hold the same rows).
    auto grouped = group_rows(rs.cells[r], n);
    std::shared_ptr<const CellRows> made;
    if (grouped) made = std::make_shared<const CellRows>(std::move(*grouped));
    const std::size_t bytes = made ? (made->start.size() + made->rows.size()) * sizeof(std::uint32_t) : 0;
    std::lock_guard lock(split_mutex_);
    return keep_bounded(cell_rows_, key, made, bytes, cell_rows_bytes_, grouped_rows_bytes).value_or(nullptr);
}

Result<const std::array<std::vector<std::uint64_t>, 3>*> Fidelity::half_bits() const {
    // Made once under the lock; read without it once made.
    if (half_bits_made_.load(std::memory_order_acquire)) return &half_bits_;
    std::lock_guard lock(split_mutex_);
    if (!half_bits_made_.load(std::memory_order_relaxed)) {
        const std::size_t n = std::min(selection->n_rows(), half->size());
        for (auto& bits : half_bits_) QM_TRY(try_resize(bits, (selection->n_rows() + 63) / 64, "band rows"));
        const std::uint8_t* hv = half->data();
        for (std::size_t i = 0; i < n; ++i)
            half_bits_[std::min<std::size_t>(hv[i], 2)][i >> 6] |= std::uint64_t{1} << (i & 63);
        for (std::size_t i = 0; i < n;) {
            std::size_t end = i + 1;
            while (end < n && hv[end] == hv[i]) ++end;
            if (hv[i] < 2) half_runs_[hv[i]].emplace_back(i, end);
            i = end;
        }
        half_bits_made_.store(true, std::memory_order_release);
    }
    return &half_bits_;
}

Result<const std::array<Fidelity::RowRuns, 2>*> Fidelity::half_runs() const {
    QM_TRY(half_bits());
    return &half_runs_;
}

// Lists the split rows: a base band splits when its cells fall in more than
// one finer band; a finer band must lie inside one base band. nullptr when
// they do not, or some row's cell is out of range.
Result<Fidelity::SharedSplit> Fidelity::list_split(std::size_t h, std::size_t r, std::uint8_t from,
                                                   std::uint8_t to) const {
    const CutTable& cuts = *master_cuts[h];
    if (r >= cuts.size() || r >= axis_order->size()) return nullptr;
    auto coarse = labels(cuts[r], kLevelCuts[from], (*axis_order)[r]);
    auto fine = labels(cuts[r], kLevelCuts[to], (*axis_order)[r]);
    if (!coarse || !fine) return nullptr;
    const auto& old_map = coarse->first;
    const auto& new_map = fine->first;
    const std::size_t n_old = coarse->second, n_new = fine->second;
    if (old_map.size() != new_map.size()) return nullptr;
    std::vector<std::uint32_t> first(n_old, UINT32_MAX), owner(n_new, UINT32_MAX);
    std::vector<std::uint8_t> split(n_old, 0);
    for (std::size_t c = 0; c < new_map.size(); ++c) {
        const std::uint32_t o = old_map[c], f = new_map[c];
        if (o >= n_old || f >= n_new) return nullptr;
        if (owner[f] == UINT32_MAX) owner[f] = o;
        if (owner[f] != o) return nullptr;
        if (first[o] == UINT32_MAX) first[o] = f;
        if (first[o] != f) split[o] = 1;
    }
    std::vector<std::uint8_t> cell_split(new_map.size());
    for (std::size_t c = 0; c < new_map.size(); ++c) cell_split[c] = split[old_map[c]];
    // Each set's split rows as bits: through its rows grouped by cell when
    // at hand, else by reading every row's cell.
    auto mark_rows = [&](std::size_t set_index, const RowSet& set, std::vector<std::uint64_t>& bits) -> Result<bool> {
        const std::size_t n = set.n_rows();
        if (r >= set.cells.size() || set.cells[r].size() < n || n > UINT32_MAX) return false;
        QM_TRY(try_resize(bits, (n + 63) / 64, "band rows"));
        if (const auto grouped = cell_rows_of(set_index, r)) return mark_grouped(*grouped, cell_split, bits);
        const std::uint32_t* col = set.cells[r].data();
        const std::size_t n_cells = cell_split.size();
        bool bad = false;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t c = col[i];
            const bool in = c < n_cells;
            bad |= !in;
            bits[i >> 6] |= std::uint64_t{in ? cell_split[c] : std::uint8_t{0}} << (i & 63);
        }
        return !bad;
    };
    SplitRows rows;
    QM_TRY_ASSIGN(const bool sel_ok, mark_rows(0, *selection, rows.selection_bits));
    QM_TRY_ASSIGN(const bool ps_ok, mark_rows(1, *pseudo, rows.pseudo_bits));
    if (!sel_ok || !ps_ok || half->size() < selection->n_rows()) return nullptr;
    // Each half's rows in a run of their own: the sums then read the fitting
    // half's run and the moves the other's, with no test of the half per row.
    QM_TRY_ASSIGN(const auto* halves, half_bits());
    QM_TRY(try_resize(rows.selection, count_bits(rows.selection_bits), "band rows"));
    std::size_t m = 0;
    for (std::size_t g = 0; g < 3; ++g) {
        m = read_bits(rows.selection_bits, (*halves)[g].data(), rows.selection.data(), m);
        if (g < 2) rows.ends[g] = m;
    }
    QM_TRY(try_resize(rows.pseudo, count_bits(rows.pseudo_bits), "band rows"));
    read_bits(rows.pseudo_bits, nullptr, rows.pseudo.data(), 0);
    return std::make_shared<const SplitRows>(std::move(rows));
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

// The mean of a block over its fitting rows, when some fitting weight reached it.
bool Fidelity::stored_mean(const HalfState& hs, std::size_t b, double& mean) const {
    if (hs.flat) return FlatMeans(*hs.scratch).get(b, mean);
    auto it = hs.sums.find(b);
    if (it == hs.sums.end() || !(it->second.first > 0.0)) return false;
    mean = it->second.second / it->second.first;
    return true;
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

// A plan over the table's own packed cells of a set, else the whole set's,
// that vouches for every listed row; `last` is the largest of them. `cells`
// keeps the copy the plan reads.
Result<bool> Fidelity::plan_listed(std::size_t set, std::size_t t, const HalfState& hs, std::size_t last,
                                   std::vector<std::size_t>& terms, PackedPlan& plan,
                                   std::shared_ptr<const PackedCells>& cells) const {
    const std::span<const std::size_t> raw(inters[t].raw.data(), hs.maps.size());
    cells = table_packed_of(set, t);
    if (cells && last < cells->rows && plan_packed(*cells, own_columns(raw.size()), hs.maps, hs.counts, terms, plan))
        return true;
    QM_TRY_ASSIGN(cells, packed_of(set));
    return last < cells->rows && plan_packed(*cells, raw, hs.maps, hs.counts, terms, plan);
}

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

Result<double> Fidelity::band_prior(std::size_t t, std::size_t block, HalfState& hs) const {
    if (hs.flat) {
        if (hs.scratch->prior_stamp[block] == hs.scratch->generation) return hs.scratch->prior[block];
    } else if (auto it = hs.priors.find(block); it != hs.priors.end()) {
        return it->second;
    }
    if (!hs.index) {
        QM_TRY_ASSIGN(hs.index, band_index(t, hs.maps));
    }
    std::vector<std::size_t> coord(hs.counts.size(), 0);
    std::size_t rest = block;
    for (std::size_t k = hs.counts.size(); k-- > 0;) {
        coord[k] = rest % hs.counts[k];
        rest /= hs.counts[k];
    }
    if (!hs.prefix_looked_up) {
        QM_TRY_ASSIGN(hs.prefix, prefix_of(t));
        hs.prefix_looked_up = true;
    }
    const bool factored = inters[t].factored && hs.prefix;
    PriorMemo* memo = t < prior_memo_.size() ? prior_memo_[t].get() : nullptr;
    std::vector<std::size_t> key;
    std::optional<double> met;
    if (memo) {
        key = prior_key(t, coord, *hs.index, factored);
        std::lock_guard lock(memo->mu);
        if (auto it = memo->values.find(key); it != memo->values.end()) met = it->second;
    }
    double prior = 0.0;
    if (met) {
        prior = *met;
    } else if (factored) {
        QM_TRY_ASSIGN(prior, factored_prior(t, *hs.prefix, coord, *hs.index));
    } else {
        QM_TRY_ASSIGN(prior, dense_prior(t, coord, *hs.index));
    }
    if (memo && !met) {
        std::lock_guard lock(memo->mu);
        memo->values.emplace(std::move(key), prior);
    }
    if (hs.flat)
        QM_TRY(hs.scratch->cache_prior(block, prior));
    else
        hs.priors[block] = prior;
    return prior;
}

// Everything factored_prior (the position ranges) or dense_prior (the
// merged cells) reads of a block, axis by axis; an axis past the index gets
// a marker of its own.
std::vector<std::size_t> Fidelity::prior_key(std::size_t t, std::span<const std::size_t> coord, const BandIndex& bi,
                                             bool factored) const {
    std::vector<std::size_t> key{factored ? std::size_t{1} : std::size_t{0}, inters[t].raw.size()};
    const std::size_t per_axis = factored ? bi.ranges.size() : bi.members.size();
    for (std::size_t k = 0; k < coord.size(); ++k) {
        if (k >= per_axis || (factored ? coord[k] >= bi.ranges[k].size() : coord[k] >= bi.members[k].size())) {
            key.push_back(SIZE_MAX);
            continue;
        }
        if (factored) {
            key.push_back(bi.ranges[k][coord[k]].first);
            key.push_back(bi.ranges[k][coord[k]].second);
        } else {
            const auto& cells = bi.members[k][coord[k]];
            key.push_back(cells.size());
            key.insert(key.end(), cells.begin(), cells.end());
        }
    }
    return key;
}

Result<std::shared_ptr<const BoxPrefix>> Fidelity::prefix_of(std::size_t t) const {
    {
        std::lock_guard lock(prefix_mutex_);
        if (t >= prefix_cache_.size()) return err_index("prefix cache");
        if (prefix_cache_[t] || !inters[t].factored) return prefix_cache_[t];
    }
    // Built outside the lock; a value stored first by another thread wins.
    QM_TRY_ASSIGN(BoxPrefix built, box_prefix(t));
    auto fresh = std::make_shared<const BoxPrefix>(std::move(built));
    std::lock_guard lock(prefix_mutex_);
    if (!prefix_cache_[t]) prefix_cache_[t] = std::move(fresh);
    return prefix_cache_[t];
}

Result<double> Fidelity::dense_prior(std::size_t t, std::span<const std::size_t> coord, const BandIndex& bi) const {
    const Inter& inter = inters[t];
    const std::size_t axes = std::min(inter.raw.size(), bi.members.size());
    std::vector<const std::vector<double>*> meas(inter.raw.size());
    for (std::size_t k = 0; k < inter.raw.size(); ++k) {
        QM_TRY_ASSIGN(meas[k], ix_ref(*measure, inter.raw[k], "measure"));
    }
    std::vector<const std::vector<std::size_t>*> lists(axes);
    for (std::size_t k = 0; k < axes; ++k) {
        if (coord[k] >= bi.members[k].size() || bi.members[k][coord[k]].empty()) return 0.0;
        lists[k] = &bi.members[k][coord[k]];
    }
    const std::vector<double>* direct = nullptr;
    if (inter.dense && inter.dense->values.is_dense()) {
        const auto& shape = inter.dense->values.shape;
        bool same = shape.size() == inter.cells.size();
        for (std::size_t k = 0; same && k < shape.size(); ++k) same = shape[k] == inter.cells[k];
        if (same) direct = inter.dense->values.dense();
    }
    std::vector<std::size_t> pick(axes, 0), cells(axes, 0);
    double sum_vm = 0.0, sum_m = 0.0;
    auto advance = [&]() {
        for (std::size_t k = axes; k-- > 0;) {
            if (++pick[k] < lists[k]->size()) return true;
            pick[k] = 0;
        }
        return false;
    };
    do {
        double m = 1.0;
        std::size_t flat = 0;
        for (std::size_t k = 0; k < axes; ++k) {
            if (pick[k] >= lists[k]->size()) return err_index("block cell");
            cells[k] = (*lists[k])[pick[k]];
            QM_TRY_ASSIGN(const double mk, ix(*meas[k], cells[k], "measure"));
            m *= mk;
            flat = flat * inter.cells[k] + cells[k];
        }
        double v = 0.0;
        if (direct) {
            v = flat < direct->size() ? (*direct)[flat] : 0.0;
        } else {
            QM_TRY_ASSIGN(v, inter.at(cells));
        }
        sum_vm += v * m;
        sum_m += m;
    } while (advance());
    return sum_m > 0.0 ? sum_vm / sum_m : 0.0;
}

namespace {

// A box's corners added to `sum` with each corner's product taken on its
// own, for boxes past the corner table.
double corner_sum(const std::vector<double>& p, const std::vector<std::array<double, 2>>& side_mass,
                  std::size_t box_axes, double sum) {
    for (std::size_t q = 0; q < p.size(); ++q) {
        if (p[q] == 0.0) continue;
        double prod = 1.0;
        for (std::size_t k = 0; k < box_axes; ++k) prod *= side_mass[k][(q >> k) & 1];
        sum += p[q] * prod;
    }
    return sum;
}

}  // namespace

Result<double> Fidelity::factored_prior(std::size_t t, const BoxPrefix& bp, std::span<const std::size_t> coord,
                                        const BandIndex& bi) const {
    const Inter& inter = inters[t];
    const std::size_t axes = std::min(inter.raw.size(), bi.ranges.size());
    std::vector<std::pair<std::size_t, std::size_t>> r(axes);
    for (std::size_t k = 0; k < axes; ++k) {
        if (coord[k] >= bi.ranges[k].size()) return 0.0;
        r[k] = bi.ranges[k][coord[k]];
        if (r[k].second <= r[k].first) return 0.0;
    }
    double mass = 1.0;
    for (std::size_t k = 0; k < std::min(axes, bp.axis_mass.size()); ++k) {
        const auto& am = bp.axis_mass[k];
        if (r[k].second >= am.size() || r[k].first >= am.size()) return err_index("prefix");
        mass *= am[r[k].second] - am[r[k].first];
    }
    // Each box's two side masses per axis over the block, taken once and
    // then multiplied per corner in axis order; a side that cannot be read
    // fails where a corner first uses it.
    std::vector<std::array<double, 2>> side_mass(axes);
    std::vector<std::uint8_t> readable(axes);
    std::vector<const double*> upper(axes, nullptr), lower(axes, nullptr);
    for (std::size_t k = 0; k < std::min(axes, bp.box_mass.size()); ++k) {
        const std::size_t rows = bp.positions[k];
        readable[k] = r[k].second < rows && r[k].first < rows;
        if (!readable[k]) continue;
        upper[k] = bp.box_mass[k].data() + r[k].second * 2 * bp.boxes;
        lower[k] = bp.box_mass[k].data() + r[k].first * 2 * bp.boxes;
    }
    // Each corner's product of side masses, 1.0 times axis 0's side times
    // axis 1's and so on, built axis by axis: corner q's product is made of
    // the same multiplications in the same order as one taken per corner.
    std::array<double, std::size_t{1} << PackedPlan::kAxes> corner{};
    double sum = 0.0;
    const auto& boxes = inter.factored->boxes;
    for (std::size_t i = 0; i < std::min(boxes.size(), bp.boxes); ++i) {
        const auto& p = boxes[i].p;
        const std::size_t box_axes = std::min({axes, bp.box_axes[i], bp.box_mass.size()});
        if (std::all_of(p.begin(), p.end(), [](double v) { return v == 0.0; })) continue;
        for (std::size_t k = 0; k < box_axes; ++k)
            if (!readable[k]) return err_index("prefix");
        for (std::size_t k = 0; k < box_axes; ++k)
            for (std::size_t s = 0; s < 2; ++s) side_mass[k][s] = upper[k][2 * i + s] - lower[k][2 * i + s];
        if (box_axes > PackedPlan::kAxes) {
            sum = corner_sum(p, side_mass, box_axes, sum);
            continue;
        }
        corner[0] = 1.0;
        for (std::size_t k = 0; k < box_axes; ++k) {
            const std::size_t half = std::size_t{1} << k;
            for (std::size_t q = 0; q < half; ++q) {
                corner[q | half] = corner[q] * side_mass[k][1];
                corner[q] = corner[q] * side_mass[k][0];
            }
        }
        const std::size_t mask = (std::size_t{1} << box_axes) - 1;
        for (std::size_t q = 0; q < p.size(); ++q) {
            if (p[q] == 0.0) continue;
            sum += p[q] * corner[q & mask];
        }
    }
    return mass > 0.0 ? sum / mass : 0.0;
}

Result<BoxPrefix> Fidelity::box_prefix(std::size_t t) const {
    const Inter& inter = inters[t];
    BoxPrefix bp;
    std::vector<std::vector<std::size_t>> cell_at(inter.raw.size());
    std::vector<const std::vector<double>*> meas(inter.raw.size());
    for (std::size_t k = 0; k < inter.raw.size(); ++k) {
        const std::size_t r = inter.raw[k];
        if (r >= axis_order->size()) return err_index("axis order");
        const std::size_t nk = k < inter.cells.size() ? inter.cells[k] : 0;
        cell_at[k].assign(nk, 0);
        const auto& order = (*axis_order)[r];
        for (std::size_t m = 0; m < std::min(order.size(), nk); ++m) {
            if (order[m] >= nk) return err_index("position");
            cell_at[k][order[m]] = m;
        }
        QM_TRY_ASSIGN(meas[k], ix_ref(*measure, r, "measure"));
        std::vector<double> am(nk + 1, 0.0);
        for (std::size_t pos = 0; pos < nk; ++pos) {
            QM_TRY_ASSIGN(const double w, ix(*meas[k], cell_at[k][pos], "measure"));
            am[pos + 1] = am[pos] + w;
        }
        bp.axis_mass.push_back(std::move(am));
    }
    const auto& boxes = inter.factored->boxes;
    bp.boxes = boxes.size();
    for (std::size_t k = 0; k < cell_at.size(); ++k) {
        bp.positions.push_back(cell_at[k].size() + 1);
        bp.box_mass.emplace_back(bp.positions[k] * 2 * bp.boxes, 0.0);
    }
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const FactoredBox& box = boxes[i];
        bp.box_axes.push_back(std::min(inter.raw.size(), box.low.size()));
        for (std::size_t k = 0; k < bp.box_axes[i]; ++k) {
            const std::size_t nk = cell_at[k].size(), stride = 2 * bp.boxes;
            double* sides = bp.box_mass[k].data() + 2 * i;  // [high, low] at position 0
            for (std::size_t pos = 0; pos < nk; ++pos) {
                const std::size_t cell = cell_at[k][pos];
                QM_TRY_ASSIGN(const double m, ix(*meas[k], cell, "measure"));
                if (cell >= box.low[k].size()) return err_index("box mask");
                const bool low = box.low[k][cell];
                const double* at = sides + pos * stride;
                double* next = sides + (pos + 1) * stride;
                next[1] = at[1] + (low ? m : 0.0);
                next[0] = at[0] + (low ? 0.0 : m);
            }
        }
    }
    return bp;
}

Result<BandIndex> Fidelity::band_index(std::size_t t, std::span<const std::vector<std::uint32_t>> maps) const {
    if (t >= inters.size()) return err_index("table");
    const Inter& inter = inters[t];
    BandIndex bi;
    const std::size_t axes = std::min({inter.raw.size(), maps.size(), inter.cells.size()});
    for (std::size_t k = 0; k < axes; ++k) {
        const std::size_t r = inter.raw[k];
        if (r >= axis_order->size()) return err_index("axis order");
        const auto& map = maps[k];
        std::size_t count = 0;
        for (std::uint32_t v : map) count = std::max<std::size_t>(count, std::size_t{v} + 1);
        std::vector<std::pair<std::size_t, std::size_t>> ranges(count, {SIZE_MAX, 0});
        const auto& order = (*axis_order)[r];
        for (std::size_t m = 0; m < std::min(order.size(), map.size()); ++m) {
            const std::size_t band = map[m];
            if (band >= count) return err_index("band range");
            const std::size_t pos = order[m];
            ranges[band] = {std::min(ranges[band].first, pos), std::max(ranges[band].second, pos + 1)};
        }
        std::vector<std::vector<std::size_t>> members(count);
        for (std::size_t m = 0; m < std::min(inter.cells[k], map.size()); ++m) {
            if (map[m] >= members.size()) return err_index("band cells");
            members[map[m]].push_back(m);
        }
        bi.ranges.push_back(std::move(ranges));
        bi.members.push_back(std::move(members));
    }
    return bi;
}

namespace {

// The axis on which `choice` and `base` differ when they differ on that
// axis alone.
std::optional<std::size_t> one_axis_apart(std::span<const std::uint8_t> base, std::span<const std::uint8_t> choice) {
    if (base.size() != choice.size()) return std::nullopt;
    std::optional<std::size_t> axis;
    for (std::size_t k = 0; k < choice.size(); ++k) {
        if (choice[k] == base[k]) continue;
        if (axis) return std::nullopt;
        axis = k;
    }
    return axis;
}

}  // namespace

// Moves of table t at a choice, from the cache when combined_mse has met
// the choice lately; at most `keep` choices per table are kept. A choice
// that differs from a cached one on one axis alone is taken from it, reading
// again only the rows of the bands that split between the two.
Result<Fidelity::SharedMoves> Fidelity::cached_moves(std::size_t t, std::span<const std::uint8_t> choice,
                                                     std::size_t keep) const {
    auto* slot = t < moves_cache_.size() ? &moves_cache_[t] : nullptr;
    const std::pair<Choice, SharedMoves>* base = nullptr;
    std::size_t axis = 0;
    if (slot)
        for (const auto& entry : *slot) {
            const auto& [c, moves] = entry;
            if (std::equal(c.begin(), c.end(), choice.begin(), choice.end())) return moves;
            if (base) continue;
            if (auto k = one_axis_apart(c, choice)) {
                base = &entry;
                axis = *k;
            }
        }
    auto scratch = scratches.take();
    std::vector<double> computed;
    Status s = base ? refined_moves_into(t, base->first, *base->second, axis, choice, *scratch, computed)
                    : moves_into(t, choice, *scratch, computed);
    scratches.give(std::move(scratch));
    if (!s) return fail(std::move(s).error());
    auto moves = std::make_shared<const std::vector<double>>(std::move(computed));
    if (keep == 0 || !slot) return moves;
    if (slot->size() >= keep) slot->erase(slot->begin());
    slot->emplace_back(Choice(choice.begin(), choice.end()), moves);
    return moves;
}

void Fidelity::retain_cached(std::span<const std::span<const Choice>> sets) const {
    for (std::size_t t = 0; t < moves_cache_.size(); ++t) {
        auto kept = [&](const Choice& c) {
            return std::any_of(sets.begin(), sets.end(), [&](std::span<const Choice> set) { return t < set.size() && set[t] == c; });
        };
        std::erase_if(moves_cache_[t], [&](const auto& entry) { return !kept(entry.first); });
    }
}

Result<Fidelity::SharedMoves> Fidelity::moves_at(std::size_t t, std::span<const std::uint8_t> choice) const {
    return cached_moves(t, choice, 0);
}

// Three choices per table (the bracket's two ends and the newest), fewer
// when that would pass the memory bound.
std::size_t Fidelity::cache_keep(std::size_t tables) const {
    constexpr std::size_t kCacheBytes = std::size_t{256} << 20;
    const std::size_t n = selection ? selection->n_rows() : 0;
    const std::size_t per_choice = std::max<std::size_t>(1, n) * sizeof(double) * std::max<std::size_t>(1, tables);
    return std::min<std::size_t>(3, kCacheBytes / per_choice);
}

void Fidelity::offer_moves(std::size_t t, std::span<const std::uint8_t> choice, std::span<const double> moves) const {
    const std::size_t keep = cache_keep(inters.size());
    if (keep < 3 || t >= moves_cache_.size() || !selection || moves.size() != selection->n_rows()) return;
    auto& slot = moves_cache_[t];
    for (const auto& entry : slot)
        if (std::equal(entry.first.begin(), entry.first.end(), choice.begin(), choice.end())) return;
    if (slot.size() >= keep) slot.erase(slot.begin());
    slot.emplace_back(Choice(choice.begin(), choice.end()), std::make_shared<const std::vector<double>>(moves.begin(), moves.end()));
}

Result<double> Fidelity::combined_mse(std::span<const Choice> choices) const {
    const std::size_t n = selection->n_rows();
    const std::size_t keep = cache_keep(choices.size());
    if (moves_cache_.size() != inters.size()) moves_cache_.assign(inters.size(), {});
    std::vector<double> total(n, 0.0);
    // Tables are added into the total in table order, so the chunk size and
    // the thread count leave the sum unchanged.
    constexpr std::size_t kChunk = 64;
    constexpr std::size_t kTotalRows = 4096;
    std::vector<SharedMoves> lists;
    for (std::size_t lo = 0; lo < choices.size(); lo += kChunk) {
        const std::size_t hi = std::min(choices.size(), lo + kChunk);
        lists.assign(hi - lo, nullptr);
        QM_TRY(parallel_chunks(hi - lo, [&](std::size_t i) -> Status {
            QM_TRY_ASSIGN(lists[i], cached_moves(lo + i, choices[lo + i], keep));
            return {};
        }));
        // Each row adds the tables in table order, whichever chunk of rows
        // it falls in.
        each_row_chunk(n, kTotalRows, [&](std::size_t, std::size_t row_lo, std::size_t row_hi) {
            for (const auto& l : lists) {
                const std::size_t end = std::min(row_hi, l->size());
                const double* src = l->data();
                for (std::size_t i = row_lo; i < end; ++i) total[i] += src[i];
            }
        });
    }
    return move_mse(total);
}

}  // namespace quorvel::banding

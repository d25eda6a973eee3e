// Fidelity of a band choice: the curvature-weighted, cross-fitted mean
// squared move of a table's values when its merged cells are replaced by
// band means. Band means fitted on one half of the selection rows (plus a
// sprinkling of pseudo rows from the reference measure) predict the rows of
// the other half; a block without fitting weight takes its band prior, the
// measure-weighted mean of the table over the block's merged cells.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "../error.hpp"
#include "band_index.hpp"
#include "block_scratch.hpp"
#include "cuts.hpp"
#include "records.hpp"

namespace quorvel::banding {

inline constexpr std::size_t kMaxLevel = 14;
// Master cuts used at each level: 2^k - 1 and 3 * 2^(k-1) - 1 alternating,
// every cut at the last level.
inline constexpr std::array<std::uint64_t, kMaxLevel + 1> kLevelCuts{
    1, 2, 3, 5, 7, 11, 15, 23, 31, 47, 63, 95, 127, 191, std::numeric_limits<std::uint64_t>::max()};

// Block sums above this many blocks live in hash maps instead of flat lists.
inline constexpr std::uint64_t kFlatBlocks = std::uint64_t{1} << 22;

using Choice = std::vector<std::uint8_t>;

// Prefix sums of a factored table's measure along each axis's banding order.
// Per axis the side masses lie position by position, each position holding
// every box's [high, low] pair in box order, so that a block's two edges on
// an axis are two runs read straight through.
struct BoxPrefix {
    std::size_t boxes = 0;
    std::vector<std::size_t> box_axes;           // per box: how many axes it has
    std::vector<std::size_t> positions;          // per axis: n_k + 1
    std::vector<std::vector<double>> box_mass;   // per axis: [position][box][high, low]
    std::vector<std::vector<double>> axis_mass;  // per axis
};

// Per axis and band: the band's position range and its merged cells.
struct BandIndex {
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> ranges;
    std::vector<std::vector<std::vector<std::size_t>>> members;
};

// The record's set-up, moves_with, mse_with and the mean squared moves are
// in fidelity.cpp; the members behind them are kept by phase: the whole
// evaluation, half by half (fidelity_half.cpp), the blocks of rows at a
// half's band maps (fidelity_index.cpp), evaluations from a base's moves
// (fidelity_refined.cpp), the split rows they read again
// (fidelity_split.cpp), band priors and the band index
// (fidelity_prior.cpp), and combined_mse with the calibration's moves
// cache (fidelity_combined.cpp). fidelity_kernels.hpp holds what several
// of them share.
class Fidelity {
public:
    std::span<const Inter> inters;
    const std::vector<std::vector<float>>* selection_values = nullptr;
    const std::vector<std::vector<float>>* pseudo_values = nullptr;
    const RowSet* selection = nullptr;
    const RowSet* pseudo = nullptr;
    const std::vector<std::uint8_t>* half = nullptr;
    std::array<const CutTable*, 2> master_cuts{};
    const std::vector<std::vector<std::uint32_t>>* axis_order = nullptr;
    const Measure* measure = nullptr;
    std::array<double, 2> pseudo_weight{};
    double weight_total = 0.0;

    mutable ScratchPool scratches;
    // Bytes the tables' own row-major copies of their cells may take in all;
    // a table past it indexes its rows through the whole set's copy.
    std::size_t table_copy_bytes = std::size_t{256} << 20;
    // Bytes the rows grouped by cell (see CellRows) may take in all; past
    // it a feature's split rows are found by reading every row's cell.
    std::size_t grouped_rows_bytes = std::size_t{128} << 20;

    // Starts the once-filled prefix cache, the block prior memo and the
    // calibration's moves cache (one empty cell per table), and drops the
    // row-major copies of the selection and pseudo cells.
    void reset_prefix_cache();

    Result<std::vector<double>> moves_with(std::size_t t, std::span<const std::uint8_t> choice,
                                           BlockScratch& scratch) const;
    // moves_with into a caller's list.
    Status moves_into(std::size_t t, std::span<const std::uint8_t> choice, BlockScratch& scratch,
                      std::vector<double>& moves) const;
    // move_mse of moves_with, the moves kept in the scratch's own list.
    Result<double> mse_with(std::size_t t, std::span<const std::uint8_t> choice, BlockScratch& scratch) const;
    // The moves at `choice`, which is `base` with axis `axis` at another
    // level, from the base's moves: a row whose band at the coarser of the
    // two levels is not split at the finer keeps its block, so the block's
    // rows, sums and mean, and so its move; only the rows of split bands are
    // read again. The moves are those moves_into gives at `choice`.
    Status refined_moves_into(std::size_t t, std::span<const std::uint8_t> base, std::span<const double> base_moves,
                              std::size_t axis, std::span<const std::uint8_t> choice, BlockScratch& scratch,
                              std::vector<double>& moves) const;
    // True when `choice`, which is `base` with axis `axis` at another level,
    // puts every row in the block it had at `base` under both halves' cuts
    // (no band splits between the two levels): its moves are then the
    // base's, and refined_moves_into would read no row again.
    Result<bool> same_blocks(std::size_t t, std::span<const std::uint8_t> base, std::size_t axis,
                             std::span<const std::uint8_t> choice) const;
    // move_mse of refined_moves_into.
    Result<double> refined_mse(std::size_t t, std::span<const std::uint8_t> base, std::span<const double> base_moves,
                               std::size_t axis, std::span<const std::uint8_t> choice, BlockScratch& scratch,
                               std::vector<double>& moves) const;
    // Notes in `step` the rows that the change from `base` to `choice` (on
    // axis `axis` alone) moves to other blocks; false, with nothing noted,
    // when the listing cannot vouch for them.
    Result<bool> note_step(std::size_t t, std::span<const std::uint8_t> base, std::size_t axis,
                           std::span<const std::uint8_t> choice, StepRows& step) const;
    // The moves at `choice`, which is `base` with axis `axis` at another
    // level, where `moves` holds on entry the moves of the same change made
    // to the choice `step` started from (note_step of that choice and
    // `base`, whose moves are `base_moves`). A row the step left in its block
    // keeps its block and so its entry; a row the step moved that `axis` does
    // not split has its base move; only rows both split are read again. The
    // moves are those moves_into gives at `choice`.
    Status stepped_moves_into(std::size_t t, std::span<const std::uint8_t> base, std::span<const double> base_moves,
                              std::size_t axis, std::span<const std::uint8_t> choice, const StepRows& step,
                              BlockScratch& scratch, std::vector<double>& moves) const;
    // refined_moves_into where `moves` holds on entry the moves of the
    // choice `step` started from (note_step of it and `base`), which differ
    // from `base_moves` only on the rows the step moved: those rows are
    // copied from `base_moves` instead of every row. The moves are those
    // moves_into gives at `choice`.
    Status refined_after_step(std::size_t t, std::span<const std::uint8_t> base, std::span<const double> base_moves,
                              std::size_t axis, std::span<const std::uint8_t> choice, const StepRows& step,
                              BlockScratch& scratch, std::vector<double>& moves) const;
    Result<double> combined_mse(std::span<const Choice> choices) const;
    // Drops every cached move list whose choice is in none of `sets` (each
    // set one choice per table): the calibration keeps the two ends of its
    // bracket, which the next rounds ask for again.
    void retain_cached(std::span<const std::span<const Choice>> sets) const;
    // Offers the moves of table t at `choice` (the first and last points of
    // its frontier, which the calibration's first two rounds ask for) to the
    // combined_mse cache; kept while the cache's memory bound leaves room
    // for them and one more choice per table. At most one task per table.
    void offer_moves(std::size_t t, std::span<const std::uint8_t> choice, std::span<const double> moves) const;
    // The moves of table t at `choice`, from the combined_mse cache when it
    // holds them, computed (and not cached) otherwise.
    Result<std::shared_ptr<const std::vector<double>>> moves_at(std::size_t t, std::span<const std::uint8_t> choice) const;
    Result<BandIndex> band_index(std::size_t t, std::span<const std::vector<std::uint32_t>> maps) const;
    // Sum of w * d * d over the selection rows, divided by the weight total.
    double move_mse(std::span<const double> moves) const;
    // move_mse of each list, several lists per pass over the rows: each
    // list's sum is its own chain of additions in row order, as move_mse
    // adds it, and the chains side by side keep the adder busy.
    void move_mses(std::span<const std::vector<double>* const> lists, std::span<double> out) const;

private:
    struct HalfState;
    // An error when table t's inputs are missing.
    Status check_table(std::size_t t) const;
    template <class F>
    Status in_halves(BlockScratch& scratch, F&& half) const;
    bool step_applies(std::span<const std::uint8_t> base, std::span<const double> base_moves, std::size_t axis,
                      std::span<const std::uint8_t> choice, const StepRows& step,
                      const std::vector<double>& moves) const;
    template <class F>
    Status from_step(std::size_t t, std::span<const std::uint8_t> base, std::span<const double> base_moves,
                     std::size_t axis, std::span<const std::uint8_t> choice, const StepRows& step,
                     BlockScratch& scratch, std::vector<double>& moves, F&& half) const;
    Status run_half(std::size_t t, std::span<const std::uint8_t> choice, std::size_t h, BlockScratch& scratch,
                    std::vector<double>& moves) const;
    Status index_half(std::size_t t, HalfState& hs) const;
    Result<bool> fused_half(std::size_t t, std::size_t h, HalfState& hs, std::vector<double>& moves) const;
    Status start_sums(HalfState& hs) const;
    Status run_half_refined(std::size_t t, std::span<const std::uint8_t> base, std::size_t axis,
                            std::span<const std::uint8_t> choice, std::size_t h, BlockScratch& scratch,
                            std::vector<double>& moves) const;
    Status run_half_stepped(std::size_t t, std::span<const std::uint8_t> base, std::span<const double> base_moves,
                            std::size_t axis, std::span<const std::uint8_t> choice, const StepRows& step,
                            std::size_t h, BlockScratch& scratch, std::vector<double>& moves) const;
    Result<bool> list_split_rows(std::size_t t, std::span<const std::uint8_t> base, std::size_t axis,
                                 std::span<const std::uint8_t> choice, std::size_t h, HalfState& hs) const;
    Result<bool> list_stepped_rows(std::size_t t, std::span<const std::uint8_t> base, std::size_t axis,
                                   std::span<const std::uint8_t> choice, const StepRows& step, std::size_t h,
                                   HalfState& hs) const;
    using SharedSplit = std::shared_ptr<const SplitRows>;
    Result<SharedSplit> step_split(std::size_t t, std::span<const std::uint8_t> base, std::size_t axis,
                                   std::span<const std::uint8_t> choice, std::size_t h) const;
    Result<SharedSplit> split_rows(std::size_t h, std::size_t r, std::uint8_t from, std::uint8_t to) const;
    Result<SharedSplit> list_split(std::size_t h, std::size_t r, std::uint8_t from, std::uint8_t to) const;
    // The selection (0) or pseudo (1) rows grouped by their cell on raw
    // feature r, made on first use; nullptr past the memory bound or when
    // the cells are too many to group.
    std::shared_ptr<const CellRows> cell_rows_of(std::size_t set, std::size_t r) const;
    // The selection rows of half 0, of half 1 and of neither, as bits; made
    // on first use.
    Result<const std::array<std::vector<std::uint64_t>, 3>*> half_bits() const;
    // The selection rows of half 0 and of half 1 as runs [lo, hi) of
    // consecutive rows, ascending; made with the bits.
    using RowRuns = std::vector<std::pair<std::size_t, std::size_t>>;
    Result<const std::array<RowRuns, 2>*> half_runs() const;
    Result<bool> listed_moves(std::size_t t, std::size_t h, HalfState& hs, std::vector<double>& moves) const;
    Result<bool> fused_listed(std::size_t t, std::size_t h, HalfState& hs, std::vector<double>& moves) const;
    Result<bool> plan_listed(std::size_t set, std::size_t t, const HalfState& hs, std::size_t last,
                             std::vector<std::size_t>& terms, PackedPlan& plan,
                             std::shared_ptr<const PackedCells>& cells) const;
    Status sum_listed(std::size_t t, std::size_t h, HalfState& hs) const;
    Status predict_listed(std::size_t t, std::size_t h, HalfState& hs, std::vector<double>& moves) const;
    bool stored_mean(const HalfState& hs, std::size_t b, double& mean) const;
    Status sum_half(std::size_t t, std::size_t h, HalfState& hs) const;
    Status sum_selection_checked(std::size_t h, HalfState& hs, std::span<const float> xs, std::size_t i,
                                 std::size_t end) const;
    Status predict_other_half(std::size_t t, std::size_t h, HalfState& hs, std::vector<double>& moves) const;
    Result<double> band_prior(std::size_t t, std::size_t block, HalfState& hs) const;
    Result<double> dense_prior(std::size_t t, std::span<const std::size_t> coord, const BandIndex& bi) const;
    Result<double> factored_prior(std::size_t t, const BoxPrefix& bp, std::span<const std::size_t> coord,
                                  const BandIndex& bi) const;
    Result<std::shared_ptr<const BoxPrefix>> prefix_of(std::size_t t) const;
    // The row-major copy of the selection (0) or pseudo (1) rows' cells,
    // made on first use.
    Result<std::shared_ptr<const PackedCells>> packed_of(std::size_t set) const;
    // Table t's own row-major copy of a set's cells, its axes alone (column
    // k holds axis k), made on first use: a listed row's cells then lie in
    // a few bytes, and the copy in a few bytes per row. Nothing past the
    // memory bound: the whole-set copy serves.
    std::shared_ptr<const PackedCells> table_packed_of(std::size_t set, std::size_t t) const;
    // The band index of every row of a set, or of its listed rows (false
    // when the listing cannot vouch for them), at the half's band maps.
    Status index_all(std::size_t set, std::size_t t, std::span<const std::size_t> raw, HalfState& hs,
                     std::vector<std::size_t>& out) const;
    Result<bool> index_listed(std::size_t set, std::size_t t, std::span<const std::size_t> raw, HalfState& hs,
                              std::span<const std::uint32_t> rows, std::size_t* out) const;
    Result<BoxPrefix> box_prefix(std::size_t t) const;

    using SharedMoves = std::shared_ptr<const std::vector<double>>;
    Result<SharedMoves> cached_moves(std::size_t t, std::span<const std::uint8_t> choice, std::size_t keep) const;
    // How many choices per table the moves cache keeps for `tables` tables.
    std::size_t cache_keep(std::size_t tables) const;

    // Split rows by (half, raw feature, from level, to level), computed once;
    // nullptr where the finer bands are not a refinement or a row's cell is
    // out of range. Bounded in bytes: past the bound lists are not kept.
    mutable std::mutex split_mutex_;
    mutable std::map<std::array<std::size_t, 4>, SharedSplit> split_cache_;
    mutable std::size_t split_bytes_ = 0;
    // Rows grouped by cell per (set, raw feature), under split_mutex_ and
    // bounded in bytes like the split rows.
    mutable std::map<std::array<std::size_t, 2>, std::shared_ptr<const CellRows>> cell_rows_;
    mutable std::size_t cell_rows_bytes_ = 0;
    mutable std::array<std::vector<std::uint64_t>, 3> half_bits_;
    mutable std::array<RowRuns, 2> half_runs_;
    mutable std::atomic<bool> half_bits_made_{false};

    // Per table, the priors of blocks met before, keyed by what the prior
    // reads of the block: its position range on each axis (a factored table)
    // or its merged cells on each axis (a dense one).
    struct PriorMemo {
        std::mutex mu;
        std::map<std::vector<std::size_t>, double> values;
    };
    std::vector<std::size_t> prior_key(std::size_t t, std::span<const std::size_t> coord, const BandIndex& bi,
                                       bool factored) const;
    mutable std::vector<std::unique_ptr<PriorMemo>> prior_memo_;

    mutable std::mutex packed_mutex_;
    mutable std::array<std::shared_ptr<const PackedCells>, 2> packed_;
    mutable std::vector<std::array<std::shared_ptr<const PackedCells>, 2>> table_packed_;
    mutable std::size_t table_packed_bytes_ = 0;

    mutable std::mutex prefix_mutex_;
    mutable std::vector<std::shared_ptr<const BoxPrefix>> prefix_cache_;
    // Per table, the moves of the choices combined_mse met last (newest
    // last): the calibration's bisection asks for the same choice of most
    // tables round after round. Only combined_mse, retain_cached, moves_at
    // and offer_moves touch it (combined_mse and offer_moves one task per
    // table), never two of them at once.
    mutable std::vector<std::vector<std::pair<Choice, SharedMoves>>> moves_cache_;
};

// Band maps and counts of a table's axes at a choice, from one cut table.
Status band_maps_at(const Inter& inter, std::span<const std::uint8_t> choice, const CutTable& cuts,
                    const std::vector<std::vector<std::uint32_t>>& axis_order,
                    std::vector<std::vector<std::uint32_t>>& maps, std::vector<std::size_t>& counts);

}  // namespace quorvel::banding

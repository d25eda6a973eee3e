/*
 * Searches one tree level for its best split and hands its histogram on to the next level.
 * scan_level_axes gathers the per-axis inputs, gets the histogram from level_histogram, has it
 * scored and returns the winner with the histogram as state. The caller's side of the cycle is to
 * apply the winner with assign_leaf_bit_grouping_next, then to scan the next level with that state
 * as parent and the winner as the last entry of splits. Throughout, a split of leaf j leaves its
 * right child at j and puts its left child at j + half, where half is the number of parent leaves.
 */
#include "scan.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "../util/alloc.hpp"
#include "../util/parallel.hpp"
#include "../util/profiler.hpp"

namespace quorvel {

namespace {

// The two timed phases of a scan go to this thread's fit profile when
// profiling is on; otherwise no clock is read.
template <class F>
auto timed_phase(std::string_view name, F&& work) {
    // Both branches run the work exactly once. A phase that returns an error is still timed, since
    // the Result is an ordinary value here.
    if (!prof::ENABLED) return work();
    const auto t0 = prof::Clock::now();
    auto out = work();
    prof::add(name, prof::elapsed(t0, prof::Clock::now()));
    return out;
}

Result<Hist> direct_histogram(const LevelScanInputs& in, std::span<const std::uint32_t> rows,
                              std::span<const std::uint32_t> candidates, std::size_t n_leaves, bool quantized) {
    if (quantized) {
        // The mode and the pointer arrive separately, so the pointer is checked before it is
        // dereferenced.
        if (in.qgh == nullptr) return err_oob("QHIST qgh missing");
        return build_quantized_histogram(in.matrix, *in.qgh, rows, in.leaf_map, n_leaves, candidates, in.weights,
                                         in.skip_weight_sums);
    }
    // A level's first leaf holds every row: the leaf map may not be set yet.
    if (n_leaves == 1) return build_root_histogram(in.matrix, in.gh, rows, candidates, in.weights, in.skip_weight_sums);
    return build_histogram(in.matrix, in.gh, rows, in.leaf_map, n_leaves, candidates, in.weights,
                           in.skip_weight_sums);
}

// Rows per leaf of the current level.
using LeafCounts = std::array<std::uint64_t, kLeafSlots>;

// From the parent histogram when it holds `split`'s axis: the rows of each
// parent leaf on that axis, bin by bin, go to the child the split sends them
// to (exact integer counts over the same row list).
std::optional<LeafCounts> counts_from_parent(const BinnedMatrix& matrix, const LevelHistState& state,
                                             const Split& split, std::size_t n_leaves) {
    const Hist& parent = state.hist;
    const auto& pa = state.axes;
    const auto it = std::find(pa.begin(), pa.end(), split.axis);
    const std::size_t half = n_leaves / 2;
    // The parent must hold the axis, have exactly half as many leaves and know the axis' grid.
    // Otherwise there is no answer, and the callers fall back: child_leaf_counts counts the rows,
    // and assign_leaf_bit_grouping_next sets the bits without grouping.
    if (it == pa.end() || parent.n_leaves != half || split.axis >= matrix.grids.size()) return std::nullopt;
    const std::size_t pos = static_cast<std::size_t>(it - pa.begin());
    // Bounded by the grid and by the histogram's width, so the loop stays within this axis' cells.
    const std::size_t nb = std::min<std::size_t>(matrix.grids[split.axis].n_bins, parent.n_bins);
    LeafCounts counts{};
    for (std::size_t j = 0; j < half; ++j) {
        const std::uint32_t* c = parent.count.data() + parent.cell(j, pos, 0);
        for (std::size_t b = 0; b < nb; ++b) {
            // Bin 0 holds the missing rows and follows missing_left; the others compare with
            // bin_le. With bin_le 2, missing_left set and bin counts {5, 1, 2, 4}, the left child
            // gets 5 + 1 + 2 = 8 rows and the right child 4.
            const bool left = b == 0 ? split.missing_left : b <= split.bin_le;
            counts[left ? j + half : j] += c[b];
        }
    }
    return counts;
}

// Needs a non-null parent, which level_histogram has checked before it gets here. The last split
// must be the one that made the current leaves, or the counts would describe other children.
std::optional<LeafCounts> counts_from_parent(const LevelScanInputs& in, std::size_t n_leaves) {
    if (in.splits.empty()) return std::nullopt;
    return counts_from_parent(in.matrix, *in.parent, in.splits.back(), n_leaves);
}

// The smaller child of every parent leaf is histogrammed, the larger derived.
std::array<bool, kLeafSlots> smaller_children(const LeafCounts& counts, std::size_t n_leaves,
                                              std::vector<SiblingTriple>* triples) {
    const std::size_t half = n_leaves / 2;
    std::array<bool, kLeafSlots> smaller{};
    for (std::size_t j = 0; j < half; ++j) {
        // With counts {10, 3, 4, 3} and half 2, leaf 0 compares 4 with 10 and picks child 2, while
        // leaf 1 ties at 3 and keeps child 1. The tie rule matters beyond this function: the flags
        // made during the bit pass are later compared with those made for the scan.
        const std::size_t s = counts[j + half] < counts[j] ? j + half : j;
        // Order is parent leaf, smaller child, larger child. The bit pass needs only the flags and
        // passes null; level_histogram reserves the room beforehand.
        if (triples != nullptr) triples->push_back({j, s, s == j ? j + half : j});
        smaller[s] = true;
    }
    return smaller;
}

// Rows per current leaf: from the parent histogram, else chunk by chunk
// over the rows (integer sums: order-free).
Result<LeafCounts> child_leaf_counts(const LevelScanInputs& in, std::size_t n_leaves) {
    if (std::optional<LeafCounts> c = counts_from_parent(in, n_leaves)) return *c;
    const std::size_t n_chunks = chunk_count(in.rows.size(), kRowChunk);
    std::vector<LeafCounts> chunk_counts;
    // One slot per chunk, so chunks that run at the same time never write to the same counts.
    QM_TRY(try_resize(chunk_counts, n_chunks, "subtraction counts", LeafCounts{}));
    QM_TRY(for_row_chunks(in.rows.size(), kRowChunk, [&](std::size_t c, std::size_t begin, std::size_t end) -> Status {
        LeafCounts counts{};
        for (std::size_t i = begin; i < end; ++i) {
            const std::uint32_t r = in.rows[i];
            if (r >= in.leaf_map.size()) return err_oob("subtraction leaf_of_row row");
            const std::uint8_t l = in.leaf_map[r];
            // The merge below sums only the first n_leaves slots, so a row with a larger label
            // would silently go missing; the call fails instead.
            if (l >= n_leaves) return err_oob("subtraction child_count leaf");
            counts[l] += 1;
        }
        chunk_counts[c] = counts;
        return {};
    }));
    LeafCounts counts{};
    for (const auto& cc : chunk_counts) {
        for (std::size_t l = 0; l < n_leaves; ++l) counts[l] += cc[l];
    }
    return counts;
}

// The smaller children's rows in list order: every chunk keeps its own
// rows in its own stretch of the list (one pass), then the stretches are
// closed up in chunk order. The quantised build sums weights over chunks of
// the list, so it keeps the list order.
Result<std::vector<std::uint32_t>> smaller_rows_listed(const LevelScanInputs& in,
                                                       const std::array<bool, kLeafSlots>& smaller) {
    const std::size_t n_chunks = chunk_count(in.rows.size(), kRowChunk);
    std::vector<std::size_t> kept;
    QM_TRY(try_resize(kept, n_chunks, "subtraction small_rows"));
    std::vector<std::uint32_t> small_rows;
    // Sized for the full list, since each chunk writes into the stretch that matches its own input
    // rows.
    QM_TRY(try_resize(small_rows, in.rows.size(), "subtraction small_rows"));
    each_row_chunk(in.rows.size(), kRowChunk, [&](std::size_t c, std::size_t begin, std::size_t end) {
        const std::uint32_t* ids = in.rows.data();
        const std::uint8_t* leaf = in.leaf_map.data();
        std::uint32_t* out = small_rows.data();
        std::size_t k = begin;
        // Every id is written, but k moves on only for a kept row, so a dropped id is overwritten
        // by the next one. For ids {7, 8, 9} with 8 dropped, 7 goes to slot 0, 8 to slot 1, then 9
        // over it, and k ends at 2.
        for (std::size_t i = begin; i < end; ++i) {
            const std::uint32_t r = ids[i];
            out[k] = r;  // k <= i: the slot is inside this chunk's stretch
            k += smaller[leaf[r]] ? 1 : 0;
        }
        kept[c] = k - begin;
    });
    // Must run in chunk order on one thread. Each earlier chunk kept at most kRowChunk ids, so
    // filled never exceeds from, and a move to the left cannot overwrite ids still waiting to be
    // moved. Source and target may overlap, hence memmove.
    std::size_t filled = 0;
    for (std::size_t c = 0; c < n_chunks; ++c) {
        const std::size_t from = c * kRowChunk;
        if (from != filled)
            std::memmove(small_rows.data() + filled, small_rows.data() + from, kept[c] * sizeof(std::uint32_t));
        filled += kept[c];
    }
    small_rows.resize(filled);
    return small_rows;
}

// The histogram of the smaller children's rows with the larger children
// derived from the parent. The full-precision build takes the rows grouped
// by leaf straight from the level's row list (a cell sums its rows in the
// same order either way).
Result<Hist> subtracted_histogram(const LevelScanInputs& in, std::span<const std::uint32_t> candidates,
                                  std::size_t n_leaves, const std::array<bool, kLeafSlots>& smaller,
                                  std::span<const SiblingTriple> triples, std::span<const std::size_t> axis_map) {
    // The quantised path takes two steps: build the smaller children, then fill in their siblings
    // as parent minus child. A parent cell of 10 and a smaller child's 4 give the larger child 6.
    if (in.qgh != nullptr) {
        QM_TRY_ASSIGN(const std::vector<std::uint32_t> small_rows, smaller_rows_listed(in, smaller));
        QM_TRY_ASSIGN(Hist child, direct_histogram(in, small_rows, candidates, n_leaves, true));
        QM_TRY(subtract_sibling_into(child, in.parent->hist, triples, axis_map));
        return child;
    }
    // The rows the previous level's bit pass grouped serve every build of
    // this level that wants them: the first to run places them.
    if (in.grouped != nullptr && in.grouped->smaller == smaller && in.grouped->groups.start.size() == n_leaves + 1) {
        return build_histogram_subtracted(in.matrix, in.gh, in.grouped->groups, in.leaf_map, n_leaves, candidates,
                                          in.weights, in.skip_weight_sums, in.parent->hist, triples, axis_map);
    }
    QM_TRY_ASSIGN(const LeafRows groups, group_rows_by_leaf(in.rows, in.leaf_map, n_leaves, smaller, true));
    return build_histogram_subtracted(in.matrix, in.gh, groups, in.leaf_map, n_leaves, candidates, in.weights,
                                      in.skip_weight_sums, in.parent->hist, triples, axis_map);
}

}  // namespace

Result<Hist> level_histogram(const LevelScanInputs& in, std::span<const std::uint32_t> candidates) {
    const std::size_t level = in.level;
    // Checked before the shift, which turns the level into its number of leaves.
    if (level >= kMaxTreeDepth) return err_oob("scan level");
    const std::size_t n_leaves = std::size_t{1} << level;
    // Subtraction needs a parent, a level below the root and permission, and then every candidate
    // among the parent's axes. One axis the parent lacks sends the whole level to the direct
    // build, and the partly filled map goes unused.
    bool subtract = in.parent != nullptr && level >= 1 && in.params.allow_subtraction;
    std::vector<std::size_t> axis_map;
    if (subtract) {
        QM_TRY(try_reserve(axis_map, candidates.size(), "subtraction axis map"));
        for (const std::uint32_t axis : candidates) {
            const auto& pa = in.parent->axes;
            const auto it = std::find(pa.begin(), pa.end(), axis);
            if (it == pa.end()) {
                subtract = false;
                break;
            }
            // Entry i is the position of candidate i in the parent: candidates {7, 2} against
            // parent axes {2, 5, 7} give {2, 0}.
            axis_map.push_back(static_cast<std::size_t>(it - pa.begin()));
        }
    }
    if (!subtract) return direct_histogram(in, in.rows, candidates, n_leaves, in.params.quantized);

    // The counts come first because they decide which children are built from rows and which are
    // derived.
    QM_TRY_ASSIGN(const LeafCounts counts, child_leaf_counts(in, n_leaves));

    std::vector<SiblingTriple> triples;
    QM_TRY(try_reserve(triples, n_leaves / 2, "subtraction triples"));
    const std::array<bool, kLeafSlots> smaller = smaller_children(counts, n_leaves, &triples);

    return subtracted_histogram(in, candidates, n_leaves, smaller, triples, axis_map);
}

Result<std::optional<NextLevelRows>> assign_leaf_bit_grouping_next(
    const BinnedMatrix& matrix, const Split& split, std::size_t level, std::span<const std::uint32_t> rows,
    bool every_row, std::span<std::uint8_t> leaf_map, const GrowParams& params, const LevelHistState& chosen,
    const LeafBitNames& names) {
    // Leaves after this split: level 0 gives 2, level 3 gives 16.
    const std::size_t n_next = std::size_t{2} << level;
    std::optional<LeafCounts> counts;
    // The quantised build lists its rows itself, so grouping would be wasted there. The bound on
    // n_next keeps the child index j + half inside the fixed arrays.
    if (params.allow_subtraction && !params.quantized && n_next <= kLeafSlots) {
        // The level just scanned acts as the parent here, so the child sizes are known before any
        // row is moved.
        counts = counts_from_parent(matrix, chosen, split, n_next);
    }
    if (!counts) {
        // The leaf map is updated on this path too. The empty result only tells the next scan to
        // group rows itself if it subtracts.
        QM_TRY(assign_leaf_bit(matrix, split, level, rows, every_row, leaf_map, names.col, names.bin, names.slot));
        return std::optional<NextLevelRows>{};
    }
    NextLevelRows out;
    out.smaller = smaller_children(*counts, n_next, nullptr);
    // The smaller children have to be known by now, because the pass picks out their rows while it
    // sets the bits.
    QM_TRY_ASSIGN(out.groups, assign_leaf_bit_and_group(matrix, split, level, rows, every_row, leaf_map, names,
                                                        n_next, out.smaller, true));
    return std::optional<NextLevelRows>(std::move(out));
}

Result<std::optional<LevelScanResult>> scan_level_axes(const LevelScanInputs& in,
                                                       std::span<const std::uint32_t> candidates) {
    // An empty optional is a success without a split, the same answer as when the scorer accepts
    // no candidate.
    if (candidates.empty()) return std::optional<LevelScanResult>{};
    const GrowParams& p = in.params;
    const BinnedMatrix& m = in.matrix;
    const std::size_t n = candidates.size();

    std::vector<std::size_t> n_data_bins;
    QM_TRY(try_resize(n_data_bins, n, "scan present bins"));
    for (std::size_t a = 0; a < n; ++a) {
        const std::uint32_t axis = candidates[a];
        const std::size_t nb = axis < m.grids.size() ? m.grids[axis].n_bins : 0;
        // The missing bin is taken off, so a grid of 17 bins has 16 present ones. An axis without
        // a grid gets 0, and the scorer skips it.
        n_data_bins[a] = nb == 0 ? 0 : nb - 1;
    }

    std::vector<MultiplierPair> pairs;
    // Pairs are stored by position in the candidate list, which is how the scorer looks them up,
    // and not by axis number.
    if (p.table_budget) {
        QM_TRY(try_reserve(pairs, n, "scan multipliers"));
        for (const std::uint32_t axis : candidates) {
            QM_TRY_ASSIGN(MultiplierPair mp, p.table_budget->multiplier_pair(axis, in.split_axes, m.provenance,
                                                                             m.grids, p.realized_extent, p.max_depth));
            pairs.push_back(mp);
        }
    }

    std::vector<ThresholdSet> bitmaps;
    // With these sets the scorer applies the fresh multiplier to a threshold that is not in the
    // axis' set; without them it uses the existing one throughout.
    const bool use_bitmaps = p.max_depth > 3 && p.realized_extent != nullptr;
    if (use_bitmaps) {
        QM_TRY(try_reserve(bitmaps, n, "scan realized bins"));
        for (const std::uint32_t axis : candidates) {
            if (axis >= m.provenance.size()) return err_oob("realized-bin axis provenance");
            // Sets are looked up by raw id, so binned axes that share one also share its
            // thresholds. An id past the end gets a default set.
            const std::size_t raw = m.provenance[axis].raw.value;
            const auto& sets = p.realized_extent->sets;
            bitmaps.push_back(raw < sets.size() ? sets[raw] : ThresholdSet{});
        }
    }

    QM_TRY_ASSIGN(Hist hist, timed_phase("grow.hist_build", [&] { return level_histogram(in, candidates); }));

    std::vector<std::uint8_t> axis_bytes;
    std::optional<MonotoneContext> mono;
    if (p.monotone) {
        QM_TRY(try_reserve(axis_bytes, n, "scan monotone bytes"));
        for (const std::uint32_t axis : candidates) {
            // An axis beyond the end of the constraint list is unconstrained.
            axis_bytes.push_back(axis < p.monotone->size() ? (*p.monotone)[axis] : kMonoNone);
        }
        mono = MonotoneContext{in.splits, in.level_bytes, axis_bytes};
    }

    // The spans point into pairs and bitmaps, so those vectors must stay alive and unchanged until
    // scoring is done. An absent list must be nullopt: the scorer rejects one that is shorter than
    // the axis list.
    const LevelScoreInputs score_in{
        hist,
        candidates,
        n_data_bins,
        in.level,
        in.hurdle,
        p.table_budget ? std::optional<std::span<const MultiplierPair>>(pairs) : std::nullopt,
        use_bitmaps ? std::optional<std::span<const ThresholdSet>>(bitmaps) : std::nullopt,
        mono,
    };
    QM_TRY_ASSIGN(std::optional<ScoredCandidate> best, timed_phase("grow.split_find", [&] {
                      return best_level_split_scored(score_in, split_rules(p));
                  }));
    if (!best) return std::optional<LevelScanResult>{};
    // The histogram is moved out only now, after the scorer has finished reading it.
    LevelScanResult out{*best, LevelHistState{std::move(hist), {}}};
    QM_TRY(catch_allocation("scan axis list", [&]() -> Status {
        // The order must match the histogram's axis positions, since the next level finds an axis'
        // cells by its place in this list.
        out.state.axes.assign(candidates.begin(), candidates.end());
        return {};
    }));
    return std::optional<LevelScanResult>(std::move(out));
}

}  // namespace quorvel

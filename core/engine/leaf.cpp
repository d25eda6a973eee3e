/*
 * Finds the leaf each row falls into and the value each leaf gives. Every level owns one bit of a
 * row's leaf byte, set from the row's bin on that level's split axis. Gradients and hessians are
 * summed per leaf over fixed row chunks, and a Newton step turns each leaf's sums into a float.
 * Path smoothing and the monotone clamp rewrite such floats in place, so the clamp's result holds
 * only until they change again. A level's bits can be set on their own, while rows are grouped, or
 * while they are summed.
 */
#include "leaf.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "../util/alloc.hpp"
#include "../util/parallel.hpp"

namespace quorvel {

namespace {

// Tested on the double before it is narrowed, since the cast is only defined within the float
// range. 1e39 is finite but fails here, the largest float being about 3.4e38.
bool representable_f32(double v) {
    return std::isfinite(v) && std::fabs(v) <= static_cast<double>(std::numeric_limits<float>::max());
}

}  // namespace

// Pulls g towards zero by l1_leaf and stops at zero: with l1_leaf 2, -5 becomes -3 and 1.5 becomes
// 0. The negated test also sends a NaN l1_leaf down the no-op path. A NaN g is returned as it is,
// because the comparison below would otherwise turn it into 0 and hide it from the callers' range
// checks.
double soft_threshold(double g, double l1_leaf) {
    if (!(l1_leaf > 0.0)) return g;
    if (std::isnan(g)) return g;
    const double shrunk = std::fabs(g) - l1_leaf;
    return std::copysign(shrunk > 0.0 ? shrunk : 0.0, g);
}

// A NaN step fails both comparisons and comes back as NaN, so clamping cannot disguise a bad step.
double clamp_step(double w, double cap) {
    if (w < -cap) return -cap;
    if (w > cap) return cap;
    return w;
}

// With g -6, h 3, lambda 1 and l1_leaf 2, d is 4, the shrunk gradient is -4 and the step is 1. The
// cap applies before leaf_scale: a cap of 0.5 and a scale of 0.1 give 0.05, not 0.1.
NewtonLeaf newton_leaf(std::optional<double> cap, double g, double h, double lambda, double l1_leaf,
                       double leaf_scale) {
    const double d = h + lambda;
    double w = 0.0;
    // A zero or negative denominator leaves the step at 0, as for an empty leaf with lambda 0. The
    // test is negated so that a NaN denominator still divides and reaches the caller as NaN.
    if (!(d <= 0.0)) w = -soft_threshold(g, l1_leaf) / d;
    if (cap) w = clamp_step(w, *cap);
    return {leaf_scale * w, d};
}

namespace {

// The bit a row of bin b takes at one level: missing rows (bin 0) go the
// split's missing way, present rows go left when their bin is at most
// bin_le. Without a branch: bins are random from row to row.
struct LeafBit {
    std::uint8_t bit;
    std::uint8_t miss;
    std::uint8_t le;

    // The level has to be below 8, since the cast to a byte would drop any higher bit. Both
    // missing cases are settled here, once per split, so that the per-row call only selects a
    // value.
    LeafBit(const Split& split, std::size_t level)
        : bit(static_cast<std::uint8_t>(1u << level)),
          miss(split.missing_left ? bit : std::uint8_t{0}),
          le(split.bin_le) {}

    // The low side as a mask, so that a pass over a column vectorises into
    // a few byte compares; a scalar pass still takes one conditional move.
    std::uint8_t operator()(std::uint8_t b) const {
        // The comparison gives 1 or 0, and negating it gives a mask of 0xFF or 0. At level 2 with
        // bin_le 10, bin 7 yields 0xFF & 4 = 4 and bin 11 yields 0. Bin 0 is also at most bin_le,
        // which is why the missing case has to override the mask.
        const auto low = static_cast<std::uint8_t>(-static_cast<int>(b <= le));
        return b == 0 ? miss : static_cast<std::uint8_t>(low & bit);
    }
};

// Texts of the bound errors of one caller.
struct LeafSumNames {
    const char* map;
    const char* leaf;
    const char* g;
    const char* h;
};

// One chunk's per-leaf sums; the first bad row of the chunk fails it.
Status sum_leaf_chunk(GradHessView gh, std::span<const std::uint32_t> rows, std::span<const std::uint8_t> leaf_map,
                      std::size_t n_leaves, const LeafSumNames& names, double* sg, double* sh, std::uint64_t* sc) {
    const std::size_t n_map = leaf_map.size();
    const std::size_t n_g = gh.g.size();
    const std::size_t n_h = gh.h.size();
    for (const std::uint32_t r : rows) {
        // Each bound is tested before the read it guards. Rows ahead of a bad one have already
        // been added, so the sums are meaningless once an error is returned.
        if (r >= n_map) return err_oob(names.map);
        const std::size_t l = leaf_map[r];
        if (l >= n_leaves) return err_oob(names.leaf);
        if (r >= n_g) return err_oob(names.g);
        if (r >= n_h) return err_oob(names.h);
        sg[l] += static_cast<double>(gh.g[r]);
        sh[l] += static_cast<double>(gh.h[r]);
        sc[l] += 1;
    }
    return {};
}

// Per-leaf sums over n listed rows: chunk_sum(lo, hi, g, h, count) adds the
// rows [lo, hi) of one fixed chunk into its own zeroed sums, and the chunks'
// sums are added in chunk order, so the result never depends on the thread
// count.
template <class ChunkSum>
Result<LeafAggregates> fold_leaf_chunks(std::size_t n, std::size_t n_leaves, ChunkSum&& chunk_sum) {
    // Chunk bounds depend on n and kRowChunk alone. That fixes which rows are added together, and
    // with it the rounding of the double sums.
    const std::size_t n_chunks = chunk_count(n, kRowChunk);
    LeafAggregates agg;
    // No rows or a single chunk needs no merge, so the sums go straight into agg. An empty list
    // still calls chunk_sum with the range [0, 0) and yields zero sums.
    if (n_chunks <= 1) {
        QM_TRY(chunk_sum(std::size_t{0}, n, agg.g.data(), agg.h.data(), agg.count.data()));
        return agg;
    }
    QM_TRY_ASSIGN(std::vector<double> pg, try_alloc<double>(n_chunks * n_leaves, "leaf sums"));
    QM_TRY_ASSIGN(std::vector<double> ph, try_alloc<double>(n_chunks * n_leaves, "leaf sums"));
    QM_TRY_ASSIGN(std::vector<std::uint64_t> pc, try_alloc<std::uint64_t>(n_chunks * n_leaves, "leaf sums"));
    QM_TRY(for_row_chunks(n, kRowChunk, [&](std::size_t c, std::size_t lo, std::size_t hi) -> Status {
        // Chunk c owns the n_leaves slots from here on, so chunks running in parallel never write
        // to the same slot. With 8 leaves, chunk 2 has slots 16 to 23.
        const std::size_t at = c * n_leaves;
        return chunk_sum(lo, hi, pg.data() + at, ph.data() + at, pc.data() + at);
    }));
    // Merged on one thread after all chunks are done. Adding each chunk as it finishes would let
    // the finishing order change the last bits of g and h.
    for (std::size_t c = 0; c < n_chunks; ++c) {
        for (std::size_t l = 0; l < n_leaves; ++l) {
            agg.g[l] += pg[c * n_leaves + l];
            agg.h[l] += ph[c * n_leaves + l];
            agg.count[l] += pc[c * n_leaves + l];
        }
    }
    return agg;
}

// The callers check depth against kMaxTreeDepth first, since both the shift and the leaf slots
// rely on it.
Result<LeafAggregates> sum_leaves(GradHessView gh, std::span<const std::uint32_t> rows,
                                  std::span<const std::uint8_t> leaf_map, std::size_t depth,
                                  const LeafSumNames& names) {
    const std::size_t n_leaves = std::size_t{1} << depth;
    return fold_leaf_chunks(rows.size(), n_leaves,
                            [&](std::size_t lo, std::size_t hi, double* sg, double* sh, std::uint64_t* sc) {
                                return sum_leaf_chunk(gh, rows.subspan(lo, hi - lo), leaf_map, n_leaves, names, sg,
                                                      sh, sc);
                            });
}

// Shared by leaf_values and assign_last_bit_and_sum, so a bad leaf id or a short gradient list
// reads the same whichever way the sums were made.
constexpr LeafSumNames kLeafValueNames{"leaf map", "leaf id out of range in leaf_values", "gh.g", "gh.h"};

}  // namespace

Result<std::vector<float>> leaf_values(GradHessView gh, std::span<const std::uint32_t> rows,
                                       std::span<const std::uint8_t> leaf_map, const LeafStep& step,
                                       std::size_t depth) {
    // Checked here as well as in leaf_values_from, because sum_leaves already sizes its sums by
    // depth.
    if (depth > kMaxTreeDepth) return err_internal("leaf_values depth {} exceeds the cap {}", depth, kMaxTreeDepth);
    QM_TRY_ASSIGN(const LeafAggregates agg, sum_leaves(gh, rows, leaf_map, depth, kLeafValueNames));
    return leaf_values_from(agg, step, depth);
}

// Works from finished sums, so rows need not be read again when the same aggregates also go to
// apply_path_smooth. One leaf whose value does not fit a float fails the whole call, and no
// partial vector is returned.
Result<std::vector<float>> leaf_values_from(const LeafAggregates& agg, const LeafStep& step, std::size_t depth) {
    if (depth > kMaxTreeDepth) return err_internal("leaf_values depth {} exceeds the cap {}", depth, kMaxTreeDepth);
    const std::size_t n_leaves = std::size_t{1} << depth;
    // Filled with zeros because the loop writes only the first 2^depth entries; any slot beyond
    // them stays 0.
    QM_TRY_ASSIGN(std::vector<float> out, try_alloc<float>(ObliviousTree::slot_count(depth), "leaf values", 0.0f));
    for (std::size_t l = 0; l < n_leaves; ++l) {
        const double v =
            newton_leaf(step.max_delta_step, agg.g[l], agg.h[l], step.lambda, step.l1_leaf, step.leaf_scale).value;
        if (!representable_f32(v)) return err_invalid_input("Newton leaf value is not finite/representable as f32");
        out[l] = static_cast<float>(v);
    }
    return out;
}

// The same sums as leaf_values takes, handed out unreduced; only the error texts differ, which
// tells the two calls apart.
Result<LeafAggregates> leaf_aggregates(GradHessView gh, std::span<const std::uint32_t> rows,
                                       std::span<const std::uint8_t> leaf_map, std::size_t depth) {
    if (depth > kMaxTreeDepth) {
        return err_internal("leaf_aggregates depth {} exceeds the cap {}", depth, kMaxTreeDepth);
    }
    return sum_leaves(gh, rows, leaf_map, depth,
                      {"ps leaf map", "leaf id out of range in leaf_aggregates", "ps gh.g", "ps gh.h"});
}

// Blends each node's value with its parent's smoothed value, from the root down to the leaves, and
// writes the leaves back to `values`. On entry `values` must hold the leaves' own values, and agg
// the sums of the same leaves. A path_smooth that is zero, negative or not finite turns smoothing
// off and leaves `values` alone.
Status apply_path_smooth(std::span<float> values, const LeafAggregates& agg, const LeafStep& step,
                         double path_smooth, std::size_t depth, bool hessian_weighted) {
    const double ps = path_smooth;
    if (!(std::isfinite(ps) && ps > 0.0)) return {};
    if (depth > kMaxTreeDepth || values.size() < (std::size_t{1} << depth)) {
        return err_internal("apply_path_smooth shape: depth {} (cap {})", depth, kMaxTreeDepth);
    }
    const std::size_t n_leaves = std::size_t{1} << depth;
    double h_total = 0.0;
    std::uint64_t c_total = 0;
    for (std::size_t k = 0; k < n_leaves; ++k) {
        h_total += agg.h[k];
        c_total += agg.count[k];
    }
    // Dividing a node's hessian by the mean per row puts its weight on the scale of a row count,
    // so path_smooth means the same in both modes. With 100 rows and a hessian total of 25 the
    // mean is 0.25, and a node with hessian 5 weighs 20 rows. Without a usable positive mean the
    // plain counts are used.
    const double mean_h = c_total == 0 ? 0.0 : h_total / static_cast<double>(c_total);
    const bool by_hessian = hessian_weighted && std::isfinite(mean_h) && mean_h > 0.0;

    // Smoothed values of the previous depth's nodes (node m of depth o gathers
    // the leaves whose low o bits equal m).
    std::array<double, kLeafSlots> parent{};
    // Kept apart from `parent` because two children read each parent entry. Node 0 would otherwise
    // overwrite the entry that node n_nodes / 2 still needs.
    std::array<double, kLeafSlots> current{};
    std::array<double, kLeafSlots> ng{};
    std::array<double, kLeafSlots> nh{};
    std::array<double, kLeafSlots> nc{};
    for (std::size_t o = 0; o <= depth; ++o) {
        const std::size_t n_nodes = std::size_t{1} << o;
        ng.fill(0.0);
        nh.fill(0.0);
        nc.fill(0.0);
        for (std::size_t k = 0; k < n_leaves; ++k) {
            // Level o sets bit o, so the low o bits of a leaf id name its ancestor at depth o. At
            // depth 2, leaves 2 and 6 both fall into node 2.
            const std::size_t m = k & (n_nodes - 1);
            ng[m] += agg.g[k];
            nh[m] += agg.h[k];
            nc[m] += static_cast<double>(agg.count[k]);
        }
        for (std::size_t m = 0; m < n_nodes; ++m) {
            // Dropping the node's top bit gives its parent: node 6 of 8 is masked with 3 and reads
            // parent 2. The root has no parent and is drawn towards 0.
            const double parent_value = o == 0 ? 0.0 : parent[m & ((n_nodes >> 1) - 1)];
            const double weight = by_hessian ? nh[m] / mean_h : nc[m];
            double own;
            // Inner nodes have no stored value, so theirs is worked out with the formula of
            // newton_leaf from the gathered sums. At full depth the given leaf values are taken,
            // which keeps whatever was done to them beforehand.
            if (o < depth) {
                const double d = nh[m] + step.lambda;
                double s = 0.0;
                if (!(d <= 0.0)) s = -soft_threshold(ng[m], step.l1_leaf) / d;
                if (step.max_delta_step) s = clamp_step(s, *step.max_delta_step);
                own = s * step.leaf_scale;
            } else {
                own = static_cast<double>(values[m]);
            }
            // With own value 1.0, weight 30, path_smooth 10 and parent 0.2 the result is (30 + 2)
            // / 40 = 0.8. An empty node has weight 0 and takes its parent's value; path_smooth
            // above 0 keeps that division defined.
            current[m] = (own * weight + ps * parent_value) / (ps + weight);
        }
        parent = current;
    }
    // All leaves are checked before the first is written, so an error leaves `values` unchanged.
    for (std::size_t k = 0; k < n_leaves; ++k) {
        if (!representable_f32(current[k])) {
            return err_invalid_input("path_smooth leaf value is not finite/representable as f32");
        }
    }
    for (std::size_t k = 0; k < n_leaves; ++k) values[k] = static_cast<float>(current[k]);
    return {};
}

// Marks the leaves that some row could reach, judging by splits that reuse an axis. Entries from
// 2^d on stay true, as does every entry when no axis repeats.
std::array<bool, kLeafSlots> monotone_reachable(std::span<const Split> splits) {
    std::array<bool, kLeafSlots> reach;
    reach.fill(true);
    const std::size_t d = std::min(splits.size(), kMaxTreeDepth);
    // Levels that share an axis with another level; only those can contradict.
    bool any_repeat = false;
    for (std::size_t p = 0; p < d && !any_repeat; ++p) {
        for (std::size_t q = p + 1; q < d; ++q) {
            if (splits[q].axis == splits[p].axis) {
                any_repeat = true;
                break;
            }
        }
    }
    if (!any_repeat) return reach;
    const std::size_t n_leaves = std::size_t{1} << d;
    for (std::size_t i = 0; i < n_leaves; ++i) {
        for (std::size_t p = 0; p < d && reach[i]; ++p) {
            const std::uint32_t x = splits[p].axis;
            std::size_t levels = 0;
            bool missing_possible = true;
            bool has_hi = false;
            bool has_lo = false;
            std::uint8_t hi = 0;
            std::uint8_t lo = 0;
            for (std::size_t q = 0; q < d; ++q) {
                if (splits[q].axis != x) continue;
                ++levels;
                const bool bit = ((i >> q) & 1) != 0;
                if (bit) {
                    // A set bit means bin <= bin_le, so the tightest upper bound is the smallest;
                    // a clear bit means bin > bin_le, so the largest lower bound counts.
                    hi = has_hi ? std::min(hi, splits[q].bin_le) : splits[q].bin_le;
                    has_hi = true;
                } else {
                    lo = has_lo ? std::max(lo, splits[q].bin_le) : splits[q].bin_le;
                    has_lo = true;
                }
                // A missing row follows missing_left at every level, so it reaches this leaf only
                // if each bit on this axis agrees with it.
                if (bit != splits[q].missing_left) missing_possible = false;
            }
            // Present rows need a bin above lo and at most hi. With bin_le 10 at level 0 and 20 at
            // level 1, a leaf with bit 0 set and bit 1 clear asks for a bin at most 10 and above
            // 20: lo 20 >= hi 10, so only missing rows could get there.
            if (levels >= 2 && !missing_possible && has_lo && has_hi && lo >= hi) reach[i] = false;
        }
    }
    return reach;
}

// Repeatedly averages leaf pairs that break a declared direction until none does. `values` is
// edited in place, also when the call ends in an error.
Status clamp_monotone(std::span<float> values, std::span<const Split> splits, std::size_t depth,
                      std::optional<std::span<const std::uint8_t>> monotone) {
    if (depth > splits.size() || depth > kMaxTreeDepth || (std::size_t{1} << depth) > values.size()) {
        return err_internal("clamp_monotone shape: depth {} (cap {}), {} splits, {} leaves", depth, kMaxTreeDepth,
                            splits.size(), values.size());
    }
    if (!monotone || depth == 0) return {};
    std::array<std::uint8_t, kMaxTreeDepth> level_byte{};
    bool any = false;
    for (std::size_t l = 0; l < depth; ++l) {
        const std::uint32_t axis = splits[l].axis;
        // An axis beyond the end of the constraint list counts as unconstrained.
        level_byte[l] = axis < monotone->size() ? (*monotone)[axis] : kMonoNone;
        any = any || mono_constrained(level_byte[l]);
    }
    if (!any) return {};
    // Pairs with an unreachable leaf are skipped, so a leaf no row can land in does not drag a
    // real leaf's value along.
    const auto reach = monotone_reachable(splits.first(depth));
    const std::size_t n_leaves = std::size_t{1} << depth;
    // At depth 3 this allows 128 sweeps; up to depth 2 the floor of 64 applies.
    const std::size_t max_sweeps = std::max<std::size_t>(64, 16 * n_leaves);
    // Every reachable leaf pair (j, k) that differs only in a constrained
    // level's bit, with that level's byte, in a fixed order.
    const auto for_each_constrained_pair = [&](auto&& pair) {
        for (std::size_t l = 0; l < depth; ++l) {
            if (!mono_constrained(level_byte[l])) continue;
            const std::size_t step = std::size_t{1} << l;
            for (std::size_t j = 0; j < n_leaves; ++j) {
                // Visits each pair once, from the leaf with the bit clear. That leaf, j, is the
                // high-bin side and k the low-bin side.
                if ((j & step) != 0) continue;
                const std::size_t k = j + step;
                if (!reach[j] || !reach[k]) continue;
                pair(level_byte[l], j, k);
            }
        }
    };
    bool changed = true;
    for (std::size_t sweep = 0; sweep < max_sweeps && changed; ++sweep) {
        changed = false;
        for_each_constrained_pair([&](std::uint8_t dir, std::size_t j, std::size_t k) {
            // For an increasing axis the high side j must not be below k: with j at 0.2 and k at
            // 0.6, both become 0.4. Moving a leaf may break a pair it forms on another level, so
            // sweeps go on until one changes nothing.
            const bool violated = dir == kMonoIncreasing ? values[k] > values[j] : values[j] > values[k];
            if (violated) {
                const float mean = (values[j] + values[k]) * 0.5f;
                values[j] = mean;
                values[k] = mean;
                changed = true;
            }
        });
    }
    if (!changed) return {};
    // Reached only when the last permitted sweep still moved something. What remains is accepted
    // if it is no more than rounding, measured against the largest leaf but at least 1: with a
    // largest value of 4 the bar is about 3.8e-6.
    float scale = 1.0f;
    for (std::size_t j = 0; j < n_leaves; ++j) scale = std::max(scale, std::fabs(values[j]));
    const float bar = scale * 0x1.0p-20f;
    float worst = 0.0f;
    for_each_constrained_pair([&](std::uint8_t dir, std::size_t j, std::size_t k) {
        const float v = dir == kMonoIncreasing ? values[k] - values[j] : values[j] - values[k];
        if (v > worst) worst = v;
    });
    if (worst <= bar) return {};
    return err_internal(
        "clamp_monotone did not reach the monotone cone in {} sweeps (depth {}, {} leaves): worst residual "
        "violation {} exceeds the {} rounding bar, so these leaves would break a declared monotone constraint on "
        "the served model",
        max_sweeps, depth, n_leaves, worst, bar);
}

// True only for the list 0, 1, ..., n-1 in order. XOR is zero where an entry matches its position,
// and OR keeps every mismatch: {0, 2, 1} gives 0 | 3 | 3 = 3.
bool rows_are_all(std::span<const std::uint32_t> rows, std::size_t n) {
    if (rows.size() != n) return false;
    std::uint32_t bad = 0;
    for (std::size_t i = 0; i < n; ++i) bad |= rows[i] ^ static_cast<std::uint32_t>(i);
    return bad == 0;
}

// Finds out for itself whether the rows are the full list. The axis is tested before the column is
// indexed; a bad axis just gives false here and is reported by the overload called next.
Status assign_leaf_bit(const BinnedMatrix& matrix, const Split& split, std::size_t level,
                       std::span<const std::uint32_t> rows, std::span<std::uint8_t> leaf_map, const char* col_text,
                       const char* bin_text, const char* slot_text) {
    const bool every_row = split.axis < matrix.data.size() && rows_are_all(rows, matrix.data[split.axis].size());
    return assign_leaf_bit(matrix, split, level, rows, every_row, leaf_map, col_text, bin_text, slot_text);
}

namespace {

// One level's bit pass, chunk by chunk over the listed rows.
class BitPass {
public:
    static Result<BitPass> make(const BinnedMatrix& matrix, const Split& split, std::size_t level,
                                std::span<const std::uint32_t> rows, bool every_row,
                                std::span<std::uint8_t> leaf_map, const LeafBitNames& names) {
        if (split.axis >= matrix.data.size()) return err_oob(names.col);
        const std::vector<std::uint8_t>& col = matrix.data[split.axis];
        // every_row is the caller's statement about the order of the ids. The two size tests keep
        // the straight pass, which indexes without checks, inside the column and the map.
        const bool straight = every_row && rows.size() == col.size() && leaf_map.size() >= col.size();
        return BitPass(col, LeafBit(split, level), rows, leaf_map, straight, straight && level == 0, names);
    }

    bool straight() const { return straight_; }

    // Every row once, in order: a straight pass over the column. The first
    // level's pass writes each byte whole, so the map need not start clear.
    void straight_chunk(std::size_t begin, std::size_t end) const {
        const std::uint8_t* bins = col_.data();
        std::uint8_t* map = map_.data();
        const LeafBit bit = bit_;
        if (first_) {
            for (std::size_t i = begin; i < end; ++i) map[i] = bit(bins[i]);
            return;
        }
        // OR keeps the bits of earlier levels. Straight chunks cover disjoint rows, so plain byte
        // writes do not collide.
        for (std::size_t i = begin; i < end; ++i) map[i] = static_cast<std::uint8_t>(map[i] | bit(bins[i]));
    }

    // The pass over listed rows, held in locals: byte stores may alias
    // anything, so a loop that keeps one of these does not reload the
    // pass's pointers and bounds after every store.
    struct Listed {
        const std::uint8_t* bins;
        std::size_t n_bins;
        std::uint8_t* map;
        std::size_t n_map;
        LeafBit bit;
        const LeafBitNames* names;

        // Sets row r's bit and gives its new leaf byte; null, or the text of
        // the bound the row broke. A row listed twice writes the same byte
        // twice with the same value; relaxed atomic access keeps that well
        // defined across chunks.
        const char* set(std::uint32_t r, std::uint8_t& leaf) const {
            // Both bounds come before any access, so a bad row changes nothing. The new bit is
            // ORed in at every level, the first included, so a listed pass needs a map that starts
            // at zero.
            if (r >= n_bins) return names->bin;
            if (r >= n_map) return names->slot;
            std::atomic_ref<std::uint8_t> cell(map[r]);
            leaf = static_cast<std::uint8_t>(cell.load(std::memory_order_relaxed) | bit(bins[r]));
            cell.store(leaf, std::memory_order_relaxed);
            return nullptr;
        }
    };

    // The result points at this pass's names_, so it must not outlive the pass.
    Listed listed() const { return {col_.data(), col_.size(), map_.data(), map_.size(), bit_, &names_}; }

    Status listed_chunk(std::size_t begin, std::size_t end) const {
        const Listed at = listed();
        const std::uint32_t* ids = rows_.data();
        for (std::size_t i = begin; i < end; ++i) {
            std::uint8_t leaf;
            // Rows before the bad one keep their new bits, so after an error the map may be partly
            // updated.
            if (const char* bad = at.set(ids[i], leaf)) return err_oob(bad);
        }
        return {};
    }

    Status chunk(std::size_t begin, std::size_t end) const {
        if (!straight_) return listed_chunk(begin, end);
        straight_chunk(begin, end);
        return {};
    }

private:
    BitPass(std::span<const std::uint8_t> col, LeafBit bit, std::span<const std::uint32_t> rows,
            std::span<std::uint8_t> map, bool straight, bool first, const LeafBitNames& names)
        : col_(col), bit_(bit), rows_(rows), map_(map), straight_(straight), first_(first), names_(names) {}

    std::span<const std::uint8_t> col_;
    LeafBit bit_;
    std::span<const std::uint32_t> rows_;
    std::span<std::uint8_t> map_;
    bool straight_;
    bool first_;  // a straight pass of the first level
    // Held by value, since assign_leaf_bit builds its names as a temporary that is gone once make
    // returns.
    LeafBitNames names_;
};

}  // namespace

Status assign_leaf_bit(const BinnedMatrix& matrix, const Split& split, std::size_t level,
                       std::span<const std::uint32_t> rows, bool every_row, std::span<std::uint8_t> leaf_map,
                       const char* col_text, const char* bin_text, const char* slot_text) {
    QM_TRY_ASSIGN(const BitPass pass,
                  BitPass::make(matrix, split, level, rows, every_row, leaf_map, {col_text, bin_text, slot_text}));
    // The straight pass has no failing case, so its chunks return nothing.
    if (pass.straight()) {
        each_row_chunk(rows.size(), kRowChunk,
                       [&](std::size_t, std::size_t begin, std::size_t end) { pass.straight_chunk(begin, end); });
        return {};
    }
    return for_row_chunks(rows.size(), kRowChunk, [&](std::size_t, std::size_t begin, std::size_t end) -> Status {
        return pass.listed_chunk(begin, end);
    });
}

Result<LeafRows> assign_leaf_bit_and_group(const BinnedMatrix& matrix, const Split& split, std::size_t level,
                                           std::span<const std::uint32_t> rows, bool every_row,
                                           std::span<std::uint8_t> leaf_map, const LeafBitNames& names,
                                           std::size_t n_leaves, std::span<const bool> keep, bool defer_place) {
    QM_TRY_ASSIGN(const BitPass pass, BitPass::make(matrix, split, level, rows, every_row, leaf_map, names));
    // Each chunk's bits are set while its leaf bytes are still in the
    // core's cache, and counted straight after.
    auto before = [&](std::size_t begin, std::size_t end) -> Status { return pass.chunk(begin, end); };
    // Passes pass.straight() rather than every_row, so the grouping relies on the full order only
    // when the sizes agree too. n_leaves has to cover the ids as they stand after this level's
    // bit, because the grouping reads them afterwards.
    return group_rows_by_leaf_after(rows, leaf_map, n_leaves, keep, defer_place, before, pass.straight());
}

Result<LeafAggregates> assign_last_bit_and_sum(const BinnedMatrix& matrix, const Split& split, std::size_t level,
                                               std::span<const std::uint32_t> rows, bool every_row,
                                               std::span<std::uint8_t> leaf_map, GradHessView gh,
                                               const LeafBitNames& names) {
    // The sums need a slot for each of the 2^(level + 1) leaves, so the last level allowed is
    // kMaxTreeDepth - 1. Level 2 gives 2 << 2 = 8 leaves.
    if (level >= kMaxTreeDepth) return err_internal("leaf bit level {} exceeds the cap {}", level, kMaxTreeDepth);
    QM_TRY_ASSIGN(const BitPass pass, BitPass::make(matrix, split, level, rows, every_row, leaf_map, names));
    const std::vector<std::uint8_t>& col = matrix.data[split.axis];
    const std::size_t n_leaves = std::size_t{2} << level;
    const LeafSumNames& sums = kLeafValueNames;
    // A chunk sets its rows' bits and adds each row to its finished leaf in
    // row order: the sums of sum_leaves over the same chunks.
    const std::size_t n = col.size();
    // Gradient lists covering all rows are checked once here, which spares the loop two tests per
    // row. If one is too short, the listed pass below runs instead and reports the row that goes
    // beyond it.
    if (pass.straight() && gh.g.size() >= n && gh.h.size() >= n) {
        return fold_leaf_chunks(n, n_leaves, [&](std::size_t lo, std::size_t hi, double* sg, double* sh,
                                                 std::uint64_t* sc) -> Status {
            // The chunk's bits first, in one vector pass, then its sums.
            pass.straight_chunk(lo, hi);
            const std::uint8_t* map = leaf_map.data();
            const float* g = gh.g.data();
            const float* h = gh.h.data();
            for (std::size_t i = lo; i < hi; ++i) {
                const std::uint8_t l = map[i];
                // Still needed in the straight pass: after the first level the byte keeps the bits
                // already in the map, and a stray higher bit would index past the leaf sums.
                if (l >= n_leaves) return err_oob(sums.leaf);
                sg[l] += static_cast<double>(g[i]);
                sh[l] += static_cast<double>(h[i]);
                sc[l] += 1;
            }
            return {};
        });
    }
    return fold_leaf_chunks(rows.size(), n_leaves, [&](std::size_t lo, std::size_t hi, double* sg, double* sh,
                                                       std::uint64_t* sc) -> Status {
        const BitPass::Listed at = pass.listed();
        const std::uint32_t* ids = rows.data();
        for (std::size_t i = lo; i < hi; ++i) {
            const std::uint32_t r = ids[i];
            std::uint8_t l = 0;
            // `set` hands back the finished leaf, so the map is not read again. A row listed twice
            // has its bit set to the same value but is added to the sums twice.
            if (const char* bad = at.set(r, l)) return err_oob(bad);
            if (l >= n_leaves) return err_oob(sums.leaf);
            if (r >= gh.g.size()) return err_oob(sums.g);
            if (r >= gh.h.size()) return err_oob(sums.h);
            sg[l] += static_cast<double>(gh.g[r]);
            sh[l] += static_cast<double>(gh.h[r]);
            sc[l] += 1;
        }
        return {};
    });
}

}  // namespace quorvel

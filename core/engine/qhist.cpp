/*
 * Turns per-row gradients and hessians into scaled 32-bit integers and sums them per leaf, axis
 * and bin into a level histogram. quantize_grad_hess must run first, because
 * build_quantized_histogram divides its integer totals by the scales stored in that result. The
 * build handles axes in parallel. Each axis adds runs of rows into hot accumulators, merges those
 * into one 64-bit accumulator and writes the converted sums to its own cells. Integer sums do not
 * depend on how rows are split into runs, whereas the double weight sums can differ in their last
 * bits.
 */
#include "qhist.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "../util/alloc.hpp"
#include "../util/parallel.hpp"
#include "../util/rng.hpp"

namespace quorvel {

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr double kQuantTarget = 1073741823.5;  // 2^30 - 0.5
constexpr std::uint64_t kQuantSalt = 0x3e08d64756aeb12bULL;

// Picks the multiplier that takes max_abs to the target. An all-zero input has no magnitude to
// scale by and gets 1.0, which avoids a division by zero.
Result<float> quant_scale(double max_abs) {
    const double q = max_abs > 0.0 ? kQuantTarget / max_abs : 1.0;
    // A maximum below roughly 3.2e-30 asks for more than a float can hold. Clamping keeps the
    // scale finite, and such inputs just use fewer integer steps.
    const double clamped = q > static_cast<double>(std::numeric_limits<float>::max())
                               ? static_cast<double>(std::numeric_limits<float>::max())
                               : q;
    const float rounded = static_cast<float>(clamped);
    // The bound is half the smallest subnormal float. Anything at or below it would become 0.0f in
    // the cast and make the later 1 / scale infinite.
    if (!(clamped > 7.006492321624085e-46) || std::isinf(rounded)) {
        return err_invalid_input("quantization scale is not finite: {}", q);
    }
    return rounded;
}

// Seeded rounding of value * scale: floor plus one above the half, a coin
// decided by (key, coordinate) on an exact half.
Result<std::int32_t> quant_round(float value, double scale, std::uint64_t key, std::uint64_t coord) {
    // The callers pass a widened float, so both factors have at most 24 significant bits and the
    // product is exact in a double. The test for an exact half relies on this.
    const double x = static_cast<double>(value) * scale;
    // Floor keeps d in the same sense for negative values: -2.3 gives f = -3 and d = 0.7, hence
    // -2, while -2.5 gives d = 0.5 and a coin between -3 and -2.
    const double f = std::floor(x);
    const double d = x - f;
    double r = f;
    if (d > 0.5) {
        r = f + 1.0;
    } else if (d == 0.5) {
        const std::uint64_t z = splitmix64_mix((coord * kSplitMixMul2) ^ key);
        // The top 53 bits plus one give u in (0, 1], so both outcomes are practically equally
        // likely and ties add no steady bias to the sums.
        const double u = static_cast<double>((z >> 11) + 1) * 0x1.0p-53;
        if (u < 0.5) r = f + 1.0;
    }
    // This must precede the cast, since converting an out-of-range double to int32 is undefined.
    // The negated form also rejects NaN.
    if (!(r >= -2147483648.0 && r <= 2147483647.0)) return err_invalid_input("quantized value {} escaped i32", r);
    return static_cast<std::int32_t>(r);
}

// Read-only views shared by the parallel axis tasks; the caller's arrays must outlive the build.
// Leaf ids are bytes, so rows can only reach leaves 0 to 255.
struct QuantInputs {
    std::span<const std::vector<std::uint8_t>> columns;
    const QuantGradHess& qgh;
    std::span<const std::uint8_t> leaf_of_row;
    std::size_t n_leaves;
    std::size_t n_bins;
    std::span<const float> weights;
    bool skip_weight_sums;
};

// Adds the rows of one run into a zeroed hot accumulator of one axis.
template <bool Weighted, bool Checked>
Status quant_rows(const QuantInputs& in, const std::vector<std::uint8_t>& col,
                  std::span<const std::uint32_t> rows, AxisQHistHot& hot) {
    // The unchecked form reads by row id with no bounds test and is valid only after quant_run has
    // compared the largest id with every array length.
    QGhcCell* cells = hot.ghc.data();
    double* wcells = hot.wsum.data();
    const std::size_t n_cells = hot.ghc.size();
    const std::uint8_t* column = col.data();
    const std::uint8_t* leaf = in.leaf_of_row.data();
    const std::int32_t* g = in.qgh.g.data();
    const std::int32_t* h = in.qgh.h.data();
    const float* w = in.weights.data();
    for (const std::uint32_t r : rows) {
        if constexpr (Checked) {
            if (r >= col.size()) return err_oob("quant row out of column");
            if (r >= in.leaf_of_row.size()) return err_oob("quant row out of leaf map");
        }
        const std::size_t b = column[r];
        const std::size_t l = leaf[r];
        // Tested in both forms, because quant_run screens row ids but not the bin and leaf values
        // stored at those rows.
        if (b >= in.n_bins || l >= in.n_leaves) return err_oob("leaf or bin id out of quant histogram range");
        const std::size_t k = l * in.n_bins + b;
        if constexpr (Checked) {
            if (k >= n_cells) return err_oob("quant ghc cell");
            if (r >= in.qgh.g.size()) return err_oob("qgh.g");
        }
        QGhcCell& c = cells[k];
        // At most 2^32 - 1 rows of magnitude up to 2^31 stay below 2^63, so a cell's sum cannot
        // overflow.
        c.g += g[r];
        if constexpr (Checked) {
            if (r >= in.qgh.h.size()) return err_oob("qgh.h");
        }
        c.h += h[r];
        if constexpr (Checked) {
            if (c.count == kU32Max) return err_oob("quant bin count overflow");
        }
        c.count += 1;
        if constexpr (Weighted) {
            if constexpr (Checked) {
                if (r >= in.weights.size()) return err_oob("quant weight");
            }
            wcells[k] += static_cast<double>(w[r]);
        }
    }
    return {};
}

// Expects a zeroed accumulator and fills it from one run. A single pass over the ids decides
// whether the faster unchecked loop may be used.
Status quant_run(const QuantInputs& in, std::uint32_t axis, std::span<const std::uint32_t> rows, AxisQHistHot& hot) {
    if (axis >= in.columns.size()) return err_oob("axis has no column");
    const std::vector<std::uint8_t>& col = in.columns[axis];
    if (!rows.empty()) {
        std::uint32_t max_row = 0;
        for (const std::uint32_t r : rows) max_row = std::max(max_row, r);
        // With arrays of 1000 rows, a largest id of 999 takes the unchecked loop, while 1000 takes
        // the checked one, which returns an error instead of reading past the end.
        std::size_t limit = std::min({col.size(), in.leaf_of_row.size(), in.qgh.g.size(), in.qgh.h.size()});
        // Weights limit the ids only when they are read, so they may be empty if weight sums are
        // skipped.
        if (!in.skip_weight_sums) limit = std::min(limit, in.weights.size());
        // A count can only reach 2^32 - 1 in a run of that many rows.
        const bool checked = std::size_t{max_row} >= limit || rows.size() >= kU32Max;
        Status s = in.skip_weight_sums ? (checked ? quant_rows<false, true>(in, col, rows, hot)
                                                  : quant_rows<false, false>(in, col, rows, hot))
                                       : (checked ? quant_rows<true, true>(in, col, rows, hot)
                                                  : quant_rows<true, false>(in, col, rows, hot));
        if (!s) return s;
    }
    if (in.skip_weight_sums) {
        // Each row then counts as weight 1. Every 32-bit count is exact in a double.
        for (std::size_t i = 0; i < hot.ghc.size(); ++i) hot.wsum[i] = static_cast<double>(hot.ghc[i].count);
    }
    return {};
}

// Clears the cells but keeps the storage, so a slot can serve many chunks with one allocation.
void zero_hot(AxisQHistHot& hot) {
    std::fill(hot.ghc.begin(), hot.ghc.end(), QGhcCell{});
    std::fill(hot.wsum.begin(), hot.wsum.end(), 0.0);
}

// Short row sets go through one accumulator. Longer ones are cut into chunks whose accumulators
// are merged into acc and reused.
Result<AxisQHist> axis_quantized(const QuantInputs& in, std::span<const std::uint32_t> rows, std::uint32_t axis,
                                 std::size_t concurrent_axes) {
    QM_TRY_ASSIGN(AxisQHist acc, AxisQHist::try_zeros(in.n_leaves, in.n_bins));
    if (rows.size() < kHistChunkThreshold) {
        QM_TRY_ASSIGN(AxisQHistHot hot, AxisQHistHot::try_zeros(in.n_leaves, in.n_bins));
        QM_TRY(quant_run(in, axis, rows, hot));
        QM_TRY(add_qhot_into_qhist(acc, hot));
        return acc;
    }
    const std::size_t n_chunks = chunk_count(rows.size(), kRowChunk);
    const bool serial = n_chunks < 16;
    std::size_t window = 1;
    if (!serial) {
        const std::size_t axes = std::max<std::size_t>(concurrent_axes, 1);
        // Shares about two slots per thread among the axes, rounded up, with at least two each.
        // Eight threads and 3 axes give (16 + 2) / 3 = 6; with 20 axes the quotient is 1, raised
        // to 2.
        window = std::max<std::size_t>(2, (2 * current_threads() + axes - 1) / axes);
        window = std::min(window, n_chunks);
    }
    std::vector<AxisQHistHot> slots;
    QM_TRY(try_resize(slots, window, "axis quant hot ghc"));
    auto produce = [&](std::size_t c, std::size_t slot) -> Status {
        AxisQHistHot& hot = slots[slot];
        // A slot gets its cells on first use. Later chunks find them already cleared by consume.
        if (hot.ghc.size() != acc.g.size()) {
            QM_TRY_ASSIGN(hot, AxisQHistHot::try_zeros(in.n_leaves, in.n_bins));
        }
        const std::size_t begin = c * kRowChunk;
        return quant_run(in, axis, rows.subspan(begin, std::min(kRowChunk, rows.size() - begin)), hot);
    };
    auto consume = [&](std::size_t, std::size_t slot) -> Status {
        QM_TRY(add_qhot_into_qhist(acc, slots[slot]));
        // Must follow the merge: the next chunk in this slot adds on top of what is there, so
        // leftovers would be counted twice.
        zero_hot(slots[slot]);
        return {};
    };
    QM_TRY(ordered_pipeline(n_chunks, window, produce, consume, serial));
    return acc;
}

}  // namespace

Result<AxisQHist> AxisQHist::try_zeros(std::size_t n_leaves, std::size_t n_bins) {
    QM_TRY_ASSIGN(std::size_t cells, Hist::checked_cell_count(n_leaves, n_bins));
    AxisQHist out;
    if (cells == 0) return out;
    QM_TRY_ASSIGN(out.g, try_alloc<std::int64_t>(cells, "axis quant histogram g"));
    QM_TRY_ASSIGN(out.h, try_alloc<std::int64_t>(cells, "axis quant histogram h"));
    QM_TRY_ASSIGN(out.wsum, try_alloc<double>(cells, "axis quant histogram wsum"));
    QM_TRY_ASSIGN(out.count, try_alloc<std::uint32_t>(cells, "axis quant histogram count"));
    return out;
}

Result<AxisQHistHot> AxisQHistHot::try_zeros(std::size_t n_leaves, std::size_t n_bins) {
    return zeroed_axis_cells<AxisQHistHot>(n_leaves, n_bins, "axis quant hot ghc", "axis quant hot wsum");
}

Result<QuantGradHess> quantize_grad_hess(GradHessView gh, std::uint64_t seed, std::uint32_t round) {
    if (gh.g.size() != gh.h.size()) return err_shape("GradHess g len {} != h len {}", gh.g.size(), gh.h.size());
    const std::size_t n = gh.g.size();
    double max_g = 0.0;
    double max_h = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
        // std::max(max_g, NaN) keeps max_g, so without this test a NaN would not show in the
        // maximum.
        if (!std::isfinite(gh.g[t]) || !std::isfinite(gh.h[t])) {
            return err_invalid_input("GradHess row {} must be finite before quantization", t);
        }
        max_g = std::max(max_g, std::fabs(static_cast<double>(gh.g[t])));
        max_h = std::max(max_h, std::fabs(static_cast<double>(gh.h[t])));
    }
    QuantGradHess out;
    QM_TRY_ASSIGN(out.g_scale, quant_scale(max_g));
    QM_TRY_ASSIGN(out.h_scale, quant_scale(max_h));
    // Row coordinates 2t and 2t + 1 must stay below 2^32.
    if (n > (std::size_t{1} << 32)) return err_invalid_input("quantization supports at most u32::MAX rows");
    if (n > (std::size_t{1} << 31)) return err_invalid_input("quantization row coordinate overflowed");
    // Seed and round both enter the key: repeating them repeats every tie decision, while another
    // round draws new coins for the same rows.
    const std::uint64_t key = seed ^ kQuantSalt ^ (static_cast<std::uint64_t>(round) * kSplitMixGolden);
    QM_TRY_ASSIGN(out.g, try_alloc<std::int32_t>(n, "quantized gradients"));
    QM_TRY_ASSIGN(out.h, try_alloc<std::int32_t>(n, "quantized hessians"));
    const double gs = out.g_scale;
    const double hs = out.h_scale;
    for (std::size_t t = 0; t < n; ++t) {
        // Gradients take even coordinates and hessians odd ones, so row 3 uses 6 and 7 and its two
        // ties are decided separately.
        const std::uint64_t c = 2 * static_cast<std::uint64_t>(t);
        QM_TRY_ASSIGN(out.g[t], quant_round(gh.g[t], gs, key, c));
        QM_TRY_ASSIGN(out.h[t], quant_round(gh.h[t], hs, key, c + 1));
    }
    return out;
}

// Merges one run's cells into the axis total. A count overflow returns with acc partly updated, so
// the caller has to discard it, as axis_quantized does by passing the error on.
Status add_qhot_into_qhist(AxisQHist& acc, const AxisQHistHot& hot) {
    if (acc.g.size() != hot.ghc.size() || acc.wsum.size() != hot.wsum.size()) {
        return err_oob("axis quant histogram chunk shape mismatch");
    }
    if (acc.h.size() < acc.g.size()) return err_oob("qhist h cell");
    if (acc.count.size() < acc.g.size()) return err_oob("qhist count cell");
    for (std::size_t i = 0; i < hot.ghc.size(); ++i) {
        acc.g[i] += hot.ghc[i].g;
        acc.h[i] += hot.ghc[i].h;
        // Comparing with the remaining room avoids the wraparound that testing the sum itself
        // would suffer.
        if (acc.count[i] > kU32Max - hot.ghc[i].count) return err_oob("axis quant histogram chunk count overflow");
        acc.count[i] += hot.ghc[i].count;
    }
    for (std::size_t i = 0; i < hot.wsum.size(); ++i) acc.wsum[i] += hot.wsum[i];
    return {};
}

Result<Hist> build_quantized_histogram(const BinnedMatrix& matrix, const QuantGradHess& qgh,
                                       std::span<const std::uint32_t> rows,
                                       std::span<const std::uint8_t> leaf_of_row, std::size_t n_leaves,
                                       std::span<const std::uint32_t> axes, std::span<const float> weights,
                                       bool skip_weight_sums) {
    std::size_t n_bins = 0;
    for (const std::uint32_t axis : axes) {
        if (axis >= matrix.grids.size()) return err_oob("axis has no grid");
        // The widest grid sets the common bin count. Narrower axes keep zeros in their unused
        // trailing bins.
        n_bins = std::max<std::size_t>(n_bins, matrix.grids[axis].n_bins);
    }
    // Every cell is written below.
    QM_TRY_ASSIGN(Hist hist, Hist::try_for_overwrite(n_leaves, axes.size(), n_bins));
    if (axes.empty()) return hist;
    const QuantInputs in{matrix.data, qgh, leaf_of_row, n_leaves, n_bins, weights, skip_weight_sums};
    const double inv_g = 1.0 / static_cast<double>(qgh.g_scale);
    const double inv_h = 1.0 / static_cast<double>(qgh.h_scale);
    // Each axis converts straight into its own cells of the level histogram.
    QM_TRY(parallel_chunks(axes.size(), [&](std::size_t a) -> Status {
        // a is the position in axes and picks the output cells, while axes[a] is the matrix column
        // to read.
        QM_TRY_ASSIGN(AxisQHist q, axis_quantized(in, rows, axes[a], axes.size()));
        for (std::size_t l = 0; l < n_leaves; ++l) {
            const std::size_t s = l * n_bins;
            const std::size_t c = hist.cell(l, a, 0);
            for (std::size_t b = 0; b < n_bins; ++b) {
                // Undoes the scaling once per cell, after exact summation. With a scale of
                // 536870912, a total of 2^30 comes back as 2.0.
                hist.g[c + b] = static_cast<double>(q.g[s + b]) * inv_g;
                hist.h[c + b] = static_cast<double>(q.h[s + b]) * inv_h;
                hist.wsum[c + b] = q.wsum[s + b];
                hist.count[c + b] = q.count[s + b];
            }
        }
        return {};
    }));
    return hist;
}

}  // namespace quorvel

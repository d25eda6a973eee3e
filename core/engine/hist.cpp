#include "hist.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <new>

#include "../util/alloc.hpp"
#include "../util/parallel.hpp"

namespace quorvel {

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Compact scratch of one block: per axis n_leaves runs of 256 cells, so a
// row's cell is leaf * 256 + bin without consulting the grid.
struct BlockScratch {
    std::vector<GhcCell> ghc;   // axis k's block starts at k * n_leaves * 256
    std::vector<double> wsum;   // same layout; empty when weights are skipped
    std::size_t per_axis = 0;
    // The last pass's rows grouped by leaf (stable): leaf l's rows are
    // order[start[l] .. start[l + 1]). Only set when `grouped`.
    std::vector<std::uint32_t> order;
    std::array<std::uint32_t, kCompactStride + 1> start{};
    bool grouped = false;

    Status allocate(std::size_t n_axes, std::size_t n_leaves, bool weighted) {
        auto cells = Hist::checked_cell_count(n_leaves, kCompactStride);
        if (!cells) return fail(cells.error());
        per_axis = *cells;
        auto total = Hist::checked_cell_count(per_axis, n_axes);
        if (!total) return fail(total.error());
        return catch_allocation("histogram block scratch", [&]() -> Status {
            ghc.assign(*total, GhcCell{});
            if (weighted) wsum.assign(*total, 0.0);
            return {};
        });
    }
};

// Everything the scatter kernel reads, resolved once per block.
struct KernelArgs {
    const std::uint8_t* cols[kHistAxisBlock] = {};
    std::size_t col_len[kHistAxisBlock] = {};
    GhcCell* ghc[kHistAxisBlock] = {};
    double* wsum[kHistAxisBlock] = {};
    std::size_t n_axes = 0;
    const float* g = nullptr;
    std::size_t g_len = 0;
    const float* h = nullptr;
    std::size_t h_len = 0;
    const float* w = nullptr;
    std::size_t w_len = 0;
    const std::uint8_t* leaf = nullptr;
    std::size_t leaf_len = 0;
    std::size_t n_leaves = 0;
};

// How the scatter kernel finds a row's leaf: read per row (Multi), the root
// where every leaf byte must be 0 (Single), one leaf for the whole run
// (Fixed, rows grouped by leaf beforehand), or one leaf whose scratch holds
// only that leaf (Piece). Single and Piece scratches hold one run of 256
// cells per axis back to back, so every cell is found from the first axis'
// run at a fixed stride, which keeps the per-axis pointers out of the loop.
enum class LeafMode { Multi, Single, Fixed, Piece };

// The scatter kernel: every listed row adds its gradient, hessian, count and
// (Weighted) weight to its (leaf, bin) cell on every axis of the block.
// N = 8 is the unrolled full block; N = 0 takes the block size at run time.
// Checked: the per-row bound checks, used when some row id is not below
// every length.
template <std::size_t N, bool Weighted, LeafMode M, bool Checked>
Status scatter(const KernelArgs& a, std::span<const std::uint32_t> rows, std::size_t fixed_off) {
    const std::size_t nk = N != 0 ? N : a.n_axes;
    constexpr bool packed = M == LeafMode::Single || M == LeafMode::Piece;
    GhcCell* const ghc0 = a.ghc[0];
    double* const wsum0 = a.wsum[0];
    std::uint8_t leaf_or = 0;
    for (const std::uint32_t r : rows) {
        std::size_t off = fixed_off;
        if constexpr (M == LeafMode::Multi || M == LeafMode::Single) {
            if constexpr (Checked) {
                if (r >= a.leaf_len) return err_oob("row out of leaf map");
            }
            const std::uint8_t l = a.leaf[r];
            if constexpr (M == LeafMode::Single) {
                leaf_or |= l;
                off = 0;
            } else {
                if (l >= a.n_leaves) return err_oob("leaf id out of histogram range");
                off = std::size_t{l} * kCompactStride;
            }
        }
        if constexpr (Checked) {
            if (r >= a.g_len) return err_oob("gh.g");
            if (r >= a.h_len) return err_oob("gh.h");
            if (Weighted && r >= a.w_len) return err_oob("weight");
        }
        const double g = a.g[r];
        const double h = a.h[r];
        double w = 0.0;
        if constexpr (Weighted) w = a.w[r];
        for (std::size_t k = 0; k < nk; ++k) {
            if constexpr (Checked) {
                if (r >= a.col_len[k]) return err_oob("row out of column");
            }
            const std::size_t c = (packed ? k * kCompactStride : off) + a.cols[k][r];
            GhcCell& cell = packed ? ghc0[c] : a.ghc[k][c];
            cell.g += g;
            cell.h += h;
            cell.count += 1;
            if constexpr (Weighted) (packed ? wsum0 : a.wsum[k])[c] += w;
        }
    }
    if constexpr (M == LeafMode::Single) {
        if (leaf_or != 0) return err_oob("leaf id out of histogram range");
    }
    return {};
}

template <std::size_t N, LeafMode M, bool Checked>
Status scatter_weighting(const KernelArgs& a, std::span<const std::uint32_t> rows, bool weighted,
                         std::size_t fixed_off = 0) {
    return weighted ? scatter<N, true, M, Checked>(a, rows, fixed_off)
                    : scatter<N, false, M, Checked>(a, rows, fixed_off);
}

template <LeafMode M, bool Checked>
Status scatter_sized(const KernelArgs& a, std::span<const std::uint32_t> rows, bool weighted,
                     std::size_t fixed_off = 0) {
    if (a.n_axes == kHistAxisBlock) return scatter_weighting<kHistAxisBlock, M, Checked>(a, rows, weighted, fixed_off);
    return scatter_weighting<0, M, Checked>(a, rows, weighted, fixed_off);
}

// From this many leaves on, a pass first groups its rows by leaf so that
// the cells being updated are one leaf's 256 per axis instead of all of
// them. Each cell still receives its rows in list order (the grouping is
// stable and a cell belongs to one leaf), so the sums are unchanged.
constexpr std::size_t kGroupLeaves = 8;

Status scatter_block(const KernelArgs& a, std::span<const std::uint32_t> rows, bool weighted, BlockScratch& s) {
    s.grouped = false;
    if (rows.empty()) return {};
    // One pass for the largest row id decides whether any per-row bound check
    // can fire; the checked kernel then reports the first failure in order.
    std::uint32_t max_row = 0;
    for (const std::uint32_t r : rows) max_row = std::max(max_row, r);
    std::size_t limit = std::min({a.leaf_len, a.g_len, a.h_len});
    if (weighted) limit = std::min(limit, a.w_len);
    for (std::size_t k = 0; k < a.n_axes; ++k) limit = std::min(limit, a.col_len[k]);
    const bool checked = std::size_t{max_row} >= limit;
    if (checked) {
        if (a.n_leaves == 1) return scatter_sized<LeafMode::Single, true>(a, rows, weighted);
        return scatter_sized<LeafMode::Multi, true>(a, rows, weighted);
    }
    if (a.n_leaves == 1) return scatter_sized<LeafMode::Single, false>(a, rows, weighted);
    if (a.n_leaves < kGroupLeaves || a.n_leaves > kCompactStride) {
        return scatter_sized<LeafMode::Multi, false>(a, rows, weighted);
    }
    // Stable counting sort of the rows by leaf.
    std::array<std::uint32_t, kCompactStride + 1> pos{};
    for (const std::uint32_t r : rows) {
        const std::uint8_t l = a.leaf[r];
        if (l >= a.n_leaves) return err_oob("leaf id out of histogram range");
        pos[std::size_t{l} + 1] += 1;
    }
    for (std::size_t l = 0; l < a.n_leaves; ++l) pos[l + 1] += pos[l];
    s.start = pos;
    if (s.order.size() < rows.size()) {
        QM_TRY(try_resize(s.order, rows.size(), "histogram bin rows"));
    }
    for (const std::uint32_t r : rows) s.order[pos[a.leaf[r]]++] = r;
    s.grouped = true;
    for (std::size_t l = 0; l < a.n_leaves; ++l) {
        const std::uint32_t b = s.start[l], e = s.start[l + 1];
        if (b == e) continue;
        const std::span<const std::uint32_t> run(s.order.data() + b, e - b);
        Status st = scatter_sized<LeafMode::Fixed, false>(a, run, weighted, l * kCompactStride);
        if (!st) return st;
    }
    return {};
}

// Adds one leaf's compact run (nb cells) into target lists at `tg`, `th`,
// `tc`, `tw` and, when `rezero`, clears the run in the same pass. Counts
// that would pass 2^32 - 1 fail after the pass.
template <class GAt, class HAt, class CAt>
Status fold_run(GhcCell* run, double* wrun, std::size_t nb, GAt tg, HAt th, CAt tc, double* tw, bool rezero) {
    bool overflow = false;
    for (std::size_t b = 0; b < nb; ++b) {
        const GhcCell c = run[b];
        tg(b) += c.g;
        th(b) += c.h;
        const std::uint32_t before = tc(b);
        const std::uint32_t after = before + c.count;
        overflow |= after < before;
        tc(b) = after;
        if (rezero) run[b] = GhcCell{};
    }
    if (wrun != nullptr) {
        for (std::size_t b = 0; b < nb; ++b) {
            tw[b] += wrun[b];
            if (rezero) wrun[b] = 0.0;
        }
    }
    if (overflow) return err_oob("axis histogram chunk count overflow");
    return {};
}

// Where the compact sums of a block go.
struct HistSink {
    Hist* hist;
    std::size_t pos0;  // axis position of the block's first axis

    Status add(std::size_t k, std::size_t l, GhcCell* run, double* wrun, std::size_t nb, bool rezero) const {
        Hist& t = *hist;
        const std::size_t base = (l * t.n_axes + pos0 + k) * t.n_bins;
        double* g = t.g.data() + base;
        double* h = t.h.data() + base;
        std::uint32_t* c = t.count.data() + base;
        return fold_run(
            run, wrun, nb, [g](std::size_t b) -> double& { return g[b]; },
            [h](std::size_t b) -> double& { return h[b]; }, [c](std::size_t b) -> std::uint32_t& { return c[b]; },
            wrun != nullptr ? t.wsum.data() + base : nullptr, rezero);
    }
};

struct AxisHistSink {
    std::vector<AxisHist>* out;

    Status add(std::size_t k, std::size_t l, GhcCell* run, double* wrun, std::size_t nb, bool rezero) const {
        AxisHist& t = (*out)[k];
        GhcCell* d = t.ghc.data() + l * nb;
        return fold_run(
            run, wrun, nb, [d](std::size_t b) -> double& { return d[b].g; },
            [d](std::size_t b) -> double& { return d[b].h; },
            [d](std::size_t b) -> std::uint32_t& { return d[b].count; },
            wrun != nullptr ? t.wsum.data() + l * nb : nullptr, rezero);
    }
};

// Per block: the axes' columns and own bin counts, checked once.
struct BlockInfo {
    KernelArgs args;
    std::size_t own_bins[kHistAxisBlock] = {};
};

Result<BlockInfo> block_info(const HistInputs& in, std::span<const std::uint32_t> block) {
    BlockInfo bi;
    KernelArgs& a = bi.args;
    a.n_axes = block.size();
    for (std::size_t k = 0; k < block.size(); ++k) {
        const std::uint32_t axis = block[k];
        if (axis >= in.matrix.data.size()) return err_oob("axis has no column");
        if (axis >= in.matrix.grids.size()) return err_oob("axis has no grid");
        a.cols[k] = in.matrix.data[axis].data();
        a.col_len[k] = in.matrix.data[axis].size();
        bi.own_bins[k] = in.matrix.grids[axis].n_bins;
    }
    a.g = in.gh.g.data();
    a.g_len = in.gh.g.size();
    a.h = in.gh.h.data();
    a.h_len = in.gh.h.size();
    a.w = in.weights.data();
    a.w_len = in.weights.size();
    a.leaf = in.leaf_of_row.data();
    a.leaf_len = in.leaf_of_row.size();
    a.n_leaves = in.n_leaves;
    return bi;
}

void point_at(KernelArgs& a, BlockScratch& s) {
    for (std::size_t k = 0; k < a.n_axes; ++k) {
        a.ghc[k] = s.ghc.data() + k * s.per_axis;
        a.wsum[k] = s.wsum.empty() ? nullptr : s.wsum.data() + k * s.per_axis;
    }
}

// Checks that no row fell beyond an axis' own bins and hands the scratch
// run of leaf `from` to the sink as leaf `to`, zeroing it when the scratch
// is reused.
template <class Sink>
Status emit_leaf(const BlockInfo& bi, BlockScratch& s, const Sink& sink, std::size_t from, std::size_t to,
                 bool rezero) {
    for (std::size_t k = 0; k < bi.args.n_axes; ++k) {
        const std::size_t nb = bi.own_bins[k];
        if (nb > kCompactStride) return err_oob("bin cells");
        const std::size_t at = k * s.per_axis + from * kCompactStride;
        GhcCell* run = s.ghc.data() + at;
        double* wrun = s.wsum.empty() ? nullptr : s.wsum.data() + at;
        for (std::size_t b = nb; b < kCompactStride; ++b) {
            if (run[b].count != 0) return err_oob("bin id out of histogram range");
        }
        QM_TRY(sink.add(k, to, run, wrun, nb, rezero));
    }
    return {};
}

// Every leaf's runs of a one-pass scratch to the sink.
template <class Sink>
Status emit(const BlockInfo& bi, BlockScratch& s, const Sink& sink, std::size_t n_leaves) {
    for (std::size_t l = 0; l < n_leaves; ++l) {
        // A leaf without rows in this pass has all-zero cells: nothing to add.
        if (s.grouped && s.start[l] == s.start[l + 1]) continue;
        QM_TRY(emit_leaf(bi, s, sink, l, l, false));
    }
    return {};
}

// One block in one pass over all rows.
template <class Sink>
Status block_one_pass(const HistInputs& in, std::span<const std::uint32_t> block, const Sink& sink) {
    QM_TRY_ASSIGN(BlockInfo bi, block_info(in, block));
    BlockScratch s;
    QM_TRY(s.allocate(block.size(), in.n_leaves, !in.skip_weight_sums));
    point_at(bi.args, s);
    QM_TRY(scatter_block(bi.args, in.rows, !in.skip_weight_sums, s));
    return emit(bi, s, sink, in.n_leaves);
}

// A level's rows grouped by leaf, stably: leaf l's rows are
// order[start[l] .. start[l + 1]). At the root the list is used as it stands.
struct LeafGroups {
    std::span<const std::uint32_t> listed;
    std::vector<std::uint32_t> grouped;  // empty at the root
    std::vector<std::size_t> start;

    std::span<const std::uint32_t> order() const {
        return grouped.empty() ? listed : std::span<const std::uint32_t>(grouped);
    }
};

// Stable counting sort by leaf, in fixed row chunks: each chunk counts its
// leaves, the counts give every (leaf, chunk) its own stretch, and each
// chunk then places its rows there in list order. The result is the unique
// stable order, whatever the thread count.
Result<LeafGroups> group_by_leaf(const HistInputs& in) {
    LeafGroups out;
    const std::size_t nl = in.n_leaves;
    QM_TRY(try_resize(out.start, nl + 1, "histogram leaf groups"));
    out.listed = in.rows;
    if (nl == 1) {
        out.start[1] = in.rows.size();
        return out;
    }
    const std::size_t n_chunks = chunk_count(in.rows.size(), kRowChunk);
    std::vector<std::size_t> at;  // chunk c's next slot of leaf l at c * nl + l
    QM_TRY(try_resize(at, n_chunks * nl, "histogram leaf groups"));
    QM_TRY(for_row_chunks(in.rows.size(), kRowChunk, [&](std::size_t c, std::size_t lo, std::size_t hi) -> Status {
        std::size_t* counts = at.data() + c * nl;
        for (std::size_t i = lo; i < hi; ++i) {
            const std::uint32_t r = in.rows[i];
            if (r >= in.leaf_of_row.size()) return err_oob("row out of leaf map");
            const std::uint8_t l = in.leaf_of_row[r];
            if (l >= nl) return err_oob("leaf id out of histogram range");
            counts[l] += 1;
        }
        return {};
    }));
    std::size_t next = 0;
    for (std::size_t l = 0; l < nl; ++l) {
        out.start[l] = next;
        for (std::size_t c = 0; c < n_chunks; ++c) {
            const std::size_t n = at[c * nl + l];
            at[c * nl + l] = next;
            next += n;
        }
    }
    out.start[nl] = next;
    QM_TRY(try_resize(out.grouped, in.rows.size(), "histogram leaf groups"));
    each_row_chunk(in.rows.size(), kRowChunk, [&](std::size_t c, std::size_t lo, std::size_t hi) {
        std::size_t* slot = at.data() + c * nl;
        std::uint32_t* dst = out.grouped.data();
        for (std::size_t i = lo; i < hi; ++i) {
            const std::uint32_t r = in.rows[i];
            dst[slot[in.leaf_of_row[r]]++] = r;
        }
    });
    return out;
}

// One unit of a chunked build: up to kRowChunk consecutive rows of one leaf
// on one block of axes.
struct Piece {
    std::size_t block;  // index into the blocks list
    std::size_t leaf;
    std::size_t begin;  // into the grouped order
    std::size_t end;
};

// Every block's leaves cut into pieces, block by block, leaf by leaf.
Result<std::vector<Piece>> cut_pieces(const LeafGroups& groups, std::size_t n_leaves, std::size_t n_blocks) {
    std::size_t per_block = 0;
    for (std::size_t l = 0; l < n_leaves; ++l) {
        per_block += chunk_count(groups.start[l + 1] - groups.start[l], kRowChunk);
    }
    std::vector<Piece> out;
    QM_TRY(try_reserve(out, per_block * n_blocks, "histogram pieces"));
    for (std::size_t b = 0; b < n_blocks; ++b) {
        for (std::size_t l = 0; l < n_leaves; ++l) {
            for (std::size_t lo = groups.start[l]; lo < groups.start[l + 1]; lo += kRowChunk) {
                out.push_back({b, l, lo, std::min(lo + kRowChunk, groups.start[l + 1])});
            }
        }
    }
    return out;
}

// The scatter of one piece into a one-leaf scratch. Bound checks on the
// leaf map were done while grouping, except at the root where the rows are
// taken as listed.
Status scatter_piece(const KernelArgs& a, std::span<const std::uint32_t> rows, bool weighted) {
    std::uint32_t max_row = 0;
    for (const std::uint32_t r : rows) max_row = std::max(max_row, r);
    std::size_t limit = std::min(a.g_len, a.h_len);
    if (weighted) limit = std::min(limit, a.w_len);
    for (std::size_t k = 0; k < a.n_axes; ++k) limit = std::min(limit, a.col_len[k]);
    if (a.n_leaves == 1) {
        if (std::size_t{max_row} >= std::min(limit, a.leaf_len)) {
            return scatter_sized<LeafMode::Single, true>(a, rows, weighted);
        }
        return scatter_sized<LeafMode::Single, false>(a, rows, weighted);
    }
    if (std::size_t{max_row} >= limit) return scatter_sized<LeafMode::Piece, true>(a, rows, weighted);
    return scatter_sized<LeafMode::Piece, false>(a, rows, weighted);
}

// Blocks of axes over pieces of leaf-grouped rows. A piece's sums go to
// its own one-leaf scratch; pieces are folded into the sink in piece order,
// so every cell adds its leaf's pieces in the order of the rows. Only a
// window of scratches is alive at once.
template <class Sink>
Status pieces_chunked(const HistInputs& in, std::span<const std::span<const std::uint32_t>> blocks,
                      std::span<const Sink> sinks) {
    std::vector<BlockInfo> infos;
    QM_TRY(try_reserve(infos, blocks.size(), "histogram blocks"));
    std::size_t widest = 0;
    for (const auto& block : blocks) {
        QM_TRY_ASSIGN(BlockInfo bi, block_info(in, block));
        infos.push_back(bi);
        widest = std::max(widest, block.size());
    }
    QM_TRY_ASSIGN(const LeafGroups groups, group_by_leaf(in));
    QM_TRY_ASSIGN(const std::vector<Piece> pieces, cut_pieces(groups, in.n_leaves, blocks.size()));
    const bool weighted = !in.skip_weight_sums;
    const std::size_t window = std::min(pieces.size(), std::max<std::size_t>(2, 2 * current_threads()));
    std::vector<BlockScratch> scratch;
    QM_TRY(try_resize(scratch, std::max<std::size_t>(window, 1), "histogram pipeline slots"));
    auto produce = [&](std::size_t i, std::size_t slot) -> Status {
        const Piece& p = pieces[i];
        BlockScratch& s = scratch[slot];
        if (s.ghc.empty()) QM_TRY(s.allocate(widest, 1, weighted));
        KernelArgs a = infos[p.block].args;
        point_at(a, s);
        return scatter_piece(a, groups.order().subspan(p.begin, p.end - p.begin), weighted);
    };
    auto consume = [&](std::size_t i, std::size_t slot) -> Status {
        const Piece& p = pieces[i];
        return emit_leaf(infos[p.block], scratch[slot], sinks[p.block], 0, p.leaf, true);
    };
    return ordered_pipeline(pieces.size(), window, produce, consume, pieces.size() < 2);
}

}  // namespace

Result<std::size_t> Hist::checked_cell_count(std::size_t a, std::size_t b) {
    std::size_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) return err_oob("histogram shape overflows usize");
    return out;
}

Result<std::size_t> Hist::checked_cell_count(std::size_t a, std::size_t b, std::size_t c) {
    QM_TRY_ASSIGN(std::size_t ab, checked_cell_count(a, b));
    return checked_cell_count(ab, c);
}

Result<Hist> Hist::try_zeros(std::size_t n_leaves, std::size_t n_axes, std::size_t n_bins) {
    QM_TRY_ASSIGN(std::size_t cells, checked_cell_count(n_leaves, n_axes, n_bins));
    Hist out;
    out.n_leaves = n_leaves;
    out.n_axes = n_axes;
    out.n_bins = n_bins;
    if (cells == 0) return out;
    QM_TRY_ASSIGN(out.g, try_alloc<double>(cells, "histogram g"));
    QM_TRY_ASSIGN(out.h, try_alloc<double>(cells, "histogram h"));
    QM_TRY_ASSIGN(out.wsum, try_alloc<double>(cells, "histogram wsum"));
    QM_TRY_ASSIGN(out.count, try_alloc<std::uint32_t>(cells, "histogram count"));
    return out;
}

Result<std::vector<double>> Hist::try_zeroed_vec(std::string_view name, std::size_t n) {
    if (n == 0) return std::vector<double>{};
    return try_alloc<double>(n, name);
}

Result<AxisHist> AxisHist::try_zeros(std::size_t n_leaves, std::size_t n_bins) {
    QM_TRY_ASSIGN(std::size_t cells, Hist::checked_cell_count(n_leaves, n_bins));
    AxisHist out;
    if (cells == 0) return out;
    QM_TRY_ASSIGN(out.ghc, try_alloc<GhcCell>(cells, "axis histogram ghc"));
    QM_TRY_ASSIGN(out.wsum, try_alloc<double>(cells, "axis histogram wsum"));
    return out;
}

namespace {

Result<std::vector<AxisHist>> zero_axis_hists(const HistInputs& in, std::span<const std::uint32_t> block) {
    std::vector<AxisHist> out;
    QM_TRY(try_reserve(out, block.size(), "axis histogram ghc"));
    for (const std::uint32_t axis : block) {
        if (axis >= in.matrix.grids.size()) return err_oob("axis has no grid");
        QM_TRY_ASSIGN(AxisHist ah, AxisHist::try_zeros(in.n_leaves, in.matrix.grids[axis].n_bins));
        out.push_back(std::move(ah));
    }
    return out;
}

void counts_into_wsum(std::vector<AxisHist>& out) {
    for (AxisHist& ah : out) {
        for (std::size_t i = 0; i < ah.ghc.size(); ++i) ah.wsum[i] = static_cast<double>(ah.ghc[i].count);
    }
}

}  // namespace

Result<std::vector<AxisHist>> accumulate_axes_blocked(const HistInputs& in, std::span<const std::uint32_t> block) {
    if (block.size() > kHistAxisBlock) return err_oob("chunk axis escaped");
    QM_TRY_ASSIGN(std::vector<AxisHist> out, zero_axis_hists(in, block));
    QM_TRY(block_one_pass(in, block, AxisHistSink{&out}));
    if (in.skip_weight_sums) counts_into_wsum(out);
    return out;
}

Result<std::vector<AxisHist>> accumulate_axes_block_chunked(const HistInputs& in,
                                                            std::span<const std::uint32_t> block) {
    if (block.size() > kHistAxisBlock) return err_oob("chunk axis escaped");
    QM_TRY_ASSIGN(std::vector<AxisHist> out, zero_axis_hists(in, block));
    const std::span<const std::uint32_t> blocks[] = {block};
    const AxisHistSink sinks[] = {AxisHistSink{&out}};
    QM_TRY(pieces_chunked<AxisHistSink>(in, blocks, sinks));
    if (in.skip_weight_sums) counts_into_wsum(out);
    return out;
}

Result<Hist> build_histogram(const BinnedMatrix& matrix, GradHessView gh, std::span<const std::uint32_t> rows,
                             std::span<const std::uint8_t> leaf_of_row, std::size_t n_leaves,
                             std::span<const std::uint32_t> axes, std::span<const float> weights,
                             bool skip_weight_sums) {
    std::size_t n_bins = 0;
    for (const std::uint32_t axis : axes) {
        if (axis >= matrix.grids.size()) return err_oob("axis has no grid");
        n_bins = std::max<std::size_t>(n_bins, matrix.grids[axis].n_bins);
    }
    QM_TRY_ASSIGN(Hist hist, Hist::try_zeros(n_leaves, axes.size(), n_bins));
    if (axes.empty()) return hist;
    const HistInputs in{matrix, gh, rows, leaf_of_row, n_leaves, weights, skip_weight_sums};
    const std::size_t n_blocks = chunk_count(axes.size(), kHistAxisBlock);
    std::vector<std::span<const std::uint32_t>> blocks;
    std::vector<HistSink> sinks;
    QM_TRY(try_reserve(blocks, n_blocks, "histogram blocks"));
    QM_TRY(try_reserve(sinks, n_blocks, "histogram blocks"));
    for (std::size_t begin = 0; begin < axes.size(); begin += kHistAxisBlock) {
        blocks.push_back(axes.subspan(begin, std::min(kHistAxisBlock, axes.size() - begin)));
        sinks.push_back(HistSink{&hist, begin});
    }
    if (rows.size() >= kHistChunkThreshold) {
        QM_TRY(pieces_chunked<HistSink>(in, blocks, sinks));
    } else {
        QM_TRY(parallel_chunks(n_blocks, [&](std::size_t b) { return block_one_pass(in, blocks[b], sinks[b]); }));
    }
    if (skip_weight_sums) {
        for (std::size_t i = 0; i < hist.count.size(); ++i) hist.wsum[i] = static_cast<double>(hist.count[i]);
    }
    return hist;
}

Status subtract_sibling_into(Hist& child, const Hist& parent, std::span<const SiblingTriple> pairs,
                             std::span<const std::size_t> axis_map) {
    if (child.n_leaves != 2 * parent.n_leaves) {
        return err_shape("subtract_sibling_into: child n_leaves {} != 2·parent {}", child.n_leaves, parent.n_leaves);
    }
    if (axis_map.size() != child.n_axes) {
        return err_shape("subtract_sibling_into: child n_axes {} != axis_map len {}", child.n_axes, axis_map.size());
    }
    if (child.n_bins > parent.n_bins) {
        return err_shape("subtract_sibling_into: child n_bins {} > parent n_bins {}", child.n_bins, parent.n_bins);
    }
    if (pairs.empty() || axis_map.empty()) return {};
    const std::size_t nb = child.n_bins;
    for (const SiblingTriple& t : pairs) {
        if (t.parent >= parent.n_leaves) return err_oob("subtract_sibling parent offset");
        if (t.smaller >= child.n_leaves) return err_oob("subtract_sibling smaller offset");
        if (t.larger >= child.n_leaves) return err_oob("subtract_sibling larger offset");
        for (std::size_t k = 0; k < axis_map.size(); ++k) {
            const std::size_t m = axis_map[k];
            if (m >= parent.n_axes) return err_oob("subtract_sibling parent offset");
            const std::size_t cp = parent.cell(t.parent, m, 0);
            const std::size_t cs = child.cell(t.smaller, k, 0);
            const std::size_t ct = child.cell(t.larger, k, 0);
            if (cp + nb > parent.g.size()) return err_oob("subtract_sibling parent g");
            if (cp + nb > parent.h.size()) return err_oob("subtract_sibling parent h");
            if (cp + nb > parent.wsum.size()) return err_oob("subtract_sibling parent wsum");
            if (cp + nb > parent.count.size()) return err_oob("subtract_sibling parent count");
            if (cs + nb > child.g.size()) return err_oob("subtract_sibling small g");
            if (cs + nb > child.count.size()) return err_oob("subtract_sibling small count");
            if (ct + nb > child.g.size()) return err_oob("subtract_sibling g cell");
            if (ct + nb > child.count.size()) return err_oob("subtract_sibling count cell");
            for (std::size_t i = 0; i < nb; ++i) {
                if (parent.count[cp + i] < child.count[cs + i]) return err_oob("subtract_sibling count underflow");
                const std::uint32_t count = parent.count[cp + i] - child.count[cs + i];
                child.count[ct + i] = count;
                // A derived cell without rows is exactly empty; the difference
                // of two differently rounded sums would leave residue there.
                if (count == 0) {
                    child.g[ct + i] = 0.0;
                    child.h[ct + i] = 0.0;
                    child.wsum[ct + i] = 0.0;
                    continue;
                }
                child.g[ct + i] = parent.g[cp + i] - child.g[cs + i];
                child.h[ct + i] = parent.h[cp + i] - child.h[cs + i];
                child.wsum[ct + i] = parent.wsum[cp + i] - child.wsum[cs + i];
            }
        }
    }
    return {};
}

}  // namespace quorvel

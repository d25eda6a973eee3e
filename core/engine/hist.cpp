#include "hist.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <string_view>
#include <type_traits>

#include "../util/alloc.hpp"
#include "../util/cpu.hpp"
#include "../util/parallel.hpp"

namespace quorvel {

namespace {

// One scratch cell: gradient, hessian, row count and weight sums side by
// side, so a row adds to all four with one 32-byte vector add where the CPU
// has one. A count is exact in a double far beyond any piece's rows.
struct alignas(32) ScatterCell {
    double g = 0.0;
    double h = 0.0;
    double count = 0.0;
    double w = 0.0;  // stays 0 when weights are skipped
};

// Compact scratch of one leaf on one block of axes: per axis a run of 256
// cells, so a row's cell is k * 256 + its bin byte, without the grid.
struct BlockScratch {
    std::vector<ScatterCell> cells;

    Status allocate() {
        return catch_allocation("histogram block scratch", [&]() -> Status {
            cells.assign(kHistAxisBlock * kCompactStride, ScatterCell{});
            return {};
        });
    }
};

using ScratchPtr = std::unique_ptr<BlockScratch>;

// Scratches are handed back all zero after a build that succeeded (every
// fold clears what it read, and cells beyond an axis' bins were checked to
// be empty), so the next build on this thread takes them without clearing.
// A failed build drops its scratches.
std::vector<ScratchPtr>& spare_scratches() {
    thread_local std::vector<ScratchPtr> spare;
    return spare;
}

// Never more than this many scratches are kept for later builds.
constexpr std::size_t kSpareScratches = 64;

// The scratches of one build, shared by its workers.
class ScratchPool {
public:
    // At most `most` scratches will be taken at once. Runs on the thread
    // that started the build.
    Status prepare(std::size_t most) {
        QM_TRY(try_reserve(owned_, most, "histogram pipeline slots"));
        QM_TRY(try_reserve(free_, most, "histogram pipeline slots"));
        std::vector<ScratchPtr>& spare = spare_scratches();
        while (owned_.size() < most && !spare.empty()) {
            free_.push_back(spare.back().get());
            owned_.push_back(std::move(spare.back()));
            spare.pop_back();
        }
        return {};
    }

    Result<BlockScratch*> take() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!free_.empty()) {
                BlockScratch* s = free_.back();
                free_.pop_back();
                return s;
            }
        }
        auto made = catch_allocation("histogram block scratch", [&]() -> Result<ScratchPtr> {
            auto s = std::make_unique<BlockScratch>();
            QM_TRY(s->allocate());
            return s;
        });
        if (!made) return fail(std::move(made).error());
        BlockScratch* s = made->get();
        std::lock_guard<std::mutex> lock(mu_);
        owned_.push_back(std::move(*made));  // within the reserved capacity
        return s;
    }

    // A scratch whose sums were folded, so it is all zero again.
    void put(BlockScratch* s) {
        std::lock_guard<std::mutex> lock(mu_);
        free_.push_back(s);
    }

    // After a build that succeeded, on the thread that started it.
    void give_back() {
        std::vector<ScratchPtr>& spare = spare_scratches();
        for (ScratchPtr& s : owned_) {
            if (spare.size() >= kSpareScratches) break;
            try {
                spare.push_back(std::move(s));
            } catch (const std::bad_alloc&) {
                break;
            }
        }
    }

private:
    std::mutex mu_;
    std::vector<ScratchPtr> owned_;
    std::vector<BlockScratch*> free_;
};

// Everything the scatter kernel reads, resolved once per block.
struct KernelArgs {
    const std::uint8_t* cols[kHistAxisBlock] = {};
    std::size_t col_len[kHistAxisBlock] = {};
    ScatterCell* cells = nullptr;  // axis k's run at k * 256
    // The piece's gradient and hessian pairs in row order, when the build
    // gathered them once for all its blocks (see GradPairs).
    const float* pairs = nullptr;
    std::size_t n_axes = 0;
    const float* g = nullptr;
    std::size_t g_len = 0;
    const float* h = nullptr;
    std::size_t h_len = 0;
    const float* w = nullptr;
    std::size_t w_len = 0;
    const std::uint8_t* leaf = nullptr;
    std::size_t leaf_len = 0;
};

// The scatter kernel: every listed row, all of one leaf, adds its gradient,
// hessian, count and (Weighted) weight to its bin's cell on every axis of
// the block. N > 0 unrolls a block of N axes; N = 0 takes the width at run
// time. Checked: the per-row bound checks, used when some row id is not
// below every length.
//
// Root: a single leaf's rows taken as listed, whose leaf bytes were not
// checked while grouping, so every byte must be 0 (reported after the pass).
// Far: a leaf's rows lie far apart in columns too large for the caches, so
// a row a little ahead is asked for while this one is summed.
enum class RowsKind { Root, Grouped, Far };

constexpr std::size_t kPrefetchRows = 16;
// Columns of at least this many rows no longer sit in a core's cache.
constexpr std::size_t kFarRows = std::size_t{1} << 18;

// Four doubles added lane by lane: one instruction where the kernel is
// compiled for 256-bit vectors, two 128-bit adds elsewhere; the same sums.
using CellLanes = double __attribute__((vector_size(32)));

// Inlined into a plain and a 256-bit-vector copy of each kernel.
template <std::size_t N, bool Weighted, RowsKind K, bool Checked>
[[gnu::always_inline]] inline Status scatter_rows(const KernelArgs& a, std::span<const std::uint32_t> rows) {
    constexpr bool Root = K == RowsKind::Root;
    const std::size_t nk = N != 0 ? N : a.n_axes;
    ScatterCell* const cells = a.cells;
    std::uint8_t leaf_or = 0;
    const std::size_t n = rows.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t r = rows[i];
        if constexpr (K == RowsKind::Far && !Checked && N != 0) {
            const std::uint32_t ahead = rows[i + kPrefetchRows < n ? i + kPrefetchRows : n - 1];
            if (a.pairs == nullptr) {
                __builtin_prefetch(a.g + ahead);
                __builtin_prefetch(a.h + ahead);
            }
            if constexpr (Weighted) __builtin_prefetch(a.w + ahead);
            for (std::size_t k = 0; k < N; ++k) __builtin_prefetch(a.cols[k] + ahead);
        }
        if constexpr (Root) {
            if constexpr (Checked) {
                if (r >= a.leaf_len) return err_oob("row out of leaf map");
            }
            leaf_or |= a.leaf[r];
        }
        if constexpr (Checked) {
            if (r >= a.g_len) return err_oob("gh.g");
            if (r >= a.h_len) return err_oob("gh.h");
            if (Weighted && r >= a.w_len) return err_oob("weight");
        }
        double w = 0.0;
        if constexpr (Weighted) w = a.w[r];
        CellLanes add;
        if (K == RowsKind::Far && !Checked && a.pairs != nullptr) {
            add = CellLanes{a.pairs[2 * i], a.pairs[2 * i + 1], 1.0, w};
        } else {
            add = CellLanes{a.g[r], a.h[r], 1.0, w};
        }
        for (std::size_t k = 0; k < nk; ++k) {
            if constexpr (Checked) {
                if (r >= a.col_len[k]) return err_oob("row out of column");
            }
            // The axis' run as its own pointer lets the compiler fold k's
            // offset into the address of an unrolled kernel.
            const std::size_t bin = a.cols[k][r];
            auto* cell = reinterpret_cast<CellLanes*>((cells + k * kCompactStride) + bin);
            *cell += add;
        }
    }
    if constexpr (Root) {
        if (leaf_or != 0) return err_oob("leaf id out of histogram range");
    }
    return {};
}

template <std::size_t N, bool Weighted, RowsKind K, bool Checked>
Status scatter(const KernelArgs& a, std::span<const std::uint32_t> rows) {
    return scatter_rows<N, Weighted, K, Checked>(a, rows);
}

template <std::size_t N, bool Weighted, RowsKind K, bool Checked>
[[gnu::target("avx2")]] Status scatter_wide(const KernelArgs& a, std::span<const std::uint32_t> rows) {
    return scatter_rows<N, Weighted, K, Checked>(a, rows);
}

template <std::size_t N, bool Weighted, RowsKind K, bool Checked, bool Wide>
Status scatter_on(const KernelArgs& a, std::span<const std::uint32_t> rows) {
    if constexpr (Wide) return scatter_wide<N, Weighted, K, Checked>(a, rows);
    return scatter<N, Weighted, K, Checked>(a, rows);
}

// The unchecked kernel unrolled for the block's width.
template <bool Weighted, RowsKind K, bool Wide>
Status scatter_unrolled(const KernelArgs& a, std::span<const std::uint32_t> rows) {
    switch (a.n_axes) {
        case 1: return scatter_on<1, Weighted, K, false, Wide>(a, rows);
        case 2: return scatter_on<2, Weighted, K, false, Wide>(a, rows);
        case 3: return scatter_on<3, Weighted, K, false, Wide>(a, rows);
        case 4: return scatter_on<4, Weighted, K, false, Wide>(a, rows);
        case 5: return scatter_on<5, Weighted, K, false, Wide>(a, rows);
        case 6: return scatter_on<6, Weighted, K, false, Wide>(a, rows);
        case 7: return scatter_on<7, Weighted, K, false, Wide>(a, rows);
        case 8: return scatter_on<8, Weighted, K, false, Wide>(a, rows);
        default: return scatter_on<0, Weighted, K, false, Wide>(a, rows);
    }
}

template <RowsKind K, bool Wide>
Status scatter_width(const KernelArgs& a, std::span<const std::uint32_t> rows, bool weighted, bool checked) {
    if (checked) {
        return weighted ? scatter_on<0, true, K, true, Wide>(a, rows) : scatter_on<0, false, K, true, Wide>(a, rows);
    }
    return weighted ? scatter_unrolled<true, K, Wide>(a, rows) : scatter_unrolled<false, K, Wide>(a, rows);
}

template <RowsKind K>
Status scatter_kind(const KernelArgs& a, std::span<const std::uint32_t> rows, bool weighted, bool checked) {
    if (cpu_has_avx2()) return scatter_width<K, true>(a, rows, weighted, checked);
    return scatter_width<K, false>(a, rows, weighted, checked);
}

// One piece's rows into a one-leaf scratch. One pass for the largest row id
// decides whether any per-row bound check can fire; the checked kernel then
// reports the first failure in order. `one_leaf`: the build's rows are one
// leaf's, as listed, so they do not lie far apart.
Status scatter_piece(const KernelArgs& a, std::span<const std::uint32_t> rows, bool weighted, bool root,
                     bool one_leaf) {
    std::uint32_t max_row = 0;
    for (const std::uint32_t r : rows) max_row = std::max(max_row, r);
    std::size_t limit = std::min(a.g_len, a.h_len);
    if (weighted) limit = std::min(limit, a.w_len);
    if (root) limit = std::min(limit, a.leaf_len);
    for (std::size_t k = 0; k < a.n_axes; ++k) limit = std::min(limit, a.col_len[k]);
    const bool checked = !rows.empty() && std::size_t{max_row} >= limit;
    if (root) return scatter_kind<RowsKind::Root>(a, rows, weighted, checked);
    if (!one_leaf && a.col_len[0] >= kFarRows) return scatter_kind<RowsKind::Far>(a, rows, weighted, checked);
    return scatter_kind<RowsKind::Grouped>(a, rows, weighted, checked);
}

// The gradient and hessian of every grouped row, side by side in the rows'
// order. When a level's rows lie far apart, every block would gather both
// for each row from two places; one pass here gathers them for all blocks,
// which then read them in order. The buffer is kept per thread for the next
// build, so a level does not fault in fresh pages; a build takes it while it
// runs, so one started meanwhile on the same thread makes its own.
class GradPairs {
public:
    GradPairs() = default;
    GradPairs(const GradPairs&) = delete;
    GradPairs& operator=(const GradPairs&) = delete;
    ~GradPairs() {
        if (buf_.capacity() > spare().capacity()) spare() = std::move(buf_);
    }

    // Gathers when it pays: several blocks over rows grouped by leaf, many
    // of them, in columns beyond the caches. Otherwise, or when a row is
    // beyond the lists or the buffer cannot grow, the kernels read the lists
    // (and report such a row).
    static bool pays(const LeafRows& groups, std::size_t n_blocks, std::size_t col_len) {
        return n_blocks >= 2 && groups.rows.size() >= kHistChunkThreshold && groups.leaves_checked &&
               !groups.one_leaf() && col_len >= kFarRows;
    }

    // The rows must be placed.
    void gather(const HistInputs& in, const LeafRows& groups, std::size_t n_blocks, std::size_t col_len) {
        const std::span<const std::uint32_t> rows = groups.rows;
        if (!pays(groups, n_blocks, col_len)) return;
        buf_ = std::move(spare());
        RawVector<float>& buf = buf_;
        if (!try_resize_for_overwrite(buf, std::max(buf.size(), 2 * rows.size()), "gradient pairs").has_value()) return;
        const std::size_t limit = std::min(in.gh.g.size(), in.gh.h.size());
        std::atomic<bool> beyond{false};
        each_row_chunk(rows.size(), kRowChunk, [&](std::size_t, std::size_t lo, std::size_t hi) {
            const float* g = in.gh.g.data();
            const float* h = in.gh.h.data();
            float* out = buf.data();
            for (std::size_t i = lo; i < hi; ++i) {
                const std::uint32_t r = rows[i];
                if (r >= limit) {
                    beyond.store(true, std::memory_order_relaxed);
                    return;
                }
                out[2 * i] = g[r];
                out[2 * i + 1] = h[r];
            }
        });
        if (!beyond.load()) data_ = buf.data();
    }

    // Pairs of the grouped rows from `begin` on; null when not gathered.
    const float* from(std::size_t begin) const { return data_ == nullptr ? nullptr : data_ + 2 * begin; }

private:
    static RawVector<float>& spare() {
        thread_local RawVector<float> buf;
        return buf;
    }

    RawVector<float> buf_;
    const float* data_ = nullptr;
};

// Adds one leaf's compact run (nb cells) into target lists at `tg`, `th`,
// `tc`, `tw` and clears the run in the same pass. The first piece of a
// (block, leaf) run adds onto zero rather than onto the unset targets, with
// the same bits as zeroing them first. Counts that would pass 2^32 - 1 fail
// after the pass. `rows` gets the rows the run's cells hold.
template <bool First, class GAt, class HAt, class CAt>
Status fold_run(ScatterCell* run, std::size_t nb, GAt tg, HAt th, CAt tc, double* tw, double& rows) {
    bool overflow = false;
    double held = 0.0;
    for (std::size_t b = 0; b < nb; ++b) {
        const ScatterCell c = run[b];
        held += c.count;
        tg(b) = (First ? 0.0 : tg(b)) + c.g;
        th(b) = (First ? 0.0 : th(b)) + c.h;
        const std::uint64_t after = std::uint64_t{First ? 0 : tc(b)} + static_cast<std::uint64_t>(c.count);
        overflow |= after > std::numeric_limits<std::uint32_t>::max();
        tc(b) = static_cast<std::uint32_t>(after);
        if (tw != nullptr) tw[b] = (First ? 0.0 : tw[b]) + c.w;
        run[b] = ScatterCell{};
    }
    rows = held;
    if (overflow) return err_oob("axis histogram chunk count overflow");
    return {};
}

// Where the compact sums of a block go.
struct HistSink {
    Hist* hist;
    std::size_t pos0;  // axis position of the block's first axis

    // The level's cells start unset: a run's first piece also zeroes the
    // cells past the axis' own bins, which no row reaches.
    Status add(std::size_t k, std::size_t l, ScatterCell* run, bool weighted, std::size_t nb, bool first,
               double& rows) const {
        Hist& t = *hist;
        const std::size_t base = (l * t.n_axes + pos0 + k) * t.n_bins;
        double* g = t.g.data() + base;
        double* h = t.h.data() + base;
        std::uint32_t* c = t.count.data() + base;
        double* w = t.wsum.data() + base;
        if (first) {
            const std::size_t tail = t.n_bins - std::min(nb, t.n_bins);
            std::fill_n(g + nb, tail, 0.0);
            std::fill_n(h + nb, tail, 0.0);
            std::fill_n(c + nb, tail, std::uint32_t{0});
            std::fill_n(w + nb, tail, 0.0);
        }
        const auto gat = [g](std::size_t b) -> double& { return g[b]; };
        const auto hat = [h](std::size_t b) -> double& { return h[b]; };
        const auto cat = [c](std::size_t b) -> std::uint32_t& { return c[b]; };
        double* tw = weighted ? w : nullptr;
        return first ? fold_run<true>(run, nb, gat, hat, cat, tw, rows)
                     : fold_run<false>(run, nb, gat, hat, cat, tw, rows);
    }
};

struct AxisHistSink {
    std::vector<AxisHist>* out;

    // Axis histograms start at zero: every piece adds.
    Status add(std::size_t k, std::size_t l, ScatterCell* run, bool weighted, std::size_t nb, bool,
               double& rows) const {
        AxisHist& t = (*out)[k];
        GhcCell* d = t.ghc.data() + l * nb;
        return fold_run<false>(
            run, nb, [d](std::size_t b) -> double& { return d[b].g; },
            [d](std::size_t b) -> double& { return d[b].h; },
            [d](std::size_t b) -> std::uint32_t& { return d[b].count; },
            weighted ? t.wsum.data() + l * nb : nullptr, rows);
    }
};

// Per block: the axes' columns and own bin counts, checked once.
struct BlockInfo {
    KernelArgs args;
    std::size_t own_bins[kHistAxisBlock] = {};
};

Result<BlockInfo> block_info(const HistInputs& in, std::span<const std::uint32_t> block) {
    if (block.size() > kHistAxisBlock) return err_oob("chunk axis escaped");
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
    return bi;
}

// Adds the scratch run of axis k, which holds `n_rows` rows, to the sink as
// leaf `leaf`, clearing it. Every row counts once on every axis, so a run
// whose own bins hold fewer rows had a row beyond them: the cells past the
// axis' bins are then not clear, and the build drops the scratch with its
// error. Reading only the own bins keeps a narrow axis from touching its
// whole 256-cell run.
template <class Sink>
Status emit_axis(const BlockInfo& bi, BlockScratch& s, const Sink& sink, std::size_t k, std::size_t leaf,
                 bool weighted, bool first, std::size_t n_rows) {
    const std::size_t nb = bi.own_bins[k];
    if (nb > kCompactStride) return err_oob("bin cells");
    ScatterCell* run = s.cells.data() + k * kCompactStride;
    double held = 0.0;
    QM_TRY(sink.add(k, leaf, run, weighted, nb, first, held));
    if (held != static_cast<double>(n_rows)) return err_oob("bin id out of histogram range");
    return {};
}

// Stable counting sort by leaf in fixed row chunks. Each chunk first keeps
// its wanted rows at the front of its own stretch and counts them per leaf;
// the counts give every (leaf, chunk) its own stretch of the output, and
// each chunk then places its kept rows there in order.
struct Grouping {
    static constexpr std::size_t kByteLeaves = 256;  // a leaf byte indexes these directly

    std::span<const std::uint32_t> rows;
    std::span<const std::uint8_t> leaf_of_row;
    std::size_t n_leaves;
    std::array<std::uint8_t, kByteLeaves> wanted{};  // 0 beyond n_leaves
    std::vector<std::size_t> at;      // chunk c's count, then next slot, of leaf l at c * n_leaves + l
    std::vector<std::size_t> kept;    // rows kept by chunk c
    std::vector<std::uint8_t> faulty;  // chunk c met a bad row; its counts are unset
    std::unique_ptr<std::uint32_t[]> kept_rows;  // only when some leaves are left out

    // The chunk's faults in list order; run once a fast pass saw one.
    Status first_fault(std::size_t lo, std::size_t hi) const {
        for (std::size_t i = lo; i < hi; ++i) {
            const std::uint32_t r = rows[i];
            if (r >= leaf_of_row.size()) return err_oob("row out of leaf map");
            if (leaf_of_row[r] >= n_leaves) return err_oob("leaf id out of histogram range");
        }
        return {};
    }

    // Counts and keeps chunk c's rows; false when one of them is bad.
    // Straight: the rows are 0..n-1 in order, all within the leaf map, so a
    // row's id is its place in the list.
    template <bool All, bool Straight>
    bool keep_chunk(std::size_t c, std::size_t lo, std::size_t hi) {
        // Four count arrays, one per row of each group of four: consecutive
        // rows mostly share a leaf, and one array would chain every row's
        // increment on the store of the one before.
        std::array<std::array<std::uint32_t, kByteLeaves>, 4> lanes{};
        const std::array<std::uint8_t, kByteLeaves> want = wanted;
        const std::uint32_t* ids = rows.data();
        const std::uint8_t* lm = leaf_of_row.data();
        const std::size_t lm_len = leaf_of_row.size();
        std::uint32_t* kr = kept_rows.get();
        std::size_t k = lo;
        const auto keep_row = [&](std::array<std::uint32_t, kByteLeaves>& lane, std::uint32_t r) {
            std::uint8_t l;
            if constexpr (Straight) {
                l = lm[r];
            } else {
                // A row listed again in another chunk may have its byte
                // rewritten (to the same value) by a pass running before the
                // grouping there: read it as that pass writes it.
                l = __atomic_load_n(lm + r, __ATOMIC_RELAXED);
            }
            lane[l] += 1;
            if constexpr (!All) {
                kr[k] = r;  // k <= i: inside this chunk's stretch
                k += want[l];
            }
        };
        std::size_t i = lo;
        if constexpr (Straight) {
            for (; i + 4 <= hi; i += 4) {
                const auto r = static_cast<std::uint32_t>(i);
                keep_row(lanes[0], r);
                keep_row(lanes[1], r + 1);
                keep_row(lanes[2], r + 2);
                keep_row(lanes[3], r + 3);
            }
        }
        for (; i + 4 <= hi; i += 4) {
            const std::uint32_t r0 = ids[i];
            const std::uint32_t r1 = ids[i + 1];
            const std::uint32_t r2 = ids[i + 2];
            const std::uint32_t r3 = ids[i + 3];
            if (std::max(std::max(r0, r1), std::max(r2, r3)) >= lm_len) return false;
            keep_row(lanes[0], r0);
            keep_row(lanes[1], r1);
            keep_row(lanes[2], r2);
            keep_row(lanes[3], r3);
        }
        for (; i < hi; ++i) {
            if (ids[i] >= lm_len) return false;
            keep_row(lanes[0], ids[i]);
        }
        std::array<std::uint32_t, kByteLeaves> counts;
        for (std::size_t l = 0; l < kByteLeaves; ++l) {
            counts[l] = lanes[0][l] + lanes[1][l] + lanes[2][l] + lanes[3][l];
        }
        for (std::size_t l = n_leaves; l < kByteLeaves; ++l) {
            if (counts[l] != 0) return false;
        }
        const auto mine = at.begin() + static_cast<std::ptrdiff_t>(c * n_leaves);
        std::copy_n(counts.begin(), std::min(n_leaves, kByteLeaves), mine);
        kept[c] = All ? hi - lo : k - lo;
        return true;
    }

    // Chunk c's rows, counted and kept; a bad row only marks the chunk, so
    // that a pass can report its own errors before the grouping's.
    void count_chunk(std::size_t c, std::size_t lo, std::size_t hi, bool all, bool straight) {
        const bool ok = straight ? (all ? keep_chunk<true, true>(c, lo, hi) : keep_chunk<false, true>(c, lo, hi))
                                 : (all ? keep_chunk<true, false>(c, lo, hi) : keep_chunk<false, false>(c, lo, hi));
        faulty[c] = ok ? 0 : 1;
    }

    // The first bad row of the first marked chunk, in list order.
    Status first_marked_fault(std::size_t n_chunks) const {
        for (std::size_t c = 0; c < n_chunks; ++c) {
            if (faulty[c] != 0) {
                const std::size_t lo = c * kRowChunk;
                return first_fault(lo, std::min(lo + kRowChunk, rows.size()));
            }
        }
        return {};
    }

    void place_chunk(std::size_t c, std::size_t lo, const std::uint32_t* src, std::uint32_t* dst) {
        std::array<std::size_t, kByteLeaves> slot{};
        const auto mine = at.begin() + static_cast<std::ptrdiff_t>(c * n_leaves);
        std::copy_n(mine, std::min(n_leaves, kByteLeaves), slot.begin());
        // The leaf bytes were checked by the keep pass.
        const std::uint8_t* lm = leaf_of_row.data();
        for (std::size_t i = lo; i < lo + kept[c]; ++i) {
            const std::uint32_t r = src[i];
            dst[slot[lm[r]]++] = r;
        }
    }
};

}  // namespace

// A grouping counted and not yet placed. The threads of the build that
// reads the rows each take chunks to place until none is left, then wait
// for the chunks the others took: a thread never waits for a chunk that no
// running thread holds, so this holds at any thread count.
struct RowPlacement {
    Grouping gr;
    const std::uint32_t* src = nullptr;
    std::uint32_t* dst = nullptr;
    std::size_t n_chunks = 0;
    std::atomic<std::size_t> next{0};  // the next chunk to take
    std::atomic<std::size_t> done{0};  // chunks placed

    void place_all() {
        for (;;) {
            const std::size_t c = next.fetch_add(1, std::memory_order_relaxed);
            if (c >= n_chunks) break;
            gr.place_chunk(c, c * kRowChunk, src, dst);
            done.fetch_add(1, std::memory_order_release);
        }
        while (done.load(std::memory_order_acquire) < n_chunks) std::this_thread::yield();
    }
};

namespace {

// group_rows_by_leaf with an optional step run on each chunk first.
Result<LeafRows> group_rows(std::span<const std::uint32_t> rows, std::span<const std::uint8_t> leaf_of_row,
                            std::size_t n_leaves, std::span<const bool> keep, bool defer_place,
                            const RowChunkStep* before, bool every_row) {
    if (!keep.empty() && keep.size() < n_leaves) return err_oob("leaf selection shorter than the leaves");
    LeafRows out;
    QM_TRY(try_resize(out.start, n_leaves + 1, "histogram leaf groups"));
    const std::size_t n = rows.size();
    if (n_leaves == 1 && (keep.empty() || keep[0])) {
        if (before != nullptr) QM_TRY(for_row_chunks(n, kRowChunk, [&](std::size_t, std::size_t lo, std::size_t hi) {
            return (*before)(lo, hi);
        }));
        out.rows = rows;
        out.start[1] = n;
        return out;
    }
    Grouping gr{rows, leaf_of_row, n_leaves, {}, {}, {}, {}, {}};
    for (std::size_t l = 0; l < std::min(n_leaves, Grouping::kByteLeaves); ++l) {
        gr.wanted[l] = keep.empty() || keep[l] ? 1 : 0;
    }
    const std::size_t n_chunks = chunk_count(n, kRowChunk);
    QM_TRY(try_resize(gr.at, n_chunks * n_leaves, "histogram leaf groups"));
    QM_TRY(try_resize(gr.kept, n_chunks, "histogram leaf groups"));
    QM_TRY(try_resize(gr.faulty, n_chunks, "histogram leaf groups"));
    if (!keep.empty()) {
        QM_TRY_ASSIGN(gr.kept_rows, try_alloc_for_overwrite<std::uint32_t>(n, "histogram leaf groups"));
    }
    const bool straight = every_row && n <= leaf_of_row.size();
    QM_TRY(for_row_chunks(n, kRowChunk, [&](std::size_t c, std::size_t lo, std::size_t hi) -> Status {
        if (before != nullptr) QM_TRY((*before)(lo, hi));
        gr.count_chunk(c, lo, hi, keep.empty(), straight);
        return {};
    }));
    QM_TRY(gr.first_marked_fault(n_chunks));
    std::size_t next = 0;
    for (std::size_t l = 0; l < n_leaves; ++l) {
        out.start[l] = next;
        if (l >= Grouping::kByteLeaves || gr.wanted[l] == 0) continue;
        for (std::size_t c = 0; c < n_chunks; ++c) {
            const std::size_t cnt = gr.at[c * n_leaves + l];
            gr.at[c * n_leaves + l] = next;
            next += cnt;
        }
    }
    out.start[n_leaves] = next;
    QM_TRY_ASSIGN(out.owned, try_alloc_for_overwrite<std::uint32_t>(next, "histogram leaf groups"));
    const std::uint32_t* src = keep.empty() ? rows.data() : gr.kept_rows.get();
    if (defer_place) {
        QM_TRY_ASSIGN(out.unplaced, catch_allocation("histogram leaf groups", [&]() -> Result<std::shared_ptr<RowPlacement>> {
            return std::make_shared<RowPlacement>();
        }));
        out.unplaced->gr = std::move(gr);
        out.unplaced->src = src;
        out.unplaced->dst = out.owned.get();
        out.unplaced->n_chunks = n_chunks;
    } else {
        each_row_chunk(n, kRowChunk,
                       [&](std::size_t c, std::size_t lo, std::size_t) { gr.place_chunk(c, lo, src, out.owned.get()); });
    }
    out.rows = std::span<const std::uint32_t>(out.owned.get(), next);
    out.leaves_checked = true;
    return out;
}

}  // namespace

Result<LeafRows> group_rows_by_leaf(std::span<const std::uint32_t> rows, std::span<const std::uint8_t> leaf_of_row,
                                    std::size_t n_leaves, std::span<const bool> keep, bool defer_place) {
    return group_rows(rows, leaf_of_row, n_leaves, keep, defer_place, nullptr, false);
}

Result<LeafRows> group_rows_by_leaf_after(std::span<const std::uint32_t> rows,
                                          std::span<const std::uint8_t> leaf_of_row, std::size_t n_leaves,
                                          std::span<const bool> keep, bool defer_place, RowChunkStep before,
                                          bool every_row) {
    return group_rows(rows, leaf_of_row, n_leaves, keep, defer_place, &before, every_row);
}

namespace {

// One unit of a build: consecutive rows of one leaf on one block of axes.
struct Piece {
    std::size_t block;  // index into the blocks list
    std::size_t leaf;
    std::size_t begin;  // into the grouped rows
    std::size_t end;
};

// Rows per piece of a level build: a whole leaf below the chunk threshold,
// else 8192.
std::size_t level_piece_rows(std::size_t n_rows) {
    return n_rows >= kHistChunkThreshold ? kRowChunk : std::max<std::size_t>(n_rows, 1);
}

std::size_t pieces_per_block(const LeafRows& groups, std::size_t n_leaves, std::size_t len) {
    std::size_t out = 0;
    for (std::size_t l = 0; l < n_leaves; ++l) out += chunk_count(groups.start[l + 1] - groups.start[l], len);
    return out;
}

// Every block's leaves cut into pieces, block by block, leaf by leaf. A
// leaf without rows whose `empty_piece` byte is set gets one empty piece.
Result<std::vector<Piece>> cut_pieces(const LeafRows& groups, std::size_t n_leaves, std::size_t n_blocks,
                                      std::size_t len, std::span<const std::uint8_t> empty_piece) {
    std::size_t per_block = pieces_per_block(groups, n_leaves, len);
    for (const std::uint8_t e : empty_piece) per_block += e;
    std::vector<Piece> out;
    QM_TRY(try_reserve(out, per_block * n_blocks, "histogram pieces"));
    for (std::size_t b = 0; b < n_blocks; ++b) {
        for (std::size_t l = 0; l < n_leaves; ++l) {
            const std::size_t begin = groups.start[l];
            const std::size_t end = groups.start[l + 1];
            if (begin == end && l < empty_piece.size() && empty_piece[l] != 0) out.push_back({b, l, begin, end});
            for (std::size_t lo = begin; lo < end; lo += len) out.push_back({b, l, lo, std::min(lo + len, end)});
        }
    }
    return out;
}

// Axes per block: as few blocks of at most 8 axes as hold them, more when
// those would leave threads idle, and all about equally wide, since a
// narrow last block finishes its short run of folds early while the wide
// ones hold up the level (a cell's sums do not depend on the width, only
// the work split does).
std::size_t block_width(std::size_t n_axes, std::size_t pieces_in_block) {
    const std::size_t threads = current_threads();
    std::size_t blocks = chunk_count(n_axes, kHistAxisBlock);
    if (threads > 1 && pieces_in_block != 0 && blocks * pieces_in_block < threads) {
        blocks = chunk_count(threads, pieces_in_block);
    }
    return std::clamp<std::size_t>(chunk_count(n_axes, std::max<std::size_t>(blocks, 1)), 1, kHistAxisBlock);
}

Status check_subtraction_shapes(const Hist& child, const Hist& parent, std::span<const std::size_t> axis_map) {
    if (child.n_leaves != 2 * parent.n_leaves) {
        return err_shape("subtract_sibling_into: child n_leaves {} != 2·parent {}", child.n_leaves, parent.n_leaves);
    }
    if (axis_map.size() != child.n_axes) {
        return err_shape("subtract_sibling_into: child n_axes {} != axis_map len {}", child.n_axes, axis_map.size());
    }
    if (child.n_bins > parent.n_bins) {
        return err_shape("subtract_sibling_into: child n_bins {} > parent n_bins {}", child.n_bins, parent.n_bins);
    }
    return {};
}

// The larger child's cells of one triple on child axis position k. Only the
// axis' first `own` bins can hold rows; the cells past them, empty in both
// parent and smaller child, are set empty without being read.
Status derive_sibling(Hist& child, const Hist& parent, const SiblingTriple& t, std::size_t k, std::size_t m,
                      std::size_t own = SIZE_MAX) {
    if (t.parent >= parent.n_leaves) return err_oob("subtract_sibling parent offset");
    if (t.smaller >= child.n_leaves) return err_oob("subtract_sibling smaller offset");
    if (t.larger >= child.n_leaves) return err_oob("subtract_sibling larger offset");
    if (m >= parent.n_axes) return err_oob("subtract_sibling parent offset");
    const std::size_t nb = child.n_bins;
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
    const std::uint32_t* const pc = parent.count.data() + cp;
    const double* const pg = parent.g.data() + cp;
    const double* const ph = parent.h.data() + cp;
    const double* const pw = parent.wsum.data() + cp;
    const std::uint32_t* const sc = child.count.data() + cs;
    const double* const sg = child.g.data() + cs;
    const double* const sh = child.h.data() + cs;
    const double* const sw = child.wsum.data() + cs;
    std::uint32_t* const tc = child.count.data() + ct;
    double* const tg = child.g.data() + ct;
    double* const th = child.h.data() + ct;
    double* const tw = child.wsum.data() + ct;
    // Branch free, so that the loop vectorises. A derived cell without rows
    // is exactly empty; the difference of two differently rounded sums
    // would leave residue there.
    bool underflow = false;
    own = std::min(own, nb);
    for (std::size_t i = 0; i < own; ++i) {
        underflow |= pc[i] < sc[i];
        const std::uint32_t count = pc[i] - sc[i];
        const bool empty = count == 0;
        tc[i] = count;
        tg[i] = empty ? 0.0 : pg[i] - sg[i];
        th[i] = empty ? 0.0 : ph[i] - sh[i];
        tw[i] = empty ? 0.0 : pw[i] - sw[i];
    }
    if (underflow) return err_oob("subtract_sibling count underflow");
    std::fill(tc + own, tc + nb, std::uint32_t{0});
    std::fill(tg + own, tg + nb, 0.0);
    std::fill(th + own, th + nb, 0.0);
    std::fill(tw + own, tw + nb, 0.0);
    return {};
}

// The failure with the lowest key among those of a parallel step. Failures
// are rare, so they are kept aside rather than in a slot per key that every
// build would have to clear.
class LowestError {
public:
    void add(std::size_t key, QmError e) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!key_ || key < *key_) {
            key_ = key;
            error_ = std::move(e);
        }
    }

    Status take() {
        if (!key_) return {};
        key_.reset();
        return fail(std::move(*error_));
    }

private:
    std::mutex mu_;
    std::optional<std::size_t> key_;
    std::optional<QmError> error_;
};

// Derives the larger children while a build runs: once a smaller child's
// sums on a block of axes are complete, its siblings' cells on those axes
// follow, in the same parallel region. Failures are kept per (triple, axis)
// and the first in triple order, then axis order, is reported.
struct SiblingDeriver {
    Hist& child;
    const Hist& parent;
    std::span<const SiblingTriple> pairs;
    std::span<const std::size_t> axis_map;
    bool counts_as_weights;  // weights skipped: a smaller child's wsum is its count
    LowestError errors;  // triple t, axis k keyed t * n_axes + k
    // Smaller children without rows: each gets one empty piece per block,
    // so that their siblings are derived inside the build, by its workers.
    std::vector<std::uint8_t> empty_smaller;

    // Child axis positions [pos0, pos0 + width) of smaller leaf `leaf` are
    // final; `own[i]` is the bin count of position pos0 + i.
    void derive(std::size_t leaf, std::size_t pos0, std::size_t width, const std::size_t* own) {
        for (std::size_t ti = 0; ti < pairs.size(); ++ti) {
            const SiblingTriple& t = pairs[ti];
            if (t.smaller != leaf) continue;
            for (std::size_t k = pos0; k < pos0 + width; ++k) {
                if (counts_as_weights && t.smaller < child.n_leaves) {
                    const std::size_t cs = child.cell(t.smaller, k, 0);
                    // Past the own bins both are already zero.
                    const std::size_t nb = std::min(own[k - pos0], child.n_bins);
                    for (std::size_t i = 0; i < nb; ++i) {
                        child.wsum[cs + i] = static_cast<double>(child.count[cs + i]);
                    }
                }
                Status st = derive_sibling(child, parent, t, k, axis_map[k], own[k - pos0]);
                if (!st) errors.add(ti * child.n_axes + k, std::move(st).error());
            }
        }
    }

    Status first_error() { return errors.take(); }
};

// Blocks of axes over pieces of leaf-grouped rows. Workers take pieces in
// order and scatter each into a one-leaf scratch of its own; a scattered
// piece is handed to its (block, leaf) run, and whoever hands in the run's
// next piece folds it and every piece after it that is waiting. Runs touch
// disjoint cells, so folds of different runs go on at once while every cell
// adds its leaf's pieces in row order. The lowest failing piece wins.
template <class Sink>
class PieceBuild {
public:
    PieceBuild(const HistInputs& in, const LeafRows& groups, std::span<const Sink> sinks, SiblingDeriver* deriver)
        : in_(in), groups_(groups), sinks_(sinks), deriver_(deriver), weighted_(!in.skip_weight_sums) {}

    Status prepare(std::span<const std::span<const std::uint32_t>> blocks, std::size_t piece_len) {
        QM_TRY(try_reserve(infos_, blocks.size(), "histogram blocks"));
        for (const auto& block : blocks) {
            QM_TRY_ASSIGN(BlockInfo bi, block_info(in_, block));
            infos_.push_back(bi);
        }
        QM_TRY_ASSIGN(pieces_, cut_pieces(groups_, in_.n_leaves, blocks.size(), piece_len,
                                          deriver_ != nullptr ? std::span<const std::uint8_t>(deriver_->empty_smaller)
                                                              : std::span<const std::uint8_t>()));
        if (!infos_.empty() && GradPairs::pays(groups_, blocks.size(), infos_[0].args.col_len[0])) {
            // The pairs follow the rows' grouped order, so rows left for the
            // build to place are placed first, by every thread.
            if (groups_.unplaced) {
                RowPlacement& rp = *groups_.unplaced;
                const std::size_t w = std::min(rp.n_chunks, std::max<std::size_t>(current_threads(), 1));
                parallel_each(w, [&](std::size_t) { rp.place_all(); }, w < 2);
            }
            pairs_.gather(in_, groups_, blocks.size(), infos_[0].args.col_len[0]);
        }
        const std::size_t n = pieces_.size();
        first_bad_.store(n);
        QM_TRY(try_resize(run_of_, n, "histogram pieces"));
        QM_TRY(catch_allocation("histogram pieces", [&]() -> Status {
            held_ = std::make_unique<std::atomic<BlockScratch*>[]>(n);
            return {};
        }));
        std::size_t n_runs = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const bool fresh =
                i == 0 || pieces_[i].block != pieces_[i - 1].block || pieces_[i].leaf != pieces_[i - 1].leaf;
            n_runs += fresh ? 1 : 0;
            run_of_[i] = n_runs - 1;
        }
        QM_TRY(catch_allocation("histogram pieces", [&]() -> Status {
            runs_ = std::make_unique<RunState[]>(n_runs);
            return {};
        }));
        for (std::size_t i = n; i-- > 0;) {
            runs_[run_of_[i]].next.store(i);
            if (runs_[run_of_[i]].end == 0) runs_[run_of_[i]].end = i + 1;
        }
        return pool_.prepare(n);
    }

    Status run() {
        const std::size_t workers = std::min(pieces_.size(), std::max<std::size_t>(current_threads(), 1));
        QM_TRY(parallel_chunks(workers, [&](std::size_t) { return work(); }, workers < 2));
        if (groups_.unplaced) groups_.unplaced->place_all();  // when there were no pieces
        const std::size_t bad = first_bad_.load();
        if (bad < pieces_.size()) return errors_.take();
        pool_.give_back();
        return {};
    }

private:
    struct RunState {
        std::atomic<bool> folding{false};  // a thread is folding the run
        std::atomic<std::size_t> next{0};  // the run's next piece to fold
        std::size_t end = 0;               // one past its last piece
        std::atomic<bool> dead{false};     // a fold failed
    };

    // A worker keeps the scratch of a piece it folded itself for its next
    // piece: the scratch's lines then stay in this core's cache instead of
    // travelling through the pool to another core.
    Status work() {
        if (groups_.unplaced) groups_.unplaced->place_all();
        BlockScratch* kept = nullptr;
        for (;;) {
            const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
            if (i >= pieces_.size() || i > first_bad_.load(std::memory_order_relaxed)) break;
            BlockScratch* s = kept;
            kept = nullptr;
            if (s == nullptr) {
                Result<BlockScratch*> taken = pool_.take();
                if (!taken) {
                    fail_at(i, std::move(taken).error());
                    continue;
                }
                s = *taken;
            }
            Status st = scatter_one(i, *s);
            if (!st) {
                fail_at(i, std::move(st).error());  // the scratch is dirty: it goes with the build
                continue;
            }
            kept = hand_in(i, s);
        }
        if (kept != nullptr) pool_.put(kept);
        return {};
    }

    Status scatter_one(std::size_t i, BlockScratch& s) const {
        const Piece& p = pieces_[i];
        KernelArgs a = infos_[p.block].args;
        a.cells = s.cells.data();
        a.pairs = pairs_.from(p.begin);
        return scatter_piece(a, groups_.rows.subspan(p.begin, p.end - p.begin), weighted_, !groups_.leaves_checked,
                             groups_.one_leaf());
    }

    Status fold_one(std::size_t i, BlockScratch& s) const {
        const Piece& p = pieces_[i];
        const BlockInfo& bi = infos_[p.block];
        const bool first = i == 0 || run_of_[i - 1] != run_of_[i];
        for (std::size_t k = 0; k < bi.args.n_axes; ++k) {
            QM_TRY(emit_axis(bi, s, sinks_[p.block], k, p.leaf, weighted_, first, p.end - p.begin));
        }
        return {};
    }

    // The run's next piece is scattered and not yet folded.
    bool foldable(const RunState& r) const {
        const std::size_t j = r.next.load();
        return j < r.end && !r.dead.load() && held_[j].load() != nullptr;
    }

    // Hands in a scattered piece. Whoever holds the run's fold flag folds
    // every waiting piece in order; nobody waits for the flag, so a folder
    // that is held up never stalls the others. A folder looks again after
    // dropping the flag, so a piece handed in meanwhile is not left behind.
    // Gives back `s` when this thread folded it, for its next piece.
    BlockScratch* hand_in(std::size_t i, BlockScratch* s) {
        RunState& r = runs_[run_of_[i]];
        BlockScratch* own = nullptr;
        held_[i].store(s);
        while (foldable(r) && !r.folding.exchange(true)) {
            while (foldable(r)) {
                const std::size_t j = r.next.load();
                BlockScratch* done = held_[j].load();
                Status st = fold_one(j, *done);
                if (!st) {
                    r.dead.store(true);
                    fail_at(j, std::move(st).error());
                    break;
                }
                if (done == s) {
                    own = done;
                } else {
                    pool_.put(done);
                }
                r.next.store(j + 1);
                if (j + 1 == r.end) derive(j);
            }
            r.folding.store(false);
        }
        return own;
    }

    // Piece j completed its run: the run's sibling cells follow.
    void derive(std::size_t j) {
        if constexpr (std::is_same_v<Sink, HistSink>) {
            if (deriver_ == nullptr) return;
            const Piece& last = pieces_[j];
            const BlockInfo& bi = infos_[last.block];
            deriver_->derive(last.leaf, sinks_[last.block].pos0, bi.args.n_axes, bi.own_bins);
        }
    }

    void fail_at(std::size_t i, QmError e) {
        errors_.add(i, std::move(e));
        std::size_t cur = first_bad_.load(std::memory_order_relaxed);
        while (i < cur && !first_bad_.compare_exchange_weak(cur, i, std::memory_order_relaxed)) {
        }
    }

    const HistInputs& in_;
    const LeafRows& groups_;
    std::span<const Sink> sinks_;
    SiblingDeriver* deriver_;  // set only with HistSink sinks
    bool weighted_;
    std::vector<BlockInfo> infos_;
    GradPairs pairs_;
    std::vector<Piece> pieces_;
    std::vector<std::size_t> run_of_;
    std::unique_ptr<RunState[]> runs_;
    std::unique_ptr<std::atomic<BlockScratch*>[]> held_;  // per piece, once scattered
    LowestError errors_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> first_bad_{0};
    ScratchPool pool_;
};

template <class Sink>
Status build_pieces(const HistInputs& in, const LeafRows& groups,
                    std::span<const std::span<const std::uint32_t>> blocks,
                    std::span<const Sink> sinks, std::size_t piece_len, SiblingDeriver* deriver = nullptr) {
    PieceBuild<Sink> b(in, groups, sinks, deriver);
    QM_TRY(b.prepare(blocks, piece_len));
    return b.run();
}

// A whole level on leaf-grouped rows: the axes cut into blocks, each block
// folding into its stretch of the histogram.
Status build_level(const HistInputs& in, const LeafRows& groups, std::span<const std::uint32_t> axes, Hist& hist,
                   SiblingDeriver* deriver) {
    const std::size_t len = level_piece_rows(groups.rows.size());
    const std::size_t width = block_width(axes.size(), pieces_per_block(groups, in.n_leaves, len));
    const std::size_t n_blocks = chunk_count(axes.size(), width);
    std::vector<std::span<const std::uint32_t>> blocks;
    std::vector<HistSink> sinks;
    QM_TRY(try_reserve(blocks, n_blocks, "histogram blocks"));
    QM_TRY(try_reserve(sinks, n_blocks, "histogram blocks"));
    for (std::size_t begin = 0; begin < axes.size(); begin += width) {
        blocks.push_back(axes.subspan(begin, std::min(width, axes.size() - begin)));
        sinks.push_back(HistSink{&hist, begin});
    }
    return build_pieces<HistSink>(in, groups, blocks, sinks, len, deriver);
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

Result<Hist> Hist::try_for_overwrite(std::size_t n_leaves, std::size_t n_axes, std::size_t n_bins) {
    QM_TRY_ASSIGN(std::size_t cells, checked_cell_count(n_leaves, n_axes, n_bins));
    Hist out;
    out.n_leaves = n_leaves;
    out.n_axes = n_axes;
    out.n_bins = n_bins;
    if (cells == 0) return out;
    QM_TRY(try_resize_for_overwrite(out.g, cells, "histogram g"));
    QM_TRY(try_resize_for_overwrite(out.h, cells, "histogram h"));
    QM_TRY(try_resize_for_overwrite(out.wsum, cells, "histogram wsum"));
    QM_TRY(try_resize_for_overwrite(out.count, cells, "histogram count"));
    return out;
}

Result<Hist> Hist::try_zeros(std::size_t n_leaves, std::size_t n_axes, std::size_t n_bins) {
    QM_TRY_ASSIGN(Hist out, try_for_overwrite(n_leaves, n_axes, n_bins));
    for (std::size_t l = 0; l < n_leaves; ++l) out.zero_leaf(l);
    return out;
}

void Hist::zero_leaf(std::size_t l) {
    const std::size_t lo = l * n_axes * n_bins;
    const std::size_t n = n_axes * n_bins;
    std::fill_n(g.begin() + static_cast<std::ptrdiff_t>(lo), n, 0.0);
    std::fill_n(h.begin() + static_cast<std::ptrdiff_t>(lo), n, 0.0);
    std::fill_n(wsum.begin() + static_cast<std::ptrdiff_t>(lo), n, 0.0);
    std::fill_n(count.begin() + static_cast<std::ptrdiff_t>(lo), n, std::uint32_t{0});
}

Result<std::vector<double>> Hist::try_zeroed_vec(std::string_view name, std::size_t n) {
    if (n == 0) return std::vector<double>{};
    return try_alloc<double>(n, name);
}

Result<AxisHist> AxisHist::try_zeros(std::size_t n_leaves, std::size_t n_bins) {
    return zeroed_axis_cells<AxisHist>(n_leaves, n_bins, "axis histogram ghc", "axis histogram wsum");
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

namespace {

// One block over every leaf's rows, pieces of `piece_len` rows.
Result<std::vector<AxisHist>> accumulate_block(const HistInputs& in, std::span<const std::uint32_t> block,
                                               std::size_t piece_len) {
    if (block.size() > kHistAxisBlock) return err_oob("chunk axis escaped");
    QM_TRY_ASSIGN(std::vector<AxisHist> out, zero_axis_hists(in, block));
    QM_TRY_ASSIGN(const LeafRows groups, group_rows_by_leaf(in.rows, in.leaf_of_row, in.n_leaves));
    const std::span<const std::uint32_t> blocks[] = {block};
    const AxisHistSink sinks[] = {AxisHistSink{&out}};
    QM_TRY(build_pieces<AxisHistSink>(in, groups, blocks, sinks, piece_len));
    if (in.skip_weight_sums) counts_into_wsum(out);
    return out;
}

// The level's histogram, unset: the build's folds set the cells of every
// leaf with rows, zero_empty_leaves the rest.
Result<Hist> unset_level_hist(const BinnedMatrix& matrix, std::size_t n_leaves, std::span<const std::uint32_t> axes) {
    std::size_t n_bins = 0;
    for (const std::uint32_t axis : axes) {
        if (axis >= matrix.grids.size()) return err_oob("axis has no grid");
        n_bins = std::max<std::size_t>(n_bins, matrix.grids[axis].n_bins);
    }
    return Hist::try_for_overwrite(n_leaves, axes.size(), n_bins);
}

bool has_rows(const LeafRows& groups, std::size_t l) { return groups.start[l] < groups.start[l + 1]; }

// Zeroes the leaves no piece folds into, but for those with `derived` set
// (when given), whose cells the subtraction or an empty piece writes whole.
void zero_empty_leaves(Hist& hist, const LeafRows& groups, std::span<const std::uint8_t> derived = {}) {
    for (std::size_t l = 0; l < hist.n_leaves; ++l) {
        if (!has_rows(groups, l) && (derived.empty() || derived[l] == 0)) hist.zero_leaf(l);
    }
}

void level_counts_into_wsum(Hist& hist) {
    for (std::size_t i = 0; i < hist.count.size(); ++i) hist.wsum[i] = static_cast<double>(hist.count[i]);
}

}  // namespace

Result<std::vector<AxisHist>> accumulate_axes_blocked(const HistInputs& in, std::span<const std::uint32_t> block) {
    return accumulate_block(in, block, std::max<std::size_t>(in.rows.size(), 1));
}

Result<std::vector<AxisHist>> accumulate_axes_block_chunked(const HistInputs& in,
                                                            std::span<const std::uint32_t> block) {
    return accumulate_block(in, block, kRowChunk);
}

Result<Hist> build_histogram(const BinnedMatrix& matrix, GradHessView gh, std::span<const std::uint32_t> rows,
                             std::span<const std::uint8_t> leaf_of_row, std::size_t n_leaves,
                             std::span<const std::uint32_t> axes, std::span<const float> weights,
                             bool skip_weight_sums) {
    QM_TRY_ASSIGN(Hist hist, unset_level_hist(matrix, n_leaves, axes));
    if (axes.empty()) return hist;
    QM_TRY_ASSIGN(const LeafRows groups, group_rows_by_leaf(rows, leaf_of_row, n_leaves));
    zero_empty_leaves(hist, groups);
    const HistInputs in{matrix, gh, groups.rows, leaf_of_row, n_leaves, weights, skip_weight_sums};
    QM_TRY(build_level(in, groups, axes, hist, nullptr));
    if (skip_weight_sums) level_counts_into_wsum(hist);
    return hist;
}

Result<Hist> build_root_histogram(const BinnedMatrix& matrix, GradHessView gh, std::span<const std::uint32_t> rows,
                                  std::span<const std::uint32_t> axes, std::span<const float> weights,
                                  bool skip_weight_sums) {
    LeafRows one;
    QM_TRY(try_resize(one.start, 2, "histogram leaf groups"));
    one.start[1] = rows.size();
    one.rows = rows;
    one.leaves_checked = true;  // there is no leaf byte to check
    return build_histogram_grouped(matrix, gh, one, {}, 1, axes, weights, skip_weight_sums);
}

Result<Hist> build_histogram_grouped(const BinnedMatrix& matrix, GradHessView gh, const LeafRows& groups,
                                     std::span<const std::uint8_t> leaf_of_row, std::size_t n_leaves,
                                     std::span<const std::uint32_t> axes, std::span<const float> weights,
                                     bool skip_weight_sums) {
    if (groups.start.size() != n_leaves + 1) return err_oob("leaf groups do not match the leaves");
    QM_TRY_ASSIGN(Hist hist, unset_level_hist(matrix, n_leaves, axes));
    if (axes.empty()) return hist;
    zero_empty_leaves(hist, groups);
    const HistInputs in{matrix, gh, groups.rows, leaf_of_row, n_leaves, weights, skip_weight_sums};
    QM_TRY(build_level(in, groups, axes, hist, nullptr));
    if (skip_weight_sums) level_counts_into_wsum(hist);
    return hist;
}

Status subtract_sibling_into(Hist& child, const Hist& parent, std::span<const SiblingTriple> pairs,
                             std::span<const std::size_t> axis_map) {
    QM_TRY(check_subtraction_shapes(child, parent, axis_map));
    if (pairs.empty() || axis_map.empty()) return {};
    for (const SiblingTriple& t : pairs) {
        for (std::size_t k = 0; k < axis_map.size(); ++k) QM_TRY(derive_sibling(child, parent, t, k, axis_map[k]));
    }
    return {};
}

Result<Hist> build_histogram_subtracted(const BinnedMatrix& matrix, GradHessView gh, const LeafRows& groups,
                                        std::span<const std::uint8_t> leaf_of_row, std::size_t n_leaves,
                                        std::span<const std::uint32_t> axes, std::span<const float> weights,
                                        bool skip_weight_sums, const Hist& parent,
                                        std::span<const SiblingTriple> pairs, std::span<const std::size_t> axis_map) {
    if (groups.start.size() != n_leaves + 1) return err_oob("leaf groups do not match the leaves");
    QM_TRY_ASSIGN(Hist hist, unset_level_hist(matrix, n_leaves, axes));
    // Derived leaves must have no rows of their own, and every leaf with
    // rows must be a smaller child, else build first and subtract after.
    bool fused = !axes.empty() && !pairs.empty() && check_subtraction_shapes(hist, parent, axis_map).has_value();
    std::vector<std::uint8_t> is_smaller;
    std::vector<std::uint8_t> is_derived;  // a larger child whose sibling is derived from
    QM_TRY(try_resize(is_smaller, n_leaves, "subtraction leaves"));
    QM_TRY(try_resize(is_derived, n_leaves, "subtraction leaves"));
    for (const SiblingTriple& t : pairs) {
        if (t.smaller < n_leaves) is_smaller[t.smaller] = 1;
        if (t.smaller < n_leaves && t.larger < n_leaves) is_derived[t.larger] = 1;
    }
    for (std::size_t l = 0; fused && l < n_leaves; ++l) {
        if (has_rows(groups, l) && (is_smaller[l] == 0 || is_derived[l] != 0)) fused = false;
    }
    const HistInputs in{matrix, gh, groups.rows, leaf_of_row, n_leaves, weights, skip_weight_sums};
    if (!fused) {
        zero_empty_leaves(hist, groups);
        if (!axes.empty()) QM_TRY(build_level(in, groups, axes, hist, nullptr));
        if (skip_weight_sums) level_counts_into_wsum(hist);
        QM_TRY(subtract_sibling_into(hist, parent, pairs, axis_map));
        return hist;
    }
    SiblingDeriver deriver{hist, parent, pairs, axis_map, skip_weight_sums, {}, {}};
    QM_TRY(try_resize(deriver.empty_smaller, n_leaves, "subtraction leaves"));
    // A smaller child is read by the subtraction, so it must be set before:
    // with rows its pieces set it, without, its empty pieces' folds zero it.
    for (std::size_t l = 0; l < n_leaves; ++l) {
        deriver.empty_smaller[l] = is_smaller[l] != 0 && !has_rows(groups, l) ? 1 : 0;
        if (is_smaller[l] != 0) is_derived[l] = deriver.empty_smaller[l];
    }
    zero_empty_leaves(hist, groups, is_derived);
    QM_TRY(build_level(in, groups, axes, hist, &deriver));
    QM_TRY(deriver.first_error());
    return hist;
}

}  // namespace quorvel

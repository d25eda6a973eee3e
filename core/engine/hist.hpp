// Gradient histograms of one tree level: per leaf, per candidate axis and per
// bin, the sums of gradients, hessians, weights and the row count.
//
// Builds are deterministic, so a histogram never depends on the number of
// threads. Below 32768 listed rows every cell sums its rows in list order.
// From there on the rows are grouped by leaf (stably), each leaf's rows are
// cut into 8192-row pieces, and a cell adds its leaf's piece sums in piece
// order: a piece then folds only its own leaf's cells, whatever the depth.
// A cell's sum never depends on how the axes are cut into blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "../data/bin.hpp"
#include "../error.hpp"
#include "../util/alloc.hpp"
#include "../util/parallel.hpp"

namespace quorvel {

// Borrowed per-row gradients and hessians. Anything with `g` and `h` float
// vectors (the objectives' GradHess) converts to it implicitly.
struct GradHessView {
    std::span<const float> g;
    std::span<const float> h;

    GradHessView() = default;
    GradHessView(std::span<const float> g_, std::span<const float> h_) : g(g_), h(h_) {}
    template <class GH>
        requires requires(const GH& x) {
            std::span<const float>(x.g);
            std::span<const float>(x.h);
        }
    GradHessView(const GH& gh) : g(gh.g), h(gh.h) {}  // NOLINT(google-explicit-constructor)
};

// Rows are summed piece by piece from this many listed rows on.
inline constexpr std::size_t kHistChunkThreshold = 32768;
// Axes are histogrammed in blocks of this many.
inline constexpr std::size_t kHistAxisBlock = 8;
// A bin byte addresses one of this many compact cells per leaf.
inline constexpr std::size_t kCompactStride = 256;

// One level's histogram. Cell (leaf l, axis position a, bin b) lives at
// (l * n_axes + a) * n_bins + b in all four lists. The lists are allocated
// unset so that a build writes each cell once, in parallel, instead of
// zeroing them all first; every cell of a returned Hist is set.
struct Hist {
    RawVector<double> g;
    RawVector<double> h;
    RawVector<double> wsum;  // weight sums, or row counts when weights were skipped
    RawVector<std::uint32_t> count;
    std::size_t n_leaves = 0;
    std::size_t n_axes = 0;
    std::size_t n_bins = 0;

    std::size_t cell(std::size_t leaf, std::size_t axis_pos, std::size_t bin) const {
        return (leaf * n_axes + axis_pos) * n_bins + bin;
    }

    static Result<std::size_t> checked_cell_count(std::size_t a, std::size_t b);
    static Result<std::size_t> checked_cell_count(std::size_t a, std::size_t b, std::size_t c);
    static Result<Hist> try_zeros(std::size_t n_leaves, std::size_t n_axes, std::size_t n_bins);
    // The same shape with every cell unset: the caller writes them all.
    static Result<Hist> try_for_overwrite(std::size_t n_leaves, std::size_t n_axes, std::size_t n_bins);
    // Zeroes every cell of leaf l.
    void zero_leaf(std::size_t l);
    static Result<std::vector<double>> try_zeroed_vec(std::string_view name, std::size_t n);

    bool operator==(const Hist&) const = default;
};

struct GhcCell {
    double g = 0.0;
    double h = 0.0;
    std::uint32_t count = 0;
    bool operator==(const GhcCell&) const = default;
};

// One axis of one build: n_leaves runs of the axis' own n_bins cells.
struct AxisHist {
    std::vector<GhcCell> ghc;
    std::vector<double> wsum;

    static Result<AxisHist> try_zeros(std::size_t n_leaves, std::size_t n_bins);
    bool operator==(const AxisHist&) const = default;
};

// The zeroed cells of a one-axis accumulator `Acc` (its `ghc` and `wsum`
// runs, n_leaves x n_bins each), the names being those of the allocations.
template <class Acc>
Result<Acc> zeroed_axis_cells(std::size_t n_leaves, std::size_t n_bins, std::string_view ghc_name,
                              std::string_view wsum_name) {
    QM_TRY_ASSIGN(std::size_t cells, Hist::checked_cell_count(n_leaves, n_bins));
    Acc out;
    if (cells == 0) return out;
    QM_TRY_ASSIGN(out.ghc, try_alloc<typename decltype(Acc::ghc)::value_type>(cells, ghc_name));
    QM_TRY_ASSIGN(out.wsum, try_alloc<double>(cells, wsum_name));
    return out;
}

// Inputs shared by every histogram build of one level.
struct HistInputs {
    const BinnedMatrix& matrix;
    GradHessView gh;
    std::span<const std::uint32_t> rows;        // row ids, any order, repeats count twice
    std::span<const std::uint8_t> leaf_of_row;  // one byte per matrix row
    std::size_t n_leaves;
    std::span<const float> weights;             // one per matrix row; unread when skipping
    bool skip_weight_sums;
};

// The placing step of a grouping left to the build that reads the rows.
struct RowPlacement;

// Rows grouped by leaf, stably: leaf l's rows are rows[start[l] ..
// start[l + 1]), in the order they were listed.
struct LeafRows {
    std::span<const std::uint32_t> rows;
    std::vector<std::size_t> start;  // n_leaves + 1 entries
    // Backs `rows` unless a single leaf's list is used as it stands; then
    // the rows' leaf bytes have not been checked yet.
    std::unique_ptr<std::uint32_t[]> owned;
    bool leaves_checked = false;
    // Set while `rows` is still to be filled: a build over these groups
    // fills it first, inside its own parallel region.
    std::shared_ptr<RowPlacement> unplaced;

    // The rows of a single leaf, in the order they were listed, so not far
    // apart the way several leaves' grouped rows are.
    bool one_leaf() const { return start.size() <= 2; }
};

// The listed rows of the leaves with keep[l] set (of every leaf when `keep`
// is empty) grouped by leaf. Fixed row chunks count, then place, their own
// rows, so the order never depends on the thread count. A row beyond the
// leaf map or a leaf id not below n_leaves is reported, the first in list
// order. With `defer_place` the rows are only counted: `start` is final,
// and the build that takes the groups places the rows inside its own
// parallel region; nothing else may read `rows` before such a build, and
// the listed rows must outlive it.
Result<LeafRows> group_rows_by_leaf(std::span<const std::uint32_t> rows, std::span<const std::uint8_t> leaf_of_row,
                                    std::size_t n_leaves, std::span<const bool> keep = {},
                                    bool defer_place = false);

// Work a pass over the listed rows does on each fixed row chunk [lo, hi) of
// the list before its rows are grouped.
using RowChunkStep = detail::FnRef<Status(std::size_t, std::size_t)>;

// group_rows_by_leaf with `before` run on every chunk's rows first, inside
// the same parallel pass: it may set those rows' leaf bytes, which are then
// read as it left them. Its errors (the lowest chunk's) come before any
// grouping fault; `before` runs on every row even for a single leaf.
// `every_row`: the caller knows that `rows` lists 0..n-1 in order.
Result<LeafRows> group_rows_by_leaf_after(std::span<const std::uint32_t> rows,
                                          std::span<const std::uint8_t> leaf_of_row, std::size_t n_leaves,
                                          std::span<const bool> keep, bool defer_place, RowChunkStep before,
                                          bool every_row);

// The level's histogram over `rows`, axes in the given order.
Result<Hist> build_histogram(const BinnedMatrix& matrix, GradHessView gh, std::span<const std::uint32_t> rows,
                             std::span<const std::uint8_t> leaf_of_row, std::size_t n_leaves,
                             std::span<const std::uint32_t> axes, std::span<const float> weights,
                             bool skip_weight_sums);

// The histogram of one leaf that holds every listed row: the same as
// build_histogram with one leaf, without a leaf map to read.
Result<Hist> build_root_histogram(const BinnedMatrix& matrix, GradHessView gh, std::span<const std::uint32_t> rows,
                                  std::span<const std::uint32_t> axes, std::span<const float> weights,
                                  bool skip_weight_sums);

// The same over rows grouped beforehand: cells get the sums they would get
// from the same rows listed in any order that groups to `groups`.
// `leaf_of_row` is read only when a single leaf's rows were taken as listed.
Result<Hist> build_histogram_grouped(const BinnedMatrix& matrix, GradHessView gh, const LeafRows& groups,
                                     std::span<const std::uint8_t> leaf_of_row, std::size_t n_leaves,
                                     std::span<const std::uint32_t> axes, std::span<const float> weights,
                                     bool skip_weight_sums);

// One block of at most 8 axes summed over all rows in one pass.
Result<std::vector<AxisHist>> accumulate_axes_blocked(const HistInputs& in, std::span<const std::uint32_t> block);
// The same block summed over 8192-row pieces of each leaf's rows, as a
// level build from 32768 rows on sums it.
Result<std::vector<AxisHist>> accumulate_axes_block_chunked(const HistInputs& in,
                                                            std::span<const std::uint32_t> block);

// Parent leaf, smaller child leaf, larger child leaf.
struct SiblingTriple {
    std::size_t parent;
    std::size_t smaller;
    std::size_t larger;
};

// Fills the larger children's cells of `child` as parent minus smaller child.
// `axis_map[k]` is the parent's axis position of child axis position k.
Status subtract_sibling_into(Hist& child, const Hist& parent, std::span<const SiblingTriple> pairs,
                             std::span<const std::size_t> axis_map);

// build_histogram_grouped over the smaller children's rows followed by
// subtract_sibling_into, with the same result and errors; a larger child's
// cells on a block of axes are derived as soon as its sibling's are final,
// inside the build.
Result<Hist> build_histogram_subtracted(const BinnedMatrix& matrix, GradHessView gh, const LeafRows& groups,
                                        std::span<const std::uint8_t> leaf_of_row, std::size_t n_leaves,
                                        std::span<const std::uint32_t> axes, std::span<const float> weights,
                                        bool skip_weight_sums, const Hist& parent,
                                        std::span<const SiblingTriple> pairs, std::span<const std::size_t> axis_map);

}  // namespace quorvel

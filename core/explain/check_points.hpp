// What the invariant checks share: the check tolerance, the check points
// (every cell tuple of the check features up to 2^20 of them, else 2^20
// hashed tuples), the vectors a point is presented as (merged cells per raw
// feature and representative model bins per axis) and the ensemble's value
// at a block of points through the compiled tree scorer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../error.hpp"
#include "../model/model.hpp"
#include "../scoring/tree_scorer.hpp"
#include "../tables/merged_grids.hpp"
#include "../util/alloc.hpp"

namespace quorvel {

inline constexpr std::uint64_t kCheckPoints = std::uint64_t{1} << 20;

// ((T * 4) * (max(3, D) / 3)) * 2^-23: T trees (1 without trees), D the most
// distinct raw features any one tree splits on.
double check_tolerance(const Model& model);

// The check points over the given cell counts (one per check feature).
struct CheckPoints {
    std::vector<std::uint32_t> counts;
    std::uint64_t product = 1;  // saturating

    explicit CheckPoints(std::vector<std::uint32_t> cell_counts);
    bool exhaustive() const noexcept { return product <= kCheckPoints; }
    std::uint64_t size() const noexcept { return exhaustive() ? product : kCheckPoints; }
    // Point s: the s-th tuple in row-major order (last feature fastest), or
    // the s-th hashed tuple.
    void cells(std::uint64_t s, std::span<std::uint32_t> out) const noexcept;
    // Feature j's cell at points first .. first + out.size() - 1: what
    // cells(s, ...) writes at j for each of them.
    void feature_cells(std::uint64_t first, std::size_t j, std::span<std::uint32_t> out) const noexcept;
};

// The first two steps of the SplitMix64 finaliser over point s, coordinate i.
inline std::uint64_t check_point_hash(std::uint64_t s, std::uint64_t i) noexcept {
    std::uint64_t z = s * 0x9E3779B97F4A7C15ULL + i * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    return z ^ (z >> 27);
}

// Calls point(cells) for every check point in order; the first error ends it.
template <class F>
Status enumerate_check_points(std::span<const std::uint32_t> counts, F&& point) {
    const CheckPoints pts(std::vector<std::uint32_t>(counts.begin(), counts.end()));
    std::vector<std::uint32_t> cells(counts.size());
    for (std::uint64_t s = 0; s < pts.size(); ++s) {
        pts.cells(s, cells);
        QM_TRY(point(std::span<const std::uint32_t>(cells)));
    }
    return {};
}

// Inverse-CDF draws of one check feature's cells from its weights, negative
// and NaN weights counting as zero: `cdf` holds their running sums and
// `total` the last one (finite and positive).
//
// The search starts from a guide: values fall in buckets by a monotone
// function, so every cdf entry of a lower bucket than u's is at most u and
// every one of a higher bucket exceeds it; the count of entries not above u
// is then found among the entries of u's own bucket, with the same
// comparisons as a search over the whole list.
struct CellSampler {
    std::vector<double> cdf;
    double total = 0.0;
    double scale = 0.0;                // buckets per unit of weight
    std::vector<std::uint32_t> first;  // first[b]: entries in buckets below b; one more than buckets

    // Builds the guide once cdf and total are set.
    void build_guide();
    // The weight position of draw (s, j), in [0, total).
    double position(std::uint64_t s, std::uint64_t j) const {
        return static_cast<double>(check_point_hash(s, j) >> 11) * 0x1.0p-53 * total;
    }
    // The first cell whose running sum exceeds the position (the last cell
    // when none does).
    std::uint32_t draw(std::uint64_t s, std::uint64_t j) const;
    // draw(first + i, j) into out[i] for every i.
    void draw_run(std::uint64_t first, std::uint64_t j, std::span<std::uint32_t> out) const;

private:
    std::size_t bucket(double x) const;
};

// Merged cell count of every check feature.
Result<std::vector<std::uint32_t>> check_cell_counts(const MergedGrids& grids, std::span<const FeatureId> feats);

// Points presented to the evaluators, for a block of consecutive point
// numbers: x (merged cell per raw feature, zero off the check features) and
// bins (model bin per axis, zero off them) row by row, the same bins column
// by column for the tile kernels, and one ensemble value per point.
struct PointBlock {
    std::size_t n = 0;
    std::size_t n_raw = 0;
    std::size_t n_axes = 0;
    // x and bins row by row: written with each point, or, for a block
    // written by columns, copied from x_by_raw and columns on first use
    // (the column readers never need them); their room is reserved when the
    // block is sized.
    mutable std::vector<std::uint32_t> x;
    RawVector<std::uint32_t> x_by_raw;  // the same cells raw feature by raw feature: entry r * n + i
    mutable std::vector<std::uint8_t> bins;
    mutable bool rows_pending = false;
    BinnedMatrix columns;
    std::vector<double> value;
    // Written by columns: every point's cells came from the writer's tables,
    // and check feature j's cells sit in cell_bytes at j * n (modulo 256).
    bool by_columns = false;
    std::vector<std::uint8_t> cell_bytes;

    std::span<const std::uint32_t> x_of(std::size_t i) const {
        rows();
        return {x.data() + i * n_raw, n_raw};
    }
    const std::uint32_t* cells_of_raw(std::size_t r) const { return x_by_raw.data() + r * n; }
    std::span<const std::uint8_t> bins_of(std::size_t i) const {
        rows();
        return {bins.data() + i * n_axes, n_axes};
    }
    // x and bins, filled.
    const std::vector<std::uint32_t>& x_rows() const {
        rows();
        return x;
    }
    void rows() const {
        if (rows_pending) fill_rows();
    }
    void fill_rows() const;
};

// The trees' leaf indices at points written by columns, read from the
// points' cells instead of their bins: a tree's levels on one check feature
// give bits that depend on that feature's cell only, looked up in a table
// over its cells, and levels on axes no feature writes see bin 0, a fixed
// bit. The indices the level tests give on the written bins. A tree with a
// level on a feature of more than 256 cells keeps the level tests.
struct CellLeafTables {
    struct Lookup {
        std::uint32_t feature = 0;  // check feature index
        std::uint32_t table = 0;    // offset of its 256 entries in `tables`
        std::uint8_t parts = 1;     // 64-entry parts read: 1, 2 or 4
    };
    struct Tree {
        bool by_cells = false;
        std::uint8_t fixed = 0;
        std::uint32_t first = 0, count = 0;  // its lookups
    };
    std::size_t n_features = 0;  // the writer's check features
    std::vector<Tree> trees;     // the scoring bank's trees, in model order
    std::vector<Lookup> lookups;
    std::vector<std::uint8_t> tables;
};

// Writes a point (one cell per check feature) into its two vectors.
Status write_point(const MergedGrids& grids, std::span<const FeatureId> feats, std::span<const std::uint32_t> cells,
                   std::span<std::uint32_t> x, std::span<std::uint8_t> bins);

// write_point with the model bins of every cell below each feature's count
// looked up in a table built once: the same writes, the same errors (a cell
// the table does not hold is written by its axis; when some cell cannot be
// tabled, every point goes through write_point).
class PointWriter {
public:
    static PointWriter build(const MergedGrids& grids, std::span<const FeatureId> feats,
                             std::span<const std::uint32_t> counts);
    Status write(const MergedGrids& grids, std::span<const FeatureId> feats, std::span<const std::uint32_t> cells,
                 std::span<std::uint32_t> x, std::span<std::uint8_t> bins) const;
    // The block's points from their cells feature by feature (`cells`
    // holding feature j's n cells at j * n), written column by column: the
    // same vectors as writing each point. False, with nothing written, when
    // some cell is not tabled (the points are then written one by one).
    bool write_columns(std::span<const FeatureId> feats, std::span<const std::uint32_t> cells, PointBlock& blk) const;
    // The leaf tables of the bank's trees at the points this writer writes
    // by columns (no trees when it writes none by columns).
    CellLeafTables leaf_tables(const ScoringBank& bank) const;

private:
    struct Feature {
        std::vector<std::uint32_t> axes;  // the model axes its cells write
        std::vector<std::uint8_t> bins;   // cell-major: bins[c * axes.size() + k]
        std::uint32_t cells = 0;
    };
    std::vector<Feature> features_;
    bool tabled_ = false;
};

// Fills the block with points first .. first + n - 1, cells(s, out) giving
// point s's cells, written by `writer` when given.
template <class Cells>
Status fill_point_block(const MergedGrids& grids, std::span<const FeatureId> feats, std::uint64_t first,
                        std::size_t n, Cells&& cells, PointBlock& blk, const PointWriter* writer = nullptr);

// fill_point_block with the cells produced feature by feature:
// feature_cells(j, first, out) writes feature j's cells of the block's
// points into out. The same block, written by columns when `writer` has
// every cell tabled, else point by point.
template <class FeatureCells>
Status fill_point_block_columns(const MergedGrids& grids, std::span<const FeatureId> feats, std::uint64_t first,
                                std::size_t n, FeatureCells&& feature_cells, PointBlock& blk,
                                const PointWriter& writer);

// Where the ensemble value of a point starts: at f0 with the correction
// added last (the model's score), or at the correction (its variation only).
enum class EnsembleStart : std::uint8_t { AtIntercept, AtCorrection };

// The ensemble value of every point of the block, each tree's weighted leaf
// added in model order in 64 bits; leaf indices read through `cells` (the
// writer's leaf tables for `scorer`) where the block was written by columns.
Status ensemble_values(const Model& model, const ScoringBank& scorer, EnsembleStart start, PointBlock& blk,
                       const CellLeafTables* cells = nullptr);

// --- implementation of the template ---

Status size_point_block(const MergedGrids& grids, std::size_t n, PointBlock& blk);

template <class Cells>
Status fill_point_block(const MergedGrids& grids, std::span<const FeatureId> feats, std::uint64_t first,
                        std::size_t n, Cells&& cells, PointBlock& blk, const PointWriter* writer) {
    QM_TRY(size_point_block(grids, n, blk));
    // Zero off the check features, within the room reserved.
    blk.x.assign(n * blk.n_raw, 0u);
    blk.bins.assign(n * blk.n_axes, 0u);
    std::vector<std::uint32_t> point(feats.size());
    for (std::size_t i = 0; i < n; ++i) {
        QM_TRY(cells(first + i, std::span<std::uint32_t>(point)));
        const std::span<std::uint32_t> x{blk.x.data() + i * blk.n_raw, blk.n_raw};
        const std::span<std::uint8_t> bins{blk.bins.data() + i * blk.n_axes, blk.n_axes};
        QM_TRY(writer ? writer->write(grids, feats, point, x, bins) : write_point(grids, feats, point, x, bins));
    }
    for (std::size_t a = 0; a < blk.n_axes; ++a) {
        std::uint8_t* col = blk.columns.data[a].data();
        for (std::size_t i = 0; i < n; ++i) col[i] = blk.bins[i * blk.n_axes + a];
    }
    for (std::size_t r = 0; r < blk.n_raw; ++r)
        for (std::size_t i = 0; i < n; ++i) blk.x_by_raw[r * n + i] = blk.x[i * blk.n_raw + r];
    return {};
}

template <class FeatureCells>
Status fill_point_block_columns(const MergedGrids& grids, std::span<const FeatureId> feats, std::uint64_t first,
                                std::size_t n, FeatureCells&& feature_cells, PointBlock& blk,
                                const PointWriter& writer) {
    // Every cell is written below before any is read: not zeroed first.
    RawVector<std::uint32_t> cells;
    QM_TRY(try_resize_for_overwrite(cells, feats.size() * n, "check point cells"));
    for (std::size_t j = 0; j < feats.size(); ++j)
        feature_cells(j, first, std::span<std::uint32_t>(cells.data() + j * n, n));
    QM_TRY(size_point_block(grids, n, blk));
    if (writer.write_columns(feats, cells, blk)) return {};
    auto point = [&](std::uint64_t s, std::span<std::uint32_t> out) -> Status {
        const std::size_t i = static_cast<std::size_t>(s - first);
        for (std::size_t j = 0; j < out.size(); ++j) out[j] = cells[j * n + i];
        return {};
    };
    return fill_point_block(grids, feats, first, n, point, blk, &writer);
}

}  // namespace quorvel

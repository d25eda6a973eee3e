#include "check_points.hpp"

#include <algorithm>

#include "../scoring/simd.hpp"
#include "../util/alloc.hpp"

namespace quorvel {

double check_tolerance(const Model& model) {
    const double trees = model.trees.empty() ? 1.0 : static_cast<double>(model.trees.size());
    std::size_t widest = 0;
    for (const auto& [alpha, tree] : model.trees) {
        (void)alpha;
        widest = std::max(widest, distinct_raw_count(tree.splits, model.provenance));
    }
    const double d = static_cast<double>(std::max<std::size_t>(3, widest));
    return ((trees * 4.0) * (d / 3.0)) * 0x1.0p-23;
}

CheckPoints::CheckPoints(std::vector<std::uint32_t> cell_counts) : counts(std::move(cell_counts)) {
    for (std::uint32_t n : counts)
        if (__builtin_mul_overflow(product, std::uint64_t{n}, &product)) product = ~std::uint64_t{0};
}

void CheckPoints::cells(std::uint64_t s, std::span<std::uint32_t> out) const noexcept {
    if (exhaustive()) {
        for (std::size_t i = counts.size(); i-- > 0;) {
            out[i] = static_cast<std::uint32_t>(s % counts[i]);
            s /= counts[i];
        }
        return;
    }
    for (std::size_t i = 0; i < counts.size(); ++i)
        out[i] = static_cast<std::uint32_t>(check_point_hash(s, i) % counts[i]);
}

Result<std::vector<std::uint32_t>> check_cell_counts(const MergedGrids& grids, std::span<const FeatureId> feats) {
    std::vector<std::uint32_t> out;
    out.reserve(feats.size());
    for (FeatureId f : feats) {
        if (f.value >= grids.size()) return err_internal("merged grid missing raw feature {}", f.value);
        out.push_back(static_cast<std::uint32_t>(grids.axes[f.value].cell_count()));
    }
    return out;
}

Status write_point(const MergedGrids& grids, std::span<const FeatureId> feats, std::span<const std::uint32_t> cells,
                   std::span<std::uint32_t> x, std::span<std::uint8_t> bins) {
    for (std::size_t i = 0; i < feats.size(); ++i) {
        const std::uint32_t f = feats[i].value;
        if (i >= cells.size()) return err_internal("check tuple shorter than feats");
        if (f >= grids.size()) return err_internal("merged grid missing raw feature {}", f);
        if (f >= x.size()) return err_internal("x_cells raw index escaped");
        x[f] = cells[i];
        QM_TRY(grids.axes[f].write_rep_bins(cells[i], bins));
    }
    return {};
}

Status size_point_block(const MergedGrids& grids, std::size_t n, PointBlock& blk) {
    blk.n = n;
    blk.n_raw = grids.size();
    blk.n_axes = grids.n_model_axes;
    return catch_allocation("check point block", [&]() -> Status {
        blk.x.assign(n * blk.n_raw, 0u);
        blk.x_by_raw.assign(n * blk.n_raw, 0u);
        blk.bins.assign(n * blk.n_axes, 0u);
        blk.columns.data.resize(blk.n_axes);
        for (auto& col : blk.columns.data) col.resize(n);
        blk.columns.n_rows = static_cast<std::uint32_t>(n);
        blk.value.assign(n, 0.0);
        return {};
    });
}

Status ensemble_values(const Model& model, const ScoringBank& scorer, EnsembleStart start, PointBlock& blk) {
    std::vector<double>& acc = blk.value;
    const bool at_intercept = start == EnsembleStart::AtIntercept;
    std::vector<double> delta;
    if (model.correction) {
        QM_TRY_ASSIGN(delta, try_alloc<double>(blk.n, "check correction deltas", 0.0));
        for (std::size_t i = 0; i < blk.n; ++i) {
            QM_TRY_ASSIGN(delta[i], model.correction_delta(blk.bins_of(i)));
        }
    }
    for (std::size_t i = 0; i < blk.n; ++i)
        acc[i] = at_intercept ? static_cast<double>(model.f0) : (delta.empty() ? 0.0 : delta[i]);
    if (!simd::add_trees_range(scorer, blk.columns, 0, acc)) {
        // Trees the tile kernels cannot take are looked up one point at a time.
        for (std::size_t i = 0; i < blk.n; ++i)
            for (const auto& [alpha, tree] : model.trees) {
                QM_TRY_ASSIGN(const float leaf, tree.lookup(blk.bins_of(i)));
                acc[i] = acc[i] + static_cast<double>(leaf) * static_cast<double>(alpha);
            }
    }
    if (at_intercept && !delta.empty())
        for (std::size_t i = 0; i < blk.n; ++i) acc[i] = acc[i] + delta[i];
    return {};
}

}  // namespace quorvel

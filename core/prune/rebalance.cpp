/*
 * Prepares the inputs of a rebalance through three functions that share no state. One maps kept
 * feature sets to model axes, one rebuilds the design with the bins used in training, and one
 * splits row indices into fit and holdout rows.
 */
#include "rebalance.hpp"

#include <algorithm>
#include <map>

namespace quorvel {

RebalanceSupports rebalance_supports(std::span<const AxisProvenance> provenance, std::span<const FeatureSet> keep) {
    // Raw feature -> its one axis; a second axis of the same feature empties it.
    std::map<std::uint32_t, std::optional<std::uint32_t>> single;
    for (std::size_t i = 0; i < provenance.size(); ++i) {
        // try_emplace leaves an existing entry alone, so fresh is false for a repeated feature.
        // With raw features 4, 7, 4 on axes 0 to 2, feature 4 ends up empty and 7 keeps axis 1:
        // {7} becomes axes {1}, while {4, 7} is excluded.
        const auto [it, fresh] = single.try_emplace(provenance[i].raw.value, static_cast<std::uint32_t>(i));
        if (!fresh) it->second.reset();
    }
    RebalanceSupports out;
    for (const FeatureSet& u : keep) {
        // Larger sets are skipped silently and do not appear in excluded.
        if (u.order() >= 3) continue;
        std::vector<std::uint32_t> axes;
        bool ok = true;
        for (FeatureId id : u) {
            const auto it = single.find(id.value);
            if (it == single.end() || !it->second) {
                ok = false;
                break;
            }
            axes.push_back(*it->second);
        }
        if (!ok) {
            out.excluded.push_back(u);
            continue;
        }
        // Feature order need not be axis order, and callers are promised ascending axes.
        std::sort(axes.begin(), axes.end());
        out.axes.push_back(std::move(axes));
    }
    return out;
}

Result<std::optional<BinnedMatrix>> fit_rows_matrix(const Model& model, const BinnedMatrix& matrix) {
    // No bins at all is different from an empty map: the first is an error once the model has a
    // categorical axis, the second means that the given matrix already serves.
    if (!model.train_cat_bins) {
        for (const AxisProvenance& p : model.provenance)
            if (p.kind.is_categorical())
                return err_invalid_input(
                    "scoring the fit rows needs their training-time categorical bins, which only a fresh fit carries "
                    "(a loaded model has none)");
        return std::optional<BinnedMatrix>();
    }
    if (model.train_cat_bins->empty()) return std::optional<BinnedMatrix>();
    // Works on a copy, so the caller's matrix keeps its serving bins; only the axes named in the
    // map are replaced.
    BinnedMatrix out = matrix;
    for (const auto& [axis, bins] : *model.train_cat_bins) {
        if (bins.size() != out.n_rows)
            return err_shape("the fit rows' training-time bins cover {} rows but the design has {}: score the fit design "
                             "itself",
                             bins.size(), out.n_rows);
        if (axis >= out.data.size()) return err_internal("training-time bins name axis {}, outside the design", axis);
        out.data[axis] = bins;
    }
    return std::optional<BinnedMatrix>(std::move(out));
}

HoldoutSlice holdout_slice(std::uint64_t n_rows) {
    HoldoutSlice s;
    // Each row lands in exactly one list, and both lists stay ascending.
    for (std::uint64_t i = 0; i < n_rows; ++i) (in_holdout_slice(i) ? s.holdout : s.fit).push_back(i);
    return s;
}

}  // namespace quorvel

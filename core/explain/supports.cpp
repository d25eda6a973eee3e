/*
 * Collects the raw features behind tree splits by mapping each split's axis through the provenance
 * list to a raw id. The public functions share one helper that gathers ids in an ordered set, so
 * the results are ascending and distinct whatever the split order. A split axis outside the
 * provenance list ends the call with an internal error instead of a partial list.
 */
#include "supports.hpp"

#include <algorithm>
#include <set>

#include "../util/alloc.hpp"

namespace quorvel {

namespace {

Status add_split_features(std::span<const AxisProvenance> provenance, std::span<const Split> splits,
                          std::set<FeatureId>& out) {
    for (const Split& s : splits) {
        if (s.axis >= provenance.size()) return err_internal("split axis {} absent from provenance", s.axis);
        // If axes 0 and 3 both map to raw 2, splits on them leave one entry.
        out.insert(provenance[s.axis].raw);
    }
    return {};
}

std::vector<FeatureId> as_list(const std::set<FeatureId>& s) { return {s.begin(), s.end()}; }

}  // namespace

Result<FeatureSet> tree_support(std::span<const AxisProvenance> provenance, std::span<const Split> splits) {
    // A tree without splits leaves this empty and gets the empty feature set.
    std::set<FeatureId> ids;
    QM_TRY(add_split_features(provenance, splits, ids));
    const std::vector<FeatureId> list = as_list(ids);
    return FeatureSet(std::span<const FeatureId>(list));
}

Result<std::vector<FeatureSet>> tree_supports(const Model& model) {
    std::vector<FeatureSet> out;
    QM_TRY(try_reserve(out, model.trees.size(), "tree supports"));
    for (const auto& wt : model.trees) {
        QM_TRY_ASSIGN(FeatureSet u, tree_support(model.provenance, wt.tree.splits));
        out.push_back(std::move(u));
    }
    return out;
}

Result<std::vector<FeatureId>> model_features(const Model& model) {
    return catch_allocation("model features", [&]() -> Result<std::vector<FeatureId>> {
        std::set<FeatureId> ids;
        for (const auto& wt : model.trees) QM_TRY(add_split_features(model.provenance, wt.tree.splits, ids));
        return as_list(ids);
    });
}

Result<std::vector<FeatureId>> gate_features(const Model& model, std::span<const EffectTable> tables) {
    return catch_allocation("check features", [&]() -> Result<std::vector<FeatureId>> {
        std::set<FeatureId> ids;
        for (const auto& wt : model.trees) QM_TRY(add_split_features(model.provenance, wt.tree.splits, ids));
        // A table may name raw ids that no split uses; ids already present are merged.
        for (const EffectTable& t : tables) ids.insert(t.u.begin(), t.u.end());
        return as_list(ids);
    });
}

}  // namespace quorvel

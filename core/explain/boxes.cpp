/*
 * Each tree is turned into boxes on the merged grids: split_lists evaluates its splits at every
 * merged cell, then either one box covers the whole tree or each tuple of cell regions gets its
 * own. The boxes a support inherits and those of its own trees gather in one vector, which is
 * centred in one go. Only the shedding half is handed the raw tables and the deposit map, so the
 * centring half works from const inputs and its own copies. Inherited boxes are taken by value at
 * the start of the pass, so they must be complete before it begins.
 */
#include "boxes.hpp"

#include <chrono>

#include "../util/alloc.hpp"
#include "../util/profiler.hpp"
#include "supports.hpp"

namespace quorvel {

namespace {

// One split of a tree on a feature of the support: its level and its flag
// (the split's bit) at every merged cell of that feature.
struct LevelMask {
    // Also the bit position this split fills in the tree's leaf index.
    std::size_t level = 0;
    std::vector<bool> mask;
};

// Per axis of u, the tree's splits on that axis's feature, in level order.
Result<std::vector<std::vector<LevelMask>>> split_lists(const ObliviousTree& tree, const FeatureSet& u,
                                                        std::span<const AxisProvenance> provenance,
                                                        const MergedGrids& grids) {
    std::vector<std::vector<LevelMask>> lists(u.order());
    for (std::size_t level = 0; level < tree.splits.size(); ++level) {
        const Split& s = tree.splits[level];
        if (s.axis >= provenance.size()) return err_internal("factored split axis absent from provenance");
        // Lists are keyed by raw feature, not by model axis: splits on two model axes of the same
        // raw feature land in one list and divide its merged cells together.
        const FeatureId r = provenance[s.axis].raw;
        std::size_t j = 0;
        while (j < u.order() && u[j] != r) ++j;
        if (j == u.order()) return err_internal("factored split raw absent from support");
        if (r.value >= grids.size()) return err_internal("merged grid missing raw feature {}", r.value);
        const MergedAxis& axis = grids.axes[r.value];
        LevelMask lm{level, std::vector<bool>(axis.cell_count())};
        for (std::uint32_t c = 0; c < lm.mask.size(); ++c) {
            // A split tests model bins while a box is laid out on merged cells, so each cell is
            // judged by its representative bin on the split's own axis.
            QM_TRY_ASSIGN(std::uint8_t b, axis.rep_model_bin_for_axis(c, s.axis));
            lm.mask[c] = split_goes_left(s, b);
        }
        lists[j].push_back(std::move(lm));
    }
    // An empty list means u names a feature this tree never splits on. The box builders read the
    // first entry of each list unchecked, so they depend on this test.
    for (std::size_t j = 0; j < lists.size(); ++j)
        if (lists[j].empty()) return err_internal("factored support axis {} has no split in this tree", j);
    return lists;
}

// Depth equal to the order: one box over the tree's own masks.
Result<FactoredBox> rank_one_box(const WeightedTree& tree, std::vector<std::vector<LevelMask>>& lists) {
    const auto& [alpha, obl] = tree;
    const double w = static_cast<double>(alpha);
    const std::vector<float>& leaves = obl.leaves;
    const std::size_t k = lists.size();
    FactoredBox box;
    box.p.resize(std::size_t{1} << k);
    for (std::size_t c = 0; c < box.p.size(); ++c) {
        std::size_t leaf = 0;
        // Bit j of corner c says axis j is on its low side, which is the side where its split's
        // flag is set; that bit moves to the split's level. With axes 0, 1, 2 split at levels 2,
        // 0, 1, corner 3 (axes 0 and 1 low) reads leaf 4 + 1 = 5.
        for (std::size_t j = 0; j < k; ++j) leaf |= ((c >> j) & 1u) << lists[j][0].level;
        if (leaf >= leaves.size()) return err_internal("factored leaf index escaped the tree's leaf table");
        box.p[c] = static_cast<double>(leaves[leaf]) * w;
    }
    // The masks are moved out, so the lists are spent once the box is built.
    for (auto& list : lists) box.low.push_back(std::move(list[0].mask));
    return box;
}

// Regions of one axis: the distinct split-flag patterns of its cells, numbered
// by first appearance in ascending cell order.
struct Regions {
    // Holds only patterns that some cell shows, so leaves no cell can reach produce no tuple
    // later.
    std::vector<std::uint32_t> patterns;   // region -> pattern (bit e = flag in split e of the axis)
    std::vector<std::uint32_t> region_of;  // cell -> region
};

// Takes a non-empty list. Two splits with flags 1,1,0,0 and 1,1,1,0 over four cells give cell
// patterns 3,3,2,0, hence patterns {3,2,0} and region_of {0,0,1,2}; pattern 1 never occurs and
// gets no region.
Regions axis_regions(const std::vector<LevelMask>& splits) {
    Regions r;
    const std::size_t cells = splits[0].mask.size();
    r.region_of.resize(cells);
    for (std::size_t c = 0; c < cells; ++c) {
        std::uint32_t pattern = 0;
        for (std::size_t e = 0; e < splits.size(); ++e)
            if (c < splits[e].mask.size() && splits[e].mask[c]) pattern |= 1u << e;
        std::size_t id = 0;
        while (id < r.patterns.size() && r.patterns[id] != pattern) ++id;
        if (id == r.patterns.size()) r.patterns.push_back(pattern);
        r.region_of[c] = static_cast<std::uint32_t>(id);
    }
    return r;
}

// Several splits on some feature: one indicator box per region tuple whose
// value is not zero, all axes inside their region at the top corner.
Result<std::vector<FactoredBox>> lifted_boxes(const WeightedTree& tree,
                                              const std::vector<std::vector<LevelMask>>& lists) {
    const auto& [alpha, obl] = tree;
    const double w = static_cast<double>(alpha);
    const std::vector<float>& leaves = obl.leaves;
    const std::size_t k = lists.size();
    std::vector<Regions> regions;
    // Product of the region counts: three regions on one axis and two on each of two others make
    // 12 tuples.
    std::size_t tuples = 1;
    for (const auto& list : lists) {
        regions.push_back(axis_regions(list));
        if (__builtin_mul_overflow(tuples, regions.back().patterns.size(), &tuples))
            return err_internal("lifted region tuple count overflowed usize");
    }
    std::vector<FactoredBox> out;
    // The current tuple: t[j] is the region chosen on axis j.
    std::vector<std::size_t> t(k, 0);
    for (std::size_t n = 0; n < tuples; ++n) {
        std::size_t leaf = 0;
        for (std::size_t j = 0; j < k; ++j) {
            const std::uint32_t pattern = regions[j].patterns[t[j]];
            for (std::size_t e = 0; e < lists[j].size(); ++e)
                if ((pattern >> e) & 1u) leaf |= std::size_t{1} << lists[j][e].level;
        }
        if (leaf >= leaves.size()) return err_internal("lifted factored leaf index escaped the tree's leaf table");
        const double v = static_cast<double>(leaves[leaf]) * w;
        // A zero tuple would add nothing to the sum of boxes, so it is dropped; a tree whose
        // leaves are all zero yields no box.
        if (v != 0.0) {
            FactoredBox box;
            box.p.assign(std::size_t{1} << k, 0.0);
            // The last corner has every axis bit set, so the box is worth v where all axes are low
            // and 0 elsewhere.
            box.p.back() = v;
            for (std::size_t j = 0; j < k; ++j) {
                std::vector<bool> low(regions[j].region_of.size());
                // Low here means inside the chosen region, which need not be a run of neighbouring
                // cells.
                for (std::size_t c = 0; c < low.size(); ++c) low[c] = regions[j].region_of[c] == t[j];
                box.low.push_back(std::move(low));
            }
            out.push_back(std::move(box));
        }
        // Step the tuple like an odometer, last axis fastest: an axis that runs past its last
        // region returns to 0 and carries to the one before.
        for (std::size_t j = k; j-- > 0;) {
            if (++t[j] < regions[j].patterns.size()) break;
            t[j] = 0;
        }
    }
    return out;
}

double millis(prof::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

Result<std::vector<FactoredBox>> build_tree_boxes(const WeightedTree& tree, const FeatureSet& u,
                                                  std::span<const AxisProvenance> provenance,
                                                  const MergedGrids& grids) {
    return catch_allocation("factored boxes", [&]() -> Result<std::vector<FactoredBox>> {
        const auto& [alpha, obl] = tree;
        (void)alpha;
        QM_TRY_ASSIGN(auto lists, split_lists(obl, u, provenance, grids));
        // split_lists has ensured at least one split per axis, so a depth equal to the order
        // leaves exactly one each, as rank_one_box needs.
        if (obl.splits.size() == u.order()) {
            QM_TRY_ASSIGN(FactoredBox box, rank_one_box(tree, lists));
            std::vector<FactoredBox> out;
            out.push_back(std::move(box));
            return out;
        }
        return lifted_boxes(tree, lists);
    });
}

// Fails on the first bad index, missing weight or mismatched tree and returns no partial result.
// An empty tree list is accepted, leaving just the inherited boxes to centre.
Result<CentredSupport> centre_factored_for(const Model& model, const FeatureSet& u,
                                           std::span<const std::size_t> tree_indices, const MergedGrids& grids,
                                           const WeightCache& cache, std::vector<FactoredBox> inherited) {
    const std::size_t k = u.order();
    if (k < kFactoredMinOrder || k > kFactoredMaxOrder)
        return err_internal("a factored effect needs an order in {}..={}, got {}", kFactoredMinOrder,
                            kFactoredMaxOrder, k);
    std::vector<std::vector<double>> per_axis_w;
    std::vector<AxisId> axes;
    for (FeatureId r : u) {
        if (r.value >= cache.axis_weights.size()) return err_internal("weight cache missing raw feature {}", r.value);
        // Copied from the cache, because the weights are moved into the centring call below while
        // other supports may still read the cache.
        per_axis_w.push_back(cache.axis_weights[r.value]);
        Result<AxisId> axis = grids.axis_id(r.value);
        if (!axis) return fail(std::move(axis).error());
        axes.push_back(std::move(*axis));
    }
    const bool profile = prof::present_now();
    prof::Duration scan{0}, build{0};
    // Stays false only when nothing is inherited and each tree gave exactly one box; a tree giving
    // none sets it too.
    bool merge = !inherited.empty();
    std::vector<FactoredBox> boxes = std::move(inherited);
    for (std::size_t t : tree_indices) {
        if (t >= model.trees.size()) return err_internal("factored tree index {} escaped the ensemble", t);
        const auto t0 = profile ? prof::Clock::now() : prof::Clock::time_point{};
        const auto& [alpha, obl] = model.trees[t];
        (void)alpha;
        // The support is recomputed from the splits instead of trusting the index, since a tree
        // filed under the wrong support would be laid out on the wrong axes.
        QM_TRY_ASSIGN(FeatureSet own, tree_support(model.provenance, obl.splits));
        if (own != u) return err_internal("tree {} indexed under {} realizes another support", t, u);
        const auto t1 = profile ? prof::Clock::now() : prof::Clock::time_point{};
        QM_TRY_ASSIGN(auto tree_boxes, build_tree_boxes(model.trees[t], u, model.provenance, grids));
        if (profile) {
            scan += prof::elapsed(t0, t1);
            build += prof::elapsed(t1, prof::Clock::now());
        }
        merge = merge || tree_boxes.size() != 1;
        for (FactoredBox& b : tree_boxes) boxes.push_back(std::move(b));
    }
    // Box order is fixed here: inherited boxes first, then each tree's in the order of
    // tree_indices.
    CentredSupport out{centre_boxes(u, std::move(per_axis_w), std::move(axes), std::move(boxes), merge), {}};
    // Written after centring, so the box count is the one centre_boxes returned, which may differ
    // from the number passed in.
    if (profile)
        out.profile_line = format("[shed] u={} trees={} boxes={} | scan={:.1}ms build={:.1}ms\n",
                                  feature_set_ids_text(u), tree_indices.size(), out.centred.boxes.size(), millis(scan),
                                  millis(build));
    return out;
}

Result<FactoredEffect> shed_centred_support(CentredSupport support, const MergedGrids& grids,
                                            std::map<FeatureSet, RawTable>& raw, DepositMap& deposits) {
    QM_TRY_ASSIGN(FactoredEffect effect, shed_centred(std::move(support.centred), grids, raw, deposits));
    // Printed only once shedding has succeeded; a failed support leaves no profile line.
    if (!support.profile_line.empty()) prof::emit(support.profile_line);
    return effect;
}

// If centring fails, raw and deposits are untouched, because they are first passed on in the
// second half.
Result<FactoredEffect> factored_shed_into_raw_for(const Model& model, const FeatureSet& u,
                                                  std::span<const std::size_t> tree_indices, const MergedGrids& grids,
                                                  const WeightCache& cache, std::map<FeatureSet, RawTable>& raw,
                                                  std::vector<FactoredBox> inherited, DepositMap& deposits) {
    QM_TRY_ASSIGN(CentredSupport support,
                  centre_factored_for(model, u, tree_indices, grids, cache, std::move(inherited)));
    return shed_centred_support(std::move(support), grids, raw, deposits);
}

}  // namespace quorvel

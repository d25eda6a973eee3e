#include "grow.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "../util/alloc.hpp"
#include "qhist.hpp"
#include "scan.hpp"

namespace quorvel {

namespace {

constexpr std::size_t kMaxOrder = 8;

// Up to eight entries without allocation.
template <class T>
struct SmallList {
    std::array<T, kMaxTreeDepth> items{};
    std::size_t size = 0;
    void push(T v) { items[size++] = v; }
    bool contains(T v) const { return std::find(items.begin(), items.begin() + size, v) != items.begin() + size; }
    std::span<const T> view() const { return {items.data(), size}; }
};

// Axis a splits its rows: more than two bins, or both missing and present rows.
bool axis_splittable(const BinnedMatrix& m, std::uint32_t a) {
    if (a >= m.provenance.size() || a >= m.grids.size()) return false;
    if (m.grids[a].n_bins > 2) return true;
    if (a >= m.data.size()) return false;
    const auto& col = m.data[a];
    const bool has_zero = !col.empty() && std::memchr(col.data(), 0, col.size()) != nullptr;
    const bool has_present = std::any_of(col.begin(), col.end(), [](std::uint8_t b) { return b != 0; });
    return has_zero && has_present;
}

// Per listed axis: whether it splits, from the fit's list when it has one.
std::vector<bool> splittable_listed(const BinnedMatrix& m, std::span<const std::uint32_t> axes,
                                    std::optional<std::span<const std::uint8_t>> known) {
    const bool use_known = known && known->size() == m.n_axes();
    std::vector<bool> out(axes.size(), false);
    for (std::size_t i = 0; i < axes.size(); ++i) {
        const std::uint32_t a = axes[i];
        out[i] = use_known ? a < known->size() && (*known)[a] != 0 : axis_splittable(m, a);
    }
    return out;
}

bool groups_admit(const GrowParams& p, std::uint32_t raw, const SmallList<std::uint32_t>& raw_set) {
    if (!p.groups) return true;
    for (const auto& group : *p.groups) {
        auto has = [&](std::uint32_t r) {
            return std::any_of(group.begin(), group.end(), [&](FeatureId f) { return f.value == r; });
        };
        if (!has(raw)) continue;
        bool all = true;
        for (std::size_t i = 0; i < raw_set.size && all; ++i) all = has(raw_set.items[i]);
        if (all) return true;
    }
    return false;
}

// The interaction gain hurdle of level i >= 1 (H > 0).
double hurdle_value(const GrowParams& p, const HurdleReference& ref, std::span<const double> gains, std::size_t k) {
    const double h = p.interaction_gain_hurdle;
    const double g0 = gains[0];
    if (!ref.adaptive || k == 0) return h * g0;
    double r = g0;
    if (ref.reference && *ref.reference > 0.0 && *ref.reference < INFINITY) r = *ref.reference;
    double f = 1.0;
    if (r > 0.0 && std::isfinite(g0)) {
        double ratio = g0 / r;
        ratio = ratio > 0.0 ? ratio : 0.0;
        ratio = ratio < 1.0 ? ratio : 1.0;
        f = 0.25 + 0.75 * std::sqrt(ratio);
    }
    const double base = std::ldexp(1.0, static_cast<int>(k) - 1) * h * f * g0;
    if (k == 1) return base;
    const double last = gains.back();
    if (last > 0.0 && std::isfinite(last)) {
        const double alt = last * h * f;
        if (alt > base) return alt;
    }
    return base;
}

}  // namespace

Result<std::vector<std::uint8_t>> splittable_axes(const BinnedMatrix& matrix) {
    QM_TRY_ASSIGN(std::vector<std::uint8_t> out, try_alloc<std::uint8_t>(matrix.n_axes(), "splittable axes"));
    for (std::size_t a = 0; a < out.size(); ++a) out[a] = axis_splittable(matrix, static_cast<std::uint32_t>(a)) ? 1 : 0;
    return out;
}

void HurdleReference::record(double root_gain) {
    if (!(root_gain > 0.0) || !std::isfinite(root_gain)) return;
    if (!reference) {
        reference = root_gain;
    } else {
        const double decayed = 0.999 * *reference;
        reference = decayed > root_gain ? decayed : root_gain;
    }
}

namespace {

// Leaf values of a tree whose leaf map is set: Newton steps, the monotone
// clamp, and optional path smoothing followed by a second clamp. `sums` are
// the leaves' sums when the last level's pass already took them.
Status finish_leaves(GradHessView gh, std::span<const std::uint32_t> rows, std::span<const std::uint8_t> leaf_map,
                     std::span<const Split> splits, std::size_t depth, const GrowParams& p,
                     const std::optional<LeafAggregates>& sums, std::vector<float>& values) {
    const LeafStep step = leaf_step(p);
    if (sums) {
        QM_TRY_ASSIGN(values, leaf_values_from(*sums, step, depth));
    } else {
        QM_TRY_ASSIGN(values, leaf_values(gh, rows, leaf_map, step, depth));
    }
    QM_TRY(clamp_monotone(values, splits, depth, p.monotone));
    const double ps = p.credibility.path_smooth;
    if (ps > 0.0) {
        std::optional<LeafAggregates> agg = sums;
        if (!agg) {
            QM_TRY_ASSIGN(agg, leaf_aggregates(gh, rows, leaf_map, depth));
        }
        QM_TRY(apply_path_smooth(values, *agg, step, ps, depth, p.hessian_weighted_smoothing));
        QM_TRY(clamp_monotone(values, splits, depth, p.monotone));
    }
    return {};
}

}  // namespace

Result<std::optional<GrowResult>> grow_oblivious_tree_with_leaf_map(const BinnedMatrix& matrix, GradHessView gh,
                                                                   std::span<const std::uint32_t> rows,
                                                                   std::span<const std::uint32_t> axes,
                                                                   const GrowParams& params,
                                                                   const HurdleReference& reference,
                                                                   std::span<const float> weights) {
    if (params.max_depth < 3 || params.max_depth > kMaxTreeDepth) {
        return err_config("max_depth must be in {}..={}, got {}", 3, kMaxTreeDepth, params.max_depth);
    }
    const bool every_row = params.every_row ? *params.every_row : rows_are_all(rows, matrix.n_rows);
    // With every row listed in full-precision sums, the first level's pass
    // sets every row's byte and the root histogram reads none, so the map is
    // not cleared first.
    const bool first_pass_sets_all =
        every_row && !params.quantized && rows.size() == matrix.n_rows &&
        std::all_of(matrix.data.begin(), matrix.data.end(), [&](const auto& col) { return col.size() == matrix.n_rows; });
    RawVector<std::uint8_t> leaf_map;
    if (first_pass_sets_all) {
        QM_TRY(try_resize_for_overwrite(leaf_map, matrix.n_rows, "leaf assignment"));
    } else {
        QM_TRY(try_resize(leaf_map, matrix.n_rows, "leaf assignment", std::uint8_t{0}));
    }
    std::optional<QuantGradHess> qgh;
    if (params.quantized) {
        QM_TRY_ASSIGN(qgh, quantize_grad_hess(gh, params.seed, params.round));
    }
    const CredibilityFloor& cf = params.credibility;
    const bool skip_weight_sums = params.unweighted || (cf.min_data_in_leaf == 0 &&
                                                        cf.min_sum_hessian_in_leaf <= 0.0f &&
                                                        cf.min_weight_sum_in_leaf <= 0.0f);

    std::vector<bool> splittable;
    QM_TRY(catch_allocation("splittable axes", [&]() -> Status {
        splittable = splittable_listed(matrix, axes, params.splittable);
        return {};
    }));
    std::vector<std::uint32_t> new_axes;
    std::vector<std::uint32_t> reuse_axes;
    QM_TRY(try_reserve(new_axes, axes.size(), "candidate axes"));
    QM_TRY(try_reserve(reuse_axes, axes.size(), "candidate axes"));

    std::vector<Split> splits;
    QM_TRY(try_reserve(splits, params.max_depth, "tree splits"));
    SmallList<std::uint8_t> level_bytes;
    SmallList<double> gains;
    SmallList<std::uint32_t> raw_set;
    SmallList<std::uint32_t> split_axes;
    std::optional<LevelHistState> parent;
    std::optional<NextLevelRows> grouped;  // this level's rows, grouped by the last bit pass
    std::optional<LeafAggregates> sums;
    const std::size_t order_cap = std::min<std::size_t>(params.max_order, kMaxOrder);

    for (std::size_t level = 0; level < params.max_depth; ++level) {
        const std::size_t k = raw_set.size;
        const bool hurdle_on = level >= 1 && params.interaction_gain_hurdle > 0.0;
        const LevelScanInputs scan{matrix,
                                   gh,
                                   qgh ? &*qgh : nullptr,
                                   rows,
                                   weights,
                                   leaf_map,
                                   level,
                                   params,
                                   level_bytes.view(),
                                   splits,
                                   split_axes.view(),
                                   skip_weight_sums,
                                   parent ? &*parent : nullptr,
                                   std::nullopt,
                                   grouped ? &*grouped : nullptr};

        std::optional<LevelScanResult> fresh;
        if (k < order_cap) {
            new_axes.clear();
            for (std::size_t i = 0; i < axes.size(); ++i) {
                if (!splittable[i]) continue;
                const std::uint32_t raw = matrix.provenance[axes[i]].raw.value;
                if (!raw_set.contains(raw) && groups_admit(params, raw, raw_set)) new_axes.push_back(axes[i]);
            }
            if (!new_axes.empty()) {
                LevelScanInputs with_hurdle = scan;
                if (hurdle_on) with_hurdle.hurdle = hurdle_value(params, reference, gains.view(), k);
                QM_TRY_ASSIGN(fresh, scan_level_axes(with_hurdle, new_axes));
            }
        }
        std::optional<LevelScanResult> reuse;
        if (!(fresh && params.interaction_gain_hurdle <= 0.0) && k >= 1) {
            reuse_axes.clear();
            for (std::size_t i = 0; i < axes.size(); ++i) {
                if (splittable[i] && raw_set.contains(matrix.provenance[axes[i]].raw.value)) {
                    reuse_axes.push_back(axes[i]);
                }
            }
            if (!reuse_axes.empty()) {
                QM_TRY_ASSIGN(reuse, scan_level_axes(scan, reuse_axes));
            }
        }
        if (!fresh && !reuse) break;
        LevelScanResult chosen = [&] {
            if (fresh && reuse) return fresh->best.score > reuse->best.score ? std::move(*fresh) : std::move(*reuse);
            return fresh ? std::move(*fresh) : std::move(*reuse);
        }();

        const ScoredCandidate& c = chosen.best;
        if (c.axis >= matrix.provenance.size()) return err_oob("split axis provenance");
        const Split split{c.axis, c.bin_le, c.missing_left};
        gains.push(c.gain);
        splits.push_back(split);
        level_bytes.push(params.monotone && c.axis < params.monotone->size() ? (*params.monotone)[c.axis]
                                                                             : kMonoNone);
        const std::uint32_t raw = matrix.provenance[c.axis].raw.value;
        if (!raw_set.contains(raw)) raw_set.push(raw);
        split_axes.push(c.axis);
        if (level + 1 < params.max_depth) {
            grouped.reset();
            QM_TRY_ASSIGN(grouped, assign_leaf_bit_grouping_next(matrix, split, level, rows, every_row, leaf_map,
                                                                 params, chosen.state,
                                                                 {"split col", "split bin", "leaf set"}));
            parent = std::move(chosen.state);
        } else {
            // The tree is complete: the pass that sets the last bit also
            // sums the leaves.
            QM_TRY_ASSIGN(sums, assign_last_bit_and_sum(matrix, split, level, rows, every_row, leaf_map, gh,
                                                        {"split col", "split bin", "leaf set"}));
            parent.reset();
            grouped.reset();
        }
    }
    if (splits.empty()) return std::optional<GrowResult>{};
    parent.reset();
    grouped.reset();

    const std::size_t depth = splits.size();
    std::vector<float> values;
    QM_TRY(finish_leaves(gh, rows, leaf_map, splits, depth, params, sums, values));
    if (gains.size == 0) return err_oob("grown tree missing first split gain");
    const double root_gain = gains.items[0];
    QM_TRY_ASSIGN(ObliviousTree tree, ObliviousTree::try_new(std::move(splits), std::move(values), matrix.provenance));
    return std::optional<GrowResult>(GrowResult{std::move(tree), std::move(leaf_map), root_gain});
}

Status refit_tree_leaves(const BinnedMatrix& matrix, GradHessView gh, std::span<const std::uint32_t> rows,
                         ObliviousTree& tree, const GrowParams& params) {
    QM_TRY_ASSIGN(std::vector<std::uint8_t> leaf_map, try_alloc<std::uint8_t>(matrix.n_rows, "refit leaf map"));
    const bool every_row = rows_are_all(rows, matrix.n_rows);
    for (std::size_t level = 0; level < tree.splits.size(); ++level) {
        QM_TRY(assign_leaf_bit(matrix, tree.splits[level], level, rows, every_row, leaf_map, "refit split col",
                               "refit split bin", "refit leaf slot"));
    }
    if (tree.splits.empty()) {
        for (const std::uint32_t r : rows) {
            if (r >= leaf_map.size()) return err_oob("refit leaf slot");
        }
    }
    std::vector<float> values;
    QM_TRY(finish_leaves(gh, rows, leaf_map, tree.splits, tree.depth, params, std::nullopt, values));
    tree.leaves = std::move(values);
    return {};
}

Status refit_tree_leaves(const BinnedMatrix& matrix, GradHessView gh, std::span<const std::uint32_t> rows,
                         GrowResult& result, const GrowParams& params) {
    return refit_tree_leaves(matrix, gh, rows, result.tree, params);
}

}  // namespace quorvel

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

namespace {

// What every level of one tree reads, prepared once before the first level.
struct GrowInputs {
    const BinnedMatrix& matrix;
    GradHessView gh;
    std::span<const std::uint32_t> rows;
    std::span<const std::uint32_t> axes;
    const GrowParams& params;
    const HurdleReference& reference;
    std::span<const float> weights;
    bool every_row = false;
    std::optional<QuantGradHess> qgh = std::nullopt;  // present in quantised mode
    bool skip_weight_sums = false;
    std::vector<bool> splittable = {};  // per listed axis
    std::size_t order_cap = 0;          // the most distinct raw features one tree may use
};

// The tree as it grows: the leaf map, the splits so far and what the next
// level's scan carries over from this one.
struct GrowState {
    RawVector<std::uint8_t> leaf_map;
    std::vector<std::uint32_t> new_axes;    // scratch: candidates on features not yet used
    std::vector<std::uint32_t> reuse_axes;  // scratch: candidates on features already used
    std::vector<Split> splits;
    SmallList<std::uint8_t> level_bytes;
    SmallList<double> gains;
    SmallList<std::uint32_t> raw_set;
    SmallList<std::uint32_t> split_axes;
    std::optional<LevelHistState> parent;
    std::optional<NextLevelRows> grouped;  // this level's rows, grouped by the last bit pass
    std::optional<LeafAggregates> sums;
};

Status allocate_leaf_map(const GrowInputs& in, GrowState& st) {
    const BinnedMatrix& matrix = in.matrix;
    // With every row listed in full-precision sums, the first level's pass
    // sets every row's byte and the root histogram reads none, so the map is
    // not cleared first.
    const bool first_pass_sets_all =
        in.every_row && !in.params.quantized && in.rows.size() == matrix.n_rows &&
        std::all_of(matrix.data.begin(), matrix.data.end(), [&](const auto& col) { return col.size() == matrix.n_rows; });
    if (first_pass_sets_all) {
        QM_TRY(try_resize_for_overwrite(st.leaf_map, matrix.n_rows, "leaf assignment"));
    } else {
        QM_TRY(try_resize(st.leaf_map, matrix.n_rows, "leaf assignment", std::uint8_t{0}));
    }
    return {};
}

Status prepare_level_inputs(GrowInputs& in) {
    const GrowParams& params = in.params;
    if (params.quantized) {
        QM_TRY_ASSIGN(in.qgh, quantize_grad_hess(in.gh, params.seed, params.round));
    }
    const CredibilityFloor& cf = params.credibility;
    in.skip_weight_sums = params.unweighted || (cf.min_data_in_leaf == 0 && cf.min_sum_hessian_in_leaf <= 0.0f &&
                                                cf.min_weight_sum_in_leaf <= 0.0f);
    QM_TRY(catch_allocation("splittable axes", [&]() -> Status {
        in.splittable = splittable_listed(in.matrix, in.axes, params.splittable);
        return {};
    }));
    in.order_cap = std::min<std::size_t>(params.max_order, kMaxOrder);
    return {};
}

Status reserve_tree(const GrowInputs& in, GrowState& st) {
    QM_TRY(try_reserve(st.new_axes, in.axes.size(), "candidate axes"));
    QM_TRY(try_reserve(st.reuse_axes, in.axes.size(), "candidate axes"));
    QM_TRY(try_reserve(st.splits, in.params.max_depth, "tree splits"));
    return {};
}

LevelScanInputs level_scan_inputs(const GrowInputs& in, const GrowState& st, std::size_t level) {
    return LevelScanInputs{in.matrix,
                           in.gh,
                           in.qgh ? &*in.qgh : nullptr,
                           in.rows,
                           in.weights,
                           st.leaf_map,
                           level,
                           in.params,
                           st.level_bytes.view(),
                           st.splits,
                           st.split_axes.view(),
                           in.skip_weight_sums,
                           st.parent ? &*st.parent : nullptr,
                           std::nullopt,
                           st.grouped ? &*st.grouped : nullptr};
}

// The best split on a feature the tree does not use yet, while the order cap
// and the interaction groups admit one; past level 0 it must clear the hurdle.
Result<std::optional<LevelScanResult>> scan_new_features(const GrowInputs& in, GrowState& st,
                                                         const LevelScanInputs& scan, std::size_t level) {
    const std::size_t k = st.raw_set.size;
    if (k >= in.order_cap) return std::optional<LevelScanResult>{};
    st.new_axes.clear();
    for (std::size_t i = 0; i < in.axes.size(); ++i) {
        if (!in.splittable[i]) continue;
        const std::uint32_t raw = in.matrix.provenance[in.axes[i]].raw.value;
        if (!st.raw_set.contains(raw) && groups_admit(in.params, raw, st.raw_set)) st.new_axes.push_back(in.axes[i]);
    }
    if (st.new_axes.empty()) return std::optional<LevelScanResult>{};
    LevelScanInputs with_hurdle = scan;
    if (level >= 1 && in.params.interaction_gain_hurdle > 0.0) {
        with_hurdle.hurdle = hurdle_value(in.params, in.reference, st.gains.view(), k);
    }
    return scan_level_axes(with_hurdle, st.new_axes);
}

// The best split on a feature the tree already uses. Without a hurdle a
// fresh feature, when there is one, is taken and these are not scanned.
Result<std::optional<LevelScanResult>> scan_used_features(const GrowInputs& in, GrowState& st,
                                                          const LevelScanInputs& scan, bool have_fresh) {
    if ((have_fresh && in.params.interaction_gain_hurdle <= 0.0) || st.raw_set.size < 1) {
        return std::optional<LevelScanResult>{};
    }
    st.reuse_axes.clear();
    for (std::size_t i = 0; i < in.axes.size(); ++i) {
        if (in.splittable[i] && st.raw_set.contains(in.matrix.provenance[in.axes[i]].raw.value)) {
            st.reuse_axes.push_back(in.axes[i]);
        }
    }
    if (st.reuse_axes.empty()) return std::optional<LevelScanResult>{};
    return scan_level_axes(scan, st.reuse_axes);
}

// The level's split: the better of the two scans, a tie going to the used
// feature. Absent when neither found an admissible split.
Result<std::optional<LevelScanResult>> choose_level_split(const GrowInputs& in, GrowState& st, std::size_t level) {
    const LevelScanInputs scan = level_scan_inputs(in, st, level);
    QM_TRY_ASSIGN(std::optional<LevelScanResult> fresh, scan_new_features(in, st, scan, level));
    QM_TRY_ASSIGN(std::optional<LevelScanResult> reuse, scan_used_features(in, st, scan, fresh.has_value()));
    if (fresh && reuse) return fresh->best.score > reuse->best.score ? std::move(fresh) : std::move(reuse);
    return fresh ? std::move(fresh) : std::move(reuse);
}

// Records the chosen split and sets its bit in every listed row's leaf byte.
Status take_split(const GrowInputs& in, GrowState& st, LevelScanResult& chosen, std::size_t level) {
    const BinnedMatrix& matrix = in.matrix;
    const GrowParams& params = in.params;
    const ScoredCandidate& c = chosen.best;
    if (c.axis >= matrix.provenance.size()) return err_oob("split axis provenance");
    const Split split{c.axis, c.bin_le, c.missing_left};
    st.gains.push(c.gain);
    st.splits.push_back(split);
    st.level_bytes.push(params.monotone && c.axis < params.monotone->size() ? (*params.monotone)[c.axis]
                                                                           : kMonoNone);
    const std::uint32_t raw = matrix.provenance[c.axis].raw.value;
    if (!st.raw_set.contains(raw)) st.raw_set.push(raw);
    st.split_axes.push(c.axis);
    if (level + 1 < params.max_depth) {
        st.grouped.reset();
        QM_TRY_ASSIGN(st.grouped, assign_leaf_bit_grouping_next(matrix, split, level, in.rows, in.every_row,
                                                                st.leaf_map, params, chosen.state,
                                                                {"split col", "split bin", "leaf set"}));
        st.parent = std::move(chosen.state);
    } else {
        // The tree is complete: the pass that sets the last bit also
        // sums the leaves.
        QM_TRY_ASSIGN(st.sums, assign_last_bit_and_sum(matrix, split, level, in.rows, in.every_row, st.leaf_map,
                                                       in.gh, {"split col", "split bin", "leaf set"}));
        st.parent.reset();
        st.grouped.reset();
    }
    return {};
}

// The grown tree with its leaf values; absent when level 0 found no split.
Result<std::optional<GrowResult>> finish_tree(const GrowInputs& in, GrowState& st) {
    if (st.splits.empty()) return std::optional<GrowResult>{};
    st.parent.reset();
    st.grouped.reset();

    const std::size_t depth = st.splits.size();
    std::vector<float> values;
    QM_TRY(finish_leaves(in.gh, in.rows, st.leaf_map, st.splits, depth, in.params, st.sums, values));
    if (st.gains.size == 0) return err_oob("grown tree missing first split gain");
    const double root_gain = st.gains.items[0];
    QM_TRY_ASSIGN(ObliviousTree tree,
                  ObliviousTree::try_new(std::move(st.splits), std::move(values), in.matrix.provenance));
    return std::optional<GrowResult>(GrowResult{std::move(tree), std::move(st.leaf_map), root_gain});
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
    GrowInputs in{.matrix = matrix,
                  .gh = gh,
                  .rows = rows,
                  .axes = axes,
                  .params = params,
                  .reference = reference,
                  .weights = weights,
                  .every_row = params.every_row ? *params.every_row : rows_are_all(rows, matrix.n_rows)};
    GrowState st;
    QM_TRY(allocate_leaf_map(in, st));
    QM_TRY(prepare_level_inputs(in));
    QM_TRY(reserve_tree(in, st));

    for (std::size_t level = 0; level < params.max_depth; ++level) {
        QM_TRY_ASSIGN(std::optional<LevelScanResult> chosen, choose_level_split(in, st, level));
        if (!chosen) break;
        QM_TRY(take_split(in, st, *chosen, level));
    }
    return finish_tree(in, st);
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

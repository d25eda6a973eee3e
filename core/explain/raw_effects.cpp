/*
 * Turns a list of effects with row masses into a purified bank. The grids are validated first,
 * then axis weights are derived from the masses, and the values move into a raw bank while the
 * supports move into a map by feature set. After purification each table looks up its support in
 * that map, if need be by summing a larger one down to its own axes. The weights must be computed
 * before collect_effects runs, because that step empties the tensors they are read from.
 */
#include "raw_effects.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <span>

#include "../purify/purify.hpp"
#include "../tables/merged_grids.hpp"
#include "accumulate.hpp"
#include "../tables/weights.hpp"

namespace quorvel {

namespace {

constexpr std::size_t kMaxEffectOrder = 8;

using SupportMap = std::map<FeatureSet, Tensor>;

// The position found in the feature set also serves as the axis number in the effect's tensors,
// whose axes follow the set's order.
std::optional<std::size_t> position_of(const FeatureSet& u, std::uint32_t raw) {
    for (std::size_t k = 0; k < u.order(); ++k)
        if (u[k].value == raw) return k;
    return std::nullopt;
}

// The masses of `support` summed onto its axis p, n cells.
Result<std::vector<double>> support_marginal(const Tensor& support, std::size_t p, std::size_t n) {
    static constexpr ProjectionTexts kTexts{"support marginal position escaped coordinate",
                                            "support marginal cell escaped counts",
                                            "support marginal coordinate out of range"};
    // Keeps a single axis and sums out the others: for a 3 by 4 support and p = 1, each of the 4
    // results adds up 3 cells.
    const std::size_t pos[] = {p};
    const std::uint64_t shape[] = {n};
    QM_TRY_ASSIGN(Tensor m, project_cells(support, pos, shape, kTexts));
    return m.dense_values();
}

// Masses of feature j from the lowest-order effect whose support carries
// any mass for it (effects in list order within an order); n zeros when none.
Result<std::vector<double>> feature_masses(std::span<const RawEffect> effects, std::uint32_t j, std::size_t n) {
    std::vector<const RawEffect*> candidates;
    for (const RawEffect& e : effects)
        if (position_of(e.u, j)) candidates.push_back(&e);
    // The sort has to be stable, since effects of equal order must stay in list order for the
    // choice below to be the documented one.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const RawEffect* a, const RawEffect* b) { return a->u.order() < b->u.order(); });
    for (const RawEffect* e : candidates) {
        QM_TRY_ASSIGN(auto masses, support_marginal(e->support, *position_of(e->u, j), n));
        double total = 0.0;
        for (double m : masses) total += m;
        // An effect whose masses add up to zero is passed over, so a feature with an empty main
        // effect can still take its masses from a pair that contains it.
        if (total > 0.0) return masses;
    }
    return std::vector<double>(n, 0.0);
}

Result<WeightCache> weights_from_supports(std::span<const BorderGrid> grids, const RefMeasure& measure,
                                          std::span<const RawEffect> effects) {
    QM_TRY_ASSIGN(const AxisRule rule, axis_rule(measure));
    WeightCache cache;
    cache.measure = measure;
    // Every grid gets an entry, even a feature that no effect uses, because axis_weights is
    // indexed by raw feature and a gap would shift the later ones.
    for (std::size_t j = 0; j < grids.size(); ++j) {
        const std::size_t n = grids[j].n_bins;
        std::vector<double> raw;
        if (rule.kind == AxisRuleKind::Uniform) {
            // The uniform rule ignores the supports: 4 bins get 0.25 each.
            raw.assign(n, 1.0 / static_cast<double>(n));
        } else {
            if (j > UINT32_MAX) return err_invalid_input("raw feature index exceeds u32");
            QM_TRY_ASSIGN(auto masses, feature_masses(effects, static_cast<std::uint32_t>(j), n));
            double total = 0.0;
            for (double m : masses) total += m;
            // The last argument is the reciprocal of the total mass: masses {2, 6} give 0.125. A
            // feature without mass passes 0, which avoids a division by zero.
            raw = rule.raw_weights(masses, n, total > 0.0 ? 1.0 / total : 0.0);
        }
        QM_TRY_ASSIGN(auto w, normalise_weights(std::move(raw)));
        cache.axis_weights.push_back(std::move(w));
    }
    return cache;
}

bool shape_is(const Tensor& t, std::span<const std::uint64_t> extents) {
    // The range comparison also compares lengths, so a tensor with a different number of axes is
    // rejected as well.
    return std::ranges::equal(t.shape, extents, [](std::uint32_t a, std::uint64_t b) { return a == b; });
}

// Checks every effect and moves its values into the raw bank, keeping its
// support by feature set.
Status collect_effects(std::vector<RawEffect>& effects, const MergedGrids& merged, RawBank& raw, SupportMap& kept) {
    for (RawEffect& e : effects) {
        if (e.u.order() < 1 || e.u.order() > kMaxEffectOrder)
            return err_invalid_input("raw effect order {} outside 1..={}", e.u.order(), kMaxEffectOrder);
        // Both shapes are compared with the merged extents before anything is moved out of this
        // effect, since later steps index the tensors by those extents.
        QM_TRY_ASSIGN(const auto extents, support_shape(merged, e.u));
        if (!shape_is(e.values, extents)) return err_shape("raw effect values shape does not match merged grid");
        if (!shape_is(e.support, extents)) return err_shape("raw effect support shape does not match merged grid");
        RawTable t;
        t.u = e.u;
        for (FeatureId r : e.u) {
            QM_TRY_ASSIGN(AxisId a, merged.axis_id(r.value));
            t.axes.push_back(std::move(a));
        }
        t.values = std::move(e.values);
        // A second effect on the same features has to be refused here: emplace would keep the
        // first table and silently drop the second.
        if (raw.tables.contains(e.u)) return err_invalid_input("duplicate raw effect support");
        raw.tables.emplace(e.u, std::move(t));
        kept.emplace(e.u, std::move(e.support));
    }
    return {};
}

// Membership is tested by raw id; an empty inner set is contained in every set.
bool contains_all(const FeatureSet& outer, const FeatureSet& inner) {
    for (FeatureId r : inner)
        if (!position_of(outer, r.value)) return false;
    return true;
}

// The support of table u: the smallest kept support over a superset of u
// (first in set order on ties), summed onto u's axes; absent when none.
Result<std::optional<Tensor>> support_from_kept(const FeatureSet& u, const SupportMap& kept,
                                                const MergedGrids& merged) {
    const SupportMap::value_type* best = nullptr;
    // The strict comparison keeps the first of equally small supersets. For u = {1} and kept sets
    // {1, 2}, {1, 2, 3} and {1, 3}, it picks {1, 2} and sums feature 2 away. If u itself was kept
    // it wins, because no other superset has as few members.
    for (const auto& entry : kept)
        if (contains_all(entry.first, u) && (!best || entry.first.order() < best->first.order())) best = &entry;
    if (!best) return std::optional<Tensor>{};
    if (best->first == u) return std::optional<Tensor>(best->second);
    // Source axis of each feature of u: for u = {1, 4} taken from {1, 2, 4}, the positions are {0,
    // 2}.
    std::vector<std::size_t> pos;
    for (FeatureId r : u) {
        const auto p = position_of(best->first, r.value);
        if (!p) return err_internal("support subset search lost a raw feature");
        pos.push_back(*p);
    }
    QM_TRY_ASSIGN(const auto extents, support_shape(merged, u));
    static constexpr ProjectionTexts kTexts{"support subset coordinate escaped source", nullptr,
                                            "support subset source coordinate out of range"};
    QM_TRY_ASSIGN(Tensor out, project_cells(best->second, pos, extents, kTexts));
    return std::optional<Tensor>(std::move(out));
}

}  // namespace

Status validate_bank_grid(const BorderGrid& grid, std::size_t j) {
    if (grid.missing_bin != 0) return err_invalid_input("bank merged grid {} missing_bin must be 0", j);
    const std::size_t nb = grid.borders.size();
    // A grid with 3 borders must have 5 bins. Without borders, 2 bins satisfy the usual rule and
    // more than 2 mark the joint form; fewer than 2 fail.
    const bool joint = nb == 0 && grid.n_bins > 2;
    if (static_cast<std::size_t>(grid.n_bins) != nb + 2 && !joint)
        return err_invalid_input("bank merged grid {} n_bins {} inconsistent with {} borders", j, grid.n_bins, nb);
    for (std::size_t k = 0; k < nb; ++k)
        if (!std::isfinite(grid.borders[k])) return err_invalid_input("bank merged grid {} border {} must be finite", j, k);
    for (std::size_t k = 1; k < nb; ++k)
        if (!(grid.borders[k - 1] < grid.borders[k]))
            return err_invalid_input("bank merged grid {} borders must be strictly ascending", j);
    return {};
}

Result<TableBank> purify_raw_effects(std::vector<BorderGrid> grids, const RefMeasure& measure,
                                     std::vector<RawEffect> effects, double f0) {
    for (std::size_t j = 0; j < grids.size(); ++j) QM_TRY(validate_bank_grid(grids[j], j));
    const MergedGrids merged = MergedGrids::from_border_grids(grids);
    // Reads the effects' supports, so it has to stay ahead of collect_effects.
    QM_TRY_ASSIGN(const WeightCache cache, weights_from_supports(grids, measure, effects));
    RawBank raw;
    raw.f0 = f0;
    SupportMap kept;
    QM_TRY(collect_effects(effects, merged, raw, kept));
    QM_TRY_ASSIGN(TableBank bank, purify_with_budget(std::move(raw), cache, merged, nullptr));
    for (EffectTable& t : bank.tables) {
        Result<std::optional<Tensor>> support = support_from_kept(t.u, kept, merged);
        if (!support) return fail(std::move(support).error());
        // When no kept support covers the table's features, the table's support stays as
        // purification left it.
        if (support->has_value()) t.support = std::move(support->value());
    }
    // The grids are moved only now because the merge and the weights above still read them.
    bank.merged_grids = std::move(grids);
    return bank;
}

}  // namespace quorvel

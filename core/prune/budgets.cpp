/*
 * Cuts a list of kept supports down to a budget, either on total boxes or on the number of tables
 * of a minimum order. Both budgets count first and return the input untouched, in its own order,
 * when the limit is zero or already met. Otherwise they rank the candidates, keep the best, and
 * cascade the drops upward so that no support outlives a dropped subset. The counts are then taken
 * again on what is left, and the result is sorted.
 */
#include "budgets.hpp"

#include <algorithm>
#include <compare>
#include <set>

#include "path.hpp"

namespace quorvel {

namespace {

// A support absent from the map scores zero, so it ranks as worthless instead of failing.
double lookup(const SupportValues& m, const FeatureSet& u) {
    const auto it = m.find(u);
    return it == m.end() ? 0.0 : it->second;
}

std::uint64_t cost_of(const BoxCosts& costs, const FeatureSet& u) {
    const auto it = costs.find(u);
    return it == costs.end() ? 0 : it->second;
}

// Clamps at the maximum, since a wrapped sum could look small enough to pass a budget.
std::uint64_t sat_add_u64(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

struct Ranked {
    FeatureSet u;
    double k1 = 0.0;
    double k2 = 0.0;
};

// Both float keys descending under the total order, then the support ascending.
void rank(std::vector<Ranked>& c) {
    // The total order also places NaN, which a plain less-than would leave inconsistent and so
    // break the sort; a positive NaN ranks above infinity. The support as last key makes ties
    // independent of input order.
    std::stable_sort(c.begin(), c.end(), [](const Ranked& a, const Ranked& b) {
        if (const auto o = std::strong_order(a.k1, b.k1); o != 0) return o > 0;
        if (const auto o = std::strong_order(a.k2, b.k2); o != 0) return o > 0;
        return a.u < b.u;
    });
}

// Removes, pass by pass, every kept support that strictly contains a dropped
// or cascaded one; returns K ascending and appends to `cascade`.
std::vector<FeatureSet> cascade(std::vector<FeatureSet> kept, std::span<const FeatureSet> dropped,
                                std::vector<FeatureSet>& cascaded) {
    std::sort(kept.begin(), kept.end());
    // Each pass either removes something or returns, so the loop ends. With {1} dropped, {1,2} and
    // {1,2,3} both go, while {2,3} stays.
    for (;;) {
        std::vector<FeatureSet> hit, rest;
        for (const FeatureSet& u : kept) {
            auto contains = [&](const FeatureSet& d) { return strictly_contains(u, d); };
            const bool h = std::any_of(dropped.begin(), dropped.end(), contains) ||
                           std::any_of(cascaded.begin(), cascaded.end(), contains);
            (h ? hit : rest).push_back(u);
        }
        if (hit.empty()) return kept;
        cascaded.insert(cascaded.end(), hit.begin(), hit.end());
        kept = std::move(rest);
    }
}

// Clamps to 1..8, which keeps the index k - 1 in the sum below inside the array.
std::uint8_t effective_min_arity(std::uint8_t m) { return m == 0 ? 1 : (m > 8 ? 8 : m); }

// The array covers orders 1 to 8 whatever the minimum is, but the total adds only orders from m
// up: with m = 3, pairs show in the array and not in the total.
std::pair<ArityCounts, std::uint64_t> arity_counts(std::span<const FeatureSet> keep, std::uint8_t m) {
    ArityCounts a{};
    for (const FeatureSet& u : keep)
        if (u.order() >= 1 && u.order() <= 8) a[u.order() - 1] = sat_add_u32(a[u.order() - 1], 1);
    std::uint64_t t = 0;
    for (std::size_t k = m; k <= 8; ++k) t = sat_add_u64(t, a[k - 1]);
    return {a, t};
}

}  // namespace

// Box counts of the same support add up across banks, so a support is charged for its factored
// effects in all of them.
BoxCosts box_costs(std::span<const TableBank* const> banks) {
    BoxCosts out;
    for (const TableBank* b : banks)
        for (const FactoredEffect& f : b->factored) out[f.u] += f.boxes.size();
    return out;
}

std::pair<std::uint64_t, std::uint64_t> keep_box_cost(std::span<const FeatureSet> keep, const BoxCosts& costs) {
    std::uint64_t total = 0, effects = 0;
    for (const FeatureSet& u : keep) {
        const std::uint64_t c = cost_of(costs, u);
        total = sat_add_u64(total, c);
        effects += c > 0 ? 1 : 0;
    }
    return {total, effects};
}

Budgeted<BoxBudgetReport> apply_box_budget(std::span<const FeatureSet> keep, const BoxCosts& costs,
                                           const SupportValues& box_variances, std::uint64_t max_boxes,
                                           const SupportValues& gains) {
    Budgeted<BoxBudgetReport> out;
    BoxBudgetReport& r = out.report;
    r.max_boxes = max_boxes;
    std::tie(r.boxes_before, r.effects_before) = keep_box_cost(keep, costs);
    if (max_boxes == 0 || r.boxes_before <= max_boxes) {
        out.keep.assign(keep.begin(), keep.end());
        r.boxes_after = r.boxes_before;
        r.effects_after = r.effects_before;
        return out;
    }
    std::vector<FeatureSet> kept;
    std::vector<Ranked> cands;
    for (const FeatureSet& u : keep) {
        const std::uint64_t c = cost_of(costs, u);
        if (c == 0) {
            kept.push_back(u);
            continue;
        }
        const double cd = static_cast<double>(c);
        // Ranks by gain per box, then variance per box, so a large effect must earn its size. The
        // divisor is nonzero because free supports were kept above.
        cands.push_back({u, lookup(gains, u) / cd, lookup(box_variances, u) / cd});
    }
    rank(cands);
    std::uint64_t total = 0;
    for (const Ranked& c : cands) {
        const std::uint64_t cost = cost_of(costs, c.u);
        // The total never exceeds the limit, so the subtraction cannot wrap. A candidate that does
        // not fit is skipped and smaller ones later may still enter: with a limit of 10 and ranked
        // costs 6, 5, 4, the first and third are kept.
        if (cost <= max_boxes - total) {
            kept.push_back(c.u);
            total += cost;
        } else {
            r.dropped.push_back(c.u);
        }
    }
    // The cascade can also remove supports that cost no boxes. Room it frees is not offered to
    // dropped candidates again, so the final total may fall below the limit.
    out.keep = cascade(std::move(kept), r.dropped, r.cascade_dropped);
    std::tie(r.boxes_after, r.effects_after) = keep_box_cost(out.keep, costs);
    r.engaged = true;
    return out;
}

Budgeted<TableBudgetReport> apply_table_budget(std::span<const FeatureSet> keep, const SupportValues& table_variances,
                                               std::uint64_t max_tables, std::uint8_t min_arity,
                                               const SupportValues& gains) {
    Budgeted<TableBudgetReport> out;
    TableBudgetReport& r = out.report;
    const std::uint8_t m = effective_min_arity(min_arity);
    r.max_tables = max_tables;
    r.min_arity = m;
    std::tie(r.arity_before, r.tables_before) = arity_counts(keep, m);
    if (max_tables == 0 || r.tables_before <= max_tables) {
        out.keep.assign(keep.begin(), keep.end());
        r.tables_after = r.tables_before;
        r.arity_after = r.arity_before;
        return out;
    }
    std::vector<FeatureSet> kept;
    std::vector<Ranked> cands;
    for (const FeatureSet& u : keep) {
        // Orders outside m..8 are not counted against the limit and skip the ranking, though one
        // above 8 can still fall in the cascade.
        if (u.order() < m || u.order() > 8)
            kept.push_back(u);
        else
            cands.push_back({u, lookup(gains, u), lookup(table_variances, u)});
    }
    rank(cands);
    // With a limit of 2 and ranked {3,4}, {1,2,5}, {1,2}, the last is dropped and then takes
    // {1,2,5} with it, leaving one table.
    for (std::size_t i = 0; i < cands.size(); ++i) (i < max_tables ? kept : r.dropped).push_back(cands[i].u);
    out.keep = cascade(std::move(kept), r.dropped, r.cascade_dropped);
    std::tie(r.arity_after, r.tables_after) = arity_counts(out.keep, m);
    r.engaged = true;
    return out;
}

}  // namespace quorvel

// Deployed-box and table budgets: cut a keep-set to the most valuable
// supports that fit, then drop every kept support that strictly contains a
// dropped one so the keep-set stays hierarchical.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "../tables/bank.hpp"
#include "../tables/feature_set.hpp"
#include "records.hpp"
#include "variances.hpp"

namespace quorvel {

using BoxCosts = std::map<FeatureSet, std::uint64_t>;

struct BoxBudgetReport {
    std::uint64_t max_boxes = 0;
    std::uint64_t boxes_before = 0;
    std::uint64_t boxes_after = 0;
    std::uint64_t effects_before = 0;
    std::uint64_t effects_after = 0;
    bool engaged = false;
    std::vector<FeatureSet> dropped;
    std::vector<FeatureSet> cascade_dropped;
};

struct TableBudgetReport {
    std::uint64_t max_tables = 0;
    std::uint8_t min_arity = 1;
    std::uint64_t tables_before = 0;
    std::uint64_t tables_after = 0;
    ArityCounts arity_before{};
    ArityCounts arity_after{};
    bool engaged = false;
    std::vector<FeatureSet> dropped;
    std::vector<FeatureSet> cascade_dropped;
};

template <class R>
struct Budgeted {
    std::vector<FeatureSet> keep;
    R report;
};

// Boxes per support, summed over the banks' factored effects.
BoxCosts box_costs(std::span<const TableBank* const> banks);

// Total cost and number of positive-cost entries of a keep-set.
std::pair<std::uint64_t, std::uint64_t> keep_box_cost(std::span<const FeatureSet> keep, const BoxCosts& costs);

Budgeted<BoxBudgetReport> apply_box_budget(std::span<const FeatureSet> keep, const BoxCosts& costs,
                                           const SupportValues& box_variances, std::uint64_t max_boxes,
                                           const SupportValues& gains);
Budgeted<TableBudgetReport> apply_table_budget(std::span<const FeatureSet> keep, const SupportValues& table_variances,
                                               std::uint64_t max_tables, std::uint8_t min_arity,
                                               const SupportValues& gains);

}  // namespace quorvel

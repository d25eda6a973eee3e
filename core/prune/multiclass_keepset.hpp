// Applying a keep-set chosen elsewhere to a softmax tree model: every class
// explained, the keep-set cut by the box and table budgets over all classes,
// retained in every class bank, the class intercepts re-anchored on the
// given rows, optionally rebalanced, and assembled into a validated
// tables-only multiclass model.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "../data/bin.hpp"
#include "../error.hpp"
#include "../model/model.hpp"
#include "../tables/feature_set.hpp"
#include "../tables/multiclass_table_model.hpp"
#include "budgets.hpp"
#include "rebalance.hpp"
#include "variances.hpp"

namespace quorvel {

struct MulticlassKeepsetResult {
    MultiClassTableModel model;
    BoxBudgetReport box_report;
    TableBudgetReport table_report;
    std::optional<RebalanceReport> rebalance;  // present exactly when asked for
};

Result<MulticlassKeepsetResult> prune_multiclass_to_keepset_budgeted(
    const MultiClassModel& model, const BinnedMatrix& design, std::span<const std::uint32_t> labels,
    std::span<const float> weights, RefMeasure measure, std::span<const FeatureSet> keep, bool rebalance,
    std::uint64_t max_boxes, std::uint64_t max_tables, std::uint8_t table_min_arity, const SupportValues& ranking);

// Both budgets off, no rebalance; the model only.
Result<MultiClassTableModel> prune_multiclass_to_keepset(const MultiClassModel& model, const BinnedMatrix& design,
                                                         std::span<const std::uint32_t> labels,
                                                         std::span<const float> weights, RefMeasure measure,
                                                         std::span<const FeatureSet> keep);

}  // namespace quorvel

// Applying a keep-set chosen elsewhere to one tree model: explain the full
// bank, cut the keep-set by the deployed-box and table budgets, retain,
// re-anchor, optionally rebalance, and build the validated table model.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../error.hpp"
#include "../loss/loss.hpp"
#include "../model/model.hpp"
#include "../tables/table_model.hpp"
#include "budgets.hpp"
#include "rebalance.hpp"
#include "variances.hpp"

namespace quorvel {

struct KeepsetResult {
    TableModel model;
    BoxBudgetReport box_report;
    TableBudgetReport table_report;
    std::optional<RebalanceReport> rebalance;
};

Result<KeepsetResult> prune_model_to_keepset_budgeted(
    const Model& model, const BinnedMatrix& matrix, std::span<const float> y, std::span<const float> weight,
    std::optional<std::span<const float>> offset, const Loss& loss, RefMeasure ref_measure, bool reanchor,
    std::span<const FeatureSet> keep, bool rebalance, std::uint64_t box_budget, std::uint64_t table_budget,
    std::uint8_t table_min_arity, const SupportValues& box_rank);

// The budgeted application with both budgets off; the model only.
Result<TableModel> prune_model_to_keepset(const Model& model, const BinnedMatrix& matrix, std::span<const float> y,
                                          std::span<const float> weight, std::optional<std::span<const float>> offset,
                                          const Loss& loss, RefMeasure ref_measure, bool reanchor,
                                          std::span<const FeatureSet> keep, bool rebalance);

}  // namespace quorvel

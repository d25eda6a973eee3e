// Model soup: weighted member models fitted on one design merged into one
// model whose raw score is the weighted sum of the members' raw scores.
#pragma once

#include <span>

#include "../error.hpp"
#include "../model/model.hpp"

namespace quorvel {

struct WeightedModel {
    Model model;
    double weight = 0.0;
};

// Merges the members (weights finite, >= 0, summing to 1) in member order.
// The merged model records each member's tree range, intercept, fit reports
// and the merged gate report.
Result<Model> soup_models(std::span<const WeightedModel> members);

// Folds the next bag's gate report into the accumulated one.
DeltaStepGateReport merge_gate_reports(const DeltaStepGateReport& a, const DeltaStepGateReport& b);

}  // namespace quorvel

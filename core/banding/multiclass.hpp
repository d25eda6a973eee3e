// Banding of every class bank of a softmax tables-only model. The curvature,
// targets and noise scale that a single-output caller supplies are derived
// here per class: the class logits and softmax probabilities of the training
// rows, the multinomial deviance that turns one deviance cap into a
// per-class budget, and the bag spread of the class's tree model.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "../data/bin.hpp"
#include "../error.hpp"
#include "../model/model.hpp"
#include "../tables/multiclass_table_model.hpp"
#include "driver.hpp"

namespace quorvel {

// The training rows of a multiclass banding call.
struct MulticlassBandingRows {
    const BinnedMatrix* tree_rows = nullptr;   // binned with the tree models' grids (bag noise only)
    const BinnedMatrix* table_rows = nullptr;  // the same rows binned with the tables' merged grids
    std::span<const float> weight;             // one per row
    std::span<const std::uint32_t> y;          // observed class per row
};

// The settings of a multiclass banding call.
struct MulticlassBandingSettings {
    RefMeasure measure;         // under which every bag bank is purified for the noise
    double deviance_cap = 0.0;  // scales the model's multinomial deviance into the budget
    std::optional<std::span<const FeatureSet>> keep;  // bag banks cut to these tables
    BandingOptions options;     // every class's banding; its tolerance multiplies the class's noise scale
};

// The banded model (every class bank banded, validated) and one report per
// class in class order. `tree_models` are the class models the tables came
// from, in class order.
Result<std::pair<MultiClassTableModel, std::vector<BandingReport>>> band_multiclass_table_model(
    const MultiClassTableModel& tables, std::span<const Model> tree_models, const MulticlassBandingRows& rows,
    const MulticlassBandingSettings& settings);

}  // namespace quorvel

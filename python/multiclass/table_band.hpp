// Banding of every class bank of a softmax tables-only model from the
// module's callers: the training rows binned with the tables' grids and the
// engine's multiclass banding called with the settings every banding call
// from Python uses.
//
// Python-free; runs with the interpreter lock released, on the current pool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/banding/multiclass.hpp"
#include "core/data/bin.hpp"
#include "core/error.hpp"
#include "core/model/model.hpp"
#include "core/tables/multiclass_table_model.hpp"
#include "python/support/serve_bin.hpp"

namespace qpy {

// The training rows of a multiclass banding call.
struct MulticlassBandingRows {
    const quorvel::BinnedMatrix* tree_rows = nullptr;  // binned with the tree models' grids (bag noise only)
    std::span<const std::vector<float>> columns;       // the same rows, raw
    const std::optional<LabelColumns>* cat_x = nullptr;
    std::span<const float> weight;                     // one per row
    std::span<const std::uint32_t> y;                  // observed class per row
};

// The settings of a multiclass banding call.
struct MulticlassBandingSettings {
    quorvel::RefMeasure measure;  // under which every bag bank is purified for the noise
    double tolerance = 0.0;       // multiplies each class's noise scale
    double deviance_cap = 0.0;    // scales the model's multinomial deviance into the budget
    std::optional<std::span<const quorvel::FeatureSet>> keep;  // bag banks cut to these tables
};

// The banded model (every class bank banded, validated) and one report per
// class in class order. `tree_models` are the class models the tables came
// from, in class order.
quorvel::Result<std::pair<quorvel::MultiClassTableModel, std::vector<quorvel::BandingReport>>>
band_multiclass_table_model(const quorvel::MultiClassTableModel& tables, std::span<const quorvel::Model> tree_models,
                            const MulticlassBandingRows& rows, const MulticlassBandingSettings& settings);

}  // namespace qpy

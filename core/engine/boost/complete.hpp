// Fit completion: once the boosting rounds have stopped, the best validation
// round is restored, the final ridge refit runs, the intercept is calibrated,
// the profile is printed and the `Model` is assembled with its fit report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "../../cat/encoder.hpp"
#include "../../data/bin.hpp"
#include "../../error.hpp"
#include "../../loss/loss.hpp"
#include "../../model/config.hpp"
#include "../../model/model.hpp"
#include "fit_data.hpp"
#include "gate.hpp"
#include "../../model/fit_reports.hpp"
#include "tree_weights.hpp"

namespace quorvel {

// What must be restored when rounds were kept beyond the best one: nothing
// (truncating the tree list is enough), the alphas of all trees at the best
// round (DART), or a full copy of the tree list (periodic ridge refit).
struct BestSnapshot {
    std::variant<std::monostate, std::vector<float>, std::vector<WeightedTree>> content;

    bool is_none() const { return std::holds_alternative<std::monostate>(content); }
};

// The state the rounds hand over.
struct LoopOutcome {
    std::vector<WeightedTree> trees;
    std::vector<float> raw;  // every matrix row's score, intercept and offset included
    float intercept = 0.0f;  // the initial score as a 32-bit value
    std::optional<std::vector<float>> offset;
    std::vector<std::uint32_t> train_rows;
    std::optional<std::vector<std::size_t>> valid_rows;
    std::size_t best_count = 0;
    BestSnapshot best;
    std::size_t trees_at_last_refit = 0;
    StopReason stop_reason = StopReason::MaxTrees;
    std::uint32_t rounds_trained = 0;
    std::vector<double> train_history;
    std::vector<double> eval_history;
    DeltaStepGateState gate;
};

// What completion reads of the fit's inputs (borrowed).
struct CompletionInputs {
    const Config* config = nullptr;
    FitData data;
    const CatEncoderStore* cat_encoders = nullptr;
};

// Finishes the fit: restore, final refit, affine and intercept re-anchoring,
// profile report, model assembly. Nothing partial is returned on failure.
Result<Model> complete_fit(const CompletionInputs& in, LoopOutcome out);

// A fitted model over the matrix's grids and provenance with default axis
// names ("f0", "f1", ...), the encoders' copy, no correction and its one fit
// report; `schema_version` computed from its trees.
Model assemble_tree_model(const BinnedMatrix& matrix, const CatEncoderStore& cat_encoders, ObjectiveTag objective,
                          float f0, std::vector<WeightedTree> trees, BagFitReport report);

// The model of a finished fit, `schema_version` computed from its trees.
Model assemble_model(const CompletionInputs& in, float f0, std::vector<WeightedTree> trees, BagFitReport report,
                     std::optional<DeltaStepGateReport> gate);

}  // namespace quorvel

// Fitted tree-ensemble models: the single-output `Model` and the softmax
// `MultiClassModel`, with their schema, exactness mode and cell correction.
//
// Stored fields come first, in document order; the run-time-only fields that
// follow are filled by the fit that produced the model, never written to a
// document and absent on a model read back from one. Models are immutable
// once handed to a caller; transforms build new records.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "../cat/encoder.hpp"
#include "../data/bin.hpp"
#include "../data/grid.hpp"
#include "fit_reports.hpp"
#include "../error.hpp"
#include "../loss/loss.hpp"
#include "cell_refit_report.hpp"
#include "correction.hpp"
#include "tree.hpp"

namespace quorvel {

// The highest schema version this system reads or writes.
inline constexpr std::uint32_t kMaxSchemaVersion = 7;
// The lowest schema version any model may be stored under.
inline constexpr std::uint32_t kMinSchemaVersion = 2;

enum class ExactnessKind : std::uint8_t { Exact = 0, Approximate = 1 };

// Whether a model's tables can be exact. Training produces Exact models;
// an Approximate one carries the reason and is refused by table purification.
struct ExactnessMode {
    ExactnessKind kind = ExactnessKind::Exact;
    std::string reason;  // Approximate only

    static ExactnessMode exact() { return {}; }
    static ExactnessMode approximate(std::string reason) { return {ExactnessKind::Approximate, std::move(reason)}; }
    bool is_exact() const { return kind == ExactnessKind::Exact; }

    bool operator==(const ExactnessMode& o) const {
        return kind == o.kind && (kind == ExactnessKind::Exact || reason == o.reason);
    }
};

struct ModelSchema {
    std::vector<std::string> feature_names;  // one per model axis
    std::vector<AxisKind> feature_kinds;     // one per model axis, equal to the provenance kinds
    CatEncoderStore cat_encoders;            // an encoder for every categorical axis
    std::optional<std::vector<std::string>> class_labels;
    ObjectiveTag objective;                  // its link equals the model's link

    bool operator==(const ModelSchema&) const = default;
};

// Half-open range [start, end) of one bag's trees in `Model::trees`.
using BagRange = std::pair<std::uint32_t, std::uint32_t>;
// One categorical axis of the fit design and its byte column (the fit
// rows' training-time bins).
using AxisBins = std::pair<std::uint32_t, std::vector<std::uint8_t>>;

struct Model {
    // Stored fields, in document order.
    float f0 = 0.0f;                           // intercept on the link scale
    std::vector<WeightedTree> trees;           // (alpha, tree), summed in list order
    std::vector<BorderGrid> grids;             // one per model axis
    std::vector<AxisProvenance> provenance;    // one per model axis
    Link link = Link::Identity;
    ExactnessMode mode;
    ModelSchema schema;
    std::uint32_t schema_version = kMinSchemaVersion;
    std::optional<CorrectionBank> correction;

    // Run-time only.
    std::optional<std::vector<BagRange>> bag_partition;           // outer-bag soup: each bag's trees
    std::optional<std::vector<float>> bag_f0;                     // each bag's own intercept
    std::optional<std::vector<std::vector<bool>>> bag_membership;  // per bag, per fit row: drawn
    std::optional<std::vector<AxisBins>> train_cat_bins;          // categorical axes of the fit design
    std::optional<DeltaStepGateReport> delta_step_gate;
    std::optional<std::vector<BagFitReport>> fit_reports;         // one per bag, in bag order

    // Lowest schema version the trees allow (2 without trees).
    std::uint32_t required_schema_version() const;
    // The full consistency check of a model's stored fields.
    Status validate() const;
    // Proves that `matrix` was binned with exactly this model's grids and
    // provenance and that every bin lies inside its grid.
    Status validate_binned_matrix(const BinnedMatrix& matrix) const;

    // Response-scale predictions: inverse link of f0 + offset + trees + correction.
    Result<std::vector<float>> predict_binned(const BinnedMatrix& matrix,
                                              std::optional<std::span<const float>> offset = std::nullopt) const;
    // Raw scores (no offset, no link) of the listed rows into out[row].
    Status score_trees_rows(const BinnedMatrix& matrix, std::span<const std::uint32_t> rows,
                            std::span<float> out) const;
    // The correction bank's value at one row (0.0 without a bank).
    Result<double> correction_delta(std::span<const std::uint8_t> row_bins) const;
    // Raw scores of every row of a matrix already validated against the model.
    Status score_trees_prevalidated(const BinnedMatrix& matrix, std::optional<std::span<const float>> offset,
                                    std::span<float> out) const;

    bool operator==(const Model&) const = default;
};

struct MultiClassModel {
    // Stored fields, in document order.
    std::vector<Model> classes;               // one per class (>= 2), identical grids and provenance
    std::vector<std::string> class_labels;    // one per class
    std::uint32_t schema_version = kMinSchemaVersion;

    // Run-time only.
    std::optional<CellRefitReport> cell_refit_report;

    std::uint32_t required_schema_version() const;
    Status validate() const;

    // Row-major n_rows x K raw scores (entry row * K + class).
    Result<std::vector<float>> predict_raw(const BinnedMatrix& matrix) const;
    // The same layout holding softmax probabilities.
    Result<std::vector<float>> predict_proba(const BinnedMatrix& matrix) const;

    bool operator==(const MultiClassModel&) const = default;
};

}  // namespace quorvel

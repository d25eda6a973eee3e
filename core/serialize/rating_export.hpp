// The rating-table export of a table bank: the document a pricing analyst
// reads as rating tables (intercept, one table per dense effect with its
// axes, values, relativities under a log link, support, band, variance and
// variance share, and every factored effect as threshold boxes), optionally
// rebased onto a reference cell per table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../error.hpp"
#include "../model/model.hpp"
#include "../tables/bank.hpp"
#include "axis_export.hpp"
#include "box_export.hpp"
#include "json.hpp"
#include "json_record.hpp"
#include "rating_basis.hpp"

namespace quorvel {

struct RatingTable {
    FeatureSet feature_set;
    std::vector<std::string> feature_names;
    std::vector<AxisExport> axes;
    std::vector<std::uint32_t> shape;
    std::vector<double> values;                       // dense, row-major, after rebasing
    std::optional<std::vector<double>> relativities;  // log link only
    std::vector<double> support;
    std::optional<std::vector<double>> se_band;
    double variance = 0.0;
    double sobol = 0.0;
    bool operator==(const RatingTable&) const = default;
};

struct RatingFactored {
    FeatureSet feature_set;
    std::vector<std::string> feature_names;
    std::vector<FactoredBoxExport> boxes;
    double variance = 0.0;
    double sobol = 0.0;
    bool operator==(const RatingFactored&) const = default;
};

struct RatingExport {
    std::uint32_t format_version = 1;
    std::uint32_t schema_version = 2;
    ExactnessMode mode;
    Link link = Link::Identity;
    ObjectiveTag objective;
    double f0 = 0.0;  // the bank's intercept plus every reference value rebasing took out
    RefMeasure reference_measure;
    std::vector<RatingTable> tables;  // by share descending, ties by support
    std::vector<RatingFactored> factored;
    bool operator==(const RatingExport&) const = default;
};

// What the export needs of the model besides its bank.
struct RatingExportInputs {
    Link link = Link::Identity;
    const ExactnessMode* mode = nullptr;
    const ModelSchema* schema = nullptr;
    std::span<const AxisProvenance> provenance;
};

// Builds the export; the bank is only read (rebasing works on copies).
Result<RatingExport> to_rating_export(const TableBank& bank, const RatingExportInputs& in,
                                      const std::optional<RatingBasis>& basis = std::nullopt);

// The JSON form of the export records: objects with their keys in
// declaration order and every field present, an absent optional as null
// (json_record.hpp).
QUORVEL_JSON_CODEC(CatLevelExport);
QUORVEL_JSON_CODEC(AxisExport);
QUORVEL_JSON_CODEC(FactoredBoxExport);
QUORVEL_JSON_CODEC(RatingTable);
QUORVEL_JSON_CODEC(RatingFactored);
QUORVEL_JSON_CODEC(RatingExport);

// The pretty text of an export.
std::string rating_export_text(const RatingExport& e);
// The export as an in-memory JSON value (one class of a multiclass export):
// keys sorted, 32-bit floats widened, non-finite numbers null.
JsonValue rating_export_value(const RatingExport& e);

}  // namespace quorvel

// The JSON form of every record stored in a model document: trees and tree
// models, grids and axes, schemas and categorical encoders, tensors, tables,
// factored effects, banks, table models and the multiclass containers.
//
// Each record's form follows from its declaration (json_record.hpp). The
// departures, all deliberate because stored documents rely on them:
// - `FeatureId`, `TsEncodingId` and `FeatureSet` are bare integers / arrays;
// - a tree pair is the array [alpha, tree]; the tree object refuses unknown
//   keys and lets a repeated key replace the earlier one, and its array form
//   checks the split count before it reads exactly max(8, 2^depth) leaves;
// - defaulted fields: a bank's `factored`, a table's `se_band`, an axis's
//   `joint_channels` and `band_of`, a model's `correction`;
// - optional (object form only): an objective's `tweedie_rho`, a schema's
//   `class_labels`.
// Readers check the form only; the model documents validate what they read.
#pragma once

#include <utility>

#include "../model/model.hpp"
#include "../tables/multiclass_table_model.hpp"
#include "../tables/table_model.hpp"
#include "json_record.hpp"

namespace quorvel {

QUORVEL_JSON_CODEC(Link);
QUORVEL_JSON_CODEC(LossId);
QUORVEL_JSON_CODEC(ObjectiveTag);
QUORVEL_JSON_CODEC(FeatureId);
QUORVEL_JSON_CODEC(TsEncodingId);
QUORVEL_JSON_CODEC(BorderGrid);
QUORVEL_JSON_CODEC(AxisKind);
QUORVEL_JSON_CODEC(AxisProvenance);
QUORVEL_JSON_CODEC(ExactnessMode);
QUORVEL_JSON_CODEC(LeakageScheme);
QUORVEL_JSON_CODEC(Smooth);
QUORVEL_JSON_CODEC(CatTarget);
QUORVEL_JSON_CODEC(TsConfig);
QUORVEL_JSON_CODEC(CatLevel);
QUORVEL_JSON_CODEC(CatEncoder);
QUORVEL_JSON_CODEC(CatEncoderStore);
QUORVEL_JSON_CODEC(ModelSchema);
QUORVEL_JSON_CODEC(FeatureSet);
QUORVEL_JSON_CODEC(AxisId);
QUORVEL_JSON_CODEC(SparseEntry);
QUORVEL_JSON_CODEC(TensorData);
QUORVEL_JSON_CODEC(Tensor);
QUORVEL_JSON_CODEC(SeBand);
QUORVEL_JSON_CODEC(EffectTable);
QUORVEL_JSON_CODEC(FactoredBox);
QUORVEL_JSON_CODEC(FactoredEffect);
QUORVEL_JSON_CODEC(RefMeasure);
QUORVEL_JSON_CODEC(TableBank);
QUORVEL_JSON_CODEC(CorrectionTable);
QUORVEL_JSON_CODEC(CorrectionBank);
QUORVEL_JSON_CODEC(Split);
QUORVEL_JSON_CODEC(ObliviousTree);
QUORVEL_JSON_CODEC(WeightedTree);
QUORVEL_JSON_CODEC(Model);
QUORVEL_JSON_CODEC(MultiClassModel);
QUORVEL_JSON_CODEC(TableModel);
QUORVEL_JSON_CODEC(MultiClassTableModel);

// The in-memory value of a support: an array of its raw feature ids.
JsonValue feature_set_value(const FeatureSet& s);

}  // namespace quorvel

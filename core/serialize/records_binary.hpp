// Binary layouts of the stored model records: the tree-ensemble model and
// its parts, the tables-only model and its bank, and the two multiclass
// bodies. Fields are written in declaration order; run-time-only fields are
// never written and come back empty.
//
// Readers check only what the encoding itself needs (variant indices,
// boolean and option bytes, UTF-8, the tree's depth against its splits);
// everything about a record's consistency is left to the model's own
// validation, which the document layer runs after the read.
#pragma once

#include "../model/model.hpp"
#include "../tables/multiclass_table_model.hpp"
#include "../tables/table_model.hpp"
#include "binary.hpp"

namespace quorvel {

void write_split(ByteWriter& w, const Split& s);
void write_tree(ByteWriter& w, const ObliviousTree& t);
void write_border_grid(ByteWriter& w, const BorderGrid& g);
void write_axis_provenance(ByteWriter& w, const AxisProvenance& p);
void write_objective_tag(ByteWriter& w, const ObjectiveTag& t);
void write_exactness_mode(ByteWriter& w, const ExactnessMode& m);
void write_model_schema(ByteWriter& w, const ModelSchema& s);
void write_model(ByteWriter& w, const Model& m);
void write_multiclass_model(ByteWriter& w, const MultiClassModel& m);

void write_tensor(ByteWriter& w, const Tensor& t);
void write_axis_id(ByteWriter& w, const AxisId& a);
void write_feature_set(ByteWriter& w, const FeatureSet& u);
void write_ref_measure(ByteWriter& w, const RefMeasure& m);
void write_table_bank(ByteWriter& w, const TableBank& b);
void write_table_model(ByteWriter& w, const TableModel& m);
void write_multiclass_table_model(ByteWriter& w, const MultiClassTableModel& m);

BinResult<Split> read_split(ByteReader& r);
// The weight-less tree: splits, leaves, depth. An empty or over-deep split
// list is refused before any leaf is read.
BinResult<ObliviousTree> read_tree(ByteReader& r);
BinResult<BorderGrid> read_border_grid(ByteReader& r);
BinResult<AxisProvenance> read_axis_provenance(ByteReader& r);
BinResult<ObjectiveTag> read_objective_tag(ByteReader& r);
BinResult<ExactnessMode> read_exactness_mode(ByteReader& r);
BinResult<ModelSchema> read_model_schema(ByteReader& r);
BinResult<Model> read_model(ByteReader& r);
BinResult<MultiClassModel> read_multiclass_model(ByteReader& r);

BinResult<Tensor> read_tensor(ByteReader& r);
BinResult<AxisId> read_axis_id(ByteReader& r);
BinResult<FeatureSet> read_feature_set(ByteReader& r);
BinResult<RefMeasure> read_ref_measure(ByteReader& r);
BinResult<TableBank> read_table_bank(ByteReader& r);
BinResult<TableModel> read_table_model(ByteReader& r);
BinResult<MultiClassTableModel> read_multiclass_table_model(ByteReader& r);

}  // namespace quorvel

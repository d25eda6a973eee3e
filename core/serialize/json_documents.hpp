// JSON form of the four model documents: the envelope objects written pretty
// (two-space indent), read in one pass with the model inside them, and the
// version rules of the JSON road, which alone migrates older documents:
// - a tree-model document at schema 1 whose trees need no more than 2 is
//   restamped 2 (the only registered tree-model migration);
// - a table model at schema 2 to 6 whose content the older version can hold
//   is restamped 7, in the tables document and in every class of the
//   multiclass tables document.
// The envelope and model checks shared with the binary form are those of
// documents.hpp. Every failure raised here is a serialization error; a model
// that fails its own validation keeps that error's kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "documents.hpp"
#include "records_json.hpp"

namespace quorvel {

template <>
struct JsonCodec<ModelDoc> {
    static bool read(JsonReader& r, ModelDoc& v);
    static void write(JsonWriter& w, const ModelDoc& v);
};
template <>
struct JsonCodec<MultiClassDoc> {
    static bool read(JsonReader& r, MultiClassDoc& v);
    static void write(JsonWriter& w, const MultiClassDoc& v);
};
template <>
struct JsonCodec<TablesDoc> {
    static bool read(JsonReader& r, TablesDoc& v);
    static void write(JsonWriter& w, const TablesDoc& v);
};
template <>
struct JsonCodec<MultiClassTablesDoc> {
    static bool read(JsonReader& r, MultiClassTablesDoc& v);
    static void write(JsonWriter& w, const MultiClassTablesDoc& v);
};

// Tree model.
Result<std::string> encode_model_json(const Model& model);
Result<std::string> encode_doc_json(const ModelDoc& doc);
Result<ModelDoc> decode_doc_json(std::string_view text);

// Multiclass tree model (never migrated).
Result<std::string> encode_multiclass_json(const MultiClassModel& model);
Result<MultiClassModel> decode_multiclass_json(std::string_view text);

// Tables-only model.
Result<std::string> encode_tables_json(const TableModel& model);
Result<TableModel> decode_tables_json(std::string_view text);

// Multiclass tables-only model.
Result<std::string> encode_multiclass_tables_json(const MultiClassTableModel& model);
Result<MultiClassTableModel> decode_multiclass_tables_json(std::string_view text);

// The version a JSON table model's content needs: 7 when any axis carries a
// band map, else the bank's content version.
std::uint32_t json_tables_version(const TableModel& model);
// Restamps a table model read from JSON at 7 when its own version is in
// range and not below its content version.
Status migrate_json_table_model(TableModel& model);

}  // namespace quorvel

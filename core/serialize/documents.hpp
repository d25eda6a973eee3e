// The four model documents: envelopes, versions and the rules they share,
// independent of the form (binary or JSON) a document is written in.
//
// Tree model:              no magic, no kind; format_version, schema_version, Model.
// Multiclass tree model:   "QVMC", kind "quorvel-multiclass", versions, MultiClassModel.
// Tables-only model:       "QVTM", kind "quorvel-tables", versions, TableModel.
// Multiclass tables model: "QVMT", kind "quorvel-multiclass-tables", versions, MultiClassTableModel.
//
// A save validates the caller's model, copies it and stamps the copy with
// the version its content needs (`make_*_doc`); a load checks the envelope
// and then the model (`validate_*_doc`). Both forms go through these same
// functions, so a binary and a JSON document are judged alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "../error.hpp"
#include "../model/model.hpp"
#include "../tables/multiclass_table_model.hpp"
#include "../tables/table_model.hpp"

namespace quorvel {

inline constexpr std::uint32_t kFormatVersion = 1;

inline constexpr std::string_view kVersionHint =
    "pin the quorvel version that produced this artifact, or re-export it (refit or re-save) under this build";

inline constexpr std::string_view kMulticlassKind = "quorvel-multiclass";
inline constexpr std::string_view kTablesKind = "quorvel-tables";
inline constexpr std::string_view kMulticlassTablesKind = "quorvel-multiclass-tables";

// Labels of the shared version messages.
inline constexpr std::string_view kModelLabel = "model";
inline constexpr std::string_view kMulticlassLabel = "multiclass";
inline constexpr std::string_view kTablesLabel = "tables";

struct ModelDoc {
    std::uint32_t format_version = kFormatVersion;
    std::uint32_t schema_version = kMinSchemaVersion;
    Model model;
};

// The envelope of a document that names its kind: the kind, the versions
// and the model, each kind with its own starting schema version.
template <class M, const std::string_view& Kind, std::uint32_t Schema>
struct KindedDoc {
    std::string kind{Kind};
    std::uint32_t format_version = kFormatVersion;
    std::uint32_t schema_version = Schema;
    M model;
};

using MultiClassDoc = KindedDoc<MultiClassModel, kMulticlassKind, kMinSchemaVersion>;
// A tables document is stamped format 1, schema 7 around the model.
using TablesDoc = KindedDoc<TableModel, kTablesKind, kTablesSchemaVersion>;
// Kind "quorvel-multiclass-tables", format 1, schema 7 (2 without classes,
// see below); the model's own schema_version is left as it is.
using MultiClassTablesDoc = KindedDoc<MultiClassTableModel, kMulticlassTablesKind, kTablesSchemaVersion>;

// The envelope version of a multiclass tables document: 7, or 2 for a model
// without classes.
std::uint32_t multiclass_tables_doc_version(const MultiClassTableModel& model);

// "unsupported {label} schema_version {s} (this build supports 2..=7); {hint}"
QmError unsupported_schema_error(std::string_view label, std::uint32_t s);
// "{label} schema_version {s} is below the {required} its contents require (...)"
QmError below_content_error(std::string_view label, std::uint32_t s, std::uint32_t required);
// The two range checks in that order: outside 2..=7, then below `required`.
Status check_schema_range(std::string_view label, std::uint32_t s, std::uint32_t required);

// Saving: validate the caller's model (its failure unchanged), copy it and
// stamp the copy with its content version.
Result<ModelDoc> make_model_doc(const Model& model);
Result<MultiClassDoc> make_multiclass_doc(const MultiClassModel& model);
Result<TablesDoc> make_tables_doc(const TableModel& model);
Result<MultiClassTablesDoc> make_multiclass_tables_doc(const MultiClassTableModel& model);

// Loading: the envelope checks, then the model's own validation.
Status validate_doc(const ModelDoc& doc);
Status validate_multiclass_doc(const MultiClassDoc& doc);
Status validate_tables_doc(const TablesDoc& doc);
Status validate_multiclass_tables_doc(const MultiClassTablesDoc& doc);

}  // namespace quorvel

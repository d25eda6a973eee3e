/*
 * Turns the four model documents into JSON text and back, each through one field table that serves
 * both directions. Encoding wraps a model in its envelope and writes it. Decoding runs in a fixed
 * order: parse, check the stored versions against what the content needs, restamp, then validate.
 * Validation comes last because it must see the restamped versions. A step that fails ends the
 * call with its error, so no half-migrated document reaches the caller.
 */
#include "json_documents.hpp"

#include <algorithm>
#include <span>

#include "../util/alloc.hpp"

namespace quorvel {

namespace {

// The order here is both the order of the written keys and the position of each value in the array
// form, so moving an entry changes both. The element count in the descriptor's text below must
// follow the table's length.
constexpr FieldDesc<ModelDoc> kModelDocFields[] = {
    field<&ModelDoc::format_version>("format_version"),
    field<&ModelDoc::schema_version>("schema_version"),
    field<&ModelDoc::model>("model"),
};
constexpr RecordDesc<ModelDoc> kModelDoc{"struct ModelDoc", "struct ModelDoc with 3 elements", kModelDocFields};

// Every kinded envelope: kind, versions, model.
template <class Doc>
constexpr FieldDesc<Doc> kKindedDocFields[] = {
    field<&Doc::kind>("kind"),
    field<&Doc::format_version>("format_version"),
    field<&Doc::schema_version>("schema_version"),
    field<&Doc::model>("model"),
};
constexpr RecordDesc<MultiClassDoc> kMultiClassDoc{"struct MultiClassDoc", "struct MultiClassDoc with 4 elements",
                                                   kKindedDocFields<MultiClassDoc>};
constexpr RecordDesc<TablesDoc> kTablesDoc{"struct TablesDoc", "struct TablesDoc with 4 elements",
                                           kKindedDocFields<TablesDoc>};
constexpr RecordDesc<MultiClassTablesDoc> kMultiClassTablesDoc{
    "struct MultiClassTablesDoc", "struct MultiClassTablesDoc with 4 elements", kKindedDocFields<MultiClassTablesDoc>};

constexpr std::uint32_t kLegacySchemaVersion = 1;

// The envelope as pretty text in a buffer that starts at 128 bytes.
template <class Doc>
Result<std::string> write_document(const Doc& doc) {
    return catch_allocation("json document", [&]() -> Result<std::string> {
        // The lambda names its return type because take() yields a plain string, which has to
        // become a Result before it leaves.
        JsonWriter w(JsonWriter::Layout::Pretty, 128);
        JsonCodec<Doc>::write(w, doc);
        return w.take();
    });
}

template <class Doc>
Result<Doc> parse_document(std::string_view text) {
    return read_json_text<Doc>(text, [](JsonReader& r, Doc& out) { return JsonCodec<Doc>::read(r, out); });
}

bool has_band_map(std::span<const AxisId> axes) {
    return std::any_of(axes.begin(), axes.end(), [](const AxisId& a) { return a.band_of.has_value(); });
}

Status no_migration_error(std::uint32_t from, std::uint32_t to) {
    return err_serialization("no migration path registered from schema_version {} to {}; {}", from, to, kVersionHint);
}

Status disagreement_error(std::uint32_t envelope, std::uint32_t model) {
    return err_serialization("envelope schema_version {} disagrees with model schema_version {}", envelope, model);
}

// Version checks and the 1 -> 2 migration of a tree-model document read from
// JSON; the envelope checks of validate_doc follow.
Status migrate_model_doc(ModelDoc& doc) {
    const std::uint32_t e = doc.schema_version;
    const std::uint32_t m = doc.model.schema_version;
    if (e > kMaxSchemaVersion)
        return err_serialization("unsupported schema_version {} (this build supports exactly {}); {}", e,
                                 kMaxSchemaVersion, kVersionHint);
    const std::uint32_t required = doc.model.required_schema_version();
    // A stamp at or above the need passes unchanged, and m is not compared with e on this path.
    if (e >= required) return {};
    if (m != e) return disagreement_error(e, m);
    // Version 1 could still reach 2, so the error names 2 as the place where the path ends: 1 with
    // trees needing 3 reports a gap from 2 to 3.
    if (required >= 3) return no_migration_error(e == kLegacySchemaVersion ? kMinSchemaVersion : e, required);
    // Here required is at most 2 and e lies below it, so e is 0 or 1, and 0 has no migration.
    if (e != kLegacySchemaVersion) return no_migration_error(e, required);
    // Both stamps move together so that envelope and model still agree.
    doc.schema_version = doc.model.schema_version = kMinSchemaVersion;
    return {};
}

}  // namespace

#define QUORVEL_DOC_CODEC(T, DESC)                                                    \
    bool JsonCodec<T>::read(JsonReader& r, T& v) { return read_record(r, v, DESC); } \
    void JsonCodec<T>::write(JsonWriter& w, const T& v) { write_record(w, v, DESC); }
QUORVEL_DOC_CODEC(ModelDoc, kModelDoc)
QUORVEL_DOC_CODEC(MultiClassDoc, kMultiClassDoc)
QUORVEL_DOC_CODEC(TablesDoc, kTablesDoc)
QUORVEL_DOC_CODEC(MultiClassTablesDoc, kMultiClassTablesDoc)
#undef QUORVEL_DOC_CODEC

// ---------------------------------------------------------------------------
// Tree model.

Result<std::string> encode_model_json(const Model& model) {
    QM_TRY_ASSIGN(ModelDoc doc, make_model_doc(model));
    return encode_doc_json(doc);
}

// Writes the document with the versions it already carries; nothing is migrated or validated here.
Result<std::string> encode_doc_json(const ModelDoc& doc) { return write_document(doc); }

Result<ModelDoc> decode_doc_json(std::string_view text) {
    QM_TRY_ASSIGN(ModelDoc doc, parse_document<ModelDoc>(text));
    QM_TRY(migrate_model_doc(doc));
    QM_TRY(validate_doc(doc));
    return doc;
}

// ---------------------------------------------------------------------------
// Multiclass tree model.

Result<std::string> encode_multiclass_json(const MultiClassModel& model) {
    QM_TRY_ASSIGN(MultiClassDoc doc, make_multiclass_doc(model));
    return write_document(doc);
}

Result<MultiClassModel> decode_multiclass_json(std::string_view text) {
    QM_TRY_ASSIGN(MultiClassDoc doc, parse_document<MultiClassDoc>(text));
    QM_TRY(validate_multiclass_doc(doc));
    // A member of a local is not moved implicitly, so without std::move the whole model would be
    // copied.
    return std::move(doc.model);
}

// ---------------------------------------------------------------------------
// Tables-only model.

std::uint32_t json_tables_version(const TableModel& model) {
    // One band map on any axis, in a plain or a factored table, settles the answer, so the bank's
    // content is only examined when none is found.
    for (const EffectTable& t : model.bank.tables)
        if (has_band_map(t.axes)) return kTablesSchemaVersion;
    for (const FactoredEffect& f : model.bank.factored)
        if (has_band_map(f.axes)) return kTablesSchemaVersion;
    return content_tables_version(model.bank);
}

Status migrate_json_table_model(TableModel& model) {
    // The range check has to read the old stamp before the next line overwrites it.
    QM_TRY(check_schema_range("tables JSON model", model.schema_version, json_tables_version(model)));
    model.schema_version = kTablesSchemaVersion;
    return {};
}

Result<std::string> encode_tables_json(const TableModel& model) {
    QM_TRY_ASSIGN(TablesDoc doc, make_tables_doc(model));
    return write_document(doc);
}

Result<TableModel> decode_tables_json(std::string_view text) {
    QM_TRY_ASSIGN(TablesDoc doc, parse_document<TablesDoc>(text));
    // The envelope's stamp is checked here and the model's own stamp in the migration, both
    // against the same content. Two stamps of 5 over content needing 4 pass, and both leave as 7.
    QM_TRY(check_schema_range("tables JSON", doc.schema_version, json_tables_version(doc.model)));
    QM_TRY(migrate_json_table_model(doc.model));
    doc.schema_version = kTablesSchemaVersion;
    QM_TRY(validate_tables_doc(doc));
    return std::move(doc.model);
}

// ---------------------------------------------------------------------------
// Multiclass tables-only model.

Result<std::string> encode_multiclass_tables_json(const MultiClassTableModel& model) {
    QM_TRY_ASSIGN(MultiClassTablesDoc doc, make_multiclass_tables_doc(model));
    return write_document(doc);
}

Result<MultiClassTableModel> decode_multiclass_tables_json(std::string_view text) {
    QM_TRY_ASSIGN(MultiClassTablesDoc doc, parse_document<MultiClassTablesDoc>(text));
    std::uint32_t required = kMinSchemaVersion;
    // The shared stamps must cover the most demanding class: classes needing 2, 7 and 3 make it 7,
    // so an envelope stamped 6 is refused. With no classes the minimum stands.
    for (const TableModel& c : doc.model.classes) required = std::max(required, json_tables_version(c));
    QM_TRY(check_schema_range("multiclass tables JSON", doc.schema_version, required));
    QM_TRY(check_schema_range("multiclass tables JSON model", doc.model.schema_version, required));
    // Any migrated class raises this to the tables version; an empty class list leaves it at the
    // minimum, and that is what validation then sees.
    std::uint32_t stamped = kMinSchemaVersion;
    for (TableModel& c : doc.model.classes) {
        QM_TRY(migrate_json_table_model(c));
        stamped = std::max(stamped, c.schema_version);
    }
    doc.schema_version = doc.model.schema_version = stamped;
    QM_TRY(validate_multiclass_tables_doc(doc));
    return std::move(doc.model);
}

}  // namespace quorvel

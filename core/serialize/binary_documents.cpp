#include "binary_documents.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "../util/alloc.hpp"
#include "records_binary.hpp"

namespace quorvel {

QmError serialization_error(const BinError& e) { return QmError::serialization(e.describe()); }

namespace {

constexpr std::size_t kMagicLen = 4;

// Runs `write(ByteWriter&)` into a fresh buffer that starts with `magic`
// (may be empty). The writers never fail; running out of memory does.
template <class F>
Result<Bytes> write_document(std::string_view magic, F&& write) {
    return catch_allocation("document buffer", [&]() -> Result<Bytes> {
        Bytes out(magic.begin(), magic.end());
        ByteWriter w(out);
        write(w);
        return out;
    });
}

// The body after a 4-byte magic, or the missing-magic failure.
Result<ByteSpan> body_after_magic(ByteSpan bytes, const char (&magic)[4], std::string_view what) {
    if (bytes.size() < kMagicLen || std::memcmp(bytes.data(), magic, kMagicLen) != 0)
        return err_serialization("not a quorvel {} model (missing magic prefix)", what);
    return bytes.subspan(kMagicLen);
}

// Reads one envelope record from `body` under the limit its length allows,
// then refuses leftover bytes: "trailing bytes after {Doc}: decoded {}, {noun} {}".
template <class Doc, class F>
Result<Doc> read_document(ByteSpan body, F&& read, std::string_view doc_name, std::string_view noun) {
    return catch_allocation("decoded document", [&]() -> Result<Doc> {
        ByteReader r(body, decode_limit(body.size()));
        BinResult<Doc> doc = read(r);
        if (!doc) return fail(serialization_error(doc.error()));
        if (r.consumed() != body.size())
            return err_serialization("trailing bytes after {}: decoded {}, {} {}", doc_name, r.consumed(), noun,
                                     body.size());
        return std::move(*doc);
    });
}

// kind, format_version, schema_version: the head every kinded envelope shares.
template <class Doc>
BinStatus read_kinded_head(ByteReader& r, Doc& doc) {
    QB_TRY_ASSIGN(doc.kind, r.str());
    QB_TRY_ASSIGN(doc.format_version, r.u32());
    QB_TRY_ASSIGN(doc.schema_version, r.u32());
    return {};
}

template <class Doc>
void write_kinded_head(ByteWriter& w, const Doc& doc) {
    w.str(doc.kind);
    w.varint(doc.format_version);
    w.varint(doc.schema_version);
}

// The tables documents write the caller's (validated) model straight after
// the envelope head: wrapping never changes a table model, so the copy an
// envelope would hold is skipped.
template <class M, class F>
Result<Bytes> encode_kinded(std::string_view magic, std::string_view kind, std::uint32_t schema_version,
                            const M& model, F&& write_record) {
    QM_TRY(model.validate());
    return write_document(magic, [&](ByteWriter& w) {
        w.str(kind);
        w.varint(kFormatVersion);
        w.varint(schema_version);
        write_record(w, model);
    });
}

BinResult<ModelDoc> read_model_doc(ByteReader& r) {
    ModelDoc doc;
    QB_TRY_ASSIGN(doc.format_version, r.u32());
    QB_TRY_ASSIGN(doc.schema_version, r.u32());
    QB_TRY_ASSIGN(doc.model, read_model(r));
    return doc;
}

BinResult<MultiClassDoc> read_multiclass_doc(ByteReader& r) {
    MultiClassDoc doc;
    QB_TRY(read_kinded_head(r, doc));
    QB_TRY_ASSIGN(doc.model, read_multiclass_model(r));
    return doc;
}

BinResult<TablesDoc> read_tables_doc(ByteReader& r) {
    TablesDoc doc;
    QB_TRY(read_kinded_head(r, doc));
    QB_TRY_ASSIGN(doc.model, read_table_model(r));
    return doc;
}

BinResult<MultiClassTablesDoc> read_multiclass_tables_doc(ByteReader& r) {
    MultiClassTablesDoc doc;
    QB_TRY(read_kinded_head(r, doc));
    QB_TRY_ASSIGN(doc.model, read_multiclass_table_model(r));
    return doc;
}

std::string_view magic_text(const char (&magic)[4]) { return {magic, kMagicLen}; }

}  // namespace

// ---------------------------------------------------------------------------
// Tree model

Result<Bytes> encode_doc(const ModelDoc& doc) {
    return write_document({}, [&](ByteWriter& w) {
        w.varint(doc.format_version);
        w.varint(doc.schema_version);
        write_model(w, doc.model);
    });
}

Result<Bytes> encode_model(const Model& model) {
    QM_TRY_ASSIGN(ModelDoc doc, make_model_doc(model));
    return encode_doc(doc);
}

Result<ModelDoc> decode_doc(ByteSpan bytes) {
    QM_TRY_ASSIGN(ModelDoc doc, read_document<ModelDoc>(bytes, read_model_doc, "ModelDoc", "input"));
    QM_TRY(validate_doc(doc));
    return doc;
}

// ---------------------------------------------------------------------------
// Multiclass tree model

Result<Bytes> encode_multiclass(const MultiClassModel& model) {
    QM_TRY_ASSIGN(MultiClassDoc doc, make_multiclass_doc(model));
    return write_document(magic_text(kMulticlassMagic), [&](ByteWriter& w) {
        write_kinded_head(w, doc);
        write_multiclass_model(w, doc.model);
    });
}

Result<MultiClassModel> decode_multiclass(ByteSpan bytes) {
    QM_TRY_ASSIGN(ByteSpan body, body_after_magic(bytes, kMulticlassMagic, "multiclass"));
    QM_TRY_ASSIGN(MultiClassDoc doc,
                  read_document<MultiClassDoc>(body, read_multiclass_doc, "MultiClassDoc", "body"));
    QM_TRY(validate_multiclass_doc(doc));
    return std::move(doc.model);
}

// ---------------------------------------------------------------------------
// Tables-only model

Result<Bytes> encode_tables(const TableModel& model) {
    return encode_kinded(magic_text(kTablesMagic), kTablesKind, kTablesSchemaVersion, model, write_table_model);
}

Result<TableModel> decode_tables(ByteSpan bytes) {
    QM_TRY_ASSIGN(ByteSpan body, body_after_magic(bytes, kTablesMagic, "tables-only"));
    QM_TRY_ASSIGN(TablesDoc doc, read_document<TablesDoc>(body, read_tables_doc, "TablesDoc", "body"));
    QM_TRY(validate_tables_doc(doc));
    return std::move(doc.model);
}

// ---------------------------------------------------------------------------
// Multiclass tables-only model

Result<Bytes> encode_multiclass_tables(const MultiClassTableModel& model) {
    return encode_kinded(magic_text(kMulticlassTablesMagic), kMulticlassTablesKind,
                         multiclass_tables_doc_version(model), model, write_multiclass_table_model);
}

Result<MultiClassTableModel> decode_multiclass_tables(ByteSpan bytes) {
    QM_TRY_ASSIGN(ByteSpan body, body_after_magic(bytes, kMulticlassTablesMagic, "multiclass-tables"));
    QM_TRY_ASSIGN(MultiClassTablesDoc doc,
                  read_document<MultiClassTablesDoc>(body, read_multiclass_tables_doc, "MultiClassTablesDoc", "body"));
    QM_TRY(validate_multiclass_tables_doc(doc));
    return std::move(doc.model);
}

}  // namespace quorvel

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
// (may be empty): once to count the bytes, once to fill a buffer of exactly
// that size. The writers never fail; running out of memory does.
template <class F>
Result<Bytes> write_document(std::string_view magic, F&& write) {
    ByteWriter counter = ByteWriter::counting();
    write(counter);
    Bytes out;
    QM_TRY(try_reserve(out, magic.size() + counter.counted(), "document buffer"));
    return catch_allocation("document buffer", [&]() -> Result<Bytes> {
        out.insert(out.end(), magic.begin(), magic.end());
        ByteWriter w(out);
        write(w);
        return std::move(out);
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

// An envelope with a kind: the head, then the model record.
template <class Doc, class ReadModel>
BinResult<Doc> read_kinded_doc(ByteReader& r, ReadModel&& read_model_record) {
    Doc doc;
    QB_TRY(read_kinded_head(r, doc));
    QB_TRY_ASSIGN(doc.model, read_model_record(r));
    return doc;
}

std::string_view magic_text(const char (&magic)[4]) { return {magic, kMagicLen}; }

// The decoders of the three documents with a magic: the magic, the envelope
// record read from the body, the envelope checks; the model is returned.
template <class Doc, class ReadModel, class Validate>
auto decode_kinded(ByteSpan bytes, const char (&magic)[4], std::string_view what, std::string_view doc_name,
                   ReadModel&& read_model_record, Validate&& validate) -> Result<decltype(Doc{}.model)> {
    QM_TRY_ASSIGN(ByteSpan body, body_after_magic(bytes, magic, what));
    QM_TRY_ASSIGN(Doc doc, read_document<Doc>(
                               body, [&](ByteReader& r) { return read_kinded_doc<Doc>(r, read_model_record); },
                               doc_name, "body"));
    QM_TRY(validate(doc));
    return std::move(doc.model);
}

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
    return decode_kinded<MultiClassDoc>(bytes, kMulticlassMagic, "multiclass", "MultiClassDoc", read_multiclass_model,
                                        validate_multiclass_doc);
}

// ---------------------------------------------------------------------------
// Tables-only model

Result<Bytes> encode_tables(const TableModel& model) {
    return encode_kinded(magic_text(kTablesMagic), kTablesKind, kTablesSchemaVersion, model, write_table_model);
}

Result<TableModel> decode_tables(ByteSpan bytes) {
    return decode_kinded<TablesDoc>(bytes, kTablesMagic, "tables-only", "TablesDoc", read_table_model,
                                    validate_tables_doc);
}

// ---------------------------------------------------------------------------
// Multiclass tables-only model

Result<Bytes> encode_multiclass_tables(const MultiClassTableModel& model) {
    return encode_kinded(magic_text(kMulticlassTablesMagic), kMulticlassTablesKind,
                         multiclass_tables_doc_version(model), model, write_multiclass_table_model);
}

Result<MultiClassTableModel> decode_multiclass_tables(ByteSpan bytes) {
    return decode_kinded<MultiClassTablesDoc>(bytes, kMulticlassTablesMagic, "multiclass-tables",
                                              "MultiClassTablesDoc", read_multiclass_table_model,
                                              validate_multiclass_tables_doc);
}

}  // namespace quorvel

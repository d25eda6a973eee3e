// The document members the model classes share: a written document handed
// to Python as bytes or str, and a read one wrapped as a new object. The
// engine's encoders validate before writing and its decoders after reading;
// their failures are raised through the one error mapping.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/serialize/binary_documents.hpp"
#include "core/serialize/document_kind.hpp"
#include "python/support/args.hpp"
#include "python/support/errors.hpp"
#include "python/support/results.hpp"

namespace qpy {

struct BytesDocArgs {
    BytesArg bytes;
};
struct JsonDocArgs {
    std::string s;
};

constexpr auto from_bytes_table(const char* doc) {
    return table<BytesDocArgs>("from_bytes", Kind::Static, doc, arg<&BytesDocArgs::bytes>("bytes"));
}
constexpr auto from_json_table(const char* doc) {
    return table<JsonDocArgs>("from_json", Kind::Static, doc, arg<&JsonDocArgs::s>("s"));
}

// A new bytes object holding the document, or the error raised.
inline PyObject* document_bytes(quorvel::Result<quorvel::Bytes> bytes) {
    if (!bytes) return py_err(std::move(bytes).error());
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()), static_cast<Py_ssize_t>(bytes->size()));
}

// A new str holding the document, or the error raised.
inline PyObject* document_text(quorvel::Result<std::string> text) {
    if (!text) return py_err(std::move(text).error());
    return str_obj(*text);
}

// The class whose from_bytes and from_json load each document kind.
constexpr const char* loading_class(quorvel::DocumentKind kind) {
    switch (kind) {
        case quorvel::DocumentKind::Tree: return "_Model";
        case quorvel::DocumentKind::Multiclass: return "_MultiClassModel";
        case quorvel::DocumentKind::Tables: return "_TableModel";
        case quorvel::DocumentKind::MulticlassTables: return "_MultiClassTableModel";
    }
    return "";
}

// A document of another kind than `own` is refused by naming what it is and
// the member that loads it; a document of no known kind is left to the
// decoder, whose texts describe a damaged document.
inline quorvel::Status refuse_other_kind(quorvel::DocumentKind own, std::optional<quorvel::DocumentKind> found,
                                         const char* member) {
    if (!found || *found == own) return {};
    return quorvel::err_serialization("this is a {} document, not a {} document; load it with {}.{}",
                                      quorvel::document_kind_name(*found), quorvel::document_kind_name(own),
                                      loading_class(*found), member);
}

// The magic or the first two bytes tell a binary document's kind, so it is
// checked before the decoder reads anything.
template <quorvel::DocumentKind Own, auto Decode>
auto decode_bytes_of_kind(quorvel::ByteSpan bytes) -> decltype(Decode(bytes)) {
    QM_TRY(refuse_other_kind(Own, quorvel::binary_document_kind(bytes), "from_bytes"));
    return Decode(bytes);
}

// A JSON text's kind may take a pass over the whole text (a tree model's
// envelope has no tag), so it is asked only of a text that failed to load:
// a document of another kind never loads as this one, and a text that
// loads is not read twice.
template <quorvel::DocumentKind Own, auto Decode>
auto decode_json_of_kind(std::string_view text) -> decltype(Decode(text)) {
    auto model = Decode(text);
    if (!model) QM_TRY(refuse_other_kind(Own, quorvel::json_document_kind(text), "from_json"));
    return model;
}

// Parses the one argument of `tbl` (bytes or str), decodes it with `decode`
// and wraps the model with `wrap`.
template <class S, std::size_t N, class Decode, class Wrap>
PyObject* load_document(const Table<S, N>& tbl, PyObject* args, PyObject* kwargs, Decode&& decode, Wrap&& wrap) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        S a;
        if (!parse(tbl, args, kwargs, a)) return nullptr;
        auto model = decode(a);
        if (!model) return py_err(std::move(model).error());
        return wrap(std::move(*model));
    });
}

}  // namespace qpy

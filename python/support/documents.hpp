// The document members the model classes share: a written document handed
// to Python as bytes or str, and a read one wrapped as a new object. The
// engine's encoders validate before writing and its decoders after reading;
// their failures are raised through the one error mapping.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "core/serialize/binary_documents.hpp"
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

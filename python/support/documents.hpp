// The document members every model class shares: `to_bytes` and `to_json`
// return what the class's encoder wrote, and the static loaders
// `from_bytes(bytes)` and `from_json(s)` wrap what its decoder read in a
// new object of the class.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "args.hpp"
#include "core/error.hpp"
#include "errors.hpp"
#include "results.hpp"

namespace qpy {

struct FromBytesArgs {
    BytesArg bytes;
};
struct FromJsonArgs {
    std::string s;
};

// The argument tables of the two loaders, with the class's own doc text.
constexpr auto from_bytes_table(const char* doc) {
    return table<FromBytesArgs>("from_bytes", Kind::Static, doc, arg<&FromBytesArgs::bytes>("bytes"));
}
constexpr auto from_json_table(const char* doc) {
    return table<FromJsonArgs>("from_json", Kind::Static, doc, arg<&FromJsonArgs::s>("s"));
}

// The encoder's outcome as bytes or str, or its error raised.
inline PyObject* bytes_result(quorvel::Result<std::vector<std::uint8_t>> bytes) {
    if (!bytes) return py_err(std::move(bytes).error());
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()),
                                     static_cast<Py_ssize_t>(bytes->size()));
}
inline PyObject* text_result(quorvel::Result<std::string> text) {
    if (!text) return py_err(std::move(text).error());
    return str_obj(*text);
}

// A loader: parses its one argument with `tbl`, decodes it with `decode`
// (FromBytesArgs or FromJsonArgs -> Result) and wraps the model with `wrap`.
template <class A, std::size_t N, class Decode, class Wrap>
PyObject* load_document(const Table<A, N>& tbl, PyObject* args, PyObject* kwargs, Decode&& decode, Wrap&& wrap) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        A a;
        if (!parse(tbl, args, kwargs, a)) return nullptr;
        auto model = decode(a);
        if (!model) return py_err(std::move(model).error());
        return wrap(std::move(*model));
    });
}

}  // namespace qpy

// Python results built from engine values: NumPy arrays that take over a
// vector's memory (no copy), the `out=` delivery of one-dimensional
// predictions, and the small lists and tuples several classes return.
// Everything here runs with the interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/loss/loss.hpp"
#include "python/support/arrays.hpp"

namespace qpy {

// A new C-order array of `shape` whose storage is `values` (moved in, never
// copied). The shape's product must equal the vector's length; an empty
// vector gives a zero-filled array of that shape.
PyObject* owned_array(std::vector<float>&& values, std::initializer_list<npy_intp> shape);
PyObject* owned_array(std::vector<double>&& values, std::initializer_list<npy_intp> shape);
PyObject* owned_array(std::vector<std::uint32_t>&& values, std::initializer_list<npy_intp> shape);
PyObject* owned_array(std::vector<std::uint64_t>&& values, std::initializer_list<npy_intp> shape);

// The scores as a new 1-D array, or copied into `out`, which is returned.
PyObject* write_or_return_array1(std::vector<float>&& values, const std::optional<WriteArray<float, 1>>& out);

// A new C-order array (rows, width of the first row) holding a copy of
// `rows`; (0, 0) without rows. A row of another width raises InternalError
// "could not allocate {what} array: invalid length: {}, but expected {}".
PyObject* rows_array(const std::vector<std::vector<double>>& rows, const char* what);
PyObject* rows_array(const std::vector<std::vector<bool>>& rows, const char* what);

// The class probabilities [1 - p, p] of every row of a logit-link model,
// float32 (n, 2); nullptr with the error set.
PyObject* binary_proba_array(const std::vector<float>& p);

// False with the TypeError of `predict_proba` set unless `link` is the logit.
bool logit_link_or_raise(quorvel::Link link);

// A dict filled key by key: `put` steals the value (nullptr passes the
// error on) and is false once a value or the dict could not be made.
class DictBuilder {
public:
    DictBuilder();
    ~DictBuilder();
    DictBuilder(const DictBuilder&) = delete;
    DictBuilder& operator=(const DictBuilder&) = delete;
    explicit operator bool() const { return dict_ != nullptr; }
    bool put(const char* key, PyObject* value);
    // The dict (a new reference); the builder is left empty.
    PyObject* release();

private:
    PyObject* dict_;
};

// A new list of item(v[i]) for every element; each item a new reference or
// nullptr with the Python error set.
template <class T, class F>
PyObject* py_list(const std::vector<T>& v, F&& item) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < v.size(); ++i) {
        PyObject* x = item(v[i]);
        if (!x) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), x);
    }
    return list;
}

PyObject* str_obj(const std::string& s);
PyObject* str_list(const std::vector<std::string>& v);
PyObject* u32_list(const std::vector<std::uint32_t>& v);
// A list of lists of ints, one per id set.
PyObject* sets_list(const std::vector<std::vector<std::uint32_t>>& sets);
// [(raw id, [labels])] in ascending raw id.
PyObject* labels_by_raw(const std::map<std::uint32_t, std::vector<std::string>>& m);

}  // namespace qpy

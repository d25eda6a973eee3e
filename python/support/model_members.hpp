// The members every model class shares, written once over the class's own
// record accessor `Of` (PyObject* -> const record&): the document members,
// the schema getters, the label members and the creation of the class
// object. A K-class record (one with `classes`) reads its axes from its
// first class and its labels from all of its classes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/cat/encoder.hpp"
#include "python/support/classes.hpp"
#include "python/support/documents.hpp"
#include "python/support/errors.hpp"
#include "python/support/results.hpp"

namespace qpy {

// ---------------------------------------------------------------------------
// Documents: `to_bytes` and `to_json` write the record with `Encode`;
// `from_bytes` and `from_json` parse `Tbl`, decode with `Decode` and wrap
// the model with `Wrap`.

template <auto Of, auto Encode>
PyObject* to_bytes_member(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&] { return document_bytes(Encode(Of(self))); });
}
template <auto Of, auto Encode>
PyObject* to_json_member(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&] { return document_text(Encode(Of(self))); });
}
// `Own` is the document kind the class loads; a document of another kind is
// refused with the name of the class that loads it.
template <const auto& Tbl, quorvel::DocumentKind Own, auto Decode, auto Wrap>
PyObject* from_bytes_member(PyObject*, PyObject* args, PyObject* kwargs) {
    return load_document(
        Tbl, args, kwargs, [](const BytesDocArgs& a) { return decode_bytes_of_kind<Own, Decode>(a.bytes.view()); },
        Wrap);
}
template <const auto& Tbl, quorvel::DocumentKind Own, auto Decode, auto Wrap>
PyObject* from_json_member(PyObject*, PyObject* args, PyObject* kwargs) {
    return load_document(
        Tbl, args, kwargs, [](const JsonDocArgs& a) { return decode_json_of_kind<Own, Decode>(a.s); }, Wrap);
}

// Their method table entries; the readers' docstrings are their tables'.
template <auto Of, auto Encode>
PyMethodDef to_bytes_def(const char* doc) {
    return {"to_bytes", to_bytes_member<Of, Encode>, METH_NOARGS, doc};
}
template <auto Of, auto Encode>
PyMethodDef to_json_def(const char* doc) {
    return {"to_json", to_json_member<Of, Encode>, METH_NOARGS, doc};
}
template <const auto& Tbl, quorvel::DocumentKind Own, auto Decode, auto Wrap>
PyMethodDef from_bytes_def() {
    return {"from_bytes", kw(from_bytes_member<Tbl, Own, Decode, Wrap>), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
            docstring(Tbl)};
}
template <const auto& Tbl, quorvel::DocumentKind Own, auto Decode, auto Wrap>
PyMethodDef from_json_def() {
    return {"from_json", kw(from_json_member<Tbl, Own, Decode, Wrap>), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
            docstring(Tbl)};
}

// ---------------------------------------------------------------------------
// Schema getters.

// The record whose grids and schema name the model axes: the model itself,
// or the first class of a K-class model (nullptr when it has none).
template <class M>
const auto* axes_record(const M& m) {
    if constexpr (requires { m.classes; }) {
        return m.classes.empty() ? nullptr : &m.classes.front();
    } else {
        return &m;
    }
}

template <auto Of>
PyObject* n_features_getter(PyObject* self, void*) {
    return guarded<PyObject*>(nullptr, [&] {
        const auto* r = axes_record(Of(self));
        return PyLong_FromSize_t(r ? r->grids.size() : 0);
    });
}
template <auto Of>
PyObject* feature_names_getter(PyObject* self, void*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const auto* r = axes_record(Of(self));
        if (!r) return PyList_New(0);
        return str_list(r->schema.feature_names);
    });
}
// A K-class model's labels are its classes' names; a single model's are
// its schema's, or None.
template <auto Of>
PyObject* class_labels_getter(PyObject* self, void*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const auto& m = Of(self);
        if constexpr (requires { m.classes; }) {
            return str_list(m.class_labels);
        } else {
            if (!m.schema.class_labels) Py_RETURN_NONE;
            return str_list(*m.schema.class_labels);
        }
    });
}
template <auto Of>
PyObject* n_classes_getter(PyObject* self, void*) {
    return guarded<PyObject*>(nullptr, [&] { return PyLong_FromSize_t(Of(self).classes.size()); });
}

// ---------------------------------------------------------------------------
// Labels of the native categorical features, by raw feature id.

using LabelsByRaw = std::map<std::uint32_t, std::vector<std::string>>;

// Every training label of each raw feature; over K classes each label once,
// in first-seen order over the classes.
template <class M>
LabelsByRaw known_labels_of(const M& m) {
    if constexpr (requires { m.classes; }) {
        LabelsByRaw merged;
        for (const auto& cls : m.classes) {
            for (auto& [raw, labels] : quorvel::CatEncoderStore::known_labels(cls.schema.cat_encoders)) {
                std::vector<std::string>& into = merged[raw];
                for (std::string& label : labels)
                    if (std::find(into.begin(), into.end(), label) == into.end()) into.push_back(std::move(label));
            }
        }
        return merged;
    } else {
        return quorvel::CatEncoderStore::known_labels(m.schema.cat_encoders);
    }
}

// The members each raw feature pooled into its rare level; over K classes,
// those of the first class that pooled it.
template <class M>
LabelsByRaw rare_members_of(const M& m) {
    if constexpr (requires { m.classes; }) {
        LabelsByRaw first;
        for (const auto& cls : m.classes)
            for (auto& [raw, members] : quorvel::CatEncoderStore::rare_members(cls.schema.cat_encoders))
                first.try_emplace(raw, std::move(members));
        return first;
    } else {
        return quorvel::CatEncoderStore::rare_members(m.schema.cat_encoders);
    }
}

template <auto Of>
PyObject* categorical_labels_member(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&] { return labels_by_raw(known_labels_of(Of(self))); });
}
template <auto Of>
PyObject* rare_labels_member(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&] { return labels_by_raw(rare_members_of(Of(self))); });
}

// The label members' docstrings of a single-output class.
inline constexpr const char* kCategoricalLabelsDoc =
    "categorical_labels($self)\n--\n\nEvery training label of each native categorical feature, as a list of "
    "(raw feature id, labels) in ascending raw id.";
inline constexpr const char* kRareLabelsDoc =
    "rare_labels($self)\n--\n\nThe labels each native categorical feature pooled into its rare level, as a "
    "list of (raw feature id, labels) in ascending raw id.";

// ---------------------------------------------------------------------------
// The class object.

// The class `name` over records `Rec`, created on first use and kept in
// `cache` for the process; nullptr with the error set on failure. The
// method and getter tables must live as long as the process.
template <class Rec>
PyObject* record_type(PyObject*& cache, const char* name, PyMethodDef* methods, PyGetSetDef* getset,
                      const char* doc) {
    if (cache) return cache;
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_record<Rec>)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getset},
        {Py_tp_doc, const_cast<char*>(doc)},
        {0, nullptr},
    };
    cache = create_record_class<Rec>(name, slots);
    return cache;
}

}  // namespace qpy

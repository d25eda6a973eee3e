// The frame every class of the module shares: an object holding one owned
// native record, created only by the module (no constructor callable from
// Python), not subclassable, with no instance dictionary and no weak
// references; its type object created once and kept for the process.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <utility>

namespace qpy {

// An object whose only field is its record.
template <class Rec>
struct RecordObject {
    PyObject_HEAD
    Rec* rec;  // owned; never null once constructed
};

template <class Rec>
Rec& record_of(PyObject* self) {
    return *reinterpret_cast<RecordObject<Rec>*>(self)->rec;
}

// tp_dealloc of a record object: frees the record, then the object.
template <class Rec>
void dealloc_record(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto* obj = reinterpret_cast<RecordObject<Rec>*>(self);
    delete obj->rec;
    obj->rec = nullptr;
    type->tp_free(self);
    Py_DECREF(type);
}

// Creates the type object of `name` ("_quorvel._X") from its slots, the
// first of which must be its tp_dealloc; nullptr with the error set.
template <class Rec>
PyObject* create_record_class(const char* name, PyType_Slot* slots) {
    static PyType_Spec type_spec;
    type_spec = {name, static_cast<int>(sizeof(RecordObject<Rec>)), 0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    return PyType_FromSpec(&type_spec);
}

// A new object of `type` taking `rec`; nullptr with the error set.
template <class Rec>
PyObject* new_record_object(PyObject* type, std::unique_ptr<Rec> rec) {
    if (!type) return nullptr;
    auto* t = reinterpret_cast<PyTypeObject*>(type);
    PyObject* self = t->tp_alloc(t, 0);
    if (!self) return nullptr;
    reinterpret_cast<RecordObject<Rec>*>(self)->rec = rec.release();
    return self;
}

// The native record of a model class: a shared, read-only handle to the
// engine model (no member changes it) and, for a class that serves from a
// cache, a shared handle to that cache.
template <class M, class Cache = void>
struct ModelRecord {
    using Model = M;
    std::shared_ptr<const M> model;
    std::shared_ptr<Cache> serve;
};
template <class M>
struct ModelRecord<M, void> {
    using Model = M;
    std::shared_ptr<const M> model;
};

// A new object of `type` holding the only handle to `model` (and a new,
// empty cache); nullptr with the error set.
template <class Rec>
PyObject* wrap_record(PyObject* type, typename Rec::Model&& model) {
    auto rec = std::make_unique<Rec>();
    rec->model = std::make_shared<const typename Rec::Model>(std::move(model));
    if constexpr (requires { rec->serve; }) rec->serve = std::make_shared<typename decltype(rec->serve)::element_type>();
    return new_record_object(type, std::move(rec));
}

// A METH_VARARGS | METH_KEYWORDS function as the PyCFunction a method
// table entry holds (the cast Python's calling convention expects).
inline PyCFunction kw(PyObject* (*f)(PyObject*, PyObject*, PyObject*)) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace qpy

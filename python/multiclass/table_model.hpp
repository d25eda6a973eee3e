// `_MultiClassTableModel`: the Python class of a K-class tables-only model,
// one table model per class logit, combined by softmax. Holds a shared,
// read-only handle to the engine model and a shared handle to its serving
// cache; every object made by a load or a transform gets a new, empty cache.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "core/data/bin.hpp"
#include "core/error.hpp"
#include "core/tables/multiclass_table_model.hpp"
#include "python/support/classes.hpp"
#include "python/support/table_serve.hpp"

namespace qpy {

// The engine names every file of the multiclass family works in.
using quorvel::BinnedMatrix;
using quorvel::MultiClassTableModel;
using quorvel::Result;
using quorvel::TableModel;

// The native record behind `_MultiClassTableModel`.
using PyMultiClassTableModel = ModelRecord<quorvel::MultiClassTableModel, MultiClassTableServeCell>;

// The engine model of a `_MultiClassTableModel` object.
inline const quorvel::MultiClassTableModel& multiclass_table_model_of(PyObject* self) {
    return *record_of<PyMultiClassTableModel>(self).model;
}

// The class object, created once per process on first use; nullptr with the
// Python error set on failure.
PyObject* multiclass_table_model_type();

// A new `_MultiClassTableModel` holding the only handle to `model` and an
// empty cache; nullptr with the Python error set on failure.
PyObject* wrap_multiclass_table_model(quorvel::MultiClassTableModel&& model);

// `tables` (multiclass_table_model_tables.cpp): the keyword method and its
// docstring.
PyObject* mctm_tables(PyObject* self, PyObject* args, PyObject* kwargs);
const char* mctm_tables_doc();

}  // namespace qpy

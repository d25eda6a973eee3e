// `_TableModel`: the Python class of a tables-only model. Holds a shared,
// read-only handle to the engine model and a shared handle to its serving
// cache; every object made by a load or a transform gets a new, empty cache.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <string>
#include <vector>

#include "core/tables/table_model.hpp"
#include "python/support/classes.hpp"
#include "python/support/table_serve.hpp"

namespace qpy {

// The native record behind `_TableModel`.
using PyTableModel = ModelRecord<quorvel::TableModel, TableServeCell>;

// The engine model of a `_TableModel` object.
inline const quorvel::TableModel& table_model_of(PyObject* self) { return *record_of<PyTableModel>(self).model; }

// The class object, created once per process on first use; nullptr with the
// Python error set on failure.
PyObject* table_model_type();

// The display name of every raw feature (the schema name of its first model
// axis), in raw-feature order.
quorvel::Result<std::vector<std::string>> table_raw_feature_names(const quorvel::TableModel& model);

// The merged grid of every raw feature as compact JSON: one object per raw
// feature (raw, name, borders, cells, levels, default_cell).
quorvel::Result<std::string> table_merged_axes_json(const quorvel::TableModel& model);

// A new `_TableModel` holding the only handle to `model` and an empty cache;
// nullptr with the Python error set on failure.
PyObject* wrap_table_model(quorvel::TableModel&& model);

}  // namespace qpy

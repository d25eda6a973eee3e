// `_Model`: the Python class of a fitted single-output tree ensemble. Holds a
// shared, read-only handle to the engine model; no member changes it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "core/model/model.hpp"
#include "support/classes.hpp"

namespace qpy {

// The native record behind `_Model`.
struct PyModel {
    std::shared_ptr<const quorvel::Model> model;
};

using ModelObject = RecordObject<PyModel>;

// The class object, created once per process on first use; nullptr with the
// Python error set on failure.
PyObject* model_type();

// A new `_Model` holding the only reference to `model`; nullptr with the
// Python error set on failure.
PyObject* wrap_model(quorvel::Model&& model);

}  // namespace qpy

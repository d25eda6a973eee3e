// `_MultiClassModel`: the Python class of a fitted softmax (multinomial)
// K-class tree model. Holds a shared, read-only handle to the engine model;
// no member changes it.
//
// The class models share one design (class 0's grids, provenance and
// categorical encoders), so every member that takes rows bins them once,
// with class 0's model (`serve_binned_for_multiclass`), and the bins serve
// every class.
//
// Members kept in files of their own. Each file defines its `ModelMember`
// (name, keyword method, docstring with the text signature); the class's
// method table (multiclass_model.cpp) lists them in their fixed order:
//   multiclass_model_tables.cpp   to_tables, tables
//   multiclass_model_band.cpp     band_tables
//   multiclass_model_keepset.cpp  mc_supports, mc_apply_keepset
//   multiclass_model_prune.cpp    prune_to_tables
// A member not built yet is defined there by `placeholder_member`, which
// keeps its final name and text signature and raises NotImplementedError;
// replacing it is a change to that file alone.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/data/bin.hpp"
#include "core/error.hpp"
#include "core/model/model.hpp"
#include "python/tree_model/model.hpp"
#include "python/support/serve_bin.hpp"
#include "python/support/classes.hpp"

namespace qpy {

// The native record behind `_MultiClassModel`.
using PyMultiClassModel = ModelRecord<quorvel::MultiClassModel>;

inline const quorvel::MultiClassModel& multiclass_model_of(PyObject* self) {
    return *record_of<PyMultiClassModel>(self).model;
}
// A new reference to the model, for a call that releases the interpreter lock.
inline std::shared_ptr<const quorvel::MultiClassModel> multiclass_handle_of(PyObject* self) {
    return record_of<PyMultiClassModel>(self).model;
}

// The rows binned once with class 0's model, for every class. InternalBug
// "multiclass model has no classes" for a model without classes. No Python.
quorvel::Result<quorvel::BinnedMatrix> serve_binned_for_multiclass(const quorvel::MultiClassModel& model,
                                                                   std::span<const std::vector<float>> columns,
                                                                   const std::optional<LabelColumns>& cat_x);

// A member whose body is not built yet: `name` with the docstring `doc`
// (its text signature), raising NotImplementedError when called.
#define QPY_PLACEHOLDER_MEMBER(member_name, doc_text)                                                     \
    ModelMember {                                                                                        \
        member_name,                                                                                     \
            [](PyObject*, PyObject*, PyObject*) -> PyObject* {                                           \
                PyErr_SetString(PyExc_NotImplementedError, member_name " is not available in this build"); \
                return nullptr;                                                                          \
            },                                                                                           \
            [] { return doc_text; }                                                                      \
    }

// In the order of the class's method table.
extern const ModelMember kMcSupportsMember;       // mc_supports
extern const ModelMember kMcToTablesMember;       // to_tables
extern const ModelMember kMcBandTablesMember;     // band_tables
extern const ModelMember kMcApplyKeepsetMember;   // mc_apply_keepset
extern const ModelMember kMcTablesMember;         // tables
extern const ModelMember kMcPruneToTablesMember;  // prune_to_tables

// The class object, created once per process on first use; nullptr with the
// Python error set on failure.
PyObject* multiclass_model_type();

// A new `_MultiClassModel` holding the only reference to `model`; nullptr
// with the Python error set on failure.
PyObject* wrap_multiclass_model(quorvel::MultiClassModel&& model);

}  // namespace qpy

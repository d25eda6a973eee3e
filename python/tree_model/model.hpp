// `_Model`: the Python class of a fitted single-output tree ensemble. Holds a
// shared, read-only handle to the engine model; no member changes it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <optional>
#include <vector>

#include "core/model/model.hpp"
#include "python/support/classes.hpp"

namespace qpy {

// The native record behind `_Model`.
using PyModel = ModelRecord<quorvel::Model>;

inline const quorvel::Model& model_of(PyObject* self) { return *record_of<PyModel>(self).model; }
inline std::shared_ptr<const quorvel::Model> handle_of(PyObject* self) { return record_of<PyModel>(self).model; }

// Members kept in their own files, each a keyword method with its docstring.
struct ModelMember {
    const char* name;
    PyObject* (*fn)(PyObject*, PyObject*, PyObject*);
    const char* (*doc)();
};
// explain, tables, table_supports (model_tables.cpp).
extern const ModelMember kExplainMember, kTablesMember, kTableSupportsMember;
// prune_to_tables, apply_keepset, apply_keepset_budgeted, table_variances
// (model_prune.cpp).
extern const ModelMember kPruneMember, kApplyKeepsetMember, kApplyBudgetedMember, kTableVariancesMember;
// bag_bank_jsons, bag_score_variance, bag_raw_scores, bag_oob_group_raw
// (model_bags.cpp).
extern const ModelMember kBagBankJsonsMember, kBagScoreVarianceMember, kBagRawScoresMember, kBagOobGroupRawMember;

// Members kept in their own files that take no arguments.
struct ModelQuery {
    const char* name;
    PyObject* (*fn)(PyObject*, PyObject*);
    const char* doc;
};
// bag_in_bag_mask, bag_oob_available (model_bags.cpp).
extern const ModelQuery kBagInBagMaskQuery, kBagOobAvailableQuery;

// The class object, created once per process on first use; nullptr with the
// Python error set on failure.
PyObject* model_type();

// Per-bag fit reports as `fit_report` shows them: None without reports, else
// one tuple per bag (trees_kept, rounds_trained, stop text, training and
// evaluation deviance histories).
PyObject* fit_report_list(const std::optional<std::vector<quorvel::BagFitReport>>& reports);

// The docstring of a `fit_report` member that shows fit_report_list: what
// the list holds, then `notes`, the class's own (from the punctuation that
// continues the sentence).
const char* fit_report_doc(const char* notes);

// A new `_Model` holding the only reference to `model`; nullptr with the
// Python error set on failure.
PyObject* wrap_model(quorvel::Model&& model);

}  // namespace qpy

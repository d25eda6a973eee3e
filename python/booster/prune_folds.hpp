// `_Booster.fit_prune_folds` and `_Booster.fit_prune_selection`: one model
// per cross-validation fold, fitted on the other folds' rows and pruned on
// the fold's own rows, all folds in one pool; the selection then aggregates
// the folds' prune reports into one keep-set natively.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "python/booster/booster.hpp"
#include "core/error.hpp"
#include "core/prune/records.hpp"
#include "core/tables/bank.hpp"
#include "python/booster/fit_driver.hpp"

namespace qpy {

// Everything the fold phase reads, owned; nothing in it refers to a Python
// object. `design` is the whole design, which every fold's fit slices.
struct PruneFoldJob {
    FitJob design;
    std::vector<std::int64_t> fold_of;
    std::size_t k_folds = 0;
    quorvel::RefMeasure measure;
    quorvel::PruneConfig config;
    std::uint64_t n_folds = 1;
    bool reanchor = true;
    std::optional<std::vector<std::vector<std::uint32_t>>> candidates;  // fold fidelity
};

// One optional report per fold, in fold order (absent when the fold has no
// held-out or no training rows); fails when no fold produced one.
quorvel::Result<std::vector<std::optional<quorvel::PruneReport>>> fit_prune_reports_owned(PyBooster booster,
                                                                                          PruneFoldJob job);

PyObject* booster_fit_prune_folds(PyObject* self, PyObject* args, PyObject* kwargs);
const char* booster_fit_prune_folds_doc();
PyObject* booster_fit_prune_selection(PyObject* self, PyObject* args, PyObject* kwargs);
const char* booster_fit_prune_selection_doc();

}  // namespace qpy

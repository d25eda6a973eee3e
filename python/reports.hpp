// Module functions of the report kernels: per-cell sums, per-cell weighted
// quantiles and the ranking report, over arrays the caller prepared.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace qpy {

// Adds `_report_cell_sums`, `_report_cell_quantiles` and `_report_ranking`
// to the module; -1 with the Python error set on failure.
int add_report_functions(PyObject* module, int (*add)(PyObject*, const char*, PyObject*));

}  // namespace qpy

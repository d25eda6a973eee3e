// `_TableBank`: the Python class of one purified table bank (intercept,
// effect tables, merged grids, reference measure, factored effects), owned
// by the object and never changed. Read-only: the intercept, the effect
// count, the score of one row given as merged cells, and the Sobol shares.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/tables/bank.hpp"
#include "python/support/classes.hpp"

namespace qpy {

// The native record behind `_TableBank`.
struct PyTableBank {
    quorvel::TableBank bank;
};

using TableBankObject = RecordObject<PyTableBank>;

// The class object, created once per process on first use; nullptr with the
// Python error set on failure.
PyObject* table_bank_type();

// A new `_TableBank` owning `bank`; nullptr with the Python error set.
PyObject* wrap_table_bank(quorvel::TableBank&& bank);

// [([raw ids], share)] of the bank's Sobol shares.
PyObject* sobol_list(const quorvel::TableBank& bank);

}  // namespace qpy

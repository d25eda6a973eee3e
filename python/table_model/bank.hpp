// `_TableBank`: the Python class of one purified table bank (intercept,
// effect tables, merged grids, reference measure, factored effects), owned
// by the object and never changed. Read-only: the intercept, the effect
// count, the score of one row given as merged cells, and the Sobol shares.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "core/tables/bank.hpp"
#include "core/tables/bank_scorer.hpp"
#include "python/support/classes.hpp"
#include "python/support/table_serve.hpp"

namespace qpy {

// The native record behind `_TableBank`.
// `plan` is the bank's scoring plan, built by the first `score_cells`.
struct PyTableBank {
    quorvel::TableBank bank;
    std::shared_ptr<ServeCell<quorvel::BankScorePlan>> plan = std::make_shared<ServeCell<quorvel::BankScorePlan>>();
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

// The graduation members of `_MultiClassTableModel`: the payloads of every
// class bank and the smoothed values written back by the engine's multiclass
// graduation under its no-harm guard.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <vector>

#include "core/graduation/multiclass.hpp"
#include "python/table_model/graduation.hpp"
#include "python/support/serve_bin.hpp"

namespace qpy {

using quorvel::ClassGraduationUpdate;

// The training rows the guard judges on and the design they are binned
// from, owned.
struct MulticlassGraduationData {
    std::vector<std::vector<float>> columns;
    std::optional<LabelColumns> cat_x;
    quorvel::MulticlassGraduationRows rows;
};

// `_MultiClassTableModel.graduation_tables` and `apply_graduation`.
PyObject* mctm_graduation_tables(PyObject* self, PyObject* args, PyObject* kwargs);
const char* mc_graduation_tables_doc();
PyObject* mctm_apply_graduation(PyObject* self, PyObject* args, PyObject* kwargs);
const char* mc_apply_graduation_doc();

}  // namespace qpy

// Test-only module routes, kept out of `__all__`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace qpy {

// Adds `_test_tables` and `_test_serve_tile_rows` to the module; -1 with the Python error set on failure.
int add_test_routes(PyObject* module);

}  // namespace qpy

// Module definition and the single execution step that fills the module.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/booster/booster.hpp"
#include "python/tree_model/model.hpp"
#include "python/multiclass/model.hpp"
#include "python/multiclass/table_model.hpp"
#include "python/reports.hpp"
#include "python/table_model/bank.hpp"
#include "python/table_model/model.hpp"
#include "python/testkit.hpp"
#include "python/support/errors.hpp"
#include "python/support/ref.hpp"

namespace qpy {
namespace {

// Appends `name` to `__all__` (creating the list when absent), then sets the
// attribute. Returns -1 with the Python error set on failure.
int add(PyObject* module, const char* name, PyObject* value) {
    // A null `value` is accepted on purpose: the type getters return one with the Python error
    // already set, so exec_module can pass their result straight in and check only the return of
    // this function.
    if (!value) return -1;
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    if (!dict) return -1;
    PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
    if (!all) {
        Ref fresh = Ref::steal(PyList_New(0));
        if (!fresh) return -1;
        // The dict takes its own reference to the list, so the borrowed `all` stays valid after
        // `fresh` gives up its reference at the end of this block.
        if (PyDict_SetItemString(dict, "__all__", fresh.get()) < 0) return -1;
        all = fresh.get();
    }
    if (!PyList_Check(all)) {
        PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
        return -1;
    }
    Ref pyname = Ref::steal(PyUnicode_FromString(name));
    if (!pyname) return -1;
    // This failure leaves as a C++ exception and not as -1, so `add` has to run inside a guarded
    // body, as it does under exec_module.
    if (PyList_Append(all, pyname.get()) < 0) throw Panic("could not append to __all__");
    // PyModule_AddObjectRef takes a reference of its own and leaves the caller's alone, so
    // borrowed and owned values can both be passed.
    return PyModule_AddObjectRef(module, name, value);
}

// Runs as the Py_mod_exec slot, on a module object that the import system has already created. The
// first step that fails returns -1 and ends the import with that step's Python error.
int exec_module(PyObject* module) {
    return guarded(-1, [&]() -> int {
        if (!PyModule_Check(module)) {
            PyErr_SetString(PyExc_TypeError, "the object given to the execution step cannot be converted to a module");
            return -1;
        }
        if (add(module, "QuorvelError", quorvel_error_type()) < 0) return -1;
        if (add(module, "InvariantError", invariant_error_type()) < 0) return -1;
        if (add(module, "ExactnessError", exactness_error_type()) < 0) return -1;
        if (add(module, "SerializationError", serialization_error_type()) < 0) return -1;
        if (add(module, "InternalError", internal_error_type()) < 0) return -1;
        if (add(module, "QuorvelValueError", quorvel_value_error_type()) < 0) return -1;
        if (add(module, "QuorvelTypeError", quorvel_type_error_type()) < 0) return -1;
        // The classes, in their fixed order (each created once per process).
        if (add(module, "_Booster", booster_type()) < 0) return -1;
        if (add(module, "_Model", model_type()) < 0) return -1;
        if (add(module, "_MultiClassModel", multiclass_model_type()) < 0) return -1;
        if (add(module, "_TableBank", table_bank_type()) < 0) return -1;
        if (add(module, "_TableModel", table_model_type()) < 0) return -1;
        if (add(module, "_MultiClassTableModel", multiclass_table_model_type()) < 0) return -1;
        // Receives `add` itself, so that the functions it registers can go through the same
        // `__all__` bookkeeping.
        if (add_report_functions(module, &add) < 0) return -1;
        Ref profile = Ref::steal(PyUnicode_FromString("release"));
        // If the string could not be created, `profile` is null and `add` turns that into -1.
        if (add(module, "BUILD_PROFILE", profile.get()) < 0) return -1;
        if (add_test_routes(module) < 0) return -1;
        return 0;
    });
}

// The import system reads the slots until the zero entry, which must stay last.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_quorvel",
    "Compiled extension of the quorvel package: oblivious-tree boosting and exact rating tables.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace qpy

// Returns the definition and not a finished module: this is multi-phase initialization, where the
// import system creates the module and then runs the exec slot. The symbol must be PyInit_
// followed by the module name `_quorvel`, hence the double underscore.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__quorvel(void) {
    return PyModuleDef_Init(&qpy::module_def);
}

// Package exception classes, the panic exception, the mapping of engine
// errors onto them, and the guard every entry point runs under.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <string>

#include "core/error.hpp"

namespace qpy {

// Class getters: create on first use, then return the same object for the
// life of the process. The plain ones throw on failure (reaching Python as
// the panic exception); the dual ones return nullptr with the error set.
PyObject* quorvel_error_type();
PyObject* invariant_error_type();
PyObject* exactness_error_type();
PyObject* serialization_error_type();
PyObject* internal_error_type();
PyObject* quorvel_value_error_type();
PyObject* quorvel_type_error_type();
PyObject* panic_exception_type();

// Sets a QuorvelValueError carrying `message`; returns nullptr.
PyObject* quorvel_value_error(const std::string& message);

// Maps an engine error onto its package exception; returns nullptr.
// Must be called with the interpreter lock held.
PyObject* py_err(quorvel::QmError err);

// Raised inside the binding for an internal failure that must reach Python
// as the panic exception.
struct Panic : std::exception {
    explicit Panic(std::string m) : msg(std::move(m)) {}
    const char* what() const noexcept override { return msg.c_str(); }
    std::string msg;
};

// Sets the panic exception from the current C++ exception.
void raise_panic_from_current() noexcept;

// Runs `body` and converts any escaping C++ exception into the panic
// exception. `fail_value` is what the entry point returns on failure.
template <class R, class F>
R guarded(R fail_value, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        raise_panic_from_current();
        return fail_value;
    }
}

}  // namespace qpy

// Package exception classes, the panic exception, the mapping of engine
// errors onto them, and the guard every entry point runs under.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <exception>
#include <new>
#include <string>
#include <string_view>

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

// Sets an exception of class `cls` carrying the whole of `message`: a text
// may hold NUL characters (a label or a name the caller gave), where a C
// string would end it.
void set_error(PyObject* cls, std::string_view message);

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

// Sets the panic exception from the current C++ exception; an allocation
// failure is the caller's resource limit and raises MemoryError instead.
void raise_panic_from_current() noexcept;

// Runs `body` and converts any escaping C++ exception into a Python one.
// `fail_value` is what the entry point returns on failure.
//
// Not noexcept: at shutdown the interpreter ends a daemon thread that asks
// for the lock back by unwinding its stack (abi::__forced_unwind), which
// must pass through every frame of ours to end the thread; stopping it, or
// swallowing it, aborts the process.
template <class R, class F>
R guarded(R fail_value, F&& body) {
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        raise_panic_from_current();
        return fail_value;
    }
}

}  // namespace qpy

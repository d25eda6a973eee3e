/*
 * Creates the package's exception classes on demand and turns engine errors and escaped C++
 * exceptions into pending Python errors. Each class getter keeps its result in a static cell, and
 * the derived classes ask for the base class first, so they can be requested in any order. py_err
 * picks a class by error kind and raises through set_error, while raise_panic_from_current does
 * the same for the exception being handled. The cells have no lock of their own, so callers must
 * hold the interpreter lock.
 */
#include "python/support/errors.hpp"

#include <new>

#include "python/support/ref.hpp"

namespace qpy {

namespace {

// Process-wide cells: filled once, kept for the life of the process.
PyObject* g_quorvel_error = nullptr;
PyObject* g_invariant_error = nullptr;
PyObject* g_exactness_error = nullptr;
PyObject* g_serialization_error = nullptr;
PyObject* g_internal_error = nullptr;
PyObject* g_value_error = nullptr;
PyObject* g_type_error = nullptr;
PyObject* g_panic = nullptr;

// The cell owns the class and callers get a borrowed pointer, which they must not release. On
// failure the Python error is cleared because the thrown Panic takes its place; the cell stays
// null, so the next call tries again.
PyObject* plain_exception(PyObject*& cell, const char* qualname, const char* doc, PyObject* base) {
    if (cell) return cell;
    PyObject* cls = PyErr_NewExceptionWithDoc(qualname, doc, base, nullptr);
    if (!cls) {
        PyErr_Clear();
        throw Panic("Failed to initialize new exception type.");
    }
    cell = cls;
    return cell;
}

// Calls type(name, bases, dict) with the package base ahead of the built-in. QuorvelValueError
// therefore resolves attributes through QuorvelError, then ValueError, then Exception, and is
// caught by a handler for any of them.
PyObject* dual_exception_type(PyObject*& cell, const char* name, const char* doc, PyObject* builtin) {
    if (cell) return cell;
    // A failure here arrives as a thrown Panic, not as null, so the result needs no check. Callers
    // of the dual getters can thus meet both a null return and an exception.
    PyObject* base = quorvel_error_type();
    Ref bases = Ref::steal(PyTuple_Pack(2, base, builtin));
    if (!bases) return nullptr;
    // Without a module entry the class would claim the module of whatever
    // frame created it, and could neither be pickled nor print its real home.
    Ref dict = Ref::steal(Py_BuildValue("{s:s,s:s}", "__doc__", doc, "__module__", "_quorvel"));
    if (!dict) return nullptr;
    Ref cls = Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "sOO", name,
                                               bases.get(), dict.get()));
    if (!cls) return nullptr;
    if (!PyType_Check(cls.get())) {
        PyErr_SetString(PyExc_TypeError, "exception class creation did not return a type");
        return nullptr;
    }
    // The cell takes ownership only once the type check has passed; a failure before this leaves
    // it null and lets a later call retry.
    cell = cls.release();
    return cell;
}

}  // namespace

PyObject* quorvel_error_type() {
    return plain_exception(g_quorvel_error, "_quorvel.QuorvelError", "Base quorvel exception.", PyExc_Exception);
}
PyObject* invariant_error_type() {
    return plain_exception(g_invariant_error, "_quorvel.InvariantError",
                           "A lossless decomposability invariant failed.", quorvel_error_type());
}
PyObject* exactness_error_type() {
    return plain_exception(g_exactness_error, "_quorvel.ExactnessError",
                           "An exact-only operation was attempted on an approximate model.", quorvel_error_type());
}
PyObject* serialization_error_type() {
    return plain_exception(g_serialization_error, "_quorvel.SerializationError",
                           "Model serialization or deserialization failed.", quorvel_error_type());
}
PyObject* internal_error_type() {
    return plain_exception(g_internal_error, "_quorvel.InternalError",
                           "An internal quorvel implementation invariant failed.", quorvel_error_type());
}
PyObject* quorvel_value_error_type() {
    return dual_exception_type(g_value_error, "QuorvelValueError",
                               "Raised for invalid input, a shape mismatch or an invalid configuration. "
                               "It is both a ValueError (catchable with `except ValueError`) and a QuorvelError.",
                               PyExc_ValueError);
}
PyObject* quorvel_type_error_type() {
    return dual_exception_type(g_type_error, "QuorvelTypeError",
                               "Raised for a dtype mismatch. It is both a TypeError and a QuorvelError.",
                               PyExc_TypeError);
}

// Derived from BaseException, so a plain `except Exception` in user code does not swallow it.
// Unlike the other plain getters it returns null with the error pending, since it runs while
// another exception is being handled.
PyObject* panic_exception_type() {
    if (g_panic) return g_panic;
    PyObject* cls = PyErr_NewExceptionWithDoc("_quorvel.PanicException",
                                              "An unexpected internal failure inside the quorvel extension.",
                                              PyExc_BaseException, nullptr);
    if (cls) g_panic = cls;
    return g_panic;
}

void set_error(PyObject* cls, std::string_view message) {
    // Undecodable bytes are replaced rather than turned into a decoding error.
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (!text) return;  // its own error is pending instead
    PyErr_SetObject(cls, text);
    // PyErr_SetObject took its own reference, so the one created above is dropped.
    Py_DECREF(text);
}

PyObject* quorvel_value_error(const std::string& message) {
    PyObject* cls = quorvel_value_error_type();
    if (!cls) return nullptr;  // the creation error is pending instead
    set_error(cls, message);
    return nullptr;
}

PyObject* py_err(quorvel::QmError err) {
    using quorvel::ErrorKind;
    switch (err.kind) {
        case ErrorKind::InvalidInput:
        case ErrorKind::ShapeMismatch:
        case ErrorKind::InvalidConfig:
            return quorvel_value_error(err.render());
        case ErrorKind::DtypeMismatch: {
            PyObject* cls = quorvel_type_error_type();
            // Only the dual getters can return null, so only they are checked; the plain getters
            // used below throw instead.
            if (!cls) return nullptr;
            set_error(cls, err.render());
            return nullptr;
        }
        case ErrorKind::InvariantViolated:
            // The message is looked up from the invariant itself, not taken from the error's text.
            set_error(invariant_error_type(), quorvel::invariant_text(err.invariant));
            return nullptr;
        case ErrorKind::ExactnessFirewall:
            set_error(exactness_error_type(), err.text);
            return nullptr;
        case ErrorKind::TableBudgetExceeded:
            // No narrower class exists for this kind, so only handlers for QuorvelError or its
            // bases catch it.
            set_error(quorvel_error_type(), err.render());
            return nullptr;
        case ErrorKind::Serialization:
            set_error(serialization_error_type(), err.text);
            return nullptr;
        case ErrorKind::InternalBug:
            // Running out of memory is the caller's resource limit, not a bug.
            set_error(err.is_allocation_failure() ? PyExc_MemoryError : internal_error_type(), err.text);
            return nullptr;
        case ErrorKind::Interrupted:
            // The exception of the signal handler that stopped the call is
            // already set (support/interrupt.hpp).
            if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
            return nullptr;
    }
    // The switch has no default; a kind that matches none of its cases ends here as an internal
    // error.
    set_error(internal_error_type(), err.text);
    return nullptr;
}

// Must be called from inside a catch handler: the bare rethrow below sorts the current exception
// by type, and with none active it would end the process.
void raise_panic_from_current() noexcept {
    std::string msg = "internal failure";
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_SetString(PyExc_MemoryError, "memory allocation failed");
        return;
    } catch (const std::exception& e) {
        msg = e.what();
    } catch (...) {
    }
    // An exception leaving this noexcept function would terminate the process, so a failure to
    // raise the panic falls back to the built-in SystemError.
    try {
        PyObject* cls = panic_exception_type();
        if (!cls) return;  // the creation error stays pending
        set_error(cls, msg);
    } catch (...) {
        set_error(PyExc_SystemError, msg);
    }
}

}  // namespace qpy

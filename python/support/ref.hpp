// Owned Python references and the interpreter-lock release scope.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace qpy {

// Whether the calling thread holds the interpreter lock. False while the
// interpreter unwinds a daemon thread it is ending at shutdown: nothing may
// then touch a Python object, so references held by the unwound frames are
// left as they are (the process is ending).
inline bool holds_lock() { return PyGILState_Check() != 0; }

// A strong reference, released on destruction.
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* o) { return Ref(o); }
    static Ref borrow(PyObject* o) {
        Py_XINCREF(o);
        return Ref(o);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~Ref() {
        if (p_ && holds_lock()) Py_DECREF(p_);
    }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit Ref(PyObject* o) : p_(o) {}
    PyObject* p_ = nullptr;
};

// Releases the interpreter lock for the scope's lifetime.
//
// Taking the lock back may not return: at shutdown the interpreter ends a
// daemon thread that asks for it with a forced unwind, which has to travel
// through this destructor and every frame above it, so the destructor may
// throw.
class ReleaseGil {
public:
    ReleaseGil() : state_(PyEval_SaveThread()) {}
    ~ReleaseGil() noexcept(false) {
        if (state_) PyEval_RestoreThread(std::exchange(state_, nullptr));
    }
    ReleaseGil(const ReleaseGil&) = delete;
    ReleaseGil& operator=(const ReleaseGil&) = delete;

    // Holds the lock again for one call into Python inside the scope.
    class Reacquire {
    public:
        // The saved state is taken first: should the thread be ended while
        // it waits for the lock, nothing is left to restore.
        explicit Reacquire(ReleaseGil& scope) : scope_(scope) {
            PyEval_RestoreThread(std::exchange(scope.state_, nullptr));
        }
        ~Reacquire() {
            if (holds_lock()) scope_.state_ = PyEval_SaveThread();
        }
        Reacquire(const Reacquire&) = delete;
        Reacquire& operator=(const Reacquire&) = delete;

    private:
        ReleaseGil& scope_;
    };

private:
    PyThreadState* state_;
};

}  // namespace qpy

// Ctrl-C for long calls.
//
// A long engine job runs on a thread of its own while the calling thread,
// its interpreter lock released, waits for it and every `kSignalPoll` takes
// the lock back to run the pending signal handlers. A handler that raises
// (KeyboardInterrupt for Ctrl-C) sets the job's cancel flag
// (core/util/cancel.hpp); the job stops at its next chunk or step, its
// thread is joined, and the call raises the handler's exception. Handlers
// run only on the interpreter's main thread, so only calls made there stop.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/error.hpp"
#include "core/util/cancel.hpp"
#include "python/support/pools.hpp"
#include "python/support/ref.hpp"

namespace qpy {

// A Python exception taken off the calling thread and kept until the job
// it stopped has ended.
struct StoredError {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc = nullptr;
    bool set() const { return exc != nullptr; }
    void fetch() {
        if (!PyErr_Occurred())  // an error return without an exception
            PyErr_SetString(PyExc_SystemError, "error return without exception set");
        exc = PyErr_GetRaisedException();
    }
    void restore() { PyErr_SetRaisedException(std::exchange(exc, nullptr)); }
    ~StoredError() {
        if (exc && holds_lock()) Py_DECREF(exc);
    }
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    bool set() const { return type != nullptr; }
    void fetch() {
        PyErr_Fetch(&type, &value, &tb);
        if (!type) type = Py_NewRef(PyExc_SystemError);  // an error return without an exception
    }
    void restore() {
        PyErr_Restore(type, value, tb);
        type = value = tb = nullptr;
    }
    ~StoredError() {
        if (!type || !holds_lock()) return;
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
    }
#endif
};

// How often a thread waiting on a job looks for a pending signal.
inline constexpr std::chrono::milliseconds kSignalPoll{100};

// Runs the pending signal handlers (the lock is held). A handler that
// raised stops the job: its exception goes into `error` (the first one is
// the one raised) and `cancel` is set.
void check_signals(StoredError& error, quorvel::CancelFlag& cancel);

// A job on a thread of its own, with `cancel` installed as its cancel flag.
// However the calling thread leaves, the flag is set (a job still running
// stops at its next check) and the thread is joined before anything the
// job borrows goes away. The body must not throw.
class JobThread {
public:
    template <class F>
    JobThread(quorvel::CancelFlag& cancel, F&& body)
        : cancel_(cancel), thread_([this, run = std::forward<F>(body)]() mutable {
              {
                  const quorvel::CancelScope scope(&cancel_);
                  run();
              }
              {
                  std::lock_guard lock(mu_);
                  done_ = true;
              }
              cv_.notify_all();
          }) {}
    ~JobThread() {
        cancel_.store(true, std::memory_order_relaxed);
        thread_.join();
    }
    JobThread(const JobThread&) = delete;
    JobThread& operator=(const JobThread&) = delete;

    // Waits at most `wait` for the job to end; true once it has.
    bool wait_for(std::chrono::milliseconds wait) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, wait, [&] { return done_; });
    }

private:
    quorvel::CancelFlag& cancel_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;  // last: started once the members it uses exist
};

// Runs `job()`, which returns a quorvel::Result (or Status), with the lock
// released, so that Ctrl-C stops it; called with the lock held. Returns the
// job's outcome, or the interrupted error with the handler's exception set
// when a signal handler raised (whatever the job returned). An exception
// thrown by the job is thrown again here.
//
// On a thread that already works inside a pool the job runs here instead:
// moved to a thread of its own it would leave that pool.
template <class Job>
auto interruptible(Job&& job) -> std::invoke_result_t<Job&> {
    using Out = std::invoke_result_t<Job&>;
    if (inside_pool()) {
        ReleaseGil unlocked;
        return job();
    }
    quorvel::CancelFlag cancel{false};
    StoredError error;
    std::optional<Out> outcome;
    std::exception_ptr thrown;
    {
        ReleaseGil unlocked;
        JobThread thread(cancel, [&] {
            try {
                outcome.emplace(job());
            } catch (...) {
                thrown = std::current_exception();
            }
        });
        while (!thread.wait_for(kSignalPoll)) {
            ReleaseGil::Reacquire locked(unlocked);
            check_signals(error, cancel);
        }
    }
    if (error.set()) {
        error.restore();
        return std::unexpected(quorvel::QmError::interrupted());
    }
    if (thrown) std::rethrow_exception(thrown);
    return std::move(*outcome);
}

// Rows from which a serving call runs as an interruptible job, and the work
// (rows times the trees or tables each row passes through) from which it does
// whatever its rows. Less is served here with the lock released: it takes far
// less than a second, and a thread of its own would cost more than many such
// calls (a serving call is often one row). A few thousand rows through
// thousands of tables can take seconds, which the work catches.
inline constexpr std::size_t kInterruptibleRows = 65536;
inline constexpr std::size_t kInterruptibleWork = std::size_t{1} << 24;

// `interruptible(job)` for a serving call over `n_rows` rows, each through
// `per_row` trees or tables; whatever the rows when `bank_work` says the call
// also does work that grows with the model (building its serving cache,
// re-expressing its bank), which can take seconds for one row.
template <class Job>
auto interruptible_serving(std::size_t n_rows, std::size_t per_row, Job&& job, bool bank_work = false)
    -> std::invoke_result_t<Job&> {
    std::size_t work = 0;
    const bool heavy = bank_work || __builtin_mul_overflow(n_rows, per_row, &work) || work >= kInterruptibleWork;
    if (n_rows < kInterruptibleRows && !heavy) {
        ReleaseGil unlocked;
        return job();
    }
    return interruptible(job);
}

// Serial loops over many Python items (run with the lock held) look for a
// pending signal every kSignalItems items: false, with the handler's
// exception set, once a handler has raised.
inline constexpr std::size_t kSignalItems = 65536;
inline bool no_signal_at(std::size_t i) {
    return i % kSignalItems != kSignalItems - 1 || PyErr_CheckSignals() == 0;
}

}  // namespace qpy

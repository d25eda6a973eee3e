// Stopping a long call from another thread.
//
// A caller that may want to stop a call installs a flag on the thread that
// makes it (`CancelScope`). The deterministic loops of parallel.hpp carry the
// flag of the thread that starts them to every chunk, on whatever thread the
// chunk runs, and long serial drivers look at it between their steps. Once
// the flag is set, the call returns the interrupted error at its next check;
// a call whose flag stays clear runs exactly as it would without one. A
// check is one relaxed load, made per chunk or per step, never per row.
#pragma once

#include <atomic>

#include "../error.hpp"

namespace quorvel {

using CancelFlag = std::atomic<bool>;

// The flag installed on the calling thread, or null.
const CancelFlag* installed_cancel() noexcept;

// Installs `flag` (null: none) on the calling thread for the scope's
// lifetime; the one it replaces comes back at the end.
class CancelScope {
public:
    explicit CancelScope(const CancelFlag* flag) noexcept;
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

private:
    const CancelFlag* previous_;
};

inline bool cancel_requested(const CancelFlag* flag) noexcept {
    return flag != nullptr && flag->load(std::memory_order_relaxed);
}

// Whether the calling thread's call has been asked to stop.
inline bool cancel_requested() noexcept { return cancel_requested(installed_cancel()); }

// The interrupted error once the calling thread's call has been asked to
// stop; a step boundary of a long serial driver.
inline Status check_cancel() {
    if (cancel_requested()) return fail(QmError::interrupted());
    return {};
}

}  // namespace quorvel

/*
 * Keeps the installed flag in a per-thread pointer, which nested scopes save and restore in
 * reverse order.
 */
#include "cancel.hpp"

namespace quorvel {

namespace {
thread_local const CancelFlag* t_cancel = nullptr;
}

const CancelFlag* installed_cancel() noexcept { return t_cancel; }

CancelScope::CancelScope(const CancelFlag* flag) noexcept : previous_(t_cancel) { t_cancel = flag; }

CancelScope::~CancelScope() { t_cancel = previous_; }

}  // namespace quorvel

#include "python/support/interrupt.hpp"

namespace qpy {

void check_signals(StoredError& error, quorvel::CancelFlag& cancel) {
    if (PyErr_CheckSignals() == 0) return;
    if (error.set()) {
        PyErr_Clear();  // the first exception is the one raised
    } else {
        error.fetch();
    }
    cancel.store(true, std::memory_order_relaxed);
}

}  // namespace qpy

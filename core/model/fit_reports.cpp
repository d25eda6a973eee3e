/*
 * Turns a stored stop code into literal text; the case numbers must stay in step with StopReason.
 */
#include "fit_reports.hpp"

namespace quorvel {

std::string_view stop_reason_text(std::uint8_t code) noexcept {
    switch (code) {
        case 0: return "max_trees";
        case 1: return "early_stopping";
        case 2: return "no_split";
        case 3: return "observer";
        default: return "unknown";
    }
}

}  // namespace quorvel

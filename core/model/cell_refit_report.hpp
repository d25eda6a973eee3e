// What the out-of-bag cell refit of a bagged multiclass fit did. The model
// only carries it at run time; it is never stored in a document.
#pragma once

#include <cstdint>

namespace quorvel {

struct CellRefitReport {
    double lambda = 0.0;           // the accepted share of the corrections; 0 = declined
    std::uint64_t n_supports = 0;  // supports corrected, summed over classes
    std::uint64_t n_blocked = 0;   // realized supports left out (an axis of a multi-axis raw feature)
    std::uint64_t n_rejected = 0;  // step-table entries larger than the accepted one
    std::uint64_t guard_rows = 0;  // out-of-bag rows that chose the step

    bool operator==(const CellRefitReport&) const = default;
};

}  // namespace quorvel

// Placeholder for the report of the out-of-bag cell refit of a bagged
// multiclass fit. The model only carries it (run-time only, never stored);
// the cell-refit component owns its fields and replaces this declaration.
#pragma once

namespace quorvel {

struct CellRefitReport {
    bool operator==(const CellRefitReport&) const = default;
};

}  // namespace quorvel

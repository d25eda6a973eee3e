// The additive cell correction a bagged fit may attach to a model: tables
// over coarse cells of model axes, one value per cell.
#pragma once

#include <cstdint>
#include <vector>

namespace quorvel {

// One table of a correction bank. A row's value is values[flat], where
// flat := 0 and then, for each axis position j in order,
// flat := flat * shape[j] + bin_to_cell[j][row bin on axes[j]].
struct CorrectionTable {
    std::vector<std::uint32_t> axes;                      // 1..=8 model axes, strictly ascending
    std::vector<std::uint32_t> shape;                     // cell count per axis
    std::vector<std::vector<std::uint32_t>> bin_to_cell;  // per axis, indexed by model bin
    std::vector<double> values;                           // row-major over shape, finite

    bool operator==(const CorrectionTable&) const = default;
};

// Adds, for every row, the sum over its tables of that row's table value.
struct CorrectionBank {
    std::vector<CorrectionTable> tables;

    bool operator==(const CorrectionBank&) const = default;
};

}  // namespace quorvel

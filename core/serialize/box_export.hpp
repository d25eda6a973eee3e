// Factored boxes in threshold form: each box of a factored effect rewritten
// as boxes a rating engine applies to raw values without the merged grids
// (a threshold and a missing side per numeric axis, the low-side joint cells
// per joint categorical axis).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "../error.hpp"
#include "../tables/bank.hpp"

namespace quorvel {

struct FactoredBoxExport {
    std::vector<float> thresholds;  // per axis; 0.0 on a joint categorical axis
    std::vector<bool> missing_left;
    std::vector<std::optional<std::vector<std::uint32_t>>> categorical_low_cells;  // joint axes only
    std::vector<double> octants;  // 2^d corners; bit k set = low side of axis k
    bool operator==(const FactoredBoxExport&) const = default;
};

// Every box of the effect in threshold form, in box order. A numeric mask
// that is not one run of low cells from cell 1 becomes several boxes whose
// sum equals the box at every cell.
Result<std::vector<FactoredBoxExport>> export_boxes(const FactoredEffect& effect);

}  // namespace quorvel

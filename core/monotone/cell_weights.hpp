// Projection weights of a table's cells: the loss curvature of the training
// rows in each cell plus a small prior spread by the reference measure, so
// that no cell is weightless.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "../error.hpp"
#include "../tables/bank.hpp"

namespace quorvel {

// One positive weight per cell of `table`, row-major. `measure` holds per
// raw feature the (normalised) reference weight of every merged cell;
// `row_cells` per raw feature the merged cell of every row; `h` the curvature
// of every row and `total` its sum.
Result<std::vector<double>> cell_weights(const EffectTable& table, const TableBank& bank,
                                         std::span<const std::vector<double>> measure,
                                         std::span<const std::vector<std::uint32_t>> row_cells,
                                         std::span<const double> h, double total);

}  // namespace quorvel

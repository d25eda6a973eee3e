// Purification of effects supplied from outside a tree ensemble (smoothed
// table values written back over a stored bank's supports): the reference
// weights are rebuilt from the supplied supports, the effects purified, and
// every resulting table given a support taken from the supplied ones.
#pragma once

#include <cstddef>
#include <vector>

#include "../data/grid.hpp"
#include "../error.hpp"
#include "../tables/bank.hpp"
#include "../tables/feature_set.hpp"
#include "../tables/tensor.hpp"

namespace quorvel {

// One unpurified effect: its values and its row mass per merged cell, both
// shaped by the merged extents of `u` (raw ids ascending, unique in a list).
struct RawEffect {
    FeatureSet u;
    Tensor values;
    Tensor support;
};

// A stored bank's merged grid j: missing bin 0, n_bins = borders + 2 (or no
// borders and more than 2 cells for a joint categorical feature), finite and
// strictly ascending borders.
Status validate_bank_grid(const BorderGrid& grid, std::size_t j);

// A bank of dense or sparse tables (no factored effects) over `grids`, under
// `measure`, starting from the intercept `f0`.
Result<TableBank> purify_raw_effects(std::vector<BorderGrid> grids, const RefMeasure& measure,
                                     std::vector<RawEffect> effects, double f0);

}  // namespace quorvel

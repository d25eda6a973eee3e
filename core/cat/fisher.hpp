// Bins of a categorical channel: levels ordered by encoding, cut into at most
// 254 bins so that every split of the axis separates low-encoding levels from
// high-encoding ones; the grid that reproduces those bins; and the lookup
// from raw label to encoding. `CatEncoder::border_grid` and
// `CatEncoder::encoding_map` are defined with this component.
#pragma once

#include <vector>

#include "../error.hpp"
#include "encoder.hpp"

namespace quorvel {

inline constexpr std::size_t kMaxCategoricalBins = 254;

// Level order: encoding in IEEE total order, ties by label bytes.
bool cat_level_before(const CatLevel& a, const CatLevel& b) noexcept;

// Sorts the levels (stably) in level order and gives each its bin 1..=254:
// every distinct encoding its own bin when there are at most 254 of them,
// otherwise distinct encodings spread evenly over 254 bins.
Status assign_fisher_bins(std::vector<CatLevel>& levels);

}  // namespace quorvel

// Screening of a keep-set by each support's share of the total variance.
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "../tables/feature_set.hpp"

namespace quorvel {

struct ShareScreen {
    std::vector<FeatureSet> kept;
    std::vector<FeatureSet> dropped;
};

// Members whose share reaches `min_share` (and, unless `prune_main_effects`,
// every main effect) are selected; a member survives when one selected
// member contains it.
ShareScreen drop_low_share(std::span<const FeatureSet> keep, std::span<const std::pair<FeatureSet, double>> variances,
                           bool prune_main_effects, double min_share);

}  // namespace quorvel

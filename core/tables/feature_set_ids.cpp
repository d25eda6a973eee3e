/*
 * Builds a feature set from a sorted copy of the given ids, leaving the caller's list as it was.
 */
#include "feature_set_ids.hpp"

#include <algorithm>
#include <vector>

namespace quorvel {

FeatureSet normalised_feature_set(std::span<const std::uint32_t> ids) {
    std::vector<std::uint32_t> sorted(ids.begin(), ids.end());
    std::sort(sorted.begin(), sorted.end());
    // std::unique drops only neighbouring repeats, so the sort must come first.
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    return FeatureSet::from_raw(sorted);
}

}  // namespace quorvel

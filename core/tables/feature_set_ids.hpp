// Feature sets from caller-given raw ids, which may come unsorted and
// repeated.
#pragma once

#include <cstdint>
#include <span>

#include "feature_set.hpp"

namespace quorvel {

// The ids sorted ascending with repeats dropped.
FeatureSet normalised_feature_set(std::span<const std::uint32_t> ids);

}  // namespace quorvel

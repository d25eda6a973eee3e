// The first steps of every categorical channel fit: per-row terms, pooling of
// rare labels into the reserved rare level, and numbering of the pooled
// labels. All functions are pure and keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../error.hpp"
#include "encoder.hpp"

namespace quorvel {

// Level label -> member labels, iterated in ascending byte order of the level
// label. An ordinary level's members are the label itself; the rare level's
// members are the pooled labels in ascending byte order.
using LevelGroups = std::map<std::string, std::vector<std::string>>;

struct PooledLabels {
    std::vector<std::string> labels;  // pooled label of every input row
    LevelGroups groups;
};

struct InternedLevels {
    std::vector<std::uint32_t> codes;  // code of every row
    std::vector<std::string> labels;   // distinct labels in order of first appearance
};

// The pooled and interned form of a column in one pass: equal to
// intern_levels(collapse_rare_levels(...).labels), with the groups.
struct PooledLevels {
    std::vector<std::uint32_t> codes;
    std::vector<std::string> labels;
    LevelGroups groups;
};

// One term per row: (w*y, w*e) for Mean, (w*ln y, w) for LogMean,
// (w if y == k, w*e) for ClassFreq k. Count has no target and is refused.
Result<std::vector<CatRowTerm>> categorical_row_terms(std::span<const float> y, std::span<const float> w,
                                                      std::optional<std::span<const float>> exposures,
                                                      CatTarget target);

// Pools every label whose mass (summed sum_w) is below `min_data_per_group`
// into kRareLabel; a threshold <= 0 pools nothing. A user label equal to
// kRareLabel is refused whatever the threshold: it would be indistinguishable
// from the pooled bucket.
Result<PooledLabels> collapse_rare_levels(std::span<const std::string> labels, std::span<const CatRowTerm> terms,
                                          float min_data_per_group);

// Codes in order of first appearance.
Result<InternedLevels> intern_levels(std::span<const std::string> labels);

Result<PooledLevels> pool_and_intern(std::span<const std::string> labels, std::span<const CatRowTerm> terms,
                                     float min_data_per_group);

// Number of levels a channel fit of this column will produce.
Result<std::size_t> post_pooling_level_count(std::span<const std::string> labels,
                                             std::optional<std::span<const float>> weights,
                                             std::optional<std::span<const float>> exposures,
                                             float min_data_per_group, CatTarget target);

}  // namespace quorvel

// Border grids: the cut points that turn a numeric axis into byte bins.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "../error.hpp"

namespace quorvel {

// Bin 0 holds missing values; a present value v falls in bin
// 1 + (number of borders strictly below v).
struct BorderGrid {
    std::vector<float> borders;     // ascending, finite, distinct
    std::uint16_t n_bins = 2;       // borders + 2 (a stored grid may carry 1)
    std::uint8_t missing_bin = 0;   // always 0

    bool operator==(const BorderGrid&) const = default;
};

// Grids that bin every value alike: equal bin counts, missing bins and
// borders (a NaN border never matches, so a corrupt grid equals nothing).
bool same_grid(const BorderGrid& a, const BorderGrid& b) noexcept;
bool same_grids(std::span<const BorderGrid> a, std::span<const BorderGrid> b) noexcept;

enum class BorderFamily : std::uint8_t { EqualCount = 0, HessianWeighted = 1 };

struct BinConfig {
    std::uint32_t subsample_for_binning = 200000;
    std::uint32_t min_bin_count = 0;
    std::uint8_t max_bin = 254;
    BorderFamily border_family = BorderFamily::EqualCount;

    Status validate() const;
};

// One (value, weight) pair of a column's finite values.
struct BinSample {
    float value;
    double weight;
};

Result<BorderGrid> build_grid(std::span<const float> values, std::optional<std::span<const float>> weights,
                              const BinConfig& cfg, std::uint64_t seed, std::uint32_t salt);
Result<std::vector<float>> quantile_borders(std::span<const BinSample> sorted, std::uint8_t max_bin);
Result<std::vector<BinSample>> subsample_sorted(std::span<const BinSample> sorted, std::size_t sample_size,
                                                std::uint64_t seed, std::uint32_t salt);
// Fails only when its prefix-mass table cannot be allocated.
Result<std::vector<float>> refill_borders(std::vector<float> borders, std::span<const BinSample> sorted,
                                          std::uint8_t max_bin);
// `borders` ascending, as build_grid leaves them.
std::vector<float> collapse_rare_bins(std::span<const BinSample> sorted, std::span<const float> borders,
                                      std::uint32_t min_count);

// The midpoint border between neighbouring distinct values lo < hi.
float midpoint_border(float lo, float hi) noexcept;

}  // namespace quorvel

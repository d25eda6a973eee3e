// Seeded row draws of the ensemble strategies (bootstrap, subagging with
// optional strata, whole-group subagging, the early-stopping holdout inside a
// bootstrap bag, the positive-mass repair) and the copy of a row subset into
// owned training data. Every draw is a pure function of its arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "../data/bin.hpp"
#include "../error.hpp"
#include "../model/config.hpp"

namespace quorvel {

// Purpose tags of the seeded draws.
inline constexpr std::uint8_t kTagRows = 2;     // bootstrap rows, subagging, bag holdouts, bag seeds, greedy draws
inline constexpr std::uint8_t kTagStratum = 4;  // per-stratum shuffles

// The salted 64-bit key behind every seeded draw of the ensemble strategies.
std::uint64_t seed_key(std::uint64_t seed, std::uint64_t a, std::uint64_t tag, std::uint64_t b) noexcept;

// A row subset of the fit data, owned.
struct OwnedFitData {
    BinnedMatrix matrix;
    std::vector<float> y;
    std::optional<std::vector<float>> weight;
    std::optional<std::vector<float>> exposure;
};

Result<OwnedFitData> row_subset(const BinnedMatrix& x, std::span<const float> y,
                                std::optional<std::span<const float>> weight,
                                std::optional<std::span<const float>> exposure, std::span<const std::uint32_t> rows);
Result<std::vector<float>> gather_f32(std::string_view label, std::span<const float> source,
                                      std::span<const std::uint32_t> rows);
Result<std::vector<std::uint32_t>> gather_strata(std::span<const std::uint32_t> source,
                                                 std::span<const std::uint32_t> rows);

// `draws` rows of [0, n) with replacement, in draw order.
Result<std::vector<std::uint32_t>> bootstrap_rows(std::uint64_t seed, std::uint32_t bag, std::uint64_t n,
                                                  std::uint64_t draws);
// min(n, m) rows of [0, n) without replacement, ascending; stratified by
// largest-remainder quotas when strata are given.
Result<std::vector<std::uint32_t>> subagging_rows_dispatch(std::uint64_t seed, std::uint32_t bag, std::uint64_t n,
                                                           std::optional<std::span<const std::uint32_t>> strata,
                                                           std::uint64_t m);
// Row quotas per stratum summing to `target` (capped at the sizes).
std::vector<std::uint64_t> stratified_apportionment(std::span<const std::uint64_t> sizes, std::uint64_t target);
// Whole groups without replacement, about m rows' worth; ascending rows.
Result<std::vector<std::uint32_t>> group_subagging_rows(std::uint64_t seed, std::uint32_t bag,
                                                        std::span<const std::uint32_t> groups,
                                                        std::optional<std::span<const std::uint32_t>> strata,
                                                        std::uint64_t m);
// The early-stopping mask over a bootstrap bag's drawn positions (all copies
// of a row share their flag), or none.
Result<std::optional<std::vector<bool>>> bootstrap_holdout_mask(std::span<const std::uint32_t> drawn,
                                                                std::optional<float> fraction, std::uint64_t seed,
                                                                std::uint32_t bag,
                                                                std::optional<std::span<const std::uint32_t>> strata);
// Guarantees the bag's training part some positive weight, adding a donor
// row (and its group) when the draw left none.
Status ensure_bag_training_mass(std::vector<std::uint32_t>& drawn, std::optional<std::vector<bool>>& mask,
                                const FitRequest& fit_request);

// One bag's in-bag mask and its raw scores at the rows it did not see.
struct BagOob {
    std::vector<bool> in_bag;  // per fit row
    std::vector<float> raw;    // per fit row; 0.0 at in-bag rows
};

}  // namespace quorvel

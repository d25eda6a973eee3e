// Training-time target statistics: the encoding each training row carries
// into tree training, computed without that row's own target. A row's
// encoding is the shrunken mean of its level over a set of other rows, pulled
// toward the weighted mean of the same other rows over all levels; the three
// leakage guards differ only in which rows count as other rows.
//
// Every function runs on the calling thread and is a pure function of its
// inputs and seed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "../error.hpp"
#include "encoder.hpp"
#include "training_prior.hpp"

namespace quorvel {

// Level encoding shared by the three guards: the level moment shrunk toward
// `prior` with Fixed strength `m`, or the prior itself for an empty level.
Result<float> level_training_encoding(const TrainingMoment& level, float prior, float m);

// Other rows: every row but the row itself. `labels` are the pooled labels.
Result<std::vector<float>> loo_training_encodings(std::span<const std::string> labels,
                                                  std::span<const CatRowTerm> terms, Smooth smooth);
Result<std::vector<float>> loo_training_encodings_codes(std::span<const std::uint32_t> codes, std::uint32_t n_levels,
                                                        std::span<const CatRowTerm> terms, Smooth smooth);

// Other rows: the rows outside the row's fold; folds are a seeded hash of the
// row index, so channels fitted with one seed share one fold assignment.
Result<std::vector<float>> kfold_training_encodings(std::span<const std::uint32_t> codes, std::uint32_t n_levels,
                                                    std::span<const CatRowTerm> terms, Smooth smooth,
                                                    std::uint64_t seed, std::uint32_t k);

// Other rows: the rows visited earlier in a seeded permutation, averaged over
// `n_perms` permutations.
Result<std::vector<float>> ordered_training_encodings(std::span<const std::string> labels,
                                                      std::span<const CatRowTerm> terms, Smooth smooth,
                                                      std::uint64_t seed, std::uint32_t n_perms);
Result<std::vector<float>> ordered_training_encodings_codes(std::span<const std::uint32_t> codes,
                                                            std::uint32_t n_levels, std::span<const CatRowTerm> terms,
                                                            Smooth smooth, std::uint64_t seed, std::uint32_t n_perms);

// Fold of training row `row` (0-based) among `k` folds.
inline std::uint32_t kfold_of_row(std::uint64_t row, std::uint64_t seed, std::uint32_t k) noexcept {
    return static_cast<std::uint32_t>(splitmix64_mix((row * kSplitMixMul2) ^ seed ^ kCatHashSalt) % k);
}

}  // namespace quorvel

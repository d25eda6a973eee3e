// The early-stopping holdout: which rows judge each round, drawn from a
// seeded per-row key (optionally stratified by the target) or given as an
// explicit mask, and the guarantee that training keeps positive weight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../../error.hpp"
#include "../../loss/loss.hpp"

namespace quorvel {

// Training rows (ascending) and, when there is a holdout, its rows (ascending).
struct RowPartition {
    std::vector<std::uint32_t> train;
    std::optional<std::vector<std::size_t>> valid;
};

// Stratum labels for a stratified holdout: Poisson and Tweedie split on
// y > 0, Logistic on y >= 0.5; other objectives are not stratified.
std::optional<std::vector<std::uint32_t>> es_strata_for_loss(LossId loss, std::span<const float> y);

// One entry per row, 1 = validation row. Absent when no fraction is given.
// Reproducible from (n_rows, fraction, seed, strata) alone.
Result<std::optional<std::vector<std::uint8_t>>> holdout_mask(std::uint32_t n_rows, std::optional<float> fraction,
                                                              std::uint64_t seed,
                                                              std::optional<std::span<const std::uint32_t>> strata);

// Rows split by a drawn holdout; every row trains when no fraction is set.
// With a fraction the validation list is present even when empty.
Result<RowPartition> carve_validation_rows_stratified(std::uint32_t n_rows, std::optional<float> fraction,
                                                      std::uint64_t seed,
                                                      std::optional<std::span<const std::uint32_t>> strata);

// Rows split by an explicit mask (true = validation row); no validation rows
// when nothing is marked.
Result<RowPartition> split_rows_by_mask(std::uint32_t n_rows, std::span<const bool> mask);
Result<RowPartition> split_rows_by_mask(std::uint32_t n_rows, std::span<const std::uint8_t> mask);

// Keeps the holdout only when it has positive weight; when training has no
// positive weight, a drawn holdout is folded back into training and an
// explicit one is refused. The lists change only on success.
Status ensure_validation_mass(std::vector<std::uint32_t>& train, std::optional<std::vector<std::size_t>>& valid,
                              std::span<const float> weights, bool explicit_mask);

// A fit's training and early-stopping rows: its own holdout mask when given,
// else a carve of the validation fraction stratified by `strata`; then the
// positive-mass rule of ensure_validation_mass.
Result<RowPartition> partition_fit_rows(std::uint32_t n_rows, std::optional<std::span<const bool>> es_holdout,
                                        std::optional<float> fraction, std::uint64_t seed,
                                        std::optional<std::span<const std::uint32_t>> strata,
                                        std::span<const float> weights);

}  // namespace quorvel

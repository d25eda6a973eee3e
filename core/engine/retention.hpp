// Small services that pruning and monotone enforcement share: restricting a bank to a
// keep-set, row subsets of a binned matrix, the reference measure's row
// mass, the deviance of a row subset, and the intercept re-anchoring of a
// bank on its model's own link.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../cat/encoder.hpp"
#include "../data/bin.hpp"
#include "../error.hpp"
#include "../loss/loss.hpp"
#include "../tables/bank.hpp"
#include "../tables/feature_set.hpp"

namespace quorvel {

using OptRows = std::optional<std::span<const float>>;

// Deep copies of the effects whose support is in `keep`, in bank order; the
// joint-variance total is cleared.
TableBank retain_tables(const TableBank& bank, std::span<const FeatureSet> keep);

// The listed rows of every column, in the order given (repeats allowed).
Result<BinnedMatrix> subset_binned(const BinnedMatrix& m, std::span<const std::uint64_t> rows);

// Under ExposureMarginals: weight·exp(offset) per row over the shorter list
// (32-bit), or the weights themselves without offsets; otherwise absent.
std::optional<std::vector<float>> measure_mass(const RefMeasure& measure, std::span<const float> weight,
                                               OptRows offset);

// The objective's deviance total of the listed rows' scores (+ offset).
Result<double> rows_deviance(std::span<const double> scores, std::span<const std::uint64_t> rows,
                             std::span<const float> y, std::span<const float> weight, OptRows offset,
                             const Loss& loss);

// ln(Σ w·y / Σ w·mean(score + offset)) over every score row.
Result<double> reanchor_shift(std::span<const double> scores, std::span<const float> y, std::span<const float> weight,
                              OptRows offset, const Loss& loss);

// The intercept shift that brings the weighted served total of the scores
// (+ offset) to the weighted observed total on the objective's own link:
// log by reanchor_shift, logit and identity by reanchor_delta on the scores
// narrowed to 32 bits, as they are served.
Result<double> link_reanchor_shift(std::span<const double> scores, std::span<const float> y,
                                   std::span<const float> weight, OptRows offset, const Loss& loss);

// Scores the bank on every matrix row and adds link_reanchor_shift to its
// f0; on failure f0 is unchanged.
Status reanchor_bank_on_link(TableBank& bank, const CatEncoderStore& encoders, const BinnedMatrix& m,
                             std::span<const float> y, std::span<const float> weight, OptRows offset,
                             const Loss& loss);

// Each 64-bit score rounded to the nearest 32-bit float (no range check).
Result<std::vector<float>> narrow_scores(std::span<const double> scores);

// Every support of the bank: dense tables, then factored effects.
std::vector<FeatureSet> bank_supports(const TableBank& bank);

}  // namespace quorvel

// The single-model boosting loop: one output, up to `n_trees` rounds of
// gradients, sampling, oblivious tree growth, leaf refinement, DART and raw
// score updates, with early stopping on a holdout and a round observer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "../../cat/encoder.hpp"
#include "../../data/bin.hpp"
#include "../../error.hpp"
#include "../../model/config.hpp"
#include "../../model/model.hpp"

namespace quorvel {

// Fits one boosted model. Validates its own inputs (configuration, fit fit_request,
// binned design, target and weight lengths), carves or takes the early-stopping
// holdout, runs the rounds on the calling thread (data-parallel work on the
// current pool) and returns the model with its one-entry fit report. The same
// inputs and seed give the same model, bit for bit, on any thread count.
Result<Model> fit_single(const Config& config, const BinnedMatrix& matrix, std::span<const float> y,
                         const FitRequest& fit_request, const CatEncoderStore& cat_encoders);

// The patience of the early-stopping rule after `best_count` trees: the
// configured rounds, or with an adaptive factor a, min(R, max(ceil(best·a), min(R, 50))).
std::uint64_t early_stopping_patience(std::uint32_t rounds, std::optional<double> adaptive, std::size_t best_count);

}  // namespace quorvel

// The fit dispatcher: the one entry through which every single-output and
// every multiclass tree-ensemble model is trained, choosing the ensemble
// strategy from the configuration.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "../cat/encoder.hpp"
#include "../data/bin.hpp"
#include "../error.hpp"
#include "../model/config.hpp"
#include "../model/model.hpp"
#include "fit_inputs.hpp"

namespace quorvel {

// Fits one single-output model under the configuration's ensemble strategy.
// `Off` is one boosted model (`fit_single`), returned as it comes; `OuterBag`
// and `GreedySelect` soups of several, each strategy checking its own inputs.
Result<Model> fit(const Config& config, const BinnedMatrix& matrix, std::span<const float> y, const FitRequest& fit_request,
                  const CatEncoderStore& cat_encoders);

// Fits a softmax model of `n_classes` classes (y holds class ids as floats).
Result<MultiClassModel> fit_multiclass(const Config& config, const BinnedMatrix& matrix, std::span<const float> y,
                                       std::size_t n_classes, std::span<const std::string> class_labels,
                                       const FitRequest& fit_request, const CatEncoderStore& cat_encoders);

}  // namespace quorvel

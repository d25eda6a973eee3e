// Native softmax boosting: K oblivious-tree ensembles, one per class, trained
// jointly. Each round turns the class scores into probabilities, derives one
// gradient/hessian set per class, grows one tree per class on the same rows
// and axes (in parallel, one task per class), updates every class's scores
// and, with a holdout, tests the multinomial deviance for early stopping.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "../../cat/encoder.hpp"
#include "../../data/bin.hpp"
#include "../../error.hpp"
#include "../../model/config.hpp"
#include "../../model/model.hpp"

namespace quorvel {

// Fits one softmax model of `n_classes` >= 2 classes on every row of the
// matrix (y holds class ids as floats). With a holdout every class is cut to
// the trees it had at the best round; each class model carries the fit's
// report (its history holds twice the mean holdout deviance per round). The
// same inputs give the same model, bit for bit, on any thread count.
Result<MultiClassModel> fit_multiclass_single(const Config& config, const BinnedMatrix& matrix,
                                              std::span<const float> y, std::size_t n_classes,
                                              std::span<const std::string> class_labels, const FitRequest& fit_request,
                                              const CatEncoderStore& cat_encoders);

}  // namespace quorvel

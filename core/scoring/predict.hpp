// Model prediction: inverse links, listed-row raw scores, correction deltas
// and multiclass raw scores and softmax probabilities.
//
// The entry points are members of `Model` and `MultiClassModel` (model.hpp):
// `predict_binned`, `score_trees_rows`, `correction_delta`, `predict_raw`
// and `predict_proba`. Their per-value kernels, the inverse links, are in
// loss/inverse_link.hpp.
#pragma once

#include <cstddef>
#include <span>

#include "../loss/inverse_link.hpp"
#include "../loss/softmax.hpp"  // softmax_row_in_place, used by predict_proba
#include "../model/model.hpp"


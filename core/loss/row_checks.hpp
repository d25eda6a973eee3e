// The fit's own checks of target and weight rows, for the members that read
// rows of a fitted model's objective outside a fit (pruning, keep-sets,
// re-anchoring, monotone repair). Texts and row indices are the fit's.
#pragma once

#include <span>

#include "../error.hpp"
#include "loss.hpp"

namespace quorvel {

// The checks the starting score applies to every row, without its sums: y
// finite, weight finite and >= 0 (-0 passes), y in the objective's target
// range; the first failing row in row order, with the row's own index. Each
// list is read to its own end, so rows beyond the shorter one are checked
// too. A `Softmax` objective passes: its class ids are checked where they
// are made, its weights by `check_multiclass_weights`.
Status check_fit_rows(const Loss& loss, RowsF32 y, RowsF32 weight);

// Every weight finite and >= 0 (-0 passes), with the single-output weight
// text under the label "multiclass".
Status check_multiclass_weights(std::span<const float> weights);

}  // namespace quorvel

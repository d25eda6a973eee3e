// The row weights a fit accepts, and the one refusal of any others.
#pragma once

#include <span>

#include "../error.hpp"

namespace quorvel {

// Every weight finite and >= 0 (-0 passes) and at least one positive: every
// weighted total a fit, a re-anchoring or a deviance takes has mass.
Status check_sample_weights(std::span<const float> weights);

// The refusal of check_sample_weights, for a check that reads the weights in
// a pass of its own (and names a bad row itself).
QmError sample_weights_error();

}  // namespace quorvel

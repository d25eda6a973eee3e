// The input checks every ensemble strategy runs before anything else.
#pragma once

#include <cstddef>

#include "../data/bin.hpp"
#include "../error.hpp"
#include "../model/config.hpp"

namespace quorvel {

// The common input checks of the ensemble strategies, in a fixed order; the
// first failure is returned.
Status validate_ensemble_fit_inputs(const Config& config, const BinnedMatrix& matrix, std::size_t n_targets,
                                    const FitRequest& fit_request);

}  // namespace quorvel

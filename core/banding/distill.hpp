// Distillation: backfitting of the first- and second-order band values and
// the intercept to the model's raw score on the training rows, curvature as
// weight, each band value shrunk toward its start by the band's measure.
#pragma once

#include "../error.hpp"
#include "records.hpp"

namespace quorvel::banding {

// Rewrites the values of the map's tables of order 1 and 2 and the
// intercept; band structures and higher orders are left as they are.
Status distill(TableMap& map, double& intercept, const BandingRows& rows, const Measure& measure,
               const BandingOptions& options);

}  // namespace quorvel::banding

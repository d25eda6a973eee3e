// Banding of a table bank: every interaction table becomes a small product
// grid of bands, chosen so that the curvature-weighted, cross-fitted move of
// the predictions stays within a fidelity budget; the banded bank is then
// re-purified and distilled back toward the training targets.
#pragma once

#include <utility>

#include "../error.hpp"
#include "../tables/bank.hpp"
#include "records.hpp"

namespace quorvel {

// The banded bank (all tables dense) and its report. The input is not changed;
// a bank with no interaction table, or whose budget cannot be met, comes back
// as an unchanged copy.
Result<std::pair<TableBank, BandingReport>> band_bank(const TableBank& bank, const BandingRows& rows,
                                                      const BandingOptions& options);

}  // namespace quorvel

// Monotone enforcement of a deployed table model: certify every constrained
// feature, repair the bank when a family fails, re-anchor the intercept on
// the training rows, keep the repair that fits the rows better and validate
// the new model.
#pragma once

#include <optional>
#include <span>
#include <utility>

#include "../data/bin.hpp"
#include "../error.hpp"
#include "../loss/loss.hpp"
#include "../tables/table_model.hpp"
#include "report.hpp"

namespace quorvel {

// `rows` are the training rows binned with the model's grids; `h` the loss
// curvature of every row at the model's score. A model that already passes
// comes back unchanged with `certified` true. Otherwise every candidate of
// repair_candidates (the slice projection, the covering repair, the crude
// repair) is re-anchored (when asked, on every link) and the one with the
// lowest weighted mean deviance on the rows is returned, the earlier one on
// a tie; the report gives that deviance before and after.
Result<std::pair<TableModel, MonotoneReport>> enforce_monotone(const TableModel& model, const BinnedMatrix& rows,
                                                              std::span<const float> y, std::span<const float> weight,
                                                              std::optional<std::span<const float>> offsets,
                                                              const Loss& objective,
                                                              std::span<const MonotoneSign> signs,
                                                              std::span<const double> h, bool reanchor);

}  // namespace quorvel

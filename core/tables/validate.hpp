// Validators for the records a table model carries. Each takes a label (and
// an index) naming the record in the caller's words; both open every message.
// The first failed check is returned.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "../data/grid.hpp"
#include "../error.hpp"
#include "bank.hpp"
#include "feature_set.hpp"
#include "tensor.hpp"

namespace quorvel {

Status validate_axis(std::string_view label, std::size_t axis_index, const AxisId& axis);
Status validate_tensor(std::string_view label, const Tensor& tensor);
// Accepts n_bins = borders + 2 (a grid with no borders and two bins is the
// merged grid of a raw feature no tree splits on) and the empty one-bin grid.
Status validate_border_grid(std::string_view label, std::size_t grid_index, const BorderGrid& grid);
// The caller checks beforehand that there are as many axes as set ids.
Status validate_effect_identity(std::string_view label, const FeatureSet& u, std::span<const AxisId> axes,
                                std::size_t raw_feature_count);

}  // namespace quorvel

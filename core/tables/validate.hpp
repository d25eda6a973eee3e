// Validators for the records a table model carries. Each takes a label (and
// an index) naming the record in the caller's words; both open every message.
// The first failed check is returned.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "../data/grid.hpp"
#include "../error.hpp"
#include "../model/correction.hpp"
#include "bank.hpp"
#include "feature_set.hpp"
#include "tensor.hpp"

namespace quorvel {

Status validate_axis(std::string_view label, std::size_t axis_index, const AxisId& axis);
// The laplace of product marginals and the floor of exposure marginals must
// be finite and > 0 (both zeros fail, the smallest positive subnormal
// passes), as InvalidConfig; the other kinds carry no parameter.
Status validate_ref_measure(const RefMeasure& measure);
Status validate_tensor(std::string_view label, const Tensor& tensor);
// Accepts n_bins = borders + 2 (a grid with no borders and two bins is the
// merged grid of a raw feature no tree splits on) and the empty one-bin grid.
Status validate_border_grid(std::string_view label, std::size_t grid_index, const BorderGrid& grid);
// Every value a served score is summed from (the intercept, each table cell,
// each factored box coefficient) lies within the 32-bit range. The first one
// beyond it is a Serialization error naming its field: a document holding it
// is corrupt, as its scores would be served as infinities. Non-finite values
// are the model validator's to refuse.
Status validate_servable_range(const TableBank& bank);
// The same for the cell correction of a tree model: each value is added to
// the served score.
Status validate_servable_range(const CorrectionBank& correction);
// The caller checks beforehand that there are as many axes as set ids.
Status validate_effect_identity(std::string_view label, const FeatureSet& u, std::span<const AxisId> axes,
                                std::size_t raw_feature_count);

}  // namespace quorvel

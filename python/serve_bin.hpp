// Serving binning of tree models: caller rows turned into a byte matrix laid
// out exactly like the model's own axes (its grids, its provenance), before
// every data pass over new rows. The columns of x are raw features 0..p-1,
// the j-th label column of cat_x is raw feature p + j.
//
// Nothing here touches a Python object; it may run with or without the
// interpreter lock, on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/data/bin.hpp"
#include "core/error.hpp"
#include "core/model/model.hpp"

namespace qpy {

using LabelColumns = std::vector<std::vector<std::string>>;

// The encoding channels of one raw feature in a model (ascending channel id);
// empty when the raw feature has no categorical axis.
std::vector<quorvel::TsEncodingId> categorical_encoding_ids_for_raw(
    std::span<const quorvel::AxisProvenance> provenance, quorvel::FeatureId raw);

// Numeric-only rows binned against the model's grids, serially, in the
// binding (no categorical input given).
quorvel::Result<quorvel::BinnedMatrix> binned_for_model(const quorvel::Model& model,
                                                        std::span<const std::vector<float>> columns);

// The rows of a serving call or a fit-side data pass. With label columns
// (even none) the engine's serving binning resolves the labels through the
// model's own encoders. The inputs are only borrowed.
quorvel::Result<quorvel::BinnedMatrix> serve_binned_for_model(const quorvel::Model& model,
                                                              std::span<const std::vector<float>> columns,
                                                              const std::optional<LabelColumns>& cat_x);

}  // namespace qpy

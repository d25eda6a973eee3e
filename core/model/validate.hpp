// Model validation and schema versions.
//
// The operations are members of `Model` and `MultiClassModel` (model.hpp):
// `required_schema_version`, `validate` and `Model::validate_binned_matrix`.
// Schema versions run from 2 to 7; a model's trees fix the lowest version it
// may be stored under:
//   depth <= 3 and <= 3 raw features     -> 2
//   depth 4..=6 and <= 3 raw features    -> 3
//   depth <= 6 and exactly 4 raw features -> 4
//   depth > 6, or more than 4 features   -> 5
// No tree shape requires 6 or 7; those versions accept any model.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "model.hpp"

namespace quorvel {

// The version one tree shape requires (depth d, r distinct raw features).
std::uint32_t tree_required_schema_version(std::size_t depth, std::size_t raw_features) noexcept;

// Refuses an encoder store in which one label is claimed by two levels of
// the same encoder (as a level label or a member).
Status validate_encoder_labels(const CatEncoderStore& store);

// Refuses a class label that occurs twice: exports and reports key their
// per-class content by label, so a repeated label would silently drop a class.
Status validate_class_labels(std::span<const std::string> labels);

}  // namespace quorvel

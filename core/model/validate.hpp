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
#include <string_view>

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

// Axis by axis the same raw feature and kind.
bool same_provenance(std::span<const AxisProvenance> a, std::span<const AxisProvenance> b) noexcept;

// What a softmax model's classes must satisfy in either form (trees or
// tables): two classes or more, one label each, every class valid and binning
// rows as class 0 does. `what` names the form in the messages.
template <class Class>
Status validate_classes(std::span<const Class> classes, std::span<const std::string> labels, std::string_view what) {
    if (classes.size() < 2) return err_invalid_input("{} model must have >= 2 classes, got {}", what, classes.size());
    if (labels.size() != classes.size())
        return err_shape("{} class_labels len {} != class count {}", what, labels.size(), classes.size());
    QM_TRY(validate_class_labels(labels));
    QM_TRY(classes[0].validate());
    for (std::size_t k = 1; k < classes.size(); ++k) {
        QM_TRY(classes[k].validate());
        if (!same_grids(classes[k].grids, classes[0].grids))
            return err_shape("{} class {} grids differ from class 0", what, k);
        if (!same_provenance(classes[k].provenance, classes[0].provenance))
            return err_shape("{} class {} provenance differ from class 0", what, k);
        // Rows are binned once, through class 0's encoders, for every class:
        // a class that encodes labels differently would be scored wrongly.
        if (!(classes[k].schema.cat_encoders == classes[0].schema.cat_encoders))
            return err_shape("{} class {} categorical encoders differ from class 0", what, k);
    }
    return {};
}

}  // namespace quorvel

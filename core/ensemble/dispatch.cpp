#include "dispatch.hpp"

#include <cmath>

#include "../engine/boost/inputs.hpp"
#include "../engine/boost/loop.hpp"

namespace quorvel {

Result<Model> fit(const Config& config, const BinnedMatrix& matrix, std::span<const float> y, const FitSpec& spec,
                  const CatEncoderStore& cat_encoders) {
    const EnsembleSpec& ensemble = config.booster.ensemble;
    if (ensemble.is_off()) return fit_single(config, matrix, y, spec, cat_encoders);
    if (ensemble.outer_bag()) return err_config("ensemble strategy OuterBag is not available yet");
    return err_config("ensemble strategy GreedySelect is not available yet");
}

Result<MultiClassModel> fit_multiclass(const Config& config, const BinnedMatrix& matrix, std::span<const float> y,
                                       std::size_t n_classes, std::span<const std::string> class_labels,
                                       const FitSpec& spec, const CatEncoderStore& cat_encoders) {
    (void)n_classes;
    (void)class_labels;
    (void)cat_encoders;
    QM_TRY(validate_ensemble_fit_inputs(config, matrix, y.size(), spec));
    const EnsembleSpec& ensemble = config.booster.ensemble;
    if (ensemble.greedy_select())
        return err_config(
            "greedy-select ensembles are single-output-only; multiclass (K>=3) supports Off or OuterBag");
    if (ensemble.outer_bag()) return err_config("multiclass ensemble strategy OuterBag is not available yet");
    return err_config("multiclass ensemble strategy Off is not available yet");
}

Status validate_ensemble_fit_inputs(const Config& config, const BinnedMatrix& matrix, std::size_t n_targets,
                                    const FitSpec& spec) {
    QM_TRY(config.validate());
    QM_TRY(validate_fit_spec(config, spec));
    QM_TRY(validate_binned_matrix(matrix));
    const std::size_t n = matrix.n_rows;
    if (n == 0) return err_invalid_input("fit requires at least one row");
    if (spec.es_holdout && spec.es_holdout->size() != n)
        return err_shape("fixed_holdout len {} != n_rows {}", spec.es_holdout->size(), n);
    if (spec.bag_groups && spec.bag_groups->size() != n)
        return err_shape("bag_groups len {} != n_rows {}", spec.bag_groups->size(), n);
    if (n_targets != n) return err_shape("y len {} != n_rows {}", n_targets, n);
    if (spec.weight) {
        if (spec.weight->size() != n) return err_shape("weight len {} != n_rows {}", spec.weight->size(), n);
        bool positive = false;
        for (const float w : *spec.weight) {
            // Negative zero passes; NaN, infinities and negatives do not.
            if (!std::isfinite(w) || w < 0.0f)
                return err_invalid_input("sample weights must be finite, nonnegative, and have positive total mass");
            positive = positive || w > 0.0f;
        }
        if (!positive)
            return err_invalid_input("sample weights must be finite, nonnegative, and have positive total mass");
    }
    if (spec.exposure && spec.exposure->size() != n)
        return err_shape("exposure len {} != n_rows {}", spec.exposure->size(), n);
    return {};
}

}  // namespace quorvel

#include "fit_inputs.hpp"

#include <cmath>

#include "../engine/boost/inputs.hpp"
#include "../model/validate.hpp"

namespace quorvel {

Status validate_ensemble_fit_inputs(const Config& config, const BinnedMatrix& matrix, std::size_t n_targets,
                                    const FitSpec& fit_spec) {
    QM_TRY(config.validate());
    QM_TRY(validate_fit_spec(config, fit_spec));
    QM_TRY(validate_binned_matrix(matrix));
    const std::size_t n = matrix.n_rows;
    if (n == 0) return err_invalid_input("fit requires at least one row");
    if (fit_spec.es_holdout && fit_spec.es_holdout->size() != n)
        return err_shape("fixed_holdout len {} != n_rows {}", fit_spec.es_holdout->size(), n);
    if (fit_spec.bag_groups && fit_spec.bag_groups->size() != n)
        return err_shape("bag_groups len {} != n_rows {}", fit_spec.bag_groups->size(), n);
    if (n_targets != n) return err_shape("y len {} != n_rows {}", n_targets, n);
    if (fit_spec.weight) {
        if (fit_spec.weight->size() != n) return err_shape("weight len {} != n_rows {}", fit_spec.weight->size(), n);
        bool positive = false;
        for (const float w : *fit_spec.weight) {
            // Negative zero passes; NaN, infinities and negatives do not.
            if (!std::isfinite(w) || w < 0.0f)
                return err_invalid_input("sample weights must be finite, nonnegative, and have positive total mass");
            positive = positive || w > 0.0f;
        }
        if (!positive)
            return err_invalid_input("sample weights must be finite, nonnegative, and have positive total mass");
    }
    if (fit_spec.exposure && fit_spec.exposure->size() != n)
        return err_shape("exposure len {} != n_rows {}", fit_spec.exposure->size(), n);
    return {};
}

}  // namespace quorvel

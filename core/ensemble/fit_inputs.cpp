/*
 * Checks a fit's configuration, request and design, then compares the length of each per-row input
 * with the design's row count and stops at the first failure.
 */
#include "fit_inputs.hpp"

#include "../data/sample_weights.hpp"
#include "../engine/boost/inputs.hpp"
#include "../model/validate.hpp"

namespace quorvel {

Status validate_ensemble_fit_inputs(const Config& config, const BinnedMatrix& matrix, std::size_t n_targets,
                                    const FitRequest& fit_request) {
    QM_TRY(config.validate());
    QM_TRY(validate_fit_request(config, fit_request));
    QM_TRY(validate_binned_matrix(matrix));
    // The design's row count is the reference for the length checks below; optional inputs are
    // compared only when present.
    const std::size_t n = matrix.n_rows;
    if (n == 0) return err_invalid_input("fit requires at least one row");
    if (fit_request.es_holdout && fit_request.es_holdout->size() != n)
        return err_shape("fixed_holdout len {} != n_rows {}", fit_request.es_holdout->size(), n);
    if (fit_request.bag_groups && fit_request.bag_groups->size() != n)
        return err_shape("bag_groups len {} != n_rows {}", fit_request.bag_groups->size(), n);
    if (n_targets != n) return err_shape("y len {} != n_rows {}", n_targets, n);
    if (fit_request.weight) {
        if (fit_request.weight->size() != n) return err_shape("weight len {} != n_rows {}", fit_request.weight->size(), n);
        // Weight values are examined only once their count is known to match; for targets and
        // exposure only the length is checked here.
        QM_TRY(check_sample_weights(*fit_request.weight));
    }
    if (fit_request.exposure && fit_request.exposure->size() != n)
        return err_shape("exposure len {} != n_rows {}", fit_request.exposure->size(), n);
    return {};
}

}  // namespace quorvel

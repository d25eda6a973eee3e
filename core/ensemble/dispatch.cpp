/*
 * Routes a training request to one strategy according to the ensemble setting. Single-output fits
 * go to a single boosted model, an outer bag or greedy selection, and input checks are left to the
 * chosen strategy. Softmax fits are checked here first, and end in either one multiclass model or
 * a bagged one.
 */
#include "dispatch.hpp"

#include "../engine/boost/inputs.hpp"
#include "../engine/boost/loop.hpp"
#include "../engine/boost/multiclass.hpp"
#include "../model/validate.hpp"
#include "greedy.hpp"
#include "multiclass_bagged.hpp"
#include "outer_bag.hpp"

namespace quorvel {

Result<Model> fit(const Config& config, const BinnedMatrix& matrix, std::span<const float> y, const FitRequest& fit_request,
                  const CatEncoderStore& cat_encoders) {
    const EnsembleSpec& ensemble = config.booster.ensemble;
    if (ensemble.is_off()) return fit_single(config, matrix, y, fit_request, cat_encoders);
    if (const EnsembleSpec::OuterBag* bag = ensemble.outer_bag())
        return fit_outer_bag(config, matrix, y, fit_request, bag->bag_subsample, bag->n_bags, bag->cell_refit,
                             cat_encoders);
    // Whatever is neither off nor an outer bag lands here, and the callee dereferences the greedy
    // settings without testing them, so a further strategy needs its own branch above.
    return fit_greedy_select(config, matrix, y, fit_request, cat_encoders);
}

Result<MultiClassModel> fit_multiclass(const Config& config, const BinnedMatrix& matrix, std::span<const float> y,
                                       std::size_t n_classes, std::span<const std::string> class_labels,
                                       const FitRequest& fit_request, const CatEncoderStore& cat_encoders) {
    QM_TRY(validate_class_labels(class_labels));
    QM_TRY(validate_ensemble_fit_inputs(config, matrix, y.size(), fit_request));
    const EnsembleSpec& ensemble = config.booster.ensemble;
    if (ensemble.greedy_select())
        return err_config(
            "greedy-select ensembles are single-output-only; multiclass (K>=3) supports Off or OuterBag");
    const EnsembleSpec::OuterBag* bag = ensemble.outer_bag();
    if (!bag) return fit_multiclass_single(config, matrix, y, n_classes, class_labels, fit_request, cat_encoders);
    // This test precedes the zero-bag test, so zero bags with cell_refit set report the cell_refit
    // error.
    if (bag->n_bags < 2 && bag->cell_refit)
        return err_config("OuterBag cell_refit requires n_bags >= 2 (needs an OOB residual)");
    if (bag->n_bags == 0) return err_config("multiclass outer bag requires n_bags >= 1");
    if (bag->n_bags == 1) {
        Config work_config = config;
        // One bag is fitted as a plain model, on a copy whose ensemble setting is back at its
        // default; the caller's configuration stays untouched.
        work_config.booster.ensemble = EnsembleSpec{};
        return fit_multiclass_single(work_config, matrix, y, n_classes, class_labels, fit_request, cat_encoders);
    }
    return fit_multiclass_bagged(config, matrix, y, n_classes, class_labels, fit_request, cat_encoders, *bag);
}

}  // namespace quorvel

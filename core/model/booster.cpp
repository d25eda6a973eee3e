#include "booster.hpp"

#include "../binning/bin_train.hpp"
#include "../ensemble/dispatch.hpp"

namespace quorvel {

Result<Model> Booster::fit_train(const BinnedMatrix& matrix, std::span<const float> y, const FitSpec& fit_spec,
                                 CatEncoderStore cat_encoders) const {
    QM_TRY_ASSIGN(Model model, fit(config, matrix, y, fit_spec, cat_encoders));
    QM_TRY(model.validate());
    QM_TRY_ASSIGN(auto bins, training_categorical_bins(matrix, cat_encoders));
    model.train_cat_bins = std::move(bins);
    return model;
}

Result<MultiClassModel> Booster::fit_multiclass_train(const BinnedMatrix& matrix, std::span<const float> y,
                                                      std::size_t n_classes, std::span<const std::string> class_labels,
                                                      const FitSpec& fit_spec, CatEncoderStore cat_encoders) const {
    QM_TRY_ASSIGN(MultiClassModel model,
                  fit_multiclass(config, matrix, y, n_classes, class_labels, fit_spec, cat_encoders));
    QM_TRY(model.validate());
    QM_TRY_ASSIGN(const auto bins, training_categorical_bins(matrix, cat_encoders));
    for (Model& m : model.classes) m.train_cat_bins = bins;
    return model;
}

}  // namespace quorvel

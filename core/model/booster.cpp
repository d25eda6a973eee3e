#include "booster.hpp"

#include "../binning/bin_train.hpp"
#include "../data/exposure.hpp"
#include "../engine/boost/reanchor.hpp"
#include "../ensemble/dispatch.hpp"
#include "../util/alloc.hpp"

namespace quorvel {

namespace {

// The fit rows as serving bins them: the design with every categorical axis
// that moves replaced by its serving bins.
Result<BinnedMatrix> served_design(const BinnedMatrix& matrix, const FitSpec& fit_spec) {
    return catch_allocation("served fit design", [&]() -> Result<BinnedMatrix> {
        BinnedMatrix out = matrix;
        for (const auto& [axis, bins] : fit_spec.serve_cat_bins) {
            if (axis >= out.data.size() || bins.size() != out.n_rows)
                return err_internal("serving bins of axis {} do not fit the design", axis);
            out.data[axis] = bins;
        }
        return out;
    });
}

// Trees grow on leakage-free training encodings of the categorical columns,
// but served rows carry the full-data encodings, so the served totals of the
// fit rows drift from the balance the fit reached. On a log link the
// intercept (and every bag's) is moved once more, on the served design, so
// that the fit rows' served total equals their observed total.
Status balance_served_totals(Model& model, const BinnedMatrix& matrix, std::span<const float> y,
                             const FitSpec& fit_spec) {
    if (fit_spec.serve_cat_bins.empty() || model.link != Link::Log) return {};
    QM_TRY_ASSIGN(const BinnedMatrix served, served_design(matrix, fit_spec));
    std::vector<float> offset;
    std::optional<std::span<const float>> off;
    if (fit_spec.exposure) {
        QM_TRY_ASSIGN(offset, compute_offset(*fit_spec.exposure, matrix.n_rows));
        off = std::span<const float>(offset);
    }
    QM_TRY_ASSIGN(std::vector<float> raw, try_alloc<float>(matrix.n_rows, "served fit-row scores"));
    QM_TRY(model.validate_binned_matrix(served));
    QM_TRY(model.score_trees_prevalidated(served, off, raw));
    std::vector<float> ones;
    std::span<const float> weight;
    if (fit_spec.weight) {
        weight = *fit_spec.weight;
    } else {
        QM_TRY_ASSIGN(ones, try_alloc<float>(matrix.n_rows, "unit weights", 1.0f));
        weight = ones;
    }
    QM_TRY_ASSIGN(const double delta, reanchor_delta(Link::Log, y, weight, raw, std::nullopt));
    const double f0 = static_cast<double>(model.f0) + delta;
    QM_TRY(check_reanchored_intercept(f0));
    model.f0 = static_cast<float>(f0);
    if (model.bag_f0)
        for (float& b : *model.bag_f0) b = static_cast<float>(static_cast<double>(b) + delta);
    return {};
}

}  // namespace

Result<Model> Booster::fit_train(const BinnedMatrix& matrix, std::span<const float> y, const FitSpec& fit_spec,
                                 CatEncoderStore cat_encoders) const {
    QM_TRY_ASSIGN(Model model, fit(config, matrix, y, fit_spec, cat_encoders));
    QM_TRY(balance_served_totals(model, matrix, y, fit_spec));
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

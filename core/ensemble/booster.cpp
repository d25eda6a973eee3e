#include "booster.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "../binning/bin_train.hpp"
#include "../data/exposure.hpp"
#include "../engine/boost/holdout.hpp"
#include "../engine/multiclass_shifts.hpp"
#include "../engine/reanchor.hpp"
#include "../loss/softmax.hpp"
#include "../util/alloc.hpp"
#include "dispatch.hpp"

namespace quorvel {

namespace {

// The fit rows as serving bins them: the design with every categorical axis
// that moves replaced by its serving bins.
Result<BinnedMatrix> served_design(const BinnedMatrix& matrix, const FitRequest& fit_request) {
    return catch_allocation("served fit design", [&]() -> Result<BinnedMatrix> {
        BinnedMatrix out = matrix;
        for (const auto& [axis, bins] : fit_request.serve_cat_bins) {
            if (axis >= out.data.size() || bins.size() != out.n_rows)
                return err_internal("serving bins of axis {} do not fit the design", axis);
            out.data[axis] = bins;
        }
        return out;
    });
}

// A single boosted model carves its early-stopping rows from the validation
// fraction itself (an outer bag of one is fitted as one model); an ensemble's
// bags draw theirs beside the caller's mask, so only the mask keeps rows out.
std::optional<float> own_validation_fraction(const Config& config) {
    const EnsembleSpec& ensemble = config.booster.ensemble;
    const EnsembleSpec::OuterBag* bag = ensemble.outer_bag();
    if (ensemble.is_off() || (bag && bag->n_bags == 1)) return config.validation_fraction;
    return std::nullopt;
}

// The fit weights (1 per row without any) with the early-stopping rows
// zeroed: the rows the trees were fit on are the ones a balance answers to;
// a zero weight adds nothing to any total.
Result<std::vector<float>> fit_row_weights(const Config& config, const FitRequest& fit_request, std::uint32_t n_rows,
                                           std::optional<std::span<const std::uint32_t>> strata) {
    std::vector<float> weight;
    if (fit_request.weight) {
        if (fit_request.weight->size() != n_rows)
            return err_internal("fit weights do not match the design ({} != {})", fit_request.weight->size(), n_rows);
        QM_TRY_ASSIGN(weight, try_alloc<float>(n_rows, "fit-row weights"));
        std::copy(fit_request.weight->begin(), fit_request.weight->end(), weight.begin());
    } else {
        QM_TRY_ASSIGN(weight, try_alloc<float>(n_rows, "fit-row weights", 1.0f));
    }
    QM_TRY_ASSIGN(const RowPartition part, partition_fit_rows(n_rows, fit_request.es_holdout,
                                                              own_validation_fraction(config), fit_request.seed, strata,
                                                              weight));
    if (part.valid)
        for (const std::size_t r : *part.valid) weight[r] = 0.0f;
    return weight;
}

// Moves a model's intercept, and every bag's, by one shift.
Status shift_intercepts(Model& model, double delta) {
    const double f0 = static_cast<double>(model.f0) + delta;
    QM_TRY(check_reanchored_intercept(f0));
    model.f0 = static_cast<float>(f0);
    if (model.bag_f0)
        for (float& b : *model.bag_f0) b = static_cast<float>(static_cast<double>(b) + delta);
    return {};
}

// Trees grow on leakage-free training encodings of the categorical columns,
// but served rows carry the full-data encodings, so the served totals of the
// fit rows drift from the balance the fit reached. On every link the
// intercept (and every bag's) is moved once more, on the served design and
// on the model's own link, so that the fit rows' served total on the response
// scale equals their observed total.
Status balance_served_totals(Model& model, const Config& config, const BinnedMatrix& matrix,
                             std::span<const float> y, const FitRequest& fit_request) {
    if (fit_request.serve_cat_bins.empty()) return {};
    QM_TRY_ASSIGN(const BinnedMatrix served, served_design(matrix, fit_request));
    std::vector<float> offset;
    std::optional<std::span<const float>> off;
    if (fit_request.exposure) {
        QM_TRY_ASSIGN(offset, compute_offset(*fit_request.exposure, matrix.n_rows));
        off = std::span<const float>(offset);
    }
    QM_TRY_ASSIGN(std::vector<float> raw, try_alloc<float>(matrix.n_rows, "served fit-row scores"));
    QM_TRY(model.validate_binned_matrix(served));
    QM_TRY(model.score_trees_prevalidated(served, off, raw));
    const std::optional<std::vector<std::uint32_t>> strata =
        es_strata_for_loss(fit_request.objective->objective_tag().loss, y);
    std::optional<std::span<const std::uint32_t>> strata_view;
    if (strata) strata_view = std::span<const std::uint32_t>(*strata);
    QM_TRY_ASSIGN(const std::vector<float> weight, fit_row_weights(config, fit_request, matrix.n_rows, strata_view));
    QM_TRY_ASSIGN(const double delta, reanchor_delta(model.link, y, weight, raw, std::nullopt));
    return shift_intercepts(model, delta);
}

// The softmax counterpart: the class intercepts are moved, on the served
// design, so that every class's served total over the fit rows equals its
// observed total.
Status balance_served_class_totals(MultiClassModel& model, const Config& config, const BinnedMatrix& matrix,
                                   std::span<const float> y, const FitRequest& fit_request) {
    if (fit_request.serve_cat_bins.empty() || model.classes.empty()) return {};
    QM_TRY_ASSIGN(const BinnedMatrix served, served_design(matrix, fit_request));
    QM_TRY_ASSIGN(const std::vector<std::uint32_t> labels, multiclass_labels(y, model.classes.size()));
    QM_TRY_ASSIGN(const std::vector<float> weight,
                  fit_row_weights(config, fit_request, matrix.n_rows, std::span<const std::uint32_t>(labels)));
    QM_TRY_ASSIGN(std::vector<float> raw, try_alloc<float>(matrix.n_rows, "served fit-row class scores"));
    std::vector<std::vector<double>> scores;
    QM_TRY(try_reserve(scores, model.classes.size(), "served fit-row class scores"));
    QM_TRY(model.classes[0].validate_binned_matrix(served));
    for (const Model& cls : model.classes) {
        QM_TRY(cls.score_trees_prevalidated(served, std::nullopt, raw));
        QM_TRY_ASSIGN(std::vector<double> s, try_alloc<double>(matrix.n_rows, "served fit-row class scores"));
        for (std::size_t i = 0; i < raw.size(); ++i) s[i] = static_cast<double>(raw[i]);
        scores.push_back(std::move(s));
    }
    QM_TRY_ASSIGN(const std::vector<double> shifts,
                  multiclass_intercept_shifts(scores, labels, weight, "served class balance"));
    for (std::size_t k = 0; k < model.classes.size(); ++k) QM_TRY(shift_intercepts(model.classes[k], shifts[k]));
    return {};
}

}  // namespace

Result<Model> Booster::fit_train(const BinnedMatrix& matrix, std::span<const float> y, const FitRequest& fit_request,
                                 CatEncoderStore cat_encoders) const {
    QM_TRY_ASSIGN(Model model, fit(config, matrix, y, fit_request, cat_encoders));
    QM_TRY(balance_served_totals(model, config, matrix, y, fit_request));
    QM_TRY(model.validate());
    QM_TRY_ASSIGN(auto bins, training_categorical_bins(matrix, cat_encoders));
    model.train_cat_bins = std::move(bins);
    return model;
}

Result<MultiClassModel> Booster::fit_multiclass_train(const BinnedMatrix& matrix, std::span<const float> y,
                                                      std::size_t n_classes, std::span<const std::string> class_labels,
                                                      const FitRequest& fit_request, CatEncoderStore cat_encoders) const {
    QM_TRY_ASSIGN(MultiClassModel model,
                  fit_multiclass(config, matrix, y, n_classes, class_labels, fit_request, cat_encoders));
    QM_TRY(balance_served_class_totals(model, config, matrix, y, fit_request));
    QM_TRY(model.validate());
    QM_TRY_ASSIGN(const auto bins, training_categorical_bins(matrix, cat_encoders));
    for (Model& m : model.classes) m.train_cat_bins = bins;
    return model;
}

}  // namespace quorvel

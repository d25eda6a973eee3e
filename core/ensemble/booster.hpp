// The engine's training facade: every fitted model leaves the engine
// validated and carrying the training-time categorical bins that later
// scoring of the fit rows needs.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "../cat/encoder.hpp"
#include "../data/bin.hpp"
#include "../error.hpp"
#include "../model/config.hpp"
#include "../model/model.hpp"

namespace quorvel {

// The settings of one fit. The binding builds one per fit from a copy of its
// booster's configuration, with the fit's observer filled in.
struct Booster {
    Config config;

    // Fits through the dispatcher, validates the model and attaches the fit
    // design's categorical bins (present and empty without categorical axes).
    // The encoders are those fitted while binning the design. With categorical
    // axes binned otherwise when served, the model's intercept is moved, on
    // its own link, so that its served total over the rows the trees were fit
    // on (the early-stopping rows left out) equals their observed total.
    Result<Model> fit_train(const BinnedMatrix& matrix, std::span<const float> y, const FitRequest& fit_request,
                            CatEncoderStore cat_encoders) const;

    // The same for a softmax model; every class model gets its own copy of
    // the categorical bins, and the class intercepts balance every class's
    // served total over the fit rows in the same way.
    Result<MultiClassModel> fit_multiclass_train(const BinnedMatrix& matrix, std::span<const float> y,
                                                 std::size_t n_classes, std::span<const std::string> class_labels,
                                                 const FitRequest& fit_request, CatEncoderStore cat_encoders) const;
};

}  // namespace quorvel

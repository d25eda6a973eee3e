// Softmax models for the multiclass table tests, assembled by hand: one
// logistic one-vs-rest model per class fitted on one shared binned design
// (single fits, or outer-bag soups whose classes share the bag draws), with
// labels cut from a generated response at its tertiles.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/ensemble/dispatch.hpp"
#include "explain_fit_fixture.hpp"

namespace quorvel::testing {

struct McCase {
    MultiClassModel model;
    BinnedMatrix design;
    std::vector<std::uint32_t> labels;
    std::vector<float> weights;
};

inline std::vector<std::uint32_t> tertile_labels(std::span<const float> y) {
    std::vector<float> s(y.begin(), y.end());
    std::sort(s.begin(), s.end());
    const float q1 = s[s.size() / 3], q2 = s[2 * s.size() / 3];
    std::vector<std::uint32_t> out;
    for (float v : y) out.push_back(v < q1 ? 0u : v < q2 ? 1u : 2u);
    return out;
}

// n_bags 0: single fits; otherwise outer-bag soups of that many bags.
inline Result<McCase> fit_mc_case(std::size_t n, std::uint64_t seed, std::uint16_t n_bags = 0,
                                  std::uint32_t trees = 12, std::uint8_t order = 3, bool categorical = false) {
    const FitRows rows = make_fit_rows(n, seed, Objective::Squared);
    std::vector<NumericColumn> num;
    for (std::uint32_t c = 0; c < 4; ++c) num.push_back({rows.num[c], FeatureId{c}});
    std::vector<CategoricalColumn> cat;
    if (categorical) cat = cat_columns(rows);
    BinConfig bins;
    bins.max_bin = 16;
    QM_TRY_ASSIGN(FittedBinnedData data,
                  bin_train_columns_with_holdout({num, cat, rows.y, std::nullopt, std::nullopt, std::nullopt}, bins,
                                                 seed));
    McCase mc;
    mc.labels = tertile_labels(rows.y);
    mc.weights.assign(n, 1.0f);
    // Bagged classes regress the 0/1 targets: a logistic fit stratifies its
    // bag draws by the target, which would give each class its own draws.
    static const Logistic logistic;
    static const SquaredError squared;
    FitRequest fit_request;
    fit_request.objective = n_bags > 0 ? static_cast<const Loss*>(&squared) : static_cast<const Loss*>(&logistic);
    fit_request.interaction.max_depth = 3;
    fit_request.interaction.max_order = order;
    fit_request.seed = seed;
    Config config;
    config.n_trees = trees;
    config.learning_rate = 0.3f;
    if (n_bags > 0) config.booster.ensemble.kind = EnsembleSpec::OuterBag{std::nullopt, 0.7f, n_bags};
    for (std::uint32_t k = 0; k < 3; ++k) {
        std::vector<float> y;
        for (std::uint32_t l : mc.labels) y.push_back(l == k ? 1.0f : 0.0f);
        QM_TRY_ASSIGN(Model m, fit(config, data.design, y, fit_request, data.encoders));
        mc.model.classes.push_back(std::move(m));
        mc.model.class_labels.push_back(std::string("c").append(std::to_string(k)));
    }
    mc.model.schema_version = mc.model.classes[0].schema_version;
    mc.design = std::move(data.design);
    return mc;
}

}  // namespace quorvel::testing

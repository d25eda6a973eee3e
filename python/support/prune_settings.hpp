// What the prune members of both tree-model classes and of the booster pass
// the engine and hand back: the prune and selection settings, taken as
// keywords straight into the engine's records, and the prune report as
// compact JSON text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/prune/records.hpp"
#include "core/prune/report_json.hpp"
#include "core/prune/selection.hpp"
#include "python/support/args.hpp"
#include "python/support/measure_settings.hpp"

namespace qpy {

// The single-model prune keeps the engine's own settings: the one-standard-
// error pick, no table penalty, tables of three or more raw features may be
// factored, main effects never dropped. The fold, multiclass and pipeline
// members pick the point of least held-out deviance instead.
inline constexpr quorvel::PruneConfig kEnginePrune{};
inline constexpr quorvel::PruneConfig kLeastDeviancePrune{.se_rule = 0.0};
inline constexpr quorvel::SelectionSettings kEngineSelection{};

// The parameters of a prune settings record held along `Path` (a member of
// the argument record, or deeper); each is placed where its member wants it.
template <auto... Path>
struct PruneParams {
    static constexpr auto se_rule = setting<Path..., &quorvel::PruneConfig::se_rule>("se_rule");
    static constexpr auto lambda_boxes = setting<Path..., &quorvel::PruneConfig::lambda_boxes>("lambda_boxes");
    static constexpr auto lambda_tables = setting<Path..., &quorvel::PruneConfig::lambda_tables>("lambda_tables");
    static constexpr auto table_min_arity =
        setting<Path..., &quorvel::PruneConfig::table_min_arity>("table_min_arity");
};

// The same for the fold selection's settings.
template <auto... Path>
struct SelectionParams {
    using S = quorvel::SelectionSettings;
    static constexpr auto min_stability = setting<Path..., &S::min_stability>("min_stability");
    static constexpr auto min_mean_gain = setting<Path..., &S::min_mean_gain>("min_mean_gain");
    static constexpr auto drop_z = setting<Path..., &S::drop_z>("drop_z");
    static constexpr auto keep_budget = setting<Path..., &S::keep_budget>("keep_budget");
    static constexpr auto fold_fidelity = setting<Path..., &S::fold_fidelity>("fold_fidelity");
    static constexpr auto prune_main_effects = setting<Path..., &S::prune_main_effects>("prune_main_effects");
};

// The held-out selection of a tree model's `prune_to_tables` (either class):
// the selection rows, the measure the tables are purified under, the prune
// settings and the number of folds. A member sets `prune`'s default where it
// holds the record.
struct HeldOutPrune {
    std::vector<std::uint64_t> sel_rows{};
    MeasureSettings measure{};
    quorvel::PruneConfig prune = kEnginePrune;
    std::uint64_t n_folds = 5;
};

// "sel_rows, ref_measure, laplace, measure_floor, se_rule, lambda_boxes,
// n_folds" for a record held at `M`, with the defaults it starts with.
template <auto M>
constexpr auto held_out_prune_params() {
    using H = HeldOutPrune;
    using Prune = PruneParams<M, &H::prune>;
    constexpr auto measure = measure_params<M, &H::measure>();
    return group(rows_arg<M, &H::sel_rows>("sel_rows"), measure.params[0], measure.params[1], measure.params[2],
                 Prune::se_rule, Prune::lambda_boxes, setting<M, &H::n_folds>("n_folds"));
}

// A writer failure is a Serialization error.
inline quorvel::Result<std::string> prune_report_text(const quorvel::PruneReport& report) {
    auto text = quorvel::prune_report_json(report);
    if (!text) return quorvel::err_serialization("could not serialize PruneReport: {}", text.error().text);
    return std::move(*text);
}

}  // namespace qpy

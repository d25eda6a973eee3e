// Training configuration: the booster's settings (`Config` with its nested
// `BoosterConfig` and `EnsembleSpec`) and the per-fit inputs (`FitRequest`).
// Default member values are the values the booster constructor stores when
// its keywords are left at their defaults.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "../data/bin.hpp"
#include "round_event.hpp"
#include "../error.hpp"
#include "../loss/loss.hpp"
#include "../loss/objectives.hpp"

namespace quorvel {

// Per-round row sampling: all rows, or minimal-variance sampling.
struct RowSampling {
    enum class Kind : std::uint8_t { Full = 0, Mvs = 1 };
    Kind kind = Kind::Full;
    float rate = 1.0f;           // Mvs only
    std::uint32_t min_rows = 1;  // Mvs only

    static RowSampling full() { return {}; }
    static RowSampling mvs(float rate, std::uint32_t min_rows) { return {Kind::Mvs, rate, min_rows}; }
    bool is_mvs() const { return kind == Kind::Mvs; }
    bool operator==(const RowSampling&) const = default;
};

// The booster's `subsample` and `mvs_min_rows` keywords: absent or >= 1 gives
// `Full`; below 1 (or NaN) gives `Mvs` with that rate; min_rows 0 is stored as 1.
RowSampling row_sampling_from_subsample(std::optional<float> subsample, std::uint32_t mvs_min_rows);

// The rate-collapse gate of the leaf step cap: the objective's own default,
// off, or an explicit pair.
struct DeltaStepGatePolicy {
    enum class Mode : std::uint8_t { ObjectiveDefault = 0, Off = 1, Explicit = 2 };
    Mode mode = Mode::ObjectiveDefault;
    GatedDeltaStep gate{};  // Explicit only

    static DeltaStepGatePolicy objective_default() { return {}; }
    static DeltaStepGatePolicy off() { return {Mode::Off, {}}; }
    static DeltaStepGatePolicy explicit_gate(GatedDeltaStep g) { return {Mode::Explicit, g}; }
    bool operator==(const DeltaStepGatePolicy&) const = default;
};

enum class RefitSchedule : std::uint8_t { AtEnd = 0, EveryK = 1 };

// Ridge refit of the leaf values: at the end of the fit, or also every
// `every_k_trees` trees.
struct RidgeRefit {
    RefitSchedule schedule = RefitSchedule::AtEnd;
    std::uint32_t every_k_trees = 0;  // EveryK only
    float l2 = 0.0f;
    std::uint8_t max_iter = 5;
    bool operator==(const RidgeRefit&) const = default;
};

enum class DartNormalization : std::uint8_t { None = 0, Normalize = 1 };

struct Dart {
    float drop_rate = 0.0f;
    DartNormalization normalization = DartNormalization::Normalize;
    bool operator==(const Dart&) const = default;
};

enum class Momentum : std::uint8_t { Off = 0, Nesterov = 1, Agbm = 2 };

// Candidate lists of greedy selection.
struct HpGrid {
    std::vector<std::uint16_t> max_bin;
    std::vector<float> lambda;
    std::vector<float> learning_rate;
    std::vector<std::uint32_t> n_trees;
    std::vector<std::uint8_t> max_interaction_order;
    std::vector<float> random_strength;
    bool operator==(const HpGrid&) const = default;
};

struct CellRefit {
    double base = 0.0;
    double gamma = 2.0;
    bool operator==(const CellRefit&) const = default;
};

// The ensemble strategy.
struct EnsembleSpec {
    // A single boosted model.
    struct Off {
        bool operator==(const Off&) const = default;
    };
    // Outer bags merged into a soup, with an optional out-of-bag cell refit.
    struct OuterBag {
        std::optional<CellRefit> cell_refit;
        float bag_subsample = 1.0f;
        std::uint16_t n_bags = 0;
        bool operator==(const OuterBag&) const = default;
    };
    // A library over the grid, greedy held-out selection and a soup.
    struct GreedySelect {
        HpGrid grid;
        std::uint16_t library_size = 0;
        std::uint8_t selection_bags = 0;
        std::uint8_t seed_top_n = 0;
        bool operator==(const GreedySelect&) const = default;
    };

    std::variant<Off, OuterBag, GreedySelect> kind;

    bool is_off() const { return std::holds_alternative<Off>(kind); }
    const OuterBag* outer_bag() const { return std::get_if<OuterBag>(&kind); }
    const GreedySelect* greedy_select() const { return std::get_if<GreedySelect>(&kind); }
    bool operator==(const EnsembleSpec&) const = default;
};

// The booster's `n_bags`, `bag_subsample`, `cell_refit_base` and
// `cell_refit_gamma` keywords. A cell-refit base without bags is refused.
Result<EnsembleSpec> ensemble_from_keywords(std::uint16_t n_bags, float bag_subsample,
                                            std::optional<double> cell_refit_base, double cell_refit_gamma);

// Ensemble, refit, DART and split-noise settings.
struct BoosterConfig {
    EnsembleSpec ensemble;
    std::optional<RidgeRefit> refit;
    std::optional<Dart> dart;
    float random_strength = 0.0f;
    bool reanchor = false;
    bool reanchor_slope = false;
    Momentum momentum = Momentum::Off;

    Status validate() const;
};

// The booster's settings. A copy shares the observer.
struct Config {
    std::uint32_t n_trees = 1000;
    float learning_rate = 0.05f;
    float lambda = 1.0f;
    float l1_leaf = 0.0f;
    float min_split_gain = 0.0f;
    std::optional<float> max_delta_step;
    RowSampling row_sampling;
    float colsample_bytree = 1.0f;
    float learning_rate_decay = 0.0f;
    std::optional<float> validation_fraction;
    std::uint32_t early_stopping_rounds = 50;
    std::optional<double> early_stopping_adaptive;
    double early_stopping_min_delta = 0.0;
    float interaction_gain_hurdle = 0.0f;
    bool interaction_gain_hurdle_adaptive = false;
    std::uint8_t leaf_refine_steps = 0;
    std::uint8_t leaf_refine_backtracks = 4;
    bool refine_closed_form_tier2 = true;
    bool incremental_mu = false;
    bool quantized_histograms = false;
    bool lambda_scale_invariant = false;
    BoosterConfig booster;
    DeltaStepGatePolicy max_delta_step_gated;
    std::shared_ptr<const RoundObserver> observer;  // empty: no observer
    std::uint32_t bag_index = 0;

    // Every setting in a fixed order; the first failure, as InvalidConfig.
    Status validate() const;
};

// Interaction and tree-shape limits of one fit.
struct InteractionPolicy {
    std::optional<std::vector<std::vector<FeatureId>>> groups;
    std::uint64_t table_budget_cells = 2000000;
    float table_budget_beta = 0.5f;
    float table_budget_order_shrink = 2.0f;
    std::uint8_t max_order = 3;
    std::uint8_t max_depth = 3;

    // The order shrink as readers use it: below 1 or not finite reads as 1.
    float effective_order_shrink() const;
    // The limits on order, depth (also against the ridge refit of `config`),
    // groups and table budget; the first failure, as InvalidConfig. Every
    // fit runs it, and the booster's constructor too, so that settings no
    // fit accepts are refused where they are given.
    Status validate(const Config& config) const;
};

// Leaf credibility limits.
struct CredibilityFloor {
    std::uint32_t min_data_in_leaf = 0;
    float min_sum_hessian_in_leaf = 0.0f;
    float min_weight_sum_in_leaf = 0.0f;
    float path_smooth = 0.0f;

    Status validate() const;
};

enum class MonoSign : std::uint8_t { Increasing = 0, Decreasing = 1 };

// Per-fit inputs. The slices and the objective are borrowed for one fit call.
struct FitRequest {
    InteractionPolicy interaction;
    const Loss* objective = &squared_error_loss();  // never null
    std::optional<std::span<const float>> weight;    // absent: 1.0 per row
    std::optional<std::span<const float>> exposure;  // turned into a log offset
    std::map<std::string, MonoSign> monotone;        // "f{axis}" -> sign; ordered by name
    CredibilityFloor credibility;
    std::optional<std::span<const bool>> es_holdout;  // true = early-stopping holdout row
    std::optional<std::span<const std::uint32_t>> bag_groups;
    std::uint64_t seed = 0;
    // (axis, serving bin of every row) of the categorical axes whose fit rows
    // are binned otherwise when served (leakage-free training encodings).
    std::span<const std::pair<std::uint32_t, std::vector<std::uint8_t>>> serve_cat_bins;
};

}  // namespace quorvel

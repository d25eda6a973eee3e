/*
 * Checks training settings before a fit and turns a few booster keywords into their stored forms.
 * Config::validate tests its own fields, then ends in BoosterConfig::validate, which goes on to
 * the ensemble and, for greedy selection, its grid; the first failure returns at once.
 * InteractionPolicy and CredibilityFloor have their own entry points, and the policy takes a
 * Config because ridge refit limits the tree depth. The keyword builders do little checking, so a
 * value such as a NaN rate is stored and refused only when the result is validated.
 */
#include "config.hpp"

#include <cmath>

namespace quorvel {

namespace {

// "finite and > 0": ±0, negatives, NaN and infinities fail.
template <class F>
bool finite_pos(F v) {
    // NaN already fails the comparison; isfinite is what turns away +infinity.
    return std::isfinite(v) && v > F(0);
}
// "finite and >= 0": +0 and -0 pass.
template <class F>
bool finite_nonneg(F v) {
    return std::isfinite(v) && v >= F(0);
}
// "finite and in (0, 1]".
bool unit_open_closed(float v) { return std::isfinite(v) && v > 0.0f && v <= 1.0f; }

// Bounds grid candidates only. InteractionPolicy::validate uses kMaxOrder below, so raising one
// limit leaves the other at 8.
constexpr std::uint8_t kMaxInteractionOrder = 8;

// One bad candidate refuses the whole grid. Repeated candidates pass.
Status validate_hp_grid(const HpGrid& g) {
    if (g.max_bin.empty() || g.lambda.empty() || g.learning_rate.empty() || g.n_trees.empty() ||
        g.max_interaction_order.empty() || g.random_strength.empty())
        return err_config("HpGrid candidate lists must be non-empty");
    for (std::uint16_t v : g.max_bin)
        if (v < 2 || v > 254) return err_config("HpGrid max_bin must be in 2..=254, got {}", v);
    for (float v : g.lambda)
        if (!finite_nonneg(v)) return err_config("HpGrid lambda must be finite and >= 0, got {}", v);
    for (float v : g.learning_rate)
        if (!finite_pos(v)) return err_config("HpGrid learning_rate must be finite and > 0, got {}", v);
    for (std::uint32_t v : g.n_trees)
        if (v == 0) return err_config("HpGrid n_trees must be > 0");
    for (std::uint8_t v : g.max_interaction_order)
        if (v < 1 || v > kMaxInteractionOrder)
            return err_config("HpGrid max_interaction_order must be in 1..={}, got {}", kMaxInteractionOrder, v);
    for (float v : g.random_strength)
        if (!finite_nonneg(v)) return err_config("HpGrid random_strength must be finite and >= 0, got {}", v);
    return {};
}

// Off matches neither branch and passes, having no settings to check.
Status validate_ensemble(const EnsembleSpec& e) {
    if (const auto* ob = e.outer_bag()) {
        if (ob->n_bags == 0) return err_config("OuterBag n_bags must be > 0");
        if (!finite_pos(ob->bag_subsample)) return err_config("OuterBag bag_subsample must be finite and > 0");
        if (ob->cell_refit) {
            if (!finite_pos(ob->cell_refit->base)) return err_config("OuterBag cell_refit base must be finite and > 0");
            if (!finite_nonneg(ob->cell_refit->gamma))
                return err_config("OuterBag cell_refit gamma must be finite and >= 0");
            // Zero bags were refused above, so testing for 1 is enough to enforce at least two.
            if (ob->n_bags == 1) return err_config("OuterBag cell_refit requires n_bags >= 2 (needs an OOB residual)");
        }
    } else if (const auto* gs = e.greedy_select()) {
        if (gs->library_size == 0) return err_config("GreedySelect library_size must be > 0");
        if (gs->selection_bags == 0) return err_config("GreedySelect selection_bags must be > 0");
        // With library_size 5, a seed_top_n of 5 passes and 6 is refused.
        if (gs->seed_top_n == 0 || gs->seed_top_n > gs->library_size)
            return err_config("GreedySelect seed_top_n must be in 1..=library_size");
        QM_TRY(validate_hp_grid(gs->grid));
    }
    return {};
}

}  // namespace

RowSampling row_sampling_from_subsample(std::optional<float> subsample, std::uint32_t mvs_min_rows) {
    // The empty test must come first because the second operand dereferences the optional. NaN
    // compares false with 1, so it is stored as an MVS rate, which Config::validate then refuses,
    // instead of quietly meaning all rows.
    if (!subsample || *subsample >= 1.0f) return RowSampling::full();
    // Config::validate refuses min_rows 0 under MVS, so 0 becomes 1 here.
    return RowSampling::mvs(*subsample, mvs_min_rows == 0 ? 1 : mvs_min_rows);
}

Result<EnsembleSpec> ensemble_from_keywords(std::uint16_t n_bags, float bag_subsample,
                                            std::optional<double> cell_refit_base, double cell_refit_gamma) {
    // Only zero bags are refused here. One bag with a base builds an OuterBag that
    // validate_ensemble later turns down.
    if (cell_refit_base && n_bags == 0)
        return err_config("cell_refit_base requires n_bags >= 2 (OOB cell refit needs bag partitions)");
    // The default spec holds Off, the variant's first alternative. With n_bags 0 it is returned
    // like that, and bag_subsample and cell_refit_gamma are dropped.
    Result<EnsembleSpec> out(std::in_place);
    if (n_bags > 0) {
        // emplace replaces Off and returns a reference into the variant, so the writes below land
        // in the returned spec.
        auto& ob = out->kind.emplace<EnsembleSpec::OuterBag>();
        if (cell_refit_base) ob.cell_refit = CellRefit{*cell_refit_base, cell_refit_gamma};
        ob.bag_subsample = bag_subsample;
        ob.n_bags = n_bags;
    }
    return out;
}

Status BoosterConfig::validate() const {
    if (refit) {
        if (!finite_nonneg(refit->l2)) return err_config("refit l2 must be finite and >= 0, got {}", refit->l2);
        if (refit->max_iter == 0) return err_config("refit max_iter must be > 0");
        // every_k_trees is ignored under AtEnd, so its default of 0 passes there.
        if (refit->schedule == RefitSchedule::EveryK && refit->every_k_trees == 0)
            return err_config("refit every_k_trees must be > 0 when set");
    }
    QM_TRY(validate_ensemble(ensemble));
    if (dart) {
        const float r = dart->drop_rate;
        if (!(std::isfinite(r) && r >= 0.0f && r < 1.0f))
            return err_config("DART drop_rate must be finite and in [0, 1), got {}", r);
        // Tested whenever dart is set, even with a drop_rate of 0.
        if (momentum != Momentum::Off)
            return err_config("DART and Nesterov/AGBM cannot be combined in the v1.5 booster pipeline");
    }
    if (!finite_nonneg(random_strength))
        return err_config("random_strength must be finite and >= 0, got {}", random_strength);
    return {};
}

Status Config::validate() const {
    if (n_trees == 0) return err_config("n_trees must be > 0");
    if (!finite_pos(learning_rate)) return err_config("learning_rate must be finite and > 0, got {}", learning_rate);
    if (!finite_nonneg(lambda)) return err_config("lambda must be finite and >= 0, got {}", lambda);
    if (!finite_nonneg(l1_leaf)) return err_config("l1_leaf must be finite and >= 0, got {}", l1_leaf);
    if (!finite_nonneg(min_split_gain))
        return err_config("min_split_gain must be finite and >= 0, got {}", min_split_gain);
    // An unset cap passes, while a set cap of 0 is an error.
    if (max_delta_step && !finite_pos(*max_delta_step))
        return err_config("max_delta_step must be finite and > 0 when set, got {}", *max_delta_step);
    // The gate's values count only in Explicit mode; in the other modes they are not looked at.
    if (max_delta_step_gated.mode == DeltaStepGatePolicy::Mode::Explicit) QM_TRY(max_delta_step_gated.gate.validate());
    if (row_sampling.is_mvs()) {
        if (!unit_open_closed(row_sampling.rate))
            return err_config("MVS rate must be finite and in (0, 1], got {}", row_sampling.rate);
        if (row_sampling.min_rows == 0) return err_config("MVS min_rows must be > 0");
    }
    if (!unit_open_closed(colsample_bytree))
        return err_config("colsample_bytree must be finite and in (0, 1], got {}", colsample_bytree);
    if (!finite_nonneg(learning_rate_decay))
        return err_config("learning_rate_decay must be finite and >= 0, got {}", learning_rate_decay);
    // Zero early_stopping_rounds is refused only when a validation fraction is set. Both ends of
    // the fraction's range are open, so 0 and 1 fail.
    if (validation_fraction) {
        const float v = *validation_fraction;
        if (!(std::isfinite(v) && v > 0.0f && v < 1.0f))
            return err_config("validation_fraction must be finite and in (0, 1), got {}", v);
        if (early_stopping_rounds == 0)
            return err_config("early_stopping_rounds must be > 0 when validation_fraction is set");
    }
    if (early_stopping_adaptive && !finite_pos(*early_stopping_adaptive))
        return err_config("early_stopping_adaptive must be finite and > 0 when set, got {}", *early_stopping_adaptive);
    {
        const double d = early_stopping_min_delta;
        if (!(std::isfinite(d) && d >= 0.0 && d < 1.0))
            return err_config("early_stopping_min_delta must be finite and in [0.0, 1.0), got {}", d);
    }
    if (!finite_nonneg(interaction_gain_hurdle))
        return err_config("interaction_gain_hurdle must be finite and >= 0, got {}", interaction_gain_hurdle);
    // With zero refine steps the backtrack count does not matter, so 0 is accepted for both.
    if (leaf_refine_steps > 0 && leaf_refine_backtracks == 0)
        return err_config("leaf_refine_backtracks must be > 0 when leaf_refine_steps is enabled");
    // Runs last, so a booster error shows up only once every check above has passed.
    return booster.validate();
}

namespace {

constexpr unsigned kMaxOrder = 8;
constexpr unsigned kMinDepth = 3;
constexpr unsigned kMaxDepth = 8;
// The ridge refit addresses a fixed 8 leaf columns per tree (depth 3).
constexpr unsigned kRefitDepth = 3;
// Equals 1 << kRefitDepth; the two must change together.
constexpr unsigned kRefitStride = 8;

}  // namespace

Status InteractionPolicy::validate(const Config& config) const {
    if (max_order < 1 || max_order > kMaxOrder)
        return err_config("interaction.max_order must be in 1..={}, got {}", kMaxOrder, max_order);
    if (max_depth < kMinDepth || max_depth > kMaxDepth)
        return err_config("interaction.max_depth must be in {}..={}, got {}", kMinDepth, kMaxDepth, max_depth);
    // Depth is at least 3 by now, so only orders above 3 can fail, such as order 5 at depth 4.
    if (max_depth < max_order)
        return err_config(
            "interaction.max_order {} exceeds interaction.max_depth {}: an oblivious tree needs one level per distinct "
            "raw feature, so order {} is unreachable at depth {}",
            max_order, max_depth, max_order, max_depth);
    if (config.booster.refit && max_depth > kRefitDepth) {
        // The range check above keeps the shift at 8 or less. For depth 5 this gives 32 leaves,
        // and the message reports 32 / 8 = 4x growth.
        const unsigned leaves = 1u << max_depth;
        return err_config(
            "ridge_refit_l2 is not supported with max_depth {} > {}: the fully-corrective refit assumes a fixed "
            "{}-leaf-column stride per tree (the design would grow {}x and be rank-deficient, since a depth-{} tree on "
            "k distinct raws realizes only prod(k_i) of its {} leaves). Set ridge_refit_l2=None or max_depth={}.",
            max_depth, kRefitDepth, kRefitStride, leaves / kRefitStride, max_depth, leaves, kRefitDepth);
    }
    // Absent groups pass, but a set, empty list does not. Group size is held to this policy's
    // max_order, not kMaxOrder: with max_order 3, a group of four is refused. Feature ids are not
    // inspected.
    if (groups) {
        if (groups->empty()) return err_config("interaction groups must be non-empty when set");
        for (const auto& group : *groups)
            if (group.empty() || group.size() > max_order)
                return err_config("interaction group order must be in 1..={}, got {}", max_order, group.size());
    }
    if (!std::isfinite(table_budget_beta) || table_budget_beta < 0.0f)
        return err_config("interaction.table_budget_beta must be finite and >= 0, got {}", table_budget_beta);
    if (table_budget_cells == 0) return err_config("interaction.table_budget_cells must be > 0");
    return {};
}

float InteractionPolicy::effective_order_shrink() const {
    // validate does not check this field; bad values are replaced on reading instead. 2.0 stays
    // 2.0, while 0.5, NaN and infinity all give 1.
    const float s = table_budget_order_shrink;
    return std::isfinite(s) && s >= 1.0f ? s : 1.0f;
}

Status CredibilityFloor::validate() const {
    // Pairing names with values lets one loop name the failing field; array order decides which is
    // reported first. min_data_in_leaf is unsigned, and any count is accepted.
    const std::pair<const char*, float> fields[] = {
        {"min_sum_hessian_in_leaf", min_sum_hessian_in_leaf},
        {"min_weight_sum_in_leaf", min_weight_sum_in_leaf},
        {"path_smooth", path_smooth},
    };
    for (const auto& [name, v] : fields)
        if (!finite_nonneg(v)) return err_config("CredibilityFloor.{} must be finite and >= 0, got {}", name, v);
    return {};
}

}  // namespace quorvel

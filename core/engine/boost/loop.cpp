#include "loop.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "../../data/exposure.hpp"
#include "../../util/alloc.hpp"
#include "../../util/parallel.hpp"
#include "../../util/profiler.hpp"
#include "../grow.hpp"
#include "common.hpp"
#include "complete.hpp"
#include "dart.hpp"
#include "gate.hpp"
#include "holdout.hpp"
#include "inputs.hpp"
#include "refine.hpp"
#include "ridge.hpp"
#include "sampling.hpp"
#include "tree_weights.hpp"
#include "update.hpp"
#include "walk.hpp"

namespace quorvel {

std::uint64_t early_stopping_patience(std::uint32_t rounds, std::optional<double> adaptive, std::size_t best_count) {
    const std::uint64_t r = rounds;
    if (!adaptive) return r;
    const std::uint64_t scaled = saturating_u64(std::ceil(static_cast<double>(best_count) * *adaptive));
    const std::uint64_t floor = std::min<std::uint64_t>(r, 50);
    return std::min<std::uint64_t>(r, std::max(scaled, floor));
}

namespace {

// The smallest normal double: a weight sum at or below it is replaced by it.
constexpr double kMinWeightSum = 2.2250738585072014e-308;

template <class Row>
double weight_sum(std::span<const float> weight, std::span<const Row> rows) {
    double s = 0.0;
    for (const Row r : rows) s += static_cast<double>(weight[static_cast<std::size_t>(r)]);
    return s > kMinWeightSum ? s : kMinWeightSum;
}

// Adds the tree to the 64-bit scores of every row and re-derives the 32-bit
// scores from them, so that rounding never accumulates across rounds.
Status accumulate_tree(std::span<double> raw64, std::span<float> raw, const BinnedMatrix& matrix,
                       const ObliviousTree& tree) {
    const std::size_t n = std::min(raw.size(), raw64.size());
    QM_TRY_ASSIGN(const TreeWalker walker, TreeWalker::make(tree, matrix.data));
    const std::span<const float> leaves = tree.leaves;
    const bool fast = walker.leaves_cover(leaves.size());
    return parallel_chunks(chunk_count(n, kRowChunk), [&](std::size_t c) -> Status {
        const std::size_t lo = c * kRowChunk;
        const std::size_t hi = std::min(n, lo + kRowChunk);
        if (fast && hi <= walker.covered_rows) {
            std::uint8_t idx[kRowChunk];
            walker.leaf_block(lo, hi - lo, idx);
            for (std::size_t i = lo; i < hi; ++i) {
                raw64[i] += static_cast<double>(leaves[idx[i - lo]]);
                raw[i] = static_cast<float>(raw64[i]);
            }
            return {};
        }
        for (std::size_t i = lo; i < hi; ++i) {
            QM_TRY_ASSIGN(const std::size_t leaf, walker.leaf(i));
            if (leaf >= leaves.size())
                return err_internal("tree scorer: leaf index {} escaped 0..{}", leaf, leaves.size());
            raw64[i] += static_cast<double>(leaves[leaf]);
            raw[i] = static_cast<float>(raw64[i]);
        }
        return {};
    });
}

void narrow_into(std::span<const double> wide, std::span<float> out) {
    parallel_each(chunk_count(out.size(), kRowChunk), [&](std::size_t c) {
        const std::size_t lo = c * kRowChunk;
        const std::size_t hi = std::min(out.size(), lo + kRowChunk);
        for (std::size_t i = lo; i < hi; ++i) out[i] = static_cast<float>(wide[i]);
    });
}

bool any_at_mu_clamp(std::span<const float> raw) {
    const std::size_t chunks = chunk_count(raw.size(), kRowChunk);
    std::vector<std::uint8_t> hit(chunks, 0);
    parallel_each(chunks, [&](std::size_t c) {
        const std::size_t lo = c * kRowChunk;
        const std::size_t hi = std::min(raw.size(), lo + kRowChunk);
        for (std::size_t i = lo; i < hi; ++i)
            if (std::fabs(raw[i]) >= 30.0f) {
                hit[c] = 1;
                return;
            }
    });
    return std::any_of(hit.begin(), hit.end(), [](std::uint8_t h) { return h != 0; });
}

Result<bool> ask_observer(const RoundObserver& observer, const RoundEvent& event) {
    try {
        return observer(event);
    } catch (...) {
        return err_internal("fit observer raised an exception");
    }
}

}  // namespace

Result<Model> fit_single(const Config& config, const BinnedMatrix& matrix, std::span<const float> y,
                         const FitSpec& fit_spec, const CatEncoderStore& cat_encoders) {
    // Set-up.
    QM_TRY(config.validate());
    QM_TRY(validate_fit_spec(config, fit_spec));
    QM_TRY(validate_binned_matrix(matrix));
    const Loss& loss = *fit_spec.objective;
    const std::size_t n = matrix.n_rows;
    if (y.size() != n) return err_shape("y len {} != n_rows {}", y.size(), n);

    std::vector<float> unit_weights;
    std::span<const float> weight;
    if (fit_spec.weight) {
        if (fit_spec.weight->size() != n) return err_shape("weight len {} != n_rows {}", fit_spec.weight->size(), n);
        weight = *fit_spec.weight;
    } else {
        QM_TRY_ASSIGN(unit_weights, try_alloc<float>(n, "unit weight", 1.0f));
        weight = unit_weights;
    }

    std::optional<std::vector<float>> offset_own;
    if (fit_spec.exposure) {
        QM_TRY_ASSIGN(std::vector<float> off, compute_offset(*fit_spec.exposure, n));
        offset_own = std::move(off);
    }
    std::optional<std::span<const float>> offset;
    if (offset_own) offset = std::span<const float>(*offset_own);

    QM_TRY_ASSIGN(const std::vector<std::uint8_t> mono_bytes, resolve_monotone(fit_spec, matrix.n_axes()));
    std::optional<std::span<const std::uint8_t>> monotone;
    if (std::any_of(mono_bytes.begin(), mono_bytes.end(), [](std::uint8_t b) { return b != kMonoNone; }))
        monotone = std::span<const std::uint8_t>(mono_bytes);

    if (matrix.n_axes() > std::numeric_limits<std::uint32_t>::max())
        return err_internal("more than u32::MAX features");
    QM_TRY_ASSIGN(std::vector<std::uint32_t> all_axes, try_alloc<std::uint32_t>(matrix.n_axes(), "axis list"));
    std::iota(all_axes.begin(), all_axes.end(), std::uint32_t{0});

    const ObjectiveTag tag = loss.objective_tag();
    const std::optional<std::vector<std::uint32_t>> strata = es_strata_for_loss(tag.loss, y);
    std::optional<std::span<const std::uint32_t>> strata_view;
    if (strata) strata_view = std::span<const std::uint32_t>(*strata);

    const bool explicit_mask = fit_spec.es_holdout.has_value();
    RowPartition part;
    if (explicit_mask) {
        QM_TRY_ASSIGN(part, split_rows_by_mask(matrix.n_rows, *fit_spec.es_holdout));
    } else {
        QM_TRY_ASSIGN(part, carve_validation_rows_stratified(matrix.n_rows, config.validation_fraction, fit_spec.seed,
                                                             strata_view));
    }
    QM_TRY(ensure_validation_mass(part.train, part.valid, weight, explicit_mask));
    const std::span<const std::uint32_t> train_rows = part.train;

    double init = 0.0;
    if (train_rows.size() == n) {
        QM_TRY_ASSIGN(init, loss.init_score(y, weight, offset));
    } else {
        std::vector<float> ty, tw, to;
        QM_TRY(try_reserve(ty, train_rows.size(), "init score y"));
        QM_TRY(try_reserve(tw, train_rows.size(), "init score weight"));
        if (offset) QM_TRY(try_reserve(to, train_rows.size(), "init score offset"));
        for (const std::uint32_t r : train_rows) {
            if (r >= y.size() || r >= weight.size() || (offset && r >= offset->size()))
                return err_internal("train row escaped fit input arrays");
            ty.push_back(y[r]);
            tw.push_back(weight[r]);
            if (offset) to.push_back((*offset)[r]);
        }
        std::optional<std::span<const float>> toff;
        if (offset) toff = std::span<const float>(to);
        QM_TRY_ASSIGN(init, loss.init_score(ty, tw, toff));
    }
    // Extreme offsets can push the best constant beyond the 32-bit range
    // (an all-underflowing exposure sum gives +inf); such an intercept cannot
    // be stored.
    if (!representable_f32(init)) return err_invalid_input("initial score {} is not finite/representable as f32", init);
    const float intercept = static_cast<float>(init);

    QM_TRY_ASSIGN(std::vector<float> raw, try_alloc<float>(n, "raw score", intercept));
    if (offset)
        for (std::size_t i = 0; i < n; ++i) raw[i] = intercept + (*offset)[i];

    const std::optional<float> default_step = loss.max_delta_step();
    std::optional<double> max_delta;
    if (config.max_delta_step) {
        max_delta = static_cast<double>(*config.max_delta_step);
    } else if (default_step) {
        max_delta = static_cast<double>(*default_step);
    }
    DeltaStepGateState gate = resolve_delta_step_gate(config, loss, default_step);

    const std::optional<Dart>& dart = config.booster.dart;
    const bool dart_active = dart && dart->drop_rate > 0.0f;
    std::vector<double> raw64;
    if (!dart_active) {
        QM_TRY_ASSIGN(raw64, try_alloc<double>(n, "raw score 64", static_cast<double>(intercept)));
        if (offset) {
            if (offset->size() < n) return err_internal("refit offset row escaped");
            for (std::size_t i = 0; i < n; ++i)
                raw64[i] = static_cast<double>((*offset)[i]) + static_cast<double>(intercept);
        }
    }

    std::vector<WeightedTree> trees;
    GradHess gh;
    GradHess gh_sampled;
    BestSnapshot best;
    QM_TRY_ASSIGN(RealizedExtent extent, RealizedExtent::try_new(matrix.n_axes()));
    HurdleReference hurdle;
    hurdle.adaptive = config.interaction_gain_hurdle_adaptive;

    DevianceScratch valid_scratch;
    DevianceScratch train_scratch;
    double best_dev = std::numeric_limits<double>::infinity();
    std::size_t best_count = 0;
    if (part.valid) {
        QM_TRY_ASSIGN(best_dev, deviance_for_rows_scratch(loss, y, raw, weight, *part.valid, valid_scratch));
    }

    const std::optional<RidgeRefit>& refit = config.booster.refit;
    const bool refit_periodic = refit && refit->schedule == RefitSchedule::EveryK && refit->every_k_trees > 0;

    std::optional<std::vector<double>> mu;
    if (config.incremental_mu && loss.supports_incremental_mu() && !dart_active && !refit) {
        std::vector<double> m;
        try {
            m.resize(n);
        } catch (...) {
            return fail(QmError::internal_bug("incremental mu buffer allocation failed"));
        }
        QM_TRY(loss.refresh_mu(raw, m));
        mu = std::move(m);
    }
    std::optional<std::span<double>> mu_view;
    if (mu) mu_view = std::span<double>(*mu);

    std::optional<GatheredRows> gathered;
    std::vector<float> gathered_y, gathered_w;
    if (config.leaf_refine_steps != 0 && !config.row_sampling.is_mvs()) {
        QM_TRY_ASSIGN(gathered_y, gather_rows(y, train_rows));
        QM_TRY_ASSIGN(gathered_w, gather_rows(weight, train_rows));
        gathered = GatheredRows{gathered_y, gathered_w};
    }

    const double train_wsum = config.observer ? weight_sum(weight, train_rows) : 1.0;
    const double valid_wsum =
        part.valid ? weight_sum(weight, std::span<const std::size_t>(*part.valid)) : 1.0;

    prof::reset();

    std::optional<MvsSetting> mvs;
    if (config.row_sampling.is_mvs()) mvs = MvsSetting{config.row_sampling.rate, config.row_sampling.min_rows};
    const bool count_target = tag.loss == LossId::Poisson || tag.loss == LossId::Tweedie;
    std::optional<TableBudgetPenalty> budget;
    if (fit_spec.interaction.table_budget_beta > 0.0f) {
        budget = TableBudgetPenalty{static_cast<double>(fit_spec.interaction.table_budget_beta),
                                    fit_spec.interaction.table_budget_cells,
                                    static_cast<double>(fit_spec.interaction.effective_order_shrink())};
    }
    std::optional<std::span<const std::vector<FeatureId>>> groups;
    if (fit_spec.interaction.groups) groups = std::span<const std::vector<FeatureId>>(*fit_spec.interaction.groups);

    StopReason stop = StopReason::MaxTrees;
    std::uint32_t rounds_trained = 0;
    std::uint32_t rounds_since_refresh = 0;
    std::size_t trees_at_last_refit = 0;
    std::vector<double> train_history;
    std::vector<double> eval_history;

    for (std::uint32_t t = 0;; ++t) {
        if (gate.observe(t, raw, offset, init, train_rows)) max_delta = gate.capped_step;

        // The round's working scores: the current scores, or under DART the
        // scores without this round's dropped trees.
        DropMask mask;
        if (dart_active) {
            QM_TRY_ASSIGN(mask, dart_drop_mask(dart->drop_rate, fit_spec.seed, t, trees.size()));
        }
        const bool dropped = std::any_of(mask.begin(), mask.end(), [](std::uint8_t m) { return m != 0; });
        std::vector<float> dart_raw;
        if (dart_active) {
            if (dropped) {
                QM_TRY_ASSIGN(dart_raw, raw_from_tree_alphas_kept(offset, matrix, trees, intercept,
                                                                  std::span<const std::uint8_t>(mask)));
            } else {
                QM_TRY(try_resize(dart_raw, n, "DART round raw"));
                std::copy(raw.begin(), raw.end(), dart_raw.begin());
            }
        }
        const std::span<const float> raw_round = dart_active ? std::span<const float>(dart_raw) : raw;

        if (mu && rounds_since_refresh >= 64) {
            QM_TRY(loss.refresh_mu(raw_round, *mu));
            rounds_since_refresh = 0;
        }

        QM_TRY(prof::timed("grad_hess", [&]() -> Status {
            if (mu) return loss.grad_hess_from_mu(y, *mu, weight, gh);
            if (t == 0 || loss.hessian_depends_on_raw()) return loss.grad_hess(y, raw_round, weight, gh);
            return loss.fill_grad_reusing_hessian(y, raw_round, weight, gh);
        }));

        QM_TRY_ASSIGN(const SampledRows sampled, sample_rows(mvs, gh, fit_spec.seed, t, train_rows));
        const std::span<const std::uint32_t> round_rows = sampled.rows_or(train_rows);
        GradHessView grow_gh(gh);
        if (sampled.drawn()) {
            QM_TRY(reweighted_gh_into(gh, sampled.rows, *sampled.weights, gh_sampled));
            grow_gh = GradHessView(gh_sampled);
        }

        const std::vector<std::uint32_t> axes = sample_axes(all_axes, fit_spec.seed, t, config.colsample_bytree);

        QM_TRY_ASSIGN(const double lambda,
                      round_lambda(config.lambda_scale_invariant, gh.h, train_rows, static_cast<double>(config.lambda)));
        GrowParams params;
        params.max_delta_step = max_delta;
        params.table_budget = budget;
        params.lambda = lambda;
        params.l1_leaf = static_cast<double>(config.l1_leaf);
        params.leaf_scale = static_cast<double>(config.learning_rate) /
                            (1.0 + static_cast<double>(t) * static_cast<double>(config.learning_rate_decay));
        params.min_split_gain = static_cast<double>(config.min_split_gain);
        params.interaction_gain_hurdle = static_cast<double>(config.interaction_gain_hurdle);
        params.seed = fit_spec.seed;
        params.random_strength = static_cast<double>(config.booster.random_strength);
        params.groups = groups;
        params.monotone = monotone;
        params.realized_extent = &extent;
        params.credibility = fit_spec.credibility;
        params.round = t;
        params.quantized = config.quantized_histograms;
        params.hessian_weighted_smoothing = count_target;
        params.unweighted = !fit_spec.weight.has_value();
        params.allow_subtraction = true;
        params.max_order = fit_spec.interaction.max_order;
        params.max_depth = fit_spec.interaction.max_depth;

        QM_TRY_ASSIGN(std::optional<GrowResult> grown, prof::timed("grow_tree", [&] {
                          return grow_oblivious_tree_with_leaf_map(matrix, grow_gh, round_rows, axes, params, hurdle,
                                                                   weight);
                      }));
        if (!grown) {
            stop = StopReason::NoSplit;
            break;
        }
        const bool all_train = round_rows.size() == train_rows.size();
        if (round_rows.size() < train_rows.size())
            QM_TRY(refit_tree_leaves(matrix, GradHessView(gh), train_rows, *grown, params));

        std::optional<std::span<const std::uint8_t>> refine_map;
        if (all_train) refine_map = std::span<const std::uint8_t>(grown->leaf_map);
        QM_TRY(prof::timed("leaf_refine", [&] {
            return refine_tree_leaves_after_grow(config, loss, y, weight, raw_round, matrix, train_rows, monotone,
                                                 grown->tree, params, refine_map, gathered);
        }));

        if (dart_active) {
            QM_TRY_ASSIGN(const float w_new, apply_dart_normalization(trees, mask, dart->normalization));
            QM_TRY_ASSIGN(raw, raw_plus_dart_round(std::move(dart_raw), matrix, trees, mask, w_new, grown->tree));
            QM_TRY(extent.record_tree(grown->tree.splits, matrix.provenance));
            trees.emplace_back(w_new, std::move(grown->tree));
        } else {
            QM_TRY(prof::timed("update_raw", [&]() -> Status {
                // The 32-bit scores are re-derived from the 64-bit ones below;
                // the row-wise update only matters for the kept means.
                if (mu) {
                    if (part.valid && all_train) {
                        QM_TRY(update_raw_split(raw, mu_view, matrix.data, grown->tree, grown->leaf_map, train_rows,
                                                *part.valid));
                    } else {
                        std::optional<std::span<const std::uint8_t>> map;
                        if (round_rows.size() == n) map = std::span<const std::uint8_t>(grown->leaf_map);
                        QM_TRY(update_raw(raw, mu_view, matrix.data, grown->tree, map));
                    }
                    ++rounds_since_refresh;
                }
                return accumulate_tree(raw64, raw, matrix, grown->tree);
            }));
            QM_TRY(extent.record_tree(grown->tree.splits, matrix.provenance));
            if (mu && any_at_mu_clamp(raw)) QM_TRY(loss.refresh_mu(raw, *mu));
            trees.emplace_back(1.0f, std::move(grown->tree));
        }

        hurdle.record(grown->root_gain);

        if (refit_periodic && !trees.empty() && trees.size() % refit->every_k_trees == 0) {
            RefitContext ctx;
            ctx.loss = &loss;
            ctx.matrix = &matrix;
            ctx.y = y;
            ctx.weight = weight;
            ctx.train_rows = train_rows;
            ctx.offset = offset;
            ctx.monotone = monotone;
            ctx.f0 = intercept;
            QM_TRY(fully_corrective_refit(refit, ctx, trees, raw));
            if (!dart_active) {
                QM_TRY_ASSIGN(raw64, raw64_from_tree_alphas_kept(offset, matrix, trees, intercept, std::nullopt));
                narrow_into(raw64, raw);
            }
            trees_at_last_refit = trees.size();
        }

        if (dart_active) {
            QM_TRY_ASSIGN(raw, raw_from_tree_alphas_kept(offset, matrix, trees, intercept, std::nullopt));
        }

        if (rounds_trained < std::numeric_limits<std::uint32_t>::max()) ++rounds_trained;

        bool patience_out = false;
        std::optional<double> eval_dev;
        if (part.valid) {
            QM_TRY_ASSIGN(const double d, prof::timed("earlystop_eval", [&] {
                              return deviance_for_rows_scratch(loss, y, raw, weight, *part.valid, valid_scratch);
                          }));
            if ((1.0 - config.early_stopping_min_delta) * best_dev > d) {
                best_dev = d;
                best_count = trees.size();
                if (refit_periodic) {
                    best.content = trees;
                } else if (dart_active) {
                    std::vector<float> alphas(trees.size());
                    for (std::size_t i = 0; i < trees.size(); ++i) alphas[i] = trees[i].first;
                    best.content = std::move(alphas);
                }
            } else {
                const std::uint64_t p =
                    early_stopping_patience(config.early_stopping_rounds, config.early_stopping_adaptive, best_count);
                const std::uint64_t since = trees.size() > best_count ? trees.size() - best_count : 0;
                patience_out = since >= p;
            }
            eval_dev = d / valid_wsum;
            eval_history.push_back(*eval_dev);
        }

        if (config.observer) {
            QM_TRY_ASSIGN(const double d, deviance_for_rows_scratch(loss, y, raw, weight, train_rows, train_scratch));
            const double train_dev = d / train_wsum;
            train_history.push_back(train_dev);
            const RoundEvent event{eval_dev, train_dev, config.bag_index, rounds_trained, config.n_trees};
            QM_TRY_ASSIGN(const bool answer, ask_observer(*config.observer, event));
            if (answer) {
                stop = StopReason::Observer;
                break;
            }
        }
        if (config.interrupt && config.interrupt->load(std::memory_order_relaxed)) {
            stop = StopReason::Observer;
            break;
        }
        if (patience_out) {
            stop = StopReason::EarlyStopping;
            break;
        }
        if (t + 1 >= config.n_trees) {
            stop = StopReason::MaxTrees;
            break;
        }
    }

    LoopOutcome out;
    out.trees = std::move(trees);
    out.raw = std::move(raw);
    out.intercept = intercept;
    out.offset = std::move(offset_own);
    out.train_rows = std::move(part.train);
    out.valid_rows = std::move(part.valid);
    out.best_count = best_count;
    out.best = std::move(best);
    out.trees_at_last_refit = trees_at_last_refit;
    out.stop_reason = stop;
    out.rounds_trained = rounds_trained;
    out.train_history = std::move(train_history);
    out.eval_history = std::move(eval_history);
    out.gate = gate;

    CompletionInputs in;
    in.config = &config;
    in.loss = &loss;
    in.matrix = &matrix;
    in.y = y;
    in.weight = weight;
    in.monotone = monotone;
    in.cat_encoders = &cat_encoders;
    return complete_fit(in, std::move(out));
}

}  // namespace quorvel

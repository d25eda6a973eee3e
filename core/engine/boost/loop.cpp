#include "loop.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "../../data/exposure.hpp"
#include "../../util/alloc.hpp"
#include "../../util/cancel.hpp"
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

// Rows of one task of the score update. Every row is updated on its own, so
// the cut changes no result; a quarter of a row chunk (about 20 us with the
// next round's gradients) keeps a late-waking thread from leaving the
// calling thread with a long tail of whole chunks.
constexpr std::size_t kUpdatePiece = kRowChunk / 4;

// Adds the tree to the 64-bit scores of every row and re-derives the 32-bit
// scores from them, so that rounding never accumulates across rounds. When
// the grower listed every matrix row once, its leaf map already holds each
// row's leaf and no column is read again. `then(c, lo, hi)` runs on each
// chunk's rows right after they are updated, while they are in cache.
template <class Then>
Status accumulate_tree(std::span<double> raw64, std::span<float> raw, const BinnedMatrix& matrix,
                       const ObliviousTree& tree, std::optional<std::span<const std::uint8_t>> leaf_map, Then&& then) {
    const std::size_t n = std::min(raw.size(), raw64.size());
    const std::span<const float> leaves = tree.leaves;
    if (leaf_map && leaf_map->size() >= n && std::has_single_bit(leaves.size()) && leaves.size() <= 256) {
        const std::uint8_t* map = leaf_map->data();
        const std::uint8_t mask = static_cast<std::uint8_t>(leaves.size() - 1);
        each_row_chunk(n, kUpdatePiece, [&](std::size_t c, std::size_t lo, std::size_t hi) {
            double* r64 = raw64.data();
            float* r32 = raw.data();
            const float* lv = leaves.data();
            for (std::size_t i = lo; i < hi; ++i) {
                r64[i] += static_cast<double>(lv[map[i] & mask]);
                r32[i] = static_cast<float>(r64[i]);
            }
            then(c, lo, hi);
        });
        return {};
    }
    QM_TRY_ASSIGN(const TreeWalker walker, TreeWalker::make(tree, matrix.data));
    const bool fast = walker.leaves_cover(leaves.size());
    return for_row_chunks(n, kRowChunk, [&](std::size_t c, std::size_t lo, std::size_t hi) -> Status {
        if (fast && hi <= walker.covered_rows) {
            std::uint8_t idx[kRowChunk];
            walker.leaf_block(lo, hi - lo, idx);
            for (std::size_t i = lo; i < hi; ++i) {
                raw64[i] += static_cast<double>(leaves[idx[i - lo]]);
                raw[i] = static_cast<float>(raw64[i]);
            }
            then(c, lo, hi);
            return {};
        }
        for (std::size_t i = lo; i < hi; ++i) {
            QM_TRY_ASSIGN(const std::size_t leaf, walker.leaf(i));
            if (leaf >= leaves.size())
                return err_internal("tree scorer: leaf index {} escaped 0..{}", leaf, leaves.size());
            raw64[i] += static_cast<double>(leaves[leaf]);
            raw[i] = static_cast<float>(raw64[i]);
        }
        then(c, lo, hi);
        return {};
    });
}

void narrow_into(std::span<const double> wide, std::span<float> out) {
    each_row_chunk(out.size(), kRowChunk, [&](std::size_t, std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) out[i] = static_cast<float>(wide[i]);
    });
}

bool any_at_mu_clamp(std::span<const float> raw) {
    const std::size_t chunks = chunk_count(raw.size(), kRowChunk);
    std::vector<std::uint8_t> hit(chunks, 0);
    each_row_chunk(raw.size(), kRowChunk, [&](std::size_t c, std::size_t lo, std::size_t hi) {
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

// Everything the rounds read, prepared once before the first round. Its
// spans point into the buffers it owns, so it stays where it was built.
struct FitInputs : FitBasics {
    const Config* config = nullptr;
    const FitRequest* fit_request = nullptr;
    const Loss* loss = nullptr;
    const BinnedMatrix* matrix = nullptr;
    std::size_t n = 0;  // matrix rows
    std::span<const float> y;
    std::optional<std::vector<float>> offset_own;
    std::optional<std::span<const float>> offset;
    RowPartition part;
    double init = 0.0;       // the best constant score of the training rows
    float intercept = 0.0f;  // `init` as a 32-bit value
    std::vector<float> gathered_y, gathered_w;
    std::optional<GatheredRows> gathered;
    double train_wsum = 1.0;
    double valid_wsum = 1.0;
    std::optional<MvsSetting> mvs;
    bool count_target = false;  // Poisson and Tweedie smooth by hessian mass
    GrowParams grow;  // the settings every round shares
    std::vector<std::uint8_t> splittable;  // per model axis, for every round's tree
    bool train_every_row = false;          // the training rows are every matrix row, in order
    bool dart_active = false;
    bool refit_periodic = false;

    std::span<const std::uint32_t> train_rows() const { return part.train; }
    const Dart& dart() const { return *config->booster.dart; }
    FitData data() const { return FitData{loss, matrix, y, weight, monotone}; }
};

// The scores, trees and per-round working state the rounds carry forward.
struct RoundState {
    std::vector<float> raw;      // every matrix row's score
    std::vector<double> raw64;   // the same in 64 bits (empty under DART)
    std::optional<std::vector<double>> mu;
    std::uint32_t rounds_since_refresh = 0;
    std::optional<double> max_delta;
    DeltaStepGateState gate;
    std::vector<WeightedTree> trees;
    GradHess gh;
    GradHess gh_sampled;
    // The round whose gradients `gh` already holds, taken in the pass that
    // added the previous tree (they equal what that round would compute).
    std::optional<std::uint32_t> gh_ready_for;
    RealizedExtent extent;
    HurdleReference hurdle;
    std::size_t trees_at_last_refit = 0;
    std::uint32_t rounds_trained = 0;
    std::vector<double> train_history;
    DevianceScratch train_scratch;
};

// What the early-stopping rule saw after one round.
struct HoldoutCheck {
    std::optional<double> eval_dev;  // holdout deviance / holdout weight
    bool patience_out = false;
};

// The early-stopping rule over the holdout rows: the best deviance so far,
// the tree count that reached it and what completion needs to restore it.
struct EarlyStopTracker {
    DevianceScratch scratch;
    double best_dev = std::numeric_limits<double>::infinity();
    std::size_t best_count = 0;
    BestSnapshot best;
    std::vector<double> history;

    Status start(const FitInputs& in, std::span<const float> raw) {
        if (!in.part.valid) return {};
        QM_TRY_ASSIGN(best_dev, deviance_for_rows_scratch(*in.loss, in.y, raw, in.weight, *in.part.valid, scratch));
        return {};
    }

    Result<HoldoutCheck> check(const FitInputs& in, std::span<const float> raw,
                               const std::vector<WeightedTree>& trees) {
        HoldoutCheck out;
        if (!in.part.valid) return out;
        const Config& config = *in.config;
        QM_TRY_ASSIGN(const double d, prof::timed("earlystop_eval", [&] {
                          return deviance_for_rows_scratch(*in.loss, in.y, raw, in.weight, *in.part.valid, scratch);
                      }));
        if ((1.0 - config.early_stopping_min_delta) * best_dev > d) {
            best_dev = d;
            best_count = trees.size();
            if (in.refit_periodic) {
                best.content = trees;
            } else if (in.dart_active) {
                std::vector<float> alphas(trees.size());
                for (std::size_t i = 0; i < trees.size(); ++i) alphas[i] = trees[i].alpha;
                best.content = std::move(alphas);
            }
        } else {
            const std::uint64_t p =
                early_stopping_patience(config.early_stopping_rounds, config.early_stopping_adaptive, best_count);
            const std::uint64_t since = trees.size() > best_count ? trees.size() - best_count : 0;
            out.patience_out = since >= p;
        }
        out.eval_dev = d / in.valid_wsum;
        history.push_back(*out.eval_dev);
        return out;
    }
};

// The fit's weights (unit weights without a fit weight), log-exposure offset,
// monotone directions and axes.
Status prepare_row_inputs(FitInputs& in) {
    const FitRequest& fit_request = *in.fit_request;
    QM_TRY(prepare_fit_basics(in, fit_request, *in.matrix));
    if (fit_request.exposure) {
        QM_TRY_ASSIGN(std::vector<float> off, compute_offset(*fit_request.exposure, in.n));
        in.offset_own = std::move(off);
    }
    if (in.offset_own) in.offset = std::span<const float>(*in.offset_own);
    return {};
}

// The training and early-stopping rows: the fit's own holdout mask, or a
// stratified carve of the configured validation fraction.
Status partition_rows(FitInputs& in) {
    const FitRequest& fit_request = *in.fit_request;
    const std::optional<std::vector<std::uint32_t>> strata = es_strata_for_loss(in.loss->objective_tag().loss, in.y);
    std::optional<std::span<const std::uint32_t>> strata_view;
    if (strata) strata_view = std::span<const std::uint32_t>(*strata);
    QM_TRY_ASSIGN(in.part, partition_fit_rows(in.matrix->n_rows, fit_request.es_holdout, in.config->validation_fraction,
                                              fit_request.seed, strata_view, in.weight));
    return {};
}

// The objective's best constant score over the training rows.
Status initial_score(FitInputs& in) {
    const std::span<const std::uint32_t> train_rows = in.train_rows();
    const Loss& loss = *in.loss;
    double init = 0.0;
    if (train_rows.size() == in.n) {
        QM_TRY_ASSIGN(init, loss.init_score(in.y, in.weight, in.offset));
    } else {
        std::vector<float> ty, tw, to;
        QM_TRY(try_reserve(ty, train_rows.size(), "init score y"));
        QM_TRY(try_reserve(tw, train_rows.size(), "init score weight"));
        if (in.offset) QM_TRY(try_reserve(to, train_rows.size(), "init score offset"));
        for (const std::uint32_t r : train_rows) {
            if (r >= in.y.size() || r >= in.weight.size() || (in.offset && r >= in.offset->size()))
                return err_internal("train row escaped fit input arrays");
            ty.push_back(in.y[r]);
            tw.push_back(in.weight[r]);
            if (in.offset) to.push_back((*in.offset)[r]);
        }
        std::optional<std::span<const float>> toff;
        if (in.offset) toff = std::span<const float>(to);
        QM_TRY_ASSIGN(init, loss.init_score(ty, tw, toff));
    }
    // Extreme offsets can push the best constant beyond the 32-bit range
    // (an all-underflowing exposure sum gives +inf); such an intercept cannot
    // be stored.
    if (!representable_f32(init)) return err_invalid_input("initial score {} is not finite/representable as f32", init);
    in.init = init;
    in.intercept = static_cast<float>(init);
    return {};
}

// Settings every round shares: sampling, refinement rows, table budget,
// interaction groups, DART and periodic refit switches.
Status prepare_round_settings(FitInputs& in) {
    const Config& config = *in.config;
    const FitRequest& fit_request = *in.fit_request;
    const std::optional<Dart>& dart = config.booster.dart;
    in.dart_active = dart && dart->drop_rate > 0.0f;
    const std::optional<RidgeRefit>& refit = config.booster.refit;
    in.refit_periodic = refit && refit->schedule == RefitSchedule::EveryK && refit->every_k_trees > 0;

    if (config.leaf_refine_steps != 0 && !config.row_sampling.is_mvs()) {
        QM_TRY_ASSIGN(in.gathered_y, gather_rows(in.y, in.train_rows()));
        QM_TRY_ASSIGN(in.gathered_w, gather_rows(in.weight, in.train_rows()));
        in.gathered = GatheredRows{in.gathered_y, in.gathered_w};
    }
    in.train_wsum = config.observer ? weight_sum(in.weight, in.train_rows()) : 1.0;
    in.valid_wsum = in.part.valid ? weight_sum(in.weight, std::span<const std::size_t>(*in.part.valid)) : 1.0;

    if (config.row_sampling.is_mvs()) in.mvs = MvsSetting{config.row_sampling.rate, config.row_sampling.min_rows};
    const LossId loss_id = in.loss->objective_tag().loss;
    in.count_target = loss_id == LossId::Poisson || loss_id == LossId::Tweedie;
    in.grow = fit_grow_params(config, fit_request, in.monotone);
    QM_TRY_ASSIGN(in.splittable, splittable_axes(*in.matrix));
    in.grow.splittable = std::span<const std::uint8_t>(in.splittable);
    in.train_every_row = rows_are_all(in.train_rows(), in.n);
    in.grow.hessian_weighted_smoothing = in.count_target;
    return {};
}

Status prepare_inputs(FitInputs& in, const Config& config, const BinnedMatrix& matrix, std::span<const float> y,
                      const FitRequest& fit_request) {
    QM_TRY(config.validate());
    QM_TRY(validate_fit_request(config, fit_request));
    QM_TRY(validate_binned_matrix(matrix));
    in.config = &config;
    in.fit_request = &fit_request;
    in.loss = fit_request.objective;
    in.matrix = &matrix;
    in.n = matrix.n_rows;
    if (y.size() != in.n) return err_shape("y len {} != n_rows {}", y.size(), in.n);
    in.y = y;
    QM_TRY(prepare_row_inputs(in));
    QM_TRY(partition_rows(in));
    QM_TRY(initial_score(in));
    return prepare_round_settings(in);
}

// The scores at the intercept (plus offset), the step cap and its gate, and
// the incremental means where the objective keeps them.
Status start_state(const FitInputs& in, RoundState& st) {
    const Config& config = *in.config;
    const Loss& loss = *in.loss;
    const std::size_t n = in.n;
    QM_TRY_ASSIGN(st.raw, try_alloc<float>(n, "raw score", in.intercept));
    if (in.offset)
        for (std::size_t i = 0; i < n; ++i) st.raw[i] = in.intercept + (*in.offset)[i];

    const std::optional<float> default_step = loss.max_delta_step();
    if (config.max_delta_step) {
        st.max_delta = static_cast<double>(*config.max_delta_step);
    } else if (default_step) {
        st.max_delta = static_cast<double>(*default_step);
    }
    st.gate = resolve_delta_step_gate(config, loss, default_step);

    if (!in.dart_active) {
        QM_TRY_ASSIGN(st.raw64, try_alloc<double>(n, "raw score 64", static_cast<double>(in.intercept)));
        if (in.offset) {
            if (in.offset->size() < n) return err_internal("refit offset row escaped");
            for (std::size_t i = 0; i < n; ++i)
                st.raw64[i] = static_cast<double>((*in.offset)[i]) + static_cast<double>(in.intercept);
        }
    }
    QM_TRY_ASSIGN(st.extent, RealizedExtent::try_new(in.matrix->n_axes()));
    st.hurdle.adaptive = config.interaction_gain_hurdle_adaptive;

    if (config.incremental_mu && loss.supports_incremental_mu() && !in.dart_active && !config.booster.refit) {
        QM_TRY_ASSIGN(std::vector<double> m, try_alloc<double>(n, "incremental mu", 0.0));
        QM_TRY(loss.refresh_mu(st.raw, m));
        st.mu = std::move(m);
    }
    return {};
}

// The scores a round's gradients are taken at: the current scores, or under
// DART the scores without the trees this round drops.
struct WorkingScores {
    DropMask mask;
    std::vector<float> dart_raw;
    std::span<const float> raw;
};

Status working_scores(const FitInputs& in, const RoundState& st, std::uint32_t t, WorkingScores& ws) {
    if (!in.dart_active) {
        ws.raw = st.raw;
        return {};
    }
    QM_TRY_ASSIGN(ws.mask, dart_drop_mask(in.dart().drop_rate, in.fit_request->seed, t, st.trees.size()));
    const bool dropped = std::any_of(ws.mask.begin(), ws.mask.end(), [](std::uint8_t m) { return m != 0; });
    if (dropped) {
        QM_TRY_ASSIGN(ws.dart_raw, raw_from_tree_alphas_kept(in.offset, *in.matrix, st.trees, in.intercept,
                                                             std::span<const std::uint8_t>(ws.mask)));
    } else {
        QM_TRY(try_resize(ws.dart_raw, in.n, "DART round raw"));
        std::copy(st.raw.begin(), st.raw.end(), ws.dart_raw.begin());
    }
    ws.raw = ws.dart_raw;
    return {};
}

Status round_gradients(const FitInputs& in, RoundState& st, std::uint32_t t, std::span<const float> raw_round) {
    const Loss& loss = *in.loss;
    if (st.mu && st.rounds_since_refresh >= 64) {
        QM_TRY(loss.refresh_mu(raw_round, *st.mu));
        st.rounds_since_refresh = 0;
    }
    const bool ready = st.gh_ready_for == t;
    st.gh_ready_for.reset();
    if (ready) return {};
    return prof::timed("grad_hess", [&]() -> Status {
        if (st.mu) return loss.grad_hess_from_mu(in.y, *st.mu, in.weight, st.gh);
        if (t == 0 || loss.hessian_depends_on_raw()) return loss.grad_hess(in.y, raw_round, in.weight, st.gh);
        return loss.fill_grad_reusing_hessian(in.y, raw_round, in.weight, st.gh);
    });
}

// The rows a round grows its tree on, with the gradients to grow it from
// (reweighted when rows were sampled).
struct RoundRows {
    SampledRows sampled;
    std::span<const std::uint32_t> rows;
    GradHessView gh;
};

Result<RoundRows> round_rows(const FitInputs& in, RoundState& st, std::uint32_t t) {
    RoundRows out;
    QM_TRY_ASSIGN(out.sampled, sample_rows(in.mvs, st.gh, in.fit_request->seed, t, in.train_rows()));
    out.rows = out.sampled.rows_or(in.train_rows());
    out.gh = GradHessView(st.gh);
    if (out.sampled.drawn()) {
        QM_TRY(reweighted_gh_into(st.gh, out.sampled.rows, *out.sampled.weights, st.gh_sampled));
        out.gh = GradHessView(st.gh_sampled);
    }
    return out;
}

Result<GrowParams> round_params(const FitInputs& in, RoundState& st, const RoundRows& rows, std::uint32_t t) {
    QM_TRY_ASSIGN(const double lambda, round_lambda(in.config->lambda_scale_invariant, st.gh.h, in.train_rows(),
                                                    static_cast<double>(in.config->lambda)));
    GrowParams params = in.grow;
    params.max_delta_step = st.max_delta;
    params.lambda = lambda;
    params.leaf_scale = round_learning_rate(*in.config, t);
    params.realized_extent = &st.extent;
    params.round = t;
    if (!rows.sampled.drawn()) params.every_row = in.train_every_row;
    return params;
}

// Re-fits a sampled tree's leaves on every training row, then refines them.
Status settle_leaves(const FitInputs& in, RoundState& st, const RoundRows& rows, std::span<const float> raw_round,
                     GrowResult& grown, const GrowParams& params) {
    const std::span<const std::uint32_t> train_rows = in.train_rows();
    if (rows.rows.size() < train_rows.size())
        QM_TRY(refit_tree_leaves(*in.matrix, GradHessView(st.gh), train_rows, grown, params));

    RefineInputs refine;
    refine.config = in.config;
    refine.data = in.data();
    refine.base_raw = raw_round;
    refine.train_rows = train_rows;
    refine.params = &params;
    if (rows.rows.size() == train_rows.size()) refine.leaf_map = std::span<const std::uint8_t>(grown.leaf_map);
    refine.gathered = in.gathered;
    return prof::timed("leaf_refine", [&] { return refine_tree_leaves_after_grow(refine, grown.tree); });
}

// Whether round t + 1's gradients can be taken while round t's tree is
// added: they are plain gradients at the scores this pass leaves (no DART,
// kept means or periodic refit between), and another round follows.
bool next_gradients_fuse(const FitInputs& in, const RoundState& st, std::uint32_t t) {
    return !in.dart_active && !st.mu && !in.refit_periodic && in.loss->hessian_depends_on_raw() &&
           t + 1 < in.config->n_trees && st.gh.g.size() == in.n && st.gh.h.size() == in.n &&
           st.raw.size() == in.n && in.y.size() == in.n && in.weight.size() == in.n;
}

// Adds the tree to the scores and, where it may, takes the next round's
// gradients chunk by chunk in the same pass. A chunk whose gradients fail
// leaves the next round to compute them all again, so that it reports the
// failure as it would have.
Status accumulate_with_next_gradients(const FitInputs& in, RoundState& st, std::uint32_t t,
                                      const BinnedMatrix& matrix, const ObliviousTree& tree,
                                      std::optional<std::span<const std::uint8_t>> every_row) {
    if (!next_gradients_fuse(in, st, t)) {
        return accumulate_tree(st.raw64, st.raw, matrix, tree, every_row, [](std::size_t, std::size_t, std::size_t) {});
    }
    std::atomic<bool> failed{false};
    const Loss& loss = *in.loss;
    const std::span<const float> raw = st.raw;
    const std::span<float> g = st.gh.g;
    const std::span<float> h = st.gh.h;
    auto next = [&](std::size_t, std::size_t lo, std::size_t hi) {
        const std::size_t k = hi - lo;
        if (!loss.grad_hess_into(in.y.subspan(lo, k), raw.subspan(lo, k), in.weight.subspan(lo, k), g.subspan(lo, k),
                                 h.subspan(lo, k))) {
            failed.store(true, std::memory_order_relaxed);
        }
    };
    QM_TRY(accumulate_tree(st.raw64, st.raw, matrix, tree, every_row, next));
    if (!failed.load()) st.gh_ready_for = t + 1;
    return {};
}

// Adds the round's tree: under DART with the normalised weight and the
// scores rebuilt, otherwise with weight 1 and the scores (and kept means)
// updated in place.
Status add_tree(const FitInputs& in, RoundState& st, WorkingScores& ws, const RoundRows& rows, GrowResult& grown,
                std::uint32_t t) {
    const BinnedMatrix& matrix = *in.matrix;
    if (in.dart_active) {
        QM_TRY_ASSIGN(const float w_new, apply_dart_normalization(st.trees, ws.mask, in.dart().normalization));
        QM_TRY_ASSIGN(st.raw, raw_plus_dart_round(std::move(ws.dart_raw), matrix, st.trees, ws.mask, w_new,
                                                  grown.tree));
        QM_TRY(st.extent.record_tree(grown.tree.splits, matrix.provenance));
        st.trees.emplace_back(w_new, std::move(grown.tree));
        return {};
    }
    const bool all_train = rows.rows.size() == in.train_rows().size();
    std::optional<std::span<double>> mu_view;
    if (st.mu) mu_view = std::span<double>(*st.mu);
    QM_TRY(prof::timed("update_raw", [&]() -> Status {
        // The 32-bit scores are re-derived from the 64-bit ones below;
        // the row-wise update only matters for the kept means.
        if (st.mu) {
            if (in.part.valid && all_train) {
                QM_TRY(update_raw_split(st.raw, mu_view, matrix.data, grown.tree, grown.leaf_map, in.train_rows(),
                                        *in.part.valid));
            } else {
                std::optional<std::span<const std::uint8_t>> map;
                if (rows.rows.size() == in.n) map = std::span<const std::uint8_t>(grown.leaf_map);
                QM_TRY(update_raw(st.raw, mu_view, matrix.data, grown.tree, map));
            }
            ++st.rounds_since_refresh;
        }
        std::optional<std::span<const std::uint8_t>> every_row;
        if (!rows.sampled.drawn() && rows.rows.size() == in.n) every_row = std::span<const std::uint8_t>(grown.leaf_map);
        return accumulate_with_next_gradients(in, st, t, matrix, grown.tree, every_row);
    }));
    QM_TRY(st.extent.record_tree(grown.tree.splits, matrix.provenance));
    if (st.mu && any_at_mu_clamp(st.raw)) QM_TRY(in.loss->refresh_mu(st.raw, *st.mu));
    st.trees.emplace_back(1.0f, std::move(grown.tree));
    return {};
}

// Every k trees, re-solves all tree weights and leaves jointly and rebuilds
// the scores from them.
Status periodic_refit(const FitInputs& in, RoundState& st) {
    const std::optional<RidgeRefit>& refit = in.config->booster.refit;
    if (!in.refit_periodic || st.trees.empty() || st.trees.size() % refit->every_k_trees != 0) return {};
    const RefitContext ctx{in.data(), in.train_rows(), in.offset, in.intercept};
    QM_TRY(fully_corrective_refit(refit, ctx, st.trees, st.raw));
    if (!in.dart_active) {
        QM_TRY_ASSIGN(st.raw64, raw64_from_tree_alphas_kept(in.offset, *in.matrix, st.trees, in.intercept,
                                                            std::nullopt));
        narrow_into(st.raw64, st.raw);
    }
    st.trees_at_last_refit = st.trees.size();
    return {};
}

// One round: gradients, rows, growth, leaves, the new tree and the refits.
// False when no admissible split was found (nothing was added).
Result<bool> run_round(const FitInputs& in, RoundState& st, std::uint32_t t) {
    if (st.gate.observe(t, st.raw, in.offset, in.init, in.train_rows())) st.max_delta = st.gate.capped_step;

    WorkingScores ws;
    QM_TRY(working_scores(in, st, t, ws));
    QM_TRY(round_gradients(in, st, t, ws.raw));
    QM_TRY_ASSIGN(const RoundRows rows, round_rows(in, st, t));
    const std::vector<std::uint32_t> axes =
        sample_axes(in.all_axes, in.fit_request->seed, t, in.config->colsample_bytree);
    QM_TRY_ASSIGN(const GrowParams params, round_params(in, st, rows, t));

    QM_TRY_ASSIGN(std::optional<GrowResult> grown, prof::timed("grow_tree", [&] {
                      return grow_oblivious_tree_with_leaf_map(*in.matrix, rows.gh, rows.rows, axes, params,
                                                               st.hurdle, in.weight);
                  }));
    if (!grown) return false;
    QM_TRY(settle_leaves(in, st, rows, ws.raw, *grown, params));
    QM_TRY(add_tree(in, st, ws, rows, *grown, t));
    st.hurdle.record(grown->root_gain);
    QM_TRY(periodic_refit(in, st));
    if (in.dart_active) {
        QM_TRY_ASSIGN(st.raw, raw_from_tree_alphas_kept(in.offset, *in.matrix, st.trees, in.intercept, std::nullopt));
    }
    if (st.rounds_trained < std::numeric_limits<std::uint32_t>::max()) ++st.rounds_trained;
    return true;
}

// Reports the round to the observer, when one is set; true asks to stop.
Result<bool> observe_round(const FitInputs& in, RoundState& st, std::optional<double> eval_dev) {
    const Config& config = *in.config;
    if (!config.observer) return false;
    QM_TRY_ASSIGN(const double d,
                  deviance_for_rows_scratch(*in.loss, in.y, st.raw, in.weight, in.train_rows(), st.train_scratch));
    const double train_dev = d / in.train_wsum;
    st.train_history.push_back(train_dev);
    const RoundEvent event{eval_dev, train_dev, config.bag_index, st.rounds_trained, config.n_trees};
    return ask_observer(*config.observer, event);
}

Result<StopReason> run_rounds(const FitInputs& in, RoundState& st, EarlyStopTracker& es) {
    for (std::uint32_t t = 0;; ++t) {
        QM_TRY_ASSIGN(const bool grew, run_round(in, st, t));
        if (!grew) return StopReason::NoSplit;
        QM_TRY_ASSIGN(const HoldoutCheck check, es.check(in, st.raw, st.trees));
        QM_TRY_ASSIGN(const bool observer_stop, observe_round(in, st, check.eval_dev));
        if (observer_stop) return StopReason::Observer;
        QM_TRY(check_cancel());
        if (check.patience_out) return StopReason::EarlyStopping;
        if (t + 1 >= in.config->n_trees) return StopReason::MaxTrees;
    }
}

LoopOutcome loop_outcome(FitInputs& in, RoundState& st, EarlyStopTracker& es, StopReason stop) {
    LoopOutcome out;
    out.trees = std::move(st.trees);
    out.raw = std::move(st.raw);
    out.intercept = in.intercept;
    out.offset = std::move(in.offset_own);
    out.train_rows = std::move(in.part.train);
    out.valid_rows = std::move(in.part.valid);
    out.best_count = es.best_count;
    out.best = std::move(es.best);
    out.trees_at_last_refit = st.trees_at_last_refit;
    out.stop_reason = stop;
    out.rounds_trained = st.rounds_trained;
    out.train_history = std::move(st.train_history);
    out.eval_history = std::move(es.history);
    out.gate = st.gate;
    return out;
}

}  // namespace

Result<Model> fit_single(const Config& config, const BinnedMatrix& matrix, std::span<const float> y,
                         const FitRequest& fit_request, const CatEncoderStore& cat_encoders) {
    FitInputs in;
    QM_TRY(prepare_inputs(in, config, matrix, y, fit_request));
    RoundState st;
    QM_TRY(start_state(in, st));
    EarlyStopTracker es;
    QM_TRY(es.start(in, st.raw));

    prof::reset();
    QM_TRY_ASSIGN(const StopReason stop, run_rounds(in, st, es));

    const CompletionInputs done{&config, in.data(), &cat_encoders};
    return complete_fit(done, loop_outcome(in, st, es, stop));
}

}  // namespace quorvel

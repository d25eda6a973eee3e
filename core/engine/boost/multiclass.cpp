/*
 * Trains the softmax ensemble round by round. Validated inputs go into one McInputs that the
 * rounds only read, scores, trees and buffers live in McState, and a McRound fixes the rows, axes
 * and settings that the class trees of a round share. The gradients of every class come from the
 * same scores before a tree is grown, and scores change only after every class has grown, so
 * classes never see each other's updates within a round. Parallel tasks are split by class and
 * write only their own class's slots. The holdout deviance then picks the best round, to which the
 * finished ensembles are cut back.
 */
#include "multiclass.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "../../loss/softmax.hpp"
#include "../../util/alloc.hpp"
#include "../../util/cancel.hpp"
#include "../../format.hpp"
#include "../../util/parallel.hpp"
#include "../../util/profiler.hpp"
#include "../grow.hpp"
#include "complete.hpp"
#include "holdout.hpp"
#include "inputs.hpp"
#include "loop.hpp"
#include "multiclass_sampling.hpp"
#include "sampling.hpp"
#include "update.hpp"

namespace quorvel {

namespace {

// The link is the identity, so a class model alone yields a raw score; a probability needs the
// scores of all K classes together.
constexpr ObjectiveTag kSoftmaxTag{Link::Identity, LossId::Softmax, std::nullopt};

// Everything the rounds read, prepared once.
struct McInputs : FitBasics {
    // These three pointers borrow the caller's arguments, which have to outlive the struct.
    const Config* config = nullptr;
    const FitRequest* fit_request = nullptr;
    const BinnedMatrix* matrix = nullptr;
    std::size_t n = 0;  // matrix rows
    std::size_t k = 0;  // classes
    // Indexed by matrix row and filled for holdout rows too, since the holdout deviance reads it
    // through the same row numbers as training.
    std::vector<std::uint32_t> labels;
    // An empty `part.valid` means there is no holdout, and that alone turns the early-stopping
    // test off.
    RowPartition part;
    // Starting score of each class. It fills the raw scores and later becomes the class model's
    // base score, narrowed to float both times so that training and prediction start from the same
    // value.
    std::vector<double> priors;
    GrowParams grow;  // the settings every round shares
    // `grow.splittable` is a span over this vector, so the vector must not be resized once the
    // span is set, and a copy of the struct would still point at the original.
    std::vector<std::uint8_t> splittable;  // per model axis, for every round's tree

    std::span<const std::uint32_t> train_rows() const { return part.train; }
    // Comparing sizes is enough only because a partition lists a row at most once.
    bool all_rows_train() const { return part.train.size() == n; }
};

// The class scores, trees and per-round buffers (allocated once, reused
// every round), and the early-stopping record.
struct McState {
    // Holdout rows are kept up to date as well, so the deviance is read straight from here without
    // predicting again.
    std::vector<std::vector<float>> raw;  // per class, every matrix row
    // The inner lists can differ in length: a class that finds no split in a round adds no tree
    // while the others do.
    std::vector<std::vector<WeightedTree>> trees;
    std::vector<GradHess> gh;
    // Filled only in rounds that drew a sample. The plain gradients in `gh` must survive next to
    // it, because the leaf refit reads them.
    std::vector<GradHess> gh_sampled;
    std::vector<float> probs;
    std::vector<double> scratch;
    std::vector<HurdleReference> hurdle;
    // Rewritten by grow_class every round; an empty entry means the class found no split.
    std::vector<std::optional<GrowResult>> grown;
    std::vector<std::size_t> best_counts;
    // Zero-based, and also 0 while no round has beaten the starting scores; `kept_rounds` is 0 in
    // that case and 1 when the first round is the best.
    std::uint32_t best_round = 0;
    std::uint32_t kept_rounds = 0;
    std::uint32_t rounds_trained = 0;
    // Starts as the holdout deviance of the priors alone, so even the first round has to beat the
    // constant model.
    double best_dev = 0.0;
    std::vector<double> history;
};

// The rows, axes and settings one round grows its class trees with.
struct McRound {
    SampledRows sampled;
    // May view storage owned by `sampled`, so the two have to stay together for the whole round.
    std::span<const std::uint32_t> rows;
    std::vector<std::uint32_t> axes;
    GrowParams params;
};

Status check_shapes(const BinnedMatrix& matrix, std::span<const float> y, std::size_t n_classes,
                    std::span<const std::string> class_labels) {
    if (y.size() != matrix.n_rows) return err_shape("y len {} != n_rows {}", y.size(), matrix.n_rows);
    if (n_classes < 2) return err_invalid_input("multiclass requires >= 2 classes, got {}", n_classes);
    if (class_labels.size() != n_classes)
        return err_shape("class_labels len {} != n_classes {}", class_labels.size(), n_classes);
    return {};
}

// The class priors of the training rows (every row, or the training subset
// gathered in row order).
Status class_priors(McInputs& in) {
    if (in.all_rows_train()) {
        QM_TRY_ASSIGN(in.priors, multiclass_init(in.labels, in.weight, in.k));
        return {};
    }
    // Gathered because multiclass_init takes whole arrays. Passing the full ones would let the
    // holdout's class shares leak into the starting scores.
    const std::span<const std::uint32_t> train = in.train_rows();
    QM_TRY_ASSIGN(std::vector<std::uint32_t> labels, try_alloc<std::uint32_t>(train.size(), "train labels"));
    QM_TRY_ASSIGN(std::vector<float> weights, try_alloc<float>(train.size(), "train weights"));
    for (std::size_t i = 0; i < train.size(); ++i) {
        if (train[i] >= in.labels.size()) return err_oob("train row escaped multiclass labels");
        if (train[i] >= in.weight.size()) return err_oob("train row escaped multiclass weights");
        labels[i] = in.labels[train[i]];
        weights[i] = in.weight[train[i]];
    }
    QM_TRY_ASSIGN(in.priors, multiclass_init(labels, weights, in.k));
    return {};
}

// The order carries dependencies: labels and weights feed the partition, the partition decides
// which rows the priors may see, and the grow settings need the monotone constraints from the fit
// basics.
Status prepare_inputs(McInputs& in, const Config& config, const BinnedMatrix& matrix, std::span<const float> y,
                      std::size_t n_classes, std::span<const std::string> class_labels, const FitRequest& fit_request) {
    QM_TRY(config.validate());
    QM_TRY(validate_fit_request(config, fit_request));
    QM_TRY(validate_binned_matrix(matrix));
    prof::reset();
    QM_TRY(check_shapes(matrix, y, n_classes, class_labels));
    in.config = &config;
    in.fit_request = &fit_request;
    in.matrix = &matrix;
    in.n = matrix.n_rows;
    in.k = n_classes;
    QM_TRY_ASSIGN(in.labels, multiclass_labels(y, n_classes));
    QM_TRY(prepare_fit_basics(in, fit_request, matrix));
    QM_TRY_ASSIGN(in.part, partition_fit_rows(matrix.n_rows, fit_request.es_holdout, config.validation_fraction,
                                              fit_request.seed, std::span<const std::uint32_t>(in.labels), in.weight));
    QM_TRY(class_priors(in));
    // Softmax keeps no realized extent and smooths by weight, not hessian mass.
    in.grow = fit_grow_params(config, fit_request, in.monotone);
    // Stored in `in` and not in a local, because the grow settings keep only a view of it.
    QM_TRY_ASSIGN(in.splittable, splittable_axes(*in.matrix));
    in.grow.splittable = std::span<const std::uint8_t>(in.splittable);
    return {};
}

Status start_state(const McInputs& in, McState& st) {
    QM_TRY(catch_allocation("multiclass class state", [&]() -> Status {
        st.raw.resize(in.k);
        st.trees.resize(in.k);
        st.gh.resize(in.k);
        st.gh_sampled.resize(in.k);
        st.hurdle.assign(in.k, HurdleReference{std::nullopt, in.config->interaction_gain_hurdle_adaptive});
        st.grown.resize(in.k);
        st.best_counts.assign(in.k, 0);
        return {};
    }));
    for (std::size_t c = 0; c < in.k; ++c) {
        // Every matrix row starts at the class prior, holdout rows included.
        QM_TRY_ASSIGN(st.raw[c], try_alloc<float>(in.n, "multiclass raw score", static_cast<float>(in.priors[c])));
    }
    if (in.part.valid) {
        QM_TRY_ASSIGN(st.best_dev, multiclass_deviance_for_rows_with_scratch(st.raw, in.labels, in.weight,
                                                                             *in.part.valid, st.scratch));
    }
    return {};
}

// Probabilities of the current scores and every class's gradients, at every
// matrix row.
Status class_gradients(const McInputs& in, McState& st) {
    // The probabilities are computed once for all classes and must be complete before the tasks
    // below, which share them read-only and each fill their own `gh[c]`.
    QM_TRY(prof::timed("mc_softmax", [&] { return multiclass_softmax(st.raw, in.k, in.n, st.probs); }));
    return prof::timed("mc_grad", [&] {
        return parallel_chunks(in.k, [&](std::size_t c) -> Status {
            return fill_grad_hess_from_probs(st.probs, in.labels, in.weight, c, in.k, st.gh[c]);
        });
    });
}

// Axes depend on the seed and the round, not on earlier draws. Gradients come before row sampling,
// because the draw ranks rows by their gradient norms over all classes.
Result<McRound> round_plan(const McInputs& in, McState& st, std::uint32_t r) {
    McRound plan;
    plan.axes = sample_axes(in.all_axes, in.fit_request->seed, r, in.config->colsample_bytree);
    QM_TRY(class_gradients(in, st));
    QM_TRY_ASSIGN(plan.sampled, mc_sample_rows(in.config->row_sampling, st.gh, in.fit_request->seed, r, in.train_rows()));
    plan.rows = plan.sampled.rows_or(in.train_rows());
    if (plan.sampled.drawn())
        for (std::size_t c = 0; c < in.k; ++c)
            QM_TRY(reweighted_gh_into(st.gh[c], plan.sampled.rows, *plan.sampled.weights, st.gh_sampled[c]));
    // A copy, so that the learning rate and round number set here never reach the shared settings.
    plan.params = in.grow;
    plan.params.leaf_scale = round_learning_rate(*in.config, r);
    plan.params.round = r;
    return plan;
}

// Class c's tree of the round; grown on the sampled rows, its leaves are
// refit on every training row from the unweighted gradients.
Status grow_class(const McInputs& in, McState& st, const McRound& plan, std::size_t c) {
    const bool sampled = plan.sampled.drawn();
    if (c >= st.gh_sampled.size()) return err_oob("multiclass MVS reweighted class escaped");
    if (c >= st.hurdle.size()) return err_oob("multiclass hurdle reference class escaped");
    // With a sample, growth reads the reweighted gradients, in which each drawn row also stands
    // for rows left out.
    const GradHessView gh = sampled ? GradHessView(st.gh_sampled[c]) : GradHessView(st.gh[c]);
    QM_TRY_ASSIGN(st.grown[c], grow_oblivious_tree_with_leaf_map(*in.matrix, gh, plan.rows, plan.axes, plan.params,
                                                                 st.hurdle[c], in.weight));
    // The sample decides the splits only; a class without a split has no leaves to refit.
    if (st.grown[c] && sampled)
        QM_TRY(refit_tree_leaves(*in.matrix, GradHessView(st.gh[c]), in.train_rows(), *st.grown[c], plan.params));
    return {};
}

// Adds the tree's leaf values to every row of the class's scores: grown
// rows from the growth's leaf map, other rows walked through the tree.
Status update_class(const McInputs& in, McState& st, const McRound& plan, std::size_t c) {
    // The class keeps its scores and adds no tree this round.
    if (!st.grown[c]) return {};
    GrowResult& grown = *st.grown[c];
    const ByteColumns cols = in.matrix->data;
    const std::span<const std::uint8_t> map = grown.leaf_map;
    // The leaf map is usable only for rows the tree was grown on. With 1000 rows all training and
    // no sample, it covers everything. With 800 training and 200 holdout rows, the 800 use the map
    // and the 200 walk the tree.
    if (!plan.sampled.drawn() && in.all_rows_train()) {
        QM_TRY(update_raw(st.raw[c], std::nullopt, cols, grown.tree, map));
    } else if (!plan.sampled.drawn() && in.part.valid) {
        QM_TRY(update_raw_split(st.raw[c], std::nullopt, cols, grown.tree, map, in.train_rows(), *in.part.valid));
    } else {
        // After a draw the map would miss the rows left out, so no map is passed and every row
        // walks the tree.
        QM_TRY(update_raw(st.raw[c], std::nullopt, cols, grown.tree, std::nullopt));
    }
    // Recorded only after all classes have grown, so the reference a tree is grown against holds
    // earlier rounds only.
    st.hurdle[c].record(grown.root_gain);
    // The round's learning rate already entered through `leaf_scale`, so the tree's weight stays
    // 1. The move comes last because update_raw still reads the tree.
    st.trees[c].push_back(WeightedTree{1.0f, std::move(grown.tree)});
    return {};
}

// One round; false when no class found a split (nothing was added).
Result<bool> run_round(const McInputs& in, McState& st, std::uint32_t r) {
    QM_TRY_ASSIGN(const McRound plan, round_plan(in, st, r));
    QM_TRY(prof::timed("mc_grow", [&] {
        return parallel_chunks(in.k, [&](std::size_t c) { return grow_class(in, st, plan, c); });
    }));
    const bool any = std::any_of(st.grown.begin(), st.grown.end(), [](const auto& g) { return g.has_value(); });
    // One class with a split is enough to continue. Returning here leaves scores and tree lists
    // exactly as the previous round left them.
    if (!any) return false;
    QM_TRY(prof::timed("mc_update_raw", [&] {
        return parallel_chunks(in.k, [&](std::size_t c) { return update_class(in, st, plan, c); });
    }));
    return true;
}

// The early-stopping test after round r; true when patience ran out.
Result<bool> patience_out(const McInputs& in, McState& st, std::uint32_t r) {
    // Without a holdout nothing is tested and every trained round is kept.
    if (!in.part.valid) {
        st.kept_rounds = r + 1;
        return false;
    }
    QM_TRY_ASSIGN(const double d, prof::timed("mc_earlystop_eval", [&] {
                      return multiclass_deviance_for_rows_with_scratch(st.raw, in.labels, in.weight, *in.part.valid,
                                                                       st.scratch);
                  }));
    // The history stores the doubled value while `best_dev` keeps `d` itself, so the two are on
    // different scales.
    st.history.push_back(2.0 * d);
    const Config& config = *in.config;
    // The required gain is relative: with a minimum delta of 0.01 and a best of 0.50, `d` must
    // fall below 0.495. The comparison is strict, and a NaN deviance fails it and counts as no
    // improvement.
    if (d < (1.0 - config.early_stopping_min_delta) * st.best_dev) {
        for (std::size_t c = 0; c < in.k; ++c) {
            if (c >= st.best_counts.size()) return err_oob("multiclass best_counts class escaped");
            // Counted per class, because the round number does not tell how many trees a class
            // has.
            st.best_counts[c] = st.trees[c].size();
        }
        st.best_round = r;
        st.kept_rounds = r + 1;
        st.best_dev = d;
        return false;
    }
    const std::uint64_t patience =
        early_stopping_patience(config.early_stopping_rounds, config.early_stopping_adaptive, st.best_round);
    // The best round is never later than `r`, so the unsigned difference cannot wrap. With the
    // best at round 10 and a patience of 5, training stops after round 15.
    return r - st.best_round >= patience;
}

Result<StopReason> run_rounds(const McInputs& in, McState& st) {
    const Config& config = *in.config;
    for (std::uint32_t r = 0; r < config.n_trees; ++r) {
        QM_TRY_ASSIGN(const bool grew, run_round(in, st, r));
        // Returns before the counter below, so a round that added nothing is not reported as
        // trained.
        if (!grew) return StopReason::NoSplit;
        st.rounds_trained = r + 1;
        QM_TRY_ASSIGN(const bool stop, patience_out(in, st, r));
        if (stop) return StopReason::EarlyStopping;
        // Checked between rounds, when scores and trees agree; a cancelled fit returns the error
        // and no partial model.
        QM_TRY(check_cancel());
    }
    return StopReason::MaxTrees;
}

// Cuts every class back to its trees at the best round and assembles the
// class models.
Result<MultiClassModel> finish(const McInputs& in, McState& st, std::span<const std::string> class_labels,
                               const CatEncoderStore& cat_encoders, StopReason stop) {
    const bool holdout = in.part.valid.has_value();
    prof::line(format("[mc-es] trained_rounds={} best_round={} kept_rounds={}\n", st.trees[0].size(),
                      st.best_round + 1, holdout ? st.best_counts[0] : 0));
    MultiClassModel out;
    QM_TRY(try_reserve(out.classes, in.k, "multiclass class models"));
    for (std::size_t c = 0; c < in.k; ++c) {
        if (holdout) {
            if (c >= st.best_counts.size()) return err_oob("multiclass best_counts read escaped");
            // A class with 37 trees that had 30 at the best round keeps its first 30. If no round
            // improved, the counts are still 0 and each class is left with its prior alone.
            st.trees[c].resize(std::min(st.trees[c].size(), st.best_counts[c]));
        }
        if (c >= in.priors.size()) return err_oob("multiclass f0 class escaped");
        BagFitReport report;
        // Copied, not moved, because every class model carries the same history.
        report.eval_deviance_history = st.history;
        report.trees_kept = st.kept_rounds;
        report.rounds_trained = st.rounds_trained;
        report.stop_reason = static_cast<std::uint8_t>(stop);
        Model m = assemble_tree_model(*in.matrix, cat_encoders, kSoftmaxTag, static_cast<float>(in.priors[c]),
                                      std::move(st.trees[c]), std::move(report));
        QM_TRY(m.validate());
        out.classes.push_back(std::move(m));
    }
    out.class_labels.assign(class_labels.begin(), class_labels.end());
    // Computed from the assembled model, so it has to follow the classes and labels and precede
    // the validation.
    out.schema_version = out.required_schema_version();
    QM_TRY(out.validate());
    prof::report();
    return out;
}

}  // namespace

Result<MultiClassModel> fit_multiclass_single(const Config& config, const BinnedMatrix& matrix,
                                              std::span<const float> y, std::size_t n_classes,
                                              std::span<const std::string> class_labels, const FitRequest& fit_request,
                                              const CatEncoderStore& cat_encoders) {
    McInputs in;
    QM_TRY(prepare_inputs(in, config, matrix, y, n_classes, class_labels, fit_request));
    McState st;
    QM_TRY(start_state(in, st));
    QM_TRY_ASSIGN(const StopReason stop, run_rounds(in, st));
    return finish(in, st, class_labels, cat_encoders, stop);
}

}  // namespace quorvel

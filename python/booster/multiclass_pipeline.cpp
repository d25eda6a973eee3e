/*
 * Runs a multiclass fit-and-prune: one keep-set of feature sets is chosen for the whole softmax
 * model, a deploy fit is pruned to it, and the result comes back as a table model with a JSON
 * report. The Python entry point parses the call, copies its arrays into an owned job and hands
 * that to the pipeline. Entry checks run first, then selection, by ranked path, fold vote or
 * single split, then keep-set application and optional banding. The stages share one read-only
 * `Work` record, and failures travel upward as `Result` errors. The deploy model must exist before
 * the ranked path or the fold vote, since both read its supports.
 */
#include "python/booster/multiclass_pipeline.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <span>
#include <utility>

#include "core/prune/multiclass_banks.hpp"
#include "core/prune/multiclass_keepset.hpp"
#include "core/prune/multiclass_path.hpp"
#include "core/prune/multiclass_pipeline.hpp"
#include "core/prune/multiclass_ranked_path.hpp"
#include "core/prune/selection.hpp"
#include "core/util/alloc.hpp"
#include "core/util/parallel.hpp"
#include "python/booster/fit_driver.hpp"
#include "python/support/measure_settings.hpp"
#include "python/multiclass/table_band.hpp"
#include "python/multiclass/table_model.hpp"
#include "python/support/pools.hpp"
#include "python/support/args.hpp"
#include "python/support/arrays.hpp"
#include "python/support/errors.hpp"
#include "python/support/gathers.hpp"
#include "python/support/ref.hpp"
#include "python/support/results.hpp"
#include "python/support/interrupt.hpp"
#include "python/support/row_shapes.hpp"

namespace qpy {

using quorvel::FeatureSet;
using quorvel::MultiClassModel;
using quorvel::PruneReport;
using quorvel::Result;
using quorvel::SelectionOutcome;
using quorvel::Status;

namespace {

using Rows = std::vector<std::size_t>;
using Realized = std::vector<std::pair<FeatureSet, double>>;

// The working data of one call, built once after the entry checks.
struct Work {
    // Refers to the caller's booster, as `job` below refers to the caller's job, so a `Work` must
    // not outlive the frame that owns both.
    const PyBooster& settings;  // pool widths cleared
    const McPruneJob& job;
    // Read by the prune, support and banding stages. The fits take `job.weight` instead, so a call
    // without weights is still fitted as unweighted.
    std::vector<float> weights;  // the caller's, or 1 per row
    std::vector<std::uint32_t> class_ids;
    quorvel::PruneConfig config;
};

// ---------------------------------------------------------------------------
// Row gathers.

// The numeric and label columns at the listed rows; with `parallel` one task
// per column, results in column order, the lowest failing column's error.
Result<MultiClassFitJob> gather_design(const McPruneJob& job, const Rows& rows, bool parallel) {
    // `es_holdout` is left unset here because its row base differs between callers: each one fills
    // it in after the gather.
    MultiClassFitJob out;
    const std::size_t p = job.columns.size();
    const std::size_t q = job.cat_x ? job.cat_x->size() : 0;
    // The slots exist before the loop starts, so each task assigns only its own element and no
    // vector grows while tasks run.
    std::vector<Result<std::vector<float>>> num(p, std::vector<float>{});
    std::vector<Result<std::vector<std::string>>> cat(q, std::vector<std::string>{});
    quorvel::parallel_each(
        p + q,
        [&](std::size_t j) {
            // Numeric columns come first in the index range, label columns after them. With p = 3
            // and q = 2, j = 2 fills num[2], j = 3 fills cat[0] and j = 4 fills cat[1].
            if (j < p) num[j] = gather_f32(job.columns[j], rows);
            else cat[j - p] = gather_str((*job.cat_x)[j - p], rows);
        },
        !parallel);
    // Results are scanned in column order after the loop has finished, so which error is returned
    // does not depend on task timing. A numeric column's error wins over a label column's.
    for (Result<std::vector<float>>& c : num) {
        if (!c) return std::unexpected(std::move(c).error());
        out.columns.push_back(std::move(*c));
    }
    QM_TRY_ASSIGN(out.y, gather_f32(job.y, rows));
    if (job.weight) {
        QM_TRY_ASSIGN(out.weight, gather_f32(*job.weight, rows));
    }
    if (job.cat_x) {
        out.cat_x.emplace();
        for (Result<std::vector<std::string>>& c : cat) {
            if (!c) return std::unexpected(std::move(c).error());
            out.cat_x->push_back(std::move(*c));
        }
    }
    // Group ids follow the same row list as y and the weights, which keeps position i of each
    // gathered array on the same original row.
    if (job.bag_groups) {
        QM_TRY_ASSIGN(out.bag_groups, gather_groups(*job.bag_groups, rows));
    }
    return out;
}

// The names, signs and labels every fit receives unchanged.
void shared_fit_inputs(const McPruneJob& job, MultiClassFitJob& fit) {
    // These are copied, not moved, because the job is const and serves several fits in one call:
    // the deploy fit and the selection fit or the fold fits.
    fit.n_classes = job.n_classes;
    fit.class_labels = job.class_labels;
    fit.feature_names = job.feature_names;
    fit.monotone = job.monotone;
}

// Works on a clone, so the shared settings keep the caller's configuration for the deploy fit
// while selection and fold fits run under their own.
PyBooster with_config(const PyBooster& settings, quorvel::Config config) {
    PyBooster out = settings.clone();
    out.config = std::move(config);
    return out;
}

// ---------------------------------------------------------------------------
// Selection stages.

// Fit on the rows outside the selection, walk the prune path on the rows in it.
Result<SelectionOutcome> single_split_walk(const Work& w, const std::vector<bool>& selection) {
    // Fits a model on the complement of `selection`, then scores its prune path on `job.sel_rows`.
    // Only the report is kept; the model fitted here is dropped, and the keep-set is later applied
    // to the deploy model.
    const McPruneJob& job = w.job;
    // Built in ascending row order, which is the order the holdout mask must follow. With 6 rows
    // and selection rows 1 and 4, the complement is 0, 2, 3, 5 and the mask needs 4 entries, its
    // third one standing for original row 3.
    Rows complement;
    for (std::size_t i = 0; i < selection.size(); ++i)
        if (!selection[i]) complement.push_back(i);
    if (job.es_holdout && job.es_holdout->size() != complement.size())
        return quorvel::err_shape(
            "es_holdout len {} != complement rows {} (mask is over the complement of sel_rows, in ascending "
            "original-row order)",
            job.es_holdout->size(), complement.size());
    QM_TRY_ASSIGN(MultiClassFitJob fit, gather_design(job, complement, true));
    shared_fit_inputs(job, fit);
    // Already indexed by complement position, so it is passed as it is, with no gather.
    fit.es_holdout = job.es_holdout;
    const PyBooster booster = with_config(w.settings, quorvel::selection_fit_config(w.settings.config,
                                                                                    job.settings.sel_bags));
    QM_TRY_ASSIGN(const MultiClassModel model, fit_multiclass_owned_bagged(booster.clone(), std::move(fit)));
    // Must come before `model.classes[0]` is read for the binning below.
    if (model.classes.empty()) return quorvel::err_internal("multiclass fit-and-prune produced no classes");
    // Bins all rows of the job, not just the complement, because `sel_rows`, `class_ids` and
    // `weights` are indexed by original row number.
    QM_TRY_ASSIGN(const quorvel::BinnedMatrix design,
                  serve_binned_for_model(model.classes[0], job.columns, job.cat_x));
    QM_TRY_ASSIGN(quorvel::MulticlassPruneResult pruned,
                  quorvel::prune_multiclass_to_tables(model, design, w.class_ids, w.weights, job.measure,
                                                      job.sel_rows, job.settings.n_folds, w.config));
    SelectionOutcome out;
    out.report = std::move(pruned.report);
    out.selector = quorvel::KeepSelector::SingleSplitWalk;
    return out;
}

using FoldResult = std::optional<PruneReport>;

// One fold: fit on the other folds' rows, walk the prune path on its own.
Result<FoldResult> run_fold(const Work& w, const PyBooster& fold_booster, std::size_t k) {
    // Called from parallel tasks, so it only reads `w` and `fold_booster` and keeps what it builds
    // in locals. The fold model is dropped at the end; the prune report is what the vote needs.
    const McPruneJob& job = w.job;
    const quorvel::FoldSplit rows = quorvel::split_fold_rows(*job.fold_of, k);
    // A fold with no held rows has nothing to score, and one with no training rows has nothing to
    // fit. Either gives an empty report in place of an error, and the fold keeps its place in the
    // list.
    if (rows.held.empty() || rows.train.empty()) return FoldResult();
    // Gathers serially, since each fold is already a task of the parallel loop in `fold_reports`.
    QM_TRY_ASSIGN(MultiClassFitJob fit, gather_design(job, rows.train, false));
    shared_fit_inputs(job, fit);
    // Unlike `es_holdout`, this mask is indexed by original row, so it has to be gathered at the
    // fold's training rows to line up with the fit's y.
    if (job.fold_es_holdout) {
        QM_TRY_ASSIGN(fit.es_holdout, gather_bool(*job.fold_es_holdout, rows.train));
    }
    QM_TRY_ASSIGN(const MultiClassModel model, quorvel::mc_stage("fold_fit", [&] {
                      return fit_multiclass_owned_bagged(fold_booster.clone(), std::move(fit));
                  }));
    if (model.classes.empty()) return quorvel::err_internal("multiclass fold fit produced no classes");
    QM_TRY_ASSIGN(const quorvel::BinnedMatrix design,
                  serve_binned_for_model(model.classes[0], job.columns, job.cat_x));
    // Held rows stay original row numbers, matching the design above, which covers all rows. The
    // copy only widens them to the 64-bit ids that the prune call also takes for `sel_rows`.
    const std::vector<std::uint64_t> held(rows.held.begin(), rows.held.end());
    QM_TRY_ASSIGN(quorvel::MulticlassPruneResult pruned, quorvel::mc_stage("fold_walk", [&] {
                      return quorvel::prune_multiclass_to_tables(model, design, w.class_ids, w.weights, job.measure,
                                                                 held, job.settings.n_folds, w.config);
                  }));
    return FoldResult(std::move(pruned.report));
}

// Every fold in parallel; reports in fold-id order, the lowest failing fold's error.
Result<std::vector<FoldResult>> fold_reports(const Work& w, const MultiClassModel& deploy) {
    const McPruneSettings& s = w.job.settings;
    const quorvel::Config selection = quorvel::selection_fit_config(w.settings.config, s.sel_bags);
    // The fold configuration depends on how many trees the deploy fit kept for its first class, so
    // the deploy fit has to be finished, and its classes non-empty, before this runs.
    const std::uint64_t deploy_trees = deploy.classes[0].trees.size();
    const PyBooster fold_booster = with_config(
        w.settings, quorvel::fold_fit_config(selection, w.settings.config, deploy_trees, w.job.fold_es_patience));
    const auto k_folds = static_cast<std::size_t>(s.k_folds);
    // The outer optional tells a fold that never ran from one that ran and failed. Memory failure
    // here is returned as an error under the given label.
    QM_TRY_ASSIGN(std::vector<std::optional<Result<FoldResult>>> slots,
                  quorvel::try_alloc<std::optional<Result<FoldResult>>>(k_folds, "prune fold slots"));
    // Task k writes slot k and no other, so the slots need no lock.
    quorvel::parallel_each(k_folds, [&](std::size_t k) { slots[k] = run_fold(w, fold_booster, k); });
    std::vector<FoldResult> out;
    QM_TRY(quorvel::try_reserve(out, k_folds, "prune fold reports"));
    for (std::optional<Result<FoldResult>>& slot : slots) {
        if (!slot) return quorvel::err_internal("a multiclass prune fold did not run");
        if (!*slot) return std::unexpected(std::move(*slot).error());
        // The two dereferences unwrap the slot and then its `Result`. What is left is a
        // `FoldResult`, which may still be empty for a skipped fold.
        out.push_back(std::move(**slot));
    }
    // Checked as a whole before voting, because single folds are allowed to come back empty.
    QM_TRY(quorvel::check_fold_reports(out));
    return out;
}

Result<SelectionOutcome> fold_vote(const Work& w, const MultiClassModel& deploy, const Realized& realized) {
    // The candidates are the supports found in the deploy model; the fold reports decide which of
    // them stay. The order of `full` follows `realized`, and both are handed on together with the
    // same fold list.
    const McPruneSettings& s = w.job.settings;
    QM_TRY_ASSIGN(const std::vector<FoldResult> folds,
                  quorvel::mc_stage("folds_total", [&] { return fold_reports(w, deploy); }));
    std::vector<std::vector<std::uint32_t>> full;
    full.reserve(realized.size());
    for (const auto& [u, evidence] : realized) full.push_back(u.raw_ids());
    quorvel::SelectionSettings settings = s.selection;
    // Forced off whatever the caller's selection settings hold. The main-effects flag below is
    // likewise overwritten from the prune settings, so that the vote and the outcome built from it
    // follow one value.
    settings.fold_fidelity = false;
    settings.prune_main_effects = s.prune.prune_main_effects;
    QM_TRY_ASSIGN(const quorvel::PruneSelection selection,
                  quorvel::aggregate_prune_selection(full, folds, settings));
    return quorvel::fold_vote_outcome(realized, folds, selection, s.prune.prune_main_effects);
}

Result<std::optional<SelectionOutcome>> ranked_path(const Work& w, const MultiClassModel& deploy,
                                                    const quorvel::BinnedMatrix& design, const Realized& realized) {
    // Maps the path settings onto the engine's record and builds an outcome from its result.
    // `path_min_share` is not part of that record; it is applied only when the outcome is built.
    const McPruneSettings& s = w.job.settings;
    quorvel::RankedPathSettings rs;
    rs.steps = s.path_steps;
    rs.fraction = s.path_fraction;
    rs.tolerance = s.path_tolerance;
    rs.min_oob_rows = s.prune_guard_min_rows;
    rs.prune_main_effects = s.prune.prune_main_effects;
    QM_TRY_ASSIGN(std::optional<quorvel::RankedPathResult> ranked, quorvel::mc_stage("ranked_path", [&] {
                      return quorvel::multiclass_ranked_path(deploy, design, w.class_ids, w.weights, w.job.measure,
                                                             realized, rs);
                  }));
    // An empty result is not an error: it tells `select_after_deploy` to fall back to the fold
    // vote or the single split.
    if (!ranked) return std::optional<SelectionOutcome>();
    return std::optional<SelectionOutcome>(
        quorvel::ranked_path_outcome(realized, *ranked, s.prune.prune_main_effects, s.path_min_share));
}

// ---------------------------------------------------------------------------
// Deploy fit and the stages after selection.

Result<MultiClassModel> deploy_fit(const Work& w) {
    // Fits on all rows under the caller's own configuration. The columns are copied because later
    // stages bin and band from the same job.
    const McPruneJob& job = w.job;
    MultiClassFitJob fit;
    fit.columns = job.columns;
    fit.y = job.y;
    fit.weight = job.weight;
    fit.cat_x = job.cat_x;
    // This fit sees the full row set, so it takes its own mask; `es_holdout` covers only the
    // complement of the selection rows.
    fit.es_holdout = job.deploy_es_holdout;
    fit.bag_groups = job.bag_groups;
    shared_fit_inputs(job, fit);
    QM_TRY_ASSIGN(MultiClassModel model, fit_multiclass_owned_bagged(w.settings.clone(), std::move(fit)));
    // `select_after_deploy` and `fold_reports` read `classes[0]` of this model without checking
    // again.
    if (model.classes.empty()) return quorvel::err_internal("multiclass deploy fit produced no classes");
    return model;
}

// Keeps the deploy model together with the selection made for it, so that the later stages prune
// the same fit that the ranked path or fold vote read.
struct Selected {
    MultiClassModel deploy;
    SelectionOutcome outcome;
};

// Deploy first: the fold vote and the ranked path read the deploy model.
Result<Selected> select_after_deploy(const Work& w, const std::vector<bool>& selection) {
    const McPruneJob& job = w.job;
    QM_TRY_ASSIGN(MultiClassModel deploy, quorvel::mc_stage("deploy_fit", [&] { return deploy_fit(w); }));
    QM_TRY_ASSIGN(const quorvel::BinnedMatrix design,
                  serve_binned_for_model(deploy.classes[0], job.columns, job.cat_x));
    QM_TRY_ASSIGN(const Realized realized, quorvel::mc_stage("deploy_supports", [&] {
                      return quorvel::multiclass_realized_supports(deploy, design, job.measure,
                                                                   std::span<const float>(w.weights));
                  }));
    // The ranked path goes first when asked for. If it yields nothing, fold ids lead to the vote,
    // and without fold ids the single split decides. An error in any of these ends the call; only
    // an empty ranked result falls through.
    if (job.settings.ranked_path) {
        QM_TRY_ASSIGN(std::optional<SelectionOutcome> ranked, ranked_path(w, deploy, design, realized));
        if (ranked) return Selected{std::move(deploy), std::move(*ranked)};
    }
    if (job.fold_of) {
        // The vote must be complete before the deploy model is moved into the result, since
        // `fold_vote` reads it.
        QM_TRY_ASSIGN(SelectionOutcome vote, fold_vote(w, deploy, realized));
        return Selected{std::move(deploy), std::move(vote)};
    }
    QM_TRY_ASSIGN(SelectionOutcome split, single_split_walk(w, selection));
    return Selected{std::move(deploy), std::move(split)};
}

Result<Selected> select_keep_set(const Work& w, const std::vector<bool>& selection) {
    // Only these two methods need the deploy model for selection. Otherwise the split walk runs
    // first, so a failure there returns before the deploy fit is paid for.
    if (w.job.settings.ranked_path || w.job.fold_of) return select_after_deploy(w, selection);
    QM_TRY_ASSIGN(SelectionOutcome split, single_split_walk(w, selection));
    QM_TRY_ASSIGN(MultiClassModel deploy, deploy_fit(w));
    return Selected{std::move(deploy), std::move(split)};
}

// `banding` stays empty when no band tolerance was given, which `run_pipeline` uses to tell an
// unbanded model from a banded one.
struct Deployed {
    quorvel::MulticlassKeepsetResult applied;
    std::optional<std::vector<quorvel::BandingReport>> banding;
};

Result<Deployed> deploy_keep_set(const Work& w, const Selected& sel) {
    const McPruneJob& job = w.job;
    const McPruneSettings& s = job.settings;
    if (sel.deploy.classes.empty()) return quorvel::err_internal("multiclass deploy fit produced no classes");
    QM_TRY_ASSIGN(const quorvel::BinnedMatrix design,
                  serve_binned_for_model(sel.deploy.classes[0], job.columns, job.cat_x));
    // A local copy that the banding settings view through a span further down, so it has to live
    // until banding has returned.
    const std::vector<FeatureSet> keep = sel.outcome.report.kept;
    const quorvel::SupportValues gains = quorvel::selection_gain_map(sel.outcome.report);
    Deployed out{.applied = {}, .banding = std::nullopt};
    QM_TRY_ASSIGN(out.applied, quorvel::mc_stage("keepset_apply", [&] {
                      return quorvel::prune_multiclass_to_keepset_budgeted(
                          sel.deploy, design, w.class_ids, w.weights, job.measure, keep, s.rebalance, s.box_budget,
                          s.table_budget, s.prune.table_min_arity, gains);
                  }));
    // Presence of the tolerance switches banding on, not its size: a tolerance of 0 still runs
    // this stage.
    if (s.band_tolerance) {
        MulticlassBandingRows rows;
        // The row record points at the local design and at the job's label columns; it is valid
        // only inside this function.
        rows.tree_rows = &design;
        rows.columns = job.columns;
        rows.cat_x = &job.cat_x;
        rows.weight = w.weights;
        rows.y = w.class_ids;
        MulticlassBandingSettings bs;
        bs.measure = job.measure;
        bs.tolerance = *s.band_tolerance;
        bs.deviance_cap = s.band_deviance_cap;
        bs.keep = std::span<const FeatureSet>(keep);
        QM_TRY_ASSIGN(auto banded, quorvel::mc_stage("banding", [&] {
                          return band_multiclass_table_model(out.applied.model, sel.deploy.classes, rows, bs);
                      }));
        // Replaced only after banding has succeeded. Banding reads the pruned table model as well
        // as the deploy model's classes, so it has to follow the keep-set step.
        out.applied.model = std::move(banded.first);
        out.banding = std::move(banded.second);
    }
    return out;
}

Result<McPruneResult> run_pipeline(const Work& w, const std::vector<bool>& selection) {
    QM_TRY_ASSIGN(Selected sel, select_keep_set(w, selection));
    QM_TRY_ASSIGN(Deployed deployed, deploy_keep_set(w, sel));
    const McPruneSettings& s = w.job.settings;
    // Holds pointers into `sel` and `deployed`, so neither may be moved from or go away until the
    // report text has been made.
    quorvel::PipelineReportInputs in;
    in.outcome = &sel.outcome;
    in.box = &deployed.applied.box_report;
    in.table = &deployed.applied.table_report;
    // Set only when a rebalance report exists; otherwise the field keeps its default.
    if (deployed.applied.rebalance) in.rebalance = &*deployed.applied.rebalance;
    if (deployed.banding) {
        in.banded = true;
        in.banding = *deployed.banding;
    }
    in.deploy = &sel.deploy;
    in.deployed = &deployed.applied.model;
    in.k_folds = s.k_folds;
    in.fold_of_given = w.job.fold_of.has_value();
    in.prune_main_effects = s.prune.prune_main_effects;
    in.box_budget = s.box_budget;
    in.table_budget = s.table_budget;
    // Has to precede the return below, which moves out the very model that `in.deployed` points
    // to.
    QM_TRY_ASSIGN(std::string report, quorvel::pipeline_report_json(in));
    return McPruneResult(std::move(deployed.applied.model), std::move(report));
}

// The entry checks: shapes, folds, selection rows, then the class ids.
struct Checked {
    // One flag per row, derived from `sel_rows`; `single_split_walk` takes its complement from the
    // false entries.
    std::vector<bool> selection;
    std::vector<std::uint32_t> class_ids;
};

Result<Checked> check_entry(const McPruneJob& job) {
    // Label orientation is tested before the general shape check, so a transposed label table is
    // reported as such and not as a plain length mismatch.
    if (job.cat_x) QM_TRY(check_label_orientation(label_shape(*job.cat_x), job.y.size(), std::nullopt));
    std::vector<std::size_t> column_lengths, cat_lengths;
    for (const std::vector<float>& c : job.columns) column_lengths.push_back(c.size());
    if (job.cat_x)
        for (const std::vector<std::string>& c : *job.cat_x) cat_lengths.push_back(c.size());
    quorvel::PipelineShape shape;
    // The length of y sets the row count that the other lengths are checked against.
    shape.n_rows = job.y.size();
    shape.column_lengths = column_lengths;
    if (job.weight) shape.weight_length = job.weight->size();
    shape.cat_lengths = cat_lengths;
    // A view into the job's fold ids, without a copy; the job outlives the check.
    if (job.fold_of) shape.fold_of = std::span<const std::int64_t>(*job.fold_of);
    shape.k_folds = job.settings.k_folds;
    if (job.fold_es_holdout) shape.fold_es_holdout_length = job.fold_es_holdout->size();
    shape.sel_rows = job.sel_rows;
    Checked out;
    QM_TRY_ASSIGN(out.selection, quorvel::check_pipeline_shape(shape));
    // Runs last, turning the float labels into integer ids once, so that later stages share one
    // converted list.
    QM_TRY_ASSIGN(out.class_ids, quorvel::multiclass_class_ids(job.y, job.n_classes));
    return out;
}

}  // namespace

Result<McPruneResult> fit_multiclass_pruned_owned(PyBooster booster, McPruneJob job) {
    // Nothing is fitted and no pool is entered until the whole job has passed its checks.
    QM_TRY_ASSIGN(Checked checked, check_entry(job));
    // Both widths are refused with the one text the caller set them under.
    QM_TRY(check_width(booster.n_jobs, "n_jobs"));
    QM_TRY(check_width(booster.fit_pool_width, "n_jobs"));
    // The explicit pool width wins over `n_jobs`: widths 4 and 8 give 4, and with only `n_jobs` =
    // 8 the result is 8. It has to be read before the two resets below clear both fields.
    const std::optional<std::size_t> width = booster.fit_pool_width ? booster.fit_pool_width : booster.n_jobs;
    // Every fit inside runs in this one pool and builds none of its own.
    booster.n_jobs.reset();
    booster.fit_pool_width.reset();
    // Built after the widths are cleared, since the clones made from `settings` carry them into
    // each fit. Missing weights become ones, so 3 rows get {1, 1, 1}.
    Work w{.settings = booster,
           .job = job,
           .weights = job.weight ? *job.weight : std::vector<float>(job.y.size(), 1.0f),
           .class_ids = std::move(checked.class_ids),
           .config = job.settings.prune};
    return pooled_call(width, [&]() -> Result<McPruneResult> { return run_pipeline(w, checked.selection); });
}

// ---------------------------------------------------------------------------
// The Python entry point.

namespace {

using Array1 = std::optional<ReadArray<float, 1>>;

// The parsed call before conversion. The array members are still read views of the caller's
// arrays, which `job_of` copies into owned vectors.
struct McPruneArgs {
    ReadArray<float, 2> x;
    ReadArray<float, 1> y;
    std::uint64_t n_classes = 0;
    std::vector<std::string> class_labels;
    std::vector<std::uint64_t> sel_rows;
    Array1 weight;
    std::optional<std::vector<std::string>> feature_names;
    std::optional<std::vector<std::int8_t>> monotone;
    std::optional<LabelColumns> cat_x;
    MeasureSettings measure;
    McPruneSettings settings;
    std::optional<std::vector<bool>> es_holdout;
    std::optional<std::vector<bool>> deploy_es_holdout;
    std::optional<ReadArray<std::int64_t, 1>> fold_of;
    std::optional<std::vector<bool>> fold_es_holdout;
    std::optional<std::uint32_t> fold_es_patience;
    std::optional<ReadArray<std::uint32_t, 1>> bag_groups;
};
using MA = McPruneArgs;
using Ps = McPruneSettings;
using PruneP = PruneParams<&MA::settings, &Ps::prune>;
using Sel = SelectionParams<&MA::settings, &Ps::selection>;

// A keyword held in the settings record, which it starts from.
template <auto... F>
constexpr Param<MA> knob(const char* name) {
    // The member pointers form a path into the settings record: a single one names a direct field,
    // while `prune` followed by `prune_main_effects` reaches a field one level down.
    return setting<&MA::settings, F...>(name);
}

// The same table drives both the parser and the docstring, so a keyword added or renamed here
// changes in both. Arguments given "None" map to optional members that stay empty when omitted.
constexpr auto kMcPruneTable = table<MA>(
    "fit_multiclass_pruned", Kind::Method,
    "Fit a softmax model, choose one keep-set of tables shared by every class (single split, fold vote or "
    "ranked path), prune a deploy fit on all rows to it, optionally band it; returns (_MultiClassTableModel, "
    "report_json).",
    arg<&MA::x>("x"), arg<&MA::y>("y"), arg<&MA::n_classes>("n_classes"), arg<&MA::class_labels>("class_labels"),
    rows_arg<&MA::sel_rows>("sel_rows"), arg<&MA::weight>("weight", "None"),
    arg<&MA::feature_names>("feature_names", "None"), arg<&MA::monotone>("monotone", "None"),
    arg<&MA::cat_x>("cat_x", "None"), measure_params<&MA::measure>(),
    PruneP::se_rule, PruneP::lambda_boxes,
    knob<&Ps::n_folds>("n_folds"), arg<&MA::es_holdout>("es_holdout", "None"),
    arg<&MA::deploy_es_holdout>("deploy_es_holdout", "None"),
    knob<&Ps::prune_guard_min_rows>("prune_guard_min_rows"), knob<&Ps::sel_bags>("sel_bags"),
    knob<&Ps::box_budget>("box_budget"), PruneP::lambda_tables,
    knob<&Ps::table_budget>("table_budget"), PruneP::table_min_arity,
    arg<&MA::fold_of>("fold_of", "None"), knob<&Ps::k_folds>("k_folds"),
    arg<&MA::fold_es_holdout>("fold_es_holdout", "None"), arg<&MA::fold_es_patience>("fold_es_patience", "None"),
    Sel::min_stability, Sel::min_mean_gain, Sel::drop_z, Sel::keep_budget,
    arg<&MA::bag_groups>("bag_groups", "None"), knob<&Ps::ranked_path>("ranked_path"),
    knob<&Ps::path_steps>("path_steps"), knob<&Ps::path_fraction>("path_fraction"),
    knob<&Ps::band_tolerance>("band_tolerance"), knob<&Ps::band_deviance_cap>("band_deviance_cap"),
    knob<&Ps::path_tolerance>("path_tolerance"),
    knob<&Ps::prune, &quorvel::PruneConfig::prune_main_effects>("prune_main_effects"),
    knob<&Ps::path_min_share>("path_min_share"), knob<&Ps::rebalance>("rebalance"));

// The arrays copied and the lists moved into the job, in the order the
// method converts them; nullopt with the Python error set.
std::optional<McPruneJob> job_of(McPruneArgs& a) {
    // The order of conversion decides which error a caller sees when several arguments are bad:
    // group ids, then fold ids, then x, y and weight.
    McPruneJob job;
    if (a.bag_groups) {
        auto g = array1_to_vec_u32(*a.bag_groups, "bag_groups");
        if (!g) return std::nullopt;
        job.bag_groups = std::move(*g);
    }
    if (a.fold_of) {
        auto f = array1_to_vec_i64(*a.fold_of, "fold_of");
        if (!f) return std::nullopt;
        job.fold_of = std::move(*f);
    }
    // Reads `a.cat_x` to decide whether the call has any feature at all, so it must run before the
    // label columns are moved into the job below.
    auto design = multiclass_design(a.x, a.cat_x, a.y, a.weight);
    if (!design) return std::nullopt;
    job.columns = std::move(design->columns);
    job.y = std::move(design->y);
    job.weight = std::move(design->weight);
    job.n_classes = static_cast<std::size_t>(a.n_classes);
    job.class_labels = std::move(a.class_labels);
    job.sel_rows = std::move(a.sel_rows);
    job.feature_names = std::move(a.feature_names);
    job.monotone = std::move(a.monotone);
    job.cat_x = std::move(a.cat_x);
    job.es_holdout = std::move(a.es_holdout);
    job.deploy_es_holdout = std::move(a.deploy_es_holdout);
    job.fold_es_holdout = std::move(a.fold_es_holdout);
    job.fold_es_patience = a.fold_es_patience;
    // The measure is not filled in here; the entry point parses it and sets it on the finished
    // job.
    job.settings = a.settings;
    return job;
}

}  // namespace

const char* booster_fit_multiclass_pruned_doc() { return docstring(kMcPruneTable); }

PyObject* booster_fit_multiclass_pruned(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        McPruneArgs a;
        if (!parse(kMcPruneTable, args, kwargs, a)) return nullptr;
        const PyBooster* b = booster_of(self);
        if (!b) return nullptr;
        enter_pools(b->n_jobs);
        // Copies the array data while Python objects may still be touched; from here on the work
        // needs only the owned job.
        std::optional<McPruneJob> job = job_of(a);
        if (!job) return nullptr;
        // The run gets its own clone, so it does not depend on `self` once started.
        PyBooster copy = b->clone();
        auto measure = parse_ref_measure(a.measure);
        if (!measure) return py_err(std::move(measure).error());
        job->measure = *measure;
        // The body uses owned C++ data only and moves both the copy and the job into the call, so
        // it can run just once.
        Result<McPruneResult> out = interruptible([&]() -> Result<McPruneResult> {
            return fit_multiclass_pruned_owned(std::move(copy), std::move(*job));
        });
        if (!out) return py_err(std::move(out).error());
        Ref model = Ref::steal(wrap_multiclass_table_model(std::move(out->first)));
        Ref report = Ref::steal(str_obj(out->second));
        if (!model || !report) return nullptr;
        // `PyTuple_Pack` takes its own references, so the two `Ref` holders release theirs on
        // return and the tuple is left as the owner.
        return PyTuple_Pack(2, model.get(), report.get());
    });
}

}  // namespace qpy

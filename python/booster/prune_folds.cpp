/*
 * Cross-validated pruning runs here: for a fold, a model is fitted on the rows outside it and
 * pruned against the rows inside it, leaving one report per fold or none when either side is
 * empty. Both Python entry points go through one template that parses the arguments, copies and
 * checks them into a job owning its data, and then works with the interpreter lock released. One
 * returns the reports as JSON texts, the other votes them into a single keep-set. Input checks
 * must precede the folds, because slicing and scoring index rows directly. The folds share the
 * job, the booster copy and the full-row weights read-only.
 */
#include "python/booster/prune_folds.hpp"

#include <cmath>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/prune/driver.hpp"
#include "core/prune/report_json.hpp"
#include "core/prune/selection.hpp"
#include "core/util/alloc.hpp"
#include "core/util/parallel.hpp"
#include "python/booster/fit_driver.hpp"
#include "python/support/measure_settings.hpp"
#include "python/support/pools.hpp"
#include "python/support/prune_settings.hpp"
#include "python/support/args.hpp"
#include "python/support/arrays.hpp"
#include "python/support/channels.hpp"
#include "python/support/errors.hpp"
#include "python/support/gathers.hpp"
#include "python/support/parsers.hpp"
#include "python/support/ref.hpp"
#include "python/support/results.hpp"
#include "python/support/row_shapes.hpp"
#include "python/support/interrupt.hpp"

namespace qpy {

using quorvel::PruneReport;
using quorvel::Result;

namespace {

using Rows = std::vector<std::size_t>;
using FoldResult = std::optional<PruneReport>;

// Per-row weights and log-exposure offsets of the whole design, which every
// fold's prune scores its held-out rows with.
struct FullRows {
    // Filled even when the caller gave no weights, with 1.0 per row, so its length matches y
    // either way.
    std::vector<float> weight;
    // Stays empty without exposure, which tells the prune that there is no offset.
    std::optional<std::vector<float>> offset;
};

// Built once before the folds start. The vectors span the whole design because a fold's prune
// addresses its held-out rows by their original row numbers.
FullRows full_rows(const FitJob& job) {
    FullRows out;
    out.weight = job.weight ? *job.weight : std::vector<float>(job.y.size(), 1.0f);
    if (job.exposure) {
        out.offset.emplace();
        out.offset->reserve(job.exposure->size());
        // The offset is added on the log scale, so an exposure of 2 becomes about 0.693 and an
        // exposure of 1 becomes 0.
        for (const float e : *job.exposure) out.offset->push_back(std::log(e));
    }
    return out;
}

// Copies the given rows of the per-row inputs, all in the order of `train`, so row i of each
// output comes from the same source row. An input that is absent stays absent in the slice. Names,
// class labels and monotone constraints are not per row and are copied whole.
Result<FitJob> training_slice(const FitJob& job, const Rows& train) {
    FitJob fit;
    for (const std::vector<float>& column : job.columns) {
        QM_TRY_ASSIGN(std::vector<float> c, gather_f32(column, train));
        fit.columns.push_back(std::move(c));
    }
    QM_TRY_ASSIGN(fit.y, gather_f32(job.y, train));
    if (job.weight) {
        QM_TRY_ASSIGN(fit.weight, gather_f32(*job.weight, train));
    }
    if (job.exposure) {
        QM_TRY_ASSIGN(fit.exposure, gather_f32(*job.exposure, train));
    }
    if (job.cat_x) {
        fit.cat_x.emplace();
        for (const std::vector<std::string>& column : *job.cat_x) {
            QM_TRY_ASSIGN(std::vector<std::string> c, gather_str(column, train));
            fit.cat_x->push_back(std::move(c));
        }
    }
    // The mask is given over the whole design, so its entries must be gathered with the rows;
    // otherwise they would mark the wrong rows of the slice for early stopping.
    if (job.es_holdout) {
        QM_TRY_ASSIGN(fit.es_holdout, gather_bool(*job.es_holdout, train));
    }
    fit.feature_names = job.feature_names;
    fit.class_labels = job.class_labels;
    fit.monotone = job.monotone;
    return fit;
}

// Returns nothing unless the caller stored candidate supports, which only the selection entry
// point does, and only with its fold_fidelity setting on. The mask marks the rows the fold's model
// was fitted on: with 5 rows and held rows 1 and 3 it is true, false, true, false, true.
std::optional<quorvel::FoldFidelity> fold_fidelity(const PruneFoldJob& job, const Rows& held) {
    if (!job.candidates) return std::nullopt;
    quorvel::FoldFidelity ff;
    ff.candidates = *job.candidates;
    ff.fit_rows.assign(job.design.y.size(), true);
    for (const std::size_t r : held) ff.fit_rows[r] = false;
    return ff;
}

// Fits the fold's model on the other folds' rows and prunes it on its own.
Result<FoldResult> run_fold(const PyBooster& booster, const PruneFoldJob& job, const FullRows& full, std::size_t f) {
    const quorvel::FoldSplit rows = quorvel::split_fold_rows(job.fold_of, f);
    // A fold with nothing to fit on or nothing to score is a success without a report, not an
    // error. A fold id no row carries ends here, and so does k_folds = 1, where the single fold
    // holds out all rows and leaves none for training.
    if (rows.held.empty() || rows.train.empty()) return FoldResult();
    QM_TRY_ASSIGN(FitJob fit, training_slice(job.design, rows.train));
    QM_TRY_ASSIGN(const quorvel::Model model, fit_model_ambient_bagged(booster, fit));
    // Bins the whole design, not the slice, against the fitted model, so that design, y, weights
    // and offset share one row numbering and `sel` can index all of them.
    QM_TRY_ASSIGN(const quorvel::BinnedMatrix design,
                  serve_binned_for_model(model, job.design.columns, job.design.cat_x));
    // The loss comes from the objective recorded in the fitted model, so pruning scores with the
    // loss that model carries.
    QM_TRY_ASSIGN(const Objective objective, loss_choice_from_tag(model.schema.objective));
    QM_TRY_ASSIGN(const std::shared_ptr<const quorvel::Loss> loss, objective.make_loss());
    // The held-out row numbers, widened to the index type the prune takes. They are the only rows
    // passed to it as the selection set.
    const std::vector<std::uint64_t> sel(rows.held.begin(), rows.held.end());
    std::optional<std::span<const float>> offset;
    // A view into `full`, which the caller keeps alive until all folds have finished.
    if (full.offset) offset = std::span<const float>(*full.offset);
    QM_TRY_ASSIGN(quorvel::PruneResult pruned,
                  quorvel::prune_model_to_tables_pinned({{model, design, job.design.y, full.weight, offset, *loss,
                                                          job.measure},
                                                         job.reanchor, sel, job.n_folds, job.config,
                                                         fold_fidelity(job, rows.held)}));
    // Only the report survives the fold; the pruned tables and the fold's model are dropped on
    // return.
    return FoldResult(std::move(pruned.report));
}

}  // namespace

// Needs a job whose fold ids and row counts have already been checked, as it repeats neither
// check. The result has k_folds entries, and entry f belongs to fold f.
Result<std::vector<FoldResult>> fit_prune_reports_owned(PyBooster booster, PruneFoldJob job) {
    const FullRows full = full_rows(job.design);
    // An explicit fit pool width wins over n_jobs.
    const std::optional<std::size_t> width = booster.fit_pool_width ? booster.fit_pool_width : booster.n_jobs;
    // k_folds is the caller's: one slot per fold, allocated as data.
    QM_TRY_ASSIGN(std::vector<std::optional<Result<FoldResult>>> slots,
                  quorvel::try_alloc<std::optional<Result<FoldResult>>>(job.k_folds, "prune fold slots"));
    QM_TRY(pooled_call(width, [&]() -> quorvel::Status {
        // Each fold writes only its own slot, so no lock is needed. A failure is stored there
        // rather than stopping the loop, which keeps the reported error independent of which fold
        // finishes first.
        quorvel::parallel_each(job.k_folds, [&](std::size_t f) { slots[f] = run_fold(booster, job, full, f); });
        return {};
    }));
    std::vector<FoldResult> out;
    QM_TRY(quorvel::try_reserve(out, slots.size(), "prune fold reports"));
    for (std::optional<Result<FoldResult>>& slot : slots) {
        // Three layers are told apart here: an empty slot means the fold never ran, an error
        // inside it means the fold failed, and an empty report inside a success means the fold was
        // skipped. Only the last one passes through to the output.
        if (!slot) return quorvel::err_internal("a prune fold did not run");
        if (!*slot) return std::unexpected(std::move(*slot).error());  // the lowest failing fold
        out.push_back(std::move(**slot));
    }
    return out;
}

// ---------------------------------------------------------------------------
// The Python entry points.

namespace {

using Array1 = std::optional<ReadArray<float, 1>>;

// Raises a failed check; true when it did.
bool raised(quorvel::Status st) {
    // Setting the Python error needs the interpreter lock, so this serves the argument checks and
    // not the folds.
    if (st) return false;
    py_err(std::move(st).error());
    return true;
}

// With k_folds = 5 the ids 0 to 4 pass, while -1 and 5 are refused. An id in range that no row
// uses is accepted. The sign is tested before the cast, since a negative value would turn into a
// huge unsigned one.
quorvel::Status check_fold_ids(std::span<const std::int64_t> fold_of, std::size_t n_rows, std::uint64_t k_folds) {
    if (fold_of.size() != n_rows) return quorvel::err_shape("fold_of len {} != n_rows {}", fold_of.size(), n_rows);
    for (const std::int64_t v : fold_of)
        if (v < 0 || static_cast<std::uint64_t>(v) >= k_folds)
            return quorvel::err_invalid_input(
                "fold_of values must be in 0..k_folds ({}); an out-of-range value matches no fold id and would "
                "silently train on every fold, held out by none",
                k_folds);
    return {};
}

// The mask covers the full design, including the rows a fold holds out; it is cut down per fold
// later.
quorvel::Status check_es_holdout(const std::vector<bool>& mask, std::size_t n_rows) {
    if (mask.size() != n_rows) return quorvel::err_shape("es_holdout len {} != n_rows {}", mask.size(), n_rows);
    return {};
}

// Every per-row input against the rows of x, before any fold slices them,
// with the texts the fit gives for the same mismatch.
quorvel::Status check_row_counts(const FitJob& job, std::size_t n_rows, const std::optional<LabelColumns>& cat_x) {
    QM_TRY(check_fit_rows(n_rows, job.y.size(), cat_x));
    if (job.weight && job.weight->size() != n_rows)
        return quorvel::err_shape("weight len {} != n_rows {}", job.weight->size(), n_rows);
    if (job.exposure && job.exposure->size() != n_rows)
        return quorvel::err_shape("exposure len {} != n_rows {}", job.exposure->size(), n_rows);
    return {};
}

quorvel::Status check_features(const FitJob& job, const std::optional<std::vector<std::int8_t>>& monotone,
                               const std::optional<LabelColumns>& cat_x, const PyBooster& booster) {
    // Numeric and categorical columns count together as features, so a design with only
    // categorical columns is accepted. With 3 numeric and 2 categorical columns the monotone
    // constraints are checked against 5 features.
    const std::size_t n_cat = cat_x ? cat_x->size() : 0;
    if (job.columns.empty() && n_cat == 0)
        return quorvel::err_invalid_input("x must contain at least one feature (numeric or categorical)");
    // Built only for its error; the map itself is discarded here.
    QM_TRY(build_monotone_map(monotone, job.columns.size() + n_cat));
    if (cat_x && booster.config.validation_fraction &&
        booster.ts_mean.leakage.kind == quorvel::LeakageKind::LeaveOneOut)
        return quorvel::err_config(
            "validation_fraction with native categoricals is not supported under cat_leakage='loo' (own-target "
            "mean-shift pathology); use 'kfold' (default) or 'ordered', or an external validation split");
    return {};
}

// The arguments of both entry points; the folds' table leaves the selection's
// own (`full_supports`, `selection`) at their initial values.
struct FoldsArgs {
    ReadArray<float, 2> x;
    ReadArray<float, 1> y;
    ReadArray<std::int64_t, 1> fold_of;
    // How many models are fitted, one per id in 0..k_folds. It is separate from `n_folds`.
    std::uint64_t k_folds = 0;
    std::vector<std::vector<std::uint32_t>> full_supports;
    Array1 weight;
    Array1 exposure;
    std::optional<std::vector<std::string>> feature_names;
    std::optional<std::vector<std::string>> class_labels;
    std::optional<std::vector<std::int8_t>> monotone;
    std::optional<LabelColumns> cat_x;
    MeasureSettings measure;
    quorvel::PruneConfig prune = kLeastDeviancePrune;  // prune_main_effects is taken by the selection
    // Handed unchanged to each fold's prune; it does not affect how rows are split between folds.
    std::uint64_t n_folds = 1;
    bool reanchor = true;
    std::optional<std::vector<bool>> es_holdout;
    quorvel::SelectionSettings selection = kEngineSelection;
};
using FA = FoldsArgs;
using FoldsPrune = PruneParams<&FA::prune>;
using Sel = SelectionParams<&FA::selection>;
constexpr auto kFoldsTable = table<FA>(
    "fit_prune_folds", Kind::Method,
    "Fit one model per cross-validation fold on the other folds' rows and prune it on the fold's own rows; "
    "returns one prune report as compact JSON text per fold (empty for a fold without held-out or training rows).",
    arg<&FA::x>("x"), arg<&FA::y>("y"), arg<&FA::fold_of>("fold_of"), arg<&FA::k_folds>("k_folds"),
    arg<&FA::weight>("weight", "None"), arg<&FA::exposure>("exposure", "None"),
    arg<&FA::feature_names>("feature_names", "None"), arg<&FA::class_labels>("class_labels", "None"),
    arg<&FA::monotone>("monotone", "None"), arg<&FA::cat_x>("cat_x", "None"),
    measure_params<&FA::measure>(), FoldsPrune::se_rule, FoldsPrune::lambda_boxes, arg<&FA::n_folds>("n_folds", "1"),
    arg<&FA::reanchor>("reanchor", "True"), arg<&FA::es_holdout>("es_holdout", "None"), FoldsPrune::lambda_tables,
    FoldsPrune::table_min_arity);
// Binds to the same struct as the other table, so one conversion routine serves both. The supports
// come right after k_folds and have no default, because the vote cannot be formed without them.
constexpr auto kSelectionTable = table<FA>(
    "fit_prune_selection", Kind::Method,
    "Fit and prune one model per cross-validation fold, then aggregate the folds' selections natively into one "
    "keep-set; returns (keep, selection_report_json).",
    arg<&FA::x>("x"), arg<&FA::y>("y"), arg<&FA::fold_of>("fold_of"), arg<&FA::k_folds>("k_folds"),
    arg<&FA::full_supports>("full_supports"), arg<&FA::weight>("weight", "None"),
    arg<&FA::exposure>("exposure", "None"), arg<&FA::feature_names>("feature_names", "None"),
    arg<&FA::class_labels>("class_labels", "None"), arg<&FA::monotone>("monotone", "None"),
    arg<&FA::cat_x>("cat_x", "None"), measure_params<&FA::measure>(), FoldsPrune::se_rule, FoldsPrune::lambda_boxes,
    arg<&FA::n_folds>("n_folds", "1"), arg<&FA::reanchor>("reanchor", "True"), Sel::min_stability,
    Sel::min_mean_gain, arg<&FA::es_holdout>("es_holdout", "None"), Sel::drop_z, Sel::keep_budget,
    FoldsPrune::lambda_tables, FoldsPrune::table_min_arity, Sel::fold_fidelity, Sel::prune_main_effects);

// Moves the names, labels, constraints, categorical columns and mask out of the arguments, so they
// must not be read from there afterwards. `full_supports` and `selection` are left in place for
// the later steps.
void take_settings(FoldsArgs& a, PruneFoldJob& job) {
    job.config = a.prune;
    job.n_folds = a.n_folds;
    job.reanchor = a.reanchor;
    job.k_folds = static_cast<std::size_t>(a.k_folds);
    job.design.feature_names = std::move(a.feature_names);
    job.design.class_labels = std::move(a.class_labels);
    job.design.monotone = std::move(a.monotone);
    job.design.cat_x = std::move(a.cat_x);
    job.design.es_holdout = std::move(a.es_holdout);
}

// The keywords both entry points share, converted and checked in one order;
// nullopt with the Python error set.
std::optional<PruneFoldJob> fold_job(FoldsArgs& a, const PyBooster& booster) {
    PruneFoldJob job;
    FitJob& d = job.design;
    auto columns = raw_columns_from_array(a.x);
    if (!columns) return std::nullopt;
    d.columns = std::move(*columns);
    auto y = array1_to_vec(a.y, "y");
    if (!y) return std::nullopt;
    d.y = std::move(*y);
    auto fold_of = array1_to_vec_i64(a.fold_of, "fold_of");
    if (!fold_of) return std::nullopt;
    job.fold_of = std::move(*fold_of);
    // The row count used here is that of y, which has not yet been compared with x. If x has 100
    // rows while y and fold_of have 90, this passes and the row-count check below refuses the
    // call.
    if (raised(check_fold_ids(job.fold_of, d.y.size(), a.k_folds))) return std::nullopt;
    if (a.es_holdout && raised(check_es_holdout(*a.es_holdout, d.y.size()))) return std::nullopt;
    if (a.weight) {
        auto w = array1_to_vec(*a.weight, "weight");
        if (!w) return std::nullopt;
        d.weight = std::move(*w);
    }
    if (a.exposure) {
        auto e = array1_to_vec(*a.exposure, "exposure");
        if (!e) return std::nullopt;
        d.exposure = std::move(*e);
    }
    if (raised(check_row_counts(d, x_rows(a.x), a.cat_x))) return std::nullopt;
    if (raised(check_features(d, a.monotone, a.cat_x, booster))) return std::nullopt;
    auto measure = parse_ref_measure(a.measure);
    if (!measure) return py_err(std::move(measure).error()), std::nullopt;
    job.measure = *measure;
    // Must come last, because the checks above still read the monotone constraints and categorical
    // columns that this moves away.
    take_settings(a, job);
    return job;
}

Result<std::vector<std::string>> report_texts(const std::vector<FoldResult>& reports) {
    std::vector<std::string> out;
    for (const FoldResult& r : reports) {
        if (!r) {
            // A skipped fold becomes an empty string instead of being left out, so position f in
            // the list remains fold f.
            out.emplace_back();
            continue;
        }
        QM_TRY_ASSIGN(std::string text, prune_report_text(*r));
        out.push_back(std::move(text));
    }
    return out;
}

}  // namespace

const char* booster_fit_prune_folds_doc() { return docstring(kFoldsTable); }
const char* booster_fit_prune_selection_doc() { return docstring(kSelectionTable); }

namespace {

// Both members: parse, build the fold job from the booster's settings
// (`adjust` amends it), fit and prune every fold on a copy of the booster
// with the lock released and reduce the fold reports there (`reduce`), then
// build the Python result (`wrap`).
template <std::size_t N, class Adjust, class Reduce, class Wrap>
PyObject* fold_member(PyObject* self, PyObject* args, PyObject* kwargs, const Table<FoldsArgs, N>& tbl,
                      Adjust&& adjust, Reduce&& reduce, Wrap&& wrap) {
    using Out = std::invoke_result_t<Reduce&, const FoldsArgs&, const std::vector<FoldResult>&>;
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        FoldsArgs a;
        if (!parse(tbl, args, kwargs, a)) return nullptr;
        const PyBooster* b = booster_of(self);
        if (!b) return nullptr;
        std::optional<PruneFoldJob> job = fold_job(a, *b);
        if (!job) return nullptr;
        // Runs after the shared settings are in the job, so what it sets overrides them.
        adjust(a, *job);
        // Cloned while the lock is still held, so the fits work on a private copy and not on the
        // Python object's booster.
        PyBooster copy = b->clone();
        // `reduce` also runs inside this call without the lock. It receives the whole argument
        // struct, which holds array handles, so it may use only the plain C++ members.
        Out out = interruptible([&]() -> Out {
            QM_TRY_ASSIGN(const std::vector<FoldResult> reports,
                          fit_prune_reports_owned(std::move(copy), std::move(*job)));
            return reduce(a, reports);
        });
        // The error travels out as a value and becomes a Python exception only here, after the
        // unlocked section.
        if (!out) return py_err(std::move(out).error());
        return wrap(*out);
    });
}

}  // namespace

// Leaves the job unamended, so no candidates are set and the prune gets no fold fidelity input.
PyObject* booster_fit_prune_folds(PyObject* self, PyObject* args, PyObject* kwargs) {
    return fold_member(
        self, args, kwargs, kFoldsTable, [](const FoldsArgs&, PruneFoldJob&) {},
        [](const FoldsArgs&, const std::vector<FoldResult>& reports) { return report_texts(reports); },
        [](const std::vector<std::string>& texts) { return str_list(texts); });
}

PyObject* booster_fit_prune_selection(PyObject* self, PyObject* args, PyObject* kwargs) {
    return fold_member(
        self, args, kwargs, kSelectionTable,
        [](const FoldsArgs& a, PruneFoldJob& job) {
            // Copied, not moved, because the vote reads the same supports again after the folds
            // are done.
            if (a.selection.fold_fidelity) job.candidates = a.full_supports;
            // Replaces the value taken from the prune defaults, so the folds' prunes and the vote
            // follow the same main-effects switch.
            job.config.prune_main_effects = a.selection.prune_main_effects;
        },
        [](const FoldsArgs& a, const std::vector<FoldResult>& reports) -> Result<quorvel::PruneSelection> {
            // A vote without a single fold report would deploy the main
            // effects alone as if they had been selected.
            QM_TRY(quorvel::check_fold_reports(reports));
            return quorvel::aggregate_prune_selection(a.full_supports, reports, a.selection);
        },
        [](const quorvel::PruneSelection& selection) -> PyObject* {
            // Each Ref owns its new object and frees it if the other conversion failed.
            // PyTuple_Pack takes its own references, so releasing these two on return leaves the
            // tuple intact.
            Ref keep = Ref::steal(sets_list(selection.keep));
            Ref report = Ref::steal(str_obj(selection.report));
            if (!keep || !report) return nullptr;
            return PyTuple_Pack(2, keep.get(), report.get());
        });
}

}  // namespace qpy

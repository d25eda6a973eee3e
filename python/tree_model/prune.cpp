// `_Model` members that turn the ensemble into a tables-only model or rank
// its tables: `prune_to_tables` (held-out selection, on the default pool),
// `apply_keepset` and `apply_keepset_budgeted` (a keep-set chosen elsewhere)
// and `table_variances`. The last three bin their rows on the calling
// thread first and run only the engine call in a pool of `n_jobs` threads
// of their own when given.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/data/exposure.hpp"
#include "core/loss/row_checks.hpp"
#include "core/prune/driver.hpp"
#include "core/prune/keepset.hpp"
#include "core/prune/path.hpp"
#include "core/scoring/cell_maps.hpp"
#include "core/prune/report_json.hpp"
#include "core/prune/variances.hpp"
#include "python/support/measure_settings.hpp"
#include "python/tree_model/model.hpp"
#include "python/support/pools.hpp"
#include "python/support/prune_settings.hpp"
#include "python/support/serve_bin.hpp"
#include "python/support/args.hpp"
#include "python/support/arrays.hpp"
#include "python/support/channels.hpp"
#include "python/support/errors.hpp"
#include "python/support/parsers.hpp"
#include "python/support/ref.hpp"
#include "python/support/results.hpp"
#include "python/support/interrupt.hpp"
#include "python/table_model/model.hpp"

namespace qpy {

using quorvel::BinnedMatrix;
using quorvel::FeatureSet;
using quorvel::Loss;
using quorvel::Model;
using quorvel::RefMeasure;
using quorvel::Result;

namespace {

using Array1 = std::optional<ReadArray<float, 1>>;
using LossRef = std::shared_ptr<const Loss>;

// Everything the engine call needs, owned by the call once the lock is
// released.
struct PruneInputs {
    // Set by `prune_inputs` and cleared by `run_dedicated` once the engine call is done, so it is
    // null after such a run.
    std::shared_ptr<const Model> model;
    std::vector<std::vector<float>> columns;
    std::optional<LabelColumns> cat_x;
    // Left empty when the member takes no target, as in `table_variances`. Such inputs must be
    // prepared without the objective.
    std::vector<float> y;
    std::vector<float> weight;
    // Log exposures, one per exposure value: an exposure of 1 gives an offset of 0. Stays nullopt
    // when no exposure was passed.
    std::optional<std::vector<float>> offset;
    // Empty for `prune_to_tables` and `table_variances`, which pass no keep-set.
    std::vector<FeatureSet> keep;
    RefMeasure measure;

    // The span borrows from `offset`, so it is valid only while this object lives and the vector
    // is left unchanged. Absence is passed on as nullopt and not as an empty span, so the engine
    // can tell no offsets from zero rows.
    std::optional<std::span<const float>> offset_span() const {
        if (!offset) return std::nullopt;
        return std::span<const float>(*offset);
    }
};

// Exposures enter as log offsets; the fit's refusal of a value that is not
// finite and positive holds here too, before any logarithm is taken.
bool take_offsets(const Array1& exposure, PruneInputs& in) {
    // A missing exposure is a success that leaves `in.offset` unset. false is returned only with
    // the Python error set.
    if (!exposure) return true;
    auto e = contiguous_to_vec(*exposure, "exposure");
    if (!e) return false;
    auto offset = quorvel::compute_offset(*e, e->size());
    // The comma discards the pointer `py_err` returns and yields false. `prune_inputs` uses the
    // same form below to return nullopt.
    if (!offset) return py_err(std::move(offset).error()), false;
    in.offset = std::move(*offset);
    return true;
}

// Copies, in this order, the columns of x, y (when the member takes it),
// weight and the exposure offsets, takes a handle to the model, converts the
// keep-set against its raw features and builds the reference measure. nullopt with the Python error set.
std::optional<PruneInputs> prune_inputs(PyObject* self, const ReadArray<float, 2>& x, const ReadArray<float, 1>* y,
                                        const ReadArray<float, 1>& weight, const Array1& exposure,
                                        const std::vector<std::vector<std::uint32_t>>& keep,
                                        std::optional<LabelColumns>&& cat_x,
                                        const MeasureSettings& measure) {
    auto columns = raw_columns_from_array(x);
    if (!columns) return std::nullopt;
    PruneInputs in;
    in.columns = std::move(*columns);
    in.cat_x = std::move(cat_x);
    // The null pointer is how `table_variances` says it has no target; `in.y` then stays empty.
    if (y) {
        auto v = contiguous_to_vec(*y, "y");
        if (!v) return std::nullopt;
        in.y = std::move(*v);
    }
    auto w = contiguous_to_vec(weight, "weight");
    if (!w) return std::nullopt;
    in.weight = std::move(*w);
    if (!take_offsets(exposure, in)) return std::nullopt;
    // The handle has to be in place before the next step, which reads the model's provenance
    // through it.
    in.model = handle_of(self);
    // The ids in `keep` are raw feature ids, so they are converted against the raw feature count
    // and not the number of model axes. An error from the conversion is a Result and still has to
    // be raised.
    auto sets = feature_sets_from_raw_ids(keep, quorvel::raw_feature_count(in.model->provenance), "keep");
    if (!sets) return py_err(std::move(sets).error()), std::nullopt;
    in.keep = std::move(*sets);
    auto parsed = parse_ref_measure(measure);
    if (!parsed) return py_err(std::move(parsed).error()), std::nullopt;
    in.measure = *parsed;
    return in;
}

// The rows binned with the model's own grids and, when asked, the model's
// stored objective (softmax refused), prepared on the calling thread.
struct Prepared {
    BinnedMatrix matrix;
    // Null when `prepare` ran without the objective. A step that reads `*p.loss` must therefore
    // come from a call made with `with_loss` set to true.
    LossRef loss;
};

// With the objective, every row's target and weight pass the fit's own row
// checks: the re-anchoring reads all rows, not only the selection rows.
Result<Prepared> prepare(const PruneInputs& in, bool with_loss) {
    QM_TRY_ASSIGN(BinnedMatrix matrix, serve_binned_for_model(*in.model, in.columns, in.cat_x));
    // The matrix is moved in and the loss starts null, so skipping the branch below leaves a
    // complete value for callers that need only the binned rows.
    Prepared p{std::move(matrix), nullptr};
    if (with_loss) {
        // The objective comes from the tag saved in the model's schema and not from an argument,
        // so the tables are anchored under the same kind of loss the model records.
        QM_TRY_ASSIGN(Objective objective, loss_choice_from_tag(in.model->schema.objective));
        QM_TRY_ASSIGN(p.loss, objective.make_loss());
        // Comes after `make_loss` because the row checks take the loss as an argument. An error
        // here ends the run before the engine step starts.
        QM_TRY(quorvel::check_fit_rows(*p.loss, in.y, in.weight));
    }
    return p;
}

// Lock released and interruptible: prepare, then refuse an n_jobs of 0,
// then run `step(in, prepared)` in a pool of n_jobs threads built for it (or
// in the default pool).
template <class F>
auto run_dedicated(PruneInputs& in, bool with_loss, std::optional<std::size_t> n_jobs, F&& step)
    -> std::invoke_result_t<F&, const PruneInputs&, const Prepared&> {
    // The return type is the step's own, so a failure in `prepare` comes back in the same Result
    // type as a failure in the engine call, and callers have one error path.
    return interruptible([&] {
        auto out = dedicated_call(
            n_jobs, [&] { return prepare(in, with_loss); }, [&](const Prepared& p) { return step(in, p); });
        // Gives up this call's share of the model before returning, so `in` serves for one run
        // only: reading `in.model` afterwards would dereference null. The result in `out` is
        // already complete at this point.
        in.model.reset();
        return out;
    });
}

// Shared last step of `prune_to_tables` and `apply_keepset`. The budgeted member does not use it
// because it needs the reports from the same result before the model is moved out.
PyObject* wrap_tables_or_raise(Result<quorvel::TableModel>&& model) {
    if (!model) return py_err(std::move(model).error());
    return wrap_table_model(std::move(*model));
}

// ---------------------------------------------------------------------------
// prune_to_tables

struct PruneArgs {
    ReadArray<float, 2> x;
    ReadArray<float, 1> y;
    ReadArray<float, 1> weight;
    // Holds the selection rows, fold count, prune settings and reference measure together. The
    // measure goes to `prune_inputs`, the rest to `prune_job`.
    HeldOutPrune held;
    bool reanchor = true;
    Array1 exposure;
    std::optional<LabelColumns> cat_x;
};
using P = PruneArgs;
// There is no `n_jobs` parameter, in contrast to the other members here, because this one runs on
// the default pool.
constexpr auto kPruneTable = table<P>(
    "prune_to_tables", Kind::Method,
    "Prune the model into a tables-only _TableModel by dropping the fANOVA tables that do not improve held-out "
    "deviance. sel_rows index the rows this model did not train on (the caller carves the train/select split). "
    "Returns (model, prune_report_json).",
    arg<&P::x>("x"), arg<&P::y>("y"), arg<&P::weight>("weight"), held_out_prune_params<&P::held>(),
    arg<&P::reanchor>("reanchor", "True"), arg<&P::exposure>("exposure", "None"), arg<&P::cat_x>("cat_x", "None"));

// Reads the loss through `*p.loss`, so `p` must have been prepared with the objective. The offset
// span borrows from `in`, which has to stay alive until the engine call returns.
Result<quorvel::PruneResult> prune_job(const PruneInputs& in, const Prepared& p, const PruneArgs& a) {
    return quorvel::prune_model_to_tables_pinned({{*in.model, p.matrix, in.y, in.weight, in.offset_span(), *p.loss,
                                                   in.measure},
                                                  a.reanchor, a.held.sel_rows, a.held.n_folds, a.held.prune,
                                                  std::nullopt});
}

PyObject* model_prune_to_tables(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PruneArgs a;
        if (!parse(kPruneTable, args, kwargs, a)) return nullptr;
        auto in = prune_inputs(self, a.x, &a.y, a.weight, a.exposure, {}, std::move(a.cat_x), a.held.measure);
        if (!in) return nullptr;
        // The selection rows are checked against the length of `y` before binning or any pool
        // work, so a repeated row is refused early.
        if (auto st = quorvel::check_distinct_selection(a.held.sel_rows, in->y.size()); !st)
            return py_err(std::move(st).error());
        // Declared outside the lambdas because the pool job fills it while the Python string is
        // made from it later, once the job has returned and Python objects may be created again.
        std::string report;
        Result<quorvel::TableModel> model = interruptible([&]() -> Result<quorvel::TableModel> {
            // Passing nullopt as the thread count selects the default pool. Unlike in
            // `run_dedicated`, `prepare` runs inside the pool job here, together with the engine
            // call.
            return pooled_call(std::nullopt, [&]() -> Result<quorvel::TableModel> {
                QM_TRY_ASSIGN(Prepared p, prepare(*in, true));
                QM_TRY_ASSIGN(quorvel::PruneResult r, prune_job(*in, p, a));
                // The report is rendered before the model is handed back, so a report that cannot
                // be written fails the whole call and Python does not get a model without its
                // report.
                QM_TRY_ASSIGN(report, prune_report_text(r.report));
                return std::move(r.model);
            });
        });
        PyObject* wrapped = wrap_tables_or_raise(std::move(model));
        // Tested before the report string is made, because creating Python objects with an error
        // already pending is not allowed.
        if (!wrapped) return nullptr;
        Ref m = Ref::steal(wrapped);
        Ref text = Ref::steal(str_obj(report));
        if (!text) return nullptr;
        // PyTuple_Pack adds its own references, so the two Refs release theirs on return and the
        // tuple is left as the owner.
        return PyTuple_Pack(2, m.get(), text.get());
    });
}

// ---------------------------------------------------------------------------
// apply_keepset and apply_keepset_budgeted

using Keep = std::vector<std::vector<std::uint32_t>>;

// One (support ids, mean drop gain) pair of `box_rank`: a 2-tuple.
struct RankItem {
    std::vector<std::uint32_t> ids;
    double gain = 0.0;
    // A friend defined in the class is found through the argument's type, which lets a generic
    // list conversion pick it up for RankItem without a separate declaration.
    friend bool from_py(PyObject* o, RankItem& out) {
        // The type test must come first, since PyTuple_GET_SIZE does no checking of its own. Tuple
        // subclasses pass, but a list of two items is refused.
        if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 2) {
            const std::string msg = "expected a 2-tuple (support ids, gain), got '" + type_name(o) + "'";
            set_error(PyExc_TypeError, msg);
            return false;
        }
        // The items are borrowed references, so nothing is released here. The ids are converted
        // first and a failure there skips the gain, so `out` may be partly filled when false is
        // returned. As an example, ([3, 1], 0.25) gives ids 3, 1 and gain 0.25.
        return from_py(PyTuple_GET_ITEM(o, 0), out.ids) && from_py(PyTuple_GET_ITEM(o, 1), out.gain);
    }
};

// Supports keyed after their ids are sorted and deduplicated; a support
// named twice keeps the later gain.
quorvel::SupportValues rank_map(const std::optional<std::vector<RankItem>>& items) {
    quorvel::SupportValues out;
    // None and an empty list both give an empty map.
    if (!items) return out;
    // With the items ([3, 1], 0.5) and ([1, 3, 3], 0.2), both supports become {1, 3}, and the
    // second assignment leaves one entry with gain 0.2. A plain insert would have kept 0.5.
    for (const RankItem& r : *items) out.insert_or_assign(feature_set_from_raw_ids(r.ids), r.gain);
    return out;
}

// The arguments of both keep-set members; apply_keepset's table leaves the
// budgets at their initial values.
struct KeepsetArgs {
    ReadArray<float, 2> x;
    ReadArray<float, 1> y;
    ReadArray<float, 1> weight;
    // The raw ids as parsed. `prune_inputs` turns them into feature sets, and the engine is given
    // those and not this field.
    Keep keep;
    // Required in `apply_keepset_budgeted`, whose table gives it no default. The 0 only fills the
    // field for `apply_keepset`, which does not read it.
    std::uint64_t box_budget = 0;
    std::optional<std::vector<RankItem>> box_rank;
    MeasureSettings measure;
    bool reanchor = true;
    bool rebalance = false;
    std::optional<std::size_t> n_jobs;
    Array1 exposure;
    std::optional<LabelColumns> cat_x;
    // The "0" in `kBudgetedTable` states the same default in the signature, so the two should
    // change together.
    std::uint64_t table_budget = 0;
    // Taken from the engine's prune settings and not written as a number here, so the default
    // follows the engine's.
    std::uint8_t table_min_arity = kEnginePrune.table_min_arity;
};
using K = KeepsetArgs;
constexpr auto kKeepsetTable = table<K>(
    "apply_keepset", Kind::Method,
    "Apply an already-selected keep-set (a list of raw-feature-id lists) to this model, producing a tables-only "
    "_TableModel: no selection, just retain, re-anchor and the optional rebalance.",
    arg<&K::x>("x"), arg<&K::y>("y"), arg<&K::weight>("weight"), arg<&K::keep>("keep"),
    measure_params<&K::measure>(), arg<&K::reanchor>("reanchor", "True"),
    arg<&K::rebalance>("rebalance", "False"), arg<&K::n_jobs>("n_jobs", "None"),
    arg<&K::exposure>("exposure", "None"), arg<&K::cat_x>("cat_x", "None"));

constexpr auto kBudgetedTable = table<K>(
    "apply_keepset_budgeted", Kind::Method,
    "apply_keepset with a deployed-box budget and a table budget enforced before the tables are retained. Returns "
    "(model, box_budget_report_json, table_budget_report_json, rebalance_report_json or None).",
    arg<&K::x>("x"), arg<&K::y>("y"), arg<&K::weight>("weight"), arg<&K::keep>("keep"),
    arg<&K::box_budget>("box_budget"), arg<&K::box_rank>("box_rank", "None"),
    measure_params<&K::measure>(), arg<&K::reanchor>("reanchor", "True"),
    arg<&K::rebalance>("rebalance", "False"), arg<&K::n_jobs>("n_jobs", "None"),
    arg<&K::exposure>("exposure", "None"), arg<&K::cat_x>("cat_x", "None"),
    arg<&K::table_budget>("table_budget", "0"), setting<&K::table_min_arity>("table_min_arity"));

PyObject* model_apply_keepset(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        KeepsetArgs a;
        if (!parse(kKeepsetTable, args, kwargs, a)) return nullptr;
        auto in = prune_inputs(self, a.x, &a.y, a.weight, a.exposure, a.keep, std::move(a.cat_x), a.measure);
        if (!in) return nullptr;
        // The objective is requested because the step dereferences `*p.loss`. `a` is captured by
        // reference, which holds because `run_dedicated` returns only after the step has finished.
        return wrap_tables_or_raise(run_dedicated(*in, true, a.n_jobs, [&](const PruneInputs& i, const Prepared& p) {
            return quorvel::prune_model_to_keepset(*i.model, p.matrix, i.y, i.weight, i.offset_span(), *p.loss,
                                                   i.measure, a.reanchor, i.keep, a.rebalance);
        }));
    });
}

// The three reports as JSON text, the rebalance one only when it ran.
struct BudgetTexts {
    std::string box;
    std::string table;
    std::optional<std::string> rebalance;
};

// Puts the report's name in front of the writer's message, so that the caller can tell which
// report failed: a writer error "bad value" for the box report is formatted as "box budget report:
// bad value".
template <class R, class W>
Result<std::string> report_text(const R& report, W write, const char* what) {
    auto text = write(report);
    if (!text) return quorvel::err_serialization("{}: {}", what, text.error().text);
    return std::move(*text);
}

Result<BudgetTexts> budget_texts(const quorvel::KeepsetResult& r) {
    BudgetTexts t;
    QM_TRY_ASSIGN(t.box, report_text(r.box_report, quorvel::box_budget_report_json, "box budget report"));
    QM_TRY_ASSIGN(t.table, report_text(r.table_report, quorvel::table_budget_report_json, "table budget report"));
    // Without a rebalance report the text stays nullopt, which the budgeted member shows to Python
    // as None and not as an empty string.
    if (r.rebalance) {
        QM_TRY_ASSIGN(std::string reb, report_text(*r.rebalance, quorvel::rebalance_report_json, "rebalance report"));
        t.rebalance = std::move(reb);
    }
    return t;
}

PyObject* model_apply_keepset_budgeted(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        KeepsetArgs a;
        if (!parse(kBudgetedTable, args, kwargs, a)) return nullptr;
        auto in = prune_inputs(self, a.x, &a.y, a.weight, a.exposure, a.keep, std::move(a.cat_x), a.measure);
        if (!in) return nullptr;
        // Built before the run and captured by reference, so it has to stay in this scope until
        // `run_dedicated` returns.
        const quorvel::SupportValues rank = rank_map(a.box_rank);
        Result<quorvel::KeepsetResult> r =
            run_dedicated(*in, true, a.n_jobs, [&](const PruneInputs& i, const Prepared& p) {
                return quorvel::prune_model_to_keepset_budgeted(
                    *i.model, p.matrix, i.y, i.weight, i.offset_span(), *p.loss, i.measure, a.reanchor, i.keep,
                    a.rebalance, a.box_budget, a.table_budget, a.table_min_arity, rank);
            });
        if (!r) return py_err(std::move(r).error());
        // The texts are finished before the model is moved out and before any Python object
        // exists, so a report that fails leaves nothing to release.
        auto texts = budget_texts(*r);
        if (!texts) return py_err(std::move(texts).error());
        Ref model = Ref::steal(wrap_table_model(std::move(r->model)));
        Ref box = Ref::steal(str_obj(texts->box));
        Ref tbl = Ref::steal(str_obj(texts->table));
        // Ref::steal takes over a reference, so None needs a new one; without Py_NewRef the Ref
        // would later release a reference it never owned.
        Ref reb = Ref::steal(texts->rebalance ? str_obj(*texts->rebalance) : Py_NewRef(Py_None));
        // One test covers all four objects. If one is null, the Refs release the others on return.
        if (!model || !box || !tbl || !reb) return nullptr;
        return PyTuple_Pack(4, model.get(), box.get(), tbl.get(), reb.get());
    });
}

// ---------------------------------------------------------------------------
// table_variances

struct VariancesArgs {
    ReadArray<float, 2> x;
    ReadArray<float, 1> weight;
    MeasureSettings measure;
    std::optional<LabelColumns> cat_x;
    Array1 exposure;
    std::optional<std::size_t> n_jobs;
};
using V = VariancesArgs;
constexpr auto kVariancesTable = table<V>(
    "table_variances", Kind::Method,
    "The purified variance of every table in the full (unpruned) bank, as [(support, variance)], built without "
    "the verification gates explain runs: the ranked-path selector's ranking.",
    arg<&V::x>("x"), arg<&V::weight>("weight"), measure_params<&V::measure>(),
    arg<&V::cat_x>("cat_x", "None"), arg<&V::exposure>("exposure", "None"), arg<&V::n_jobs>("n_jobs", "None"));

PyObject* model_table_variances(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        VariancesArgs a;
        if (!parse(kVariancesTable, args, kwargs, a)) return nullptr;
        // The null target and the empty keep-set match what the variances need: rows, weights,
        // offsets and the measure.
        auto in = prune_inputs(self, a.x, nullptr, a.weight, a.exposure, {}, std::move(a.cat_x), a.measure);
        if (!in) return nullptr;
        // false leaves `p.loss` null, which is fine because the step does not read it. With true,
        // the row checks would run on the empty `y`.
        Result<quorvel::SupportValues> v =
            run_dedicated(*in, false, a.n_jobs, [](const PruneInputs& i, const Prepared& p) {
                return quorvel::full_bank_table_variances(*i.model, p.matrix, i.weight, i.offset_span(), i.measure);
            });
        if (!v) return py_err(std::move(v).error());
        Ref list = Ref::steal(PyList_New(0));
        if (!list) return nullptr;
        // The list follows the map's own iteration order. Nothing here sorts by variance, so a
        // caller who wants a ranking has to sort it.
        for (const auto& [support, variance] : *v) {
            Ref ids = Ref::steal(u32_list(support.raw_ids()));
            if (!ids) return nullptr;
            // `O` adds a reference for the tuple and `ids` still drops its own. A support of raw
            // features 1 and 3 with variance 0.25 becomes ([1, 3], 0.25).
            Ref pair = Ref::steal(Py_BuildValue("(Od)", ids.get(), variance));
            if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
        }
        return list.release();
    });
}

}  // namespace

// A const object at namespace scope has internal linkage unless declared extern, so it is the
// declaration in model.hpp that lets the class's method table reach these four. Each docstring
// comes from the same table that parses the arguments, which keeps the documented signature and
// the accepted one together.
const ModelMember kPruneMember{"prune_to_tables", model_prune_to_tables, [] { return docstring(kPruneTable); }};
const ModelMember kApplyKeepsetMember{"apply_keepset", model_apply_keepset, [] { return docstring(kKeepsetTable); }};
const ModelMember kApplyBudgetedMember{"apply_keepset_budgeted", model_apply_keepset_budgeted,
                                       [] { return docstring(kBudgetedTable); }};
const ModelMember kTableVariancesMember{"table_variances", model_table_variances,
                                        [] { return docstring(kVariancesTable); }};

}  // namespace qpy

// `_Model` members that take an outer-bag soup apart into its bags while the
// fitted model lives in this process: whether out-of-bag evidence can be
// computed, the in-bag membership itself, every bag's score on rows and the
// spread of those scores, the out-of-bag sums per table group, and every
// bag's bank as JSON. The bag partition, intercepts and membership are never
// saved, so a loaded model refuses every member that needs them.
//
// The scoring members bin and run in the serving pool of `n_jobs` threads
// (fork guard included); `bag_bank_jsons` bins on the calling thread and
// runs only its engine call in a pool of its own.
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/explain/bag_banks.hpp"
#include "core/prune/oob_group_sums.hpp"
#include "core/scoring/cell_maps.hpp"
#include "core/serialize/records_json.hpp"
#include "core/util/alloc.hpp"
#include "python/support/export_bank.hpp"
#include "python/support/measure_settings.hpp"
#include "python/tree_model/model.hpp"
#include "python/support/pools.hpp"
#include "python/support/serve_bin.hpp"
#include "python/support/args.hpp"
#include "python/support/arrays.hpp"
#include "python/support/channels.hpp"
#include "python/support/errors.hpp"
#include "python/support/ref.hpp"
#include "python/support/results.hpp"
#include "python/support/interrupt.hpp"

namespace qpy {

using quorvel::BinnedMatrix;
using quorvel::FeatureSet;
using quorvel::Model;
using quorvel::RefMeasure;
using quorvel::Result;
using quorvel::TableBank;

namespace {

using Array1 = std::optional<ReadArray<float, 1>>;
using Ids = std::vector<std::vector<std::uint32_t>>;

// Everything a bag evidence call needs, owned by the call once the lock is
// released: the rows, the keep-set or table groups, a handle to the model,
// the reference measure and its row mass.
struct BagInputs {
    // The call's own copy of x, one vector per raw column, so the work done without the lock does
    // not read the Python array.
    std::vector<std::vector<float>> columns;
    std::optional<LabelColumns> cat_x;
    // nullopt means no restriction, so each bag's full bank is used. An empty list is a different
    // request and reaches the engine as an empty span.
    std::optional<std::vector<FeatureSet>> keep;
    // Filled for bag_oob_group_raw and left empty by the other members. The order is the caller's,
    // which is what lets a result row be matched to its group.
    std::vector<quorvel::SupportGroup> groups;
    // Keeps the model alive while the lock is released, even if the Python object goes away. It is
    // reset at the end of the released section, so nothing may dereference it after that.
    std::shared_ptr<const Model> model;
    RefMeasure measure;
    std::optional<std::vector<float>> mass;

    // The span points into this object's own vector, so the object has to stay alive and unchanged
    // for as long as the engine uses the span.
    std::optional<std::span<const FeatureSet>> keep_span() const {
        if (!keep) return std::nullopt;
        return std::span<const FeatureSet>(*keep);
    }
    std::optional<std::span<const float>> mass_span() const {
        if (!mass) return std::nullopt;
        return std::span<const float>(*mass);
    }
    // Dereferences the model, so it must run before the handle is reset. It is const and leaves
    // the raw columns in place.
    Result<BinnedMatrix> binned() const { return serve_binned_for_model(*model, columns, cat_x); }
};

// Copies the rows, takes a handle to the model, converts the keep-set and
// the groups against its raw features, then builds the measure and its row
// mass, in that order. `A` is a member's argument record; every one holds the
// frame's shared fields.
// nullopt with the Python error set on the first failure.
template <class A>
std::optional<BagInputs> bag_inputs(PyObject* self, A& a, const std::optional<Ids>& keep,
                                    const std::vector<Ids>& groups) {
    // Runs with the lock held, like the rest of this function, because it reads Python arrays and
    // sets Python errors.
    auto columns = raw_columns_from_array(a.x);
    if (!columns) return std::nullopt;
    BagInputs in;
    in.columns = std::move(*columns);
    // Moved out of the argument record: after this call the members must read the labels from the
    // returned inputs, not from a.
    in.cat_x = std::move(a.cat_x);
    in.model = handle_of(self);
    // The bound for each raw id in keep and groups. It comes from the handle just taken, so the
    // ids are checked against the same model the engine will run on.
    const std::size_t n_raw = quorvel::raw_feature_count(in.model->provenance);
    if (keep) {
        auto sets = feature_sets_from_raw_ids(*keep, n_raw, "keep");
        // The comma first sets the Python error and then yields nullopt; the value of py_err
        // itself is dropped.
        if (!sets) return py_err(std::move(sets).error()), std::nullopt;
        in.keep = std::move(*sets);
    }
    in.groups.reserve(groups.size());
    // Each group is converted on its own, so one bad id anywhere fails the whole call before any
    // binning or scoring starts.
    for (const Ids& g : groups) {
        auto sets = feature_sets_from_raw_ids(g, n_raw, "groups");
        if (!sets) return py_err(std::move(sets).error()), std::nullopt;
        in.groups.push_back(std::move(*sets));
    }
    // Comes before the mass, which is built for this measure.
    auto measure = parse_ref_measure(a.measure);
    if (!measure) return py_err(std::move(measure).error()), std::nullopt;
    in.measure = *measure;
    auto mass = measure_mass_py(in.measure, a.weight, a.exposure);
    // Unlike the failures above, this one has already set the Python error, so nothing is raised
    // here.
    if (!mass) return std::nullopt;
    in.mass = std::move(*mass);
    return in;
}

// Lock released and interruptible: the serving prologue, then
// `job(in, matrix)` on the rows binned in the same pool.
template <class F>
auto run_serving(BagInputs& in, std::optional<std::size_t> n_jobs, F&& job)
    -> std::invoke_result_t<F&, const BagInputs&, const BinnedMatrix&> {
    // Two layers: the outer one releases the lock and makes the job interruptible, the inner one
    // puts binning and job into the pool of n_jobs threads. Both hand the result back by value,
    // and turning an error into a Python exception is left to the caller, which holds the lock
    // again.
    return interruptible([&] {
        auto out = serving_call(n_jobs, [&]() -> std::invoke_result_t<F&, const BagInputs&, const BinnedMatrix&> {
            // A binning failure returns from the lambda here and the job never runs. The error
            // travels in the job's own return type, so job has to return a Result.
            QM_TRY_ASSIGN(const BinnedMatrix matrix, in.binned());
            return job(in, matrix);
        });
        // Dropped while the lock is still released: if this was the last handle, freeing the model
        // does not hold up other Python threads. Callers must read whatever they need from
        // in.model before run_serving.
        in.model.reset();
        return out;
    });
}

// ---------------------------------------------------------------------------
// bag_oob_available, bag_in_bag_mask

constexpr const char* kOobAvailableDoc =
    "bag_oob_available($self)\n--\n\n"
    "True when bag_oob_group_raw can run: it needs the outer-bag soup's run-time bag partition and in-bag "
    "membership, which only a model fitted with outer bags in this process carries (a single fit, or a model that "
    "went through to_bytes/from_bytes or to_json/from_json, does not qualify). A shared cell correction does not "
    "stand in the way: the evidence pass shares it across the bags. Ask this rather than catch the error of "
    "bag_oob_group_raw, so that a genuine failure of the evidence pass is not taken for a model without "
    "out-of-bag rows.";

constexpr const char* kInBagMaskDoc =
    "bag_in_bag_mask($self)\n--\n\n"
    "The in-bag membership as a (n_bags, n_fit_rows) bool array: mask[b, r] is True when fit row r was drawn "
    "into bag b's training sample, so the complement of each row is that bag's out-of-bag set. Only a freshly "
    "fitted bagged model has it. The draw is the one the engine made, deterministic in the seed, the bag index, "
    "the row count and the strata.";

PyObject* model_bag_oob_available(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const Model& m = model_of(self);
        // Both parts are needed: the partition says which trees belong to which bag, the
        // membership which fit rows each bag saw.
        return PyBool_FromLong(m.bag_partition.has_value() && m.bag_membership.has_value());
    });
}

PyObject* model_bag_in_bag_mask(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const Model& m = model_of(self);
        // Tests the membership alone, since the partition is not read here. A model without it
        // raises an error instead of returning an empty array, so a caller cannot mistake it for a
        // model with zero bags.
        if (!m.bag_membership)
            return py_err(quorvel::QmError::invalid_input(
                "bag membership needs the outer-bag soup's runtime partition (single fit or deserialized model?)"));
        return rows_array(*m.bag_membership, "bag membership");
    });
}

// ---------------------------------------------------------------------------
// bag_raw_scores, bag_score_variance

// The argument table of an evidence member: its own leading parameters, the
// parameters every evidence member shares, then its own trailing ones.
template <class S, class... Head, class... Tail>
constexpr auto bag_table(const char* name, const char* doc, std::tuple<Head...> head, Tail... tail) {
    // Two parameter packs in a row could not be told apart in a plain argument list, so the
    // leading one arrives as a tuple and is unpacked here.
    return std::apply(
        [&](Head... h) {
            // Fixes the order for every evidence member. For bag_raw_scores it gives x, keep,
            // rows, the measure parameters, cat_x, n_jobs, weight, exposure. Each record S must
            // have fields with exactly these names, which the frame macro supplies.
            return table<S>(name, Kind::Method, doc, h..., measure_params<&S::measure>(),
                            arg<&S::cat_x>("cat_x", "None"), arg<&S::n_jobs>("n_jobs", "None"),
                            arg<&S::weight>("weight", "None"), arg<&S::exposure>("exposure", "None"), tail...);
        },
        head);
}

// The frame's shared fields, repeated in every argument record because a
// table entry names a member of the record itself.
#define QPY_BAG_FRAME_FIELDS                   \
    MeasureSettings measure;                   \
    std::optional<LabelColumns> cat_x;         \
    std::optional<std::size_t> n_jobs;         \
    Array1 weight;                             \
    Array1 exposure

// Every row of a binned matrix, in order.
Result<std::vector<std::uint32_t>> every_row(std::size_t n) {
    // A failed allocation comes back as an error Result, so it reaches the caller the same way as
    // a failure of the engine.
    QM_TRY_ASSIGN(std::vector<std::uint32_t> rows, quorvel::try_alloc<std::uint32_t>(n, "row list"));
    // Row ids are 32-bit positions in the binned matrix: n = 4 gives 0, 1, 2, 3, and n = 0 an
    // empty list.
    std::iota(rows.begin(), rows.end(), std::uint32_t{0});
    return rows;
}

struct RawScoresArgs {
    ReadArray<float, 2> x;
    std::optional<Ids> keep;
    // nullopt and an empty list differ: the first is replaced by every row once the rows are
    // binned, the second is passed on as it is.
    std::optional<std::vector<std::uint32_t>> rows;
    QPY_BAG_FRAME_FIELDS;
};
using R = RawScoresArgs;
constexpr auto kRawScoresTable = bag_table<R>(
    "bag_raw_scores",
    "The raw (link-scale) scores of every bag's own table bank, restricted to keep, on the given rows of x, as a "
    "(n_bags, len(rows)) float64 array in bag order. keep=None scores each bag's full bank (every table it "
    "realized); rows=None scores every row of x. The mean over all bags reproduces the soup's own bank score, so "
    "a mean over just the bags that left a row out of their sample is an honest estimate of the deployed score at "
    "that row; bag_oob_group_raw computes such sums in one pass.",
    std::tuple{arg<&R::x>("x"), arg<&R::keep>("keep", "None"), rows_arg<&R::rows>("rows", "None")});

PyObject* model_bag_raw_scores(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        RawScoresArgs a;
        if (!parse(kRawScoresTable, args, kwargs, a)) return nullptr;
        // The empty braces are the table groups, which this member does not have.
        auto in = bag_inputs(self, a, a.keep, {});
        if (!in) return nullptr;
        auto scores = run_serving(*in, a.n_jobs, [&](const BagInputs& i, const BinnedMatrix& m)
                                                      -> Result<std::vector<std::vector<double>>> {
            // Filled in here and not before the call, because the row count is taken from the
            // binned matrix. This writes to the argument record, which is why the lambda captures
            // by reference.
            if (!a.rows) {
                QM_TRY_ASSIGN(a.rows, every_row(m.n_rows));
            }
            const std::vector<std::uint32_t>& rows = *a.rows;
            return quorvel::bag_raw_scores_for_rows(*i.model, m, i.measure, i.mass_span(), i.keep_span(), rows);
        });
        if (!scores) return py_err(std::move(scores).error());
        // One array row per bag and one column per requested row, so two bags scored on rows {5,
        // 2} give a 2 by 2 array.
        return rows_array(*scores, "bag score");
    });
}

struct VarianceArgs {
    ReadArray<float, 2> x;
    std::optional<Ids> keep;
    QPY_BAG_FRAME_FIELDS;
};
using V = VarianceArgs;
constexpr auto kVarianceTable = bag_table<V>(
    "bag_score_variance",
    "The per-row variance of the bag banks' scores, restricted to keep, on every row of x: the soup's noise "
    "(divide by the bag count for the variance of the soup's mean). Valid on a cell-corrected soup, where the "
    "shared correction cancels in the spread. Returns (variance, n_bags).",
    std::tuple{arg<&V::x>("x"), arg<&V::keep>("keep", "None")});

PyObject* model_bag_score_variance(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        VarianceArgs a;
        if (!parse(kVarianceTable, args, kwargs, a)) return nullptr;
        auto in = bag_inputs(self, a, a.keep, {});
        if (!in) return nullptr;
        // Must be read before run_serving, which drops the model handle. A model without a
        // partition counts as 0 bags here, so that the optional is not dereferenced; whether the
        // call can go on is left to the engine.
        const std::size_t n_bags = in->model->bag_partition ? in->model->bag_partition->size() : 0;
        auto v = run_serving(*in, a.n_jobs, [](const BagInputs& i, const BinnedMatrix& m) -> Result<std::vector<double>> {
            QM_TRY_ASSIGN(const std::vector<std::uint32_t> rows, every_row(m.n_rows));
            return quorvel::bag_score_variance_for_rows(*i.model, m, i.measure, i.mass_span(), i.keep_span(), rows);
        });
        if (!v) return py_err(std::move(v).error());
        Ref variance = Ref::steal(owned_array(std::move(*v), {static_cast<npy_intp>(v->size())}));
        if (!variance) return nullptr;
        // The O format adds a reference of its own, so variance can release its one on return. The
        // n format reads a Py_ssize_t, and the cast is needed because variadic arguments are not
        // converted.
        return Py_BuildValue("(On)", variance.get(), static_cast<Py_ssize_t>(n_bags));
    });
}

// ---------------------------------------------------------------------------
// bag_oob_group_raw

struct OobArgs {
    ReadArray<float, 2> x;
    // Three levels: groups, then the supports of a group, then the raw ids of a support. [[[0],
    // [1]], [[0, 1]]] is two groups, the first with two single-feature tables and the second with
    // one pair table.
    std::vector<Ids> groups;
    QPY_BAG_FRAME_FIELDS;
    bool with_full = true;
};
using O = OobArgs;
constexpr auto kOobTable = bag_table<O>(
    "bag_oob_group_raw",
    "Out-of-bag evidence for a ranked admission path in one pass over the bags: per fit row, sums over the bags "
    "that never trained on it of the full bag bank's score (full_sum), of the bag's intercept (f0_sum) and of "
    "the score of each table group alone (group_sums), with the number of such bags (counts). groups is a list "
    "of table groups, each a list of supports given as raw feature id lists. Table scores are additive, so the "
    "out-of-bag mean score of any prefix of the groups is (f0_sum + the prefix's group_sums) / counts.\n\n"
    "x must be the fit design, same rows in the same order: the recorded membership is positional and only the "
    "row count is checked, so a permuted design cannot be detected and would silently mis-attribute the "
    "evidence. Returns (full_sum, f0_sum, group_sums, counts), group_sums shaped (len(groups), n_rows). Ask "
    "bag_oob_available first: this raises when the model has no bag partition or membership (a single fit, a "
    "deserialized model). with_full=False skips scoring each bag's full bank (half the scoring work) and returns "
    "full_sum as zeros; the other three arrays are bit-identical either way.",
    std::tuple{arg<&O::x>("x"), arg<&O::groups>("groups")}, arg<&O::with_full>("with_full", "True"));

PyObject* oob_tuple(quorvel::BagOobGroupSums&& r) {
    // Taken before counts is moved into its array below; the other flat arrays share this length.
    const auto n = static_cast<npy_intp>(r.counts.size());
    Ref full = Ref::steal(owned_array(std::move(r.full_sum), {n}));
    Ref f0 = Ref::steal(owned_array(std::move(r.f0_sum), {n}));
    // The nested sums need a two-dimensional array, one row per group, so they go through
    // rows_array and not through owned_array like the flat vectors.
    Ref groups = Ref::steal(rows_array(r.group_sums, "group-sum"));
    Ref counts = Ref::steal(owned_array(std::move(r.counts), {n}));
    // One test covers the four conversions: the Refs that did succeed release their arrays on
    // return.
    if (!full || !f0 || !groups || !counts) return nullptr;
    return PyTuple_Pack(4, full.get(), f0.get(), groups.get(), counts.get());
}

PyObject* model_bag_oob_group_raw(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        OobArgs a;
        if (!parse(kOobTable, args, kwargs, a)) return nullptr;
        // No keep-set is given, because the groups themselves name the tables to score.
        auto in = bag_inputs(self, a, std::nullopt, a.groups);
        if (!in) return nullptr;
        auto r = run_serving(*in, a.n_jobs, [&](const BagInputs& i, const BinnedMatrix& m) {
            // The groups are passed as converted feature sets, and with_full is read from the
            // argument record, which stays alive in the enclosing call.
            return quorvel::bag_oob_group_sums_with(*i.model, m, i.measure, i.mass_span(), i.groups, a.with_full);
        });
        if (!r) return py_err(std::move(r).error());
        return oob_tuple(std::move(*r));
    });
}

// ---------------------------------------------------------------------------
// bag_bank_jsons

struct BankJsonsArgs {
    ReadArray<float, 2> x;
    // Required, unlike the optional keep of the scoring members, so there is no way to ask for the
    // unrestricted banks here.
    Ids keep;
    QPY_BAG_FRAME_FIELDS;
};
using J = BankJsonsArgs;
constexpr auto kBankJsonsTable = bag_table<J>(
    "bag_bank_jsons",
    "Every bag's own purified table bank restricted to keep, as compact JSON text, one per bag in bag order: "
    "the honest replicate values behind the outer-bag soup, for per-cell uncertainty (standard-error bands, "
    "credibility). Only a freshly fitted bagged model has them (the bag partition is run-time only). A bag that "
    "realized none of a kept support's tables omits that table; treat the absence as an all-zero replicate.",
    std::tuple{arg<&J::x>("x"), arg<&J::keep>("keep")});

#undef QPY_BAG_FRAME_FIELDS

PyObject* model_bag_bank_jsons(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        BankJsonsArgs a;
        if (!parse(kBankJsonsTable, args, kwargs, a)) return nullptr;
        auto in = bag_inputs(self, a, a.keep, {});
        if (!in) return nullptr;
        // The result type is spelled out so that errors from binning and from the engine arrive in
        // the same Result, tested once below.
        Result<std::vector<TableBank>> banks = interruptible([&] {
            // Takes two callables, since the steps run in different places: the first bins the
            // rows, the second receives the matrix and runs the engine call. A change that moves
            // work from one to the other also changes the threads it runs on.
            auto out = dedicated_call(
                a.n_jobs, [&] { return in->binned(); },
                [&](const BinnedMatrix& m) {
                    // The keep-set can be dereferenced without a test: bag_inputs sets it whenever
                    // it is given a list, even an empty one, and this member passes one on each
                    // call.
                    return quorvel::bag_banks_for_keepset(*in->model, m, in->measure, in->mass_span(), *in->keep);
                });
            // As in run_serving, the handle goes while the lock is still released, after the banks
            // have been built.
            in->model.reset();
            return out;
        });
        if (!banks) return py_err(std::move(banks).error());
        // Runs after the released section, since creating Python strings needs the lock. The texts
        // follow the order of the banks, so entry b belongs to bag b.
        return py_list(*banks, [](const TableBank& b) {
            return str_obj(quorvel::to_json_text(b, quorvel::JsonWriter::Layout::Compact));
        });
    });
}

}  // namespace

// A const at namespace scope is visible to other source files only if an extern declaration came
// before it, so a new member also needs one in an included header. The docstring is given as a
// function because it is derived from the argument table when asked for.
const ModelMember kBagBankJsonsMember{"bag_bank_jsons", model_bag_bank_jsons,
                                      [] { return docstring(kBankJsonsTable); }};
// A query takes no arguments and so has no argument table; its signature line is written by hand
// in the doc constant and must be kept in step with the name here.
const ModelQuery kBagInBagMaskQuery{"bag_in_bag_mask", model_bag_in_bag_mask, kInBagMaskDoc};
const ModelQuery kBagOobAvailableQuery{"bag_oob_available", model_bag_oob_available, kOobAvailableDoc};
const ModelMember kBagScoreVarianceMember{"bag_score_variance", model_bag_score_variance,
                                          [] { return docstring(kVarianceTable); }};
const ModelMember kBagRawScoresMember{"bag_raw_scores", model_bag_raw_scores,
                                      [] { return docstring(kRawScoresTable); }};
const ModelMember kBagOobGroupRawMember{"bag_oob_group_raw", model_bag_oob_group_raw,
                                        [] { return docstring(kOobTable); }};

}  // namespace qpy

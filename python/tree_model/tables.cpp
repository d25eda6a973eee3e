// `_Model` members that explain the ensemble into its exact table bank:
// `explain` (the bank), `table_supports` (its supports) and `tables` (its
// rating export). They take no `n_jobs`: the work runs on the calling
// thread with the default pool, and in a forked child on that thread alone.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/explain/driver.hpp"
#include "python/support/explain_settings.hpp"
#include "python/support/export_bank.hpp"
#include "python/tree_model/model.hpp"
#include "python/support/pools.hpp"
#include "python/support/serve_bin.hpp"
#include "python/support/args.hpp"
#include "python/support/arrays.hpp"
#include "python/support/errors.hpp"
#include "python/support/ref.hpp"
#include "python/support/results.hpp"
#include "python/support/interrupt.hpp"
#include "python/table_model/bank.hpp"

namespace qpy {

using quorvel::BinnedMatrix;
using quorvel::Model;
using quorvel::RefMeasure;
using quorvel::Result;
using quorvel::TableBank;
using quorvel::TableBudget;

namespace {

// Everything an explanation needs, owned by the call once the lock is
// released.
struct ExplainInputs : ExplainSettings {
    // Shared ownership keeps the model alive while the lock is released, even if the Python object
    // is dropped meanwhile. `run_explained` empties this pointer, so one `ExplainInputs` serves a
    // single run.
    std::shared_ptr<const Model> model;
    // The call's own copy of `x`, so binning never reads the caller's array once the lock is
    // released.
    std::vector<std::vector<float>> columns;
    std::optional<LabelColumns> cat_x;
};

// Copies the rows, then builds the settings the member takes. nullopt with
// the Python error set on the first failure.
std::optional<ExplainInputs> explain_inputs(PyObject* self, const ReadArray<float, 2>& x,
                                            std::optional<LabelColumns>&& cat_x,
                                            const MeasureSettings& measure, const std::optional<std::string>& overflow,
                                            const std::optional<ReadArray<float, 1>>* weight,
                                            const std::optional<ReadArray<float, 1>>* exposure,
                                            const std::optional<std::string>* basis_json = nullptr) {
    // The rows are copied before the settings are looked at, so when both are bad the caller sees
    // the error about the rows.
    auto columns = raw_columns_from_array(x);
    if (!columns) return std::nullopt;
    ExplainInputs in;
    // Taken here, before `run_explained` releases the lock, because `self` is a Python object and
    // the later steps work only from this handle.
    in.model = handle_of(self);
    in.columns = std::move(*columns);
    in.cat_x = std::move(cat_x);
    auto settings = explain_settings(measure, overflow, weight, exposure, basis_json);
    if (!settings) return std::nullopt;
    // Assigns the base part alone; `model`, `columns` and `cat_x`, set above, keep their values.
    static_cast<ExplainSettings&>(in) = std::move(*settings);
    return in;
}

// Releases the lock and runs `step(in, matrix)` interruptibly on the rows
// binned with the model's own grids, in the default pool.
template <class F>
auto run_explained(ExplainInputs& in, F&& step) -> std::invoke_result_t<F&, ExplainInputs&, const BinnedMatrix&> {
    return interruptible([&] {
        // The return type is spelled out because the body has two kinds of return: a binning error
        // passed on early by the macro, and the result of `step`. Left to deduction, the two could
        // disagree.
        auto out = pooled_call(std::nullopt, [&]() -> std::invoke_result_t<F&, ExplainInputs&, const BinnedMatrix&> {
            QM_TRY_ASSIGN(BinnedMatrix matrix, serve_binned_for_model(*in.model, in.columns, in.cat_x));
            return step(in, matrix);
        });
        // Drops this call's share of the model before `interruptible` returns, so if it is the
        // last one the model is destroyed here and not when the caller's `in` goes out of scope.
        // `in.model` is null afterwards: whatever needs the model belongs inside `step`.
        in.model.reset();
        return out;
    });
}

// ---------------------------------------------------------------------------
// explain

struct ExplainArgs {
    ReadArray<float, 2> x;
    MeasureSettings measure;
    std::optional<LabelColumns> cat_x;
    std::optional<std::string> overflow;
    std::optional<ReadArray<float, 1>> weight;
    std::optional<ReadArray<float, 1>> exposure;
};
using E = ExplainArgs;
// Read twice: `parse` fills an `ExplainArgs` through its member pointers, and `kExplainMember`
// makes the docstring from it, so signature and help text change together.
constexpr auto kExplainTable =
    table<E>("explain", Kind::Method,
             "The model's exact additive form on the rows x: a _TableBank holding the intercept and one purified "
             "table per main effect and interaction, checked against its invariants.",
             arg<&E::x>("x"), measure_params<&E::measure>(), arg<&E::cat_x>("cat_x", "None"),
             arg<&E::overflow>("overflow", "None"), arg<&E::weight>("weight", "None"),
             arg<&E::exposure>("exposure", "None"));

PyObject* model_explain(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        ExplainArgs a;
        // A false return must leave the Python error set, since the null passed on here tells the
        // interpreter that an exception is pending.
        if (!parse(kExplainTable, args, kwargs, a)) return nullptr;
        // `a.cat_x` is moved from and must not be read below. The basis argument is left at its
        // null default, as this member has no such parameter.
        auto in = explain_inputs(self, a.x, std::move(a.cat_x), a.measure, a.overflow, &a.weight, &a.exposure);
        if (!in) return nullptr;
        Result<TableBank> bank = run_explained(*in, [](ExplainInputs& i, const BinnedMatrix& m) {
            return quorvel::explain_bank_with_mass(*i.model, m, i.measure, i.budget, true, i.mass_span());
        });
        // The step hands its failure back as a value, and it becomes a Python exception only here,
        // after `run_explained` has returned and Python objects may be touched again.
        if (!bank) return py_err(std::move(bank).error());
        return wrap_table_bank(std::move(*bank));
    });
}

// ---------------------------------------------------------------------------
// tables

constexpr auto kTablesTable = tables_table(
    "The model's rating tables on the rows x, as pretty JSON: the intercept and, for every table, its axes, "
    "values, relativities (log link), support, variance and variance share; rebased on the reference cells of "
    "basis_json when given. Under the joint measure the tables are re-projected on the joint cell measure of x.");

PyObject* model_tables(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        TablesArgs a;
        if (!parse(kTablesTable, args, kwargs, a)) return nullptr;
        auto in = explain_inputs(self, a.x, std::move(a.cat_x), a.measure, a.overflow,
                                 &a.weight, &a.exposure, &a.basis_json);
        if (!in) return nullptr;
        // Building the bank and writing the text share one step because the text also reads the
        // model, which `run_explained` lets go of right after. A failure in either comes back
        // through the same `Result`, hence the explicit return type.
        Result<std::string> text = run_explained(*in, [](ExplainInputs& i, const BinnedMatrix& m) -> Result<std::string> {
            QM_TRY_ASSIGN(TableBank bank, tables_bank(*i.model, i, m));
            return rating_tables_text(bank, *i.model, i.basis);
        });
        if (!text) return py_err(std::move(text).error());
        return str_obj(*text);
    });
}

// ---------------------------------------------------------------------------
// table_supports

struct SupportsArgs {
    ReadArray<float, 2> x;
    MeasureSettings measure;
    std::optional<LabelColumns> cat_x;
    std::optional<std::string> overflow;
};
using S = SupportsArgs;
constexpr auto kSupportsTable = table<S>(
    "table_supports", Kind::Method,
    "The supports (ascending raw feature ids) of the tables that explain the model on the rows x, sorted.",
    arg<&S::x>("x"), measure_params<&S::measure>(), arg<&S::cat_x>("cat_x", "None"),
    arg<&S::overflow>("overflow", "None"));

PyObject* model_table_supports(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        SupportsArgs a;
        if (!parse(kSupportsTable, args, kwargs, a)) return nullptr;
        // Null pointers say that this member has no weight or exposure parameter at all, unlike
        // `explain`, which passes the address of an optional that may be empty.
        auto in = explain_inputs(self, a.x, std::move(a.cat_x), a.measure, a.overflow, nullptr, nullptr);
        if (!in) return nullptr;
        auto sets = run_explained(*in, [](ExplainInputs& i, const BinnedMatrix& m) {
            return quorvel::table_supports(*i.model, m, i.measure, i.budget);
        });
        if (!sets) return py_err(std::move(sets).error());
        // Plain id lists for the conversion to Python, in the order the sets arrive: supports {1}
        // and {0, 2} become [[1], [0, 2]]. Nothing is sorted here, so the order promised in the
        // docstring has to come from `quorvel::table_supports`.
        std::vector<std::vector<std::uint32_t>> ids;
        ids.reserve(sets->size());
        for (const quorvel::FeatureSet& f : *sets) ids.push_back(f.raw_ids());
        return sets_list(ids);
    });
}

}  // namespace

// The name here and the one in the argument table are separate strings and have to be kept equal
// by hand. The docstring is behind a function, so it is built when asked for and not while this
// constant is initialised.
const ModelMember kExplainMember{"explain", model_explain, [] { return docstring(kExplainTable); }};
const ModelMember kTablesMember{"tables", model_tables, [] { return docstring(kTablesTable); }};
const ModelMember kTableSupportsMember{"table_supports", model_table_supports,
                                       [] { return docstring(kSupportsTable); }};

}  // namespace qpy

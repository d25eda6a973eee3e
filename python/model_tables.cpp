// `_Model` members that explain the ensemble into its exact table bank:
// `explain` (the bank), `table_supports` (its supports) and `tables` (its
// rating export). They take no `n_jobs`: the work runs on the calling
// thread with the default pool, and in a forked child on that thread alone.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/explain/driver.hpp"
#include "core/joint.hpp"
#include "export_bank.hpp"
#include "model.hpp"
#include "pools.hpp"
#include "serve_bin.hpp"
#include "support/args.hpp"
#include "support/arrays.hpp"
#include "support/errors.hpp"
#include "support/parsers.hpp"
#include "support/ref.hpp"
#include "support/results.hpp"
#include "table_bank.hpp"

namespace qpy {

using quorvel::BinnedMatrix;
using quorvel::Model;
using quorvel::RefMeasure;
using quorvel::Result;
using quorvel::TableBank;
using quorvel::TableBudget;

namespace {

using Mass = std::optional<std::vector<float>>;

std::optional<std::span<const float>> mass_span(const Mass& mass) {
    if (!mass) return std::nullopt;
    return std::span<const float>(*mass);
}

// Everything an explanation needs, owned by the call once the lock is
// released.
struct ExplainInputs {
    std::shared_ptr<const Model> model;
    std::vector<std::vector<float>> columns;
    std::optional<LabelColumns> cat_x;
    RefMeasure measure;
    float measure_floor = 0.001f;  // the floor a joint export is first explained under
    TableBudget budget;
    Mass mass;
    std::optional<quorvel::RatingBasis> basis;
};

// Copies the rows, then builds the measure, the rating basis (`tables`
// only), the table budget and the row mass (when the member takes them), in
// that order. nullopt with the Python error set on the first failure.
std::optional<ExplainInputs> explain_inputs(PyObject* self, const ReadArray<float, 2>& x,
                                            std::optional<LabelColumns>&& cat_x,
                                            const std::optional<std::string>& ref_measure, float laplace,
                                            float measure_floor, const std::optional<std::string>& overflow,
                                            const std::optional<ReadArray<float, 1>>* weight,
                                            const std::optional<ReadArray<float, 1>>* exposure,
                                            const std::optional<std::string>* basis_json = nullptr) {
    auto columns = raw_columns_from_array(x);
    if (!columns) return std::nullopt;
    ExplainInputs in;
    in.model = handle_of(self);
    in.columns = std::move(*columns);
    in.cat_x = std::move(cat_x);
    auto measure = parse_ref_measure(ref_measure, laplace, measure_floor);
    if (!measure) return py_err(std::move(measure).error()), std::nullopt;
    in.measure = *measure;
    in.measure_floor = measure_floor;
    if (basis_json) {
        auto basis = parse_rating_basis(*basis_json);
        if (!basis) return py_err(std::move(basis).error()), std::nullopt;
        in.basis = std::move(*basis);
    }
    auto budget = parse_table_budget(overflow);
    if (!budget) return py_err(std::move(budget).error()), std::nullopt;
    in.budget = *budget;
    if (weight) {
        auto mass = combined_explain_weight(*weight, *exposure);
        if (!mass) return std::nullopt;
        in.mass = std::move(*mass);
    }
    return in;
}

// Releases the lock and runs `step(in, matrix)` on the rows binned with the
// model's own grids, on the calling thread with the default pool.
template <class F>
auto run_explained(ExplainInputs& in, F&& step) -> std::invoke_result_t<F&, ExplainInputs&, const BinnedMatrix&> {
    ReleaseGil release;
    auto out = pooled_call(std::nullopt, [&]() -> std::invoke_result_t<F&, ExplainInputs&, const BinnedMatrix&> {
        QM_TRY_ASSIGN(BinnedMatrix matrix, serve_binned_for_model(*in.model, in.columns, in.cat_x));
        return step(in, matrix);
    });
    in.model.reset();
    return out;
}

// ---------------------------------------------------------------------------
// explain

struct ExplainArgs {
    ReadArray<float, 2> x;
    std::optional<std::string> ref_measure;
    float laplace = 1.0f;
    float measure_floor = 0.001f;
    std::optional<LabelColumns> cat_x;
    std::optional<std::string> overflow;
    std::optional<ReadArray<float, 1>> weight;
    std::optional<ReadArray<float, 1>> exposure;
};
using E = ExplainArgs;
constexpr auto kExplainTable =
    table<E>("explain", Kind::Method,
             "The model's exact additive form on the rows x: a _TableBank holding the intercept and one purified "
             "table per main effect and interaction, checked against its invariants.",
             arg<&E::x>("x"), arg<&E::ref_measure>("ref_measure", "None"), arg<&E::laplace>("laplace", "1.0"),
             arg<&E::measure_floor>("measure_floor", "0.001"), arg<&E::cat_x>("cat_x", "None"),
             arg<&E::overflow>("overflow", "None"), arg<&E::weight>("weight", "None"),
             arg<&E::exposure>("exposure", "None"));

PyObject* model_explain(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        ExplainArgs a;
        if (!parse(kExplainTable, args, kwargs, a)) return nullptr;
        auto in = explain_inputs(self, a.x, std::move(a.cat_x), a.ref_measure, a.laplace, a.measure_floor, a.overflow,
                                 &a.weight, &a.exposure);
        if (!in) return nullptr;
        Result<TableBank> bank = run_explained(*in, [](ExplainInputs& i, const BinnedMatrix& m) {
            return quorvel::explain_bank_with_mass(*i.model, m, i.measure, i.budget, true, mass_span(i.mass));
        });
        if (!bank) return py_err(std::move(bank).error());
        return wrap_table_bank(std::move(*bank));
    });
}

// ---------------------------------------------------------------------------
// tables

struct TablesArgs {
    ReadArray<float, 2> x;
    std::optional<std::string> ref_measure;
    float laplace = 1.0f;
    float measure_floor = 0.001f;
    std::optional<std::string> basis_json;
    std::optional<LabelColumns> cat_x;
    std::optional<std::string> overflow;
    std::optional<ReadArray<float, 1>> weight;
    std::optional<ReadArray<float, 1>> exposure;
};
using T = TablesArgs;
constexpr auto kTablesTable = table<T>(
    "tables", Kind::Method,
    "The model's rating tables on the rows x, as pretty JSON: the intercept and, for every table, its axes, "
    "values, relativities (log link), support, variance and variance share; rebased on the reference cells of "
    "basis_json when given. Under the joint measure the tables are re-projected on the joint cell measure of x.",
    arg<&T::x>("x"), arg<&T::ref_measure>("ref_measure", "None"), arg<&T::laplace>("laplace", "1.0"),
    arg<&T::measure_floor>("measure_floor", "0.001"), arg<&T::basis_json>("basis_json", "None"),
    arg<&T::cat_x>("cat_x", "None"), arg<&T::overflow>("overflow", "None"), arg<&T::weight>("weight", "None"),
    arg<&T::exposure>("exposure", "None"));

// The explained bank, re-projected under the joint cell measure of the rows
// when that measure was asked for (explained under exposure marginals first).
Result<TableBank> tables_bank(const ExplainInputs& in, const BinnedMatrix& m) {
    const bool joint = in.measure.kind == quorvel::RefMeasureKind::Joint;
    const RefMeasure first = joint ? RefMeasure::exposure_marginals(in.measure_floor) : in.measure;
    QM_TRY_ASSIGN(TableBank bank,
                  quorvel::explain_bank_with_mass(*in.model, m, first, in.budget, true, mass_span(in.mass)));
    if (!joint) return bank;
    quorvel::JointOptions options;
    options.floor = 0.001;
    options.ridge = 1e-6;
    QM_TRY_ASSIGN(TableBank rejoined, quorvel::rejoint(bank, options));
    QM_TRY(rejoined.measure_joint_variance(in.model->schema.cat_encoders, m, mass_span(in.mass)));
    return rejoined;
}

PyObject* model_tables(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        TablesArgs a;
        if (!parse(kTablesTable, args, kwargs, a)) return nullptr;
        auto in = explain_inputs(self, a.x, std::move(a.cat_x), a.ref_measure, a.laplace, a.measure_floor, a.overflow,
                                 &a.weight, &a.exposure, &a.basis_json);
        if (!in) return nullptr;
        Result<std::string> text = run_explained(*in, [](ExplainInputs& i, const BinnedMatrix& m) -> Result<std::string> {
            QM_TRY_ASSIGN(TableBank bank, tables_bank(i, m));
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
    std::optional<std::string> ref_measure;
    float laplace = 1.0f;
    float measure_floor = 0.001f;
    std::optional<LabelColumns> cat_x;
    std::optional<std::string> overflow;
};
using S = SupportsArgs;
constexpr auto kSupportsTable = table<S>(
    "table_supports", Kind::Method,
    "The supports (ascending raw feature ids) of the tables that explain the model on the rows x, sorted.",
    arg<&S::x>("x"), arg<&S::ref_measure>("ref_measure", "None"), arg<&S::laplace>("laplace", "1.0"),
    arg<&S::measure_floor>("measure_floor", "0.001"), arg<&S::cat_x>("cat_x", "None"),
    arg<&S::overflow>("overflow", "None"));

PyObject* model_table_supports(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        SupportsArgs a;
        if (!parse(kSupportsTable, args, kwargs, a)) return nullptr;
        auto in = explain_inputs(self, a.x, std::move(a.cat_x), a.ref_measure, a.laplace, a.measure_floor, a.overflow,
                                 nullptr, nullptr);
        if (!in) return nullptr;
        auto sets = run_explained(*in, [](ExplainInputs& i, const BinnedMatrix& m) {
            return quorvel::table_supports(*i.model, m, i.measure, i.budget);
        });
        if (!sets) return py_err(std::move(sets).error());
        std::vector<std::vector<std::uint32_t>> ids;
        ids.reserve(sets->size());
        for (const quorvel::FeatureSet& f : *sets) ids.push_back(f.raw_ids());
        return sets_list(ids);
    });
}

}  // namespace

const ModelMember kExplainMember{"explain", model_explain, [] { return docstring(kExplainTable); }};
const ModelMember kTablesMember{"tables", model_tables, [] { return docstring(kTablesTable); }};
const ModelMember kTableSupportsMember{"table_supports", model_table_supports,
                                       [] { return docstring(kSupportsTable); }};

}  // namespace qpy

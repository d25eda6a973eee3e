/*
 * Moves table values between a model and an outside smoother in both directions. Going out, the
 * engine's dense table inputs become a Python list of tuples. Coming back, the two apply methods
 * share one path: arguments are parsed into one struct, the arrays are copied into owned vectors,
 * the engine routine runs on them, and the resulting model is wrapped as a new Python object.
 * Everything the engine reads must be native data before the lock is released, which fixes the
 * order of the steps.
 */
#include "python/table_model/graduation.hpp"

#include <utility>

#include "python/support/pools.hpp"
#include "python/support/args.hpp"
#include "python/support/arrays.hpp"
#include "python/support/errors.hpp"
#include "python/support/ref.hpp"
#include "python/support/results.hpp"
#include "python/support/interrupt.hpp"
#include "python/table_model/model.hpp"

namespace qpy {

using quorvel::Result;
using quorvel::TableModel;

namespace {

// All six items are built before any is checked; the Ref array then releases whatever was made if
// one of them failed.
PyObject* payload_tuple(const GraduationInput& g) {
    auto floats = [](const std::vector<double>& v) {
        return py_list(v, [](double x) { return PyFloat_FromDouble(x); });
    };
    auto flags = [](const std::vector<bool>& v) {
        // PyList_New leaves the slots null and PyList_SET_ITEM steals a reference, so each slot
        // gets its own new reference to True or False.
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
        if (!list) return list;
        for (std::size_t i = 0; i < v.size(); ++i)
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), Py_NewRef(v[i] ? Py_True : Py_False));
        return list;
    };
    Ref items[] = {Ref::steal(PyLong_FromSize_t(g.table)), Ref::steal(u32_list(g.raw_ids)),
                   Ref::steal(u32_list(g.shape)),         Ref::steal(floats(g.values)),
                   Ref::steal(floats(g.support)),         Ref::steal(flags(g.categorical))};
    for (const Ref& r : items)
        if (!r) return nullptr;
    // PyTuple_Pack takes its own references, so the Refs still release theirs on return.
    return PyTuple_Pack(6, items[0].get(), items[1].get(), items[2].get(), items[3].get(), items[4].get(),
                        items[5].get());
}

constexpr auto kGraduationTablesTable = graduation_tables_table(
    "Dense order-1/2 table payloads needed by the Python LAPACK graduation solver. This avoids\n"
    "serializing and parsing the complete model merely to inspect a handful of table tensors.");

// One (table index, values) pair of `updates`.
bool read_update(PyObject* o, GraduationUpdate& u) {
    // Fields are converted left to right and stop at the first failure, so u can be half filled
    // when this returns false.
    return update_fields(o, "each update must be a (table index, values) pair", u.table, u.values);
}

// The union of both methods' arguments. A field that a table below leaves out keeps its initial
// value: apply_graduation runs with alpha 0.0 and box_budget 0, and apply_high_order_graduation
// runs without eval_rows.
struct ApplyArgs {
    ReadArray<float, 2> x;
    ReadArray<float, 1> y, weight;
    std::vector<UpdateArg<GraduationUpdate, read_update>> updates;
    double alpha = 0.0;
    std::optional<ReadArray<float, 1>> exposure;
    std::optional<LabelColumns> cat_x;
    std::optional<std::size_t> n_jobs;
    std::optional<std::vector<std::uint32_t>> eval_rows;
    std::uint64_t box_budget = 0;
    bool reanchor = true;
};
using A = ApplyArgs;
// The default texts match the initial values in ApplyArgs, such as "True" for reanchor; keep the
// two in step.
constexpr auto kApplyTable = table<A>(
    "apply_graduation", Kind::Method,
    "Apply LAPACK-smoothed dense table values, re-anchor the intercept on the model's own link\n"
    "(unless `reanchor` is false), and enforce the weighted train-deviance no-harm guard. The\n"
    "design is marshalled and binned only once.",
    arg<&A::x>("x"), arg<&A::y>("y"), arg<&A::weight>("weight"), arg<&A::updates>("updates"),
    arg<&A::exposure>("exposure", "None"), arg<&A::cat_x>("cat_x", "None"), arg<&A::n_jobs>("n_jobs", "None"),
    rows_arg<&A::eval_rows>("eval_rows", "None"), arg<&A::reanchor>("reanchor", "True"));
constexpr auto kHighOrderTable = table<A>(
    "apply_high_order_graduation", Kind::Method,
    "Apply dense graduation and optional reference-preserving factored diffusion together.", arg<&A::x>("x"),
    arg<&A::y>("y"), arg<&A::weight>("weight"), arg<&A::updates>("updates"), arg<&A::alpha>("alpha"),
    arg<&A::exposure>("exposure", "None"), arg<&A::cat_x>("cat_x", "None"), arg<&A::n_jobs>("n_jobs", "None"),
    arg<&A::box_budget>("box_budget", "0"), arg<&A::reanchor>("reanchor", "True"));

// The caller's rows copied into owned vectors (lock held).
std::optional<GraduationData> take_data(ApplyArgs& a) {
    // Each failed conversion returns at once, with nothing handed to the engine.
    auto columns = raw_columns_from_array(a.x);
    if (!columns) return std::nullopt;
    auto y = array1_to_vec(a.y, "y");
    if (!y) return std::nullopt;
    auto weight = array1_to_vec(a.weight, "weight");
    if (!weight) return std::nullopt;
    // cat_x is moved out of the arguments here and must not be read from them again. Exposure
    // starts empty and stays so when the caller gave none, rather than being filled with ones.
    GraduationData d{std::move(*columns), std::move(a.cat_x), {std::move(*y), std::move(*weight), std::nullopt}};
    if (a.exposure) {
        auto e = array1_to_vec(*a.exposure, "exposure");
        if (!e) return std::nullopt;
        d.rows.exposure = std::move(*e);
    }
    return d;
}

// Converts, runs the routine outside the lock and wraps the outcome.
template <std::size_t N>
std::optional<GraduationOutcome> run_graduation(const Table<ApplyArgs, N>& tbl, PyObject* self, PyObject* args,
                                                PyObject* kwargs) {
    ApplyArgs a;
    if (!parse(tbl, args, kwargs, a)) return std::nullopt;
    auto data = take_data(a);
    if (!data) return std::nullopt;
    // Moves the records out of the parsed arguments, leaving a.updates with moved-from values.
    const std::vector<GraduationUpdate> updates = updates_of(a.updates);
    // This handle keeps the engine model alive through the unlocked run.
    std::shared_ptr<const TableModel> model = record_of<PyTableModel>(self).model;
    Result<GraduationOutcome> out = interruptible([&] {
        return serving_call(a.n_jobs, [&]() -> Result<GraduationOutcome> {
            // Moves the columns and labels out of data, so it can deliver the design only once.
            // The y, weight and exposure vectors sit in data->rows and are untouched by the move,
            // which is why the same call can pass them by reference.
            const auto bin_rows = [&] {
                return serve_binned_for_tables(*model, std::move(data->columns), std::move(data->cat_x));
            };
            return quorvel::apply_graduation_updates(*model, data->rows, a.alpha, updates, a.eval_rows, a.box_budget,
                                                     a.reanchor, bin_rows);
        });
    });
    // The engine error becomes a Python exception only here, because setting one needs the lock.
    if (!out) {
        py_err(std::move(out).error());
        return std::nullopt;
    }
    return std::move(*out);
}

}  // namespace

PyObject* tm_apply_graduation(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        auto out = run_graduation(kApplyTable, self, args, kwargs);
        if (!out) return nullptr;
        // The model is wrapped whether or not the update was adopted; the caller tells the cases
        // apart by the second tuple item.
        Ref m = Ref::steal(wrap_table_model(std::move(out->model)));
        if (!m) return nullptr;
        return PyTuple_Pack(2, m.get(), out->adopted ? Py_True : Py_False);
    });
}

PyObject* tm_apply_high_order_graduation(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        auto out = run_graduation(kHighOrderTable, self, args, kwargs);
        if (!out) return nullptr;
        Ref m = Ref::steal(wrap_table_model(std::move(out->model)));
        // Both objects are created before the joint check, and a failure of either drops the other
        // through its Ref.
        Ref json = Ref::steal(str_obj(quorvel::smoothing_reports_json(out->reports)));
        if (!m || !json) return nullptr;
        return PyTuple_Pack(3, m.get(), out->adopted ? Py_True : Py_False, json.get());
    });
}

const char* apply_graduation_doc() { return docstring(kApplyTable); }
const char* apply_high_order_graduation_doc() { return docstring(kHighOrderTable); }

bool update_items(PyObject* o, std::span<Ref> items, const char* refusal) {
    const auto n = static_cast<Py_ssize_t>(items.size());
    // Text and bytes are sequences too, so without the first tests the string "ab" would pass as a
    // pair. PySequence_Size gives -1 on failure, which never equals n, and its own exception is
    // then kept instead of the refusal.
    if (PyUnicode_Check(o) || PyBytes_Check(o) || !PySequence_Check(o) || PySequence_Size(o) != n) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, refusal);
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        items[static_cast<std::size_t>(i)] = Ref::steal(PySequence_GetItem(o, i));
        if (!items[static_cast<std::size_t>(i)]) return false;
    }
    return true;
}

PyObject* graduation_payloads(const TableModel& model, std::uint64_t max_cells) {
    auto inputs = graduation_table_inputs(model, max_cells);
    if (!inputs) return py_err(std::move(inputs).error());
    return py_list(*inputs, payload_tuple);
}

PyObject* tm_graduation_tables(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        GraduationTablesArgs a;
        if (!parse(kGraduationTablesTable, args, kwargs, a)) return nullptr;
        // Reads the model with the lock held; the default max_cells of 2500 applies when the
        // argument is omitted.
        return graduation_payloads(table_model_of(self), a.max_cells);
    });
}

const char* graduation_tables_doc() { return docstring(kGraduationTablesTable); }

}  // namespace qpy

/*
 * Exposes graduation of a multiclass tables-only model to Python in two steps. One call hands out
 * the dense tables of each class bank, a solver on the Python side smooths them, and a second call
 * brings the smoothed values back with the training rows. The second call copies or moves its
 * inputs into C++ values, runs the engine on them under the serving policy, and wraps the outcome
 * as a new model. The model behind self is read through a const handle and stays as it was,
 * whether or not the smoothing is adopted.
 */
#include "python/multiclass/table_graduation.hpp"

#include <utility>

#include "python/multiclass/table_model.hpp"
#include "python/support/pools.hpp"
#include "python/support/args.hpp"
#include "python/support/arrays.hpp"
#include "python/support/errors.hpp"
#include "python/support/ref.hpp"
#include "python/support/results.hpp"
#include "python/support/interrupt.hpp"

namespace qpy {

using quorvel::MulticlassGraduationOutcome;

namespace {

constexpr auto kGraduationTablesTable = graduation_tables_table(
    "The dense order-1/2 tables of every class bank the graduation solver can smooth, one list\n"
    "per class (see `_TableModel.graduation_tables`).");

// One (class index, table index, values) triple of `updates`.
bool read_update(PyObject* o, ClassGraduationUpdate& u) {
    // The class index goes to the outer record and the other two fields to the nested per-table
    // update, so a triple (2, 5, values) sets u.cls to 2 and u.update.table to 5.
    return update_fields(o, "each update must be a (class index, table index, values) triple", u.cls,
                         u.update.table, u.update.values);
}

struct ApplyArgs {
    ReadArray<float, 2> x;
    ReadArray<float, 1> y, weight;
    std::vector<UpdateArg<ClassGraduationUpdate, read_update>> updates;
    double alpha = 0.0;
    std::optional<LabelColumns> cat_x;
    std::optional<std::size_t> n_jobs;
    std::uint64_t box_budget = 0;
};
using A = ApplyArgs;
constexpr auto kApplyTable = table<A>(
    "apply_graduation", Kind::Method,
    "Graduate every class bank: the smoothed dense tables `(class, table, values)` and, with\n"
    "`alpha > 0`, the high-order diffusion, re-anchored and kept only if the training\n"
    "multinomial deviance rises by at most 1% (see `apply_multiclass_graduation`). Returns the\n"
    "model, whether the smoothing was adopted, and the per-class high-order reports as JSON.",
    arg<&A::x>("x"), arg<&A::y>("y"), arg<&A::weight>("weight"), arg<&A::updates>("updates"),
    arg<&A::alpha>("alpha", "0.0"), arg<&A::cat_x>("cat_x", "None"), arg<&A::n_jobs>("n_jobs", "None"),
    arg<&A::box_budget>("box_budget", "0"));

// Consumes the parsed arguments: cat_x is moved into the result and must not be read from the
// arguments afterwards. An empty return means a conversion failed, and the caller passes that on
// as nullptr.
std::optional<MulticlassGraduationData> take_data(ApplyArgs& a, std::size_t k_classes) {
    auto columns = raw_columns_from_array(a.x);
    if (!columns) return std::nullopt;
    // The class count goes in with the labels because each one has to name a class of this model.
    auto labels = class_labels_from_array(a.y, k_classes);
    if (!labels) return std::nullopt;
    auto weight = array1_to_vec(a.weight, "weight");
    if (!weight) return std::nullopt;
    return MulticlassGraduationData{std::move(*columns), std::move(a.cat_x), {std::move(*labels), std::move(*weight)}};
}

}  // namespace

PyObject* mctm_graduation_tables(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        GraduationTablesArgs a;
        if (!parse(kGraduationTablesTable, args, kwargs, a)) return nullptr;
        // The list has one entry per class in class order, so a position in it is the class index
        // to send back in an update.
        return py_list(multiclass_table_model_of(self).classes,
                       [&](const quorvel::TableModel& c) { return graduation_payloads(c, a.max_cells); });
    });
}

PyObject* mctm_apply_graduation(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        ApplyArgs a;
        if (!parse(kApplyTable, args, kwargs, a)) return nullptr;
        auto data = take_data(a, multiclass_table_model_of(self).classes.size());
        if (!data) return nullptr;
        const std::vector<ClassGraduationUpdate> updates = updates_of(a.updates);
        // A shared handle keeps the model alive during the work, independently of self.
        std::shared_ptr<const MultiClassTableModel> model = record_of<PyMultiClassTableModel>(self).model;
        Result<MulticlassGraduationOutcome> out = interruptible([&] {
            auto r = serving_call(a.n_jobs, [&]() -> Result<MulticlassGraduationOutcome> {
                // Binning is passed to the engine as a callback instead of being done up front. It
                // moves the columns and labels out of data, so it can deliver the rows once only;
                // data->rows is a separate member and stays intact for the engine.
                const auto bin_rows = [&] {
                    return serve_binned_for_tables(model->classes[0], std::move(data->columns), std::move(data->cat_x));
                };
                return quorvel::apply_multiclass_graduation(*model, data->rows, updates, a.alpha, a.box_budget,
                                                            bin_rows);
            });
            // Drops the handle only after the engine has finished with the model, and still inside
            // the interruptible section, so a last reference is released here and not after the
            // section ends.
            model.reset();
            return r;
        });
        if (!out) return py_err(std::move(out).error());
        Ref m = Ref::steal(wrap_multiclass_table_model(std::move(out->model)));
        Ref json = Ref::steal(str_obj(quorvel::to_json_text(out->reports, quorvel::JsonWriter::Layout::Compact)));
        if (!m || !json) return nullptr;
        // PyTuple_Pack takes its own references, so the two Ref objects still release theirs and
        // the borrowed Py_True or Py_False needs no extra count.
        return PyTuple_Pack(3, m.get(), out->adopted ? Py_True : Py_False, json.get());
    });
}

// The argument tables are private to this translation unit, so the type's method table reads their
// docstrings through these two functions.
const char* mc_graduation_tables_doc() { return docstring(kGraduationTablesTable); }
const char* mc_apply_graduation_doc() { return docstring(kApplyTable); }

}  // namespace qpy

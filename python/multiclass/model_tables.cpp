// `_MultiClassModel.tables` and `to_tables`: every class model purified into
// its exact bank of rating tables, as one JSON export keyed by class label,
// or deployed whole as a tables-only multiclass model. Neither takes
// `n_jobs`: the work runs on the calling thread with the default pool, and
// in a forked child on that thread alone.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/prune/multiclass_banks.hpp"
#include "python/support/explain_settings.hpp"
#include "python/support/export_bank.hpp"
#include "python/multiclass/model.hpp"
#include "python/multiclass/model_inputs.hpp"
#include "python/multiclass/table_model.hpp"
#include "python/support/pools.hpp"
#include "python/support/args.hpp"
#include "python/support/arrays.hpp"
#include "python/support/errors.hpp"
#include "python/support/ref.hpp"
#include "python/support/results.hpp"
#include "python/support/interrupt.hpp"

namespace qpy {

using quorvel::MultiClassModel;

namespace {

using Columns = std::vector<std::vector<float>>;

// ---------------------------------------------------------------------------
// tables

constexpr auto kTablesTable = tables_table("");

// One rating export per class, as one JSON object keyed by class label; the
// rows are binned once, with class 0's model, for every class.
Result<std::string> multiclass_tables_text(const MultiClassModel& model, const Columns& columns,
                                           const std::optional<LabelColumns>& cat_x, const ExplainSettings& s) {
    // The binning result is bound first, so a failure in it returns the error here and no class is
    // purified. The matrix then lives on this frame while the export below runs, and the callback
    // reads it by reference for each class it is given.
    QM_TRY_ASSIGN(const BinnedMatrix m, serve_binned_for_multiclass(model, columns, cat_x));
    // Both spans view vectors owned by the model, so no class model or label is copied and the
    // model has to outlive this call.
    return multiclass_rating_tables_text(std::span<const quorvel::Model>(model.classes),
                                         std::span<const std::string>(model.class_labels), s.basis,
                                         [&](const quorvel::Model& cls) -> Result<ExportedBank> {
                                             // Purifies one class's bank from the shared rows. The
                                             // bank is a local of this callback, so it is moved
                                             // into an owning ExportedBank; a view of it would
                                             // dangle once the callback returned.
                                             QM_TRY_ASSIGN(quorvel::TableBank bank, tables_bank(cls, s, m));
                                             return ExportedBank::owned(std::move(bank));
                                         });
}

// Arguments are turned into C++ values first, and each of those steps returns nullptr at once when
// it fails. Only then does the interruptible section do the binning and purifying, and its text or
// error becomes a Python object after that section has ended.
PyObject* mc_tables(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        TablesArgs a;
        if (!parse(kTablesTable, args, kwargs, a)) return nullptr;
        std::optional<Columns> columns = raw_columns_from_array(a.x);
        if (!columns) return nullptr;
        // This handle shares ownership, so the model dereferenced inside the work stays alive for
        // the whole call.
        std::shared_ptr<const MultiClassModel> model = multiclass_handle_of(self);
        std::optional<ExplainSettings> s = explain_settings(a.measure, a.overflow,
                                                            &a.weight, &a.exposure, &a.basis_json);
        if (!s) return nullptr;
        Result<std::string> text = interruptible([&] {
            return pooled_call(std::nullopt,
                               [&] { return multiclass_tables_text(*model, *columns, a.cat_x, *s); });
        });
        // The work reports failure as a Result value, and the Python exception is raised only
        // here, outside the interruptible section.
        if (!text) return py_err(std::move(text).error());
        return str_obj(*text);
    });
}

// ---------------------------------------------------------------------------
// to_tables

struct ToTablesArgs {
    ReadArray<float, 2> x;
    ReadArray<float, 1> weight;
    std::optional<LabelColumns> cat_x;
    MeasureSettings measure;
};
using O = ToTablesArgs;
constexpr auto kToTablesTable = table<O>(
    "to_tables", Kind::Method,
    "The lossless tables-only form of this model: every class's full bank purified on the training design x "
    "under the measure, no table dropped, no intercept re-anchor (see multiclass_full_tables); what an unpruned "
    "multiclass fit deploys.",
    arg<&O::x>("x"), arg<&O::weight>("weight"), arg<&O::cat_x>("cat_x", "None"),
    measure_params<&O::measure>());

// The row checks and the binning are left to multiclass_rows and run_binned, so the callback holds
// nothing but the engine call that purifies every class.
PyObject* mc_to_tables(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        ToTablesArgs a;
        if (!parse(kToTablesTable, args, kwargs, a)) return nullptr;
        // The label options are empty because purifying needs the design, the weights and the
        // measure but no observed class. The categorical labels are moved out, so a.cat_x must not
        // be read after this line.
        auto in = multiclass_rows(self, a.x, {}, &a.weight, std::move(a.cat_x), a.measure);
        if (!in) return nullptr;
        auto tables = run_binned(*in, [](const MulticlassRows& i, const BinnedMatrix& m) {
            return quorvel::multiclass_full_tables(*i.model, m, i.weight, i.measure);
        });
        if (!tables) return py_err(std::move(tables).error());
        // The tables are moved into a new Python object; self keeps its trees and is not changed.
        return wrap_multiclass_table_model(std::move(*tables));
    });
}

}  // namespace

// The docstring is supplied through a lambda, so its text is produced when asked for and not while
// this constant is being initialised.
const ModelMember kMcToTablesMember{"to_tables", mc_to_tables, [] { return docstring(kToTablesTable); }};
const ModelMember kMcTablesMember{"tables", mc_tables, [] { return docstring(kTablesTable); }};

}  // namespace qpy

// `_MultiClassModel.band_tables`: banding the tables-only form of the model,
// each class's noise measured on the bag banks of this tree model.
#include <memory>
#include <string>
#include <utility>

#include "core/banding/report_json.hpp"
#include "python/support/measure_settings.hpp"
#include "python/multiclass/table_band.hpp"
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

namespace {

// A `_MultiClassTableModel` argument: a new handle to its engine model.
struct McTablesArg {
    // Shared ownership, so the table model outlives the Python argument while the lock is
    // released.
    std::shared_ptr<const MultiClassTableModel> model;

    // Conversion hook for the argument parser: returns false with the Python error set, or fills
    // `out` and returns true.
    friend bool from_py(PyObject* o, McTablesArg& out) {
        PyObject* type = multiclass_table_model_type();
        // Creating the class can itself fail; its error is passed on instead of being covered by
        // the type message below.
        if (!type) return false;
        // Accepts subclasses as well as the class itself. The check must precede record_of, which
        // reads the object as that native record.
        if (!PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(type))) {
            const std::string msg = "expected a _MultiClassTableModel, got '" + type_name(o) + "'";
            set_error(PyExc_TypeError, msg);
            return false;
        }
        out.model = record_of<PyMultiClassTableModel>(o).model;
        return true;
    }
};

// `y` holds class indices as floats. `tolerance` and `deviance_cap` have no default in the
// argument table, so the caller must give both; the zeros here are only initial values.
struct BandTablesArgs {
    McTablesArg tables;
    ReadArray<float, 2> x;
    ReadArray<float, 1> y, weight;
    double tolerance = 0.0;
    double deviance_cap = 0.0;
    std::optional<LabelColumns> cat_x;
    MeasureSettings measure;
};
using B = BandTablesArgs;
constexpr auto kBandTablesTable = table<B>(
    "band_tables", Kind::Method,
    "Band every class bank of `tables`, this model's tables-only form (see `band_multiclass_table_model`),\n"
    "against the noise of every bag's full bank, so that an unpruned multiclass fit is banded as a pruned\n"
    "one is; returns the banded model and the per-class banding reports as JSON.",
    arg<&B::tables>("tables"), arg<&B::x>("x"), arg<&B::y>("y"), arg<&B::weight>("weight"),
    arg<&B::tolerance>("tolerance"), arg<&B::deviance_cap>("deviance_cap"), arg<&B::cat_x>("cat_x", "None"),
    measure_params<&B::measure>());

using Banded = std::pair<MultiClassTableModel, std::vector<quorvel::BandingReport>>;

// Copies the rows under the lock, bins them with this tree model, then bands `tables` against the
// class models on those bins.
PyObject* mc_band_tables(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        BandTablesArgs a;
        if (!parse(kBandTablesTable, args, kwargs, a)) return nullptr;
        // Reports its own Python error, such as the one for a label outside the model's classes,
        // so an empty result is simply passed on. `a.cat_x` is moved from here.
        auto in = multiclass_rows(self, a.x, {.y = &a.y}, &a.weight, std::move(a.cat_x), a.measure);
        if (!in) return nullptr;
        const std::shared_ptr<const MultiClassTableModel> tables = std::move(a.tables.model);
        Result<Banded> out = run_binned(*in, [&](const MulticlassRows& i, const quorvel::BinnedMatrix& tree_rows) {
            // Holds pointers to the binned matrix and to the labels in `i`, so it is valid only
            // during this step.
            const MulticlassBandingRows rows{&tree_rows, i.columns, &i.cat_x, i.weight, i.labels};
            const MulticlassBandingSettings settings{i.measure, a.tolerance, a.deviance_cap, std::nullopt};
            // The class models are read through the handle in `i`, which run_binned drops once the
            // step is done.
            return band_multiclass_table_model(*tables, i.model->classes, rows, settings);
        });
        if (!out) return py_err(std::move(out).error());
        Ref text = Ref::steal(str_obj(quorvel::banding_reports_json(out->second)));
        Ref banded = Ref::steal(wrap_multiclass_table_model(std::move(out->first)));
        // Either object may have failed to build; the one that succeeded is released by its Ref.
        if (!text || !banded) return nullptr;
        // PyTuple_Pack takes references of its own, so both Refs still release theirs. The banded
        // model comes first, the JSON text second.
        return PyTuple_Pack(2, banded.get(), text.get());
    });
}

}  // namespace

// The `extern` declaration in the header gives this constant external linkage, which a
// namespace-level const would otherwise lack; the class's method table needs it.
const ModelMember kMcBandTablesMember{"band_tables", mc_band_tables, [] { return docstring(kBandTablesTable); }};

}  // namespace qpy

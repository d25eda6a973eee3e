/*
 * Implements the Python class of the softmax model: prediction, reports, label queries, document
 * round trips and the type object that ties them together. Both predict methods go through
 * predict_member, which parses the arguments, lets `serve` bin and score the rows in tiles, and
 * wraps the flat scores as a two-dimensional array. Work done without the interpreter lock uses a
 * shared handle to the model taken beforehand. Engine failures travel as Result values and become
 * Python exceptions at the guarded entry points. Members defined in other files enter the method
 * table as ModelMember constants.
 */
#include "python/multiclass/model.hpp"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/serialize/binary_documents.hpp"
#include "core/serialize/json_documents.hpp"
#include "python/support/pools.hpp"
#include "python/support/serve_tiles.hpp"
#include "core/scoring/serve_scorer.hpp"
#include "python/support/args.hpp"
#include "python/support/documents.hpp"
#include "python/support/model_members.hpp"
#include "python/support/arrays.hpp"
#include "python/support/errors.hpp"
#include "python/support/interrupt.hpp"
#include "python/support/ref.hpp"
#include "python/support/results.hpp"

namespace qpy {

using quorvel::MultiClassModel;
using quorvel::Result;

Result<quorvel::BinnedMatrix> serve_binned_for_multiclass(const MultiClassModel& model,
                                                          std::span<const std::vector<float>> columns,
                                                          const std::optional<LabelColumns>& cat_x) {
    // Must come before `front()`, which is undefined on an empty vector.
    if (model.classes.empty()) return quorvel::err_internal("multiclass model has no classes");
    return serve_binned_for_model(model.classes.front(), columns, cat_x);
}

namespace {

// ---------------------------------------------------------------------------
// Prediction.

struct PredictArgs {
    // One argument set serves both methods, which differ only in their name and in the scale they
    // ask for. `cat_x` and `n_jobs` default to None and arrive here as empty optionals.
    ReadArray<float, 2> x;
    std::optional<LabelColumns> cat_x;
    std::optional<std::size_t> n_jobs;
};
using P = PredictArgs;
constexpr auto kPredictProbaTable = table<P>("predict_proba", Kind::Method, "", arg<&P::x>("x"),
                                             arg<&P::cat_x>("cat_x", "None"), arg<&P::n_jobs>("n_jobs", "None"));
constexpr auto kPredictRawTable = table<P>("predict_raw", Kind::Method, "", arg<&P::x>("x"),
                                           arg<&P::cat_x>("cat_x", "None"), arg<&P::n_jobs>("n_jobs", "None"));

// Raw maps to the engine's raw scale and Proba to its response scale; the choice is made once, in
// `serve`.
enum class Scale { Raw, Proba };

// The trees every row is scored through, across the classes.
std::size_t trees_per_row(const MultiClassModel& m) {
    std::size_t n = 0;
    // Classes may hold different numbers of trees, so they are summed: three classes with 200, 200
    // and 150 trees give 550.
    for (const quorvel::Model& c : m.classes) n += c.trees.size();
    return n;
}

// Releases the lock and serves the rows in tiles (serve_tiles.hpp): each
// tile binned once against class 0 and scored through every class's trees,
// compiled once per call; the result is row-major n_rows x K. nullopt with
// the Python error set when x cannot be read.
std::optional<Result<std::vector<float>>> serve(PyObject* self, const PredictArgs& a, Scale scale) {
    // An empty layout means the Python error is already set, which the outer nullopt passes on;
    // engine errors use the inner Result instead.
    auto layout = x_layout(a.x);
    if (!layout) return std::nullopt;
    // Taken while the lock is still held. The handle keeps the model alive for the tiles even if
    // the Python object goes away meanwhile.
    std::shared_ptr<const MultiClassModel> model = multiclass_handle_of(self);
    const std::size_t n_rows = serve_row_count(layout->n_cols, layout->n_rows, a.cat_x);
    const auto how = scale == Scale::Raw ? quorvel::ServeScale::Raw : quorvel::ServeScale::Response;
    // Both callbacks capture locals by reference, which works because the scores are returned from
    // this call and the locals outlive it. They run without the lock and so must not touch Python
    // objects.
    return serve_tiled(
        a.x.get(), *layout, n_rows, model->classes.size(), a.n_jobs, trees_per_row(*model), false,
        [&]() -> Result<quorvel::TreeServer> {
            // This check covers the scoring callback too: it needs a built server, so it can call
            // `front()` without testing again.
            if (model->classes.empty()) return quorvel::err_internal("multiclass model has no classes");
            // Shapes are checked against class 0 before the trees are compiled, so a mismatch is
            // reported without paying for the build.
            QM_TRY(serve_shapes_for_model(model->classes.front(), layout->n_cols, layout->n_rows, a.cat_x));
            return quorvel::TreeServer::build(*model);
        },
        [&](const quorvel::TreeServer& server, const RowTile& rows, std::span<float> scores) -> quorvel::Status {
            // The classes share class 0's grids and encoders, so one binned matrix per tile fits
            // the trees of all of them.
            const quorvel::Model& first = model->classes.front();
            QM_TRY_ASSIGN(quorvel::BinnedMatrix matrix,
                          serve_binned_tile_for_model(first, rows.columns, a.cat_x, rows.window));
            // The bins are checked against the model before the server reads them; a failure ends
            // the tile with that error.
            QM_TRY(first.validate_binned_matrix(matrix));
            return server.score(matrix, how, scores);
        });
}

// The flat row-major scores as a new (n_rows, K) array, without a copy.
PyObject* multiclass_array2(std::vector<float>&& values, std::size_t k) {
    // The zero test avoids a division by zero for a model without classes. Otherwise the row count
    // follows from the length: 12 scores with k = 3 make a (4, 3) array.
    const auto n_rows = static_cast<npy_intp>(k == 0 ? 0 : values.size() / k);
    return owned_array(std::move(values), {n_rows, static_cast<npy_intp>(k)});
}

// Shared body of the two predict methods; `tbl` supplies the method name and signature used in
// parsing, `scale` the kind of score.
PyObject* predict_member(PyObject* self, PyObject* args, PyObject* kwargs, const auto& tbl, Scale scale) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PredictArgs a;
        if (!parse(tbl, args, kwargs, a)) return nullptr;
        const std::size_t k = multiclass_model_of(self).classes.size();
        auto result = serve(self, a, scale);
        // There are two layers of failure: an empty optional means the Python error is already
        // set, while an error inside the Result still has to be converted by py_err.
        if (!result) return nullptr;
        if (!*result) return py_err(std::move(*result).error());
        // The buffer is moved into the array, so `result` must not be read after this.
        return multiclass_array2(std::move(**result), k);
    });
}

PyObject* mc_predict_proba(PyObject* self, PyObject* args, PyObject* kwargs) {
    return predict_member(self, args, kwargs, kPredictProbaTable, Scale::Proba);
}
PyObject* mc_predict_raw(PyObject* self, PyObject* args, PyObject* kwargs) {
    return predict_member(self, args, kwargs, kPredictRawTable, Scale::Raw);
}

// ---------------------------------------------------------------------------
// Properties, labels, reports.

PyObject* mc_fit_report(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const MultiClassModel& m = multiclass_model_of(self);
        // Guards `front()` below; a model without classes reports None.
        if (m.classes.empty()) Py_RETURN_NONE;
        return fit_report_list(m.classes.front().fit_reports);
    });
}

PyObject* mc_cell_refit_report(PyObject* self, void*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const MultiClassModel& m = multiclass_model_of(self);
        if (!m.cell_refit_report) Py_RETURN_NONE;
        const quorvel::CellRefitReport& r = *m.cell_refit_report;
        const std::uint64_t reachable = r.n_supports + r.n_blocked;
        // With 30 supports and 10 blocked the coverage is 30 / 40 = 0.75. When both counts are
        // zero nothing was out of reach, so it is 1.0 and not the NaN of 0 / 0.
        const double coverage = reachable == 0 ? 1.0 : static_cast<double>(r.n_supports) / static_cast<double>(reachable);
        DictBuilder d;
        if (!d) return nullptr;
        // `declined` is written as the negation of `lambda > 0.0`, so a zero, a negative value and
        // a NaN all count as declined. The chain stops at the first entry that fails.
        if (!d.put("lambda", PyFloat_FromDouble(r.lambda)) || !d.put("declined", PyBool_FromLong(!(r.lambda > 0.0))) ||
            !d.put("n_supports", PyLong_FromUnsignedLongLong(r.n_supports)) ||
            !d.put("n_blocked", PyLong_FromUnsignedLongLong(r.n_blocked)) ||
            !d.put("reachable_coverage", PyFloat_FromDouble(coverage)) ||
            !d.put("n_rejected", PyLong_FromUnsignedLongLong(r.n_rejected)) ||
            !d.put("guard_rows", PyLong_FromUnsignedLongLong(r.guard_rows)))
            return nullptr;
        return d.release();
    });
}

// ---------------------------------------------------------------------------
// Documents.

constexpr auto kFromBytesTable = from_bytes_table("");
constexpr auto kFromJsonTable = from_json_table("");

PyObject* g_multiclass_model_type = nullptr;  // kept for the life of the process

constexpr const char* kCellRefitDoc =
    "Report of the out-of-bag cell refit of the fit that produced this model (dict), or None. Run-time only and "
    "never serialized, like _Model.delta_step_gate, so a loaded model has none. Keys: lambda is the joint "
    "backtrack's accepted step, 0.0 meaning the guard declined the whole correction (declined is then True); "
    "n_supports, n_blocked and reachable_coverage (n_supports / (n_supports + n_blocked)) tell how much of the "
    "realized order <= 2 structure the refit could reach, the denominator for reading a lambda of 0 on a set "
    "with many categorical features; n_rejected and guard_rows describe the guard's step table.";

}  // namespace

PyObject* multiclass_model_type() {
    using Fn = PyCFunction;
    // Methods with this flag pair receive a positional tuple and a keyword dict, the form the
    // argument tables parse.
    constexpr int KW = METH_VARARGS | METH_KEYWORDS;
    // Turns a ModelMember from another file into a method table entry. The docstring is produced
    // here, when the table is first initialized, and not when the constant is defined. The table
    // itself is static because CPython keeps pointers into it for as long as the class exists.
    auto member = [&](const ModelMember& m) { return PyMethodDef{m.name, kw(m.fn), KW, m.doc()}; };
    // In the order of the class's method table.
    static PyMethodDef methods[] = {
        {"fit_report", static_cast<Fn>(mc_fit_report), METH_NOARGS,
         fit_report_doc(", read from class 0. A boosting round grows one tree per class, so the counts are rounds and "
                        "the classes share them; the training history is empty, since a multiclass fit takes no "
                        "observer; the evaluation history is the multinomial deviance of every round.")},
        {"categorical_labels", categorical_labels_member<multiclass_model_of>, METH_NOARGS,
         "categorical_labels($self)\n--\n\n`categorical_labels` merged over every class's encoders (each label "
         "once per feature)."},
        {"rare_labels", rare_labels_member<multiclass_model_of>, METH_NOARGS,
         "rare_labels($self)\n--\n\n`rare_labels` of the first class that pooled each feature (classes share the "
         "levels)."},
        from_json_def<kFromJsonTable, quorvel::DocumentKind::Multiclass,
                      quorvel::decode_multiclass_json, wrap_multiclass_model>(),
        from_bytes_def<kFromBytesTable, quorvel::DocumentKind::Multiclass,
                       quorvel::decode_multiclass, wrap_multiclass_model>(),
        {"predict_proba", kw(mc_predict_proba), KW, docstring(kPredictProbaTable)},
        {"predict_raw", kw(mc_predict_raw), KW, docstring(kPredictRawTable)},
        member(kMcSupportsMember),
        member(kMcToTablesMember),
        member(kMcBandTablesMember),
        member(kMcApplyKeepsetMember),
        member(kMcTablesMember),
        member(kMcPruneToTablesMember),
        to_json_def<multiclass_model_of, quorvel::encode_multiclass_json>("to_json($self)\n--\n\n"),
        to_bytes_def<multiclass_model_of, quorvel::encode_multiclass>("to_bytes($self)\n--\n\n"),
        {nullptr, nullptr, 0, nullptr},
    };
    // Static for the same reason as the method table. The null setters make these attributes
    // read-only from Python.
    static PyGetSetDef getset[] = {
        {"cell_refit_report", mc_cell_refit_report, nullptr, kCellRefitDoc, nullptr},
        {"n_features", n_features_getter<multiclass_model_of>, nullptr, nullptr, nullptr},
        {"n_classes", n_classes_getter<multiclass_model_of>, nullptr, nullptr, nullptr},
        {"class_labels", class_labels_getter<multiclass_model_of>, nullptr, nullptr, nullptr},
        {"feature_names", feature_names_getter<multiclass_model_of>, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    // The global pointer is handed over so that the class object can be kept there between calls.
    return record_type<PyMultiClassModel>(
        g_multiclass_model_type, "_quorvel._MultiClassModel", methods, getset,
        "Low-level Python native-softmax multiclass model wrapper (`K` per-class exact logits).");
}

PyObject* wrap_multiclass_model(MultiClassModel&& model) {
    // Asking for the type here creates the class on demand, so wrapping does not depend on an
    // earlier call. `model` is moved from and must not be used by the caller afterwards.
    return wrap_record<PyMultiClassModel>(multiclass_model_type(), std::move(model));
}

}  // namespace qpy

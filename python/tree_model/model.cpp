/*
 * Presents a fitted tree ensemble to Python as the `_Model` class. The prediction methods parse
 * their arguments into a struct, pass through the shared `serve`, and hand the finished scores to
 * an array builder. The reports and the document methods read the same shared model handle without
 * changing it. `model_type` joins the methods defined here with the members kept elsewhere into
 * one class, and `wrap_model` places a native model in an instance of it. Failures reach Python as
 * a null return with the error set, so a null result has to be passed straight up.
 */
#include "python/tree_model/model.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/model/fit_reports.hpp"
#include "core/scoring/serve_scorer.hpp"
#include "core/serialize/binary_documents.hpp"
#include "core/serialize/json_documents.hpp"
#include "core/util/alloc.hpp"
#include "python/support/pools.hpp"
#include "python/support/serve_bin.hpp"
#include "python/support/serve_tiles.hpp"
#include "python/support/args.hpp"
#include "python/support/documents.hpp"
#include "python/support/model_members.hpp"
#include "python/support/arrays.hpp"
#include "python/support/errors.hpp"
#include "python/support/interrupt.hpp"
#include "python/support/ref.hpp"
#include "python/support/results.hpp"

namespace qpy {

using quorvel::Model;
using quorvel::Result;

namespace {

using ModelRef = std::shared_ptr<const Model>;


PyObject* f64_list(const std::vector<double>& v) { return py_list(v, PyFloat_FromDouble); }

// ---------------------------------------------------------------------------
// Prediction.

struct PredictArgs {
    ReadArray<float, 2> x;
    std::optional<WriteArray<float, 1>> out;
    std::optional<LabelColumns> cat_x;
    std::optional<std::size_t> n_jobs;
};
// There is no `out` here: the returned array is built by `binary_proba_array` from the scores and
// is not the score vector itself.
struct ProbaArgs {
    ReadArray<float, 2> x;
    std::optional<LabelColumns> cat_x;
    std::optional<std::size_t> n_jobs;
};

using P = PredictArgs;
using Q = ProbaArgs;
// At namespace scope because `model_predict` takes the table as a reference template argument,
// which needs static storage. `predict_raw` has the same parameters but a table of its own, since
// the table also carries the method name and yields the docstring.
constexpr auto kPredictTable = table<P>("predict", Kind::Method, "", arg<&P::x>("x"), arg<&P::out>("out", "None"),
                                        arg<&P::cat_x>("cat_x", "None"), arg<&P::n_jobs>("n_jobs", "None"));
constexpr auto kPredictRawTable =
    table<P>("predict_raw", Kind::Method, "", arg<&P::x>("x"), arg<&P::out>("out", "None"),
             arg<&P::cat_x>("cat_x", "None"), arg<&P::n_jobs>("n_jobs", "None"));
constexpr auto kPredictProbaTable = table<Q>("predict_proba", Kind::Method, "", arg<&Q::x>("x"),
                                             arg<&Q::cat_x>("cat_x", "None"), arg<&Q::n_jobs>("n_jobs", "None"));

// The trees every row is scored through.
std::size_t trees_per_row(const Model& m) { return m.trees.size(); }

// Releases the lock and serves the rows in tiles (serve_tiles.hpp): the
// trees compiled once, each tile binned and scored on the pool. nullopt
// with the Python error set when x cannot be read.
std::optional<Result<std::vector<float>>> serve(PyObject* self, const ReadArray<float, 2>& x,
                                                const std::optional<LabelColumns>& cat_x,
                                                std::optional<std::size_t> n_jobs, quorvel::ServeScale scale) {
    auto layout = x_layout(x);
    // There are two ways to fail. nullopt means the Python error is already set, while an engine
    // failure travels inside the Result and the caller still has to turn it into a Python error
    // with `py_err`.
    if (!layout) return std::nullopt;
    // This handle owns a share of the engine model, so the model outlives the scoring run whatever
    // happens to the Python object's own reference.
    ModelRef model = handle_of(self);
    const std::size_t n_rows = serve_row_count(layout->n_cols, layout->n_rows, cat_x);
    Result<std::vector<float>> out = serve_tiled(
        x.get(), *layout, n_rows, 1, n_jobs, trees_per_row(*model), false,
        [&]() -> Result<quorvel::TreeServer> {
            // The shapes are checked on the whole input before the trees are compiled, so a
            // mismatch returns an error in place of a server and no tile is scored.
            QM_TRY(serve_shapes_for_model(*model, layout->n_cols, layout->n_rows, cat_x));
            return quorvel::TreeServer::build(*model);
        },
        [&](const quorvel::TreeServer& server, const RowTile& rows, std::span<float> scores) -> quorvel::Status {
            // Only the tile's own columns are binned. `cat_x` is passed whole, with the window
            // beside it to say which rows the tile covers.
            QM_TRY_ASSIGN(quorvel::BinnedMatrix matrix,
                          serve_binned_tile_for_model(*model, rows.columns, cat_x, rows.window));
            // A matrix that fails the model's check returns here, before `score` writes anything
            // into this tile's part of the output.
            QM_TRY(model->validate_binned_matrix(matrix));
            return server.score(matrix, scale, scores);
        });
    return out;
}

// `predict` and `predict_raw`.
template <const auto& Tbl, quorvel::ServeScale S>
PyObject* model_predict(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PredictArgs a;
        if (!parse(Tbl, args, kwargs, a)) return nullptr;
        // `S` is the only thing that separates the two methods at this point: Response for
        // `predict`, Raw for `predict_raw`.
        auto result = serve(self, a.x, a.cat_x, a.n_jobs, S);
        if (!result) return nullptr;
        // The outer optional was tested first because reading through an empty one is undefined.
        // This second test is for the Result inside it, whose error has not reached Python yet.
        if (!*result) return py_err(std::move(*result).error());
        // The scores sit in a vector of their own until now, so a failure in scoring returns
        // without the caller's `out` having been handed on for writing.
        return write_or_return_array1(std::move(**result), a.out);
    });
}

PyObject* model_predict_proba(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        ProbaArgs a;
        if (!parse(kPredictProbaTable, args, kwargs, a)) return nullptr;
        // The link is tested before x is laid out or any row is scored, so a model without a logit
        // link is refused at little cost.
        if (!logit_link_or_raise(model_of(self).link)) return nullptr;
        // Under a logit link the response scale is a probability, which is what
        // `binary_proba_array` needs. Raw scores would be log-odds.
        auto result = serve(self, a.x, a.cat_x, a.n_jobs, quorvel::ServeScale::Response);
        if (!result) return nullptr;
        if (!*result) return py_err(std::move(*result).error());
        return binary_proba_array(**result);
    });
}

// ---------------------------------------------------------------------------
// Properties, labels, reports.

// The observer's stop is shown to Python under the name "callback".
std::string stop_text(std::uint8_t code) {
    // Reports store the reason as a plain byte, so the enumerator is cast to the same type to
    // compare. Other codes take the engine's own text.
    if (code == static_cast<std::uint8_t>(quorvel::StopReason::Observer)) return "callback";
    return std::string(quorvel::stop_reason_text(code));
}

// The list is built anew on each call, so Python code that edits it leaves the model's stored
// reports alone.
PyObject* model_fit_report(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&] { return fit_report_list(model_of(self).fit_reports); });
}

PyObject* model_delta_step_gate(PyObject* self, void*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const Model& m = model_of(self);
        // A model without a gate report gives None rather than a dict of empty values, so callers
        // test for None before reading a key.
        if (!m.delta_step_gate) Py_RETURN_NONE;
        const quorvel::DeltaStepGateReport& g = *m.delta_step_gate;
        DictBuilder d;
        if (!d) return nullptr;
        // The chain stops at the first failed `put`, so no further Python object is created while
        // an error is pending. An empty `engaged_round` becomes None, and Py_NewRef gives that
        // entry a reference of its own, like the new objects the other entries pass.
        if (!d.put("engaged", PyBool_FromLong(g.engaged)) ||
            !d.put("engaged_round", g.engaged_round ? PyLong_FromUnsignedLong(*g.engaged_round) : Py_NewRef(Py_None)) ||
            !d.put("bags_engaged", PyLong_FromUnsignedLong(g.bags_engaged)) ||
            !d.put("bags_total", PyLong_FromUnsignedLong(g.bags_total)) ||
            !d.put("min_log_rate_ratio", PyFloat_FromDouble(g.min_log_rate_ratio)) ||
            !d.put("log_threshold", PyFloat_FromDouble(g.log_threshold)) ||
            !d.put("capped_step", PyFloat_FromDouble(g.capped_step)) ||
            !d.put("rounds_checked", PyLong_FromUnsignedLongLong(g.rounds_checked)))
            return nullptr;
        return d.release();
    });
}

PyObject* model_n_trees(PyObject* self, void*) {
    return guarded<PyObject*>(nullptr, [&] { return PyLong_FromSize_t(model_of(self).trees.size()); });
}

// ---------------------------------------------------------------------------
// Documents.

constexpr auto kFromBytesTable = from_bytes_table("A tree model read from its binary document.");
constexpr auto kFromJsonTable = from_json_table("A tree model read from its JSON document.");

// A tree-model document's decoders return the envelope; the class wants
// its model.
template <auto DecodeDoc, class In>
Result<Model> model_of_doc(In in) {
    QM_TRY_ASSIGN(quorvel::ModelDoc doc, DecodeDoc(in));
    // The explicit move matters: a member of a local object is not moved implicitly on return, so
    // without it the whole ensemble would be treated as a value to copy.
    return std::move(doc.model);
}

PyObject* g_model_type = nullptr;  // kept for the life of the process

}  // namespace

// A PyMethodDef stores only a pointer to its text, so the joined string must outlive this call,
// which is why it goes through `kept_text`. The opening with `($self)` and the `--` line is the
// form CPython splits off as the text signature, and the name in it has to match the method's.
const char* fit_report_doc(const char* notes) {
    return kept_text(std::string("fit_report($self)\n--\n\n"
                                 "Per-bag boosting reports of a model fitted in this process, or None (a loaded "
                                 "model keeps none): one tuple per bag (trees_kept, rounds_trained, stop reason, "
                                 "training deviance history, evaluation deviance history)") +
                     notes);
}

PyObject* fit_report_list(const std::optional<std::vector<quorvel::BagFitReport>>& reports) {
    // Absent reports and an empty vector differ: the first gives None, the second an empty list.
    if (!reports) Py_RETURN_NONE;
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const quorvel::BagFitReport& r : *reports) {
        Ref train = Ref::steal(f64_list(r.train_deviance_history));
        Ref eval = Ref::steal(f64_list(r.eval_deviance_history));
        if (!train || !eval) return nullptr;
        const std::string text = stop_text(r.stop_reason);
        // `s#` takes a pointer and a length. PY_SSIZE_T_CLEAN, defined in model.hpp ahead of
        // Python.h, makes that length a Py_ssize_t, hence the cast. `O` adds a reference of its
        // own, so the two Refs still release theirs at the end of the round.
        Ref t = Ref::steal(Py_BuildValue("(IIs#OO)", r.trees_kept, r.rounds_trained, text.data(),
                                         static_cast<Py_ssize_t>(text.size()), train.get(), eval.get()));
        // PyList_Append also takes its own reference, so `t` can drop its one safely. On failure
        // the Ref around `list` frees the partly filled list.
        if (!t || PyList_Append(list.get(), t.get()) < 0) return nullptr;
    }
    return list.release();
}

PyObject* model_type() {
    using Fn = PyCFunction;
    // CPython picks the call form from these flags: with METH_KEYWORDS the function gets three
    // arguments, with METH_NOARGS two. The flag in each row must therefore match the function's
    // real signature.
    constexpr int KW = METH_VARARGS | METH_KEYWORDS;
    // `m.doc()` runs while the static table is being initialized, so each member's docstring is
    // requested once per process.
    auto member = [&](const ModelMember& m) { return PyMethodDef{m.name, kw(m.fn), KW, m.doc()}; };
    auto query = [](const ModelQuery& q) { return PyMethodDef{q.name, q.fn, METH_NOARGS, q.doc}; };
    // In the order of the class's method table.
    static PyMethodDef methods[] = {
        {"categorical_labels", categorical_labels_member<model_of>, METH_NOARGS, kCategoricalLabelsDoc},
        {"rare_labels", rare_labels_member<model_of>, METH_NOARGS, kRareLabelsDoc},
        {"fit_report", static_cast<Fn>(model_fit_report), METH_NOARGS,
         fit_report_doc("; the stop reason is 'max_trees', 'early_stopping', 'no_split' or 'callback' (the fit "
                        "observer asked to stop). The training history is filled only when an observer was set. See "
                        "also delta_step_gate: the report of the gated max_delta_step rate-collapse detector, merged "
                        "over bags, or None when no gate was armed.")},
        from_json_def<kFromJsonTable, quorvel::DocumentKind::Tree,
                      model_of_doc<quorvel::decode_doc_json, std::string_view>, wrap_model>(),
        from_bytes_def<kFromBytesTable, quorvel::DocumentKind::Tree,
                       model_of_doc<quorvel::decode_doc, quorvel::ByteSpan>, wrap_model>(),
        {"predict", kw(model_predict<kPredictTable, quorvel::ServeScale::Response>), KW, docstring(kPredictTable)},
        {"predict_raw", kw(model_predict<kPredictRawTable, quorvel::ServeScale::Raw>), KW, docstring(kPredictRawTable)},
        {"predict_proba", kw(model_predict_proba), KW, docstring(kPredictProbaTable)},
        member(kExplainMember),
        member(kTablesMember),
        member(kTableVariancesMember),
        member(kTableSupportsMember),
        to_json_def<model_of, quorvel::encode_model_json>(
            "to_json($self)\n--\n\nThe model's JSON document (pretty-printed)."),
        to_bytes_def<model_of, quorvel::encode_model>("to_bytes($self)\n--\n\nThe model's binary document."),
        member(kPruneMember),
        member(kApplyKeepsetMember),
        member(kApplyBudgetedMember),
        member(kBagBankJsonsMember),
        query(kBagInBagMaskQuery),
        query(kBagOobAvailableQuery),
        member(kBagScoreVarianceMember),
        member(kBagRawScoresMember),
        member(kBagOobGroupRawMember),
        {nullptr, nullptr, 0, nullptr},
    };
    // The null setters make these attributes read-only from Python. The all-null last row ends the
    // scan, here as in `methods`, so new entries go above it.
    static PyGetSetDef getset[] = {
        {"delta_step_gate", model_delta_step_gate, nullptr,
         "Report of the gated max_delta_step rate-collapse detector (dict), or None.", nullptr},
        {"n_features", n_features_getter<model_of>, nullptr, "Number of model axes (one per categorical channel).",
         nullptr},
        {"feature_names", feature_names_getter<model_of>, nullptr, "Feature names, one per model axis.", nullptr},
        {"class_labels", class_labels_getter<model_of>, nullptr, "Class labels, or None.", nullptr},
        {"n_trees", model_n_trees, nullptr,
         "Number of trees the model holds: under internal early stopping the best-validation count (the model "
         "was truncated to it), summed over bags for an outer-bag ensemble. Compare it with the n_trees cap and "
         "the early-stopping patience to see how far a fit converged.",
         nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    // Both arrays are static because the finished class keeps pointers into them; automatic arrays
    // would leave those pointers dangling after the first call.
    return record_type<PyModel>(g_model_type, "_quorvel._Model", methods, getset, "Low-level Python model wrapper.");
}

// Asking for `model_type()` here means the class needs no separate setup step before the first
// model is wrapped. The argument is moved from, so the caller must not read it afterwards.
PyObject* wrap_model(Model&& model) { return wrap_record<PyModel>(model_type(), std::move(model)); }

}  // namespace qpy

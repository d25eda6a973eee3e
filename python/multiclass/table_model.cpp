/*
 * Implements the Python type for a softmax model made only of rating tables, one bank per class.
 * Calls that take rows parse them into C++ values, bin them once against the grids of one class,
 * run over the class banks in class order, and shape the result as a NumPy matrix or a list with
 * one entry per class. Accessors read the banks directly and need no rows. Documents, pruning,
 * lossless export and graduation all produce their models through the wrapping function at the
 * end, which gives each one a new Python object.
 */
#include "python/multiclass/table_model.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/data/bin.hpp"
#include "core/serialize/binary_documents.hpp"
#include "core/serialize/json_documents.hpp"
#include "python/support/documents.hpp"
#include "python/support/model_members.hpp"
#include "python/support/export_bank.hpp"
#include "python/multiclass/table_graduation.hpp"
#include "python/support/pools.hpp"
#include "python/support/serve_args.hpp"
#include "python/support/serve_bin.hpp"
#include "python/table_model/serve_rows.hpp"
#include "python/support/args.hpp"
#include "python/support/arrays.hpp"
#include "python/support/errors.hpp"
#include "python/support/ref.hpp"
#include "python/support/results.hpp"
#include "python/table_model/bank.hpp"
#include "python/table_model/census.hpp"
#include "python/table_model/contributions.hpp"
#include "python/table_model/model.hpp"

namespace qpy {

namespace {

// Class `index`'s table model, or nullptr with a plain ValueError set.
const TableModel* class_model(const MultiClassTableModel& model, std::size_t index) {
    // The last valid index is one below the class count: with 3 classes, index 2 returns a pointer
    // and index 3 raises "class_index 3 out of range for 3 classes". The pointer is borrowed from
    // the model, so it is valid only as long as the model is.
    if (index < model.classes.size()) return &model.classes[index];
    const std::string msg = "class_index " + std::to_string(index) + " out of range for " +
                            std::to_string(model.classes.size()) + " classes";
    set_error(PyExc_ValueError, msg);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Documents.

constexpr auto kFromBytesTable = from_bytes_table(
    "A multiclass tables-only model read from its binary document (a new object with an empty serving cache).");
constexpr auto kFromJsonTable = from_json_table(
    "A multiclass tables-only model read from its JSON document (a new object with an empty serving cache).");

// ---------------------------------------------------------------------------
// Accessors.

PyObject* mt_raw_feature_names(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        // Class 0 speaks for the whole model here. Going through class_model, and not indexing
        // directly, makes a model without classes raise ValueError.
        const TableModel* first = class_model(multiclass_table_model_of(self), 0);
        if (!first) return nullptr;
        auto names = table_raw_feature_names(*first);
        if (!names) return py_err(std::move(names).error());
        return str_list(*names);
    });
}

// The arguments of the members that read one class: merged_axes takes only
// the class.
struct CellArgs {
    ReadArray<float, 2> x;
    std::optional<LabelsArg> cat_x;
    std::optional<CodesArgs> cat_codes;
    std::size_t class_index = 0;
};
using C = CellArgs;
constexpr auto kMergedAxesTable =
    table<C>("merged_axes", Kind::Method,
             "The merged grid of every raw feature of one class's bank as compact JSON (raw, name, borders, cells, "
             "levels, default_cell): the cells cell_indices reports for that class.",
             arg<&C::class_index>("class_index", "0"));

PyObject* mt_merged_axes(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        CellArgs a;
        if (!parse(kMergedAxesTable, args, kwargs, a)) return nullptr;
        // The class is checked before its axes are built, and a bad index has already set the
        // Python error when nullptr comes back.
        const TableModel* c = class_model(multiclass_table_model_of(self), a.class_index);
        if (!c) return nullptr;
        auto text = table_merged_axes_json(*c);
        if (!text) return py_err(std::move(text).error());
        return str_obj(*text);
    });
}

// Sums over the banks without merging: an effect on the same features deployed in two classes
// counts twice, so banks with 4, 0 and 5 effects give 9.
PyObject* mt_deployed_table_count(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        std::size_t n = 0;
        for (const TableModel& c : multiclass_table_model_of(self).classes) n += deployed_table_count(c.bank);
        return PyLong_FromSize_t(n);
    });
}

PyObject* mt_deployed_census(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const auto& classes = multiclass_table_model_of(self).classes;
        // The census takes pointers so that no bank is copied. They point into the model held by
        // self and are used only within this call.
        std::vector<const quorvel::TableBank*> banks;
        banks.reserve(classes.size());
        for (const TableModel& c : classes) banks.push_back(&c.bank);
        return deployed_census_dict(banks, classes.size());
    });
}

PyObject* mt_sobol(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        // A class contributes its own inner list, so shares are kept per class and are not
        // combined across the model.
        return py_list(multiclass_table_model_of(self).classes, [](const TableModel& c) { return sobol_list(c.bank); });
    });
}

// ---------------------------------------------------------------------------
// Serving calls.

// Runs `body(model, serve, binned rows)` with the lock released, the rows
// binned once, against class `bin_class`, with the shared categorical maps;
// `bank_work` as `serve_table_rows` says.
template <class F>
auto serve_classes(PyObject* self, Rows&& rows, std::optional<std::size_t> n_jobs, std::size_t bin_class, F&& body,
                   bool bank_work = false) {
    return serve_table_rows(record_of<PyMultiClassTableModel>(self), std::move(rows), n_jobs, bin_class, body,
                            bank_work);
}

// n rows by K classes, row-major, handed to NumPy without a copy.
PyObject* class_matrix(std::vector<float>&& values, std::size_t k) {
    // The column count comes from the caller and the row count from the length: 12 values with k =
    // 4 become 3 rows by 4 columns. With k = 0 the row count is set to 0, which avoids a division
    // by zero. The vector is given up to the array, so values must not be used afterwards.
    const auto cols = static_cast<npy_intp>(k);
    const auto rows = static_cast<npy_intp>(k == 0 ? 0 : values.size() / k);
    return owned_array(std::move(values), {rows, cols});
}

constexpr auto kPredictRawTable = rows_table("predict_raw", "Class logits, float32 (n, n_classes).");
constexpr auto kPredictProbaTable =
    rows_table("predict_proba", "Class probabilities (softmax of the logits), float32 (n, n_classes).");

enum class Scale { Raw, Proba };

// Shared body of predict_raw and predict_proba, which differ only in their argument table and in
// the scale. Rows are taken from Python first, then served, and the flat result is shaped into a
// matrix last.
PyObject* predict_classes(PyObject* self, PyObject* args, PyObject* kwargs, const auto& tbl, Scale scale) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        RowsArgs a;
        if (!parse(tbl, args, kwargs, a)) return labels_error_first(a.cat_x);
        auto rows = take_tiled_rows(a.x, a.cat_x, a.cat_codes, a.n_jobs);
        if (!rows) return nullptr;
        // The class count is both the number of values served per row and the column count of the
        // final matrix. Both uses have to agree, or class_matrix would split the flat result at
        // the wrong places.
        const std::size_t k = multiclass_table_model_of(self).classes.size();
        auto result = serve_table_tiles(record_of<PyMultiClassTableModel>(self), a.x.get(), std::move(*rows),
                                        a.n_jobs, k, 0, [&](const auto& model, const auto& serve, const auto& m) {
                                            // A view of the maps held by the serving state, so the
                                            // state's maps are reused for the call and not rebuilt
                                            // or copied.
                                            const std::span<const quorvel::CellMaps> maps(serve.cell_maps);
                                            // Both branches take the same binned rows, maps and
                                            // plans; the probability branch adds the softmax
                                            // across the classes of a row.
                                            return scale == Scale::Raw ? model.predict_raw_with(m, maps, serve.plans)
                                                                       : model.predict_proba_with(m, maps, serve.plans);
                                        });
        if (!result) return py_err(std::move(result).error());
        return class_matrix(std::move(*result), k);
    });
}

PyObject* mt_predict_raw(PyObject* self, PyObject* args, PyObject* kwargs) {
    return predict_classes(self, args, kwargs, kPredictRawTable, Scale::Raw);
}
PyObject* mt_predict_proba(PyObject* self, PyObject* args, PyObject* kwargs) {
    return predict_classes(self, args, kwargs, kPredictProbaTable, Scale::Proba);
}

constexpr auto kCellIndicesTable =
    table<C>("cell_indices", Kind::Method,
             "The merged cell of every row on every raw feature of one class's bank, uint32 (n, n_raw): the cells "
             "that class's prediction reads.",
             arg<&C::x>("x"), arg<&C::cat_x>("cat_x", "None"), arg<&C::cat_codes>("cat_codes", "None"),
             arg<&C::class_index>("class_index", "0"));

PyObject* mt_cell_indices(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        CellArgs a;
        if (!parse(kCellIndicesTable, args, kwargs, a)) return labels_error_first(a.cat_x);
        auto labels = read_labels(a.cat_x, std::nullopt);
        if (!labels) return nullptr;
        // Checked before the rows are binned, so a bad index fails early. It also makes the direct
        // indexing of model.classes inside the callback below valid.
        const TableModel* c = class_model(multiclass_table_model_of(self), a.class_index);
        if (!c) return nullptr;
        // As for every serving call, refused in a forked child: the binning
        // may run parallel loops on workers the fork did not copy.
        return cell_indices_array(*c, a.x, std::move(*labels), a.cat_codes, [&](Rows&& rows) {
            // Binned against the requested class and not class 0, because row_cells below is asked
            // of that same class. The two indices must stay equal for the cells to be the ones
            // that class's prediction reads. The method has no n_jobs argument, so none is passed.
            return serve_classes(self, std::move(rows), std::nullopt, a.class_index,
                                 [&](const auto& model, const auto&, const auto& m) {
                                     return model.classes[a.class_index].row_cells(m);
                                 });
        });
    });
}

// `f(class model)` for every class in class order; the first failing class
// ends the loop.
template <class F>
Result<std::vector<Contributions>> each_class(const MultiClassTableModel& model, F&& f) {
    // Results are collected in class order, so position k belongs to class k. If f fails for one
    // class, the results gathered before it are discarded and only the error is returned.
    std::vector<Contributions> out;
    out.reserve(model.classes.size());
    for (const TableModel& c : model.classes) {
        QM_TRY_ASSIGN(Contributions v, f(c));
        out.push_back(std::move(v));
    }
    return out;
}

// One contributions tuple per class, in class order.
PyObject* class_tuples(std::vector<Contributions>&& per_class, std::size_t n_rows, bool with_sets,
                       const MultiClassTableModel& model) {
    // The list is built by appending to an empty one, so it never holds unset slots if a later
    // step fails. Its Ref then frees the partial list together with the tuples already in it.
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    // Both lengths bound the loop because the contributions and the class models are indexed
    // together.
    for (std::size_t k = 0; k < per_class.size() && k < model.classes.size(); ++k) {
        Ref tuple = Ref::steal(contributions_tuple(std::move(per_class[k]), n_rows, model.classes[k], with_sets));
        // PyList_Append adds its own reference, so the local Ref may drop its own at the end of
        // each pass. A null tuple is tested first and is never handed to the list.
        if (!tuple || PyList_Append(list.get(), tuple.get()) < 0) return nullptr;
    }
    return list.release();
}

constexpr auto kEffectContributionsTable = rows_table(
    "effect_contributions",
    "Per class, in class order, (f0, float64 (n, n_effects) effect values, feature set of every effect); f0 plus "
    "a row's values, added left to right, is that class's logit.");

// Computes the effect values of every class from one binning of the rows, then builds the Python
// tuples once the serving call has returned.
PyObject* mt_effect_contributions(PyObject* self, PyObject* args, PyObject* kwargs) {
    return rows_call(kEffectContributionsTable, args, kwargs, [&](RowsArgs& a, Rows&& rows) -> PyObject* {
        // The row count is captured from the binned matrix because the rows themselves are moved
        // into the serving call. It is meaningful only after the callback has run, hence its use
        // after the error check.
        std::size_t n_rows = 0;
        auto result = serve_classes(self, std::move(rows), a.n_jobs, 0,
                                    [&](const auto& model, const auto&, const auto& m) {
                                        n_rows = m.n_rows;
                                        return each_class(model, [&](const TableModel& c) { return effect_values(c, m); });
                                    });
        if (!result) return py_err(std::move(result).error());
        // The true flag adds the feature set of each effect, without which a caller could not tell
        // what a column stands for. Class banks may hold different effects, so the sets are given
        // per class.
        return class_tuples(std::move(*result), n_rows, true, multiclass_table_model_of(self));
    });
}

constexpr auto kFeatureContributionsTable = feature_contributions_table(
    "Per class, in class order, (f0, float64 (n, n_raw) Shapley values): each effect shared equally among its raw "
    "features, read from the bank that class's tables would be exported from under the same measure arguments.");

// Follows the same path as effect_contributions but credits raw features, sharing an effect
// equally among them: a value of 0.6 on a pair of features adds 0.3 to each of the two columns.
PyObject* mt_feature_contributions(PyObject* self, PyObject* args, PyObject* kwargs) {
    return rows_call(kFeatureContributionsTable, args, kwargs, [&](FeatureContribArgs& a, Rows&& rows) -> PyObject* {
        // The measure is read before serving begins, so a bad measure argument ends the call
        // without any binning. It stays on this frame because the callback reads it by reference
        // for every class.
        auto em = explain_measure(a.measure, a.weight, a.exposure);
        if (!em) return nullptr;
        std::size_t n_rows = 0;
        auto result = serve_classes(self, std::move(rows), a.n_jobs, 0,
                                    [&](const auto& model, const auto&, const auto& m) {
                                        n_rows = m.n_rows;
                                        return each_class(model, [&](const TableModel& c) {
                                            // The floor is taken straight from the parsed
                                            // arguments and travels beside the measure, so a and
                                            // em both have to outlive the serving call.
                                            return feature_values(c, m, *em, a.measure.measure_floor);
                                        });
                                    },
                                    re_expresses_bank(*em));
        if (!result) return py_err(std::move(result).error());
        // No feature sets are attached, since the columns here are the raw features themselves and
        // not a class's own list of effects.
        return class_tuples(std::move(*result), n_rows, false, multiclass_table_model_of(self));
    });
}

PyObject* g_multiclass_table_model_type = nullptr;  // kept for the life of the process

}  // namespace

// Describes the Python type and hands the description to record_type together with the global slot
// for the type object. The helpers that read self are bound at compile time through
// multiclass_table_model_of, so the same templates can serve other model types.
PyObject* multiclass_table_model_type() {
    using Fn = PyCFunction;
    constexpr int KW = METH_VARARGS | METH_KEYWORDS;
    // Static storage is required: CPython keeps pointers into this array after the type is made,
    // so it cannot live on the stack. The entry of nulls marks the end and must stay last.
    static PyMethodDef methods[] = {
        {"categorical_labels", categorical_labels_member<multiclass_table_model_of>, METH_NOARGS,
         "categorical_labels($self)\n--\n\nEvery training label of each native categorical feature, merged over the "
         "classes (each once, class 0's first), as a list of (raw feature id, labels) in ascending raw id."},
        {"rare_labels", rare_labels_member<multiclass_table_model_of>, METH_NOARGS,
         "rare_labels($self)\n--\n\nThe labels each native categorical feature pooled into its rare level (from the "
         "first class that pooled it), as a list of (raw feature id, labels) in ascending raw id."},
        from_json_def<kFromJsonTable, quorvel::DocumentKind::MulticlassTables,
                      quorvel::decode_multiclass_tables_json, wrap_multiclass_table_model>(),
        from_bytes_def<kFromBytesTable, quorvel::DocumentKind::MulticlassTables,
                       quorvel::decode_multiclass_tables, wrap_multiclass_table_model>(),
        {"deployed_table_count", static_cast<Fn>(mt_deployed_table_count), METH_NOARGS,
         "deployed_table_count($self)\n--\n\nNumber of deployed effects (dense tables plus factored effects) over "
         "every class."},
        {"deployed_census", static_cast<Fn>(mt_deployed_census), METH_NOARGS,
         "deployed_census($self)\n--\n\n{'banks': n_classes, 'tables': {order: count}, 'cells': {order: cells of "
         "the dense tables}}, counted over every class bank."},
        {"predict_proba", kw(mt_predict_proba), KW, docstring(kPredictProbaTable)},
        {"predict_raw", kw(mt_predict_raw), KW, docstring(kPredictRawTable)},
        {"effect_contributions", kw(mt_effect_contributions), KW, docstring(kEffectContributionsTable)},
        {"feature_contributions", kw(mt_feature_contributions), KW, docstring(kFeatureContributionsTable)},
        {"sobol", static_cast<Fn>(mt_sobol), METH_NOARGS,
         "sobol($self)\n--\n\nPer class, in class order, the Sobol share of every deployed effect as ([raw ids], "
         "share), largest first."},
        {"tables", kw(mctm_tables), KW, mctm_tables_doc()},
        {"raw_feature_names", static_cast<Fn>(mt_raw_feature_names), METH_NOARGS,
         "raw_feature_names($self)\n--\n\nOne display name per raw feature, in the column order of cell_indices."},
        {"cell_indices", kw(mt_cell_indices), KW, docstring(kCellIndicesTable)},
        {"merged_axes", kw(mt_merged_axes), KW, docstring(kMergedAxesTable)},
        to_json_def<multiclass_table_model_of, quorvel::encode_multiclass_tables_json>(
            "to_json($self)\n--\n\nThe multiclass tables-only model document as pretty JSON."),
        to_bytes_def<multiclass_table_model_of, quorvel::encode_multiclass_tables>(
            "to_bytes($self)\n--\n\nThe binary multiclass tables-only model document (magic QVMT)."),
        {"graduation_tables", kw(mctm_graduation_tables), KW, mc_graduation_tables_doc()},
        {"apply_graduation", kw(mctm_apply_graduation), KW, mc_apply_graduation_doc()},
        {nullptr, nullptr, 0, nullptr},
    };
    // Also static for the same reason. The null after each getter is the setter, which makes these
    // attributes read-only from Python.
    static PyGetSetDef getset[] = {
        {"n_features", n_features_getter<multiclass_table_model_of>, nullptr,
         "Number of model axes (one per categorical channel).", nullptr},
        {"n_classes", n_classes_getter<multiclass_table_model_of>, nullptr, "Number of classes.", nullptr},
        {"class_labels", class_labels_getter<multiclass_table_model_of>, nullptr, "Class labels, in class order.",
         nullptr},
        {"feature_names", feature_names_getter<multiclass_table_model_of>, nullptr,
         "Feature names, one per model axis.", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    return record_type<PyMultiClassTableModel>(
        g_multiclass_table_model_type, "_quorvel._MultiClassTableModel", methods, getset,
        "Low-level Python tables-only K-class model: K per-class pruned banks combined by softmax.");
}

// Takes over the model's contents and puts them in a new object of the type above. Callers must
// treat the model they passed as moved from.
PyObject* wrap_multiclass_table_model(MultiClassTableModel&& model) {
    return wrap_record<PyMultiClassTableModel>(multiclass_table_model_type(), std::move(model));
}

}  // namespace qpy

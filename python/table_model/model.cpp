/*
 * Implements the Python class of a tables-only model, from scoring rows to exporting tables and
 * documents. Calls that take rows parse their arguments, turn the rows into native data, bin and
 * evaluate them against the model and its serving cache with the lock released, and then wrap the
 * engine's result. Predictions are served in tiles, while cell and contribution calls bin all rows
 * in one matrix. Accessors read the model directly and need no rows. The method table near the end
 * binds the functions to their Python names, and the class object it builds is created once and
 * reused.
 */
#include "python/table_model/model.hpp"

#include <limits>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/data/bin.hpp"
#include "core/serialize/axis_export.hpp"
#include "core/serialize/binary_documents.hpp"
#include "core/serialize/rating_export.hpp"
#include "core/serialize/json.hpp"
#include "core/serialize/json_documents.hpp"
#include "python/support/documents.hpp"
#include "python/support/model_members.hpp"
#include "python/support/export_bank.hpp"
#include "python/table_model/graduation.hpp"
#include "python/support/pools.hpp"
#include "python/support/serve_args.hpp"
#include "python/support/serve_bin.hpp"
#include "python/table_model/serve_rows.hpp"
#include "python/support/args.hpp"
#include "python/support/arrays.hpp"
#include "python/support/errors.hpp"
#include "python/support/parsers.hpp"
#include "python/support/ref.hpp"
#include "python/support/results.hpp"
#include "python/table_model/bank.hpp"
#include "python/table_model/census.hpp"
#include "python/table_model/contributions.hpp"
#include "python/table_model/band.hpp"
#include "python/table_model/tables_args.hpp"

namespace qpy {

using quorvel::BinnedMatrix;
using quorvel::Result;
using quorvel::TableModel;

namespace {


// Runs `body(model, serve, binned rows)` with the lock released, the rows
// binned once with the cached categorical maps; `bank_work` as
// `serve_table_rows` says.
template <class F>
auto serve_rows(PyObject* self, Rows&& rows, std::optional<std::size_t> n_jobs, F&& body, bool bank_work = false) {
    // Consumes the rows and returns whatever body returns. Only tm_feature_contributions passes a
    // bank_work value of its own.
    return serve_table_rows(record_of<PyTableModel>(self), std::move(rows), n_jobs, 0, body, bank_work);
}

// ---------------------------------------------------------------------------
// Prediction.

struct PredictArgs {
    ReadArray<float, 2> x;
    // When given, the scores are written here instead of being returned in a new array.
    std::optional<WriteArray<float, 1>> out;
    std::optional<LabelsArg> cat_x;
    std::optional<CodesArgs> cat_codes;
    std::optional<std::size_t> n_jobs;
};
// There is no n_jobs here: cell_indices takes no worker count, and its function passes an empty
// one on.
struct CellArgs {
    ReadArray<float, 2> x;
    std::optional<LabelsArg> cat_x;
    std::optional<CodesArgs> cat_codes;
};

using P = PredictArgs;
using C = CellArgs;

// One builder for both score methods, so their signatures cannot drift apart; only the name
// differs.
constexpr auto predict_table(const char* name) {
    return table<P>(name, Kind::Method, "", arg<&P::x>("x"), arg<&P::out>("out", "None"),
                    arg<&P::cat_x>("cat_x", "None"), arg<&P::cat_codes>("cat_codes", "None"),
                    arg<&P::n_jobs>("n_jobs", "None"));
}

// These must be objects with static storage, because tm_predict takes its table as a template
// argument by reference.
constexpr auto kPredictTable = predict_table("predict");
constexpr auto kPredictRawTable = predict_table("predict_raw");
// Uses the shared row arguments, which offer no out array here; the two-column result is always a
// new array.
constexpr auto kPredictProbaTable =
    rows_table("predict_proba", "Class probabilities [1 - p, p] of a logit-link model, float32 (n, 2).");
constexpr auto kTableCellIndicesTable = rows_table(
    "table_cell_indices",
    "Per dense table, (raw feature ids, uint32 (n, order) coordinates); a banded axis reports the band.");
// Floating-point sums depend on their order, so the left-to-right rule is part of the contract.
// With f0 0.5 and row values 0.2 and -0.1, the raw score is (0.5 + 0.2) - 0.1, about 0.6.
constexpr auto kEffectContributionsTable = rows_table(
    "effect_contributions",
    "(f0, float64 (n, n_effects) effect values, feature set of every effect); f0 plus a row's values, added "
    "left to right, is its raw score.");
constexpr auto kCellIndicesTable =
    table<C>("cell_indices", Kind::Method,
             "The merged cell of every row on every raw feature, uint32 (n, n_raw): the cells prediction reads.",
             arg<&C::x>("x"), arg<&C::cat_x>("cat_x", "None"), arg<&C::cat_codes>("cat_codes", "None"));
// An effect worth 0.6 on two raw features adds 0.3 to each of them, so a row's total is kept while
// the split no longer shows which effect it came from.
constexpr auto kFeatureContributionsTable = feature_contributions_table(
    "(f0, float64 (n, n_raw) Shapley values): each effect shared equally among its raw features, read from the "
    "bank the tables would be exported from under the same measure arguments.");

// Raw is the additive score, f0 plus the effects; Response is the model's prediction, which
// predict_proba reads as p.
enum class Scale { Raw, Response };

// Both branches borrow the cell maps and the plan from serve by pointer, so serve must belong to
// this model and outlive the call.
Result<std::vector<float>> score(const TableModel& model, const TableServe& serve, const BinnedMatrix& m,
                                 Scale scale) {
    if (scale == Scale::Response) return model.predict_binned_with(m, std::nullopt, &serve.cell_maps, &serve.plan);
    return model.score_raw_with(m, std::nullopt, &serve.cell_maps, &serve.plan);
}

// Serves the rows in tiles; the tile's scores as `score` gives them.
Result<std::vector<float>> serve_scores(PyObject* self, const ReadArray<float, 2>& x, TiledRows&& rows,
                                        std::optional<std::size_t> n_jobs, Scale scale) {
    // The array is passed along with the rows, so x must stay held by the caller's argument struct
    // until the last tile is scored. The lambda captures only scale by reference, which is fine as
    // it runs within this call.
    return serve_table_tiles(record_of<PyTableModel>(self), x.get(), std::move(rows), n_jobs, 1, 0,
                             [&](const TableModel& model, const TableServe& serve, const BinnedMatrix& m) {
                                 return score(model, serve, m, scale);
                             });
}

// `predict` and `predict_raw`.
template <const auto& Tbl, Scale S>
PyObject* tm_predict(PyObject* self, PyObject* args, PyObject* kwargs) {
    // One body serves two methods: the method table instantiates it with Response for predict and
    // with Raw for predict_raw.
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PredictArgs a;
        // Returns through labels_error_first rather than a plain nullptr, since cat_x may already
        // have been read when another argument fails to parse.
        if (!parse(Tbl, args, kwargs, a)) return labels_error_first(a.cat_x);
        auto rows = take_tiled_rows(a.x, a.cat_x, a.cat_codes, a.n_jobs);
        if (!rows) return nullptr;
        auto result = serve_scores(self, a.x, std::move(*rows), a.n_jobs, S);
        if (!result) return py_err(std::move(result).error());
        // out is touched only after every row has been scored, so an engine error leaves the
        // caller's array as it was.
        return write_or_return_array1(std::move(*result), a.out);
    });
}

PyObject* tm_predict_proba(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        RowsArgs a;
        if (!parse(kPredictProbaTable, args, kwargs, a)) return labels_error_first(a.cat_x);
        // Labels are read before the link is checked, so a call with both a bad label and an
        // unsuitable link reports the label.
        auto labels = read_labels(a.cat_x, a.n_jobs);
        if (!labels) return nullptr;
        // Under another link the prediction is not a class probability, so the call is refused
        // before any row is taken or scored.
        if (!logit_link_or_raise(table_model_of(self).link)) return nullptr;
        auto rows = take_tiled_rows(a.x, std::move(*labels), a.cat_codes);
        if (!rows) return nullptr;
        auto result = serve_scores(self, a.x, std::move(*rows), a.n_jobs, Scale::Response);
        if (!result) return py_err(std::move(result).error());
        // Each p expands to two columns: 0.8 becomes the row [0.2, 0.8].
        return binary_proba_array(*result);
    });
}

// ---------------------------------------------------------------------------
// Cell indices.

PyObject* tm_cell_indices(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The work is split through a callback: cell_indices_array prepares the rows and shapes the
    // result, and the lambda does the serving in between.
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        CellArgs a;
        if (!parse(kCellIndicesTable, args, kwargs, a)) return labels_error_first(a.cat_x);
        // No pool of its own, but its binning may run parallel loops: in a
        // forked child it is refused like every serving call rather than
        // waiting on workers the fork did not copy.
        return cell_indices_array(table_model_of(self), a.x, a.cat_x, a.cat_codes, [&](Rows&& rows) {
            // row_cells reports cells on the merged grid of each raw feature. A banded table can
            // group several of these cells, so the numbers may differ from those of
            // table_cell_indices for the same row.
            return serve_rows(self, std::move(rows), std::nullopt,
                              [&](const auto& model, const auto&, const auto& m) { return model.row_cells(m); });
        });
    });
}

PyObject* tm_table_cell_indices(PyObject* self, PyObject* args, PyObject* kwargs) {
    return rows_call(kTableCellIndicesTable, args, kwargs, [&](RowsArgs& a, Rows&& rows) -> PyObject* {
        // The row count is recorded inside the body because the rows are moved away and the binned
        // matrix does not outlive the call. It is needed below to shape the arrays, also when
        // there are no rows.
        std::size_t n_rows = 0;
        auto result = serve_rows(self, std::move(rows), a.n_jobs, [&](const auto& model, const auto&, const auto& m) {
            n_rows = m.n_rows;
            return model.table_cells(m);
        });
        if (!result) return py_err(std::move(result).error());
        const auto& tables = table_model_of(self).bank.tables;
        Ref list = Ref::steal(PyList_New(0));
        if (!list) return nullptr;
        // Results are matched to tables by position, so entry t must belong to dense table t of
        // the bank. Stopping at the shorter of the two lists keeps both lookups in range.
        for (std::size_t t = 0; t < tables.size() && t < result->size(); ++t) {
            Ref ids = Ref::steal(u32_list(tables[t].u.raw_ids()));
            if (!ids) return nullptr;
            // The number of axes gives the second dimension: 100 rows on a table with two axes
            // make an array of shape (100, 2), which needs 200 coordinates in the buffer.
            const auto k = static_cast<npy_intp>(tables[t].axes.size());
            // The coordinate vector is moved into the array's ownership, so entry t of the result
            // must not be read afterwards.
            Ref cells = Ref::steal(owned_array(std::move((*result)[t]), {static_cast<npy_intp>(n_rows), k}));
            if (!cells) return nullptr;
            Ref pair = Ref::steal(PyTuple_Pack(2, ids.get(), cells.get()));
            // PyList_Append takes its own reference, so pair still releases its one at the end of
            // each pass. If a later table fails, the Ref on list frees everything gathered so far.
            if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
        }
        return list.release();
    });
}

// ---------------------------------------------------------------------------
// Contributions.

PyObject* tm_effect_contributions(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Row count and effect values leave the body separately: effect_values gives the numbers, and
    // the count is needed to fold them into one line per row.
    return rows_call(kEffectContributionsTable, args, kwargs, [&](RowsArgs& a, Rows&& rows) -> PyObject* {
        std::size_t n_rows = 0;
        auto result = serve_rows(self, std::move(rows), a.n_jobs, [&](const auto& model, const auto&, const auto& m) {
            n_rows = m.n_rows;
            return effect_values(model, m);
        });
        if (!result) return py_err(std::move(result).error());
        // The true flag goes with the third tuple item, the feature set of every effect;
        // tm_feature_contributions passes false and returns a pair.
        return contributions_tuple(std::move(*result), n_rows, table_model_of(self), true);
    });
}

PyObject* tm_feature_contributions(PyObject* self, PyObject* args, PyObject* kwargs) {
    return rows_call(kFeatureContributionsTable, args, kwargs, [&](FeatureContribArgs& a, Rows&& rows) -> PyObject* {
        // The measure is resolved before the rows are served, so a bad measure, weight or exposure
        // fails without any binning. The body reads it by reference while the lock is released, so
        // it has to be native data by then.
        auto em = explain_measure(a.measure, a.weight, a.exposure);
        if (!em) return nullptr;
        std::size_t n_rows = 0;
        // The last argument tells the serving helper whether this measure makes the bank be
        // re-expressed first, which is work on the tables on top of the work on the rows.
        auto result = serve_rows(
            self, std::move(rows), a.n_jobs,
            [&](const auto& model, const auto&, const auto& m) {
                n_rows = m.n_rows;
                return feature_values(model, m, *em, a.measure.measure_floor);
            },
            re_expresses_bank(*em));
        if (!result) return py_err(std::move(result).error());
        return contributions_tuple(std::move(*result), n_rows, table_model_of(self), false);
    });
}

// ---------------------------------------------------------------------------
// Accessors.

PyObject* tm_raw_feature_names(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        auto names = table_raw_feature_names(table_model_of(self));
        if (!names) return py_err(std::move(names).error());
        return str_list(*names);
    });
}

PyObject* tm_deployed_census(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        // The census helper takes a list of banks; a tables-only model has exactly one, hence the
        // one-element array and the count of 1.
        const quorvel::TableBank* banks[] = {&table_model_of(self).bank};
        return deployed_census_dict(banks, 1);
    });
}
PyObject* tm_deployed_supports(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr,
                              [&]() -> PyObject* { return sets_list(deployed_supports(table_model_of(self).bank)); });
}
// Counts effects, not feature sets, so it can exceed the length of deployed_supports: two effects
// on the same features count as 2 here but are listed there once.
PyObject* tm_deployed_table_count(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        return PyLong_FromSize_t(deployed_table_count(table_model_of(self).bank));
    });
}

// ---------------------------------------------------------------------------
// Rating tables.

constexpr auto kTablesTable =
    table_tables_table("", arg<&TableTablesArgs::cat_codes>("cat_codes", "None"));

PyObject* tm_tables(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        // Holds the parsed arguments together with the resolved measure and basis, and must
        // outlive the export, whose lambda reads them by reference.
        TablesCall call;
        if (!parse_tables_call(kTablesTable, args, kwargs, call)) return nullptr;
        TableTablesArgs& a = call.args;
        // Stays empty when no x was given; the bank is then exported without binned rows.
        std::optional<Rows> rows;
        if (a.x) {
            // Rows are made native here, while the lock is still held, because the export below
            // runs without it.
            rows = take_rows(*a.x, std::move(a.cat_x), a.cat_codes);
            if (!rows) return nullptr;
        }
        // Re-centring on many rows, or re-expressing a large bank, takes
        // seconds: the export runs with the lock released, on the call's own
        // handles of the model and cache.
        Result<std::string> text = export_unlocked(
            record_of<PyTableModel>(self),
            [&](const TableModel& model, TableServeCell& cell) -> Result<std::string> {
                std::optional<BinnedMatrix> m;
                // The serving cache is consulted only when there are rows to bin; an export
                // without rows leaves it alone. The rows are moved into the binning, so the lambda
                // can run only once.
                if (rows) {
                    QM_TRY_ASSIGN(auto serve, table_serve(model, cell));
                    QM_TRY_ASSIGN(m, serve_binned_tables_any(model, std::move(rows->columns), std::move(rows->cats),
                                                             serve->cat_maps));
                }
                // A null matrix pointer tells export_bank that there are no rows to work from. The
                // measure floor comes from the raw arguments, while mass and measure come from the
                // resolved call.
                QM_TRY_ASSIGN(ExportedBank bank, export_bank(model, m ? &*m : nullptr, call.em.mass, call.em.measure,
                                                             a.measure.measure_floor));
                // The text is built inside the lambda because bank is local to it and the
                // reference from bank.get() must not outlive it.
                return rating_tables_text(bank.get(), model, call.basis);
            });
        // The lambda returns native text or an error, never a Python object, so conversion waits
        // until the lock is held again.
        if (!text) return py_err(std::move(text).error());
        return str_obj(*text);
    });
}

// ---------------------------------------------------------------------------
// Documents.

constexpr auto kFromBytesTable = from_bytes_table(
    "A tables-only model read from its binary document (a new object with an empty serving cache).");
constexpr auto kFromJsonTable =
    from_json_table("A tables-only model read from its JSON document (a new object with an empty serving cache).");


// ---------------------------------------------------------------------------
// Merged axes.

PyObject* tm_merged_axes(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        auto text = table_merged_axes_json(table_model_of(self));
        if (!text) return py_err(std::move(text).error());
        return str_obj(*text);
    });
}

PyObject* tm_sobol(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* { return sobol_list(table_model_of(self).bank); });
}

PyObject* g_table_model_type = nullptr;  // kept for the life of the process

}  // namespace

// The display name of every raw feature: the schema name of its first axis.
Result<std::vector<std::string>> table_raw_feature_names(const TableModel& model) {
    std::vector<std::string> names;
    // Counts raw features, not model axes. A categorical feature with two channels has two schema
    // names but one merged grid, and so gives one name here.
    const std::size_t n_raw = model.bank.merged_grids.size();
    names.reserve(n_raw);
    for (std::size_t j = 0; j < n_raw; ++j) {
        // Checked before the cast below: index 4294967296 would wrap to 0 and silently repeat the
        // first feature's name.
        if (j > std::numeric_limits<std::uint32_t>::max())
            return quorvel::err_internal("raw feature index exceeded u32");
        // A failure on one feature returns its error and drops the names gathered so far, so
        // callers never see a partial list.
        QM_TRY_ASSIGN(std::string name, quorvel::raw_feature_name(model.provenance, model.schema.feature_names,
                                                                  quorvel::FeatureId{static_cast<std::uint32_t>(j)}));
        names.push_back(std::move(name));
    }
    return names;
}

// The merged grid of every raw feature as compact JSON axis objects.
Result<std::string> table_merged_axes_json(const TableModel& model) {
    // The encoders are passed along with the grids so that categorical axes can be described by
    // their levels as well as numeric ones by their borders.
    QM_TRY_ASSIGN(auto axes, quorvel::merged_axis_exports(model.bank, model.schema.feature_names, model.provenance,
                                                          model.schema.cat_encoders));
    return quorvel::list_to_json_text<quorvel::AxisExport>(axes, quorvel::JsonWriter::Layout::Compact);
}

PyObject* table_model_type() {
    using Fn = PyCFunction;
    constexpr int KW = METH_VARARGS | METH_KEYWORDS;
    // Static because Python keeps pointers into this array for as long as the class lives.
    // Functions that accept keywords go through kw and carry the KW flags; the two must be used
    // together, or Python would call them with the wrong number of arguments. The all-null entry
    // ends the array and must stay last.
    static PyMethodDef methods[] = {
        {"predict", kw(tm_predict<kPredictTable, Scale::Response>), KW, docstring(kPredictTable)},
        {"predict_raw", kw(tm_predict<kPredictRawTable, Scale::Raw>), KW, docstring(kPredictRawTable)},
        {"predict_proba", kw(tm_predict_proba), KW, docstring(kPredictProbaTable)},
        {"cell_indices", kw(tm_cell_indices), KW, docstring(kCellIndicesTable)},
        {"table_cell_indices", kw(tm_table_cell_indices), KW, docstring(kTableCellIndicesTable)},
        {"effect_contributions", kw(tm_effect_contributions), KW, docstring(kEffectContributionsTable)},
        {"feature_contributions", kw(tm_feature_contributions), KW, docstring(kFeatureContributionsTable)},
        {"tables", kw(tm_tables), KW, docstring(kTablesTable)},
        {"graduation_tables", kw(tm_graduation_tables), KW, graduation_tables_doc()},
        {"apply_graduation", kw(tm_apply_graduation), KW, apply_graduation_doc()},
        {"apply_high_order_graduation", kw(tm_apply_high_order_graduation), KW, apply_high_order_graduation_doc()},
        {"band", kw(tm_band), KW, band_doc()},
        {"enforce_monotone", kw(tm_enforce_monotone), KW, enforce_monotone_doc()},
        {"categorical_labels", categorical_labels_member<table_model_of>, METH_NOARGS, kCategoricalLabelsDoc},
        {"rare_labels", rare_labels_member<table_model_of>, METH_NOARGS, kRareLabelsDoc},
        {"raw_feature_names", static_cast<Fn>(tm_raw_feature_names), METH_NOARGS,
         "raw_feature_names($self)\n--\n\nOne display name per raw feature, in the column order of cell_indices."},
        to_bytes_def<table_model_of, quorvel::encode_tables>(
            "to_bytes($self)\n--\n\nThe binary tables-only model document (magic QVTM)."),
        from_bytes_def<kFromBytesTable, quorvel::DocumentKind::Tables, quorvel::decode_tables, wrap_table_model>(),
        to_json_def<table_model_of, quorvel::encode_tables_json>(
            "to_json($self)\n--\n\nThe tables-only model document as pretty JSON."),
        from_json_def<kFromJsonTable, quorvel::DocumentKind::Tables, quorvel::decode_tables_json, wrap_table_model>(),
        {"merged_axes", static_cast<Fn>(tm_merged_axes), METH_NOARGS,
         "merged_axes($self)\n--\n\nThe merged grid of every raw feature as compact JSON (raw, name, borders, "
         "cells, levels, default_cell): the cells cell_indices reports, never a table's bands."},
        {"sobol", static_cast<Fn>(tm_sobol), METH_NOARGS,
         "sobol($self)\n--\n\nThe Sobol share of every deployed effect as ([raw ids], share), largest first; "
         "under the joint measure empty until a joint variance is measured."},
        {"deployed_census", static_cast<Fn>(tm_deployed_census), METH_NOARGS,
         "deployed_census($self)\n--\n\n{'banks': 1, 'tables': {order: count}, 'cells': {order: cells of the "
         "dense tables}}."},
        {"deployed_supports", static_cast<Fn>(tm_deployed_supports), METH_NOARGS,
         "deployed_supports($self)\n--\n\nThe distinct feature sets of the deployed effects, ascending."},
        {"deployed_table_count", static_cast<Fn>(tm_deployed_table_count), METH_NOARGS,
         "deployed_table_count($self)\n--\n\nNumber of deployed effects (dense tables plus factored effects)."},
        {nullptr, nullptr, 0, nullptr},
    };
    // The null setters make these attributes read-only from Python. Like the methods, the array
    // must outlive the class and end with the null entry.
    static PyGetSetDef getset[] = {
        {"n_features", n_features_getter<table_model_of>, nullptr,
         "Number of model axes (one per categorical channel).", nullptr},
        {"feature_names", feature_names_getter<table_model_of>, nullptr, "Feature names, one per model axis.",
         nullptr},
        {"class_labels", class_labels_getter<table_model_of>, nullptr, "Class labels, or None.", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    // The global slot is handed in so that later calls can return the class made by the first one.
    return record_type<PyTableModel>(g_table_model_type, "_quorvel._TableModel", methods, getset,
                                     "A tables-only model: an intercept and rating tables, served without trees.");
}

// Consumes the model, so the caller's object is moved from. Asking for the type here also creates
// the class if nothing has used it yet, which lets loads and transforms wrap their result at any
// time.
PyObject* wrap_table_model(TableModel&& model) {
    return wrap_record<PyTableModel>(table_model_type(), std::move(model));
}

}  // namespace qpy

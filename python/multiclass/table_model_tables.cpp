// `_MultiClassTableModel.tables`: every class's rating tables as one JSON
// object keyed by class label. The export runs with the lock released, on the
// call's own handle of the model: the banks are read from it in place, and
// only banks built for the call (another measure, or re-centred on the call's
// rows) are dropped after it.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/data/bin.hpp"
#include "python/support/export_bank.hpp"
#include "python/multiclass/table_model.hpp"
#include "python/support/pools.hpp"
#include "python/support/serve_args.hpp"
#include "python/support/serve_bin.hpp"
#include "python/support/args.hpp"
#include "python/support/arrays.hpp"
#include "python/support/errors.hpp"
#include "python/support/results.hpp"
#include "python/table_model/serve_rows.hpp"
#include "python/table_model/tables_args.hpp"

namespace qpy {

namespace {

constexpr auto kTablesTable = table_tables_table(
    "Every class's rating tables as one JSON object keyed by class label (labels and every export's keys in "
    "ascending order), each exported from the bank that class's feature contributions read under the same "
    "measure arguments.");

// The call's rows binned once against class 0 and shared by every class (the
// classes share grids and provenance). No serving cache is read or filled.
Result<std::optional<BinnedMatrix>> class_rows(const MultiClassTableModel& model,
                                               std::optional<std::vector<std::vector<float>>>&& columns,
                                               std::optional<LabelColumns>&& cat_x) {
    if (!columns) return std::optional<BinnedMatrix>();
    QM_TRY_ASSIGN(BinnedMatrix m,
                  serve_binned_for_tables(model.classes.front(), std::move(*columns), std::move(cat_x)));
    return std::optional<BinnedMatrix>(std::move(m));
}

}  // namespace

PyObject* mctm_tables(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        TablesCall call;
        if (!parse_tables_call(kTablesTable, args, kwargs, call)) return nullptr;
        TableTablesArgs& a = call.args;
        const MultiClassTableModel& model = multiclass_table_model_of(self);
        std::optional<std::vector<std::vector<float>>> columns;
        if (a.x && !model.classes.empty()) {
            columns = raw_columns_from_array(*a.x);
            if (!columns) return nullptr;
        }
        Result<std::string> text = export_unlocked(
            record_of<PyMultiClassTableModel>(self),
            [&](const MultiClassTableModel& m, MultiClassTableServeCell&) -> Result<std::string> {
                QM_TRY_ASSIGN(const std::optional<BinnedMatrix> binned,
                              class_rows(m, std::move(columns), std::move(a.cat_x)));
                const BinnedMatrix* rows = binned ? &*binned : nullptr;
                return multiclass_rating_tables_text(
                    std::span<const TableModel>(m.classes), std::span<const std::string>(m.class_labels), call.basis,
                    [&](const TableModel& c) {
                        return export_bank(c, rows, call.em.mass, call.em.measure, a.measure.measure_floor);
                    });
            });
        if (!text) return py_err(std::move(text).error());
        return str_obj(*text);
    });
}

const char* mctm_tables_doc() { return docstring(kTablesTable); }

}  // namespace qpy

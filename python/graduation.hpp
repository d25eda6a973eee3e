// Graduation of rating tables: the dense low-order tables handed to an
// outside smoother, keyed by their position in the bank.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/explain/high_order_smoothing.hpp"
#include "core/tables/table_model.hpp"
#include "serve_bin.hpp"
#include "support/ref.hpp"

namespace qpy {

// One dense one- or two-axis table as the smoother sees it.
struct GraduationInput {
    std::size_t table = 0;                // position in the bank's table list
    std::vector<std::uint32_t> raw_ids;   // one per axis
    std::vector<std::uint32_t> shape;     // cells per axis
    std::vector<double> values;           // row-major, last axis fastest
    std::vector<double> support;          // row mass per cell, same order
    std::vector<bool> categorical;        // per axis: not a numeric axis of the model
};

// Every dense table of one or two axes with at most `max_cells` cells, in
// table order.
quorvel::Result<std::vector<GraduationInput>> graduation_table_inputs(const quorvel::TableModel& model,
                                                                      std::uint64_t max_cells);

// The payloads as a list of Python tuples (table index, raw ids, shape,
// values, support, categorical flags); nullptr with the error set.
PyObject* graduation_payloads(const quorvel::TableModel& model, std::uint64_t max_cells);

// The items of one entry of `updates`: a sequence (never a str or bytes) of
// exactly `items.size()` items; false with a TypeError carrying `refusal`
// (or the sequence's own error) otherwise.
bool update_items(PyObject* o, std::span<Ref> items, const char* refusal);

// New cell values of one table, row-major, one per cell.
struct GraduationUpdate {
    std::size_t table = 0;
    std::vector<double> values;
};

// The training rows the guard judges on, owned.
struct GraduationData {
    std::vector<std::vector<float>> columns;  // one per raw feature
    std::optional<LabelColumns> cat_x;
    std::vector<float> y, weight;
    std::optional<std::vector<float>> exposure;
};

struct GraduationOutcome {
    quorvel::TableModel model;
    bool adopted = true;  // false only when the guard refused
    std::vector<quorvel::HighOrderSmoothingReport> reports;
};

// Boxes of all factored effects of a bank.
std::size_t factored_boxes(const quorvel::TableBank& bank);
// The raw ids of the model's numeric axes, in axis order: the features along
// which high-order smoothing may diffuse.
std::vector<std::uint32_t> numeric_raw_ids(const quorvel::TableModel& model);

// One row's weighted unit deviance; the mean is floored at 1e-12 only under
// the log and logit links.
double graduation_deviance_term(quorvel::LossId loss, quorvel::Link link, std::optional<float> tweedie_rho, float y,
                                float pred, float weight, float exposure);
// Plain weighted sum of the row terms, summed in row order.
quorvel::Result<double> graduation_weighted_deviance(const quorvel::TableModel& model, std::span<const float> y,
                                                     std::span<const float> pred, std::span<const float> weight,
                                                     std::optional<std::span<const float>> exposure);
// The model over the smoothed bank with the updates written in and the bank
// purified again (untouched when there are no updates).
quorvel::Result<quorvel::TableModel> graduated_model(const quorvel::TableModel& model, quorvel::TableBank smoothed,
                                                     std::span<const GraduationUpdate> updates);
// Smoothing of the factored effects (alpha 0: none), the dense updates,
// re-anchoring of a log-link model and the no-harm guard.
quorvel::Result<GraduationOutcome> apply_graduation_updates_impl(
    const quorvel::TableModel& model, GraduationData data, double alpha, std::span<const GraduationUpdate> updates,
    const std::optional<std::vector<std::uint32_t>>& eval_rows, std::uint64_t box_budget, bool reanchor);

// `_TableModel.graduation_tables(max_cells=2500)`.
PyObject* tm_graduation_tables(PyObject* self, PyObject* args, PyObject* kwargs);
const char* graduation_tables_doc();
// `_TableModel.apply_graduation` and `_TableModel.apply_high_order_graduation`.
PyObject* tm_apply_graduation(PyObject* self, PyObject* args, PyObject* kwargs);
const char* apply_graduation_doc();
PyObject* tm_apply_high_order_graduation(PyObject* self, PyObject* args, PyObject* kwargs);
const char* apply_high_order_graduation_doc();

}  // namespace qpy

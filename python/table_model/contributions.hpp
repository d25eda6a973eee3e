// The row explanations a tables-only bank serves, shared by the
// single-output and the multiclass table classes: the merged cell every row
// reads, effect contributions (one value per deployed effect) and feature
// contributions (Shapley values over the raw features, read from the bank
// the tables would be exported from), each with the intercept its values add
// up from.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/data/bin.hpp"
#include "core/error.hpp"
#include "core/tables/table_model.hpp"
#include "python/support/serve_args.hpp"
#include "python/support/errors.hpp"
#include "python/support/results.hpp"

namespace qpy {

// The merged cell of every row of `x` on every raw feature of `model`, uint32
// (n, n_raw), as `serve(rows)` reads them with the lock released. No rows
// give an empty (0, n_raw) array without binning anything.
template <class Serve>
PyObject* cell_indices_array(const quorvel::TableModel& model, const ReadArray<float, 2>& x,
                             std::optional<LabelDictColumns>&& cat_x, const std::optional<CodesArgs>& cat_codes,
                             Serve&& serve) {
    const std::size_t n_raw = model.bank.merged_grids.size();
    if (PyArray_DIM(x.get(), 0) == 0)
        return owned_array(std::vector<std::uint32_t>{}, {0, static_cast<npy_intp>(n_raw)});
    auto rows = take_rows(x, std::move(cat_x), cat_codes);
    if (!rows) return nullptr;
    quorvel::Result<quorvel::TableModel::RowCells> result = serve(std::move(*rows));
    if (!result) return py_err(std::move(result).error());
    return owned_array(std::move(result->cells),
                       {static_cast<npy_intp>(result->n_rows), static_cast<npy_intp>(result->width)});
}

// As above, cat_x read first (its errors come before every other).
template <class Serve>
PyObject* cell_indices_array(const quorvel::TableModel& model, const ReadArray<float, 2>& x,
                             const std::optional<LabelsArg>& cat_x, const std::optional<CodesArgs>& cat_codes,
                             Serve&& serve) {
    auto labels = read_labels(cat_x, std::nullopt);
    if (!labels) return nullptr;
    return cell_indices_array(model, x, std::move(*labels), cat_codes, std::forward<Serve>(serve));
}

// n rows by a width of values, row-major, and the intercept they add to.
struct Contributions {
    double f0 = 0.0;
    std::vector<double> values;
};

// The effect values of the binned rows, against the stored bank.
quorvel::Result<Contributions> effect_values(const quorvel::TableModel& model, const quorvel::BinnedMatrix& m);

// The Shapley values of the binned rows, read from the bank exported under
// `em` (a bank built for the call is dropped on return).
quorvel::Result<Contributions> feature_values(const quorvel::TableModel& model, const quorvel::BinnedMatrix& m,
                                              const ExplainMeasure& em, float measure_floor);

// (f0, float64 (n_rows, width) values[, feature set of every effect]), the
// values handed over without a copy: with the sets the width is the model's
// effect count, else its raw feature count. nullptr with the error set.
PyObject* contributions_tuple(Contributions&& c, std::size_t n_rows, const quorvel::TableModel& model,
                              bool with_sets);

}  // namespace qpy

// The finishing transforms of a tables-only model: banding of its
// interaction tables under a fidelity budget, and monotone repair of the
// families of constrained features. Both return a new model and a report.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/banding/driver.hpp"
#include "core/data/bin.hpp"
#include "core/error.hpp"
#include "core/tables/table_model.hpp"

namespace qpy {

// The training rows of one bank's banding, besides their merged cells.
struct BandingTargets {
    std::span<const double> h, mass, target;
    double sigma = 0.0;
    double mse_cap = 0.0;
};

// `model`'s bank banded on the merged cells of the training rows (one list
// per raw feature, `TableModel::column_cells`).
quorvel::Result<std::pair<quorvel::TableBank, quorvel::BandingReport>> band_model_bank(
    const quorvel::TableModel& model, std::span<const std::vector<std::uint32_t>> cells,
    const BandingTargets& targets, const quorvel::BandingOptions& options);

// `_TableModel.band` and `_TableModel.enforce_monotone`.
PyObject* tm_band(PyObject* self, PyObject* args, PyObject* kwargs);
const char* band_doc();
PyObject* tm_enforce_monotone(PyObject* self, PyObject* args, PyObject* kwargs);
const char* enforce_monotone_doc();

}  // namespace qpy

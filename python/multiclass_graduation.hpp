// Graduation of a softmax tables-only model: smoothed dense tables of any
// class and the high-order diffusion of every class written into a copy,
// the class intercepts re-anchored, and the result kept only when the
// weighted training multinomial deviance rises by at most 1 percent.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/explain/high_order_smoothing.hpp"
#include "core/tables/multiclass_table_model.hpp"
#include "graduation.hpp"
#include "serve_bin.hpp"

namespace qpy {

// New values of one table of one class.
struct ClassGraduationUpdate {
    std::size_t cls = 0;
    GraduationUpdate update;
};

// The training rows the guard judges on, owned.
struct MulticlassGraduationData {
    std::vector<std::vector<float>> columns;
    std::optional<LabelColumns> cat_x;
    std::vector<std::uint32_t> labels;  // class index per row
    std::vector<float> weight;
};

struct MulticlassGraduationOutcome {
    quorvel::MultiClassTableModel model;
    bool adopted = true;  // false only when the guard refused
    std::vector<std::vector<quorvel::HighOrderSmoothingReport>> reports;  // per class
};

// Sum over rows of 2 w (log-sum-exp of the row's logits - its label's
// logit), in row order, not divided by the total weight. `logits[k][r]` is
// class k's logit at row r.
double multinomial_deviance(const std::vector<std::vector<double>>& logits, std::span<const std::uint32_t> labels,
                            std::span<const float> weights);

quorvel::Result<MulticlassGraduationOutcome> apply_multiclass_graduation(
    const quorvel::MultiClassTableModel& model, MulticlassGraduationData data,
    std::span<const ClassGraduationUpdate> updates, double alpha, std::uint64_t box_budget);

// `_MultiClassTableModel.graduation_tables` and `apply_graduation`.
PyObject* mctm_graduation_tables(PyObject* self, PyObject* args, PyObject* kwargs);
const char* mc_graduation_tables_doc();
PyObject* mctm_apply_graduation(PyObject* self, PyObject* args, PyObject* kwargs);
const char* mc_apply_graduation_doc();

}  // namespace qpy

// Single-output fit drivers of `_Booster`: the fit job that runs with the
// interpreter lock released on owned copies of every input, and the Python
// entry point `_Booster.fit` with its observed variant (the fit on one extra
// thread, the round events served on the calling thread).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "python/booster/booster.hpp"
#include "core/error.hpp"
#include "core/model/model.hpp"
#include "python/support/serve_bin.hpp"
#include "python/support/arrays.hpp"

namespace qpy {

// Everything a fit reads, owned; nothing in it refers to a Python object.
struct FitJob {
    std::vector<std::vector<float>> columns;  // one per column of x
    std::vector<float> y;
    std::optional<std::vector<float>> weight;
    std::optional<std::vector<float>> exposure;
    std::optional<std::vector<std::string>> feature_names;
    std::optional<std::vector<std::string>> class_labels;
    std::optional<std::vector<std::int8_t>> monotone;
    std::optional<LabelColumns> cat_x;
    std::optional<std::vector<bool>> es_holdout;  // true = validation row
    std::optional<std::vector<std::uint32_t>> bag_groups;
};

// The fit job: input checks, pool choice, then the driver. Consumes the
// booster copy (and with it any round callback in its configuration).
quorvel::Result<quorvel::Model> fit_owned(PyBooster booster, FitJob job);

// The driver: binning (numeric-only, or with native categorical encoders),
// the engine's fit, caller names and labels, validation. Runs on whatever
// pool is current.
quorvel::Result<quorvel::Model> fit_model_ambient_bagged(const PyBooster& booster, FitJob& job);

// Everything a multiclass fit reads, owned.
struct MultiClassFitJob {
    std::vector<std::vector<float>> columns;  // one per column of x
    std::vector<float> y;                     // class ids as floats
    std::size_t n_classes = 0;
    std::vector<std::string> class_labels;    // one per class
    std::optional<std::vector<float>> weight;
    std::optional<std::vector<std::string>> feature_names;
    std::optional<std::vector<std::int8_t>> monotone;
    std::optional<LabelColumns> cat_x;
    std::optional<std::vector<bool>> es_holdout;  // true = validation row
    std::optional<std::vector<std::uint32_t>> bag_groups;
};

// The design arrays of a multiclass call, copied (lock held) in argument
// order: x's columns (refused when neither x nor cat_x holds a feature), y,
// then weight. nullopt with the Python error set on the first refusal.
struct MultiClassDesign {
    std::vector<std::vector<float>> columns;
    std::vector<float> y;
    std::optional<std::vector<float>> weight;
};
std::optional<MultiClassDesign> multiclass_design(const ReadArray<float, 2>& x, const std::optional<LabelColumns>& cat_x,
                                                  const ReadArray<float, 1>& y,
                                                  const std::optional<ReadArray<float, 1>>& weight);

// The multiclass fit job: input checks, the holdout (carved by class when
// native categoricals meet a validation fraction), the pool (the booster's
// fit_pool_width, else n_jobs, else the current one), binning with the
// class-frequency channels, the engine's softmax fit, caller names,
// validation. Runs with the interpreter lock released.
quorvel::Result<quorvel::MultiClassModel> fit_multiclass_owned_bagged(PyBooster booster, MultiClassFitJob job);

// `_Booster.fit`.
PyObject* booster_fit(PyObject* self, PyObject* args, PyObject* kwargs);
const char* booster_fit_doc();

// `_Booster.fit_multiclass`.
PyObject* booster_fit_multiclass(PyObject* self, PyObject* args, PyObject* kwargs);
const char* booster_fit_multiclass_doc();

}  // namespace qpy

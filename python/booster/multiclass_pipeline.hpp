// `_Booster.fit_multiclass_pruned`: one call from a multiclass design to a
// deployed tables-only multiclass model. Bagged softmax fits, one keep-set
// shared by every class chosen by a single split, a fold vote or the ranked
// path, the deploy model pruned to it (with budgets and an optional
// rebalance), optional banding, and a JSON report; all of it in one pool
// with the interpreter lock released.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/booster/booster.hpp"
#include "core/error.hpp"
#include "core/tables/bank.hpp"
#include "core/tables/multiclass_table_model.hpp"
#include "python/support/prune_settings.hpp"
#include "python/support/serve_bin.hpp"

namespace qpy {

// The numeric keywords of the pipeline, as the method takes them; the prune
// and fold-selection ones start where those records start.
struct McPruneSettings {
    quorvel::PruneConfig prune = kLeastDeviancePrune;
    // The fold vote's; it never echoes fold fidelity, and its main-effects
    // switch is the prune's.
    quorvel::SelectionSettings selection = kEngineSelection;
    double path_fraction = 1.0;
    std::optional<double> band_tolerance;
    double band_deviance_cap = 0.001;
    double path_tolerance = 0.0;
    double path_min_share = 0.0;
    std::uint64_t n_folds = 5;
    std::uint64_t prune_guard_min_rows = 500;
    std::uint64_t box_budget = 0;
    std::uint64_t table_budget = 0;
    std::uint64_t k_folds = 0;
    std::uint64_t path_steps = 32;
    std::uint16_t sel_bags = 1;
    bool ranked_path = false;
    bool rebalance = false;
};

// Everything the pipeline reads, owned; nothing in it refers to a Python
// object.
struct McPruneJob {
    std::vector<std::vector<float>> columns;  // one per column of x
    std::vector<float> y;
    std::size_t n_classes = 0;
    std::vector<std::string> class_labels;
    std::vector<std::uint64_t> sel_rows;
    std::optional<std::vector<float>> weight;
    std::optional<std::vector<std::string>> feature_names;
    std::optional<std::vector<std::int8_t>> monotone;
    std::optional<LabelColumns> cat_x;
    std::optional<std::vector<bool>> es_holdout;         // over the rows outside sel_rows
    std::optional<std::vector<bool>> deploy_es_holdout;  // over every row
    std::optional<std::vector<std::int64_t>> fold_of;
    std::optional<std::vector<bool>> fold_es_holdout;
    std::optional<std::uint32_t> fold_es_patience;
    std::optional<std::vector<std::uint32_t>> bag_groups;
    quorvel::RefMeasure measure;
    McPruneSettings settings;
};

using McPruneResult = std::pair<quorvel::MultiClassTableModel, std::string>;

// The entry checks, then the whole pipeline in the booster's pool (or on
// this thread's ambient pool). Consumes the booster copy.
quorvel::Result<McPruneResult> fit_multiclass_pruned_owned(PyBooster booster, McPruneJob job);

PyObject* booster_fit_multiclass_pruned(PyObject* self, PyObject* args, PyObject* kwargs);
const char* booster_fit_multiclass_pruned_doc();

}  // namespace qpy

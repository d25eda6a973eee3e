// The class banks of a softmax tree model: every class model explained into
// its own purified bank under one measure, the supports they realize with
// their summed variances, and the assembly of per-class banks into a
// validated tables-only multiclass model.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "../data/bin.hpp"
#include "../error.hpp"
#include "../model/model.hpp"
#include "../tables/bank.hpp"
#include "../tables/feature_set.hpp"
#include "../tables/multiclass_table_model.hpp"

namespace quorvel {

// Refuses a label that names no class, where labels enter from the caller.
Status check_class_labels(std::span<const std::uint32_t> labels, std::size_t n_classes, std::string_view context);

// Under ExposureMarginals the weights are the explain mass; otherwise none.
std::optional<std::vector<float>> class_row_mass(RefMeasure measure, std::span<const float> weights);

// Every class model explained in parallel (gates off, the engine's table
// budget), in class order; the lowest failing class's error wins.
Result<std::vector<TableBank>> explain_class_banks(const MultiClassModel& model, const BinnedMatrix& design,
                                                   RefMeasure measure, std::optional<std::span<const float>> mass);

// One entry per distinct support of any class bank, ascending, holding the
// variance of every effect with that support summed over the classes.
std::vector<std::pair<FeatureSet, double>> summed_support_variances(std::span<const TableBank> banks);

// The distinct supports the class banks of a tables-only model hold,
// ascending: what a multiclass model deploys.
std::vector<FeatureSet> deployed_supports(const MultiClassTableModel& model);

// The distinct supports realized by the classes with their summed variance.
Result<std::vector<std::pair<FeatureSet, double>>> multiclass_realized_supports(
    const MultiClassModel& model, const BinnedMatrix& design, RefMeasure measure,
    std::optional<std::span<const float>> weights);

// One table model per class from its class model and bank; class labels
// copied; the largest class schema version. Validated.
Result<MultiClassTableModel> assemble_multiclass_tables(const MultiClassModel& model, std::vector<TableBank> banks);

// Every class bank deployed whole: nothing removed, no intercept re-anchored.
Result<MultiClassTableModel> multiclass_full_tables(const MultiClassModel& model, const BinnedMatrix& design,
                                                    std::span<const float> weights, RefMeasure measure);

}  // namespace quorvel

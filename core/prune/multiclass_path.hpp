// The held-out prune path of a softmax tree model: every class explained
// into its own bank, one keep-set shared by all classes chosen by a greedy
// backward walk that removes a support from every class that has it and
// scores each removal by the held-out softmax deviance of the whole model.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "../data/bin.hpp"
#include "../error.hpp"
#include "../model/model.hpp"
#include "../tables/bank.hpp"
#include "../tables/multiclass_table_model.hpp"
#include "records.hpp"

namespace quorvel {

struct MulticlassPruneResult {
    MultiClassTableModel model;
    PruneReport report;
};

// `selection` lists held-out design rows (repeats allowed); position i goes
// to fold i mod min(n_folds, |selection|) (one fold when n_folds is 0).
Result<MulticlassPruneResult> prune_multiclass_to_tables(const MultiClassModel& model, const BinnedMatrix& design,
                                                         std::span<const std::uint32_t> labels,
                                                         std::span<const float> weights, RefMeasure measure,
                                                         std::span<const std::uint64_t> selection,
                                                         std::uint64_t n_folds, const PruneConfig& config);

}  // namespace quorvel

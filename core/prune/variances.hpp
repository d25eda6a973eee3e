// Variances of table banks summed by support, for ranking and budgeting
// effects by the share of the model's variance they carry.
#pragma once

#include <map>
#include <optional>
#include <span>

#include "../data/bin.hpp"
#include "../error.hpp"
#include "../model/model.hpp"
#include "../tables/bank.hpp"
#include "../tables/feature_set.hpp"

namespace quorvel {

using SupportValues = std::map<FeatureSet, double>;

// Factored effects only, banks in list order, effects in stored order.
SupportValues box_variances(std::span<const TableBank* const> banks);
// Every effect: per bank its dense tables, then its factored effects.
SupportValues table_variances(std::span<const TableBank* const> banks);
// The variance of every table of the model's full explained bank.
Result<SupportValues> full_bank_table_variances(const Model& model, const BinnedMatrix& matrix,
                                                std::span<const float> weight,
                                                std::optional<std::span<const float>> offset, RefMeasure ref_measure);

}  // namespace quorvel

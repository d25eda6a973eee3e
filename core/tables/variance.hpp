// Variance of a table under a product reference measure, and the in-place
// addition of a delta bank into a bank.
#pragma once

#include <cstddef>

#include "../error.hpp"
#include "bank.hpp"
#include "feature_set.hpp"
#include "tensor.hpp"
#include "weights.hpp"

namespace quorvel {

Result<double> table_variance(const FeatureSet& u, const Tensor& values, const WeightCache& cache);
// u without its member at position k (u itself when k is past the end).
FeatureSet support_without(const FeatureSet& u, std::size_t k);
// Adds delta's intercept and tables into target (tables matched by support;
// matched tables must have identical axes).
Status add_bank_assign(TableBank& target, const TableBank& delta);

}  // namespace quorvel

// The measure-weighted invariant checks of a purified bank: every table
// slice has weighted mean zero and every factored box centres to nothing
// (purity), the weighted mean of the ensemble is the bank's intercept (mass
// conservation), and the ensemble's variance is the sum of the effects'
// variances (variance sum).
#pragma once

#include <span>
#include <vector>

#include "../error.hpp"
#include "../model/model.hpp"
#include "../tables/bank.hpp"
#include "../tables/weights.hpp"

namespace quorvel {

Status check_purity(const Model& model, const TableBank& bank, const WeightCache& cache);
Status check_mass_conservation(const Model& model, std::span<const std::vector<double>> axis_weights, double target);
Status check_variance_sum(const Model& model, const TableBank& bank, const WeightCache& cache);

}  // namespace quorvel

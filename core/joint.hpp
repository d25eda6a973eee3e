// Joint re-projection: an equivalent bank whose main effects and pair tables
// are centred under the empirical joint cell measure of each pair instead of
// the product measure the bank was purified under. Every row's sum is kept;
// only the split between intercept, main effects and pairs (and the
// variances) changes. Used for exports under the joint measure.
#pragma once

#include <span>
#include <vector>

#include "error.hpp"
#include "tables/bank.hpp"

namespace quorvel {

struct JointOptions {
    double ridge = 0.001;  // per main-effect coefficient, scaled by its cell's marginal mass
    double floor = 1e-6;   // weight of the marginals' product mixed into each pair's joint measure
};

// A new bank under the Joint measure (its joint variance not yet measured).
// Banded tables are refused.
Result<TableBank> rejoint(const TableBank& bank, const JointOptions& options);

// Solves A x = b by Gaussian elimination with partial pivoting; a singular
// or non-finite system is an error naming `table`. Overwrites its inputs.
Result<std::vector<double>> solve_gaussian_elimination(std::vector<std::vector<double>>& a, std::vector<double>& b,
                                                       const FeatureSet& table);

}  // namespace quorvel

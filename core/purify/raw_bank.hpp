// What purification starts from: per support, an unpurified table over the
// merged cells (the trees' leaf sums, shed box marginals, folded corrections)
// and the intercept so far.
#pragma once

#include <map>
#include <vector>

#include "../tables/bank.hpp"
#include "../tables/feature_set.hpp"
#include "../tables/tensor.hpp"

namespace quorvel {

struct RawTable {
    FeatureSet u;
    std::vector<AxisId> axes;  // one per id of u
    Tensor values;             // alpha-weighted leaf sums per cell
};

struct RawBank {
    double f0 = 0.0;
    std::map<FeatureSet, RawTable> tables;  // keyed by the table's own u
};

}  // namespace quorvel

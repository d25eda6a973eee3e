// Preparation of the cell rebalance of a keep-set: the axis supports the
// ridge cell correction is fitted on, the design of the fit rows as the fit
// saw it, the hashed holdout slice the correction is checked on, and the
// report of what the rebalance did.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../data/bin.hpp"
#include "../error.hpp"
#include "../model/model.hpp"
#include "../tables/feature_set.hpp"
#include "../util/hashed_slice.hpp"

namespace quorvel {

struct RebalanceReport {
    bool adopted = false;
    double step = 0.0;
    std::uint64_t supports = 0;
    std::vector<FeatureSet> excluded;
    std::uint64_t holdout_rows = 0;
    std::optional<double> holdout_deviance_before;
    std::optional<double> holdout_deviance_after;
};

struct RebalanceSupports {
    std::vector<std::vector<std::uint32_t>> axes;  // per kept support of order <= 2, its model axes ascending
    std::vector<FeatureSet> excluded;              // kept supports of order 1-2 without single axes
};

RebalanceSupports rebalance_supports(std::span<const AxisProvenance> provenance, std::span<const FeatureSet> keep);

// The training rows' design with the fit's own categorical bins, or absent
// when the given matrix already serves.
Result<std::optional<BinnedMatrix>> fit_rows_matrix(const Model& model, const BinnedMatrix& matrix);

// Row i is in the holdout slice when its index is in the fixed hashed slice.
inline bool in_holdout_slice(std::uint64_t i) noexcept { return in_hashed_slice(i); }

struct HoldoutSlice {
    std::vector<std::uint64_t> fit;
    std::vector<std::uint64_t> holdout;
};
HoldoutSlice holdout_slice(std::uint64_t n_rows);

}  // namespace quorvel

// The table-budget split penalty and the realized extent of a fit.
//
// A tree that interacts raw features whose rating table would exceed the
// cell budget has its candidates' ranking scores shrunk; the cell count of a
// raw feature is the number of thresholds the fit's trees have realized on it
// (plus 2), or its grid's bin count when no extent is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../data/bin.hpp"
#include "../error.hpp"
#include "../model/tree.hpp"
#include "split.hpp"

namespace quorvel {

// Per raw feature, the set of split thresholds the fit's kept trees used.
struct RealizedExtent {
    std::vector<ThresholdSet> sets;  // index = raw FeatureId

    // An extent with `n` empty sets; the boosting loop passes the matrix's axis count.
    static Result<RealizedExtent> try_new(std::size_t n);
    // Records every split of a kept tree under its axis' raw feature.
    Status record_tree(std::span<const Split> splits, std::span<const AxisProvenance> provenance);

    bool operator==(const RealizedExtent&) const = default;
};

struct TableBudgetPenalty {
    double beta = 0.0;
    std::uint64_t cells = 0;
    double shrink = 1.0;  // order shrink; values below 1 or not finite act as 1

    // (existing-threshold, new-threshold) ranking multipliers of candidate axis x.
    Result<MultiplierPair> multiplier_pair(std::uint32_t x, std::span<const std::uint32_t> split_axes,
                                           std::span<const AxisProvenance> provenance,
                                           std::span<const BorderGrid> grids, const RealizedExtent* extent,
                                           std::uint8_t max_depth) const;
};

}  // namespace quorvel

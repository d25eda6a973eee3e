// Centring of factored boxes and the shedding of what centring removes.
//
// A box is centred axis by axis under the reference weights; the marginal a
// step captures along one axis depends only on the other axes (same masks)
// and moves one order down: into the raw pair table for an order-3 box, or
// as a deposit (a box of the lower-order support) for a higher order, shed
// again when that support's pass comes. Centred box plus marginals equals
// the box before centring, so the bank's value at every cell is unchanged.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "../error.hpp"
#include "../tables/bank.hpp"
#include "../tables/feature_set.hpp"
#include "../tables/merged_grids.hpp"
#include "../tables/tensor.hpp"
#include "raw_bank.hpp"

namespace quorvel {

// Boxes that shedding leaves for lower-order factored supports, waiting for
// their pass. Iterates in FeatureSet order.
using DepositMap = std::map<FeatureSet, std::vector<FactoredBox>>;

// Per axis, the weight of the box's low cells (lo) and of its high cells
// (hi), over the shorter of mask and weight list.
Result<std::pair<std::vector<double>, std::vector<double>>> side_weights(std::span<const std::vector<bool>> masks,
                                                                         std::span<const std::vector<double>> weights);

// Centres the 2^k coefficients in place along every axis in turn and returns
// the k captured marginals (each 2^(k-1) coefficients over the other axes,
// ascending), each taken from the box as the earlier axes left it.
Result<std::vector<std::vector<double>>> center_box_capturing(std::span<double> p, std::span<const double> lo,
                                                              std::span<const double> hi);

// Adds a 2x2 captured marginal m into a rank-2 table: cell (i, j) receives
// m[x + 2y], x = mask_a[i], y = mask_b[j].
Status add_marginal_pair(std::span<const double> m, const std::vector<bool>& mask_a, const std::vector<bool>& mask_b,
                         Tensor& table);

// A support's boxes merged (when `merge` is set) and centred, each with the
// marginals it sheds: the half of a shed that touches no shared table, so
// the supports of one order can be centred side by side. A failure is kept
// with the boxes centred before it, which shed_centred sheds first: the
// error then comes where a shed box by box meets it.
struct CentredBoxes {
    FeatureSet u;
    std::vector<std::vector<double>> per_axis_w;
    std::vector<AxisId> axes;
    std::vector<FactoredBox> boxes;
    std::vector<std::vector<std::vector<double>>> marginals;  // per centred box
    std::optional<QmError> failure;  // met at box marginals.size()
};
CentredBoxes centre_boxes(const FeatureSet& u, std::vector<std::vector<double>> per_axis_w, std::vector<AxisId> axes,
                          std::vector<FactoredBox> boxes, bool merge);
// Sheds the centred boxes' marginals in box order into the raw pair tables
// (order 3) or the deposit map (order 4 and up) and returns the effect of u
// (variance left at 0.0).
Result<FactoredEffect> shed_centred(CentredBoxes centred, const MergedGrids& grids,
                                    std::map<FeatureSet, RawTable>& raw, DepositMap& deposits);

// centre_boxes then shed_centred.
Result<FactoredEffect> shed_boxes_into_raw(const FeatureSet& u, std::vector<std::vector<double>> per_axis_w,
                                           std::vector<AxisId> axes, std::vector<FactoredBox> boxes, bool merge,
                                           const MergedGrids& grids, std::map<FeatureSet, RawTable>& raw,
                                           DepositMap& deposits);

}  // namespace quorvel

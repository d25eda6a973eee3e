// Raw accumulation: every tree written, cell by cell, into an unpurified
// table over its support, following the allocation plan; plus the leaf rule
// for a cell tuple and the support (row mass per cell) of purified tables.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "../data/bin.hpp"
#include "../error.hpp"
#include "../model/model.hpp"
#include "../purify/raw_bank.hpp"
#include "../tables/bank.hpp"
#include "../tables/feature_set.hpp"
#include "../tables/merged_grids.hpp"
#include "../tables/tensor.hpp"
#include "plan.hpp"

namespace quorvel {

using FactoredSupports = std::set<FeatureSet>;

struct Accumulation {
    RawBank bank;
    FactoredSupports factored;
};

// The merged cell count of every raw id of u, in order.
Result<std::vector<std::uint64_t>> support_shape(const MergedGrids& grids, const FeatureSet& u);

Result<Accumulation> accumulate_with_plan(const Model& model, const MergedGrids& grids, const TableBudget& budget,
                                          std::span<const FeatureSet> tree_supports, const AllocationPlan& plan);

// Leaf of a tree at one cell tuple (one merged cell per raw id of `support`).
Result<std::size_t> leaf_index_for_tuple(std::span<const AxisProvenance> provenance, std::span<const Split> splits,
                                         const MergedGrids& grids, const FeatureSet& support,
                                         std::span<const std::uint32_t> cells);

// Replaces every table's support with the row mass per cell of `matrix`
// (row count when no mass is given). Sparse tables keep a sparse support.
Status fill_support(std::span<EffectTable> tables, const MergedGrids& grids, const BinnedMatrix& matrix,
                    std::optional<std::span<const float>> mass);

}  // namespace quorvel

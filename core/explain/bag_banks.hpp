// Per-bag read-outs of an outer-bag soup while it lives in memory: the model
// of one bag rebuilt from the soup's run-time bag parts and purified into a
// bank on the soup's merged grids, every bag's bank cut to a keep-set, every
// bag's score on chosen rows, and the per-row spread of those scores.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../data/bin.hpp"
#include "../error.hpp"
#include "../model/model.hpp"
#include "../tables/bank.hpp"
#include "../tables/feature_set.hpp"
#include "../tables/merged_grids.hpp"

namespace quorvel {

// The model of bag b: its own intercept and trees, each tree weight scaled
// back by the bag count; the soup's correction only when asked for.
Result<Model> bag_model(const Model& soup, std::uint32_t b, bool with_correction);

Result<TableBank> bag_bank(const Model& soup, const BinnedMatrix& design, RefMeasure measure,
                           std::optional<std::span<const float>> mass, const MergedGrids& grids, std::uint32_t b,
                           bool with_correction);

Result<std::vector<TableBank>> bag_banks_for_keepset(const Model& soup, const BinnedMatrix& design, RefMeasure measure,
                                                     std::optional<std::span<const float>> mass,
                                                     std::span<const FeatureSet> keep);

// Entry b holds bag b's score at every listed row, in list order.
Result<std::vector<std::vector<double>>> bag_raw_scores_for_rows(const Model& soup, const BinnedMatrix& design,
                                                                 RefMeasure measure,
                                                                 std::optional<std::span<const float>> mass,
                                                                 std::optional<std::span<const FeatureSet>> keep,
                                                                 std::span<const std::uint32_t> rows);

// Sample variance (B - 1 denominator) of the bag scores at every listed row.
Result<std::vector<double>> bag_score_variance_for_rows(const Model& soup, const BinnedMatrix& design,
                                                        RefMeasure measure,
                                                        std::optional<std::span<const float>> mass,
                                                        std::optional<std::span<const FeatureSet>> keep,
                                                        std::span<const std::uint32_t> rows);

}  // namespace quorvel

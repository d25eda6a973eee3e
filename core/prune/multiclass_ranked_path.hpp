// The ranked admission path of a multiclass soup: the supports its class
// banks realize, ranked by summed variance, become an admission sequence
// that admits an interaction only after all of its faces; geometrically
// growing prefixes of it are scored by out-of-bag softmax deviance and the
// chosen prefix is the keep-set.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "../data/bin.hpp"
#include "../error.hpp"
#include "../model/model.hpp"
#include "../serialize/json.hpp"
#include "../tables/bank.hpp"
#include "../tables/feature_set.hpp"

namespace quorvel {

struct RankedPathReport {
    std::vector<std::uint32_t> sizes;  // sequence entries per scored prefix (base group not counted)
    std::vector<double> oob_deviance;  // per scored prefix
    std::uint32_t best = 0;            // index of the chosen prefix
    std::uint64_t oob_rows = 0;        // rows some bag left out
};

// Keys sorted: "best", "oob_deviance", "oob_rows", "sizes"; non-finite
// deviances as null.
JsonValue ranked_path_report_value(const RankedPathReport& r);

// Out-of-bag means of the rows some bag left out.
struct OobArms {
    std::vector<std::uint32_t> rows;                            // ascending
    std::vector<double> bag_counts;                             // per row
    std::vector<std::vector<double>> mean_intercept;            // per class, per row
    std::vector<std::vector<std::vector<double>>> group_means;  // per group, per class, per row
};

struct RankedSequence {
    std::vector<FeatureSet> base;      // kept from the start
    std::vector<FeatureSet> sequence;  // admission order
    std::vector<std::size_t> sizes;    // prefix lengths into `sequence`, ascending from 0
};

RankedSequence ranked_path_sequence(std::span<const std::pair<FeatureSet, double>> ranked, std::uint64_t steps,
                                    bool prune_main_effects);

struct RankedPathSettings {
    std::uint64_t steps = 32;
    double fraction = 1.0;
    double tolerance = 0.0;
    std::uint64_t min_oob_rows = 500;
    bool prune_main_effects = false;
};

struct RankedPathResult {
    std::vector<FeatureSet> keep;
    RankedPathReport report;
};

// Absent when the soup lacks its run-time bag parts or too few rows were
// ever left out of bag.
Result<std::optional<RankedPathResult>> multiclass_ranked_path(
    const MultiClassModel& model, const BinnedMatrix& design, std::span<const std::uint32_t> labels,
    std::span<const float> weights, RefMeasure measure, std::span<const std::pair<FeatureSet, double>> ranked,
    const RankedPathSettings& settings);

// Index of the chosen prefix among the scored deviances.
std::size_t choose_ranked_prefix(std::span<const double> deviance, double fraction, double tolerance);

}  // namespace quorvel

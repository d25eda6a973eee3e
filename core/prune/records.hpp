// Settings of the held-out prune path, the records of its removal path and
// the report it hands back, with the penalised objective of a path point.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "../tables/feature_set.hpp"

namespace quorvel {

struct PruneConfig {
    double se_rule = 1.0;
    double lambda_boxes = 0.0;
    double lambda_tables = 0.0;
    std::uint8_t table_min_arity = 3;
    bool prune_main_effects = false;

    // Penalised objective of a point (a NaN, infinite or non-positive lambda
    // adds nothing).
    double objective(const struct PrunePoint& p) const;
};

using ArityCounts = std::array<std::uint32_t, 8>;

struct PrunePoint {
    std::uint32_t n_tables = 0;
    std::uint32_t n_boxes = 0;
    ArityCounts n_tables_by_arity{};
    std::optional<FeatureSet> dropped;
    double mean_deviance = 0.0;
    double se = 0.0;
};

struct PruneTableScore {
    FeatureSet u;
    std::uint8_t order = 0;
    double mean_gain = 0.0;
    double se_gain = 0.0;
    double variance = 0.0;
    bool sticky = false;
    bool selected = true;
};

struct PruneReport {
    std::vector<FeatureSet> kept;
    std::vector<FeatureSet> dropped;
    std::uint8_t effective_order = 0;
    std::vector<PrunePoint> path;
    std::vector<PruneTableScore> table_scores;
    double delta_vs_full = 0.0;
};

// Saturating counter steps shared by the path and the budgets.
inline std::uint32_t sat_add_u32(std::uint32_t a, std::uint64_t b) noexcept {
    const std::uint64_t s = static_cast<std::uint64_t>(a) + b;
    return s > 0xFFFF'FFFFull ? 0xFFFF'FFFFu : static_cast<std::uint32_t>(s);
}
inline std::uint32_t sat_sub_u32(std::uint32_t a, std::uint64_t b) noexcept {
    return b >= a ? 0u : static_cast<std::uint32_t>(a - b);
}

// Writes "[prune] {label}: {ms:.2} ms" to standard error when QUORVEL_PROFILE
// is present (looked up afresh).
void prof_ms(std::chrono::steady_clock::time_point start, std::string_view label);

}  // namespace quorvel

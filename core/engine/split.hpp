// Split scoring of one level of an oblivious tree: every leaf of the level
// takes the same (axis, threshold, missing direction), so a candidate is
// judged by one gain summed over all current leaves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "../error.hpp"
#include "../model/config.hpp"
#include "../model/tree.hpp"
#include "hist.hpp"
#include "leaf.hpp"

namespace quorvel {

struct ScoredCandidate {
    double score = 0.0;  // max(gain, 0) * multiplier + noise: the ranking value
    double gain = 0.0;   // raw gain
    std::uint32_t axis = 0;
    std::uint8_t bin_le = 0;
    bool missing_left = false;
    bool operator==(const ScoredCandidate&) const = default;
};

// The round's settings the scorer reads (taken from the growth settings).
struct SplitRules {
    LeafStep leaf;
    double min_split_gain = 0.0;
    double random_strength = 0.0;
    std::uint64_t seed = 0;
    std::uint32_t round = 0;
    CredibilityFloor credibility;  // its path smoothing is not the scorer's
    std::uint8_t max_depth = 3;
};

// Ranking multipliers of one candidate axis under the table-budget penalty.
struct MultiplierPair {
    double existing = 1.0;  // threshold already realized for the axis' raw feature
    double fresh = 1.0;     // threshold not yet realized
    bool operator==(const MultiplierPair&) const = default;
};

// A set of byte thresholds as 256 bits.
struct ThresholdSet {
    std::array<std::uint64_t, 4> words{};
    void insert(std::uint8_t t) { words[t >> 6] |= std::uint64_t{1} << (t & 63); }
    bool contains(std::uint8_t t) const { return (words[t >> 6] >> (t & 63)) & 1; }
    std::size_t size() const {
        std::size_t n = 0;
        for (auto w : words) n += static_cast<std::size_t>(__builtin_popcountll(w));
        return n;
    }
    bool operator==(const ThresholdSet&) const = default;
};

// The monotone context of a scoring call (present only when constraints exist).
struct MonotoneContext {
    std::span<const Split> splits;              // the tree's splits so far
    std::span<const std::uint8_t> level_bytes;  // their constraint bytes
    std::span<const std::uint8_t> axis_bytes;   // constraint byte per candidate position
};

struct LevelScoreInputs {
    const Hist& hist;
    std::span<const std::uint32_t> axes;
    std::span<const std::size_t> n_data_bins;  // present bins per candidate position
    std::size_t level = 0;
    std::optional<double> hurdle;
    std::optional<std::span<const MultiplierPair>> multipliers;
    std::optional<std::span<const ThresholdSet>> realized;
    std::optional<MonotoneContext> monotone;
};

// Seeded split noise; the amplitude decays with the round.
struct SplitNoise {
    std::uint64_t seed = 0;
    std::uint64_t level = 0;
    double strength = 0.0;
    std::uint32_t round = 0;

    double adjustment(std::uint32_t axis, std::uint8_t bin_le, bool missing_left) const;
};

// Leaf score of a gradient and hessian sum under L2, L1 and the step cap.
double leaf_score(double g, double h, double lambda, double l1_leaf, std::optional<double> cap);

// Whether candidate leaf values (2^depth) respect the constrained levels.
Result<bool> candidate_monotone_ok(std::span<const double> values, std::size_t depth,
                                   std::span<const std::uint8_t> level_bytes, std::span<const bool> reachable);

// The best candidate of the level, or nothing when none is acceptable.
Result<std::optional<ScoredCandidate>> best_level_split_scored(const LevelScoreInputs& in, const SplitRules& rules);

}  // namespace quorvel

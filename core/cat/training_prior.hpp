// The prior index of the leakage-guarded training encodings: the current
// moment of every level of one channel, answering after any single-level
// change, in time logarithmic in the number of levels, what the prior (the
// weighted mean over all levels with positive weight) is and, under
// Smooth::Auto, which shrinkage strength the current data support.
//
// It is a treap over the linked levels (those with positive weight), keyed by
// (level mean in IEEE total order, level code), heap-ordered by per-level
// priorities derived from the level code; every node carries the summary of
// its subtree. Keys and priorities are all distinct, so the tree's shape, and
// with it every floating-point result, depends only on the set of linked
// levels and their moments, never on the order of updates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "../error.hpp"
#include "encoder.hpp"

namespace quorvel {

// SplitMix64 finaliser, shared by the row and level hashing of the training
// encodings.
constexpr std::uint64_t mix64(std::uint64_t x) noexcept {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

// Running weight, weighted mean and weighted sum of squared deviations of one
// level over a set of rows. Rows are only ever added or moments combined:
// never subtracted, which would lose precision.
struct TrainingMoment {
    double weight = 0.0;
    double mean = 0.0;
    double m2 = 0.0;

    // Adds a row of value y and weight w > 0 (callers never add w <= 0).
    void add(double y, double w) noexcept {
        const double total = weight + w;
        if (!(total > 0.0)) {
            *this = {};
            return;
        }
        const double d = y - mean;
        const double prev = weight;
        mean = mean + d * w / total;
        m2 = m2 + prev * (d * d) * w / total;
        weight = total;
    }
    static TrainingMoment combine(const TrainingMoment& a, const TrainingMoment& b) noexcept {
        const double total = a.weight + b.weight;
        if (!(total > 0.0)) return {};
        const double d = b.mean - a.mean;
        return {total, a.mean + d * b.weight / total, a.m2 + b.m2 + a.weight * (d * d) * b.weight / total};
    }
    bool operator==(const TrainingMoment&) const = default;
};

struct TrainingPriorIndex {
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    // Summary of a set of levels.
    struct Summary {
        double weight = 0.0;      // total level weight
        double mean = 0.0;        // weighted mean of the level means
        double between_m2 = 0.0;  // weighted squared deviations of the level means from `mean`
        double within_m2 = 0.0;   // sum of the levels' own m2
        std::uint64_t count = 0;  // number of levels
        double min_mean = 0.0;
        double max_mean = 0.0;
        double min_weight = 0.0;
        double max_weight = 0.0;

        static Summary of(const TrainingMoment& m) noexcept;
        static Summary merge(const Summary& a, const Summary& b) noexcept;
        bool operator==(const Summary&) const = default;
    };

    struct Node {
        std::size_t left = kNone;
        std::size_t right = kNone;
        TrainingMoment moment;
        Summary summary;
        std::uint64_t priority = 0;
    };

    std::size_t root = kNone;
    std::vector<Node> nodes;  // node i belongs to level code i

    // Every level unlinked. Fails for more than 2^32 levels.
    static Result<TrainingPriorIndex> create(std::size_t n_levels);

    // Replaces the moment of `level` and relinks it.
    Status set(std::size_t level, const TrainingMoment& moment);

    // (prior p, Fixed strength m'). With no linked level: (0, Fixed 0).
    // Under Fixed (`auto_smooth` false) m' is `m`.
    Result<std::pair<float, Smooth>> prior(bool auto_smooth, float m) const;

    // Summary of the levels of a subtree with w > 0 and w*(mean - p)^2 > x.
    Summary credible(std::size_t subtree, double p, double x) const noexcept;

private:
    bool key_less(std::size_t a, std::size_t b) const noexcept;
    void refresh(std::size_t i) noexcept;
    std::pair<std::size_t, std::size_t> split(std::size_t subtree, std::size_t target) noexcept;
    std::size_t merge(std::size_t a, std::size_t b) noexcept;
    std::size_t remove(std::size_t subtree, std::size_t target) noexcept;
    bool update_in_place(std::size_t level, const TrainingMoment& moment) noexcept;
};

}  // namespace quorvel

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
#include "../util/rng.hpp"
#include "encoder.hpp"

namespace quorvel {

// Salt of the row and level hashes of the training encodings (fold
// assignment, ordered-permutation visits, level priorities).
inline constexpr std::uint64_t kCatHashSalt = 0xbcb9652190787c9dULL;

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

        static Summary of(const TrainingMoment& m) noexcept {
            if (!(m.weight > 0.0)) return {};
            return {m.weight, m.mean, 0.0, m.m2, 1, m.mean, m.mean, m.weight, m.weight};
        }
        // Inline: it is the inner step of every summary refresh.
        [[gnu::always_inline]] static Summary merge(const Summary& a, const Summary& b) noexcept {
            if (a.count == 0) return b;
            if (b.count == 0) return a;
            Summary s;
            const double total = a.weight + b.weight;
            if (total > 0.0) {
                const double d = b.mean - a.mean;
                s.weight = total;
                s.mean = a.mean + d * b.weight / total;
                s.between_m2 = a.between_m2 + b.between_m2 + a.weight * (d * d) * b.weight / total;
            }
            s.within_m2 = a.within_m2 + b.within_m2;
            s.count = a.count + b.count;
            // A NaN in b leaves a's bound.
            s.min_mean = b.min_mean < a.min_mean ? b.min_mean : a.min_mean;
            s.max_mean = b.max_mean > a.max_mean ? b.max_mean : a.max_mean;
            s.min_weight = b.min_weight < a.min_weight ? b.min_weight : a.min_weight;
            s.max_weight = b.max_weight > a.max_weight ? b.max_weight : a.max_weight;
            return s;
        }
        bool operator==(const Summary&) const = default;
    };

    // Laid out so that what a descent reads (links, priority, key) shares the
    // first cache line of an aligned node.
    struct alignas(64) Node {
        std::size_t left = kNone;
        std::size_t right = kNone;
        std::uint64_t priority = 0;
        // Bookkeeping: the summary awaits recomputation (`flush`); the trial
        // in which the node was last saved for `rollback`.
        bool stale = false;
        std::uint32_t stamp = 0;
        TrainingMoment moment;
        Summary summary;
    };

    std::size_t root = kNone;
    std::vector<Node> nodes;  // node i belongs to level code i

    // Every level unlinked. Fails for more than 2^32 levels.
    static Result<TrainingPriorIndex> create(std::size_t n_levels);

    // Replaces the moment of `level` and relinks it. Summaries are brought up
    // to date lazily, by the next `prior` or `flush`.
    Status set(std::size_t level, const TrainingMoment& moment);

    // (prior p, Fixed strength m'). With no linked level: (0, Fixed 0).
    // Under Fixed (`auto_smooth` false) m' is `m`.
    Result<std::pair<float, Smooth>> prior(bool auto_smooth, float m);

    // Recomputes every stale summary, children before parents.
    void flush() noexcept;

    // Summary of the linked levels with w*(mean - p)^2 > x, folded along the
    // tree (whole subtrees where the bounds allow).
    Summary credible(double p, double x) noexcept;

    // Trial updates: every change after `begin_trial` is undone by
    // `rollback`, restoring the exact previous state without recomputation.
    // `rollback` returns false (and undoes nothing) when the trial touched
    // more nodes than the journal holds; the index is then valid in its
    // current state and the caller undoes its change with `set`.
    Status begin_trial();
    bool rollback() noexcept;

private:
    // Credible summary of a subtree at (p, x), reusable at any (p', x') whose
    // drift cannot move a level of the subtree across the threshold: no level
    // is nearer to it than `slack`.
    struct CredibleCache {
        double p = 0.0;
        double x = 0.0;
        double slack = 0.0;
        Summary result;
        bool valid = false;
    };
    struct Saved {
        Node node;
        std::size_t index;
    };
    std::vector<CredibleCache> cache_;  // per node
    std::vector<Saved> journal_;
    std::vector<std::pair<std::size_t, CredibleCache>> cache_journal_;  // valid caches of saved nodes
    std::size_t journal_root_ = kNone;
    std::uint32_t epoch_ = 0;
    bool journaling_ = false;
    bool journal_overflow_ = false;

    [[gnu::always_inline]] Node& node_mut(std::size_t i) noexcept {
        Node& n = nodes[i];
        if (journaling_ && n.stamp != epoch_) save(i);
        cache_[i].valid = false;
        return n;
    }
    void save(std::size_t i) noexcept;
    bool key_less(std::size_t a, std::size_t b) const noexcept;
    void refresh(Node& n) noexcept;
    void ensure(std::size_t i) noexcept;
    std::pair<Summary, double> credible_in(std::size_t subtree, double p, double x) noexcept;
    std::pair<std::size_t, std::size_t> split(std::size_t subtree, std::size_t target) noexcept;
    std::size_t merge(std::size_t a, std::size_t b) noexcept;
    std::size_t remove(std::size_t subtree, std::size_t target) noexcept;
    void insert(std::size_t level) noexcept;
};

}  // namespace quorvel

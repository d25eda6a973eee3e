// The backward prune walk, written once for K outputs: a single-output bank
// is one output with one column per effect; a softmax model has one output
// per class and one column per class entry, and removing a support removes
// it from every class that has it.
//
// Each step evaluates the candidates (active supports without an active
// strict superset; main effects only when they may be pruned) by the
// held-out deviance of the model without them, and removes the best: every
// candidate in banks under kLazyWalkEffects supports, else candidates in
// blocks of kLazyWalkBlock in the order of their last known deviance until
// the next one's is above the best found. When the deviance is a sum of
// row terms of one output, one task takes the terms of a group of candidates
// over one fixed row chunk and the chunk sums are added in chunk order, as
// the objective's own deviance adds them; otherwise one candidate on one
// fold is one task. Per-fold values are reduced in fold order, so the walk
// does not depend on the thread count. For the Poisson deviance a step
// under kLazyWalkEffects evaluates candidates in the order of the lower
// bounds of walk_bounds.hpp and stops once every bound left lies above the
// best deviance found: the candidates it leaves out could not have won, so
// the path is the one of evaluating them all. Most steps start from the
// loose bounds drifted from a reference state and take a candidate's tight
// bound only when the order reaches its loose one; which bounds a step
// takes changes what it evaluates, never what it finds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../error.hpp"
#include "../tables/feature_set.hpp"
#include "contributions.hpp"
#include "records.hpp"
#include "walk_bounds.hpp"

namespace quorvel {

// Banks of this many supports or more walk lazily in blocks of candidates.
inline constexpr std::size_t kLazyWalkEffects = 1000;
inline constexpr std::size_t kLazyWalkBlock = 16;

// The supports a walk removes, in the order ties are broken in reports, and
// the columns that hold each one's contributions.
struct WalkSupports {
    std::vector<FeatureSet> list;
    std::vector<double> variance;
    std::vector<std::uint32_t> boxes;
    std::vector<std::vector<std::uint32_t>> columns;  // per support, ascending
    std::vector<std::uint32_t> column_output;         // per column
    std::size_t n_outputs = 1;
};

// The objective's deviance of one fold from its scores narrowed to 32 bits,
// one list per output (`scratch` is the caller's, reused across calls).
class FoldDeviance {
public:
    virtual ~FoldDeviance() = default;
    virtual Result<double> operator()(std::size_t fold, std::span<const std::vector<float>> raw,
                                      std::vector<double>& scratch) const = 0;

    // A single-output deviance that adds one term per row, as
    // `Loss::deviance_terms` describes, lets the walk take the terms of a
    // block of m rows from row0 itself, for several score lists of them at
    // once (ok[q] false when a row fails a check: operator() then names it),
    // and turn the fold's chunk-ordered term sum into the value operator()
    // gives.
    virtual bool has_row_terms() const { return false; }
    virtual void row_terms(std::size_t fold, std::size_t row0, std::size_t m, std::span<const float* const> raw,
                           std::span<double* const> terms, std::span<bool> ok) const;
    virtual Result<double> from_term_sum(std::size_t fold, double term_sum) const;

    // The fold's targets and weights when the deviance is Poisson's (whose
    // row terms admit the walk's lower bounds); nullopt otherwise.
    virtual std::optional<BoundRows> poisson_rows(std::size_t) const { return std::nullopt; }
};

struct SupersetFrontier {
    std::vector<std::uint32_t> n_supersets;          // per support: strict supersets in the list
    std::vector<std::vector<std::uint32_t>> subsets;  // per support: its strict subsets, ascending
};

// Whether `a` strictly contains `b` (both ascending).
bool strictly_contains(const FeatureSet& a, const FeatureSet& b);

SupersetFrontier superset_frontier(std::span<const FeatureSet> supports);

// Everything the walk reads and changes.
struct DropWalk {
    const WalkSupports& sup;
    std::span<WalkFold> folds;
    const FoldDeviance& deviance;
    const PruneConfig& config;
    std::uint32_t box_total = 0;
    ArityCounts arity{};
    std::vector<bool> active;
    SupersetFrontier frontier;
    std::vector<double> key;  // per support: its last evaluated mean
    std::vector<FeatureSet> removal;
    std::vector<PrunePoint> path;
    std::vector<PruneTableScore> scores;
    std::optional<WalkBounds> bounds;
    std::size_t evaluated = 0;  // candidate evaluations of the removal steps
    std::size_t offered = 0;    // candidates the removal steps had
    std::size_t bound_rest = 0;  // steps left before floors are tried again
    bool bound_refresh = true;   // whether the next step takes fresh floors rather than drifted ones
    std::size_t tightened_since = 0;  // tight floors the steps since the last fresh ones took
    std::size_t fresh_steps = 0, drifted_steps = 0, tight_floors = 0;  // for the profile

    DropWalk(const WalkSupports& s, std::span<WalkFold> f, const FoldDeviance& d, const PruneConfig& c);
};

// The full model's point and every support's table score (the removal of
// each support from the full model); the keys start at those means.
Status walk_initial_scores(DropWalk& w);

// The removal steps, each appending its point, until no candidate is left.
Status walk_removals(DropWalk& w);

// The report of the point the configuration chooses; `empty_path` is the
// internal error text when the path is empty.
Result<PruneReport> walk_report(DropWalk& w, std::string_view empty_path);

}  // namespace quorvel

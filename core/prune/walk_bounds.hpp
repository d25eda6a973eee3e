// Floors under the held-out Poisson deviance of removing each candidate,
// so that a walk step can leave out the candidates that cannot win it and
// still pick the winner a full evaluation picks.
//
// With the log link a row's deviance is T(x) = 2w(y log y - yx - y + e^x).
// For a candidate's 32-bit score x_t (narrowed exactly as the walk narrows
// it) and the current model's x0, with d = x_t - x0, Taylor's theorem and
// e^{-|d|} >= 1 - |d| give
//   T(x_t) >= T(x0) + 2w(e^{x0} - y) d + w e^{x0} d² (1 - |d|),
// which costs no exponential per candidate. The walk's own term differs
// from T(x_t) only by the rounding of its 32-bit exponential (at most one
// unit in the last place, 2^-23 relative) and of a few 64-bit operations,
// so the floor less that margin lies under the walk's term sum. The floors
// are taken per fold in fixed row chunks added in chunk order, so the
// candidates a step evaluates do not depend on the thread count.
//
// Those row sums cost a pass over the rows per candidate, which a step can
// mostly spare: with a candidate's sums at an earlier reference state x^R
// (S = Σ g d and C = Σ h d² there) and the rows' drift Δ = x0 - x^R since,
// its score now is x^R + Δ + d', where d' differs from d by the roundings of
// narrowing alone. The same expansion around x^R, the drift's own sums
// (Σ g Δ, Σ h Δ²) and Cauchy-Schwarz on the cross term, Σ h (Δ + d)² >=
// (√Σ h Δ² - √C)², give a looser floor for every candidate from one pass
// over the rows per step; a step takes the tight floor of a candidate only
// when the loose one does not already rule it out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "contributions.hpp"

namespace quorvel {

// The targets and weights of one fold's rows.
struct BoundRows {
    std::span<const float> y;
    std::span<const float> w;
};

// The part of a fold's state that some of its rows give.
struct StatePart {
    double deviance = 0.0, scale = 0.0, log_scale = 0.0, reach = 0.0;
    double abs_slope = 0.0, curve = 0.0, round = 0.0, size = 0.0;
    bool ok = true;

    void add(const StatePart& o) {
        deviance += o.deviance;
        scale += o.scale;
        log_scale += o.log_scale;
        reach = std::max(reach, o.reach);
        abs_slope += o.abs_slope;
        curve += o.curve;
        round += o.round;
        size = std::max(size, o.size);
        ok = ok && o.ok;
    }
};

// A fold's drift from the reference state, or the part of it some rows give:
// Σ g Δ, Σ h Δ², max |Δ|, and of the current scores max (|s| + |x0|) and
// Σ |g| (|s| + |x0|), with g and h those of the reference.
struct DriftPart {
    double slope = 0.0, curve = 0.0, reach = 0.0, size = 0.0, round = 0.0;
    bool ok = true;

    void add(const DriftPart& o) {
        slope += o.slope;
        curve += o.curve;
        reach = std::max(reach, o.reach);
        size = std::max(size, o.size);
        round += o.round;
        ok = ok && o.ok;
    }
};

class WalkBounds {
public:
    explicit WalkBounds(std::vector<BoundRows> rows);

    // Reads the folds' current scores; false when a score is not finite or
    // comes near the exponential's clamp (no floor holds then).
    bool read_state(std::span<const WalkFold> folds);

    // Makes the state read last, of these folds' current scores, the
    // reference of drifted floors; false when none can be.
    bool take_reference(std::span<const WalkFold> folds);

    // Reads how far the state read last (of these folds' current scores)
    // lies from the reference; false when there is none or no drifted floor
    // holds.
    bool read_drift(std::span<const WalkFold> folds);

    // Per candidate and fold (cands x folds): a value the walk's term sum
    // of the fold with the candidate's column taken out cannot be below
    // (-inf when none is known), from a pass over the rows per candidate.
    // `columns[i]` is candidate i's column.
    std::vector<double> term_sum_floors(std::span<const WalkFold> folds, std::span<const std::uint32_t> columns);

    // Looser floors of the same kind after read_drift, from each column's
    // row sums at the reference (taken with the reference's floors, or now).
    std::vector<double> drifted_floors(std::span<const WalkFold> folds, std::span<const std::uint32_t> columns);

    // The sums of a candidate's rows: Σ g d, Σ h d² and max |d|.
    struct RowSums {
        double slope = 0.0, curve = 0.0, reach = 0.0;
    };

private:
    struct FoldState {
        std::vector<double> score;   // of a reference: the 64-bit score per row
        std::vector<float> raw;      // the 32-bit score per row
        std::vector<double> slope;   // 2w(e^{x0} - y)
        std::vector<double> curve;   // w e^{x0}
        double deviance = 0.0;       // Σ T(x0), rounded down
        double scale = 0.0;          // Σ 2w(e^{x0} + y)
        double log_scale = 0.0;      // Σ 2w y(|log y| + |x0|)
        double reach = 0.0;          // max |x0|
        // Of a reference only:
        double abs_slope = 0.0;      // Σ |g|, rounded up
        double curve_sum = 0.0;      // Σ h, rounded up
        double round = 0.0;          // Σ |g| (|s| + |x0|), rounded up
        double size = 0.0;           // max (|s| + |x0|)
        DriftPart drift;             // of the reference: the current state's drift from it
    };

    struct YTerms {
        std::vector<double> y_log_y;    // y log y (0 for y = 0)
        std::vector<double> abs_log_y;  // |log y| (0 for y = 0)
    };

    static StatePart read_rows(const WalkFold& fd, const BoundRows& rows, const YTerms& yt, std::size_t lo,
                               std::size_t hi, FoldState& st);
    static std::vector<std::size_t> first_slots(std::span<const WalkFold> folds, std::size_t& slots);
    // The row sums of `columns` (columns x folds) at `states`: the
    // reference, with its own scores, or the state read last, with the
    // folds' current ones.
    static std::vector<RowSums> row_sums(std::span<const FoldState> states, bool reference,
                                         std::span<const WalkFold> folds, std::span<const std::uint32_t> columns);
    void keep_sums(std::span<const std::uint32_t> columns, std::span<const RowSums> sums, std::size_t k);
    double drifted_floor(const FoldState& ref, const RowSums& sums) const;

    std::vector<BoundRows> rows_;
    std::vector<YTerms> y_terms_;  // per fold
    std::vector<FoldState> state_;  // per fold: the state read last
    std::vector<FoldState> ref_;    // per fold: the reference state
    bool have_state_ = false, have_ref_ = false;
    bool ref_is_state_ = false;                      // no read since take_reference
    std::vector<std::vector<RowSums>> column_sums_;  // per column: per fold at the reference, empty until taken
};

}  // namespace quorvel

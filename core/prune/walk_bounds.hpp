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
#pragma once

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
    bool ok = true;
};

class WalkBounds {
public:
    explicit WalkBounds(std::vector<BoundRows> rows);

    // Reads the folds' current scores; false when a score is not finite or
    // comes near the exponential's clamp (no floor holds then).
    bool read_state(std::span<const WalkFold> folds);

    // Per candidate and fold (cands x folds): a value the walk's term sum
    // of the fold with the candidate's column taken out cannot be below
    // (-inf when none is known). `columns[i]` is candidate i's column.
    std::vector<double> term_sum_floors(std::span<const WalkFold> folds,
                                        std::span<const std::uint32_t> columns) const;

private:
    struct FoldState {
        std::vector<float> raw;      // the current 32-bit score per row
        std::vector<double> slope;   // 2w(e^{x0} - y)
        std::vector<double> curve;   // w e^{x0}
        double deviance = 0.0;       // Σ T(x0), rounded down
        double scale = 0.0;          // Σ 2w(e^{x0} + y)
        double log_scale = 0.0;      // Σ 2w y(|log y| + |x0|)
        double reach = 0.0;          // max |x0|
    };

    struct YTerms {
        std::vector<double> y_log_y;    // y log y (0 for y = 0)
        std::vector<double> abs_log_y;  // |log y| (0 for y = 0)
    };

    static StatePart read_rows(const WalkFold& fd, const BoundRows& rows, const YTerms& yt, std::size_t lo,
                               std::size_t hi, FoldState& st);

    std::vector<BoundRows> rows_;
    std::vector<YTerms> y_terms_;  // per fold
    std::vector<FoldState> state_;
};

}  // namespace quorvel

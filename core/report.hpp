// Report kernels over a binned design: per-cell sums and weighted quantiles of
// every feature, and the ranking report (Lorenz Gini, perfect-order Gini,
// equal-mass lift bands, sampled Lorenz curve) of a predicted rate.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "error.hpp"

namespace quorvel {

struct CellSums {
    std::vector<double> actual;         // sum of weight * y
    std::vector<double> expected;       // sum of weight * pred
    std::vector<double> mass;           // sum of weight * exposure
    std::vector<std::uint64_t> rows;    // rows in the cell, zero weights included
    std::vector<double> variance;       // sum of weight * variance; zeros without one
};

struct CellQuantiles {
    std::vector<double> weight;
    std::vector<double> mean;       // NaN for a cell without usable rows
    std::vector<double> quantiles;  // cells x nq, row-major; NaN for an empty cell
};

// Per-row inputs of cell_sums; `cells` is n_rows x F merged cells, row-major.
struct CellSumInputs {
    std::span<const std::uint32_t> cells;
    std::span<const std::uint32_t> n_cells;  // F cell counts
    std::span<const double> y, pred, weight, exposure;
    std::optional<std::span<const double>> variance;
};

Result<std::vector<CellSums>> cell_sums(const CellSumInputs& in);

// Lower step weighted quantiles (never interpolated) and weighted means per
// cell; rows with a non-positive or non-finite weight or a non-finite value
// are skipped. `values` is n_rows x F, row-major like `cells`.
Result<std::vector<CellQuantiles>> cell_quantiles(std::span<const std::uint32_t> cells,
                                                  std::span<const std::uint32_t> n_cells,
                                                  std::span<const double> values, std::span<const double> weight,
                                                  std::span<const double> qs);

// The totals of a run of ranked rows: a group of one key, or a lift band.
struct RankTotals {
    std::uint64_t rows = 0;
    double mass = 0.0;
    double actual = 0.0;
    double predicted = 0.0;
    double variance = 0.0;

    void add(const RankTotals& o) {
        rows += o.rows;
        mass += o.mass;
        actual += o.actual;
        predicted += o.predicted;
        variance += o.variance;
    }
};

// Usable rows sharing one exact key (rate, or actual rate for the perfect order).
struct RankGroup : RankTotals {
    double key = 0.0;
    double positive_actual = 0.0;
};

struct LiftBand : RankTotals {
    double rate_min = 0.0;
    double rate_max = 0.0;
};

struct RankingReport {
    std::uint64_t rows = 0;
    double gini = 0.0;
    double gini_perfect = 0.0;
    std::vector<LiftBand> lift;   // ascending rate
    std::vector<double> lorenz;   // the curve sampled at evenly spaced points
};

struct RankingInputs {
    std::span<const double> rate, y_rate, mass;
    std::optional<std::span<const double>> variance;
    std::uint64_t bands = 10;
    std::uint64_t points = 101;
};

Result<RankingReport> ranking(const RankingInputs& in);

// Groups of the usable rows by ascending key (IEEE total order, then row);
// the interrupted error when the call is asked to stop during the sort.
Result<std::vector<RankGroup>> rank_groups(std::span<const std::size_t> usable, std::span<const double> key,
                                           const RankingInputs& in);

struct LorenzCurve {
    double gini = 0.0;
    std::vector<std::pair<double, double>> points;  // one per group, largest key first
};
// Absent when the total mass or the total positive actual is not positive.
std::optional<LorenzCurve> lorenz(std::span<const RankGroup> groups);

}  // namespace quorvel

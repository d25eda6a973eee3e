// Cell-correction refit: an additive correction of a fitted tree model, one
// table of values per support (one or more model axes) over the merged cells
// of those axes, fitted by ridge regression on coarse cells so that adding
// the looked-up values to a row's raw score moves it towards weighted
// working residuals. Callers supply their own residuals, weights, supports
// and settings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.hpp"
#include "model/correction.hpp"
#include "model/model.hpp"

namespace quorvel {

// The settings of one refit.
struct CellRefitSpec {
    double base = 0.0;                     // pilot penalty; numerator of the adaptive penalty
    double gamma = 2.0;                    // exponent of the adaptive penalty; 0: no re-solve
    std::uint64_t pilot_iters = 30;        // sweep limit of the pilot solve
    std::uint64_t refit_iters = 100;       // sweep limit of the adaptive re-solve
    double tol = 1e-4;                     // relative convergence tolerance of both solves
    std::uint64_t max_fit_rows = 1000000;  // most rows used; at least 1
    std::uint32_t coarse_cells = 24;       // coarse groups per axis of a multi-axis support
};

// The coarse indicator design of one refit: every kept row has exactly one
// active column per support, so the matrix is held as column indices.
struct Design {
    std::vector<std::vector<std::uint16_t>> row_cols;  // per support, per kept row: local column
    std::vector<std::uint32_t> col_support;            // per column: owning support
    std::vector<std::uint32_t> offsets;                // per support: first column
    std::vector<std::uint32_t> widths;                 // per support: coarse column count (< 65536)
    std::vector<std::vector<std::uint32_t>> coarse_shape;         // per support, per axis: groups G
    std::vector<std::vector<std::vector<std::uint32_t>>> groups;  // per support, per axis: merged cell -> group
    std::uint32_t n_cols = 0;

    std::size_t n_rows() const noexcept { return row_cols.empty() ? 0 : row_cols[0].size(); }
    // Per column: the sum of v over the kept rows whose active column it is.
    Result<std::vector<double>> rmatvec(std::span<const double> v) const;
    // Per kept row: the sum over supports of beta at the row's column.
    Result<std::vector<double>> matvec(std::span<const double> beta) const;
};

// The coarse design over the kept rows (ascending row numbers into `data`).
Result<Design> build_design(std::span<const CorrectionTable> scaffold, std::span<const std::uint32_t> kept_rows,
                            std::span<const std::vector<std::uint8_t>> data, std::uint32_t coarse_cells);

// Minimises sum_i w_i (z_i - sum_t beta[col_t(i)])^2 + sum_j lambda_j beta_j^2
// by exact block Gauss-Seidel sweeps over the supports.
Result<std::vector<double>> solve_ridge_backfit(const Design& design, std::span<const double> w,
                                                std::span<const double> z, std::span<const double> mass,
                                                std::span<const double> lambda,
                                                std::optional<std::span<const double>> warm_start,
                                                std::uint64_t max_sweeps, double tol);

// Fits one correction table per support. `data` holds one byte column per
// model axis; residuals and weights have one value per row of it.
Result<CorrectionBank> fit_cell_correction(const Model& model, std::span<const std::vector<std::uint8_t>> data,
                                           std::span<const double> residual, std::span<const double> sample_weight,
                                           std::span<const std::vector<std::uint32_t>> supports,
                                           const CellRefitSpec& refit_spec);

}  // namespace quorvel

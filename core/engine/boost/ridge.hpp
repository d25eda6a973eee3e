// Fully corrective ridge refit: with every tree's splits and weight held
// fixed, all leaf values of the ensemble are re-estimated jointly by damped
// Newton (IRLS) steps with a ridge penalty, solving the normal equations by
// Cholesky factorisation. Each tree owns 8 solved values (depth <= 3), so the
// normal matrix has (8·trees)² entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../../data/bin.hpp"
#include "../../error.hpp"
#include "../../loss/loss.hpp"
#include "../../model/config.hpp"
#include "fit_data.hpp"
#include "tree_weights.hpp"

namespace quorvel {

// What the refit reads of the fit. Lists are borrowed for the call.
struct RefitContext {
    FitData data;
    std::span<const std::uint32_t> train_rows;
    std::optional<std::span<const float>> offset;
    float f0 = 0.0f;
};

// A dense row-major n × n matrix of 64-bit values with checked access.
struct DenseMatrix {
    std::size_t n = 0;
    std::vector<double> data;

    static Result<DenseMatrix> zeros(std::size_t n, std::string_view name);
    Result<std::size_t> offset(std::size_t i, std::size_t j) const;
    Status add(std::size_t i, std::size_t j, double v);
    Result<double> get(std::size_t i, std::size_t j) const;
    Status set(std::size_t i, std::size_t j, double v);
};

// Solves a·x = rhs for a symmetric positive definite `a` by Cholesky
// factorisation; absent when a pivot is not positive and finite.
Result<std::optional<std::vector<double>>> cholesky_solve(const DenseMatrix& a, std::span<const double> rhs);

// Refits every tree's 8 leaf slots and rewrites `raw` (every matrix row's
// score) to match. Nothing happens when `settings` is absent (refit off).
// A line search that finds no improvement keeps the leaves as they are.
Status fully_corrective_refit(const std::optional<RidgeRefit>& settings, const RefitContext& ctx,
                              std::span<WeightedTree> trees, std::vector<float>& raw);

}  // namespace quorvel

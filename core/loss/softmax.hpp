// K-class softmax arithmetic shared by multiclass training, its out-of-bag
// correction, multiclass pruning, serving, and the banding and graduation of
// tables-only models: class ids from float targets, class-prior starting
// scores, the row-wise softmax, per-class gradients and hessians, and the
// weighted multinomial deviance of a row list.
//
// Raw scores travel as K columns (one 32-bit vector per class, n_rows long);
// probabilities as one row-major n_rows x K buffer (row r, class k at r*K+k).
// Every kernel writes into a buffer the caller owns and resizes it, so a
// boosting loop reuses the same memory every round. The parallel kernels cut
// rows into fixed blocks and sum in row-list order on the calling thread, so
// results never depend on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../error.hpp"
#include "loss.hpp"

namespace quorvel {

using RawColumns = std::span<const std::vector<float>>;

// Softmax of one row of K raw scores in place, in 32-bit floats: exponents of
// (x - max) clamped to [-30, 30], the max never a NaN and 0 when not finite;
// a row whose sum is not a positive finite number becomes uniform 1/K.
void softmax_row_in_place(std::span<float> row) noexcept;

// One class id per target. A target that is NaN, infinite, negative (-0.0
// reads as 0) or fractional, or whose id (saturated to 32 bits) is K or more,
// fails naming its row.
Result<std::vector<std::uint32_t>> multiclass_labels(std::span<const float> targets, std::size_t n_classes);

// ln(max(W_k / W, 1e-12)) per class, from the weight totals of each label.
// Not centred: a class without rows starts at ln(1e-12).
Result<std::vector<double>> multiclass_init(std::span<const std::uint32_t> labels, std::span<const float> weights,
                                            std::size_t n_classes);

// probs = the row-wise softmax of the K raw columns, n_rows x K row-major.
Status multiclass_softmax(RawColumns raw, std::size_t n_classes, std::size_t n_rows, std::vector<float>& probs);

// Class `cls`'s gradient (p - [y = cls])·w and hessian max((1 - p)·(w·p), 1e-16)
// at every row (n = the number of weights).
Status fill_grad_hess_from_probs(std::span<const float> probs, std::span<const std::uint32_t> labels,
                                 std::span<const float> weights, std::size_t cls, std::size_t n_classes,
                                 GradHess& out);

// The weighted mean of -ln p_label over the listed rows (not doubled), each
// row's p from its K raw scores; the exponentials in 32 bits, sums in 64.
Result<double> multiclass_deviance_for_rows_with_scratch(RawColumns raw, std::span<const std::uint32_t> labels,
                                                         std::span<const float> weights,
                                                         std::span<const std::size_t> rows,
                                                         std::vector<double>& scratch);
Result<double> multiclass_deviance_for_rows(RawColumns raw, std::span<const std::uint32_t> labels,
                                            std::span<const float> weights, std::span<const std::size_t> rows);

// Class-major forms in 64 bits, for logits held as one list of doubles per
// class (the tables-only models): exponents are taken unclamped against the
// row maximum. logits[k][r] is class k's logit at row r.

// Per class, the softmax probabilities of the rows below min(its logits'
// length, n).
std::vector<std::vector<double>> class_softmax(const std::vector<std::vector<double>>& logits, std::size_t n);

// Σ -2·w·ln(max(p_y, 1e-15)) over the rows of the observed classes, in row
// order; a row whose class is out of range, or beyond its class's
// probabilities, adds nothing.
double observed_class_deviance(const std::vector<std::vector<double>>& p, std::span<const double> w,
                               std::span<const std::uint32_t> y);

// Σ 2·w·(log-sum-exp of the row's logits - its label's logit), in row order,
// not divided by the total weight.
double multinomial_deviance_of_logits(const std::vector<std::vector<double>>& logits,
                                      std::span<const std::uint32_t> labels, std::span<const float> weights);

}  // namespace quorvel

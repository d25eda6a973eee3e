// K-class softmax arithmetic over raw scores held as K columns (one 32-bit
// vector per class): the row-wise probabilities (row-major n_rows x K), one
// class's gradient and hessian, and the weighted multinomial deviance of a
// row list. Exponentials are 32-bit, sums 64-bit, rows cut into fixed chunks
// summed in order, so results never depend on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../error.hpp"
#include "loss.hpp"

namespace quorvel {

using RawColumns = std::span<const std::vector<float>>;

// probs = the row-wise softmax of the K raw columns, n_rows x K row-major.
Status multiclass_softmax(RawColumns raw, std::size_t n_classes, std::size_t n_rows, std::vector<float>& probs);

// Class `cls`'s gradient (p - [y = cls])·w and hessian max(w·p·(1 - p), 1e-16)
// at every row (n = the number of weights).
Status fill_grad_hess_from_probs(std::span<const float> probs, std::span<const std::uint32_t> labels,
                                 std::span<const float> weights, std::size_t cls, std::size_t n_classes,
                                 GradHess& out);

// The weighted mean of -ln p_label over the listed rows (not doubled).
Result<double> multiclass_deviance_for_rows_with_scratch(RawColumns raw, std::span<const std::uint32_t> labels,
                                                         std::span<const float> weights,
                                                         std::span<const std::size_t> rows,
                                                         std::vector<double>& scratch);

}  // namespace quorvel

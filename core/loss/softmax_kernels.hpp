// Row kernels of the softmax (multinomial) objective over K class score
// sequences: the probabilities, one class's gradient and hessian, and the
// weighted mean multinomial deviance of a row list. All arithmetic on
// probabilities is 32-bit, sums over rows are 64-bit and combined in chunk
// order, so results do not depend on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../error.hpp"
#include "loss.hpp"

namespace quorvel {

// Row-major n x K softmax probabilities (row maximum subtracted, exponents
// clamped to [-30, 30]).
Status multiclass_softmax(std::span<const std::span<const float>> raw, std::size_t n_seqs, std::size_t n_classes,
                          std::size_t n_rows, std::span<float> out);

// Per row: g = w·(p_c − 1{y = c}), h = max(w·p_c·(1 − p_c), 1e-16).
Status fill_grad_hess_from_probs(std::span<const float> probs, std::span<const std::uint32_t> labels,
                                 std::span<const float> weights, std::size_t c, std::size_t n_classes, GradHess& out);

// Per-chunk partial sums, reused between calls.
struct MulticlassDevianceScratch {
    std::vector<double> num;
    std::vector<double> den;
};

// Σ w·(−ln p_label) / Σ w over the listed rows.
Result<double> multiclass_deviance_for_rows_with_scratch(std::span<const std::span<const float>> raw,
                                                         std::span<const std::uint32_t> labels,
                                                         std::span<const float> weights,
                                                         std::span<const std::uint64_t> rows,
                                                         MulticlassDevianceScratch& scratch);

// Refuses a label that names no class (labels enter from the caller).
Status check_class_labels(std::span<const std::uint32_t> labels, std::size_t n_classes, std::string_view context);

}  // namespace quorvel

// Re-anchoring the class intercepts of a changed softmax model: one additive
// shift per class so that, on the given rows, every class's weighted
// predicted total equals its weighted observed total. The last class is the
// reference (shift 0); the others come from a damped Newton iteration on the
// softmax totals.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "../error.hpp"

namespace quorvel {

// `scores[k][i]` is class k's logit at row i; the rows are those of `labels`.
// `context` prefixes every error text.
Result<std::vector<double>> multiclass_intercept_shifts(std::span<const std::span<const double>> scores,
                                                        std::span<const std::uint32_t> labels,
                                                        std::span<const float> weights, std::string_view context);

// The same over owned score sequences.
Result<std::vector<double>> multiclass_intercept_shifts(const std::vector<std::vector<double>>& scores,
                                                        std::span<const std::uint32_t> labels,
                                                        std::span<const float> weights, std::string_view context);

}  // namespace quorvel

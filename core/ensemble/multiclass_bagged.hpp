// Bagged softmax training: every bag fits a complete softmax model on its
// own seeded draw of the rows, in parallel; the bags are merged class by
// class into model soups and, with the cell refit on, the soups get the
// out-of-bag cell correction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "../cat/encoder.hpp"
#include "../data/bin.hpp"
#include "../error.hpp"
#include "../model/config.hpp"
#include "../model/model.hpp"

namespace quorvel {

// Bag b trains with its own seed, a SplitMix64 key of (seed, b) apart from
// every other draw of the fit, so bag 0 does not repeat an unbagged fit.
std::uint64_t multiclass_bag_seed(std::uint64_t seed, std::uint32_t bag) noexcept;

// n_bags >= 2 softmax fits merged per class (each class soup carrying every
// bag's in-bag mask), plus the cell-refit report when the refit ran.
Result<MultiClassModel> fit_multiclass_bagged(const Config& config, const BinnedMatrix& binned,
                                              std::span<const float> y, std::size_t n_classes,
                                              std::span<const std::string> class_labels, const FitRequest& fit_request,
                                              const CatEncoderStore& cat_encoders,
                                              const EnsembleSpec::OuterBag& outer_bag);

}  // namespace quorvel

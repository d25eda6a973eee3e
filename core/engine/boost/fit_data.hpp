// The training data of a fit as the steps after growth read it (borrowed):
// the leaf refinement, the ridge refit and the completion.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "../../data/bin.hpp"
#include "../../loss/loss.hpp"

namespace quorvel {

struct FitData {
    const Loss* loss = nullptr;
    const BinnedMatrix* matrix = nullptr;
    std::span<const float> y;                               // every matrix row
    std::span<const float> weight;                          // every matrix row
    std::optional<std::span<const std::uint8_t>> monotone;  // one byte per model axis
};

}  // namespace quorvel

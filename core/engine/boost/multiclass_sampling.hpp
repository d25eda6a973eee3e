// Minimal-variance row sampling for a softmax round: one row set for all K
// class trees, each row's importance the norm of its gradients and hessians
// across every class.
#pragma once

#include <cstdint>
#include <span>

#include "../../error.hpp"
#include "../../loss/loss.hpp"
#include "../../model/config.hpp"
#include "sampling.hpp"

namespace quorvel {

// The training rows unsampled (no weights) when sampling is off, there are no
// classes or rows, or the draw would keep every row; otherwise the fixed-size
// draw with one inverse-probability weight per drawn row. Reproducible from
// (seed, round) and the gradients alone.
Result<SampledRows> mc_sample_rows(const RowSampling& sampling, std::span<const GradHess> gh, std::uint64_t seed,
                                   std::uint32_t round, std::span<const std::uint32_t> train_rows);

}  // namespace quorvel

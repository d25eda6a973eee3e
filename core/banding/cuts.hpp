// Master cuts: per raw feature, every possible band boundary along its
// banding order ranked once for all tables holding the feature, by an
// agglomerative merge of adjacent positions under a weighted Ward cost. The
// first n cuts of the list give the bands of a resolution level.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../error.hpp"
#include "cut_inputs.hpp"

namespace quorvel::banding {

// The cut list of one raw feature under row filter k (0, 1: a half; 2: all).
Result<std::vector<std::uint32_t>> master_cut_list(const CutInputs& in, std::size_t k, std::size_t raw);

// The three cut tables (half 0, half 1, all selection rows).
Result<std::array<CutTable, 3>> master_cuts(const CutInputs& in, std::span<const std::size_t> raw_union);

}  // namespace quorvel::banding

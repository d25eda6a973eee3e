// Row gathers: the values of listed rows copied out of a full-length per-row
// input, in row-list order (rows may repeat and need not ascend). The fold
// fits slice their training and held-out rows with them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace qpy {

quorvel::Result<std::vector<float>> gather_f32(std::span<const float> source, std::span<const std::size_t> rows);
quorvel::Result<std::vector<std::string>> gather_str(std::span<const std::string> source,
                                                     std::span<const std::size_t> rows);
quorvel::Result<std::vector<bool>> gather_bool(const std::vector<bool>& source, std::span<const std::size_t> rows);
// The caller's bag group ids may be shorter than the rows: a shape error.
quorvel::Result<std::vector<std::uint32_t>> gather_groups(std::span<const std::uint32_t> source,
                                                          std::span<const std::size_t> rows);

}  // namespace qpy

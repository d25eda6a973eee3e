// Band labels from cut positions and the flat band cell of rows: the
// band-grid indexing the band search shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "../error.hpp"
#include "records.hpp"

namespace quorvel::banding {

// The band map of an axis cut at the first k of `cuts` (positions along its
// banding order; `positions` gives every merged cell's position) and its
// band count.
Result<std::pair<std::vector<std::uint32_t>, std::size_t>> labels(std::span<const std::uint32_t> cuts,
                                                                  std::uint64_t k,
                                                                  std::span<const std::uint32_t> positions);

// The row-major band cell of each of the first n rows in a banded table.
Result<std::vector<std::size_t>> flat_band_index(std::span<const std::size_t> raw,
                                                 std::span<const std::vector<std::uint32_t>> band_of,
                                                 std::span<const std::size_t> bands,
                                                 std::span<const std::vector<std::uint32_t>> columns, std::size_t n);

// As flat_band_index, into a caller's buffer (resized to n).
Status fill_band_index(std::span<const std::size_t> raw, std::span<const std::vector<std::uint32_t>> band_of,
                       std::span<const std::size_t> bands, std::span<const std::vector<std::uint32_t>> columns,
                       std::size_t n, std::vector<std::size_t>& out);

// The row-major band cell of each listed row into out[0, rows.size()) (out
// must be at least that long). False, with nothing promised of out, when a
// row's cell is past its column or its band map: the callers then take the
// whole-set form, which names the fault.
bool fill_band_index_rows(std::span<const std::size_t> raw, std::span<const std::vector<std::uint32_t>> band_of,
                          std::span<const std::size_t> bands, std::span<const std::vector<std::uint32_t>> columns,
                          std::span<const std::uint32_t> rows, std::size_t* out);

}  // namespace quorvel::banding

// Adding a finished tree to every row's raw score (and, under the
// incremental-mean scheme, to its mean), and the deviance of a row subset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../../error.hpp"
#include "../../loss/loss.hpp"
#include "../../model/tree.hpp"

namespace quorvel {

using ByteColumns = std::span<const std::vector<std::uint8_t>>;

// raw[i] += leaf value of row i for every row of raw. Leaves come from the
// growth's leaf map when given, else from walking the tree over the binned
// columns. With mu, the row's mean moves by exp(leaf value), or is recomputed
// as exp(clamp(new score, ±30)) when the old or new score reaches ±30.
Status update_raw(std::span<float> raw, std::optional<std::span<double>> mu, ByteColumns columns,
                  const ObliviousTree& tree, std::optional<std::span<const std::uint8_t>> leaf_map);

// The same for two row lists: `covered` rows take their leaf from the map,
// `walked` rows are walked through the tree; other rows are left unchanged.
Status update_raw_split(std::span<float> raw, std::optional<std::span<double>> mu, ByteColumns columns,
                        const ObliviousTree& tree, std::span<const std::uint8_t> leaf_map,
                        std::span<const std::uint32_t> covered, std::span<const std::size_t> walked);

// Reusable gather buffers for the per-round deviance of a row subset.
struct DevianceScratch {
    std::vector<float> y;
    std::vector<float> raw;
    std::vector<float> weight;
};

// The objective's deviance total of the listed rows (gathered in list order,
// repeats allowed), widened to 64 bits.
Result<double> deviance_for_rows_scratch(const Loss& loss, std::span<const float> y, std::span<const float> raw,
                                         std::span<const float> weight, std::span<const std::size_t> rows,
                                         DevianceScratch& scratch);
Result<double> deviance_for_rows_scratch(const Loss& loss, std::span<const float> y, std::span<const float> raw,
                                         std::span<const float> weight, std::span<const std::uint32_t> rows,
                                         DevianceScratch& scratch);
Result<double> deviance_for_rows(const Loss& loss, std::span<const float> y, std::span<const float> raw,
                                 std::span<const float> weight, std::span<const std::size_t> rows);
Result<double> deviance_for_rows(const Loss& loss, std::span<const float> y, std::span<const float> raw,
                                 std::span<const float> weight, std::span<const std::uint32_t> rows);

}  // namespace quorvel

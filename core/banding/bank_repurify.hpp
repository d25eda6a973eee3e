// Re-purification of a bank whose tables may carry band maps, under a
// reference measure of the caller's choice, and the band-grid helpers the
// band search shares: the normalized measure, band labels from cut
// positions, the flat band cell of rows and the emission of a banded table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "../error.hpp"
#include "../tables/bank.hpp"
#include "records.hpp"

namespace quorvel {

// The bank re-purified on its band grids under `w`: every table centred
// along each axis, the removed content moved into sub-tables (created when
// missing) and the intercept. `row_marginals` (per raw feature, the row mass
// per merged cell) stand in for the stored supports when given. The bank
// must hold no factored effect; it is not changed.
Result<TableBank> repurify_bank_under_with(const TableBank& bank, const RefMeasure& w,
                                           const std::vector<std::vector<double>>* row_marginals);

namespace banding {

// Per raw feature the weight of every merged cell under the bank's measure,
// each list summing to 1.
Result<Measure> normalized_measure_with(const TableBank& bank, const std::vector<std::vector<double>>* row_marginals);

// A banded table as a dense EffectTable on its band grid: axes from the
// templates (band map dropped where it is the identity over all merged
// cells), the given support, and its variance under the band masses.
Result<EffectTable> emit_table(Banded b, std::span<const AxisId> templates, std::span<const std::size_t> cells,
                               const Measure& measure, std::vector<double> support);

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

// The band masses of every axis of a banded table.
Result<std::vector<std::vector<double>>> axis_band_masses(const Banded& b, const Measure& measure);

}  // namespace banding
}  // namespace quorvel

// A stored bank re-purified under another reference measure without the
// tree ensemble: each raw feature's cell masses come from supplied marginals
// or the stored supports (recompute_under_with), or are counted on aligned
// rows whose mass also refills every support (recentre_on). The score of
// every cell tuple is unchanged up to rounding; mass moves between orders.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../data/bin.hpp"
#include "../error.hpp"
#include "../purify/repurify.hpp"
#include "../tables/bank.hpp"
#include "../tables/table_model.hpp"

namespace quorvel {

// The bank re-purified under `measure`; `marginals` (when given) replace the
// masses the stored supports imply. The input bank is only read. Its
// factored effects are re-centred and shed, and the tables keep the input's
// axis records and stored supports (a banded bank: on its band grids).
Result<TableBank> recompute_under_with(const TableBank& bank, const RefMeasure& measure,
                                       const CellMarginals* marginals);

// The bank re-purified on rows given as one merged-cell column per raw
// feature (cells before banding) and an optional row mass (1 per row when
// absent): marginals counted from the rows, every table's support refilled.
Result<TableBank> recentre_on(const TableBank& bank, std::span<const std::vector<std::uint32_t>> columns,
                              std::optional<std::span<const float>> mass, const RefMeasure& measure);

// The table model's bank re-centred on rows binned with its own grids.
Result<TableBank> recentred_bank(const TableModel& model, const BinnedMatrix& rows,
                                 std::optional<std::span<const float>> mass, const RefMeasure& measure);

}  // namespace quorvel

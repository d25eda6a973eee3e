// Re-purification of a stored bank under a reference measure: the one
// service that re-centring, graduation and monotone repair hand a bank to
// once its tables no longer hold the pure parts of their supports (values
// replaced, tables clipped, or another measure asked for). The intercept
// plus the tables is unchanged at every cell tuple up to rounding; content
// moves between orders.
//
// Two grids carry the centring. Banks whose tables carry band maps are
// centred on their band grids (every table dense, supports regridded);
// others go through the purification over merged cells that explaining
// uses. What a caller keeps of the stored bank besides its values (factored
// effects, axis records, supports, merged grids) is named by its rules.
#pragma once

#include <cstdint>
#include <vector>

#include "../error.hpp"
#include "../tables/bank.hpp"

namespace quorvel {

// Per raw feature (index = raw id), the mass of each merged cell.
using CellMarginals = std::vector<std::vector<double>>;

// Whether any axis of any table carries a band map.
bool has_band_map(const TableBank& bank);

// What a re-purification over merged cells keeps of the stored bank.
enum class StoredParts : std::uint8_t {
    // Factored effects re-centred under the new weights and shed into the
    // tables; every table takes the input's axis records (borders, joint
    // channels) and its support projected from the lowest-order stored table
    // covering its axes; the input's merged grids are kept. A support stored
    // twice: the later table wins.
    Recompute,
    // Factored effects carried over unchanged; a table keeps the stored
    // support of the input table with its support when the shapes agree
    // (zeros otherwise); axes and merged grids as purification rebuilds them.
    // A support stored twice: the first table wins.
    CarryOver,
};

// The bank re-purified on its band grids under `w` (tables without a band
// map are taken on the identity map over their merged cells): every table
// centred along each axis, the removed content moved into sub-tables
// (created when missing) and the intercept. `row_marginals` stand in for the
// stored supports when given. The bank must hold no factored effect; it is
// not changed.
Result<TableBank> repurify_bank_under_with(const TableBank& bank, const RefMeasure& w,
                                           const CellMarginals* row_marginals);

// The bank re-purified under `measure`: on its band grids when it has a band
// map (as repurify_bank_under_with), otherwise over merged cells with the
// reference weights rebuilt from `marginals` or the stored supports, keeping
// what `parts` names. The input bank is only read.
Result<TableBank> repurify_bank(const TableBank& bank, const RefMeasure& measure, const CellMarginals* marginals,
                                StoredParts parts);

}  // namespace quorvel

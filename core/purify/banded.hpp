// Purification on band grids: every banded table is centred along each
// axis under the reference measure's band masses; what is removed moves
// into the table of the remaining axes (created on demand, its bands
// refined to the piece's where needed) or, from first-order tables, into
// the intercept. Intercept plus tables is unchanged at every cell tuple.
// Also the band-grid pieces the band search shares with it: band masses,
// regridding, the normalized measure and the emission of a banded table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../tables/band_grid.hpp"
#include "../error.hpp"
#include "../tables/bank.hpp"

namespace quorvel::banding {

// Share of the total weight in each of n bands (a map shorter than the
// weights leaves the rest out of every band but inside the total).
Result<std::vector<double>> band_mass(std::span<const double> weights, std::span<const std::uint32_t> map,
                                      std::size_t n);

// Whether every band of a lies inside one band of b.
bool refines(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b);

// The source re-expressed on other band maps: each target band takes the
// value of the source band holding its last merged cell.
Result<Banded> regrid(const Banded& source, std::vector<std::vector<std::uint32_t>> maps,
                      std::vector<std::size_t> bands);

// As regrid, for a mass per band-grid cell: the mass of each source band is
// split among the target bands mapped to it in proportion to their measure,
// so totals are kept (copying it would count it once per finer band).
Result<Banded> regrid_mass(const Banded& source, std::vector<std::vector<std::uint32_t>> maps,
                           std::vector<std::size_t> bands, const Measure& measure);

// Centres every table of the map (highest order first) under the measure.
// On error the map holds a partial result and must be discarded.
Status repurify(TableMap& map, double& intercept, const Measure& measure);

// Per raw feature the weight of every merged cell under `w`, each list
// summing to 1; `row_marginals` (per raw feature, the row mass per merged
// cell) stand in for the bank's stored supports when given.
Result<Measure> normalized_measure_under(const TableBank& bank, const RefMeasure& w,
                                         const std::vector<std::vector<double>>* row_marginals);
// The same under the bank's own measure.
Result<Measure> normalized_measure_with(const TableBank& bank, const std::vector<std::vector<double>>* row_marginals);

// The band masses of every axis of a banded table.
Result<std::vector<std::vector<double>>> axis_band_masses(const Banded& b, const Measure& measure);

// A banded table as a dense EffectTable on its band grid: axes from the
// templates (band map dropped where it is the identity over all merged
// cells), the given support, and its variance under the band masses.
Result<EffectTable> emit_table(Banded b, std::span<const AxisId> templates, std::span<const std::size_t> cells,
                               const Measure& measure, std::vector<double> support);

}  // namespace quorvel::banding

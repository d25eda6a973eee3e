// Cell-correction folding: a model's correction tables treated as raw
// effects (added cell by cell into the raw table of their support before
// purification), a correction bank purified on its own, and the cell layout
// a correction table over some model axes must have.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "../data/bin.hpp"
#include "../error.hpp"
#include "../model/correction.hpp"
#include "../model/model.hpp"
#include "../tables/bank.hpp"
#include "../tables/merged_grids.hpp"
#include "accumulate.hpp"

namespace quorvel {

// Adds every correction table into the raw table of its support (the
// distinct raw features of its axes), creating a dense table when absent.
Status fold_correction_bank_into_raw(std::span<const AxisProvenance> provenance, const MergedGrids& grids,
                                     std::span<const CorrectionTable> tables, RawBank& raw);
// The model's own correction bank, when it has one.
Status fold_correction_into_raw(const Model& model, const MergedGrids& grids, RawBank& raw);

// The correction tables purified alone (intercept 0 before purification)
// under the reference weights of the given rows.
Result<TableBank> purify_correction(const Model& model, const BinnedMatrix& rows, const RefMeasure& measure,
                                    std::optional<std::span<const float>> mass,
                                    std::span<const CorrectionTable> tables);

struct CorrectionScaffold {
    std::vector<std::uint32_t> shape;                     // merged cells per axis
    std::vector<std::vector<std::uint32_t>> bin_to_cell;  // per axis, model bin -> merged cell
};

// The layout of a correction table over the given model axes (ascending).
Result<CorrectionScaffold> correction_scaffold(std::span<const AxisProvenance> provenance,
                                               std::span<const BorderGrid> model_grids, const MergedGrids& grids,
                                               std::span<const std::uint32_t> axes);

}  // namespace quorvel

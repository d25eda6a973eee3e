// Cell maps: per raw feature, the map from model bins (or, for a categorical
// feature with several channel axes, tuples of channel bins) to the merged
// table cells a bank indexes its tables by. A row's cell vector holds its
// merged cell on every raw feature (entry r for raw feature r).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "../cat/encoder.hpp"
#include "../cat/joint.hpp"
#include "../data/bin.hpp"
#include "../data/grid.hpp"
#include "../error.hpp"

namespace quorvel {

// A raw feature served by one model axis.
struct SingleAxisCellMap {
    std::size_t axis = 0;
    std::vector<std::uint32_t> bin_to_cell;  // indexed by model bin; entry 0 is cell 0
};

// Variant index 0: single-axis map; 1: joint map over two or more channel axes.
using RawCellMap = std::variant<SingleAxisCellMap, JointCatAxis>;

// Serving cell maps of one table model, with copies of the inputs they were
// built from so that a call handed prebuilt maps can prove they fit.
struct CellMaps {
    std::vector<RawCellMap> maps;
    std::vector<BorderGrid> merged_grids;
    std::vector<BorderGrid> grids;
    std::vector<AxisProvenance> provenance;
    CatEncoderStore encoders;
};

// Data columns, grids and provenance equally many; every column n_rows long.
Status check_cell_map_matrix(const BinnedMatrix& m);

// One map per raw feature, from the bank's merged grids and the per-axis
// grids and provenance of a checked matrix (or of the model).
Result<std::vector<RawCellMap>> build_cell_maps_for(std::span<const BorderGrid> merged_grids,
                                                    const CatEncoderStore& encoders,
                                                    std::span<const BorderGrid> grids,
                                                    std::span<const AxisProvenance> provenance);

// Writes the row's cell vector (as many entries as the shorter of maps and
// cells). The first failure ends the row; entries written before it stay.
Status fill_row_cells(std::span<const std::vector<std::uint8_t>> columns, std::span<const RawCellMap> maps,
                      std::size_t row, std::span<std::uint32_t> cells);

// Cell vectors of rows [row_begin, row_begin + n) into `cells`, row i at
// cells[i * stride, i * stride + maps.size()). Fills feature by feature; its
// error is the one fill_row_cells gives for the first failing row.
Status fill_rows_cells(std::span<const std::vector<std::uint8_t>> columns, std::span<const RawCellMap> maps,
                       std::size_t row_begin, std::size_t n, std::size_t stride, std::span<std::uint32_t> cells);

// Per raw feature, every row's merged cell (computed per feature in parallel).
Result<std::vector<std::vector<std::uint32_t>>> column_cells(std::span<const RawCellMap> maps, const BinnedMatrix& m);
// Checks the matrix and builds the maps first.
Result<std::vector<std::vector<std::uint32_t>>> column_cells(std::span<const BorderGrid> merged_grids,
                                                             const CatEncoderStore& encoders, const BinnedMatrix& m);

// Raw feature count implied by a provenance: 1 + the largest raw id, 0 when empty.
std::size_t raw_feature_count(std::span<const AxisProvenance> provenance) noexcept;

}  // namespace quorvel

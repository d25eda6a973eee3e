// Merged grids: per raw feature, the coarsest grid on which every tree of an
// ensemble is constant along that feature (cut only at model borders some
// split uses), and the conversions between model bins and merged cells.
// A categorical raw feature with several channel axes becomes one joint axis
// whose cells are the channel-bin combinations seen at fit time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../cat/joint.hpp"
#include "../data/bin.hpp"
#include "../data/grid.hpp"
#include "../error.hpp"
#include "bank.hpp"

namespace quorvel {

struct Model;

// One raw feature's merged axis. Cell 0 is the missing cell; on a single-axis
// feature a present model bin b falls in cell 1 + #(positions <= b - 2).
struct MergedAxis {
    std::vector<float> borders;             // the used model borders, ascending; empty on a joint axis
    std::vector<std::size_t> positions;     // each merged border's index in the model grid
    std::optional<JointCatAxis> joint;      // categorical feature with two or more channels
    std::size_t model_axis = 0;             // single-axis feature only
    std::uint16_t n_bins = 0;               // that model axis's bin count (0 on a joint axis)

    // Merged cells along the axis: joint cell count, else borders + 2.
    std::uint64_t cell_count() const noexcept;

    Result<std::uint32_t> model_bin_to_cell(std::uint8_t bin) const;
    // The lowest model bin of a merged cell (single-axis features).
    Result<std::uint8_t> rep_model_bin(std::uint32_t cell) const;
    // A bin of the given model axis lying in the merged cell.
    Result<std::uint8_t> rep_model_bin_for_axis(std::uint32_t cell, std::size_t model_axis) const;
    // Writes a representative bin of the cell for every model axis of the feature.
    Status write_rep_bins(std::uint32_t cell, std::span<std::uint8_t> row_bins) const;
    // Every row's merged cell.
    Result<std::vector<std::uint32_t>> cell_for_every_row(const BinnedMatrix& m) const;
};

struct MergedGrids {
    std::vector<MergedAxis> axes;  // index = raw feature id
    std::size_t n_model_axes = 0;  // provenance length (grid count for from_border_grids)

    static Result<MergedGrids> from_model(const Model& model);
    // Rebuilds the axes of a stored bank: each merged grid stands for its own axis.
    static MergedGrids from_border_grids(std::span<const BorderGrid> grids);

    Result<AxisId> axis_id(std::uint32_t raw) const;
    std::size_t size() const noexcept { return axes.size(); }
};

// Cell count of one raw feature's merged axis, or "merged grid missing raw feature {}".
Result<std::uint64_t> raw_cell_count(const MergedGrids& grids, FeatureId raw);
// Cell count of a support (product of its features' cell counts).
Result<std::uint64_t> support_cell_count(const MergedGrids& grids, const FeatureSet& u);

}  // namespace quorvel

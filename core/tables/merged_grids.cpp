#include "merged_grids.hpp"

#include "../model/model.hpp"

namespace quorvel {
namespace {
std::unexpected<QmError> todo() { return err_internal("not built yet"); }
}
std::uint64_t MergedAxis::cell_count() const noexcept { return joint ? joint->cell_count : borders.size() + 2; }
Result<std::uint32_t> MergedAxis::model_bin_to_cell(std::uint8_t) const { return todo(); }
Result<std::uint8_t> MergedAxis::rep_model_bin(std::uint32_t) const { return todo(); }
Result<std::uint8_t> MergedAxis::rep_model_bin_for_axis(std::uint32_t, std::size_t) const { return todo(); }
Status MergedAxis::write_rep_bins(std::uint32_t, std::span<std::uint8_t>) const { return todo(); }
Result<std::vector<std::uint32_t>> MergedAxis::cell_for_every_row(const BinnedMatrix&) const { return todo(); }
Result<MergedGrids> MergedGrids::from_model(const Model&) { return todo(); }
MergedGrids MergedGrids::from_border_grids(std::span<const BorderGrid>) { return {}; }
Result<AxisId> MergedGrids::axis_id(std::uint32_t) const { return todo(); }
}  // namespace quorvel

/*
 * Four functions of the explain code are defined here, and each one ignores its arguments and
 * returns the same internal error.
 */
#include "accumulate.hpp"
#include "plan.hpp"
#include "purify.hpp"
#include "supports.hpp"
#include "variance.hpp"
#include "weights.hpp"

namespace quorvel {
namespace {
// The returned value holds only the error, so it converts to Status and to any Result type, and
// one helper serves all four signatures.
std::unexpected<QmError> todo() { return err_internal("not built yet"); }
}
Result<Accumulation> accumulate_with_plan(const Model&, const MergedGrids&, const TableBudget&,
                                          std::span<const FeatureSet>, const AllocationPlan&) { return todo(); }
Result<std::size_t> leaf_index_for_tuple(std::span<const AxisProvenance>, std::span<const Split>,
                                         const MergedGrids&, const FeatureSet&, std::span<const std::uint32_t>) { return todo(); }
Status fill_support(std::span<EffectTable>, const MergedGrids&, const BinnedMatrix&,
                    std::optional<std::span<const float>>) { return todo(); }
Result<TableBank> purify_with_budget(RawBank, const WeightCache&, const MergedGrids&, const TableBudget*) { return todo(); }
}  // namespace quorvel

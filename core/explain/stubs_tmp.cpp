#include "accumulate.hpp"
#include "plan.hpp"
#include "purify.hpp"
#include "supports.hpp"
#include "variance.hpp"
#include "weights.hpp"

namespace quorvel {
namespace {
std::unexpected<QmError> todo() { return err_internal("not built yet"); }
}
Result<Accumulation> accumulate_with_plan(const Model&, const MergedGrids&, const TableBudget&,
                                          std::span<const FeatureSet>, const AllocationPlan&) { return todo(); }
Result<std::size_t> leaf_index_for_tuple(std::span<const AxisProvenance>, std::span<const Split>,
                                         const MergedGrids&, const FeatureSet&, std::span<const std::uint32_t>) { return todo(); }
Status fill_support(std::span<EffectTable>, const MergedGrids&, const BinnedMatrix&,
                    std::optional<std::span<const float>>) { return todo(); }
std::vector<double> AxisRule::raw_weights(std::span<const double>, std::size_t, double) const { return {}; }
Result<AxisRule> axis_rule(const RefMeasure&) { return todo(); }
Status check_row_mass(std::string_view, std::optional<std::span<const float>>, std::size_t) { return todo(); }
Result<WeightCache> build_weights(const BinnedMatrix&, const MergedGrids&, const RefMeasure&,
                                  std::optional<std::span<const float>>) { return todo(); }
Result<WeightCache> build_weights_from_support_with(const TableBank&, const RefMeasure&,
                                                    const std::vector<std::vector<double>>*) { return todo(); }
Result<std::optional<Tensor>> support_for_axes(std::span<const EffectTable>, std::span<const AxisId>) { return todo(); }
Result<double> table_variance(const FeatureSet&, const Tensor&, const WeightCache&) { return todo(); }
FeatureSet support_without(const FeatureSet& u, std::size_t) { return u; }
Status add_bank_assign(TableBank&, const TableBank&) { return todo(); }
Result<TableBank> purify_with_budget(RawBank, const WeightCache&, const MergedGrids&, const TableBudget*) { return todo(); }
}  // namespace quorvel

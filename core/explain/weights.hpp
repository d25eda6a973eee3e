// Reference weights: the per-raw-feature cell weights a reference measure
// reduces to, built from rows or recovered from a stored bank's supports.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "../data/bin.hpp"
#include "../error.hpp"
#include "../tables/bank.hpp"
#include "../tables/merged_grids.hpp"
#include "../tables/tensor.hpp"

namespace quorvel {

enum class AxisRuleKind : std::uint8_t { Uniform = 0, Laplace = 1, Floor = 2 };

struct AxisRule {
    AxisRuleKind kind = AxisRuleKind::Uniform;
    double param = 0.0;  // laplace or floor

    // Unnormalised weights of n cells from their masses and the mass scale.
    std::vector<double> raw_weights(std::span<const double> masses, std::size_t n, double scale) const;
};

Result<AxisRule> axis_rule(const RefMeasure& measure);

struct WeightCache {
    std::vector<std::vector<double>> axis_weights;  // index = raw id; weight per merged cell, sum 1
    RefMeasure measure;
};

// Row mass check shared by every operation that weights rows; `what` names
// the operation in the two texts ("explain", "weight", "support", ...).
Status check_row_mass(std::string_view what, std::optional<std::span<const float>> mass, std::size_t n_rows);

Result<WeightCache> build_weights(const BinnedMatrix& rows, const MergedGrids& grids, const RefMeasure& measure,
                                  std::optional<std::span<const float>> mass);
Result<WeightCache> build_weights_from_support_with(const TableBank& bank, const RefMeasure& measure,
                                                    const std::vector<std::vector<double>>* marginals);
// Row-mass marginal of `axes` from the lowest-order table covering them.
Result<std::optional<Tensor>> support_for_axes(std::span<const EffectTable> tables, std::span<const AxisId> axes);

}  // namespace quorvel

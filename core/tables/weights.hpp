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
#include "bank.hpp"
#include "merged_grids.hpp"
#include "tensor.hpp"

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
// Divides every weight by their left-to-right sum; an empty list or a sum
// that is not positive is refused.
Result<std::vector<double>> normalise_weights(std::vector<double> raw);
// n equal weights summing to 1.
Result<std::vector<double>> uniform_weights(std::uint64_t n);

// The internal-bug texts of one projection's guards: a position beyond the
// source's axes, a target coordinate beyond its extent (not checked when
// null), a source cell that cannot be read.
struct ProjectionTexts {
    const char* position;
    const char* target;
    const char* source;
};
// Sums every cell of `src` (row-major, cells a sparse tensor does not store
// read as 0) onto the cell of a dense tensor of `shape` made of its
// coordinates at `pos`.
Result<Tensor> project_cells(const Tensor& src, std::span<const std::size_t> pos, std::span<const std::uint64_t> shape,
                             const ProjectionTexts& texts);

// Row-mass marginal of `axes` from the lowest-order table covering them.
Result<std::optional<Tensor>> support_for_axes(std::span<const EffectTable> tables, std::span<const AxisId> axes);

}  // namespace quorvel

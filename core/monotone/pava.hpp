// Weighted least-squares projection onto monotone shapes with floors on the
// signed steps: of one sequence (shifted_pava) and of every line of a table
// along one constrained feature (project_along).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../data/grid.hpp"
#include "../error.hpp"
#include "../tables/bank.hpp"

namespace quorvel {

// floors[l], when present, is the lowest signed step allowed between
// positions l and l+1 (signed: times -1 for a decreasing fit); an absent
// floor leaves the step free and splits the sequence there. All floors 0.0
// is the plain pool-adjacent-violators fit. Weights must be finite and > 0.
Result<std::vector<double>> shifted_pava(std::span<const double> values, std::span<const double> weights,
                                         std::span<const std::optional<double>> floors, bool increasing);

// Projects every line of `table` along `feature`. `values` and `weights`
// hold one entry per cell (row-major); `floors` one entry per step of the
// feature's merged grid. A merged step that stays inside one band is dropped;
// the band boundary takes the floor of the merged step at which it lies.
// Cells no present merged cell reaches (the missing cell) keep their values.
Result<std::vector<double>> project_along(const EffectTable& table, std::span<const double> values,
                                          std::span<const double> weights, std::uint32_t feature, bool increasing,
                                          std::span<const std::optional<double>> floors,
                                          std::span<const BorderGrid> merged_grids);

}  // namespace quorvel

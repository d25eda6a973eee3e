// The family of a monotone-constrained feature (its main effect and every
// interaction table that holds it) and the signed steps of those tables as
// the feature moves from one merged cell to the next.
//
// Step i is the move from merged cell i+1 to i+2 (cell 0, missing, takes part
// in no step); a signed step is multiplied by the constraint's sign so that a
// positive value always goes the constrained way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "../error.hpp"
#include "../tables/bank.hpp"

namespace quorvel {

// "monotone repair: {keyword}": an index or shape that a consistent bank
// never produces.
inline std::unexpected<QmError> repair_bug(std::string_view keyword) {
    return err_internal("monotone repair: {}", keyword);
}

struct Family {
    std::uint32_t feature = 0;
    bool increasing = true;
    double sign = 1.0;                  // +1 increasing, -1 decreasing
    std::size_t main = 0;               // bank table index of the main effect
    std::vector<std::size_t> dense;     // bank table indices, order >= 2, ascending
    std::vector<std::size_t> factored;  // bank factored indices, ascending
    std::uint64_t n_steps = 0;
};

// The step certificate of one interaction table of a family.
struct Steps {
    std::vector<std::uint32_t> partners;                   // raw ids of the other axes, axis order
    std::vector<std::vector<std::uint64_t>> partner_maps;  // merged cell -> table coordinate
    std::vector<std::uint64_t> partner_dims;               // coordinates per partner
    std::vector<double> floor;                             // smallest signed step per step (or a bound)
    std::optional<std::vector<double>> deltas;             // step-major, exact tables only
    std::uint64_t terms = 1;

    bool exact() const noexcept { return deltas.has_value(); }
};

// Largest work (boxes x steps x partner configurations) a factored effect
// may cost to be measured exactly; above it the box bound is used.
inline constexpr std::uint64_t kFactoredExactWork = 25'000'000;

// a * b, or absent when the product overflows 64 bits.
std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) noexcept;
// a * b, saturating at the largest value.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept;
// Row-major strides of the extents (last 1), saturating.
std::vector<std::uint64_t> row_major_strides(std::span<const std::uint64_t> extents);

// Table coordinate of merged cells 0..n-1 on the axis (its band on a banded axis).
Result<std::vector<std::uint64_t>> coord_map(const AxisId& axis, std::uint64_t n);
// Flat index of the coordinate-0 cell of every line along `axis`, ascending.
Result<std::vector<std::uint64_t>> line_bases(std::span<const std::uint64_t> extents, std::size_t axis);

// One Steps per dense table of the family, then one per factored effect.
Result<std::vector<Steps>> family_steps(const Family& family, const TableBank& bank);
// The n_steps signed steps of the (unbanded) main effect.
Result<std::vector<double>> main_steps(const EffectTable& main, const Family& family);

}  // namespace quorvel

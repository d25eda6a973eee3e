// The fit's own checks of target and weight rows, for the members that read
// rows of a fitted model's objective outside a fit (pruning, keep-sets,
// re-anchoring, monotone repair), and the same checks of the other per-row
// values members take from their caller (curvatures, masses, scores). Texts
// and row indices are the fit's.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "../error.hpp"
#include "loss.hpp"

namespace quorvel {

// The checks the starting score applies to every row, without its sums: y
// finite, weight finite and >= 0 (-0 passes), y in the objective's target
// range; the first failing row in row order, with the row's own index. Each
// list is read to its own end, so rows beyond the shorter one are checked
// too. Then, as a fit refuses them, weights without a positive one
// (`sample_weights_error`): every member that calls this re-anchors or
// judges on a weighted total. A `Softmax` objective passes: its class ids
// are checked where they are made, its weights by `check_multiclass_weights`.
Status check_fit_rows(const Loss& loss, RowsF32 y, RowsF32 weight);

// Whether the weights of a multiclass member must hold mass: `Positive` for
// one that re-anchors or judges on their total, `Any` for one whose total
// may be zero (the banding budget reads a zero total as a zero cap).
enum class WeightTotal : bool { Any, Positive };

// Every weight finite and >= 0 (-0 passes), with the single-output weight
// text under the label "multiclass"; with `Positive`, then a positive total
// as a fit requires it.
Status check_multiclass_weights(std::span<const float> weights, WeightTotal total);

// "{label} {name} len {len} != n_rows {n_rows}" when they differ.
Status check_row_count(std::string_view label, std::string_view name, std::size_t len, std::size_t n_rows);

// One 64-bit value per row that a member takes beside its rows: finite, and
// with `nonnegative` also >= 0 (-0 passes).
struct RowValues {
    std::string_view name;
    std::span<const double> values;
    bool nonnegative = false;
};

// Every list holds n_rows values (the first that does not is named), then
// every value passes, in one pass over the rows: the first failing row in
// row order, lists in the given order within a row, in the texts of the
// fit's row checks under `label` ("{label} {name}[{row}] must be finite, got
// {}", or "... must be finite and >= 0, got {}").
Status check_row_values(std::string_view label, std::size_t n_rows, std::span<const RowValues> lists);

}  // namespace quorvel

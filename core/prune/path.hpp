// The held-out deviance prune path of a single-output bank: scores every
// effect of a bank on folds of held-out rows, walks a hierarchical backward
// path removing one effect at a time (never an effect before every active
// effect containing it), and picks the smallest model within the
// standard-error rule of the best penalised held-out deviance. The walk is
// the one of drop_walk.hpp with one output.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "../cat/encoder.hpp"
#include "../data/bin.hpp"
#include "../error.hpp"
#include "../loss/loss.hpp"
#include "../tables/bank.hpp"
#include "drop_walk.hpp"
#include "records.hpp"

namespace quorvel {

// The held-out rows of one fold; everything is borrowed.
struct PruneFold {
    const BinnedMatrix* matrix = nullptr;
    std::span<const float> y;
    std::span<const float> w;
    std::optional<std::span<const float>> offset;
};

// Position i of the selection rows goes to fold i mod min(n_folds, rows)
// (one fold when n_folds is 0).
std::vector<std::vector<std::uint64_t>> split_selection(std::span<const std::uint64_t> selection,
                                                        std::uint64_t n_folds);

// Marks selection row r (below mask.size()) in `mask`. A row marked already
// is refused: listed twice, it would count twice in the held-out deviance
// and be dealt into two inner folds. `selection` is the whole list r comes
// from; it only words the refusal (see refuse_row_mask).
Status mark_selection_row(std::vector<bool>& mask, std::uint64_t r, std::span<const std::uint64_t> selection);

// A selection of only 0s and 1s that repeats one of them is a boolean mask
// passed where row indices belong; it is refused with a text that says so
// and names the conversion, naming the first entry that repeats an earlier
// one. Any other selection passes.
Status refuse_row_mask(std::span<const std::uint64_t> selection);

// That refusal over a whole selection list, naming the first entry that
// repeats an earlier one. Entries at or past n_rows are passed over: their
// range is each caller's own check, in its own words.
Status check_distinct_selection(std::span<const std::uint64_t> selection, std::size_t n_rows);

Result<std::pair<TableBank, PruneReport>> prune_bank(const TableBank& bank, const CatEncoderStore& encoders,
                                                     std::span<const PruneFold> folds, const Loss& loss,
                                                     const PruneConfig& config);

}  // namespace quorvel

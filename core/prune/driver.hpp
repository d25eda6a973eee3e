// The single-model prune road: explain a fitted tree model into its table
// bank, cut the held-out selection rows into folds, walk the prune path,
// re-anchor the retained bank's intercept and build the validated tables-only
// model.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "../error.hpp"
#include "../loss/loss.hpp"
#include "../model/model.hpp"
#include "../tables/table_model.hpp"
#include "path.hpp"
#include "records.hpp"

namespace quorvel {

// Request to widen the explained bank with candidate supports through the
// cell-correction refit before pruning.
struct FoldFidelity {
    std::vector<std::vector<std::uint32_t>> candidates;
    std::vector<bool> fit_rows;
    double base_scale = 20.0;
    double gamma = 2.0;
    std::uint64_t max_cells = 200000;
    std::uint32_t coarse_cells = 8;
};

struct PruneResult {
    TableModel model;
    PruneReport report;
};

// A fitted model and the rows it is explained and judged on, borrowed for the
// call: the binned rows with their targets, weights and offsets, the
// objective and the reference measure.
struct ModelRows {
    const Model& model;
    const BinnedMatrix& rows;
    std::span<const float> y;
    std::span<const float> weight;
    std::optional<std::span<const float>> offset;
    const Loss& objective;
    RefMeasure measure;
};

// One single-model prune: whether the retained bank's intercept is
// re-anchored, the held-out selection rows and their fold count, the prune
// settings and an optional widening of the bank before the walk.
struct PruneRequest : ModelRows {
    bool reanchor;
    std::span<const std::uint64_t> sel_rows;
    std::uint64_t n_folds;
    const PruneConfig& config;
    const std::optional<FoldFidelity>& fold_fidelity;
};

Result<PruneResult> prune_model_to_tables_pinned(const PruneRequest& req);

// The explained full bank every pruning entry starts from: gates off, the
// engine's table budget, the measure's row mass.
Result<TableBank> explain_full_bank(const Model& model, const BinnedMatrix& rows, std::span<const float> weight,
                                    std::optional<std::span<const float>> offset, RefMeasure measure);

}  // namespace quorvel

// Cross-validated prune selection: the prune reports of several folds and
// the supports of the full-data model become one keep-set, chosen by how
// often and how clearly the folds found each support worth its place, with
// a JSON report of every statistic and decision behind it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../error.hpp"
#include "records.hpp"

namespace quorvel {

struct SelectionSettings {
    double min_stability = 0.5;     // share of folds (kept or positive gain) a support needs
    double min_mean_gain = 0.0;     // mean held-out gain a support must exceed
    std::optional<double> drop_z;   // evidence rule: drop only when the mean is z standard errors below 0
    std::uint64_t keep_budget = 0;  // room the evidence rule may fill beyond the legacy selection
    bool fold_fidelity = false;     // echoed in the report
    bool prune_main_effects = false;
};

// The rows of one cross-validation fold: held-out rows (fold id k) and
// training rows (every other id), both ascending.
struct FoldSplit {
    std::vector<std::size_t> held;
    std::vector<std::size_t> train;
};
FoldSplit split_fold_rows(std::span<const std::int64_t> fold_of, std::size_t k);

// InvalidInput when no fold produced a report: there is nothing to select
// from, and an empty answer would read as "keep the main effects only".
Status check_fold_reports(std::span<const std::optional<PruneReport>> reports);

struct PruneSelection {
    std::vector<std::vector<std::uint32_t>> keep;  // ascending supports as raw ids
    std::string report;                           // compact JSON
};

// `reports` holds one entry per fold in fold order; an absent entry is a
// fold that produced no report. Only `kept` and `table_scores` are read.
Result<PruneSelection> aggregate_prune_selection(std::span<const std::vector<std::uint32_t>> full_supports,
                                                 std::span<const std::optional<PruneReport>> reports,
                                                 const SelectionSettings& settings);

}  // namespace quorvel

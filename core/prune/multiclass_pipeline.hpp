// The pure steps of the multiclass fit-and-prune pipeline: its entry checks
// (selection mask, class ids), the settings of the selection and fold fits,
// the selection outcomes of the fold vote and the ranked path, the gain map
// the budgets drop by, the pipeline's JSON report and its stage timing
// lines. The fits, the binning and the pools are the caller's.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../banding/driver.hpp"
#include "../error.hpp"
#include "../model/config.hpp"
#include "../model/model.hpp"
#include "../serialize/json.hpp"
#include "../tables/feature_set.hpp"
#include "../tables/multiclass_table_model.hpp"
#include "../util/profiler.hpp"
#include "budgets.hpp"
#include "multiclass_ranked_path.hpp"
#include "rebalance.hpp"
#include "records.hpp"
#include "selection.hpp"
#include "variances.hpp"

namespace quorvel {

// ---------------------------------------------------------------------------
// Entry checks.

// The row-shaped inputs of one call, by length; n_rows is the length of y.
struct PipelineShape {
    std::size_t n_rows = 0;
    std::span<const std::size_t> column_lengths;
    std::optional<std::size_t> weight_length;
    std::span<const std::size_t> cat_lengths;
    std::optional<std::span<const std::int64_t>> fold_of;
    std::uint64_t k_folds = 0;
    std::optional<std::size_t> fold_es_holdout_length;
    std::span<const std::uint64_t> sel_rows;
};

// Every shape, fold and selection-row check in the order a caller meets
// them; the selection mask (true for the listed rows) on success.
Result<std::vector<bool>> check_pipeline_shape(const PipelineShape& shape);

// Each y value a class id: finite, not negative (-0.0 is 0), whole and below
// n_classes; the first other row is refused by index.
Result<std::vector<std::uint32_t>> multiclass_class_ids(std::span<const float> y, std::size_t n_classes);

// ---------------------------------------------------------------------------
// Settings of the selection and fold fits.

// One boosted model for sel_bags 0 or 1; otherwise sel_bags outer bags with
// the cell refit off, at the booster's own bag subsample when it bags.
Config selection_fit_config(const Config& booster, std::uint16_t sel_bags);

// A fold fit's tree count: min(n_trees, max(64, 2 * max(1, ceil(T / B))))
// for a deploy class-0 model of T trees over B bags (0 read as 1); n_trees
// unchanged when ceil(T / B) does not fit a signed 32-bit count.
std::uint32_t fold_tree_cap(std::uint32_t n_trees, std::uint64_t deploy_trees, std::uint64_t bags);

// The selection settings further capped to the deploy model's size, with
// the folds' own patience when given.
Config fold_fit_config(const Config& selection, const Config& booster, std::uint64_t deploy_trees,
                       std::optional<std::uint32_t> fold_es_patience);

// ---------------------------------------------------------------------------
// Selection outcomes.

enum class KeepSelector : std::uint8_t { SingleSplitWalk, CvFoldVote, RankedPath };

// "single_split_walk", "cv_fold_vote", "ranked_path".
std::string_view keep_selector_name(KeepSelector s) noexcept;

struct SelectionOutcome {
    PruneReport report;  // `kept` is the keep-set
    KeepSelector selector = KeepSelector::SingleSplitWalk;
    std::optional<JsonValue> selection;  // fold vote and ranked path only
};

using RealizedSupports = std::span<const std::pair<FeatureSet, double>>;

// The fold vote's outcome from its aggregated selection: every realized
// support scored by the folds' mean gains, the ones not kept dropped.
Result<SelectionOutcome> fold_vote_outcome(RealizedSupports realized,
                                           std::span<const std::optional<PruneReport>> folds,
                                           const PruneSelection& selection, bool prune_main_effects);

// The ranked path's outcome: its keep-set screened by variance share, every
// realized support scored by its evidence.
SelectionOutcome ranked_path_outcome(RealizedSupports realized, const RankedPathResult& ranked,
                                     bool prune_main_effects, double path_min_share);

// Each table score's mean gain by its support: the order the budgets drop in.
SupportValues selection_gain_map(const PruneReport& report);

// ---------------------------------------------------------------------------
// The report.

struct PipelineReportInputs {
    const SelectionOutcome* outcome = nullptr;
    const BoxBudgetReport* box = nullptr;
    const TableBudgetReport* table = nullptr;
    const RebalanceReport* rebalance = nullptr;            // when the application rebalanced
    std::span<const BandingReport> banding;                 // read when `banded`
    bool banded = false;
    const MultiClassModel* deploy = nullptr;
    // The model returned: its class banks give "deployed", the supports it
    // holds, which can be fewer than "kept" (a refit that did not realise a
    // kept support, a table budget).
    const MultiClassTableModel* deployed = nullptr;
    std::uint64_t k_folds = 0;
    bool fold_of_given = false;
    bool prune_main_effects = false;
    std::uint64_t box_budget = 0;
    std::uint64_t table_budget = 0;
};

// One compact JSON object, keys of every object in ascending byte order.
Result<std::string> pipeline_report_json(const PipelineReportInputs& in);

// ---------------------------------------------------------------------------
// Stage timing.

// "[mc-prune] {name} {seconds:.2}s\n".
std::string mc_stage_line(std::string_view name, std::chrono::nanoseconds elapsed);

// Runs one stage; when QUORVEL_PROFILE is present at its start, writes the
// stage's timing line to standard error after it returns, failed or not.
template <class F>
decltype(auto) mc_stage(std::string_view name, F&& job) {
    if (!prof::present_now()) return std::forward<F>(job)();
    struct Line {
        std::string_view name;
        prof::Clock::time_point t0 = prof::Clock::now();
        ~Line() {
            try {
                prof::emit(mc_stage_line(name, prof::elapsed(t0, prof::Clock::now())));
            } catch (...) {  // a lost timing line never ends the stage
            }
        }
    } line{name};
    return std::forward<F>(job)();
}

}  // namespace quorvel

// Run-time reports of one boosting fit, carried by the model but never
// written to a document.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel {

// Why a boosting loop stopped; the number is the stored code.
enum class StopReason : std::uint8_t {
    MaxTrees = 0,       // ran n_trees rounds
    EarlyStopping = 1,  // the patience rule fired (and no observer asked to stop)
    NoSplit = 2,        // the growth found no admissible split
    Observer = 3,       // the observer answered true
};

// "max_trees", "early_stopping", "no_split" or "observer"; an unknown code
// gives "unknown".
std::string_view stop_reason_text(std::uint8_t code) noexcept;

// The boosting report of one fitted bag.
struct BagFitReport {
    // One entry per completed round (the observer's train deviance); empty
    // when no observer was set.
    std::vector<double> train_deviance_history;
    // One entry per completed round (validation deviance / validation weight
    // sum); empty without validation rows.
    std::vector<double> eval_deviance_history;
    std::uint32_t trees_kept = 0;       // trees in the returned model (saturating)
    std::uint32_t rounds_trained = 0;   // rounds completed (a no-split round does not count)
    std::uint8_t stop_reason = 0;       // a StopReason code

    bool operator==(const BagFitReport&) const = default;
};

// The report of the rate-collapse gate of the leaf step cap; present only
// when the gate was armed. Bag soups merge these over bags.
struct DeltaStepGateReport {
    bool engaged = false;
    std::optional<std::uint32_t> engaged_round;  // 0-based round that engaged it
    std::uint32_t bags_engaged = 0;
    std::uint32_t bags_total = 0;
    double min_log_rate_ratio = 0.0;
    double log_threshold = 0.0;
    double capped_step = 0.0;
    std::uint64_t rounds_checked = 0;

    bool operator==(const DeltaStepGateReport&) const = default;
};

}  // namespace quorvel

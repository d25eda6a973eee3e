// Smoothing of factored high-order effects: every jump between adjacent
// present cells of a numeric axis shrinks by a fraction alpha, through pairs
// of narrow correction boxes that keep the effect's weighted mean along the
// axis. Box and mask growth is bounded before any box is built.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "../error.hpp"
#include "../serialize/json_record.hpp"
#include "../tables/bank.hpp"

namespace quorvel {

struct HighOrderSmoothingReport {
    std::vector<std::uint32_t> features;
    std::size_t factored_idx = 0;
    double alpha = 0.0;
    std::size_t boxes_before = 0;
    std::size_t boxes_after = 0;
    bool applied = false;
    std::optional<std::string> skipped;  // why the effect was left as it was
    bool operator==(const HighOrderSmoothingReport&) const = default;
};
QUORVEL_JSON_CODEC(HighOrderSmoothingReport);

struct SmoothingBudget {
    std::size_t box_cap = 1024;        // boxes per effect after smoothing
    std::size_t added_boxes = 4096;    // shared by every effect of the call
    std::size_t added_masks = 2000000; // flags, shared by every effect of the call
};

// A new bank (the input is not changed) and one report per factored effect.
Result<std::pair<TableBank, std::vector<HighOrderSmoothingReport>>> smooth_high_order(
    const TableBank& bank, std::span<const std::uint32_t> numeric_raw, const SmoothingBudget& budget, double alpha);

// The reports as one compact JSON array.
std::string smoothing_reports_json(std::span<const HighOrderSmoothingReport> reports);

}  // namespace quorvel

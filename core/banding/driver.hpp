// Banding of a table bank: every interaction table becomes a small product
// grid of bands, chosen so that the curvature-weighted, cross-fitted move of
// the predictions stays within a fidelity budget; the banded bank is then
// re-purified and distilled back toward the training targets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "../error.hpp"
#include "../tables/bank.hpp"
#include "records.hpp"

namespace quorvel {

struct BandingReport {
    double tolerance = 0.0;
    double budget = 0.0;
    double noise_budget = 0.0;
    double deviance_budget = 0.0;
    double selected_mse = 0.0;
    double combined_mse = 0.0;
    double allocation_budget = 0.0;
    std::uint32_t calibration_rounds = 0;
    std::uint32_t tables = 0;
    std::map<std::uint8_t, std::uint64_t> cells_before;
    std::map<std::uint8_t, std::uint64_t> cells_after;
    std::uint64_t largest_after = 0;
    std::vector<std::uint32_t> reordered;
    std::optional<std::string> skipped;
};

// The banded bank (all tables dense) and its report. The input is not changed;
// a bank with no interaction table, or whose budget cannot be met, comes back
// as an unchanged copy.
Result<std::pair<TableBank, BandingReport>> band_bank(const TableBank& bank, const BandingRows& rows,
                                                      const BandingOptions& options);

// Compact JSON, keys in declaration order.
std::string banding_report_json(const BandingReport& r);
// A JSON array of reports, one per class.
std::string banding_reports_json(std::span<const BandingReport> reports);

}  // namespace quorvel

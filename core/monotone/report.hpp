// Monotone constraints and the report of their certification and repair,
// with its compact JSON text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../error.hpp"

namespace quorvel {

struct MonotoneSign {
    std::uint32_t feature = 0;  // raw feature id
    bool increasing = true;
};

struct FeatureReport {
    std::uint32_t feature = 0;
    std::int8_t sign = 1;                             // +1 increasing, -1 decreasing
    std::vector<std::vector<std::uint32_t>> tables;   // supports holding the feature, sorted
    std::string certificate = "exact";                // or "bound"
    double worst_step_before = 0.0;
    double worst_step_after = 0.0;
    double main_change = 0.0;
    std::vector<std::vector<std::uint32_t>> clipped;  // supports clipped for the feature, bank order
    double clip_change = 0.0;

    bool operator==(const FeatureReport&) const = default;
};

struct MonotoneReport {
    std::vector<FeatureReport> features;  // one per constraint, in input order
    bool certified = false;               // the model came back unchanged
    // Weighted mean deviance (exposure as offset) on the rows given, of the
    // input model and of the returned one: what the repair cost.
    double deviance_before = 0.0;
    double deviance_after = 0.0;

    bool operator==(const MonotoneReport&) const = default;
};

// Compact JSON, keys in field order; non-finite numbers as null.
Result<std::string> monotone_report_json(const MonotoneReport& report);

}  // namespace quorvel

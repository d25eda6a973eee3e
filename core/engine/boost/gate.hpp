// The delta-step gate: a rate-collapse detector that caps the leaf step of
// every tree from the round in which some training row's log rate ratio
// (score − offset − initial score) first falls below ln(collapse threshold).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "../../loss/loss.hpp"
#include "../../model/config.hpp"
#include "../../model/fit_reports.hpp"

namespace quorvel {

struct DeltaStepGateState {
    bool armed = false;
    double log_threshold = 0.0;
    double capped_step = 0.0;
    bool engaged = false;
    std::uint32_t engaged_round = 0;  // meaningful once engaged
    double min_log_rate_ratio = std::numeric_limits<double>::infinity();
    std::uint64_t rounds_checked = 0;

    // One check at the start of round t, only while armed and not engaged.
    // Returns whether the gate engaged in this call.
    bool observe(std::uint32_t round, std::span<const float> raw, std::optional<std::span<const float>> offset,
                 double init, std::span<const std::uint32_t> train_rows);

    // The fit's gate report; absent when the gate was never armed.
    std::optional<DeltaStepGateReport> report() const;

    bool operator==(const DeltaStepGateState&) const = default;
};

// Arms a gate from a (threshold, cap) pair: log threshold ln(threshold) and a
// capped step no larger than the objective's default step when it has one.
DeltaStepGateState arm_delta_step_gate(const GatedDeltaStep& pair, std::optional<float> default_step);

// The gate of a fit: unarmed when `max_delta_step` is configured or the
// policy is off; the explicit pair, or under the automatic policy the
// objective's own pair (unarmed when it has none). `default_step` is the
// objective's default maximum delta step.
DeltaStepGateState resolve_delta_step_gate(const Config& config, const Loss& loss,
                                           std::optional<float> default_step);

}  // namespace quorvel

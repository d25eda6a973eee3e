/*
 * Watches for training scores falling far below their starting point and latches when that
 * happens, keeping the step cap that goes with it. Resolving picks the threshold and cap from the
 * configuration or the loss; observation then runs round by round, taking the minimum over fixed
 * row chunks, and stops checking after the first crossing; the report copies the final state. The
 * cap is stored here, not applied.
 */
#include "gate.hpp"

#include <algorithm>
#include <cmath>

#include "../../util/parallel.hpp"

namespace quorvel {

DeltaStepGateState arm_delta_step_gate(const GatedDeltaStep& pair, std::optional<float> default_step) {
    DeltaStepGateState s;
    s.armed = true;
    // The threshold moves to log space once so that observe can compare score differences
    // directly: a threshold of 0.01 becomes about -4.605, and a row at -4.8 crosses it.
    s.log_threshold = std::log(static_cast<double>(pair.collapse_threshold));
    const double cap = static_cast<double>(pair.capped_step);
    if (default_step) {
        // The smaller of the two; a NaN cap yields the default.
        const double def = static_cast<double>(*default_step);
        s.capped_step = std::isnan(cap) ? def : (cap < def ? cap : def);
    } else {
        s.capped_step = cap;
    }
    return s;
}

DeltaStepGateState resolve_delta_step_gate(const Config& config, const Loss& loss,
                                           std::optional<float> default_step) {
    // A configured step cap takes precedence over the gate policy, even over an explicit pair.
    if (config.max_delta_step) return {};
    switch (config.max_delta_step_gated.mode) {
        case DeltaStepGatePolicy::Mode::Off: return {};
        case DeltaStepGatePolicy::Mode::Explicit:
            return arm_delta_step_gate(config.max_delta_step_gated.gate, default_step);
        case DeltaStepGatePolicy::Mode::ObjectiveDefault: break;
    }
    const std::optional<GatedDeltaStep> pair = loss.gated_max_delta_step();
    if (!pair) return {};
    return arm_delta_step_gate(*pair, default_step);
}

bool DeltaStepGateState::observe(std::uint32_t round, std::span<const float> raw,
                                 std::optional<std::span<const float>> offset, double init,
                                 std::span<const std::uint32_t> train_rows) {
    if (!armed || engaged) return false;
    // Smallest log rate ratio over the training rows, per fixed chunk; the
    // minimum (NaN ignored) does not depend on how chunks are combined.
    const std::size_t n = train_rows.size();
    const std::size_t chunks = chunk_count(n, kRowChunk);
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> chunk_min(chunks, inf);
    each_row_chunk(n, kRowChunk, [&](std::size_t c, std::size_t lo, std::size_t hi) {
        double m = inf;
        for (std::size_t i = lo; i < hi; ++i) {
            const std::uint32_t r = train_rows[i];
            if (r >= raw.size()) continue;
            const double off = offset && r < offset->size() ? static_cast<double>((*offset)[r]) : 0.0;
            const double v = static_cast<double>(raw[r]) - off - init;
            // A NaN value fails this comparison and is skipped; a chunk with no usable row keeps
            // infinity and so cannot trigger the gate.
            if (v < m) m = v;
        }
        chunk_min[c] = m;
    });
    double m = inf;
    for (double v : chunk_min)
        if (v < m) m = v;
    if (rounds_checked < std::numeric_limits<std::uint64_t>::max()) ++rounds_checked;
    // The running minimum is updated before the threshold test so the report includes the value
    // that engaged the gate.
    if (m < min_log_rate_ratio) min_log_rate_ratio = m;
    if (m < log_threshold) {
        engaged = true;
        engaged_round = round;
        return true;
    }
    return false;
}

std::optional<DeltaStepGateReport> DeltaStepGateState::report() const {
    if (!armed) return std::nullopt;
    DeltaStepGateReport r;
    r.engaged = engaged;
    if (engaged) r.engaged_round = engaged_round;
    r.bags_engaged = engaged ? 1 : 0;
    r.bags_total = 1;
    r.min_log_rate_ratio = min_log_rate_ratio;
    r.log_threshold = log_threshold;
    r.capped_step = capped_step;
    r.rounds_checked = rounds_checked;
    return r;
}

}  // namespace quorvel

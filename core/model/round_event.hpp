// The per-round record a boosting loop hands to a fit observer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace quorvel {

struct RoundEvent {
    std::optional<double> eval_deviance;  // holdout deviance / holdout weight; absent without holdout rows
    double train_deviance = 0.0;          // training deviance / training weight
    std::uint32_t bag = 0;                // the configuration's bag index
    std::uint32_t rounds = 0;             // rounds trained so far, this one included
    std::uint32_t n_trees = 0;            // configured trees
};

// Called once per completed round; answering true ends that boosting loop.
// Shared between copies of a configuration and called from the fitting
// thread, so it must be safe to call from any thread.
using RoundObserver = std::function<bool(const RoundEvent&)>;

}  // namespace quorvel

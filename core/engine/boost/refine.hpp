// Leaf refinement after growth: a few damped Newton steps on a new tree's
// leaf values with its splits fixed, judged by the objective on the training
// rows and backtracked until the objective falls.
//
// Squared error uses an exact per-leaf quadratic; the log-link objectives
// first try the closed form of refine_closed.hpp; everything else (and a
// declined closed form) evaluates the objective's own deviance over the
// gathered training rows.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../../data/bin.hpp"
#include "../../error.hpp"
#include "../../loss/loss.hpp"
#include "../../model/config.hpp"
#include "../../model/tree.hpp"
#include "../grow_params.hpp"
#include "fit_data.hpp"
#include "refine_steps.hpp"

namespace quorvel {

// What a round's leaf refinement reads (borrowed). `base_raw` holds every
// matrix row's score before this tree; `train_rows` are the rows the
// objective is judged on; `leaf_map` (one leaf per matrix row) is set when
// the tree was grown on exactly those rows; `gathered` when the loop already
// holds their y and weight.
struct RefineInputs {
    const Config* config = nullptr;
    FitData data;
    const GrowParams* params = nullptr;
    std::span<const float> base_raw;  // every matrix row
    std::span<const std::uint32_t> train_rows;
    std::optional<std::span<const std::uint8_t>> leaf_map;
    std::optional<GatheredRows> gathered;
};

// Refines `tree`'s leaves in place (nothing happens unless
// `leaf_refine_steps` > 0).
Status refine_tree_leaves_after_grow(const RefineInputs& in, ObliviousTree& tree);

}  // namespace quorvel

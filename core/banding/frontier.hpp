// Frontier search and budget calibration: per table a greedy path of ever
// finer band choices (each step refines the axis that buys the largest drop
// of the table's own move per added cell), then one exchange rate between
// move and cells bisected for the largest rate whose joint move meets the
// budget, deepening frontiers that stopped at the cell cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "../error.hpp"
#include "fidelity.hpp"

namespace quorvel::banding {

struct FrontierPoint {
    Choice choice;
    double mse = 0.0;
    double cells = 0.0;
};
using Frontier = std::vector<FrontierPoint>;

struct Calibration {
    std::vector<Choice> choices;
    std::vector<bool> at_end;
    double mse = 0.0;
    double lambda = 0.0;
    std::uint32_t rounds = 0;
};

struct SearchContext {
    const Fidelity* fidelity = nullptr;
    std::span<const Inter> inters;
    const std::vector<std::vector<std::size_t>>* sub_tables = nullptr;
    double budget = 0.0;
    double target = 0.0;  // per-table target
};

// Estimated band-grid cells of a choice.
double choice_cells(const Inter& inter, std::span<const std::uint8_t> choice);

// Extends the frontier of table t until it meets the per-table target (or
// cannot be refined: true) or passes the cell cap (false).
Result<bool> grow_frontier(const SearchContext& cx, std::size_t t, Frontier& frontier, double cap,
                           BlockScratch& scratch);

struct ChoicesAt {
    std::vector<Choice> choices;
    std::vector<bool> at_end;
};
// Each table's cheapest point at rate lambda, then sub-tables raised to be
// at least as fine as their parents on shared features.
Result<ChoicesAt> choices_at(const SearchContext& cx, std::span<const Frontier> frontiers, double lambda);

// Nothing when even the smallest rate exceeds the budget.
Result<std::optional<Calibration>> calibrate(const SearchContext& cx, std::span<const Frontier> frontiers);

Result<double> table_mse_sum(const Fidelity& fidelity, std::span<const Choice> choices);

// The frontier and calibration stages of the driver.
struct SearchOutcome {
    std::optional<Calibration> accepted;
    double finest_mse = 0.0;  // when nothing was accepted
    std::uint32_t rounds = 0;
};
// `mark` is called with the stage name once the first frontiers are grown.
Result<SearchOutcome> search_bands(const SearchContext& cx, bool profile, const std::function<void(const char*)>& mark);

}  // namespace quorvel::banding

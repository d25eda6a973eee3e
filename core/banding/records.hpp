// The records of one banding run: settings and training rows from the
// caller, the working row sets and the tables under banding (`Inter`), and
// the report the run hands back. The
// banded tables and the checked index helpers live with the band grids in
// tables/band_grid.hpp, below the purification that reads them too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../error.hpp"
#include "../tables/bank.hpp"
#include "../tables/band_grid.hpp"
#include "../tables/feature_set.hpp"

namespace quorvel {

struct DenseFactored;

// Settings of one banding call.
struct BandingOptions {
    double tolerance = 0.75;
    std::uint64_t max_select_rows = 60000;
    double pseudo_mass = 0.01;
    std::uint64_t pseudo_rows = 20000;
    std::uint64_t distill_sweeps = 40;
    double distill_prior_scale = 1.0;
    std::uint64_t seed = 0;
};

// The training rows, borrowed from the caller.
struct BandingRows {
    std::span<const std::vector<std::uint32_t>> column_cells;  // per raw feature, merged cell per row
    std::span<const double> h;                                 // loss curvature per row
    std::span<const double> mass;                              // weight x exposure per row
    std::span<const double> target;                            // the model's raw score per row
    double sigma = 0.0;
    double mse_cap = std::numeric_limits<double>::infinity();
};

namespace banding {

// A set of rows: merged cell per raw feature and a weight per row. The row
// count is the length of `w`.
struct RowSet {
    std::vector<std::vector<std::uint32_t>> cells;
    std::vector<double> w;
    std::size_t n_rows() const noexcept { return w.size(); }
};

// One table under banding; its position in the run's list is its index.
struct Inter {
    std::vector<std::size_t> raw;    // raw ids in feature-set order
    std::vector<std::size_t> cells;  // merged cell count per axis
    std::vector<AxisId> axes;
    const EffectTable* dense = nullptr;        // exactly one of the two sources is set
    const FactoredEffect* factored = nullptr;
    FeatureSet u;
    // A factored source's value at every merged cell (row-major over
    // `cells`), when it has been materialised: a box sum per cell once
    // instead of one per row read.
    std::vector<double> cell_values;
    // A factored source that is not materialised, summed out on its class
    // grid once (the box sums Inter::at takes), when the grid was small
    // enough: every later read of the table's rows looks values up there.
    std::shared_ptr<const DenseFactored> grid = nullptr;

    // The table's value at one merged cell per axis.
    Result<double> at(std::span<const std::size_t> coords) const;
    // Fills cell_values for a factored source of at most max_cells cells.
    Status materialise(std::uint64_t max_cells);
    // Sets `grid` for a factored source left unmaterialised whose class grid
    // has at most max_entries entries.
    Status summarise(std::size_t max_entries);
};

}  // namespace banding

// What one banding run did: its budgets, the cell counts per table order
// before and after, or why it changed nothing.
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

}  // namespace quorvel

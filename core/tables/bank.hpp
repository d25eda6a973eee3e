// Table bank records: axes, dense/sparse effect tables, factored high-order
// effects, the reference measure and the bank, with the per-row evaluation
// every scoring path uses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "../cat/encoder.hpp"
#include "../data/bin.hpp"
#include "../data/grid.hpp"
#include "../error.hpp"
#include "feature_set.hpp"
#include "tensor.hpp"

namespace quorvel {

// One axis of a table over the merged cells of a raw feature (cell 0 is the
// missing cell). A banded axis indexes its table by band.
struct AxisId {
    FeatureId raw;
    std::vector<float> borders;                             // empty on a joint axis
    std::uint32_t cells = 2;                                // or joint cells, or bands
    std::optional<std::vector<std::uint8_t>> joint_channels;  // channel codes, joint axis only
    std::optional<std::vector<std::uint32_t>> band_of;       // merged cell -> band

    // Borders at which a banded numeric axis changes band; absent when the
    // axis is not a banded numeric axis or its bands are not monotone.
    std::optional<std::vector<float>> band_borders() const;

    bool operator==(const AxisId&) const = default;
};

struct SeBand {
    Tensor per_cell;
    bool operator==(const SeBand&) const = default;
};

// One dense or sparse purified effect.
struct EffectTable {
    FeatureSet u;
    std::vector<AxisId> axes;  // one per id of u, same order
    Tensor values;             // shape = the axes' cells
    Tensor support;            // row mass per cell, same shape
    std::optional<SeBand> se_band;
    double variance = 0.0;

    // The effect's value for a row given its merged cell per raw feature.
    Result<double> eval(std::span<const std::uint32_t> x_cells) const;

    bool operator==(const EffectTable&) const = default;
};

// One box of a factored effect: 2^d corner coefficients selected by the
// per-axis low-side flags of the row's cells.
struct FactoredBox {
    std::vector<double> p;
    std::vector<std::vector<bool>> low;
    bool operator==(const FactoredBox&) const = default;
};

inline constexpr std::size_t kFactoredMinOrder = 3;
inline constexpr std::size_t kFactoredMaxOrder = 8;

// An effect of order 3 to 8 held as a sum of boxes.
struct FactoredEffect {
    FeatureSet u;
    std::vector<AxisId> axes;
    std::vector<std::vector<double>> per_axis_w;  // per axis, weight per merged cell (sum 1)
    std::vector<FactoredBox> boxes;
    double variance = 0.0;

    Result<double> eval(std::span<const std::uint32_t> x_cells) const;
    Status validate_shape() const;
    // Mean square of the effect under the product of the per-axis weights.
    double compute_variance() const;

    bool operator==(const FactoredEffect&) const = default;
};

// Per-axis 2x2 overlap table: entry (x, y) at 2x + y, x the corner bit of the
// first box, y of the second.
using OverlapTable = std::array<double, 4>;

// The overlap table of every ordered pair of masks (entry i * n + j for
// masks i and j) under the cell weights w.
std::vector<OverlapTable> overlap_tables(std::span<const std::vector<bool>* const> masks, std::span<const double> w);

// Depth-first corner-table inner product of two boxes' coefficients a and b
// under per-axis overlap tables, pruning zero-product branches. Adds into acc.
void inner_walk(std::span<const OverlapTable> tables, std::span<const double> a, std::span<const double> b,
                double x, std::size_t d, std::size_t i, std::size_t j, double& acc);

enum class RefMeasureKind : std::uint8_t { ProductMarginals = 0, Uniform = 1, Joint = 2, ExposureMarginals = 3 };

// The reference measure a bank was purified under.
struct RefMeasure {
    RefMeasureKind kind = RefMeasureKind::ProductMarginals;
    float param = 0.0f;  // laplace (ProductMarginals) or floor (ExposureMarginals); 0 otherwise

    static RefMeasure product_marginals(float laplace) { return {RefMeasureKind::ProductMarginals, laplace}; }
    static RefMeasure uniform() { return {RefMeasureKind::Uniform, 0.0f}; }
    static RefMeasure joint() { return {RefMeasureKind::Joint, 0.0f}; }
    static RefMeasure exposure_marginals(float floor) { return {RefMeasureKind::ExposureMarginals, floor}; }
    float laplace() const { return param; }
    float floor() const { return param; }

    bool operator==(const RefMeasure& o) const {
        if (kind != o.kind) return false;
        bool has_param = kind == RefMeasureKind::ProductMarginals || kind == RefMeasureKind::ExposureMarginals;
        return !has_param || param == o.param;
    }
};

// An intercept plus one purified effect per support.
struct TableBank {
    double f0 = 0.0;
    std::vector<EffectTable> tables;
    std::vector<BorderGrid> merged_grids;  // one per raw feature, index = raw id
    RefMeasure w;
    std::vector<FactoredEffect> factored;
    // Not stored: set by the joint-variance measurement.
    std::optional<double> joint_variance;

    // f0 + every table + every factored effect, left to right in 64 bits.
    Result<double> score_cells(std::span<const std::uint32_t> x_cells) const;

    // Variance shares and the Shapley split (variance_shares.cpp).
    //
    // Measures on aligned rows (binned with the model grids, `encoders` being
    // that model's) each effect's mass-weighted population variance and that
    // of the summed effects (joint_variance). The bank is written only once
    // every row has been read, so a failure leaves it as it was.
    Status measure_joint_variance(const CatEncoderStore& encoders, const BinnedMatrix& m,
                                  std::optional<std::span<const float>> mass = std::nullopt);
    // Each effect's share of the total variance (the measured joint variance
    // under the Joint measure, else the sum of the effects' variances),
    // sorted by share descending, ties by support.
    std::vector<std::pair<FeatureSet, double>> sobol() const;
    // A row's effect values shared equally among each effect's raw features:
    // one entry per merged grid, summing to the row's score minus f0.
    Result<std::vector<double>> shap(std::span<const std::uint32_t> x_cells) const;
};

// The Shapley split of one effect value: v / order added to phi at every raw
// id of u (an effect of order 0 adds nothing).
Status add_shap_shares(const FeatureSet& u, double v, std::span<double> phi);

}  // namespace quorvel

/*
 * Checks what a fit is given and turns it into the forms that growth works on. Validation looks at
 * option conflicts and at the shape and contents of the binned columns; preparation then settles
 * weights, constraint bytes and the axis list in one output object; parameter building widens the
 * configured floats to double. The preparation step does not repeat the column checks, so a matrix
 * has to be validated separately. The learning rate is computed per round from the configuration
 * alone.
 */
#include "inputs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "../../util/alloc.hpp"
#include "../../util/parallel.hpp"

namespace quorvel {

namespace {

// Parses the axis index of a default feature name "f{axis}": decimal digits
// with an optional leading '+', no overflow.
std::optional<std::size_t> parse_axis_name(std::string_view name) {
    // Accepts "f12" as 12 and "f+3" as 3, and leading zeros do not count: "f03" is also axis 3. A
    // bare "f", "f-1" and names with another prefix yield nothing.
    if (name.empty() || name.front() != 'f') return std::nullopt;
    std::string_view digits = name.substr(1);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::size_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::size_t d = static_cast<std::size_t>(c - '0');
        // Testing against (max - d) / 10 before multiplying keeps v * 10 + d from wrapping round
        // to a small, valid-looking axis.
        if (v > (std::numeric_limits<std::size_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

Status validate_column(const BinnedMatrix& m, std::size_t i) {
    const auto& col = m.data[i];
    const BorderGrid& g = m.grids[i];
    if (col.size() != m.n_rows)
        return err_shape("BinnedMatrix column {} len {} != n_rows {}", i, col.size(), m.n_rows);
    if (g.missing_bin != 0) return err_invalid_input("BinnedMatrix grid {} missing_bin must be 0, got {}", i, g.missing_bin);
    // With at most 255 bins, the highest legal bin index is 254, which fits the byte used per
    // cell.
    if (g.n_bins < 1 || g.n_bins > 255)
        return err_invalid_input("BinnedMatrix grid {} n_bins must be in 1..=255, got {}", i, g.n_bins);
    // Bin 0 is taken by missing values, and k borders cut the rest into k + 1 ranges, hence k + 2
    // bins: 3 borders need 5. A grid with a single bin has room for the missing bin alone and may
    // carry no border.
    if (g.n_bins == 1) {
        if (!g.borders.empty())
            return err_invalid_input("BinnedMatrix grid {} has n_bins=1 but {} borders", i, g.borders.size());
    } else if (static_cast<std::size_t>(g.n_bins) != g.borders.size() + 2) {
        return err_invalid_input("BinnedMatrix grid {} n_bins {} != borders.len()+2 ({})", i, g.n_bins,
                                 g.borders.size() + 2);
    }
    for (std::size_t b = 0; b < g.borders.size(); ++b)
        if (!std::isfinite(g.borders[b])) return err_invalid_input("BinnedMatrix grid {} border {} must be finite", i, b);
    // Equal neighbours are refused as well as descending ones; NaN has already been ruled out by
    // the finiteness pass.
    for (std::size_t b = 1; b < g.borders.size(); ++b)
        if (!(g.borders[b - 1] < g.borders[b]))
            return err_invalid_input("BinnedMatrix grid {} borders must be strictly ascending", i);
    // The common case is a clean column: one branch-free pass for the largest
    // bin, and a search for the first offender only when there is one.
    std::uint8_t top = 0;
    for (std::uint8_t b : col) top = b > top ? b : top;
    if (top >= g.n_bins) {
        for (std::size_t r = 0; r < col.size(); ++r)
            if (col[r] >= g.n_bins)
                return err_invalid_input("BinnedMatrix column {} row {} bin {} outside grid n_bins {}", i, r, col[r],
                                         g.n_bins);
    }
    return {};
}

}  // namespace

Status validate_fit_request(const Config& config, const FitRequest& fit_request) {
    if (!fit_request.monotone.empty()) {
        if (const auto* bag = config.booster.ensemble.outer_bag(); bag && bag->cell_refit)
            return err_config("cell_refit is incompatible with monotone constraints");
    }
    QM_TRY(fit_request.interaction.validate(config));
    return fit_request.credibility.validate();
}

Status validate_binned_matrix(const BinnedMatrix& matrix) {
    const std::size_t n = matrix.data.size();
    // The grid length must be checked before the parallel pass, which indexes grids by column
    // number without a bounds check.
    if (matrix.grids.size() != n)
        return err_shape("BinnedMatrix grids len {} != data len {}", matrix.grids.size(), n);
    if (matrix.provenance.size() != n)
        return err_shape("BinnedMatrix provenance len {} != data len {}", matrix.provenance.size(), n);
    // One task per column; the lowest failing column's error wins, as in a
    // serial walk.
    return parallel_chunks(n, [&](std::size_t i) { return validate_column(matrix, i); });
}

Result<std::vector<std::uint8_t>> resolve_monotone(const FitRequest& fit_request, std::size_t n_axes) {
    QM_TRY_ASSIGN(std::vector<std::uint8_t> out, try_alloc<std::uint8_t>(n_axes, "monotone bytes", kMonoNone));
    for (const auto& [name, sign] : fit_request.monotone) {
        const std::optional<std::size_t> axis = parse_axis_name(name);
        if (!axis) return err_config("unknown monotone feature `{}`; expected default name f{{axis}}", name);
        if (*axis >= n_axes) return err_config("monotone feature `{}` is outside {} model axes", name, n_axes);
        out[*axis] = sign == MonoSign::Increasing ? kMonoIncreasing : kMonoDecreasing;
    }
    return out;
}

Status prepare_fit_basics(FitBasics& out, const FitRequest& fit_request, const BinnedMatrix& matrix) {
    const std::size_t n = matrix.n_rows;
    if (fit_request.weight) {
        if (fit_request.weight->size() != n) return err_shape("weight len {} != n_rows {}", fit_request.weight->size(), n);
        out.weight = *fit_request.weight;
    } else {
        QM_TRY_ASSIGN(out.unit_weights, try_alloc<float>(n, "unit weight", 1.0f));
        out.weight = out.unit_weights;
    }
    QM_TRY_ASSIGN(out.mono_bytes, resolve_monotone(fit_request, matrix.n_axes()));
    // The view is set when at least one axis is constrained. It points into mono_bytes, so that
    // buffer must not be resized or freed while the view is in use.
    if (std::any_of(out.mono_bytes.begin(), out.mono_bytes.end(), [](std::uint8_t b) { return b != kMonoNone; }))
        out.monotone = std::span<const std::uint8_t>(out.mono_bytes);
    // The axis list holds 32-bit numbers, so a larger count is refused before iota could wrap.
    if (matrix.n_axes() > std::numeric_limits<std::uint32_t>::max())
        return err_internal("more than u32::MAX features");
    QM_TRY_ASSIGN(out.all_axes, try_alloc<std::uint32_t>(matrix.n_axes(), "axis list"));
    std::iota(out.all_axes.begin(), out.all_axes.end(), std::uint32_t{0});
    return {};
}

GrowParams fit_grow_params(const Config& config, const FitRequest& fit_request,
                           std::optional<std::span<const std::uint8_t>> monotone) {
    GrowParams params;
    params.max_delta_step = config.max_delta_step ? std::optional<double>(*config.max_delta_step) : std::nullopt;
    params.table_budget = table_budget_penalty(fit_request.interaction);
    params.lambda = static_cast<double>(config.lambda);
    params.l1_leaf = static_cast<double>(config.l1_leaf);
    params.min_split_gain = static_cast<double>(config.min_split_gain);
    params.interaction_gain_hurdle = static_cast<double>(config.interaction_gain_hurdle);
    params.seed = fit_request.seed;
    params.random_strength = static_cast<double>(config.booster.random_strength);
    // The groups are borrowed from the request, which must outlive the returned parameters.
    if (fit_request.interaction.groups)
        params.groups = std::span<const std::vector<FeatureId>>(*fit_request.interaction.groups);
    params.monotone = monotone;
    params.credibility = fit_request.credibility;
    params.quantized = config.quantized_histograms;
    // This depends on whether weights were supplied, not on their values: a request with explicit
    // weights of 1.0 still counts as weighted.
    params.unweighted = !fit_request.weight.has_value();
    params.allow_subtraction = true;
    params.max_order = fit_request.interaction.max_order;
    params.max_depth = fit_request.interaction.max_depth;
    return params;
}

double round_learning_rate(const Config& config, std::uint32_t round) {
    // Round 0 uses the full rate. With a rate of 0.1 and a decay of 0.5, round 2 gives 0.1 / (1 +
    // 1) = 0.05.
    return static_cast<double>(config.learning_rate) /
           (1.0 + static_cast<double>(round) * static_cast<double>(config.learning_rate_decay));
}

}  // namespace quorvel

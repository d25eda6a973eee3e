/*
 * Computes weighted least-squares fits whose steps respect per-step floors, first for one sequence
 * and then for every line of a table along one axis. A sequence is cut wherever a floor is absent,
 * and each piece is shifted by its cumulative floors, pooled into blocks and shifted back. The
 * table version lays out one axis once, then gathers, fits and writes back each line through the
 * sequence version. Failed size and index checks come back as errors, not partial results.
 */
#include "pava.hpp"

#include <cmath>

#include "../util/alloc.hpp"
#include "families.hpp"

namespace quorvel {

namespace {

// A run of neighbouring positions sharing one fitted level, held in sign-flipped, floor-shifted
// units; count says how many outputs it expands to.
struct Block {
    double value;
    double weight;
    std::size_t count;
};

// One segment: subtracting the cumulative floors turns "each step at least
// its floor" into "non-decreasing", which plain pooling solves.
void fit_segment(std::span<const double> values, std::span<const double> weights,
                 std::span<const std::optional<double>> floors, double d, std::vector<Block>& stack,
                 std::span<double> out) {
    const std::size_t n = values.size();
    std::vector<double> c(n, 0.0);
    // The dereference relies on the caller passing only present floors. With values 5, 5, unit
    // weights and an increasing floor of 1, c is 0, 1, the shifted values 5, 4 pool to 4.5, and
    // the output is 4.5, 5.5.
    for (std::size_t l = 0; l + 1 < n; ++l) c[l + 1] = c[l] + *floors[l];
    stack.clear();
    for (std::size_t l = 0; l < n; ++l) {
        stack.push_back({d * values[l] - c[l], weights[l], 1});
        // `!(a >= b)` merges NaN too: a NaN block never stands alone.
        while (stack.size() >= 2 && !(stack.back().value >= stack[stack.size() - 2].value)) {
            const Block top = stack.back();
            stack.pop_back();
            Block& prev = stack.back();
            const double w = prev.weight + top.weight;
            // The weighted mean is the least-squares level of the merged run; positive weights
            // keep the divisor above zero. Merging can lower prev below its own predecessor, so
            // the loop compares again. A NaN value spreads to its whole segment but not past an
            // absent floor.
            prev.value = (prev.value * prev.weight + top.value * top.weight) / w;
            prev.weight = w;
            prev.count += top.count;
        }
    }
    std::size_t l = 0;
    for (const Block& b : stack)
        for (std::size_t k = 0; k < b.count; ++k, ++l) out[l] = d * (b.value + c[l]);
}

bool positive_finite(double w) { return std::isfinite(w) && w > 0.0; }

// The table coordinates of the present merged cells along the axis, each
// once, and the floor of every table step between them.
struct Line {
    std::vector<std::uint64_t> order;
    std::vector<std::optional<double>> floors;
};

Line line_layout(std::span<const std::uint64_t> coord, std::span<const std::optional<double>> floors) {
    Line line;
    if (coord.size() < 2) return line;
    // Entry 0 of coord is skipped, so floor k governs the step from merged cell k+1 to k+2.
    line.order.push_back(coord[1]);
    for (std::size_t k = 0; k + 2 < coord.size(); ++k) {
        const std::uint64_t c = coord[k + 2];
        // Compares with the last kept coordinate only, so equal coordinates must be adjacent. For
        // coord 0, 1, 1, 2 the order becomes 1, 2 and the single floor kept is floors[1].
        if (c == line.order.back()) continue;
        line.floors.push_back(k < floors.size() ? floors[k] : std::nullopt);
        line.order.push_back(c);
    }
    return line;
}

}  // namespace

Result<std::vector<double>> shifted_pava(std::span<const double> values, std::span<const double> weights,
                                         std::span<const std::optional<double>> floors, bool increasing) {
    const std::size_t n = values.size();
    // Empty input is handled apart because n - 1 would wrap around in unsigned arithmetic.
    const bool floors_fit = n == 0 ? floors.empty() : floors.size() == n - 1;
    if (weights.size() != n || !floors_fit)
        return err_shape("shifted_pava: {} values, {} weights, {} floors", n, weights.size(), floors.size());
    for (double w : weights)
        if (!positive_finite(w)) return err_invalid_input("shifted_pava weights must be finite and positive");
    const double d = increasing ? 1.0 : -1.0;
    QM_TRY_ASSIGN(std::vector<double> out, try_alloc<double>(n, "pava"));
    return catch_allocation("pava", [&]() -> Result<std::vector<double>> {
        std::vector<Block> stack;
        for (std::size_t s = 0; s < n;) {
            // Segments end at an absent floor: with four values and only floors[1] absent, they
            // cover positions 0 to 1 and 2 to 3.
            std::size_t e = s;
            while (e < floors.size() && floors[e].has_value()) ++e;
            if (e >= n) return repair_bug("pava segment");
            const std::size_t len = e - s + 1;
            // A segment of len values has len - 1 inner floors, which leaves out the absent one at
            // its end.
            fit_segment(values.subspan(s, len), weights.subspan(s, len), floors.subspan(s, len - 1), d, stack,
                        std::span<double>(out).subspan(s, len));
            s = e + 1;
        }
        return std::move(out);
    });
}

Result<std::vector<double>> project_along(const EffectTable& table, std::span<const double> values,
                                          std::span<const double> weights, std::uint32_t feature, bool increasing,
                                          std::span<const std::optional<double>> floors,
                                          std::span<const BorderGrid> merged_grids) {
    std::optional<std::size_t> pos;
    for (std::size_t k = 0; k < table.u.order() && !pos; ++k)
        if (table.u[k].value == feature) pos = k;
    if (!pos) return repair_bug("projected table without its feature");
    const std::vector<std::uint64_t> shape = table.values.shape_u64();
    const std::vector<std::uint64_t> strides = row_major_strides(shape);
    if (*pos >= shape.size()) return repair_bug("projection axis");
    if (*pos >= table.axes.size()) return repair_bug("projection axis id");
    if (feature >= merged_grids.size()) return repair_bug("raw feature outside the merged grids");
    QM_TRY_ASSIGN(const auto coord, coord_map(table.axes[*pos], merged_grids[feature].n_bins));
    const Line line = line_layout(coord, floors);
    QM_TRY_ASSIGN(const auto bases, line_bases(shape, *pos));
    return catch_allocation("projection", [&]() -> Result<std::vector<double>> {
        std::vector<double> result(values.begin(), values.end());
        const std::size_t len = line.order.size();
        std::vector<std::uint64_t> idx(len);
        std::vector<double> lv(len), lw(len);
        for (std::uint64_t b : bases) {
            for (std::size_t t = 0; t < len; ++t) {
                // The base stands for coordinate 0 on the axis, so base 3 with stride 1 and
                // coordinate 2 gives cell 5. The index is kept so the fitted value returns to the
                // cell it came from.
                idx[t] = b + line.order[t] * strides[*pos];
                if (idx[t] >= values.size()) return repair_bug("line value");
                lv[t] = values[idx[t]];
                if (idx[t] >= weights.size()) return repair_bug("line weight");
                lw[t] = weights[idx[t]];
            }
            QM_TRY_ASSIGN(const std::vector<double> fitted, shifted_pava(lv, lw, line.floors, increasing));
            for (std::size_t t = 0; t < len; ++t) {
                if (idx[t] >= result.size()) return repair_bug("line write");
                result[idx[t]] = fitted[t];
            }
        }
        return result;
    });
}

}  // namespace quorvel

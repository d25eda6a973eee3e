/*
 * Turns per-row actuals and predictions into report figures: weighted sums and quantiles per grid
 * cell, and a ranking with Lorenz curve, Gini values and lift bands. The cell functions read
 * row-major matrices (row r, feature j at r * f + j), check shapes first, then handle one feature
 * per parallel task. The ranking filters rows once, sorts them by a key and folds rows of equal
 * key into groups; the Lorenz and lift steps see only these groups and rely on their ascending
 * order.
 */
#include "report.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <limits>

#include "util/alloc.hpp"
#include "format.hpp"
#include "util/parallel.hpp"
#include "util/stoppable_sort.hpp"

namespace quorvel {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// rows x features, or nothing when the product overflows.
std::optional<std::size_t> matrix_len(std::size_t rows, std::size_t features) {
    if (features != 0 && rows > std::numeric_limits<std::size_t>::max() / features) return std::nullopt;
    return rows * features;
}

std::unexpected<QmError> cell_outside(std::uint32_t c, std::size_t j, std::uint32_t k) {
    return err_invalid_input("cell {} of feature {} is outside its {}-cell grid", c, j, k);
}

// One pass over column j. The weight multiplies actuals, predictions, exposures and variances
// alike, but rows is a plain count, so a row of weight 0 still counts there. Without a variance
// input those sums stay 0.
Result<CellSums> feature_sums(const CellSumInputs& in, std::size_t j) {
    const std::size_t f = in.n_cells.size(), n = in.y.size(), k = in.n_cells[j];
    CellSums s;
    QM_TRY_ASSIGN(s.actual, try_alloc<double>(k, "cell sums", 0.0));
    QM_TRY_ASSIGN(s.expected, try_alloc<double>(k, "cell sums", 0.0));
    QM_TRY_ASSIGN(s.mass, try_alloc<double>(k, "cell sums", 0.0));
    QM_TRY_ASSIGN(s.rows, try_alloc<std::uint64_t>(k, "cell sums", 0));
    QM_TRY_ASSIGN(s.variance, try_alloc<double>(k, "cell sums", 0.0));
    for (std::size_t r = 0; r < n; ++r) {
        const std::uint32_t c = in.cells[r * f + j];
        if (c >= k) return cell_outside(c, j, in.n_cells[j]);
        const double w = in.weight[r];
        s.actual[c] += in.y[r] * w;
        s.expected[c] += in.pred[r] * w;
        s.mass[c] += in.exposure[r] * w;
        s.rows[c] += 1;
        if (in.variance) s.variance[c] += w * (*in.variance)[r];
    }
    return s;
}

// Runs one task per feature and collects the records in feature order.
template <class T, class F>
Result<std::vector<T>> per_feature(std::size_t features, F&& one) {
    // Task j writes only slot j, so the tasks need no lock and their finishing order does not
    // matter.
    std::vector<std::optional<T>> slots(features);
    QM_TRY(parallel_chunks(features, [&](std::size_t j) -> Status {
        QM_TRY_ASSIGN(slots[j], one(j));
        return {};
    }));
    std::vector<T> out;
    out.reserve(features);
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
}

struct QuantileEntry {
    std::uint32_t cell;
    double value;
    double weight;
};

// Expects a non-empty run of one cell, sorted by value, with positive weights, which keeps the
// divisor w above 0. cum is scratch space reused between cells. A quantile is the first value
// whose cumulative weight reaches q * w, without interpolation: values 1, 2, 5 with weights 1, 1,
// 2 give cum 1, 2, 4, so q = 0.5 looks for 2 and answers 2, and q = 0.75 looks for 3 and answers
// 5.
void answer_cell(std::span<const QuantileEntry> run, std::span<const double> qs, std::vector<double>& cum,
                 CellQuantiles& out) {
    const std::uint32_t c = run[0].cell;
    cum.clear();
    double w = 0.0, s = 0.0;
    for (const QuantileEntry& e : run) {
        w += e.weight;
        s += e.value * e.weight;
        cum.push_back(w);
    }
    out.weight[c] = w;
    out.mean[c] = s / w;
    for (std::size_t k = 0; k < qs.size(); ++k) {
        const double t = qs[k] * w;
        std::size_t i = static_cast<std::size_t>(std::lower_bound(cum.begin(), cum.end(), t) - cum.begin());
        i = std::min(i, run.size() - 1);
        out.quantiles[c * qs.size() + k] = run[i].value;
    }
}

Result<CellQuantiles> feature_quantiles(std::span<const std::uint32_t> cells, std::span<const std::uint32_t> n_cells,
                                        std::span<const double> values, std::span<const double> weight,
                                        std::span<const double> qs, std::size_t j) {
    const std::size_t f = n_cells.size(), n = weight.size(), k = n_cells[j];
    std::vector<QuantileEntry> entries;
    for (std::size_t r = 0; r < n; ++r) {
        const std::uint32_t c = cells[r * f + j];
        if (c >= k) return cell_outside(c, j, n_cells[j]);
        const double w = weight[r], v = values[r * f + j];
        // Rows dropped here have passed the cell check above, so a bad index fails even at weight
        // 0. The weight test is what lets answer_cell divide by the cell's weight.
        if (w > 0.0 && std::isfinite(w) && std::isfinite(v)) entries.push_back({c, v, w});
    }
    QM_TRY(stoppable_stable_sort(entries, [](const QuantileEntry& a, const QuantileEntry& b) {
        if (a.cell != b.cell) return a.cell < b.cell;
        return std::strong_order(a.value, b.value) < 0;
    }));
    CellQuantiles out;
    QM_TRY_ASSIGN(out.weight, try_alloc<double>(k, "cell quantiles", 0.0));
    // The loop below visits only cells that have entries; the others keep weight 0 and these NaNs.
    QM_TRY_ASSIGN(out.mean, try_alloc<double>(k, "cell quantiles", kNaN));
    QM_TRY_ASSIGN(out.quantiles, try_alloc<double>(k * qs.size(), "cell quantiles", kNaN));
    std::vector<double> cum;
    for (std::size_t b = 0; b < entries.size();) {
        std::size_t e = b;
        while (e < entries.size() && entries[e].cell == entries[b].cell) ++e;
        answer_cell(std::span<const QuantileEntry>(entries).subspan(b, e - b), qs, cum, out);
        b = e;
    }
    return out;
}

}  // namespace

Result<std::vector<CellSums>> cell_sums(const CellSumInputs& in) {
    const std::size_t n = in.y.size(), f = in.n_cells.size();
    const std::size_t n_var = in.variance ? in.variance->size() : n;
    const auto len = matrix_len(n, f);
    if (in.pred.size() != n || in.weight.size() != n || in.exposure.size() != n || n_var != n || !len ||
        in.cells.size() != *len)
        return err_shape("cell_sums: {} cell indices for {} rows x {} features, and per-row arrays of {}/{}/{}/{} values",
                         in.cells.size(), n, f, in.pred.size(), in.weight.size(), in.exposure.size(), n_var);
    return per_feature<CellSums>(f, [&](std::size_t j) { return feature_sums(in, j); });
}

Result<std::vector<CellQuantiles>> cell_quantiles(std::span<const std::uint32_t> cells,
                                                  std::span<const std::uint32_t> n_cells,
                                                  std::span<const double> values, std::span<const double> weight,
                                                  std::span<const double> qs) {
    const std::size_t n = weight.size(), f = n_cells.size();
    const auto len = matrix_len(n, f);
    if (!len || cells.size() != *len || values.size() != *len)
        return err_shape("cell_quantiles: {} cell indices and {} values for {} rows x {} features", cells.size(),
                         values.size(), n, f);
    // The negated test also rejects NaN, which fails both comparisons.
    for (double q : qs)
        if (!(q >= 0.0 && q <= 1.0))
            return err_invalid_input("cell_quantiles: quantile {} is outside [0, 1]", format_float(q));
    return per_feature<CellQuantiles>(
        f, [&](std::size_t j) { return feature_quantiles(cells, n_cells, values, weight, qs, j); });
}

// ---------------------------------------------------------------------------
// Ranking.

Result<std::vector<RankGroup>> rank_groups(std::span<const std::size_t> usable, std::span<const double> key,
                                           const RankingInputs& in) {
    std::vector<std::size_t> order(usable.begin(), usable.end());
    // Row index breaks ties, so the order is unique whatever the sort.
    QM_TRY(stoppable_stable_sort(order, [&](std::size_t a, std::size_t b) {
        const std::strong_ordering c = std::strong_order(key[a], key[b]);
        return c != 0 ? c < 0 : a < b;
    }));
    std::vector<RankGroup> groups;
    for (std::size_t r : order) {
        // Compares bits to agree with strong_order in the sort: -0.0 sorts before 0.0 and gets its
        // own group, though == would call them equal.
        if (groups.empty() || std::bit_cast<std::uint64_t>(groups.back().key) != std::bit_cast<std::uint64_t>(key[r]))
            groups.push_back(RankGroup{{}, key[r]});
        RankGroup& g = groups.back();
        const double m = in.mass[r], y = in.y_rate[r];
        g.rows += 1;
        g.mass += m;
        g.actual += m * y;
        // Negative actuals count as 0 here, so with positive masses the Lorenz curve cannot fall;
        // actual keeps their sign.
        g.positive_actual += m * std::max(y, 0.0);
        g.predicted += m * in.rate[r];
        if (in.variance) g.variance += (*in.variance)[r];
    }
    return groups;
}

// Walks the ascending groups backwards, so the curve starts with the highest keys. Two groups of
// mass 1 with positive actuals 1 (low key) and 3 (high key) give points (0.5, 0.75) and (1, 1), an
// area of 0.1875 + 0.4375 = 0.625 and a Gini of 0.25.
std::optional<LorenzCurve> lorenz(std::span<const RankGroup> groups) {
    double m = -0.0, a = -0.0;
    for (const RankGroup& g : groups) {
        m += g.mass;
        a += g.positive_actual;
    }
    if (!(m > 0.0) || !(a > 0.0)) return std::nullopt;
    LorenzCurve out;
    out.points.reserve(groups.size());
    double x = 0.0, y = 0.0, area = 0.0;
    for (auto g = groups.rbegin(); g != groups.rend(); ++g) {
        const double xp = x, yp = y;
        x += g->mass / m;
        y += g->positive_actual / a;
        out.points.emplace_back(x, y);
        area += (yp + y) * (x - xp) * 0.5;
    }
    out.gini = 2.0 * area - 1.0;
    if (!std::isfinite(out.gini)) out.gini = 0.0;
    return out;
}

namespace {

// The number of points is the caller's: the buffer goes through the
// allocation helpers, so a count past memory fails at once instead of
// growing until the machine runs out.
Result<std::vector<double>> sample_curve(const std::vector<std::pair<double, double>>& curve, std::uint64_t points) {
    std::vector<double> out;
    if (points == 0) return out;
    QM_TRY(try_reserve(out, static_cast<std::size_t>(points), "ranking curve"));
    // Samples include both ends: 5 points lie at 0, 0.25, 0.5, 0.75 and 1. The minimum of 1 keeps
    // a single point from dividing by zero.
    const double d = static_cast<double>(std::max<std::uint64_t>(points - 1, 1));
    std::size_t i = 0;
    // The curve does not hold its origin, so prev supplies it. As t only grows, i never has to
    // move back.
    std::pair<double, double> prev{0.0, 0.0};
    for (std::uint64_t k = 0; k < points; ++k) {
        const double t = static_cast<double>(k) / d;
        while (i < curve.size() && t > curve[i].first) prev = curve[i++];
        // Rounding in the summed mass shares can leave the last x just below 1; samples beyond it
        // take the last height.
        if (i == curve.size()) {
            out.push_back(curve.back().second);
            continue;
        }
        const auto [xc, yc] = curve[i];
        // On the curve (0.5, 0.75), (1, 1), t = 0.75 gives 0.25 * 0.25 / 0.5 + 0.75 = 0.875. A
        // segment without width yields its end height instead of dividing by zero.
        out.push_back(xc > prev.first ? (t - prev.first) * (yc - prev.second) / (xc - prev.first) + prev.second : yc);
    }
    return out;
}

std::uint64_t band_of_group(double half_mass_plus_cum, double total, std::uint64_t bands) {
    if (!(total > 0.0)) return 0;
    const double pos = half_mass_plus_cum / total * static_cast<double>(bands);
    std::uint64_t band = 0;
    // Casting a double of 2^64 or more to uint64 is undefined, so such positions saturate first;
    // NaN fails both tests and stays in band 0.
    if (pos >= 18446744073709551616.0) band = std::numeric_limits<std::uint64_t>::max();
    else if (pos > 0.0) band = static_cast<std::uint64_t>(pos);
    return std::min(band, bands == 0 ? 0 : bands - 1);
}

// A group goes whole into the band holding its mass midpoint. Masses 1, 1, 6 in 4 bands have
// midpoints 0.5, 1.5, 5 out of 8, so positions 0.25, 0.75, 2.5 and bands 0, 0, 2. A band without a
// midpoint gives no entry, so the result may be shorter than bands.
std::vector<LiftBand> lift_bands(const std::vector<RankGroup>& by_rate, std::uint64_t bands) {
    double total = -0.0;
    for (const RankGroup& g : by_rate) total += g.mass;
    std::vector<LiftBand> out;
    double cum = 0.0;
    std::uint64_t last = 0;
    for (const RankGroup& g : by_rate) {
        const std::uint64_t band = band_of_group(g.mass * 0.5 + cum, total, bands);
        // Midpoints do not decrease along the groups, so comparing with the last band is enough to
        // find a band's neighbours.
        if (!out.empty() && band == last) {
            out.back().add(g);
            out.back().rate_max = g.key;
        } else {
            out.push_back(LiftBand{g, g.key, g.key});
        }
        last = band;
        cum += g.mass;
    }
    return out;
}

}  // namespace

Result<RankingReport> ranking(const RankingInputs& in) {
    const std::size_t n = in.y_rate.size();
    const std::size_t n_var = in.variance ? in.variance->size() : in.rate.size();
    if (in.rate.size() != n || in.mass.size() != n || (in.variance && n_var != n))
        return err_shape("ranking: {} rates, {} actual rates, {} masses, {} variances", in.rate.size(), n,
                         in.mass.size(), n_var);
    std::vector<std::size_t> usable;
    for (std::size_t r = 0; r < n; ++r) {
        const double m = in.mass[r];
        // This one list serves both rankings below, so the two Gini values cover the same rows.
        if (std::isfinite(in.rate[r]) && std::isfinite(in.y_rate[r]) && m > 0.0 && std::isfinite(m)) usable.push_back(r);
    }
    RankingReport out;
    out.rows = usable.size();
    QM_TRY_ASSIGN(const std::vector<RankGroup> by_rate, rank_groups(usable, in.rate, in));
    if (auto curve = lorenz(by_rate)) {
        out.gini = curve->gini;
        QM_TRY_ASSIGN(out.lorenz, sample_curve(curve->points, in.points));
    }
    // Ranking the rows by their own actual rate gives the Gini that a perfect ordering would
    // reach.
    QM_TRY_ASSIGN(const std::vector<RankGroup> by_actual, rank_groups(usable, in.y_rate, in));
    if (auto perfect = lorenz(by_actual)) out.gini_perfect = perfect->gini;
    out.lift = lift_bands(by_rate, in.bands);
    return out;
}

}  // namespace quorvel

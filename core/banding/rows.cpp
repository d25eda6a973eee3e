/*
 * Prepares the inputs that the stages of a banding run share, from the bank, its tables and the
 * training rows. The axis templates come first, because they decide which features have their
 * cells sorted by mean target. Row selection and pseudo rows take the generator by reference and
 * move it on, so a seed gives the same rows only if the calls keep their order. Work split over
 * features does not depend on thread timing: the shuffle is finished beforehand and each feature's
 * pseudo draws begin at a computed point.
 */
#include "rows.hpp"

#include <algorithm>
#include <bit>
#include <numeric>

#include "../util/alloc.hpp"
#include "../util/parallel.hpp"

namespace quorvel::banding {

// The first table in list order that holds a feature supplies its axis; the bank's order-one
// tables then fill slots still empty. A feature found in neither keeps an empty slot, which
// axis_order treats as not joint.
Result<AxisTemplates> axis_templates(const TableBank& bank, const std::vector<Inter>& inters) {
    AxisTemplates out(bank.merged_grids.size());
    for (const Inter& in : inters)
        for (std::size_t k = 0; k < std::min(in.raw.size(), in.axes.size()); ++k) {
            QM_TRY_ASSIGN(auto* slot, ix_mut(out, in.raw[k], "axis template"));
            if (!*slot) *slot = in.axes[k];
        }
    for (const EffectTable& t : bank.tables) {
        if (t.u.order() != 1) continue;
        QM_TRY_ASSIGN(auto* slot, ix_mut(out, t.u[0].value, "axis template"));
        if (*slot) continue;
        if (t.axes.empty()) return err_index("main effect axis");
        *slot = t.axes[0];
    }
    return out;
}

namespace {

// A key that sorts doubles in IEEE total order.
std::int64_t total_order_key(double v) {
    // A negative value has its lower 63 bits flipped, so a larger magnitude gives a smaller key;
    // other values keep their bits. Thus -0.0 gets key -1 and 0.0 gets key 0.
    const auto bits = std::bit_cast<std::int64_t>(v);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// Returns the position of each cell, not the cell at each position. Cell 0 stays at 0 and the
// others are ranked from 1 by mass-weighted mean. With c = 4, means 0.5 and -1 for cells 1 and 2,
// and no mass in cell 3, the result is {0, 2, 1, 3}.
Result<std::vector<std::uint32_t>> mean_target_order(std::size_t f, std::size_t c, const BandingRows& rows) {
    if (f >= rows.column_cells.size()) return err_index("row cells");
    const auto& col = rows.column_cells[f];
    std::vector<double> m(c, 0.0), s(c, 0.0);
    const std::size_t n = std::min({col.size(), rows.mass.size(), rows.target.size()});
    for (std::size_t i = 0; i < n; ++i) {
        if (col[i] >= c) return err_index("level mass");
        m[col[i]] += rows.mass[i];
        s[col[i]] += rows.mass[i] * rows.target[i];
    }
    std::vector<std::pair<std::int64_t, std::uint32_t>> keyed;
    for (std::size_t cell = 1; cell < c; ++cell) {
        // Without positive mass there is no mean to divide out; infinity sorts such a cell behind
        // every finite mean, and the stable sort leaves ties in cell order.
        const double mean = m[cell] > 0.0 ? s[cell] / m[cell] : std::numeric_limits<double>::infinity();
        keyed.emplace_back(total_order_key(mean), static_cast<std::uint32_t>(cell));
    }
    // Means may be NaN: the total order keeps the sort well defined.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::uint32_t> position(c, 0);
    for (std::size_t k = 0; k < keyed.size(); ++k) {
        if (keyed[k].second >= c) return err_index("level position");
        position[keyed[k].second] = static_cast<std::uint32_t>(k + 1);
    }
    return position;
}

}  // namespace

Result<AxisOrder> axis_order(const AxisTemplates& templates, const std::vector<std::size_t>& cells,
                             const BandingRows& rows) {
    AxisOrder out;
    for (std::size_t f = 0; f < templates.size(); ++f) {
        QM_TRY_ASSIGN(const std::size_t c, ix(cells, f, "cell count"));
        const auto& t = templates[f];
        const bool joint = t && t->joint_channels && t->joint_channels->size() >= 2;
        std::vector<std::uint32_t> pos(c);
        std::iota(pos.begin(), pos.end(), 0u);
        if (joint && c >= 4) {
            QM_TRY_ASSIGN(pos, mean_target_order(f, c, rows));
            for (std::size_t i = 0; i < c; ++i)
                if (pos[i] != i) {
                    out.reordered.push_back(static_cast<std::uint32_t>(f));
                    break;
                }
        }
        // Pushed for every feature, reordered or not, so that the outer index remains the raw id.
        out.position.push_back(std::move(pos));
    }
    return out;
}

Pcg64 banding_rng(std::uint64_t seed) { return pcg64_seed_from_u64(seed); }

std::uint64_t uniform_upto(Pcg64& rng, std::uint64_t i) {
    const std::uint64_t range = i + 1;
    if (range == 0) return rng.next_u64();  // the whole u64 range
    // The zone holds range * 2^k values, so each result is hit by exactly 2^k accepted draws and
    // none is favoured. For range 3, k is 62 and a quarter of the draws are rejected. The number
    // of draws used therefore varies.
    const std::uint64_t zone = (range << std::countl_zero(range)) - 1;
    while (true) {
        const u128 m = static_cast<u128>(rng.next_u64()) * range;
        if (static_cast<std::uint64_t>(m) <= zone) return static_cast<std::uint64_t>(m >> 64);
    }
}

Pcg64 advanced(Pcg64 rng, std::uint64_t steps) {
    // After k steps the state is M_k s + C_k; square the one-step map and
    // fold in the powers that `steps` has.
    u128 mult = 1, plus = 0, step_mult = Pcg64::kMultiplier, step_plus = rng.increment;
    // For steps = 5, binary 101, the one-step and four-step maps are folded in and the two-step
    // map is only squared.
    for (; steps != 0; steps >>= 1) {
        if (steps & 1) {
            mult *= step_mult;
            plus = plus * step_mult + step_plus;
        }
        // Must run before the multiplier is squared: applying x -> M*x + P twice gives M*M*x + (M
        // + 1)*P with the old M.
        step_plus = (step_mult + 1) * step_plus;
        step_mult *= step_mult;
    }
    rng.state = mult * rng.state + plus;
    return rng;
}

Result<Selection> select_rows(Pcg64& rng, const BandingRows& rows, std::uint64_t max_select) {
    const std::size_t n = rows.h.size();
    QM_TRY_ASSIGN(std::vector<std::uint32_t> order, try_alloc<std::uint32_t>(n, "banding row order"));
    std::iota(order.begin(), order.end(), 0u);
    // Shuffles all n rows even when few are kept, so the generator's state afterwards does not
    // depend on max_select.
    for (std::size_t i = n; i-- > 1;) std::swap(order[i], order[uniform_upto(rng, i)]);
    const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(n, max_select));
    Selection s;
    s.rows.cells.resize(rows.column_cells.size());
    QM_TRY(parallel_chunks(rows.column_cells.size(), [&](std::size_t f) -> Status {
        const auto& col = rows.column_cells[f];
        auto& out = s.rows.cells[f];
        out.resize(m);
        for (std::size_t i = 0; i < m; ++i) {
            if (order[i] >= col.size()) return err_index("row cell");
            out[i] = col[order[i]];
        }
        return {};
    }));
    s.rows.w.resize(m);
    s.half.resize(m);
    for (std::size_t i = 0; i < m; ++i) {
        QM_TRY_ASSIGN(s.rows.w[i], ix(rows.h, order[i], "row curvature"));
        // With an odd count the second half gets the extra row: for m = 5, rows 0 and 1 are half 0
        // and rows 2 to 4 are half 1.
        s.half[i] = i >= m / 2 ? 1 : 0;
        s.h_all += s.rows.w[i];
        (s.half[i] == 0 ? s.h0 : s.h1) += s.rows.w[i];
    }
    return s;
}

Result<RowSet> pseudo_rows(Pcg64& rng, const Measure& measure, const BandingOptions& options, double h_all) {
    const std::size_t n = static_cast<std::size_t>(options.pseudo_rows);
    RowSet out;
    out.cells.resize(measure.size());
    const Pcg64 start = rng;
    QM_TRY(parallel_chunks(measure.size(), [&](std::size_t f) -> Status {
        const auto& w = measure[f];
        if (w.empty()) return err_index("measure cdf");
        std::vector<double> cdf(w.size());
        std::partial_sum(w.begin(), w.end(), cdf.begin());
        QM_TRY_ASSIGN(out.cells[f], try_alloc<std::uint32_t>(n, "pseudo cells"));
        // Feature f skips the f * n draws of the features before it; with n = 20000, feature 2
        // starts after 40000 draws.
        Pcg64 draws = advanced(start, static_cast<std::uint64_t>(f) * n);
        for (std::size_t j = 0; j < n; ++j) {
            const double u = uniform_unit(draws);
            const std::size_t below = static_cast<std::size_t>(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
            // Weights {0.2, 0.5, 0.3} and u = 0.6 give cell 1. The clamp covers a running sum that
            // rounding leaves below u, where the search runs past the end.
            out.cells[f][j] = static_cast<std::uint32_t>(std::min(below, w.size() - 1));
        }
        return {};
    }));
    // Leaves the caller's generator where drawing all features in turn would have left it.
    rng = advanced(start, static_cast<std::uint64_t>(measure.size()) * n);
    // Together the rows weigh pseudo_mass * h_all: 0.01 with h_all = 5000 and 20000 rows gives
    // 0.0025 each, 50 in total.
    const double weight = options.pseudo_mass * h_all / static_cast<double>(std::max<std::uint64_t>(1, options.pseudo_rows));
    QM_TRY_ASSIGN(out.w, try_alloc<double>(n, "pseudo weights", weight));
    return out;
}

std::vector<std::size_t> raw_union(const std::vector<Inter>& inters) {
    std::vector<std::size_t> out;
    for (const Inter& in : inters) out.insert(out.end(), in.raw.begin(), in.raw.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Tables are visited in ascending order, so comparing with the last entry is enough to list a
// table once even if it repeats a raw id. Ids from n_raw up are skipped.
std::vector<std::vector<std::size_t>> tables_with_raw(const std::vector<Inter>& inters, std::size_t n_raw) {
    std::vector<std::vector<std::size_t>> out(n_raw);
    for (std::size_t t = 0; t < inters.size(); ++t)
        for (std::size_t r : inters[t].raw)
            if (r < n_raw && (out[r].empty() || out[r].back() != t)) out[r].push_back(t);
    return out;
}

}  // namespace quorvel::banding

// Band priors: the measure-weighted mean of a table over a block's merged
// cells, from prefix sums for a factored table, remembered per block
// extent; and the band index they read.

#include <algorithm>
#include <optional>

#include "fidelity_kernels.hpp"

namespace quorvel::banding {

// Looks in three places before computing: this half's own store, then the table's memo shared
// across calls, then the factored or dense sum. A result goes back into both stores, so later rows
// of the same block stop at the first lookup.
Result<double> Fidelity::band_prior(std::size_t t, std::size_t block, HalfState& hs) const {
    if (hs.flat) {
        // The stamp is read with no bounds check, so in the flat form the caller must pass a block
        // that lies within the scratch lists. A stamp from an earlier generation counts as a miss.
        if (hs.scratch->prior_stamp[block] == hs.scratch->generation) return hs.scratch->prior[block];
    } else if (auto it = hs.priors.find(block); it != hs.priors.end()) {
        return it->second;
    }
    // Built on the first miss of the half and kept, so hs.maps must not change afterwards.
    if (!hs.index) {
        QM_TRY_ASSIGN(hs.index, band_index(t, hs.maps));
    }
    // Undoes the block numbering, in which the last axis runs fastest. With counts {3, 4}, block 7
    // gives coord[1] = 7 % 4 = 3 and then coord[0] = 1.
    std::vector<std::size_t> coord(hs.counts.size(), 0);
    std::size_t rest = block;
    for (std::size_t k = hs.counts.size(); k-- > 0;) {
        coord[k] = rest % hs.counts[k];
        rest /= hs.counts[k];
    }
    // A table that is not factored yields a null prefix, so the flag, not the pointer, records
    // that the lookup was done.
    if (!hs.prefix_looked_up) {
        QM_TRY_ASSIGN(hs.prefix, prefix_of(t));
        hs.prefix_looked_up = true;
    }
    const bool factored = inters[t].factored && hs.prefix;
    PriorMemo* memo = t < prior_memo_.size() ? prior_memo_[t].get() : nullptr;
    std::vector<std::size_t> key;
    std::optional<double> met;
    // The key names the cells or positions a block covers, not its number, because block numbers
    // mean different cells under different band maps.
    if (memo) {
        key = prior_key(t, coord, *hs.index, factored);
        std::lock_guard lock(memo->mu);
        if (auto it = memo->values.find(key); it != memo->values.end()) met = it->second;
    }
    // Computed with the memo unlocked, so two threads may work out the same prior. The emplace
    // below then keeps the value stored first.
    double prior = 0.0;
    if (met) {
        prior = *met;
    } else if (factored) {
        QM_TRY_ASSIGN(prior, factored_prior(t, *hs.prefix, coord, *hs.index));
    } else {
        QM_TRY_ASSIGN(prior, dense_prior(t, coord, *hs.index));
    }
    if (memo && !met) {
        std::lock_guard lock(memo->mu);
        memo->values.emplace(std::move(key), prior);
    }
    if (hs.flat)
        QM_TRY(hs.scratch->cache_prior(block, prior));
    else
        hs.priors[block] = prior;
    return prior;
}

// Everything factored_prior (the position ranges) or dense_prior (the
// merged cells) reads of a block, axis by axis; an axis past the index gets
// a marker of its own.
std::vector<std::size_t> Fidelity::prior_key(std::size_t t, std::span<const std::size_t> coord, const BandIndex& bi,
                                             bool factored) const {
    // The leading 1 or 0 keeps the factored and dense results apart, since their rounding can
    // differ. Factored ranges [2, 5) and [0, 3) on a two-axis table give {1, 2, 2, 5, 0, 3}.
    std::vector<std::size_t> key{factored ? std::size_t{1} : std::size_t{0}, inters[t].raw.size()};
    const std::size_t per_axis = factored ? bi.ranges.size() : bi.members.size();
    for (std::size_t k = 0; k < coord.size(); ++k) {
        if (k >= per_axis || (factored ? coord[k] >= bi.ranges[k].size() : coord[k] >= bi.members[k].size())) {
            key.push_back(SIZE_MAX);
            continue;
        }
        if (factored) {
            key.push_back(bi.ranges[k][coord[k]].first);
            key.push_back(bi.ranges[k][coord[k]].second);
        } else {
            const auto& cells = bi.members[k][coord[k]];
            // The length goes first so that neighbouring lists cannot run together: {1, 4} then
            // {0} gives 2, 1, 4, 1, 0, while {1} then {4, 0} gives 1, 1, 2, 4, 0.
            key.push_back(cells.size());
            key.insert(key.end(), cells.begin(), cells.end());
        }
    }
    return key;
}

Result<std::shared_ptr<const BoxPrefix>> Fidelity::prefix_of(std::size_t t) const {
    {
        std::lock_guard lock(prefix_mutex_);
        if (t >= prefix_cache_.size()) return err_index("prefix cache");
        // For a table that is not factored this returns the empty slot as a null pointer, which
        // band_prior takes as the sign to use the dense sum.
        if (prefix_cache_[t] || !inters[t].factored) return prefix_cache_[t];
    }
    // Built outside the lock; a value stored first by another thread wins.
    QM_TRY_ASSIGN(BoxPrefix built, box_prefix(t));
    auto fresh = std::make_shared<const BoxPrefix>(std::move(built));
    std::lock_guard lock(prefix_mutex_);
    if (!prefix_cache_[t]) prefix_cache_[t] = std::move(fresh);
    return prefix_cache_[t];
}

// Visits every combination of the block's member cells and divides the sum of value times mass by
// the sum of mass. Two cells with values 2 and 5 and masses 1 and 3 give (2 + 15) / 4 = 4.25. The
// cost grows with the product of the member list lengths.
Result<double> Fidelity::dense_prior(std::size_t t, std::span<const std::size_t> coord, const BandIndex& bi) const {
    const Inter& inter = inters[t];
    const std::size_t axes = std::min(inter.raw.size(), bi.members.size());
    std::vector<const std::vector<double>*> meas(inter.raw.size());
    for (std::size_t k = 0; k < inter.raw.size(); ++k) {
        QM_TRY_ASSIGN(meas[k], ix_ref(*measure, inter.raw[k], "measure"));
    }
    std::vector<const std::vector<std::size_t>*> lists(axes);
    for (std::size_t k = 0; k < axes; ++k) {
        // An axis with no member cells makes the block empty, and its prior is 0.0. Leaving here
        // also guarantees that the first pass of the do loop below has a cell to read on each
        // axis.
        if (coord[k] >= bi.members[k].size() || bi.members[k][coord[k]].empty()) return 0.0;
        lists[k] = &bi.members[k][coord[k]];
    }
    // Values are read straight by offset only when the stored shape equals the table's cell
    // counts; otherwise the row-major offset built below would not fit and each cell goes through
    // inter.at.
    const std::vector<double>* direct = nullptr;
    if (inter.dense && inter.dense->values.is_dense()) {
        const auto& shape = inter.dense->values.shape;
        bool same = shape.size() == inter.cells.size();
        for (std::size_t k = 0; same && k < shape.size(); ++k) same = shape[k] == inter.cells[k];
        if (same) direct = inter.dense->values.dense();
    }
    std::vector<std::size_t> pick(axes, 0), cells(axes, 0);
    double sum_vm = 0.0, sum_m = 0.0;
    // Steps the picks like an odometer, last axis first, and returns false once every axis has
    // wrapped. Lists of 2 and 3 cells give 6 passes.
    auto advance = [&]() {
        for (std::size_t k = axes; k-- > 0;) {
            if (++pick[k] < lists[k]->size()) return true;
            pick[k] = 0;
        }
        return false;
    };
    do {
        double m = 1.0;
        std::size_t flat = 0;
        for (std::size_t k = 0; k < axes; ++k) {
            if (pick[k] >= lists[k]->size()) return err_index("block cell");
            cells[k] = (*lists[k])[pick[k]];
            QM_TRY_ASSIGN(const double mk, ix(*meas[k], cells[k], "measure"));
            m *= mk;
            flat = flat * inter.cells[k] + cells[k];
        }
        double v = 0.0;
        if (direct) {
            // An offset past the stored values counts as 0.0, yet its mass still enters the
            // divisor.
            v = flat < direct->size() ? (*direct)[flat] : 0.0;
        } else {
            QM_TRY_ASSIGN(v, inter.at(cells));
        }
        sum_vm += v * m;
        sum_m += m;
    } while (advance());
    return sum_m > 0.0 ? sum_vm / sum_m : 0.0;
}

namespace {

// A box's corners added to `sum` with each corner's product taken on its
// own, for boxes past the corner table.
double corner_sum(const std::vector<double>& p, const std::vector<std::array<double, 2>>& side_mass,
                  std::size_t box_axes, double sum) {
    // Bit k of q picks the side on axis k, 0 for high and 1 for low, the order box_prefix stores
    // them in. Corner 2 thus takes high on axis 0 and low on axis 1.
    for (std::size_t q = 0; q < p.size(); ++q) {
        if (p[q] == 0.0) continue;
        double prod = 1.0;
        for (std::size_t k = 0; k < box_axes; ++k) prod *= side_mass[k][(q >> k) & 1];
        sum += p[q] * prod;
    }
    return sum;
}

}  // namespace

// Gets the mean without visiting cells: each corner value is weighted by the product of its
// per-axis side masses, and the total is divided by the block's mass. Every mass is a difference
// of two prefix entries, so a band counts as the whole run of positions from its first to its
// last.
Result<double> Fidelity::factored_prior(std::size_t t, const BoxPrefix& bp, std::span<const std::size_t> coord,
                                        const BandIndex& bi) const {
    const Inter& inter = inters[t];
    const std::size_t axes = std::min(inter.raw.size(), bi.ranges.size());
    std::vector<std::pair<std::size_t, std::size_t>> r(axes);
    for (std::size_t k = 0; k < axes; ++k) {
        if (coord[k] >= bi.ranges[k].size()) return 0.0;
        r[k] = bi.ranges[k][coord[k]];
        // A band that no cell maps to keeps the start range {SIZE_MAX, 0} from band_index and ends
        // here with 0.0.
        if (r[k].second <= r[k].first) return 0.0;
    }
    double mass = 1.0;
    for (std::size_t k = 0; k < std::min(axes, bp.axis_mass.size()); ++k) {
        // Cell masses 1, 2, 3, 4 have the prefix 0, 1, 3, 6, 10, so range [1, 3) has mass 6 - 1 =
        // 5. The range end may equal the cell count, as the prefix has one more entry than there
        // are cells.
        const auto& am = bp.axis_mass[k];
        if (r[k].second >= am.size() || r[k].first >= am.size()) return err_index("prefix");
        mass *= am[r[k].second] - am[r[k].first];
    }
    // Each box's two side masses per axis over the block, taken once and
    // then multiplied per corner in axis order; a side that cannot be read
    // fails where a corner first uses it.
    std::vector<std::array<double, 2>> side_mass(axes);
    std::vector<std::uint8_t> readable(axes);
    std::vector<const double*> upper(axes, nullptr), lower(axes, nullptr);
    for (std::size_t k = 0; k < std::min(axes, bp.box_mass.size()); ++k) {
        const std::size_t rows = bp.positions[k];
        readable[k] = r[k].second < rows && r[k].first < rows;
        if (!readable[k]) continue;
        // box_mass is laid out as one row per position, with a high and low pair per box in each
        // row. These point at the rows for the range's two ends, and box i reads entries 2 * i and
        // 2 * i + 1.
        upper[k] = bp.box_mass[k].data() + r[k].second * 2 * bp.boxes;
        lower[k] = bp.box_mass[k].data() + r[k].first * 2 * bp.boxes;
    }
    // Each corner's product of side masses, 1.0 times axis 0's side times
    // axis 1's and so on, built axis by axis: corner q's product is made of
    // the same multiplications in the same order as one taken per corner.
    std::array<double, std::size_t{1} << PackedPlan::kAxes> corner{};
    double sum = 0.0;
    const auto& boxes = inter.factored->boxes;
    for (std::size_t i = 0; i < std::min(boxes.size(), bp.boxes); ++i) {
        const auto& p = boxes[i].p;
        const std::size_t box_axes = std::min({axes, bp.box_axes[i], bp.box_mass.size()});
        // Skipped ahead of the readable check, so an unreadable axis is an error only for a box
        // that contributes.
        if (std::all_of(p.begin(), p.end(), [](double v) { return v == 0.0; })) continue;
        for (std::size_t k = 0; k < box_axes; ++k)
            if (!readable[k]) return err_index("prefix");
        for (std::size_t k = 0; k < box_axes; ++k)
            for (std::size_t s = 0; s < 2; ++s) side_mass[k][s] = upper[k][2 * i + s] - lower[k][2 * i + s];
        if (box_axes > PackedPlan::kAxes) {
            sum = corner_sum(p, side_mass, box_axes, sum);
            continue;
        }
        corner[0] = 1.0;
        for (std::size_t k = 0; k < box_axes; ++k) {
            const std::size_t half = std::size_t{1} << k;
            for (std::size_t q = 0; q < half; ++q) {
                // The low half must be written before corner[q] is overwritten with the high side.
                // Sides {2, 3} on axis 0 and {5, 7} on axis 1 give {10, 15, 14, 21}.
                corner[q | half] = corner[q] * side_mass[k][1];
                corner[q] = corner[q] * side_mass[k][0];
            }
        }
        // Drops the bits of q past the box's axes, as corner_sum does by never reading them. With
        // two axes the mask is 3, and q = 5 uses corner 1.
        const std::size_t mask = (std::size_t{1} << box_axes) - 1;
        for (std::size_t q = 0; q < p.size(); ++q) {
            if (p[q] == 0.0) continue;
            sum += p[q] * corner[q & mask];
        }
    }
    return mass > 0.0 ? sum / mass : 0.0;
}

// Lays out per-axis running masses in axis order, for the whole axis and for each side of each
// box, so that factored_prior needs only subtractions. The table must be factored, which prefix_of
// checks before calling.
Result<BoxPrefix> Fidelity::box_prefix(std::size_t t) const {
    const Inter& inter = inters[t];
    BoxPrefix bp;
    std::vector<std::vector<std::size_t>> cell_at(inter.raw.size());
    std::vector<const std::vector<double>*> meas(inter.raw.size());
    for (std::size_t k = 0; k < inter.raw.size(); ++k) {
        const std::size_t r = inter.raw[k];
        if (r >= axis_order->size()) return err_index("axis order");
        const std::size_t nk = k < inter.cells.size() ? inter.cells[k] : 0;
        cell_at[k].assign(nk, 0);
        const auto& order = (*axis_order)[r];
        for (std::size_t m = 0; m < std::min(order.size(), nk); ++m) {
            if (order[m] >= nk) return err_index("position");
            // Inverts the order, which gives each cell's position, into the cell at each position:
            // order {2, 0, 1} becomes cell_at {1, 2, 0}.
            cell_at[k][order[m]] = m;
        }
        QM_TRY_ASSIGN(meas[k], ix_ref(*measure, r, "measure"));
        std::vector<double> am(nk + 1, 0.0);
        for (std::size_t pos = 0; pos < nk; ++pos) {
            QM_TRY_ASSIGN(const double w, ix(*meas[k], cell_at[k][pos], "measure"));
            am[pos + 1] = am[pos] + w;
        }
        bp.axis_mass.push_back(std::move(am));
    }
    const auto& boxes = inter.factored->boxes;
    bp.boxes = boxes.size();
    for (std::size_t k = 0; k < cell_at.size(); ++k) {
        // One row more than there are cells, with the first left at zero, so a range starting at
        // position 0 subtracts nothing.
        bp.positions.push_back(cell_at[k].size() + 1);
        bp.box_mass.emplace_back(bp.positions[k] * 2 * bp.boxes, 0.0);
    }
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const FactoredBox& box = boxes[i];
        bp.box_axes.push_back(std::min(inter.raw.size(), box.low.size()));
        for (std::size_t k = 0; k < bp.box_axes[i]; ++k) {
            const std::size_t nk = cell_at[k].size(), stride = 2 * bp.boxes;
            double* sides = bp.box_mass[k].data() + 2 * i;  // [high, low] at position 0
            for (std::size_t pos = 0; pos < nk; ++pos) {
                const std::size_t cell = cell_at[k][pos];
                QM_TRY_ASSIGN(const double m, ix(*meas[k], cell, "measure"));
                if (cell >= box.low[k].size()) return err_index("box mask");
                const bool low = box.low[k][cell];
                const double* at = sides + pos * stride;
                double* next = sides + (pos + 1) * stride;
                // Each cell adds its mass to exactly one side and the other carries over. Masses
                // 1, 2, 3 with low true, false, true give low 0, 1, 1, 4 and high 0, 0, 2, 2.
                next[1] = at[1] + (low ? m : 0.0);
                next[0] = at[0] + (low ? 0.0 : m);
            }
        }
    }
    return bp;
}

// Turns each axis map (cell to band) into two views of a band: its position range for
// factored_prior and its cell list for dense_prior. Map {0, 0, 1} with order {1, 0, 2} gives
// ranges [0, 2) and [2, 3) and members {0, 1} and {2}.
Result<BandIndex> Fidelity::band_index(std::size_t t, std::span<const std::vector<std::uint32_t>> maps) const {
    if (t >= inters.size()) return err_index("table");
    const Inter& inter = inters[t];
    BandIndex bi;
    const std::size_t axes = std::min({inter.raw.size(), maps.size(), inter.cells.size()});
    for (std::size_t k = 0; k < axes; ++k) {
        const std::size_t r = inter.raw[k];
        if (r >= axis_order->size()) return err_index("axis order");
        const auto& map = maps[k];
        std::size_t count = 0;
        for (std::uint32_t v : map) count = std::max<std::size_t>(count, std::size_t{v} + 1);
        // The reversed start range lets min and max work from the first cell on, and it marks a
        // band number that the map skips as empty.
        std::vector<std::pair<std::size_t, std::size_t>> ranges(count, {SIZE_MAX, 0});
        const auto& order = (*axis_order)[r];
        for (std::size_t m = 0; m < std::min(order.size(), map.size()); ++m) {
            const std::size_t band = map[m];
            if (band >= count) return err_index("band range");
            const std::size_t pos = order[m];
            ranges[band] = {std::min(ranges[band].first, pos), std::max(ranges[band].second, pos + 1)};
        }
        std::vector<std::vector<std::size_t>> members(count);
        for (std::size_t m = 0; m < std::min(inter.cells[k], map.size()); ++m) {
            if (map[m] >= members.size()) return err_index("band cells");
            members[map[m]].push_back(m);
        }
        bi.ranges.push_back(std::move(ranges));
        bi.members.push_back(std::move(members));
    }
    return bi;
}

}  // namespace quorvel::banding

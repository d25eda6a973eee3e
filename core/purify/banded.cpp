/*
 * Moves banded tables between band grids, centres them and builds effect tables from them. Values
 * lie row-major with the last axis fastest, and each axis maps merged cells to bands. repurify
 * works from the highest order down: centre_axis takes the mean along one axis out of a table, and
 * add_piece adds it to the table of the remaining axes, refining that table's bands first where
 * needed. band_mass supplies the weights for centring, for splitting mass and for the variance in
 * emit_table.
 */
#include "banded.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "../tables/weights.hpp"
#include "../util/alloc.hpp"
#include "centre.hpp"

namespace quorvel::banding {

// Each band gets its share of the total weight: weights {1, 1, 2} with map {0, 0, 1} give {0.5,
// 0.5}. The total includes weights past the end of the map, though no band receives them.
Result<std::vector<double>> band_mass(std::span<const double> weights, std::span<const std::uint32_t> map,
                                      std::size_t n) {
    double total = 0.0;
    for (double w : weights) total += w;
    std::vector<double> out(n, 0.0);
    const std::size_t m = std::min(weights.size(), map.size());
    for (std::size_t j = 0; j < m; ++j) {
        const std::uint32_t b = map[j];
        if (b >= n) return err_index("band mass");
        out[b] += weights[j] / total;
    }
    return out;
}

// The first cell of each band of a fixes the band of b that its later cells must match. {0, 1, 2}
// refines {0, 0, 1}, but not the reverse, since band 0 would then meet both 0 and 1.
bool refines(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
    std::unordered_map<std::uint32_t, std::uint32_t> seen;
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        auto [it, fresh] = seen.try_emplace(a[i], b[i]);
        if (!fresh && it->second != b[i]) return false;
    }
    return true;
}

namespace {

// Per axis, target band -> source band (the source band of the target
// band's last merged cell; 0 for a band without cells).
Result<std::vector<std::vector<std::size_t>>> target_to_source(const Banded& source,
                                                               const std::vector<std::vector<std::uint32_t>>& maps,
                                                               const std::vector<std::size_t>& bands) {
    const std::size_t axes = std::min({source.raw.size(), maps.size(), bands.size(), source.band_of.size()});
    std::vector<std::vector<std::size_t>> to_src(axes);
    for (std::size_t k = 0; k < axes; ++k) {
        to_src[k].assign(bands[k], 0);
        const std::size_t m_end = std::min(maps[k].size(), source.band_of[k].size());
        for (std::size_t m = 0; m < m_end; ++m) {
            const std::uint32_t t = maps[k][m];
            if (t >= bands[k]) return err_index("regrid map");
            // Later cells overwrite earlier ones, so the choice is unambiguous only where the
            // target bands refine the source bands.
            to_src[k][t] = source.band_of[k][m];
        }
    }
    return to_src;
}

// Advances a row-major coordinate (last axis fastest); false after the last.
bool next_coord(std::vector<std::size_t>& coord, std::span<const std::size_t> extents) {
    // With extents {2, 3}, (0, 2) carries to (1, 0). Without axes the result is false at once, so
    // a do-while caller visits a table without axes exactly once.
    for (std::size_t k = extents.size(); k-- > 0;) {
        if (++coord[k] < extents[k]) return true;
        coord[k] = 0;
    }
    return false;
}

}  // namespace

// Copies values without scaling, so a source band that is split keeps its full value in each part.
// regrid_mass shares the value out instead.
Result<Banded> regrid(const Banded& source, std::vector<std::vector<std::uint32_t>> maps,
                      std::vector<std::size_t> bands) {
    QM_TRY_ASSIGN(auto to_src, target_to_source(source, maps, bands));
    const std::size_t axes = std::min(bands.size(), source.raw.size());
    const std::uint64_t n_out = count_product(bands);
    QM_TRY_ASSIGN(std::vector<double> out, try_alloc<double>(static_cast<std::size_t>(n_out), "regrid values"));
    std::vector<std::size_t> coord(axes, 0), src(axes, 0);
    const std::span<const std::size_t> target_extents(bands.data(), axes);
    if (n_out > 0) {
        std::size_t cell = 0;
        do {
            for (std::size_t k = 0; k < axes; ++k) {
                if (k >= to_src.size() || coord[k] >= to_src[k].size()) return err_index("regrid map");
                src[k] = to_src[k][coord[k]];
            }
            std::size_t si = 0;
            // Row-major index, built up axis by axis: source bands {2, 3} with src (1, 2) give 1 *
            // 3 + 2 = 5.
            for (std::size_t k = 0; k < axes; ++k) si = si * (k < source.bands.size() ? source.bands[k] : 1) + src[k];
            if (si >= source.values.size()) return err_index("regrid value");
            out[cell++] = source.values[si];
        } while (next_coord(coord, target_extents) && cell < out.size());
    }
    return Banded{source.raw, std::move(maps), std::move(bands), std::move(out), source.u};
}

// Regrids, then scales each cell by the product of its bands' shares, so that the parts of a
// source cell add up to its value. On one axis, a value of 6 split into masses 0.1 and 0.3 becomes
// 1.5 and 4.5.
Result<Banded> regrid_mass(const Banded& source, std::vector<std::vector<std::uint32_t>> maps,
                           std::vector<std::size_t> bands, const Measure& measure) {
    QM_TRY_ASSIGN(auto to_src, target_to_source(source, maps, bands));
    // Per axis, the share of its source band's mass that each target band takes.
    std::vector<std::vector<double>> share(to_src.size());
    for (std::size_t k = 0; k < to_src.size(); ++k) {
        QM_TRY_ASSIGN(const auto* weights, ix_ref(measure, source.raw[k], "measure"));
        QM_TRY_ASSIGN(auto tm, band_mass(*weights, maps[k], bands[k]));
        const std::size_t n_src = k < source.bands.size() ? source.bands[k] : 0;
        std::vector<double> denom(n_src, 0.0), count(n_src, 0.0);
        for (std::size_t t = 0; t < tm.size(); ++t) {
            if (to_src[k][t] >= n_src) return err_index("regrid map");
            denom[to_src[k][t]] += tm[t];
            count[to_src[k][t]] += 1.0;
        }
        share[k].resize(tm.size());
        for (std::size_t t = 0; t < tm.size(); ++t) {
            const std::size_t s = to_src[k][t];
            // Parts without mass give no ratio, so they share evenly. count[s] is at least 1,
            // because t itself was counted.
            share[k][t] = denom[s] > 0.0 ? tm[t] / denom[s] : 1.0 / count[s];
        }
    }
    // This moves the maps and bands away, so the shares have to be computed first.
    QM_TRY_ASSIGN(Banded out, regrid(source, std::move(maps), std::move(bands)));
    const std::size_t axes = share.size();
    std::vector<std::size_t> coord(axes, 0);
    const std::span<const std::size_t> extents(out.bands.data(), std::min(axes, out.bands.size()));
    std::size_t cell = 0;
    if (!out.values.empty()) do {
            double f = 1.0;
            for (std::size_t k = 0; k < extents.size(); ++k) f *= share[k][coord[k]];
            out.values[cell++] *= f;
        } while (next_coord(coord, extents) && cell < out.values.size());
    return out;
}

namespace {

// Values to add to a table, row-major over bands; band_of[k] takes the merged cells of axis k to
// its bands.
struct Piece {
    std::vector<double> values;
    std::vector<std::vector<std::uint32_t>> band_of;
    std::vector<std::size_t> bands;
};

// The common refinement of two band maps: distinct (a, b) pairs numbered in
// order of first appearance over the merged cells.
std::pair<std::vector<std::uint32_t>, std::size_t> common_refinement(std::span<const std::uint32_t> a,
                                                                     std::span<const std::uint32_t> b) {
    std::unordered_map<std::uint64_t, std::uint32_t> number;
    const std::size_t n = std::min(a.size(), b.size());
    std::vector<std::uint32_t> map(n);
    for (std::size_t m = 0; m < n; ++m) {
        // Both 32-bit numbers fit side by side in the key, so distinct pairs cannot collide. a =
        // {0, 0, 1} and b = {0, 1, 1} give the map {0, 1, 2} and 3 bands.
        const std::uint64_t key = (static_cast<std::uint64_t>(a[m]) << 32) | b[m];
        auto [it, fresh] = number.try_emplace(key, static_cast<std::uint32_t>(number.size()));
        map[m] = it->second;
    }
    return {std::move(map), number.size()};
}

// Refines S's bands to the piece's wherever S's do not already refine them.
Result<Banded> refine_to_piece(Banded s, const Piece& piece) {
    const std::size_t axes = std::min({s.raw.size(), s.band_of.size(), piece.band_of.size(), s.bands.size()});
    std::vector<std::vector<std::uint32_t>> maps = s.band_of;
    std::vector<std::size_t> counts = s.bands;
    for (std::size_t k = 0; k < axes; ++k) {
        // An axis that already refines the piece keeps its band numbers. Elsewhere bands are only
        // split, never merged, so the copy in regrid stays exact.
        if (refines(s.band_of[k], piece.band_of[k])) continue;
        auto [map, count] = common_refinement(s.band_of[k], piece.band_of[k]);
        maps[k] = std::move(map);
        counts[k] = count;
    }
    return regrid(s, std::move(maps), std::move(counts));
}

// Adds to each cell of s the value of the piece's cell that contains it. s must already refine the
// piece on every axis, as add_piece arranges, because each band of s is given just one piece band.
Status add_into(Banded& s, const Piece& piece) {
    const std::size_t axes = s.bands.size();
    std::vector<std::vector<std::size_t>> to_piece(axes);
    for (std::size_t k = 0; k < axes; ++k) {
        to_piece[k].assign(s.bands[k], 0);
        if (k >= s.band_of.size() || k >= piece.band_of.size()) continue;
        const std::size_t m_end = std::min(s.band_of[k].size(), piece.band_of[k].size());
        for (std::size_t m = 0; m < m_end; ++m) {
            const std::uint32_t t = s.band_of[k][m];
            if (t >= s.bands[k]) return err_index("piece map");
            to_piece[k][t] = piece.band_of[k][m];
        }
    }
    if (s.values.empty()) return {};
    std::vector<std::size_t> coord(axes, 0);
    std::size_t cell = 0;
    do {
        std::size_t pi = 0;
        for (std::size_t k = 0; k < axes; ++k) {
            if (coord[k] >= to_piece[k].size()) return err_index("piece map");
            pi = pi * (k < piece.bands.size() ? piece.bands[k] : 1) + to_piece[k][coord[k]];
        }
        if (pi >= piece.values.size()) return err_index("piece value");
        s.values[cell++] += piece.values[pi];
    } while (next_coord(coord, s.bands) && cell < s.values.size());
    return {};
}

// Adds the piece to the table over the raw axes, creating it when the map has none. The table is
// out of the map while it changes and goes back under the same key.
Status add_piece(TableMap& map, const Piece& piece, std::vector<std::size_t> raw) {
    std::vector<std::uint32_t> ids(raw.begin(), raw.end());
    const FeatureSet key = FeatureSet::from_raw(ids);
    Banded s;
    if (auto node = map.extract(key)) {
        s = std::move(node.mapped());
    } else {
        s.raw = std::move(raw);
        // A new table is a single zero cell, with one band per axis covering all merged cells; the
        // refinement below splits it to fit the piece.
        for (const auto& m : piece.band_of) s.band_of.emplace_back(m.size(), 0u);
        s.bands.assign(s.raw.size(), 1);
        s.values = {0.0};
        s.u = key;
    }
    bool all_refine = true;
    for (std::size_t k = 0; k < std::min(s.band_of.size(), piece.band_of.size()); ++k)
        all_refine = all_refine && refines(s.band_of[k], piece.band_of[k]);
    if (!all_refine) {
        QM_TRY_ASSIGN(s, refine_to_piece(std::move(s), piece));
    }
    QM_TRY(add_into(s, piece));
    map.insert_or_assign(key, std::move(s));
    return {};
}

// Centres T along axis i and hands the removed mean down.
Status centre_axis(TableMap& map, Banded& t, std::size_t i, double& intercept, const Measure& measure) {
    QM_TRY_ASSIGN(const std::size_t raw, ix(t.raw, i, "raw"));
    QM_TRY_ASSIGN(const auto* weights, ix_ref(measure, raw, "measure"));
    QM_TRY_ASSIGN(const auto* map_i, ix_ref(t.band_of, i, "band"));
    QM_TRY_ASSIGN(const std::size_t n, ix(t.bands, i, "band count"));
    QM_TRY_ASSIGN(auto w, band_mass(*weights, *map_i, n));
    if (w.size() < n) return err_index("axis mass");
    // Views the table as outer x n x inner with axis i in the middle. Bands {2, 3, 4} with i = 1
    // give outer 2, n 3 and inner 4, so 8 means.
    std::size_t outer = 1, inner = 1;
    for (std::size_t k = 0; k < i; ++k) outer *= t.bands[k];
    for (std::size_t k = i + 1; k < t.bands.size(); ++k) inner *= t.bands[k];
    if (n == 0 || inner == 0 || outer * n * inner != t.values.size()) return err_index("band table shape");
    std::vector<double> mean(std::max<std::size_t>(outer * inner, 1), 0.0);
    centre_block(t.values.data(), mean.data(), outer, n, inner, w.data());
    // With a single axis there is just one mean, a constant, which goes to the intercept instead
    // of a table.
    if (t.raw.size() == 1) {
        intercept += mean[0];
        return {};
    }
    // The means are already row-major over the remaining axes, so dropping axis i from the maps
    // and counts describes them fully.
    Piece piece{std::move(mean), drop_at(t.band_of, i), drop_at(t.bands, i)};
    std::vector<std::size_t> rest = drop_at(t.raw, i);
    return add_piece(map, piece, std::move(rest));
}

}  // namespace

// Centring a table of order o adds to tables of order o - 1, so those must wait until every higher
// order is done. Going upwards would put means back into tables already centred.
Status repurify(TableMap& map, double& intercept, const Measure& measure) {
    std::size_t top = 0;
    for (const auto& [key, t] : map) top = std::max(top, key.order());
    for (std::size_t o = top; o >= 1; --o) {
        // Keys are gathered first, because the loop below extracts nodes and add_piece may insert
        // new ones while it runs.
        std::vector<FeatureSet> keys;
        for (const auto& [key, t] : map)
            if (key.order() == o) keys.push_back(key);
        for (const FeatureSet& key : keys) {
            auto node = map.extract(key);
            Banded t = std::move(node.mapped());
            for (std::size_t i = 0; i < o; ++i) QM_TRY(centre_axis(map, t, i, intercept, measure));
            map.insert_or_assign(key, std::move(t));
        }
    }
    return {};
}

// Takes the per-axis weights built from the bank's support under w and normalises each axis's list
// separately.
Result<Measure> normalized_measure_under(const TableBank& bank, const RefMeasure& w,
                                         const std::vector<std::vector<double>>* row_marginals) {
    QM_TRY_ASSIGN(WeightCache cache, build_weights_from_support_with(bank, w, row_marginals));
    Measure out = std::move(cache.axis_weights);
    for (auto& list : out) {
        QM_TRY_ASSIGN(list, normalise_weights(std::move(list)));
    }
    return out;
}

Result<Measure> normalized_measure_with(const TableBank& bank, const std::vector<std::vector<double>>* row_marginals) {
    return normalized_measure_under(bank, bank.w, row_marginals);
}

namespace {

// {0, 1, 2} passes and {0, 2, 1} does not; an empty map passes too.
bool is_identity(std::span<const std::uint32_t> map) {
    for (std::size_t i = 0; i < map.size(); ++i)
        if (map[i] != i) return false;
    return true;
}

}  // namespace

Result<std::vector<std::vector<double>>> axis_band_masses(const Banded& b, const Measure& measure) {
    const std::size_t axes = std::min({b.raw.size(), b.band_of.size(), b.bands.size()});
    std::vector<std::vector<double>> out;
    out.reserve(axes);
    for (std::size_t k = 0; k < axes; ++k) {
        // The measure is indexed by raw axis number, not by position in b, hence the lookup
        // through b.raw[k].
        QM_TRY_ASSIGN(const auto* weights, ix_ref(measure, b.raw[k], "measure"));
        QM_TRY_ASSIGN(auto m, band_mass(*weights, b.band_of[k], b.bands[k]));
        out.push_back(std::move(m));
    }
    return out;
}

// templates goes by axis position within b, while cells is indexed by raw axis number.
Result<EffectTable> emit_table(Banded b, std::span<const AxisId> templates, std::span<const std::size_t> cells,
                               const Measure& measure, std::vector<double> support) {
    const std::size_t axes = std::min({b.raw.size(), b.band_of.size(), b.bands.size()});
    EffectTable t;
    for (std::size_t k = 0; k < axes; ++k) {
        const std::size_t raw = b.raw[k];
        if (k >= templates.size()) return err_internal("banding: no axis template for raw {}", raw);
        QM_TRY_ASSIGN(const std::size_t c, ix(cells, raw, "cell count"));
        AxisId& a = t.axes.emplace_back(templates[k]);
        a.cells = static_cast<std::uint32_t>(b.bands[k]);
        // Both tests are needed: 3 bands over 3 cells with map {0, 2, 1} must still store the map.
        if (b.bands[k] == c && is_identity(b.band_of[k]))
            a.band_of.reset();
        else
            a.band_of = b.band_of[k];
    }
    QM_TRY_ASSIGN(auto masses, axis_band_masses(b, measure));
    // Variance: the band-mass-weighted mean square over the band grid.
    double variance = 0.0;
    const std::size_t walk = std::min(b.raw.size(), b.bands.size());
    std::vector<std::size_t> coord(walk, 0);
    for (std::size_t cell = 0; cell < b.values.size(); ++cell) {
        double weight = 1.0;
        for (std::size_t k = 0; k < std::min(walk, masses.size()); ++k) {
            QM_TRY_ASSIGN(const double m, ix(masses[k], coord[k], "band mass"));
            weight *= m;
        }
        // The mean square equals the variance when the weighted mean is zero, as in a centred
        // table. Values {3, -1} with masses {0.25, 0.75} give 2.25 + 0.75 = 3.
        variance += weight * b.values[cell] * b.values[cell];
        for (std::size_t k = walk; k-- > 0;) {
            if (++coord[k] < b.bands[k]) break;
            coord[k] = 0;
        }
    }
    std::vector<std::uint64_t> shape(b.bands.begin(), b.bands.end());
    // The values are moved out here, so the variance loop has to come before.
    QM_TRY_ASSIGN(t.values, Tensor::from_vec(shape, std::move(b.values)));
    QM_TRY_ASSIGN(t.support, Tensor::from_vec(shape, std::move(support)));
    t.u = std::move(b.u);
    t.variance = variance;
    return t;
}

}  // namespace quorvel::banding

/*
 * Purifies a bank of dense effect tables again under a given reference measure and returns a new
 * bank. load_tables splits each table into banded values, banded support and axes; repurify then
 * works on the values and the constant f0 in place; emit_one turns each resulting table back into
 * an EffectTable with its variance and support. The loaded support and axes stay as they were
 * read, which is how emit_one tells an input table from one added on the way. One set of
 * normalised weights per feature serves all these steps.
 */
#include "bank_repurify.hpp"

#include <algorithm>
#include <map>

#include "../explain/weights.hpp"
#include "../util/alloc.hpp"
#include "repurify.hpp"

namespace quorvel {
namespace banding {

namespace {

// Scales each feature's cell weights to sum to 1, so {1,3} becomes {0.25,0.75}. Writing the test
// as !(sum > 0.0) refuses a NaN sum too, along with an empty or all-zero list.
Result<Measure> normalized_measure_under(const TableBank& bank, const RefMeasure& w,
                                         const std::vector<std::vector<double>>* row_marginals) {
    QM_TRY_ASSIGN(WeightCache cache, build_weights_from_support_with(bank, w, row_marginals));
    Measure out = std::move(cache.axis_weights);
    for (auto& list : out) {
        double sum = 0.0;
        for (double v : list) sum += v;
        if (!(sum > 0.0)) return err_invalid_input("reference-measure axis weights summed to zero");
        for (double& v : list) v /= sum;
    }
    return out;
}

bool is_identity(std::span<const std::uint32_t> map) {
    for (std::size_t i = 0; i < map.size(); ++i)
        if (map[i] != i) return false;
    return true;
}

}  // namespace

Result<Measure> normalized_measure_with(const TableBank& bank, const std::vector<std::vector<double>>* row_marginals) {
    return normalized_measure_under(bank, bank.w, row_marginals);
}

Result<std::vector<std::vector<double>>> axis_band_masses(const Banded& b, const Measure& measure) {
    const std::size_t axes = std::min({b.raw.size(), b.band_of.size(), b.bands.size()});
    std::vector<std::vector<double>> out;
    out.reserve(axes);
    for (std::size_t k = 0; k < axes; ++k) {
        QM_TRY_ASSIGN(const auto* weights, ix_ref(measure, b.raw[k], "measure"));
        QM_TRY_ASSIGN(auto m, band_mass(*weights, b.band_of[k], b.bands[k]));
        out.push_back(std::move(m));
    }
    return out;
}

// Takes b by value because its values and feature set are moved into the result. Templates are
// matched by axis order; each one's cell count and band map are overwritten from b, so a template
// taken from another grid will do.
Result<EffectTable> emit_table(Banded b, std::span<const AxisId> templates, std::span<const std::size_t> cells,
                               const Measure& measure, std::vector<double> support) {
    const std::size_t axes = std::min({b.raw.size(), b.band_of.size(), b.bands.size()});
    EffectTable t;
    for (std::size_t k = 0; k < axes; ++k) {
        const std::size_t raw = b.raw[k];
        if (k >= templates.size()) return err_internal("banding: no axis template for raw {}", raw);
        QM_TRY_ASSIGN(const std::size_t c, ix(cells, raw, "cell count"));
        AxisId a = templates[k];
        a.cells = static_cast<std::uint32_t>(b.bands[k]);
        // An axis whose bands are its cells one to one is stored without a map, and banded_of puts
        // the identity back on loading.
        if (b.bands[k] == c && is_identity(b.band_of[k]))
            a.band_of.reset();
        else
            a.band_of = b.band_of[k];
        t.axes.push_back(std::move(a));
    }
    QM_TRY_ASSIGN(auto masses, axis_band_masses(b, measure));
    // Variance: the band-mass-weighted mean square over the band grid.
    double variance = 0.0;
    // Cells are walked in row-major order, the last coordinate moving fastest: with bands {2,3},
    // (0,2) is followed by (1,0). One axis with masses {0.25,0.75} and values {3,-1} gives 0.25 *
    // 9 + 0.75 * 1 = 3. No mean is subtracted, so the result is a variance only if the weighted
    // mean is zero, as it is here.
    const std::size_t walk = std::min(b.raw.size(), b.bands.size());
    std::vector<std::size_t> coord(walk, 0);
    for (std::size_t cell = 0; cell < b.values.size(); ++cell) {
        double weight = 1.0;
        for (std::size_t k = 0; k < std::min(walk, masses.size()); ++k) {
            QM_TRY_ASSIGN(const double m, ix(masses[k], coord[k], "band mass"));
            weight *= m;
        }
        variance += weight * b.values[cell] * b.values[cell];
        for (std::size_t k = walk; k-- > 0;) {
            if (++coord[k] < b.bands[k]) break;
            coord[k] = 0;
        }
    }
    std::vector<std::uint64_t> shape(b.bands.begin(), b.bands.end());
    // Moves the values out of b, so the variance loop has to come first.
    QM_TRY_ASSIGN(t.values, Tensor::from_vec(shape, std::move(b.values)));
    QM_TRY_ASSIGN(t.support, Tensor::from_vec(shape, std::move(support)));
    t.u = std::move(b.u);
    t.variance = variance;
    return t;
}

// Cuts are counted per position and then summed, so those taken need not be sorted. Four positions
// with the single cut 2 give labels 0,1,2,2 and a count of 3.
Result<std::pair<std::vector<std::uint32_t>, std::size_t>> labels(std::span<const std::uint32_t> cuts,
                                                                  std::uint64_t k,
                                                                  std::span<const std::uint32_t> positions) {
    const std::size_t n_pos = positions.size();
    const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(k, cuts.size()));
    // Cuts at each position, then the label of each position by a running count.
    std::vector<std::uint32_t> at(n_pos + 1, 0);
    for (std::size_t i = 0; i < taken; ++i)
        if (cuts[i] >= 2 && cuts[i] < n_pos) ++at[cuts[i]];
    std::vector<std::uint32_t> label_of(n_pos, 0);
    std::uint32_t running = 0;
    for (std::size_t p = 1; p < n_pos; ++p) {
        running += at[p];
        label_of[p] = 1 + running;
    }
    std::vector<std::uint32_t> map(n_pos);
    for (std::size_t m = 0; m < n_pos; ++m) {
        if (positions[m] >= n_pos) return err_index("label position");
        map[m] = label_of[positions[m]];
    }
    const std::size_t count = n_pos < 2 ? 1 : 2 + static_cast<std::size_t>(running);
    return std::pair{std::move(map), count};
}

// Each axis multiplies what out already holds by its band count and adds its label, hence the zero
// fill. With bands {2,5} and labels (1,3) the cell is 1 * 5 + 3 = 8. An error can leave out partly
// built.
Status fill_band_index(std::span<const std::size_t> raw, std::span<const std::vector<std::uint32_t>> band_of,
                       std::span<const std::size_t> bands, std::span<const std::vector<std::uint32_t>> columns,
                       std::size_t n, std::vector<std::size_t>& out) {
    QM_TRY(try_resize(out, n, "band index"));
    std::fill(out.begin(), out.end(), std::size_t{0});
    const std::size_t axes = std::min({raw.size(), band_of.size(), bands.size()});
    for (std::size_t k = 0; k < axes; ++k) {
        if (raw[k] >= columns.size() || columns[raw[k]].size() < n) return err_index("row cell");
        const auto& col = columns[raw[k]];
        const auto& map = band_of[k];
        const std::size_t nb = bands[k];
        for (std::size_t r = 0; r < n; ++r) {
            const std::uint32_t c = col[r];
            if (c >= map.size()) return err_index("band label");
            out[r] = out[r] * nb + map[c];
        }
    }
    return {};
}

Result<std::vector<std::size_t>> flat_band_index(std::span<const std::size_t> raw,
                                                 std::span<const std::vector<std::uint32_t>> band_of,
                                                 std::span<const std::size_t> bands,
                                                 std::span<const std::vector<std::uint32_t>> columns, std::size_t n) {
    std::vector<std::size_t> index;
    QM_TRY(fill_band_index(raw, band_of, bands, columns, n, index));
    return index;
}

}  // namespace banding

namespace {

using namespace banding;

// The working records of one table of the input bank.
struct Loaded {
    TableMap values;
    TableMap mass;
    std::map<FeatureSet, std::vector<AxisId>> axes;
    std::map<std::uint32_t, AxisId> raw_axes;
};

// Gives each axis an explicit map: one stored without gets the identity, sized by the feature's
// weight list in the measure.
Result<Banded> banded_of(const EffectTable& t, const Measure& measure) {
    Banded b;
    b.u = t.u;
    for (const AxisId& a : t.axes) {
        b.raw.push_back(a.raw.value);
        if (a.band_of) {
            b.band_of.push_back(*a.band_of);
        } else {
            QM_TRY_ASSIGN(const auto* w, ix_ref(measure, a.raw.value, "cell count"));
            b.band_of.push_back(identity_cells(w->size()));
        }
        b.bands.push_back(a.cells);
    }
    QM_TRY_ASSIGN(b.values, t.values.dense_values());
    return b;
}

// mass is the same grid holding support in place of values, so b is copied for it before being
// moved into values. raw_axes keeps the last axis seen for each raw feature, as a source for
// tables the input did not have.
Result<Loaded> load_tables(const TableBank& bank, const Measure& measure) {
    Loaded l;
    for (const EffectTable& t : bank.tables) {
        for (const AxisId& a : t.axes) l.raw_axes.insert_or_assign(a.raw.value, a);
        QM_TRY_ASSIGN(Banded b, banded_of(t, measure));
        Banded m = b;
        QM_TRY_ASSIGN(m.values, t.support.dense_values());
        l.mass.insert_or_assign(t.u, std::move(m));
        l.axes.insert_or_assign(t.u, t.axes);
        l.values.insert_or_assign(t.u, std::move(b));
    }
    return l;
}

// A set with no input table gets its axes from raw_axes in the order of u, and fails if no table
// used one of its features.
Result<std::vector<AxisId>> template_axes(const Loaded& l, const FeatureSet& u) {
    if (auto it = l.axes.find(u); it != l.axes.end()) return it->second;
    std::vector<AxisId> out;
    for (FeatureId r : u) {
        auto it = l.raw_axes.find(r.value);
        if (it == l.raw_axes.end()) return err_index("recreated effect axis");
        out.push_back(it->second);
    }
    return out;
}

// The stored support of a table on its (possibly new) band grid.
Result<std::vector<double>> support_on(const Loaded& l, const Banded& b, const Measure& measure) {
    // A table that the input lacked has no stored support and starts from zeros, which emit_one
    // then tries to replace. On an unchanged grid the stored numbers are returned as they are.
    auto it = l.mass.find(b.u);
    if (it == l.mass.end()) return std::vector<double>(b.values.size(), 0.0);
    const Banded& m = it->second;
    if (m.bands == b.bands && m.band_of == b.band_of) return m.values;
    QM_TRY_ASSIGN(Banded r, regrid_mass(m, b.band_of, b.bands, measure));
    return std::move(r.values);
}

Result<EffectTable> emit_one(const TableBank& bank, const Loaded& l, const Banded& b, std::span<const std::size_t> cells,
                             const Measure& measure, bool have_marginals) {
    QM_TRY_ASSIGN(auto templates, template_axes(l, b.u));
    QM_TRY_ASSIGN(auto support, support_on(l, b, measure));
    QM_TRY_ASSIGN(EffectTable t, emit_table(b, templates, cells, measure, std::move(support)));
    if (l.mass.contains(b.u)) return t;
    // A table that re-purification created: its support is the input's
    // stored support projected on its axes, when some table covers them.
    QM_TRY_ASSIGN(auto projected, support_for_axes(bank.tables, t.axes));
    // When no input table covers the new axes, the zero support stays if row marginals were given;
    // otherwise the call fails.
    if (projected) {
        t.support = std::move(*projected);
    } else if (!have_marginals) {
        return err_invalid_input("recreated band support requires aligned rows and mass");
    }
    return t;
}

}  // namespace

Result<TableBank> repurify_bank_under_with(const TableBank& bank, const RefMeasure& w,
                                           const std::vector<std::vector<double>>* row_marginals) {
    if (!bank.factored.empty()) return err_invalid_input("repurify_bank needs an all-dense bank");
    QM_TRY_ASSIGN(Measure measure, banding::normalized_measure_under(bank, w, row_marginals));
    std::vector<std::size_t> cells;
    // Indexed by raw feature: the cell count before banding, which emit_table compares with the
    // band count.
    for (const auto& list : measure) cells.push_back(list.size());
    QM_TRY_ASSIGN(Loaded l, load_tables(bank, measure));
    double f0 = bank.f0;
    QM_TRY(repurify(l.values, f0, measure));
    TableBank out;
    out.f0 = f0;
    out.merged_grids = bank.merged_grids;
    out.w = w;
    out.joint_variance = bank.joint_variance;
    for (const auto& [u, b] : l.values) {
        QM_TRY_ASSIGN(EffectTable t, emit_one(bank, l, b, cells, measure, row_marginals != nullptr));
        out.tables.push_back(std::move(t));
    }
    return out;
}

}  // namespace quorvel

// A hand-built bank over five numeric raw features with every kind of effect
// (dense mains and pairs, a sparse pair, a banded main, a dense triple and
// factored triples, one spanning two mask words), and a matrix of random
// rows binned on the model grids. Values are multiples of 1/64, so sums of a
// row's effects are exact in 64 bits.
#pragma once

#include <cstdint>
#include <vector>

#include "core/data/bin.hpp"
#include "core/tables/bank.hpp"
#include "core/util/rng.hpp"

namespace quorvel::testing {

// The same seed gives the same sequence, and each call moves the state on. Adding, removing or
// reordering draws therefore changes the values that come after.
struct Draws {
    std::uint64_t state;
    std::uint64_t next() { return splitmix64_mix(state += 0x9e3779b97f4a7c15ULL); }
    // The argument must not be zero, as it is the divisor. The result lies in 0 to n - 1.
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
    // The draw 0 to 512 becomes -4 to 4 in steps of 1/64; 288, for example, gives 32 / 64 = 0.5.
    double value() { return (static_cast<double>(below(513)) - 256.0) / 64.0; }
};

inline BorderGrid grid_of(std::vector<float> borders) {
    BorderGrid g;
    // Borders split the present values into one more bin than there are borders, and bin 0 is for
    // missing, so {0.5} gives 3 bins. The size must be read before the vector is moved away.
    g.n_bins = static_cast<std::uint16_t>(borders.size() + 2);
    g.borders = std::move(borders);
    return g;
}

inline std::vector<float> range_borders(float start, std::size_t n, float step = 1.0f) {
    std::vector<float> v;
    // Multiplying by the index keeps rounding from building up, as it could if the step were added
    // repeatedly.
    for (std::size_t i = 0; i < n; ++i) v.push_back(start + step * static_cast<float>(i));
    return v;
}

// The builder methods take their borders from bank.merged_grids, so that list must be filled
// before they are called; make_tables_fixture does it in this order.
struct TablesFixture {
    std::vector<BorderGrid> grids;            // model grid per axis (axis i = raw i)
    std::vector<AxisProvenance> provenance;
    TableBank bank;

    AxisId axis(std::uint32_t raw) const {
        AxisId a;
        a.raw = FeatureId{raw};
        a.borders = bank.merged_grids[raw].borders;
        a.cells = static_cast<std::uint32_t>(a.borders.size() + 2);
        return a;
    }

    EffectTable dense_table(std::vector<std::uint32_t> raws, Draws& d, bool sparse = false) const {
        EffectTable t;
        t.u = FeatureSet::from_raw(raws);
        std::vector<std::uint64_t> shape;
        for (std::uint32_t r : raws) {
            t.axes.push_back(axis(r));
            shape.push_back(t.axes.back().cells);
        }
        t.values = sparse ? *Tensor::try_sparse_zeros(shape) : *Tensor::try_zeros(shape);
        t.support = *Tensor::try_zeros(shape);
        const std::uint64_t len = t.values.len();
        std::vector<std::uint64_t> coord(shape.size());
        for (std::uint64_t f = 0; f < len; ++f) {
            std::uint64_t rest = f;
            // Turns a flat index into coordinates with the last axis running fastest. For shape
            // {2, 5}, index 7 gives 7 % 5 = 2 on the last axis and 7 / 5 = 1 on the first.
            for (std::size_t k = shape.size(); k-- > 0;) {
                coord[k] = rest % shape[k];
                rest /= shape[k];
            }
            double v = d.value();
            // The second draw happens for sparse tables alone and keeps about one value in three.
            // The flag therefore also shifts the draws that follow, not just the storage.
            if (sparse && d.below(3) != 0) v = 0.0;
            (void)t.values.set(coord, v);
            (void)t.support.set(coord, 1.0);
        }
        // A fixed number, not computed from the values, so tests needing a true variance have to
        // measure it.
        t.variance = 0.25;
        return t;
    }

    FactoredEffect factored(std::vector<std::uint32_t> raws, std::size_t n_boxes, Draws& d) const {
        FactoredEffect f;
        f.u = FeatureSet::from_raw(raws);
        for (std::uint32_t r : raws) {
            f.axes.push_back(axis(r));
            // Uniform weights that add up to 1 on each axis.
            f.per_axis_w.push_back(std::vector<double>(f.axes.back().cells, 1.0 / f.axes.back().cells));
        }
        for (std::size_t b = 0; b < n_boxes; ++b) {
            FactoredBox box;
            // One value for each low or high choice on the axes, so three features give 8 values.
            for (std::size_t c = 0; c < (std::size_t{1} << raws.size()); ++c) box.p.push_back(d.value());
            for (const AxisId& a : f.axes) {
                std::vector<bool> low(a.cells);
                const std::uint32_t cut = d.below(a.cells);
                // Cells up to and including the cut are low: with 5 cells and cut 2 the flags are
                // true, true, true, false, false. Cell 0 is low in each box, and a cut at the last
                // cell leaves no high side.
                for (std::uint32_t c = 0; c < a.cells; ++c) low[c] = c <= cut;
                box.low.push_back(low);
            }
            f.boxes.push_back(box);
        }
        // This has to come after the boxes and axis weights are in place, since it is computed
        // from the effect itself.
        f.variance = f.compute_variance();
        return f;
    }
};

inline TablesFixture make_tables_fixture(std::uint64_t seed = 7) {
    TablesFixture fx;
    fx.grids = {grid_of(range_borders(1, 5)), grid_of({0.5f}), grid_of(range_borders(10, 10)),
                grid_of({-1.0f, 0.0f, 1.0f}), grid_of(range_borders(0, 30, 0.25f))};
    for (std::uint32_t a = 0; a < fx.grids.size(); ++a) fx.provenance.push_back({FeatureId{a}, AxisKind::numeric()});
    std::vector<float> b4;
    // Taking every third of the 30 borders leaves 10, so the merged axis has 12 cells. The merged
    // borders of each feature are a subset of its model borders, which means a model bin falls
    // wholly inside one merged cell.
    for (std::size_t i = 0; i < 30; i += 3) b4.push_back(fx.grids[4].borders[i]);
    fx.bank.merged_grids = {grid_of({2.0f, 4.0f}), grid_of({}), grid_of({12.0f, 15.0f, 17.0f}),
                            grid_of({-1.0f, 0.0f, 1.0f}), grid_of(b4)};
    fx.bank.f0 = 0.125;
    fx.bank.w = RefMeasure::product_marginals(1.0f);
    // One generator runs through the tables and factored effects in turn, so their order and sizes
    // decide the values later ones get.
    Draws d{seed};
    fx.bank.tables.push_back(fx.dense_table({0}, d));
    fx.bank.tables.push_back(fx.dense_table({1, 3}, d, /*sparse=*/true));
    EffectTable banded = fx.dense_table({2}, d);
    // Three borders give five underlying cells, grouped here into three bands with the missing
    // cell alone in band 0. The cell count, values and support are then replaced to match the
    // three bands, but the draws of the five-cell table have already been used.
    banded.axes[0].band_of = std::vector<std::uint32_t>{0, 1, 1, 2, 2};
    banded.axes[0].cells = 3;
    banded.values = *Tensor::from_vec(std::vector<std::uint64_t>{3}, {0.5, -0.25, 1.75});
    banded.support = *Tensor::try_zeros(std::vector<std::uint64_t>{3});
    fx.bank.tables.push_back(banded);
    fx.bank.tables.push_back(fx.dense_table({0, 4}, d));
    fx.bank.tables.push_back(fx.dense_table({1, 2, 3}, d));
    // Seventy boxes are more than the 64 bits of one mask word, which gives the two-word case; the
    // five boxes below fit in one.
    fx.bank.factored.push_back(fx.factored({0, 3, 4}, 70, d));
    fx.bank.factored.push_back(fx.factored({1, 2, 4}, 5, d));
    return fx;
}

// Random rows binned on the model grids (bin 0, missing, included).
inline BinnedMatrix random_matrix(const TablesFixture& fx, std::uint32_t n_rows, std::uint64_t seed) {
    BinnedMatrix m;
    m.grids = fx.grids;
    m.provenance = fx.provenance;
    m.n_rows = n_rows;
    // Rows have their own generator, separate from the bank's. Columns are drawn one after
    // another, so a different row count changes the later columns too.
    Draws d{seed};
    for (const BorderGrid& g : fx.grids) {
        std::vector<std::uint8_t> col(n_rows);
        // Bins run from 0 to n_bins - 1 and must fit in eight bits; the largest grid of this
        // fixture has 32.
        for (auto& b : col) b = static_cast<std::uint8_t>(d.below(g.n_bins));
        m.data.push_back(std::move(col));
    }
    return m;
}

}  // namespace quorvel::testing

#include "core/tables/table_model.hpp"

namespace quorvel::testing {

// The fixture's bank wrapped in a valid table model.
inline TableModel make_table_model(Link link = Link::Identity, std::uint64_t seed = 7) {
    TablesFixture fx = make_tables_fixture(seed);
    TableModel t;
    // The bank alone is moved out; the grids and provenance of the fixture are still read below.
    t.bank = std::move(fx.bank);
    t.grids = fx.grids;
    t.provenance = fx.provenance;
    t.link = link;
    // The schema lists one name and one kind per model axis, so both lists grow together with the
    // grids.
    for (std::size_t a = 0; a < t.grids.size(); ++a) {
        t.schema.feature_names.push_back(format("f{}", a));
        t.schema.feature_kinds.push_back(AxisKind::numeric());
    }
    t.schema.objective.link = link;
    t.schema_version = kTablesSchemaVersion;
    return t;
}

}  // namespace quorvel::testing

namespace quorvel::testing {

// A model over a numeric raw feature 0 (axis 0) and a categorical raw feature
// 1 encoded on two channels (axes 1 and 2). Levels a, b, c and the base give
// the channel-bin tuples (1, 1), (2, 1), (2, 2) and (1, 2): joint cells 1..4.
// One table over raw 1 reads its joint cell as its value.
inline TableModel make_joint_model() {
    TableModel t;
    t.grids = {grid_of({1.0f}), grid_of({0.5f}), grid_of({1.5f, 2.5f})};
    t.provenance = {{FeatureId{0}, AxisKind::numeric()},
                    {FeatureId{1}, AxisKind::categorical(TsEncodingId{0})},
                    {FeatureId{1}, AxisKind::categorical(TsEncodingId{1})}};
    auto level = [](const char* label, float enc, std::uint8_t bin) {
        CatLevel l;
        l.label = label;
        l.encoding = enc;
        l.bin = bin;
        l.weight = 1.0f;
        return l;
    };
    CatEncoder ts;
    ts.raw = FeatureId{1};
    ts.id = TsEncodingId{0};
    // Bins are written by hand and must agree with the channel's grid: 0.2 lies below the border
    // 0.5 and is bin 1, while 0.8 lies above and is bin 2. On this channel b and c look the same,
    // and the second channel tells them apart.
    ts.levels = {level("a", 0.2f, 1), level("b", 0.8f, 2), level("c", 0.8f, 2)};
    ts.base = 0.2f;
    CatEncoder count;
    count.raw = FeatureId{1};
    count.id = TsEncodingId{1};
    count.levels = {level("a", 1.0f, 1), level("b", 1.0f, 1), level("c", 2.0f, 2)};
    // The base falls in bin 2 here and in bin 1 on the first channel. No level has that pair, so
    // the base gets a joint cell of its own.
    count.base = 2.0f;
    t.schema.cat_encoders.encoders = {ts, count};
    // Names are listed per axis and not per raw feature, so the categorical one appears twice.
    t.schema.feature_names = {"num", "cat", "cat"};
    for (const auto& p : t.provenance) t.schema.feature_kinds.push_back(p.kind);
    t.bank.f0 = 0.5;
    t.bank.w = RefMeasure::product_marginals(1.0f);
    // Merged grids are listed per raw feature, two here against three model grids. The joint one
    // has no borders, and its 5 bins are the missing cell plus the four tuples.
    t.bank.merged_grids = {grid_of({}), BorderGrid{{}, 5, 0}};
    EffectTable table;
    table.u = FeatureSet{1};
    AxisId axis;
    axis.raw = FeatureId{1};
    axis.cells = 5;
    axis.joint_channels = std::vector<std::uint8_t>{0, 1};
    table.axes = {axis};
    // Each value equals its cell index, so a wrong joint cell shows up directly in the result.
    table.values = *Tensor::from_vec(std::vector<std::uint64_t>{5}, {0.0, 1.0, 2.0, 3.0, 4.0});
    table.support = *Tensor::try_zeros(std::vector<std::uint64_t>{5});
    t.bank.tables = {table};
    return t;
}

// Rows with channel bins (0, 0), (1, 1), (2, 1), (2, 2), (1, 2): joint cells 0..4.
inline BinnedMatrix joint_matrix(const TableModel& t) {
    BinnedMatrix m;
    m.grids = t.grids;
    m.provenance = t.provenance;
    m.n_rows = 5;
    // There is one column per axis, so a row is read downwards: row 3 has bins 2 and 2 on the two
    // channels, which is joint cell 3. The numeric column varies too, but no table uses raw
    // feature 0.
    m.data = {{0, 1, 2, 1, 0}, {0, 1, 2, 2, 1}, {0, 1, 1, 2, 2}};
    return m;
}

}  // namespace quorvel::testing

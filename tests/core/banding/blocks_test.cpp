#include <gtest/gtest.h>

#include <array>
#include <bit>

#include <tbb/task_arena.h>

#include "banding_fixture.hpp"
#include "tables_fixture.hpp"
#include "core/banding/band_index.hpp"
#include "core/banding/blocks.hpp"
#include "core/purify/banded.hpp"
#include "core/util/parallel.hpp"
#include "model_fixture.hpp"

namespace banding_blocks_test {

using namespace quorvel;
using namespace quorvel::banding;
using namespace quorvel::testing;

namespace {

const Measure kMeasure{{0.25, 0.25, 0.25, 0.25}, {0.5, 0.5}};

// Random boxes over cells {3, 4, 2}; masks `extra` cells longer than the
// cell counts, and the last box's corners cut to `corners`.
FactoredEffect random_boxes(std::size_t boxes, std::size_t extra, std::size_t corners) {
    FactoredEffect f;
    f.u = FeatureSet{0, 1, 2};
    Draws d{29};
    for (std::size_t b = 0; b < boxes; ++b) {
        FactoredBox box;
        for (std::size_t q = 0; q < (b + 1 == boxes ? corners : 8); ++q) box.p.push_back(d.value() / 3.0);
        for (std::size_t c : {3, 4, 2}) {
            std::vector<bool> low;
            for (std::size_t j = 0; j < c + extra; ++j) low.push_back(d.below(2) == 0);
            box.low.push_back(low);
        }
        f.boxes.push_back(box);
    }
    return f;
}

}  // namespace

// Row values of an unmaterialised factored table against Inter::at, row by
// row and bit for bit: past a chunk of rows, with groups of rows cut short,
// and for rows whose cell lies past the cell count but inside the masks.
TEST(BandingBlocks, FactoredRowValuesAreTheBoxSums) {
    struct Case {
        std::size_t boxes, extra, rows;
        std::uint32_t cell_cap;  // cells drawn below the count plus this
    };
    for (const Case& c : {Case{7, 0, 20003, 0}, Case{1, 0, 6, 0}, Case{5, 1, 4099, 1}}) {
        const FactoredEffect f = random_boxes(c.boxes, c.extra, 8);
        const Inter inter{{0, 1, 2}, {3, 4, 2}, {}, nullptr, &f, f.u, {}};
        Draws d{c.rows};
        RowSet rows;
        for (std::uint32_t n : {3u, 4u, 2u}) {
            std::vector<std::uint32_t> col;
            for (std::size_t r = 0; r < c.rows; ++r) col.push_back(d.below(n + c.cell_cap));
            rows.cells.push_back(col);
        }
        rows.w.assign(c.rows, 1.0);
        auto values = eval_rows(inter, rows);
        ASSERT_TRUE(values) << render(values);
        ASSERT_EQ(values->size(), c.rows);
        for (std::size_t r = 0; r < c.rows; ++r) {
            const std::vector<std::size_t> coord{rows.cells[0][r], rows.cells[1][r], rows.cells[2][r]};
            const float want = static_cast<float>(*inter.at(coord));
            ASSERT_EQ(std::bit_cast<std::uint32_t>((*values)[r]), std::bit_cast<std::uint32_t>(want)) << "row " << r;
        }
    }
}

TEST(BandingBlocks, FactoredRowValuesReportBadBoxes) {
    struct Case {
        std::size_t corners;  // of the second box, whose low cells on axis 2 set corner bit 4
        std::uint32_t cell;   // row 2's cell on axis 0 (3 cells, masks of 3)
        const char* text;
    };
    for (const Case& c : {Case{8, 3, "internal bug: banding: box mask index out of range"},
                          Case{4, 2, "internal bug: banding: box corner index out of range"}}) {
        FactoredEffect f;
        f.u = FeatureSet{0, 1, 2};
        const std::vector<std::vector<bool>> high{std::vector<bool>(3), std::vector<bool>(4), std::vector<bool>(2)};
        std::vector<std::vector<bool>> low_on_2 = high;
        low_on_2[2] = {true, true};
        f.boxes = {FactoredBox{std::vector<double>(8, 1.0), high}, FactoredBox{std::vector<double>(c.corners, 2.0), low_on_2}};
        const Inter inter{{0, 1, 2}, {3, 4, 2}, {}, nullptr, &f, f.u, {}};
        const RowSet rows{{{0, 1, c.cell}, {3, 3, 3}, {1, 1, 1}}, {1.0, 1.0, 1.0}};
        EXPECT_EQ(render(eval_rows(inter, rows)), c.text);
    }
}

// Row values of a dense table read through its band maps, bit for bit
// Inter::at's: bands past the stored values read 0.0, a cell past a short
// band map is Inter::at's to report, and every axis count up to eight is
// read alike.
TEST(BandingBlocks, DenseRowValuesReadThroughBandMaps) {
    for (std::size_t axes = 1; axes <= 8; ++axes) {
        std::vector<std::size_t> cells(axes, 3);
        cells[0] = 5;
        TableBank bank = bank_with_cells(cells);
        std::vector<AxisSpec> layout;
        for (std::uint32_t k = 0; k < axes; ++k) layout.push_back({k, std::nullopt});
        layout[0].band_of = std::vector<std::uint32_t>{0, 1, 1, 2};  // 5 cells, a map of 4
        std::size_t n_values = 1;
        for (std::size_t k = 0; k < axes; ++k) n_values *= k == 0 ? 2 : 3;  // band 2 of axis 0 past the values
        Draws d{axes};
        std::vector<double> values;
        for (std::size_t i = 0; i < n_values; ++i) values.push_back(d.value() / 7.0);
        EffectTable t = make_table(bank, layout, std::vector<double>(n_values * 3 / 2));
        std::vector<std::uint64_t> shape(axes, 3);
        shape[0] = 2;
        t.values = *Tensor::from_vec(shape, values);
        const std::vector<std::size_t> raw = [&] {
            std::vector<std::size_t> r;
            for (std::size_t k = 0; k < axes; ++k) r.push_back(k);
            return r;
        }();
        const Inter inter{raw, cells, t.axes, &t, nullptr, t.u, {}};
        RowSet rows;
        for (std::size_t k = 0; k < axes; ++k) {
            std::vector<std::uint32_t> col;
            for (std::size_t r = 0; r < 9000; ++r) col.push_back(d.below(k == 0 ? 4 : 3));
            rows.cells.push_back(col);
        }
        rows.w.assign(9000, 1.0);
        auto got = eval_rows(inter, rows);
        ASSERT_TRUE(got) << render(got);
        std::vector<std::size_t> coord(axes);
        for (std::size_t r = 0; r < 9000; ++r) {
            for (std::size_t k = 0; k < axes; ++k) coord[k] = rows.cells[k][r];
            const float want = static_cast<float>(*inter.at(coord));
            ASSERT_EQ(std::bit_cast<std::uint32_t>((*got)[r]), std::bit_cast<std::uint32_t>(want)) << axes << " " << r;
        }
        rows.cells[0][8500] = 4;  // past the band map of axis 0
        EXPECT_EQ(render(eval_rows(inter, rows)), "internal bug: banding: existing band map index out of range")
            << axes;
    }
}

// Band cells read as summed steps, against the whole-set band index: the
// same cells where both read them; refused where only the band index can
// tell (a band past its count, a short column, nine axes), and a row past a
// band map reported as read no further.
TEST(BandingBlocks, BandStepsGiveTheBandIndex) {
    Draws d{3};
    std::vector<std::vector<std::uint32_t>> cols(9);
    for (auto& c : cols)
        for (int r = 0; r < 50; ++r) c.push_back(d.below(4));
    auto banded = [](std::size_t axes) {
        Banded b;
        for (std::uint32_t k = 0; k < axes; ++k) {
            b.raw.push_back(axes - 1 - k);  // raw features out of order
            b.band_of.push_back({0, k % 2, 1, k % 3});
            b.bands.push_back(k % 3 == 2 ? 3 : 2);
        }
        return b;
    };
    for (std::size_t axes : {1, 3, 8}) {
        const Banded b = banded(axes);
        const auto steps = band_steps(b, cols, 50);
        ASSERT_TRUE(steps) << axes;
        std::vector<std::uint64_t> got(30);
        ASSERT_TRUE(band_cells(*steps, 20, 50, got.data()));
        const auto want = *flat_band_index(b.raw, b.band_of, b.bands, cols, 50);
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[20 + i]) << axes << " " << i;
    }
    Banded past_count = banded(3);
    past_count.band_of[1][2] = 2;
    Banded short_column = banded(3);
    short_column.raw[0] = 20;
    EXPECT_FALSE(band_steps(past_count, cols, 50));
    EXPECT_FALSE(band_steps(short_column, cols, 50));
    EXPECT_FALSE(band_steps(banded(9), cols, 50));
    EXPECT_FALSE(band_steps(banded(3), cols, 51));
    Banded short_map = banded(3);
    short_map.band_of[2].pop_back();
    std::vector<std::uint64_t> got(50);
    EXPECT_FALSE(band_cells(*band_steps(short_map, cols, 50), 0, 50, got.data()));
}

TEST(BandingBlocks, BlockMeansShrinkTowardThePrior) {
    TableBank bank = bank_with_cells({4, 2});
    EffectTable t = make_table(bank, {{0, std::nullopt}, {1, std::nullopt}}, {0, 1, 10, 11, 20, 21, 30, 31});
    const std::vector<Inter> inters{Inter{{0, 1}, {4, 2}, t.axes, &t, nullptr, t.u, {}}};
    const std::vector<Choice> choices{{0, 0}};
    const CutTable cuts{{2, 3}, {}};
    const std::vector<std::vector<std::uint32_t>> order{identity_cells(4), identity_cells(2)};
    const std::vector<std::vector<std::uint32_t>> cols{{1, 2, 2}, {1, 1, 0}};
    const std::vector<double> h{1.0, 3.0, 1.0};
    BlockInputs in{inters, choices, &cuts, &order, &kMeasure, cols, h, 0.0};
    auto b = block_means(in, 0);
    ASSERT_TRUE(b) << render(b);
    // Bands raw 0: {0}, {1}, {2, 3}; raw 1: {0}, {1}. With P = 0 a block
    // with rows holds their mean, a block without rows 0.
    ASSERT_EQ(b->values.size(), 6u);
    EXPECT_DOUBLE_EQ(b->values[1 * 2 + 1], 11.0);
    EXPECT_DOUBLE_EQ(b->values[2 * 2 + 1], 21.0);
    EXPECT_DOUBLE_EQ(b->values[2 * 2 + 0], 20.0);
    EXPECT_EQ(b->values[0], 0.0);
    // With pseudo mass an empty block gets exactly its prior mean: cells
    // (2, 1) and (3, 1) -> 26; reached blocks move toward their prior.
    in.pseudo_mass = 2.0;
    const std::vector<std::vector<std::uint32_t>> cols2{{1, 1, 1}, {1, 1, 0}};
    in.columns = cols2;
    auto p = block_means(in, 0);
    ASSERT_TRUE(p) << render(p);
    EXPECT_DOUBLE_EQ(p->values[2 * 2 + 1], 26.0);
    EXPECT_GT(p->values[1 * 2 + 1], 11.0 - 1e-12);
}

namespace {

template <class F>
auto in_arena(int threads, F&& f) {
    tbb::task_arena arena(threads);
    return arena.execute(f);
}

// Advances a row-major coordinate (last axis fastest); false after the last.
bool step(std::vector<std::size_t>& coord, const std::vector<std::size_t>& extents) {
    for (std::size_t k = extents.size(); k-- > 0;) {
        if (++coord[k] < extents[k]) return true;
        coord[k] = 0;
    }
    return false;
}

// Each block's prior sum by the plain walks: a dense table cell by cell (its
// measure weight times its value), a factored one box by box and corner by
// corner over every block (the corner's coefficient times its side masses).
std::vector<double> plain_prior(const Inter& inter, const Banded& b, const Measure& measure) {
    const std::size_t axes = inter.raw.size();
    std::vector<double> prior(b.values.size(), 0.0);
    std::vector<std::size_t> coord(axes, 0);
    if (!inter.factored) {
        do {
            std::size_t block = 0;
            double weight = 1.0;
            for (std::size_t k = 0; k < axes; ++k) {
                block = block * b.bands[k] + b.band_of[k][coord[k]];
                weight *= measure[inter.raw[k]][coord[k]];
            }
            prior[block] += weight * *inter.at(coord);
        } while (step(coord, inter.cells));
        return prior;
    }
    for (const FactoredBox& box : inter.factored->boxes)
        for (std::size_t q = 0; q < box.p.size(); ++q) {
            std::vector<std::vector<std::array<double, 2>>> sides(axes, std::vector<std::array<double, 2>>());
            for (std::size_t k = 0; k < axes; ++k) {
                sides[k].assign(b.bands[k], {0.0, 0.0});
                for (std::size_t j = 0; j < inter.cells[k]; ++j)
                    sides[k][b.band_of[k][j]][box.low[k][j] ? 1 : 0] += measure[inter.raw[k]][j];
            }
            std::fill(coord.begin(), coord.end(), 0);
            std::size_t block = 0;
            do {
                double prod = box.p[q];
                for (std::size_t k = 0; k < axes; ++k) prod *= sides[k][coord[k]][(q >> k) & 1];
                prior[block++] += prod;
            } while (step(coord, b.bands));
        }
    return prior;
}

// Block means recomputed row by row in row order: each block's
// curvature-weighted sum of the table's f32 row values, shrunk toward its
// plain prior by the pseudo mass spread by the band masses.
std::vector<double> row_order_means(const Inter& inter, const Banded& b, const BlockInputs& in) {
    std::vector<double> mass(b.values.size(), 0.0), sum(b.values.size(), 0.0);
    std::vector<std::size_t> coord(inter.raw.size());
    for (std::size_t r = 0; r < in.h.size(); ++r) {
        std::size_t blk = 0;
        for (std::size_t k = 0; k < inter.raw.size(); ++k) {
            coord[k] = in.columns[inter.raw[k]][r];
            blk = blk * b.bands[k] + b.band_of[k][coord[k]];
        }
        mass[blk] += in.h[r];
        sum[blk] += in.h[r] * static_cast<double>(static_cast<float>(*inter.at(coord)));
    }
    const std::vector<double> prior = plain_prior(inter, b, *in.measure);
    const auto masses = *axis_band_masses(b, *in.measure);
    std::fill(coord.begin(), coord.end(), 0);
    for (std::size_t i = 0; i < sum.size(); ++i, step(coord, b.bands)) {
        double pi = 1.0;
        for (std::size_t k = 0; k < coord.size(); ++k) pi *= masses[k][coord[k]];
        const double denom = mass[i] + in.pseudo_mass * pi;
        sum[i] = denom > 0.0 ? (sum[i] + in.pseudo_mass * prior[i]) / denom : 0.0;
    }
    return sum;
}

}  // namespace

// Rows over several chunks, a dense table and a factored one (read box by box,
// or through its class grid), with and without pseudo mass: every block mean
// bit for bit the row-order sums and the plain prior walks, on one thread and
// on eight; a row whose cell is past its axis, in a late chunk, is reported
// as the band index reports it.
TEST(BandingBlocks, BlockMeansAddRowsInRowOrderOverManyChunks) {
    TableBank bank = bank_with_cells({3, 4, 2});
    std::vector<double> dense_values;
    for (int v = 0; v < 12; ++v) dense_values.push_back(v * 1.375 - 4.0);
    EffectTable t = make_table(bank, {{0, std::nullopt}, {1, std::nullopt}}, dense_values);
    FactoredEffect f = random_boxes(6, 0, 8);
    f.axes = make_table(bank, {{0, std::nullopt}, {1, std::nullopt}, {2, std::nullopt}}, std::vector<double>(24)).axes;
    const Measure measure{{0.31, 0.47, 0.22}, {0.13, 0.29, 0.41, 0.17}, {0.61, 0.39}};
    Inter summed{{0, 1, 2}, {3, 4, 2}, {}, nullptr, &f, f.u, {}};
    ASSERT_TRUE(summed.summarise(1000));
    ASSERT_TRUE(summed.grid);
    const std::vector<Inter> inters{Inter{{0, 1}, {3, 4}, t.axes, &t, nullptr, t.u, {}},
                                    Inter{{0, 1, 2}, {3, 4, 2}, {}, nullptr, &f, f.u, {}}, summed};
    const std::vector<Choice> choices{{0, 0}, {0, 0, 0}, {0, 0, 0}};
    const CutTable cuts{{2}, {2, 3}, {}};
    const std::vector<std::vector<std::uint32_t>> order{identity_cells(3), identity_cells(4), identity_cells(2)};
    constexpr std::size_t n = 3 * kRowChunk + 5;
    Draws d{41};
    std::vector<std::vector<std::uint32_t>> cols(3);
    std::vector<double> h;
    for (std::size_t r = 0; r < n; ++r) {
        for (std::uint32_t k = 0; k < 3; ++k) cols[k].push_back(d.below(std::vector<std::uint32_t>{3, 4, 2}[k]));
        h.push_back(0.1 + static_cast<double>(d.next() >> 11) * 0x1p-50);  // full mantissas: order shows
    }
    BlockInputs in{inters, choices, &cuts, &order, &measure, cols, h, 0.0};
    for (double pseudo : {0.0, 37.3, 1e9})
        for (std::size_t t = 0; t < inters.size(); ++t) {
            in.pseudo_mass = pseudo;
            auto one = in_arena(1, [&] { return block_means(in, t); });
            ASSERT_TRUE(one) << render(one);
            auto eight = in_arena(8, [&] { return block_means(in, t); });
            ASSERT_TRUE(eight) << render(eight);
            const std::vector<double> want = row_order_means(inters[t], *one, in);
            ASSERT_EQ(one->values.size(), want.size());
            ASSERT_GT(want.size(), 1u);
            for (std::size_t b = 0; b < want.size(); ++b) {
                const auto bits = std::bit_cast<std::uint64_t>(want[b]);
                EXPECT_EQ(std::bit_cast<std::uint64_t>(one->values[b]), bits) << pseudo << " " << t << " " << b;
                EXPECT_EQ(std::bit_cast<std::uint64_t>(eight->values[b]), bits) << pseudo << " " << t << " " << b;
            }
        }
    cols[0][2 * kRowChunk + 7] = 3;  // past raw 0's 3 cells
    for (int threads : {1, 8})
        EXPECT_EQ(render(in_arena(threads, [&] { return block_means(in, 0); })),
                  "internal bug: banding: band label index out of range");
}

}  // namespace banding_blocks_test

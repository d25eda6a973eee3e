/*
 * Checks how effect tables and factored box effects turn a row of cell indices into a value, and
 * how a bank adds up those values and ranks its effects by variance. Rows are indexed by raw
 * feature, and an effect reads just the slots in its support. sample_factored supplies the
 * three-box effect that the factored, variance, score and share tests start from. The kernel tests
 * run one input under switches that choose the plain or the wide path and demand identical bits.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "core/tables/bank.hpp"
#include "core/util/cpu.hpp"

namespace tables_bank_test {

using namespace quorvel;

namespace {

// Cell 0 is for missing and n borders part the present values into n + 1 cells, hence the + 2:
// {1.0f} gives 3 cells, no border gives 2. The size is read before borders is moved from.
AxisId numeric_axis(std::uint32_t raw, std::vector<float> borders) {
    AxisId a;
    a.raw = FeatureId{raw};
    a.cells = static_cast<std::uint32_t>(borders.size() + 2);
    a.borders = std::move(borders);
    return a;
}

// The result is dereferenced unchecked, so v must hold as many entries as the shape's product,
// listed with the last axis running fastest.
Tensor dense(std::vector<std::uint64_t> shape, std::vector<double> v) { return *Tensor::from_vec(shape, std::move(v)); }

// A factored effect of order 3 on raws 0, 2, 3 (3, 2 and 4 cells).
FactoredEffect sample_factored() {
    FactoredEffect f;
    f.u = FeatureSet{0, 2, 3};
    f.axes = {numeric_axis(0, {1.0f}), numeric_axis(2, {}), numeric_axis(3, {0.0f, 5.0f})};
    f.per_axis_w = {{0.2, 0.5, 0.3}, {0.25, 0.75}, {0.1, 0.2, 0.3, 0.4}};
    // A box holds 2^3 = 8 corner coefficients and one mask per axis. Bit k of the corner index is
    // set when axis k's mask is true at the row's cell, so p[0] applies where all masks are false.
    FactoredBox b1{{1, -2, 3, 0.5, -1, 2, 0.25, 4},
                   {{true, false, false}, {false, true}, {true, true, false, false}}};
    FactoredBox b2{{0.5, 0.5, -1, 1, 2, -3, 1, 1},
                   {{false, true, true}, {false, true}, {false, true, true, false}}};
    FactoredBox b3{{2, 0, 0, 1, 0, -1, 3, 0},
                   {{true, false, false}, {true, false}, {true, true, false, false}}};
    f.boxes = {b1, b2, b3};
    return f;
}

}  // namespace

TEST(TablesBank, EffectTableEvalDenseSparseBanded) {
    EffectTable t;
    t.u = FeatureSet{1, 4};
    t.axes = {numeric_axis(1, {0.5f}), numeric_axis(4, {1.0f, 2.0f})};
    t.values = dense({3, 4}, {0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23});
    // Raw 1 is in cell 2 and raw 4 in cell 3, so the value is entry 2 * 4 + 3 = 11, which is 23.
    // The 9s sit at raws outside the support.
    std::vector<std::uint32_t> x{0, 2, 9, 9, 3};
    EXPECT_EQ(*t.eval(x), 23.0);
    x[1] = 3;
    EXPECT_EQ(t.eval(x).error().render(), "internal bug: effect-table coordinate out of range");
    std::vector<std::uint32_t> short_x{0, 1, 0};
    EXPECT_EQ(t.eval(short_x).error().render(), "shape mismatch: x_cells missing raw feature 4 for table eval");

    // Sparse: absent cells read 0.0.
    t.values = *Tensor::try_sparse_zeros(std::vector<std::uint64_t>{3, 4});
    ASSERT_TRUE(t.values.set({1, 2}, 7.5));
    std::vector<std::uint32_t> y{0, 1, 0, 0, 2};
    EXPECT_EQ(*t.eval(y), 7.5);
    y[4] = 1;
    EXPECT_EQ(*t.eval(y), 0.0);

    // Banded second axis: merged cells 0..3 -> bands 0, 1, 1, 2.
    EffectTable b;
    b.u = FeatureSet{1};
    b.axes = {numeric_axis(1, {1.0f, 2.0f})};
    // With a band map the merged cell goes through band_of and the band indexes values. So cells
    // counts the 3 bands, while a row may hold any of the 4 merged cells.
    b.axes[0].band_of = std::vector<std::uint32_t>{0, 1, 1, 2};
    b.axes[0].cells = 3;
    b.values = dense({3}, {5, 6, 7});
    for (std::uint32_t c : {0u, 1u, 2u, 3u}) {
        std::vector<std::uint32_t> z{0, c};
        EXPECT_EQ(*b.eval(z), (c == 0 ? 5.0 : c < 3 ? 6.0 : 7.0));
    }
    std::vector<std::uint32_t> z{0, 4};
    EXPECT_EQ(b.eval(z).error().render(), "internal bug: effect-table merged cell outside its band map");
}

TEST(TablesBank, FactoredEvalAndShape) {
    FactoredEffect f = sample_factored();
    ASSERT_TRUE(f.validate_shape());
    // Row cells: raw 0 -> 0, raw 2 -> 1, raw 3 -> 2.
    std::vector<std::uint32_t> x{0, 99, 1, 2};
    // b1: bits (1, 1, 0) -> corner 3 -> 0.5; b2: (0, 1, 1) -> 6 -> 1; b3: (1, 0, 0) -> 1 -> 0.
    EXPECT_EQ(*f.eval(x), 0.5 + 1.0 + 0.0);
    std::vector<std::uint32_t> short_x{0, 0, 0};
    EXPECT_EQ(f.eval(short_x).error().render(), "shape mismatch: x_cells missing raw 3 for factored eval");
    x[0] = 3;
    EXPECT_EQ(f.eval(x).error().render(), "internal bug: factored eval cell escaped low mask");

    // Without boxes both the value and the variance are sums over nothing, hence 0 and not an
    // error.
    FactoredEffect none = f;
    none.boxes.clear();
    std::vector<std::uint32_t> ok{0, 0, 0, 0};
    EXPECT_EQ(*none.eval(ok), 0.0);
    EXPECT_EQ(none.compute_variance(), 0.0);

    // A longer mask passes; a shorter one fails.
    FactoredEffect longer = f;
    longer.boxes[0].low[2].push_back(true);
    EXPECT_TRUE(longer.validate_shape());

    struct Case {
        std::function<void(FactoredEffect&)> edit;
        const char* text;
    };
    // Each edit is applied to a fresh copy, and the exact text also pins which check wins: a
    // two-feature support leaves three axes behind, yet the order error comes first. The weights
    // {-0.5, 1.5} sum to 1 but one is negative; {0.0, 0.0} has no positive total.
    const Case cases[] = {
        {[](FactoredEffect& e) { e.u = FeatureSet{0, 2}; },
         "internal bug: a factored effect needs an order in 3..=8, got 2"},
        {[](FactoredEffect& e) { e.u = FeatureSet{0, 1, 2, 3, 4, 5, 6, 7, 8}; e.axes.clear(); },
         "internal bug: a factored effect needs an order in 3..=8, got 9"},
        {[](FactoredEffect& e) { e.per_axis_w.pop_back(); },
         "shape mismatch: factored effect [0, 2, 3]: 3 axes / 2 weight vectors for order 3"},
        {[](FactoredEffect& e) { e.boxes[1].p[3] = INFINITY; },
         "invalid input: factored effect FeatureSet([FeatureId(0), FeatureId(2), FeatureId(3)]) box 1: nonfinite "
         "coefficient"},
        {[](FactoredEffect& e) { e.boxes[2].p.pop_back(); },
         "shape mismatch: factored effect [0, 2, 3] box 2: 7 corners / 3 masks, expected 8 / 3"},
        {[](FactoredEffect& e) { e.boxes[0].low[2].pop_back(); },
         "shape mismatch: factored effect [0, 2, 3] box 0 axis 2: mask of 3 for 4 merged cells"},
        {[](FactoredEffect& e) { e.per_axis_w[1] = {-0.5, 1.5}; },
         "invalid input: factored effect FeatureSet([FeatureId(0), FeatureId(2), FeatureId(3)]) axis 1: invalid "
         "reference weights"},
        {[](FactoredEffect& e) { e.per_axis_w[1] = {0.0, 0.0}; },
         "invalid input: factored effect FeatureSet([FeatureId(0), FeatureId(2), FeatureId(3)]) axis 1: invalid "
         "reference weights"},
        {[](FactoredEffect& e) { e.per_axis_w[2] = {0.5, 0.5, 1.0}; },
         "shape mismatch: factored effect [0, 2, 3] axis 2: 3 weights for 4 merged cells"},
    };
    for (const auto& c : cases) {
        FactoredEffect e = f;
        c.edit(e);
        auto s = e.validate_shape();
        ASSERT_FALSE(s) << c.text;
        EXPECT_EQ(s.error().render(), c.text);
    }
    // Unnormalised but valid weights pass; -0.0 passes.
    FactoredEffect e = f;
    e.per_axis_w[1] = {-0.0, 3.0};
    EXPECT_TRUE(e.validate_shape());
}

TEST(TablesBank, FactoredVarianceIsWeightedMeanSquare) {
    FactoredEffect f = sample_factored();
    // Brute force over every cell tuple.
    double expect = 0.0;
    for (std::uint32_t a = 0; a < 3; ++a)
        for (std::uint32_t b = 0; b < 2; ++b)
            for (std::uint32_t c = 0; c < 4; ++c) {
                std::vector<std::uint32_t> x{a, 0, b, c};
                double v = *f.eval(x);
                // The value is squared as it stands, with no mean subtracted. The weight of a
                // tuple is the product of its three axis weights.
                expect += f.per_axis_w[0][a] * f.per_axis_w[1][b] * f.per_axis_w[2][c] * v * v;
            }
    // The tolerance scales with the result because this cell-by-cell sum rounds differently from a
    // sum over pairs of boxes.
    EXPECT_NEAR(f.compute_variance(), expect, 1e-12 * std::abs(expect));

    // One box with itself through M(x, y) gives its weighted mean square.
    FactoredEffect one = f;
    one.boxes.resize(1);
    double self = 0.0;
    for (std::uint32_t a = 0; a < 3; ++a)
        for (std::uint32_t b = 0; b < 2; ++b)
            for (std::uint32_t c = 0; c < 4; ++c) {
                std::vector<std::uint32_t> x{a, 0, b, c};
                double v = *one.eval(x);
                self += f.per_axis_w[0][a] * f.per_axis_w[1][b] * f.per_axis_w[2][c] * v * v;
            }
    EXPECT_NEAR(one.compute_variance(), self, 1e-12 * std::abs(self));

    // Zero overlap prunes: a walk over tables of zeros adds nothing; no axes adds nothing.
    double acc = 0.0;
    std::vector<OverlapTable> zeros(3, OverlapTable{0, 0, 0, 0});
    inner_walk(zeros, f.boxes[0].p, f.boxes[1].p, 1.0, 0, 0, 0, acc);
    EXPECT_EQ(acc, 0.0);
    inner_walk({}, f.boxes[0].p, f.boxes[1].p, 1.0, 0, 0, 0, acc);
    EXPECT_EQ(acc, 0.0);
}

// The eight- and four-pair walks give the plain walk's variance bit for bit: boxes
// with zero coefficients and zero-weight cells (pruned branches), repeated
// masks, a NaN, and box counts around the lane width.
TEST(TablesBank, FactoredVarianceLanesMatchThePlainWalk) {
    const FactoredEffect base = sample_factored();
    for (std::size_t n_boxes : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9}, std::size_t{61}}) {
        FactoredEffect f = base;
        f.per_axis_w[2] = {0.1, 0.0, 0.3, 0.4};
        f.boxes.clear();
        for (std::size_t b = 0; b < n_boxes; ++b) {
            // Masks come from the three sample boxes in turn, while coefficients vary with b and
            // c. For b = 0, c = 0 and c = 5 give exact zeros and c = 1 gives 0.1 * 11 - 0.8, about
            // 0.3.
            FactoredBox box = base.boxes[b % 3];
            for (std::size_t c = 0; c < box.p.size(); ++c)
                box.p[c] = (b * 7 + c * 3) % 5 == 0 ? 0.0 : 0.1 * static_cast<double>((b * 13 + c * 11) % 17) - 0.8;
            if (b % 4 == 1) box.low[0] = {b % 8 == 1, true, false};
            f.boxes.push_back(box);
        }
        for (bool with_nan : {false, true}) {
            // The finite pass has to come first, since the NaN stays in f once written.
            if (with_nan) f.boxes.back().p[5] = NAN;
            // The switches outlast the call, so each is turned off before the next step. Leaving
            // the plain one on would compare the plain walk with itself.
            use_plain_kernels_only(true);
            const double plain = f.compute_variance();
            use_plain_kernels_only(false);
            const double lanes = f.compute_variance();
            use_no_avx512_kernels(true);
            const double narrow = f.compute_variance();
            use_no_avx512_kernels(false);
            // A NaN is unequal to itself under ==, so the bits are compared; this also catches a
            // zero of the other sign.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(plain), std::bit_cast<std::uint64_t>(lanes)) << n_boxes;
            EXPECT_EQ(std::bit_cast<std::uint64_t>(plain), std::bit_cast<std::uint64_t>(narrow)) << n_boxes;
        }
    }
}

// Overlap tables of masks taken eight at a time equal those taken one pair
// at a time, bit for bit: masks of several lengths (shorter and longer
// than the weights), nineteen of them (two groups of eight and three left).
TEST(TablesBank, OverlapTablesEightAtATimeMatchOnePairAtATime) {
    std::vector<double> w;
    for (std::size_t x = 0; x < 37; ++x) w.push_back(x % 9 == 4 ? 0.0 : 0.1 * static_cast<double>((x * 7) % 11) + 0.01);
    std::vector<std::vector<bool>> masks;
    for (std::size_t m = 0; m < 19; ++m) {
        std::vector<bool> mask(m % 5 == 3 ? 30 : m % 7 == 2 ? 41 : 37);
        // The pattern has period 5 in x: mask 0 is true at 0, 2, 5, 7 and so on. Where m % 5 == 2,
        // m + 3 is a multiple of 5, the remainder stays 2 and the mask is false throughout.
        for (std::size_t x = 0; x < mask.size(); ++x) mask[x] = (x * (m + 3) + m) % 5 < 2;
        masks.push_back(mask);
    }
    std::vector<const std::vector<bool>*> ptrs;
    // The pointers are taken after the last push_back, because a reallocation of masks would leave
    // them dangling.
    for (const auto& m : masks) ptrs.push_back(&m);
    use_plain_kernels_only(true);
    const std::vector<OverlapTable> plain = overlap_tables(ptrs, w);
    use_plain_kernels_only(false);
    const std::vector<OverlapTable> eight = overlap_tables(ptrs, w);
    // Every ordered pair has a table, a mask with itself included, and the pair (i, j) sits at i *
    // 19 + j.
    ASSERT_EQ(plain.size(), 19u * 19u);
    for (std::size_t i = 0; i < plain.size(); ++i)
        for (std::size_t e = 0; e < 4; ++e)
            ASSERT_EQ(std::bit_cast<std::uint64_t>(plain[i][e]), std::bit_cast<std::uint64_t>(eight[i][e])) << i;
    // Entry (x, y) sums the weights where the first mask is x and the second y.
    double both = 0.0;
    for (std::size_t x = 0; x < 37; ++x)
        if (masks[1][x] && masks[2][x]) both += w[x];
    EXPECT_EQ(plain[1 * 19 + 2][3], both);
}

TEST(TablesBank, BandBorders) {
    AxisId a = numeric_axis(0, {1.0f, 2.0f, 3.0f});
    // Three borders make five merged cells, and borders[i] lies between cells i + 1 and i + 2. The
    // band changes between cells 2 and 3, which is borders[1] = 2.
    a.band_of = std::vector<std::uint32_t>{0, 1, 1, 2, 2};
    a.cells = 3;
    EXPECT_EQ(a.band_borders(), (std::vector<float>{2.0f}));
    // Band 1 comes back after band 2, so no list of cut points can describe these bands.
    a.band_of = std::vector<std::uint32_t>{0, 1, 2, 1, 2};
    EXPECT_EQ(a.band_borders(), std::nullopt);
    // One band for all present cells is an answer without cuts, so the list is empty rather than
    // absent.
    a.band_of = std::vector<std::uint32_t>{0, 1, 1, 1, 1};
    EXPECT_EQ(a.band_borders(), std::vector<float>{});
    a.band_of.reset();
    EXPECT_EQ(a.band_borders(), std::nullopt);
    AxisId j;
    j.borders = {};
    j.cells = 3;
    j.joint_channels = std::vector<std::uint8_t>{0, 1};
    j.band_of = std::vector<std::uint32_t>{0, 1};
    EXPECT_EQ(j.band_borders(), std::nullopt);
}

TEST(TablesBank, RowScoreSumsInBankOrder) {
    TableBank bank;
    bank.f0 = 0.5;
    EffectTable t;
    t.u = FeatureSet{1};
    t.axes = {numeric_axis(1, {0.0f})};
    t.values = dense({3}, {0.25, -1.0, 2.0});
    bank.tables.push_back(t);
    bank.factored.push_back(sample_factored());
    // Raw 1 in cell 2 reads 2.0. The factored effect sees cells 0, 1, 2 on raws 0, 2, 3, which
    // gives 0.5 + 1 + 0 = 1.5. With f0 the score is 4.0.
    std::vector<std::uint32_t> x{0, 2, 1, 2};
    EXPECT_EQ(*bank.score_cells(x), (0.5 + 2.0) + 1.5);
    // The table's raw 1 is present here; the factored effect lacks raws 2 and 3, and that fails
    // the whole score.
    std::vector<std::uint32_t> short_x{0, 2};
    EXPECT_FALSE(bank.score_cells(short_x));
}

TEST(TablesBank, SobolSharesSortedWithTies) {
    // These tables have no cell values: the shares come from the stored variance field alone.
    auto effect = [](FeatureSet u, double variance) {
        EffectTable t;
        t.u = u;
        t.variance = variance;
        return t;
    };
    TableBank bank;
    bank.tables = {effect({2}, 1.0), effect({0, 1}, 3.0), effect({1}, 1.0), effect({0}, 0.0)};
    FactoredEffect f = sample_factored();
    f.variance = 3.0;
    bank.factored.push_back(f);
    // The variances of tables and factored effects total 1 + 3 + 1 + 0 + 3 = 8. An effect with
    // variance 0 still gets an entry.
    const auto shares = bank.sobol();
    ASSERT_EQ(shares.size(), 5u);
    // Equal shares fall back to the support order: [0, 1] before [0, 2, 3],
    // [1] before [2].
    const std::vector<FeatureSet> order{{0, 1}, {0, 2, 3}, {1}, {2}, {0}};
    double sum = 0.0;
    for (std::size_t i = 0; i < shares.size(); ++i) {
        EXPECT_EQ(shares[i].first, order[i]) << i;
        sum += shares[i].second;
    }
    EXPECT_DOUBLE_EQ(shares[0].second, 3.0 / 8.0);
    EXPECT_DOUBLE_EQ(sum, 1.0);

    // No positive total: every share is 0, in support order.
    for (auto& t : bank.tables) t.variance = 0.0;
    bank.factored[0].variance = 0.0;
    const auto zeros = bank.sobol();
    EXPECT_EQ(zeros.front().first, (FeatureSet{0}));
    for (const auto& [u, s] : zeros) EXPECT_EQ(s, 0.0);

    // The joint measure divides by the measured joint variance, and gives
    // nothing before it is measured.
    bank.w = RefMeasure::joint();
    EXPECT_TRUE(bank.sobol().empty());
    // The other variances are still 0, so dividing by their total would give 1, while 2.0 / 4.0
    // gives 0.5.
    bank.tables[1].variance = 2.0;
    bank.joint_variance = 4.0;
    EXPECT_EQ(bank.sobol().front().second, 0.5);
}

}  // namespace tables_bank_test

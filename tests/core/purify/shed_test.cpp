/*
 * Checks how a box over several axes is split into a centred part plus marginals that are one axis
 * smaller, and where those marginals end up. The first tests take the building blocks on
 * hand-sized arrays: centring, side weights summed from low-cell masks, and adding a four-corner
 * marginal to a pair table. ShedSetup then supplies grids, cell weights and seeded boxes to the
 * shed tests. Most of those rest on one balance: what leaves a box must turn up in a raw table or
 * a deposit, so the total at a cell stays the same. In a corner index, bit j belongs to axis j,
 * and a set bit means the low side.
 */
#include <gtest/gtest.h>

#include <bit>

#include "core/purify/shed.hpp"
#include "core/util/cpu.hpp"
#include "core/tables/variance.hpp"
#include "core/util/rng.hpp"
#include "explain_fixture.hpp"

namespace quorvel {
namespace purify_shed_test {

using namespace testing;

// Axes are centred in turn, axis 0 first. Its weighted mean is 0.25 * 1.5 + 0.75 * 1.5 = 1.5 at
// each of the four remaining corners, so marginal 0 takes everything and axes 1 and 2 find only
// zeros. These products are exact in binary, which is why plain equality works here.
TEST(CenterBox, EqualCoefficientsMoveWhollyIntoTheFirstMarginal) {
    std::vector<double> p(8, 1.5);
    const std::vector<double> lo = {0.25, 0.5, 0.1}, hi = {0.75, 0.5, 0.9};
    auto m = center_box_capturing(p, lo, hi);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)[0], std::vector<double>(4, 1.5));
    EXPECT_EQ((*m)[1], std::vector<double>(4, 0.0));
    EXPECT_EQ((*m)[2], std::vector<double>(4, 0.0));
    EXPECT_EQ(p, std::vector<double>(8, 0.0));
}

// With weight 1 on the low side of axis 0 and 0 on the high side, the weighted mean is the low
// corner itself. Corners 1, 3, 5 and 7 have bit 0 set and hold 2, 4, 6 and 8.
TEST(CenterBox, AllLowAxisMovesTheLowCornerWhole) {
    std::vector<double> p = {1, 2, 3, 4, 5, 6, 7, 8};
    auto m = center_box_capturing(p, std::vector<double>{1.0, 0.5, 0.5}, std::vector<double>{0.0, 0.5, 0.5});
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)[0], (std::vector<double>{2, 4, 6, 8}));  // the low corners (bit 0 set)
}

// Centred box plus its marginals (each spread over the other axes) is the
// box before centring, and the centred box has zero side-weighted mean along
// every axis.
TEST(CenterBox, CentredBoxAndMarginalsRebuildTheBox) {
    Pcg64 rng = qm_rng(5, 1, 0, 0);
    // Keeps the top 53 bits of the draw and scales by 2^-53, which gives a double in [0, 1)
    // without rounding.
    auto u01 = [&] { return static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53; };
    for (std::size_t k = 1; k <= 6; ++k) {
        std::vector<double> p(std::size_t{1} << k), lo(k), hi(k);
        for (double& v : p) v = u01() * 4 - 2;
        for (std::size_t j = 0; j < k; ++j) {
            lo[j] = u01();
            // The two sides of an axis must sum to one, or the value moved out would not be a mean
            // and the centred corners would not balance to zero below.
            hi[j] = 1.0 - lo[j];
        }
        // Centring overwrites p in place, so the original corners have to be copied first.
        const std::vector<double> before = p;
        auto m = center_box_capturing(p, lo, hi);
        ASSERT_TRUE(m);
        for (std::size_t c = 0; c < p.size(); ++c) {
            double sum = p[c];
            for (std::size_t e = 0; e < k; ++e) {
                // Drops bit e from the corner index to find its place in marginal e: bits below e
                // stay, bits above move down by one. For c = 6 (110) and e = 1 this gives 2 (10),
                // and c = 4 (100) lands there too, since the pair differs only along axis e.
                const std::size_t h = (c & ((std::size_t{1} << e) - 1)) | ((c >> (e + 1)) << e);
                sum += (*m)[e][h];
            }
            EXPECT_NEAR(sum, before[c], 1e-12) << k << " " << c;
        }
        // Only corners with bit e clear are visited, so each high/low pair is tested once.
        // Checking all axes after the whole call shows that centring a later axis does not undo an
        // earlier one.
        for (std::size_t e = 0; e < k; ++e)
            for (std::size_t c = 0; c < p.size(); ++c)
                if (!((c >> e) & 1)) {
                    EXPECT_NEAR(p[c] * hi[e] + p[c | (std::size_t{1} << e)] * lo[e], 0.0, 1e-12);
                }
    }
    std::vector<double> bad(7);
    EXPECT_EQ(render(center_box_capturing(bad, std::vector<double>(3), std::vector<double>(3))),
              "internal bug: center_box_capturing shape mismatch: 7 corners for 3 axes");
}

// Feature 0 has low cells 0 and 2, so 0.25 + 0.25 = 0.5 goes low and 0.5 goes high. Feature 1 has
// a two-entry mask against three weights: the third weight, 0.25, is left out of both sums, giving
// 0.25 low and 0.5 high.
TEST(SideWeights, SumsLowAndHighCellsOverTheShorterList) {
    const std::vector<std::vector<bool>> masks = {{true, false, true}, {false, true}};
    const std::vector<std::vector<double>> w = {{0.25, 0.5, 0.25}, {0.5, 0.25, 0.25}};
    auto s = side_weights(masks, w);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->first, (std::vector<double>{0.5, 0.25}));
    EXPECT_EQ(s->second, (std::vector<double>{0.5, 0.5}));
    EXPECT_EQ(render(side_weights(masks, std::span(w).first(1))),
              "shape mismatch: side_weights: 2 masks against 1 weight vectors");
}

// Cell (i, j) receives m[a[i] + 2 * b[j]], so the first mask picks bit 0 and the second picks bit
// 1. Cell (0, 1) has both flags set and reads m[3] = 8, while cell (1, 0) has neither and reads
// m[0] = 1.
TEST(MarginalPair, CellsReadTheCornerOfTheirFlagsDenseAndSparseAlike) {
    const std::vector<double> m = {1, 2, 4, 8};
    const std::vector<bool> a = {true, false, true}, b = {false, true};
    const std::vector<std::uint64_t> shape = {3, 2};
    for (bool sparse : {false, true}) {
        Tensor t = sparse ? *Tensor::try_sparse_zeros(shape) : *Tensor::try_zeros(shape);
        // A value already in cell (1, 1) shows that the marginal is added and not assigned: 0.5 +
        // m[2] = 4.5.
        ASSERT_TRUE(t.set({1, 1}, 0.5));
        ASSERT_TRUE(add_marginal_pair(m, a, b, t));
        EXPECT_EQ(*t.dense_values(), (std::vector<double>{2, 8, 1, 4.5, 2, 8}));
    }
    Tensor t = *Tensor::try_zeros(shape);
    EXPECT_EQ(render(add_marginal_pair(m, {true}, b, t)), "internal bug: add_marginal_pair mask shorter than tensor axis");
    Tensor flat = *Tensor::try_zeros(std::vector<std::uint64_t>{6});
    EXPECT_EQ(render(add_marginal_pair(m, a, b, flat)), "internal bug: add_marginal_pair requires a rank-2 tensor");
}

// Shared input for the shed tests. per_axis_w and axes follow the order of u, so position j in
// them, in a box's masks and in its corner bits all mean the same axis.
struct ShedSetup {
    Model m;
    MergedGrids g;
    std::vector<std::vector<double>> per_axis_w;
    std::vector<AxisId> axes;
    FeatureSet u;
    std::size_t cells;

    // Every feature split at borders 2 and 4 (three cells plus missing), or
    // at each of `borders` borders when given.
    explicit ShedSetup(FeatureSet support, std::uint16_t borders = 0)
        : m(numeric_model(5, std::max<std::size_t>(6, borders))), u(support), cells(borders ? borders + 2u : 4u) {
        for (std::uint32_t r = 0; r < 5; ++r)
            if (borders == 0) {
                m.trees.emplace_back(1.0f, signed_tree_of({{r, 2, false}}));
                m.trees.emplace_back(1.0f, signed_tree_of({{r, 4, false}}));
            } else {
                // The border index is narrowed to eight bits, so `borders` has to stay at or below
                // 255.
                for (std::uint16_t at = 1; at <= borders; ++at) m.trees.emplace_back(1.0f, signed_tree_of({{r, static_cast<std::uint8_t>(at), false}}));
            }
        // The merged grids are built from the trees, so all trees must be in place before this
        // call.
        g = *MergedGrids::from_model(m);
        for (FeatureId r : u) {
            constexpr double kWeights[4] = {0.1, 0.2, 0.3, 0.4};
            std::vector<double> w(cells);
            // The four weights repeat along the axis. With four cells they are used once and sum
            // to one.
            for (std::size_t c = 0; c < cells; ++c) w[c] = kWeights[c % 4];
            per_axis_w.push_back(std::move(w));
            axes.push_back(*g.axis_id(r.value));
        }
    }
    // Builds a random box that depends on the seed alone, so two calls with one seed give equal
    // boxes; several tests rely on that. Corner values are multiples of 1/8 from -4 to 3.875,
    // which doubles hold exactly.
    FactoredBox box(std::uint64_t seed) const {
        Pcg64 rng = qm_rng(seed, 2, 0, 0);
        FactoredBox b;
        for (std::size_t c = 0; c < (std::size_t{1} << u.order()); ++c)
            b.p.push_back(static_cast<double>(rng.next_u64() % 64) / 8.0 - 4.0);
        for (std::size_t j = 0; j < u.order(); ++j) {
            std::vector<bool> low(cells);
            // The forwarding reference is needed because vector<bool> hands out temporary proxy
            // objects, which a plain auto& cannot bind to.
            for (auto&& f : low) f = rng.next_u64() % 2 == 0;
            b.low.push_back(low);
        }
        return b;
    }
};

// Adds up what all raw tables hold for one full cell tuple t of u. Each table is read at the
// coordinates of its own features: for u = {0, 2, 4}, t = (1, 2, 3) and a table on {0, 4}, the
// cell read is (1, 3). Every table's support must lie inside u, or the position search would run
// off its end.
double raw_at(const std::map<FeatureSet, RawTable>& raw, const FeatureSet& u, const std::vector<std::uint32_t>& t) {
    double s = 0.0;
    for (const auto& [sub, table] : raw) {
        std::vector<std::uint64_t> coord;
        for (FeatureId r : sub) {
            std::size_t pos = 0;
            while (u[pos] != r) ++pos;
            coord.push_back(t[pos]);
        }
        s += *table.values.at(coord);
    }
    return s;
}

TEST(ShedBoxes, OrderThreeShedsIntoPairTablesAndKeepsEveryCell) {
    ShedSetup s(FeatureSet{0, 2, 4});
    std::vector<FactoredBox> boxes = {s.box(1), s.box(2), s.box(3)};
    // Without and with a raw table of u itself (a folded correction), which
    // then takes the centred boxes in.
    for (bool own_table : {false, true}) {
        std::map<FeatureSet, RawTable> raw;
        DepositMap deposits;
        if (own_table)
            raw[s.u] = RawTable{s.u, s.axes,
                                *Tensor::from_vec(std::vector<std::uint64_t>{4, 4, 4}, std::vector<double>(64, 0.5))};
        // An existing pair receives in place.
        raw[FeatureSet{0, 2}] =
            RawTable{FeatureSet{0, 2}, {s.axes[0], s.axes[1]}, *Tensor::try_zeros(std::vector<std::uint64_t>{4, 4})};
        auto e = shed_boxes_into_raw(s.u, s.per_axis_w, s.axes, boxes, false, s.g, raw, deposits);
        ASSERT_TRUE(e);
        EXPECT_TRUE(deposits.empty());
        // Three pair tables come from dropping one axis at a time; the prepared {0, 2} table is
        // reused and not duplicated. The table on u itself makes four when present.
        ASSERT_EQ(raw.size(), own_table ? 4u : 3u);
        EXPECT_EQ(raw.begin()->first, (FeatureSet{0, 2}));
        for (const auto& [sub, t] : raw) EXPECT_TRUE(t.values.is_dense());
        EXPECT_EQ(e->boxes.size(), own_table ? 0u : 3u);
        EXPECT_EQ(e->variance, 0.0);
        // The balance at all 64 cells: boxes left over plus raw tables must equal the boxes passed
        // in, plus the 0.5 with which the table on u started.
        for_each_tuple({4, 4, 4}, [&](const std::vector<std::uint32_t>& t) {
            EXPECT_NEAR(boxes_at(e->boxes, t) + raw_at(raw, s.u, t), boxes_at(boxes, t) + (own_table ? 0.5 : 0.0),
                        1e-12);
        });
    }
}

// A box that cannot be centred fails the shed where a box-by-box pass
// meets it: after the boxes before it were shed into their pair tables.
TEST(ShedBoxes, ABoxThatCannotBeCentredFailsAfterTheBoxesBeforeItAreShed) {
    ShedSetup s(FeatureSet{0, 2, 4});
    FactoredBox bad = s.box(2);
    // Four corners no longer match three masks, which makes centring refuse this box.
    bad.p.resize(4);
    std::map<FeatureSet, RawTable> raw, first_only;
    DepositMap deposits, unused;
    // Sheds box 1 alone to record the state the failing call should leave behind. The same seed
    // makes the first box identical in both calls, so the tables can be compared exactly; box 3
    // must leave no trace.
    ASSERT_TRUE(shed_boxes_into_raw(s.u, s.per_axis_w, s.axes, {s.box(1)}, false, s.g, first_only, unused));
    auto e = shed_boxes_into_raw(s.u, s.per_axis_w, s.axes, {s.box(1), bad, s.box(3)}, false, s.g, raw, deposits);
    EXPECT_EQ(render(e), "internal bug: center_box_capturing shape mismatch: 4 corners for 3 axes");
    ASSERT_EQ(raw.size(), first_only.size());
    for (const auto& [sub, t] : first_only) EXPECT_EQ(raw.at(sub).values, t.values);
}

// The order-3 shed into dense pair tables (a whole support at once) leaves
// every cell what the box-by-box shed into sparse tables leaves, bit for bit:
// on tables of four cells a side and of 81 (ten whole steps of the vector
// kernel and a partial one).
TEST(ShedBoxes, OrderThreeDenseAndSparseTablesReceiveTheSameAdditions) {
    for (std::uint16_t borders : {0, 79}) {
        const ShedSetup s(FeatureSet{0, 2, 4}, borders);
        const std::uint64_t n = s.cells;
        std::vector<FactoredBox> boxes;
        for (std::uint64_t seed = 1; seed <= 40; ++seed) boxes.push_back(s.box(seed));
        // Dense with and without the vector kernel, then sparse.
        std::map<FeatureSet, RawTable> tables[3];
        for (int run : {0, 1, 2}) {
            const bool sparse = run == 2;
            use_plain_kernels_only(run == 1);
            std::map<FeatureSet, RawTable>& raw = tables[run];
            for (std::size_t l = 0; l < 3; ++l) {
                const FeatureSet sub = support_without(s.u, l);
                const std::vector<std::uint64_t> shape{n, n};
                std::vector<double> start(n * n);
                // Multiples of 0.1 are mostly inexact in binary, so a different order of additions
                // is likely to show in the last bits. Starting from zeros would hide less obvious
                // differences.
                for (std::size_t c = 0; c < n * n; ++c) start[c] = 0.1 * static_cast<double>(c * (l + 3) % 7);
                Tensor t = *Tensor::from_vec(shape, start);
                if (sparse) {
                    t = *Tensor::try_sparse_zeros(shape);
                    for (std::uint64_t c = 0; c < n * n; ++c) ASSERT_TRUE(t.add({c / n, c % n}, start[c]));
                }
                // Removing axis l leaves the other two in ascending order: l = 0 gives axes 1 and
                // 2, l = 1 gives 0 and 2, l = 2 gives 0 and 1.
                raw[sub] = RawTable{sub, {s.axes[l == 0 ? 1 : 0], s.axes[l == 2 ? 1 : 2]}, std::move(t)};
            }
            DepositMap deposits;
            ASSERT_TRUE(shed_boxes_into_raw(s.u, s.per_axis_w, s.axes, boxes, false, s.g, raw, deposits));
            // The shed must keep the storage form it was given; a sparse table turned dense would
            // make the third run repeat the first.
            EXPECT_EQ(raw.begin()->second.values.is_sparse(), sparse);
        }
        // The switch stays set between calls, so it is turned back for the tests that follow.
        use_plain_kernels_only(false);
        for (int run : {1, 2})
            for (const auto& [sub, t] : tables[0])
                for (std::uint64_t c = 0; c < n * n; ++c)
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(*t.values.at({c / n, c % n})),
                              std::bit_cast<std::uint64_t>(*tables[run].at(sub).values.at({c / n, c % n})))
                        << n << " cells, run " << run << ", cell " << c;
    }
}

TEST(ShedBoxes, MergeFlagFoldsIdenticalMasks) {
    ShedSetup s(FeatureSet{0, 1, 2});
    FactoredBox a = s.box(1), b = s.box(2), c = s.box(1);
    // Box c keeps the masks of a, since both come from seed 1, but has different corners. Folding
    // must therefore depend on the masks and not on the values.
    c.p.assign(8, 1.0);
    for (bool merge : {false, true}) {
        std::map<FeatureSet, RawTable> raw;
        DepositMap deposits;
        auto e = shed_boxes_into_raw(s.u, s.per_axis_w, s.axes, {a, b, c}, merge, s.g, raw, deposits);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->boxes.size(), merge ? 2u : 3u);
        if (merge) {
            EXPECT_EQ(e->boxes[0].low, a.low);
        }
    }
}

// Dropping one of four axes leaves order-3 supports. Those marginals are kept as factored boxes in
// the deposit map, one per input box, and no raw table is created.
TEST(ShedBoxes, OrderFourLeavesOneDepositPerSubSupport) {
    ShedSetup s(FeatureSet{0, 1, 3, 4});
    std::vector<FactoredBox> boxes = {s.box(4), s.box(5)};
    std::map<FeatureSet, RawTable> raw;
    DepositMap deposits;
    auto e = shed_boxes_into_raw(s.u, s.per_axis_w, s.axes, boxes, false, s.g, raw, deposits);
    ASSERT_TRUE(e);
    EXPECT_TRUE(raw.empty());
    ASSERT_EQ(deposits.size(), 4u);
    for (const auto& [sub, list] : deposits) {
        EXPECT_EQ(sub.order(), 3u);
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0].p.size(), 8u);
        EXPECT_EQ(list[0].low.size(), 3u);
    }
    // Centred boxes plus the deposits (read on their sub-supports) keep every cell.
    for_each_tuple({4, 4, 4, 4}, [&](const std::vector<std::uint32_t>& t) {
        double sum = boxes_at(e->boxes, t);
        for (std::size_t l = 0; l < 4; ++l) {
            std::vector<std::uint32_t> sub_t = t;
            // A deposit without axis l is read at the tuple with coordinate l removed: for l = 1,
            // (a, b, c, d) becomes (a, c, d).
            sub_t.erase(sub_t.begin() + static_cast<std::ptrdiff_t>(l));
            sum += boxes_at(deposits.at(support_without(s.u, l)), sub_t);
        }
        EXPECT_NEAR(sum, boxes_at(boxes, t), 1e-12);
    });
}

}  // namespace purify_shed_test
}  // namespace quorvel

/*
 * Follows the monotonicity check of one feature from table cells to a single worst step. coord_map
 * and line_bases supply the indexing, family_steps turns each table holding the feature into
 * signed differences between neighbouring present cells with a floor per step, and envelope
 * combines those floors over the partner features. family_worst adds the main effect's own steps
 * and takes the minimum. A result is exact when the partner cells were enumerated and a lower
 * bound when the work limit forced sums of floors, so the tests check the numbers and the exact
 * flag on both sides of each limit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/monotone/envelope.hpp"
#include "core/monotone/families.hpp"
#include "monotone_fixture.hpp"

namespace monotone_families_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The EXPECT macros would split a bare braced list at its commas; the parentheses of this call
// keep it one argument.
std::vector<std::uint64_t> u64(std::initializer_list<std::uint64_t> v) { return v; }

// One exact Steps over the given partners (identity maps) with its floor the
// NaN-skipping minimum of each step's deltas.
Steps exact_steps(std::vector<std::uint32_t> partners, std::vector<std::uint64_t> dims, std::vector<double> deltas,
                  std::uint64_t n_steps, std::uint64_t terms = 1) {
    Steps s;
    s.partners = std::move(partners);
    s.partner_dims = dims;
    // The number of partner configurations, the product of the partner dims; it stays 1 without
    // partners. Deltas are laid out by step first, then by configuration.
    std::uint64_t lines = 1;
    for (std::uint64_t d : dims) {
        std::vector<std::uint64_t> m(d);
        for (std::uint64_t c = 0; c < d; ++c) m[c] = c;
        s.partner_maps.push_back(m);
        lines *= d;
    }
    s.floor.assign(n_steps, kInf);
    // The running floor must be the first argument of std::min: a comparison with NaN is false, so
    // the first argument is kept and the NaN is skipped. This reads deltas, so it has to come
    // before they are moved into the Steps.
    for (std::uint64_t i = 0; i < n_steps; ++i)
        for (std::uint64_t j = 0; j < lines; ++j) s.floor[i] = std::min(s.floor[i], deltas[i * lines + j]);
    // A step with nothing but NaN deltas still holds infinity here; it gets floor 0, so that it
    // adds nothing to a sum of floors.
    for (double& f : s.floor)
        if (!std::isfinite(f)) f = 0.0;
    s.deltas = std::move(deltas);
    s.terms = terms;
    return s;
}

}  // namespace

TEST(MonotoneIndex, CoordMapAndLineBases) {
    AxisId plain;
    EXPECT_EQ(*coord_map(plain, 3), u64({0, 1, 2}));
    AxisId banded;
    banded.band_of = std::vector<std::uint32_t>{0, 1, 1, 2};
    // A banded axis maps merged cells to bands, so cells 1 and 2 share a stored coordinate. Asking
    // for five cells from a map of four is an error, not a shorter result.
    EXPECT_EQ(*coord_map(banded, 4), u64({0, 1, 1, 2}));
    EXPECT_EQ(coord_map(banded, 5).error().render(), "internal bug: monotone repair: merged cell outside the band map");

    EXPECT_EQ(*line_bases(u64({2, 3}), 0), u64({0, 1, 2}));
    EXPECT_EQ(*line_bases(u64({2, 3}), 1), u64({0, 3}));
    // A line base is the flat row-major index of a line's first cell. With strides 6, 2, 1 and the
    // middle axis running, the bases are 6a + c for a and c in 0..1: 0, 1, 6, 7.
    EXPECT_EQ(*line_bases(u64({2, 3, 2}), 1), u64({0, 1, 6, 7}));
    EXPECT_TRUE(line_bases(u64({2, 0}), 0)->empty());
    EXPECT_EQ(line_bases(u64({2, 3}), 2).error().render(), "internal bug: monotone repair: line axis");
}

// Cell 0 of the constrained axis is the missing cell and takes part in no step, so four merged
// cells give two steps. The 9s in that row would show up in the deltas if it were used.
TEST(MonotoneSteps, DenseTableDeltasFloorsAndPartners) {
    TableBank bank = bank_with_cells({4, 2});
    bank.tables.push_back(dense_of(bank, {0}, {0, 0, 0, 0}));
    // Rows are the constrained cells 0..3, columns the partner's cells 0..1.
    bank.tables.push_back(dense_of(bank, {0, 1}, {9, 9, 0, 1, 2, 0, 1, 3}));
    for (bool increasing : {true, false}) {
        const double d = increasing ? 1.0 : -1.0;
        auto steps = family_steps(family_of(0, increasing, 0, {1}, {}, bank), bank);
        ASSERT_TRUE(steps) << steps.error().render();
        ASSERT_EQ(steps->size(), 1u);
        const Steps& s = (*steps)[0];
        // Step 0 is (2, 0) - (0, 1) = (2, -1) and step 1 is (1, 3) - (2, 0) = (-1, 3). A
        // decreasing constraint negates the deltas before the minimum is taken, so its floors are
        // -2 and -3, not the negated floors of the increasing case.
        EXPECT_EQ(*s.deltas, (std::vector<double>{2 * d, -1 * d, -1 * d, 3 * d}));
        EXPECT_EQ(s.floor, (increasing ? std::vector<double>{-1, -1} : std::vector<double>{-2, -3}));
        EXPECT_EQ(s.partners, std::vector<std::uint32_t>{1});
        EXPECT_EQ(s.partner_maps, std::vector<std::vector<std::uint64_t>>{u64({0, 1})});
        EXPECT_EQ(s.partner_dims, u64({2}));
        EXPECT_EQ(s.terms, 1u);
    }
    // Feature 1 has two merged cells: no steps at all.
    auto none = family_steps(family_of(1, true, 0, {1}, {}, bank), bank);
    ASSERT_TRUE(none);
    EXPECT_TRUE((*none)[0].floor.empty() && (*none)[0].deltas->empty());
    EXPECT_EQ(family_steps(family_of(0, true, 0, {0, 7}, {}, bank), bank).error().render(),
              "internal bug: monotone repair: dense family table");
    // This table covers features 1 and 2 only, so it has no axis along which feature 0 could step.
    TableBank other = bank_with_cells({4, 2, 3});
    other.tables.push_back(dense_of(other, {1, 2}, std::vector<double>(6, 0.0)));
    EXPECT_EQ(family_steps(family_of(0, true, 0, {0}, {}, other), other).error().render(),
              "internal bug: monotone repair: family table without its feature");
}

TEST(MonotoneSteps, BandedStepIsZeroAndNanStepsFloorAtZero) {
    TableBank bank = bank_with_cells({4, 2});
    EffectTable t = dense_of(bank, {0, 1}, std::vector<double>(8, 0.0));
    t.axes[0].band_of = std::vector<std::uint32_t>{0, 1, 1, 2};
    t.axes[0].cells = 3;
    // Merged cells 1 and 2 read the same band row (1, 2), so step 0 is zero on both lines. Step 1
    // crosses into band 2: (0, 4) - (1, 2) = (-1, 2).
    t.values = *Tensor::from_vec(u64({3, 2}), {5, 5, 1, 2, 0, 4});
    bank.tables.push_back(t);
    bank.tables.push_back(dense_of(bank, {0, 1}, {0, 0, kNaN, 0, kNaN, 1, kNaN, 2}));
    auto steps = family_steps(family_of(0, true, 0, {0, 1}, {}, bank), bank);
    ASSERT_TRUE(steps) << steps.error().render();
    EXPECT_EQ(*(*steps)[0].deltas, (std::vector<double>{0, 0, -1, 2}));
    EXPECT_EQ((*steps)[0].floor, (std::vector<double>{0, -1}));
    // Step 0: NaN on line 0, +1 on line 1; step 1: NaN on line 0, +1 on line 1.
    EXPECT_EQ((*steps)[1].floor, (std::vector<double>{1, 1}));
    // The only step runs from a row of NaN to (1, 1), so neither line offers a number and the
    // floor falls back to 0.
    TableBank all_nan = bank_with_cells({3, 2});
    all_nan.tables.push_back(dense_of(all_nan, {0, 1}, {0, 0, kNaN, kNaN, 1, 1}));
    EXPECT_EQ((*family_steps(family_of(0, true, 0, {0}, {}, all_nan), all_nan))[0].floor, std::vector<double>{0});
}

TEST(MonotoneSteps, MainSteps) {
    TableBank bank = bank_with_cells({5});
    bank.tables.push_back(dense_of(bank, {0}, {7, 1, 3, 2, 2}));
    // The missing cell's 7 is left out: 3 - 1, 2 - 3, 2 - 2. The negated zero below compares equal
    // to 0.0.
    EXPECT_EQ(*main_steps(bank.tables[0], family_of(0, true, 0, {}, {}, bank)), (std::vector<double>{2, -1, 0}));
    EXPECT_EQ(*main_steps(bank.tables[0], family_of(0, false, 0, {}, {}, bank)), (std::vector<double>{-2, 1, -0.0}));
    Family too_long = family_of(0, true, 0, {}, {}, bank);
    // Step l ends at cell l + 2, so a fourth step would read cell 5 of a table whose cells end at
    // 4.
    too_long.n_steps = 4;
    EXPECT_EQ(main_steps(bank.tables[0], too_long).error().render(), "internal bug: monotone repair: main high");
}

TEST(MonotoneSteps, FactoredExactMatchesEvaluationAndBoundUsesBoxSides) {
    // Corners are indexed with the last feature fastest, so the constrained middle feature changes
    // the index by 2.
    const std::vector<double> corners{0, 4, 1, 2, 5, 0, 3, 9};
    TableBank small = bank_with_cells({4, 4, 3});
    small.factored.push_back(factored_of(small, {0, 1, 2},
                                         {box_of(small, {0, 1, 2}, {2, 2, 1}, corners),
                                          box_of(small, {0, 1, 2}, {1, 3, 2}, {1, -2, 0.5, 3, 0, 0, 2, -1})}));
    const Family fam = family_of(1, true, 0, {}, {0}, small);
    auto steps = family_steps(fam, small);
    ASSERT_TRUE(steps) << steps.error().render();
    const Steps& s = (*steps)[0];
    ASSERT_TRUE(s.exact());
    EXPECT_EQ(s.partners, (std::vector<std::uint32_t>{0, 2}));
    EXPECT_EQ(s.partner_dims, u64({4, 3}));
    // Configurations count with the last partner fastest.
    for (std::uint32_t c = 0; c < 12; ++c) {
        for (std::uint32_t l = 0; l < 2; ++l) {
            // c splits into partner cells c / 3 and c % 3, which include the missing cells. The
            // constrained feature moves from l + 1 to l + 2, both of them present cells.
            std::vector<std::uint32_t> lo{c / 3, l + 1, c % 3}, hi{c / 3, l + 2, c % 3};
            EXPECT_EQ((*s.deltas)[c + 12 * l], *small.factored[0].eval(hi) - *small.factored[0].eval(lo));
        }
    }

    // Too many configurations to enumerate: each box adds its worst corner
    // step across the constrained flip, which only the first box has at step 0.
    TableBank big = bank_with_cells({40000, 4, 40000});
    // The partners alone have 1.6e9 configurations. The floor must come from the box corners, and
    // no deltas are kept.
    big.factored.push_back(factored_of(big, {0, 1, 2}, {box_of(big, {0, 1, 2}, {2, 2, 1}, corners)}));
    auto bounded = family_steps(family_of(1, true, 0, {}, {0}, big), big);
    ASSERT_TRUE(bounded) << bounded.error().render();
    const Steps& b = (*bounded)[0];
    EXPECT_FALSE(b.exact());
    EXPECT_EQ(b.terms, 1u);
    // Corner pairs (high, low) over the partner sides: (0,2) (1,3) (4,6) (5,7).
    EXPECT_EQ(b.floor, (std::vector<double>{-9, 0}));
    auto decreasing = family_steps(family_of(1, false, 0, {}, {0}, big), big);
    EXPECT_EQ((*decreasing)[0].floor, (std::vector<double>{-2, 0}));
}

TEST(MonotoneSteps, FactoredExactWorkLimitIsInclusive) {
    // 1 step x 50 x 50 configurations x 10,000 boxes is exactly the limit.
    TableBank bank = bank_with_cells({50, 3, 50});
    std::vector<FactoredBox> boxes(10000, box_of(bank, {0, 1, 2}, {10, 2, 20}, {0, 1, 2, 3, 4, 5, 6, 7}));
    bank.factored.push_back(factored_of(bank, {0, 1, 2}, boxes));
    const Family fam = family_of(1, true, 0, {}, {0}, bank);
    auto at_limit = family_steps(fam, bank);
    ASSERT_TRUE(at_limit) << at_limit.error().render();
    EXPECT_TRUE((*at_limit)[0].exact());
    EXPECT_EQ((*at_limit)[0].terms, 1u);
    // One more box makes 25,002,500 evaluations. The bound counts one term per box, while the
    // enumerated result above counts as a single term because its boxes are already summed.
    bank.factored[0].boxes.push_back(boxes[0]);
    auto over = family_steps(fam, bank);
    ASSERT_TRUE(over);
    EXPECT_FALSE((*over)[0].exact());
    EXPECT_EQ((*over)[0].terms, 10001u);
}

TEST(MonotoneSteps, FactoredWithoutBoxesIsExactlyZero) {
    TableBank bank = bank_with_cells({3, 4, 2});
    bank.factored.push_back(factored_of(bank, {0, 1, 2}, {}));
    auto steps = family_steps(family_of(1, true, 0, {}, {0}, bank), bank);
    ASSERT_TRUE(steps);
    // An empty sum of boxes is enumerated like any other: 2 steps over 3 x 2 partner
    // configurations give 12 zero deltas, not an empty vector.
    EXPECT_EQ((*steps)[0].floor, (std::vector<double>{0, 0}));
    EXPECT_EQ(*(*steps)[0].deltas, std::vector<double>(12, 0.0));
}

TEST(MonotoneEnvelope, ComponentsEnumerateOnlySharedPartners) {
    // (f, a) and (f, b): independent, the envelope is the sum of floors.
    const Steps fa = exact_steps({1}, {2}, {-1, 0}, 1);
    const Steps fb = exact_steps({2}, {2}, {3, -2}, 1);
    auto disjoint = envelope(1, std::vector<Steps>{fa, fb});
    ASSERT_TRUE(disjoint);
    EXPECT_EQ(disjoint->env, std::vector<double>{-3});
    EXPECT_TRUE(disjoint->exact);
    // (f, a) and (f, a, b): their worst cells of a differ, so the joint
    // minimum (-1) is above the sum of the floors (-2).
    const Steps fab = exact_steps({1, 2}, {2, 2}, {1, 1, -1, -1}, 1);
    // At a = 0 the sum is -1 + 1 = 0, at a = 1 it is 0 - 1 = -1. Adding the floors would pair a's
    // two different cells, which no row can have at once.
    auto joint = envelope(1, std::vector<Steps>{fa, fab});
    ASSERT_TRUE(joint);
    EXPECT_EQ(joint->env, std::vector<double>{-1});
    EXPECT_TRUE(joint->exact);
    // A bounded member makes its component a sum of floors and the result a bound.
    Steps bound = fab;
    // Without deltas the Steps count as bounded and only the floor is used: -1 - 1 for the
    // component sharing a, and -2 for fb.
    bound.deltas.reset();
    auto bounded = envelope(1, std::vector<Steps>{fa, bound, fb});
    ASSERT_TRUE(bounded);
    EXPECT_EQ(bounded->env, std::vector<double>{-4});
    EXPECT_FALSE(bounded->exact);
    auto none = envelope(2, std::vector<Steps>{});
    EXPECT_EQ(none->env, (std::vector<double>{0, 0}));
    EXPECT_TRUE(none->exact);
}

TEST(MonotoneEnvelope, NanSumsAreSkipped) {
    // At step 1 the second table alone has a floor of 5. The result must still be 0, because each
    // joint sum includes a NaN from the first.
    const Steps a = exact_steps({1}, {2}, {kNaN, -1, kNaN, kNaN}, 2);
    const Steps b = exact_steps({1}, {2}, {0, 0, 5, 5}, 2);
    auto env = envelope(2, std::vector<Steps>{a, b});
    ASSERT_TRUE(env);
    // Step 1 is NaN at every joint cell: it adds nothing.
    EXPECT_EQ(env->env, (std::vector<double>{-1, 0}));
}

TEST(MonotoneEnvelope, EnumerationWorkLimitIsInclusive) {
    // One step, one joint cell and 25,000,000 terms from each member make 50,000,000, the largest
    // work still enumerated.
    const Steps a = exact_steps({1}, {1}, {-1}, 1, 25'000'000);
    Steps b = exact_steps({1}, {1}, {-2}, 1, 25'000'000);
    auto at_limit = envelope(1, std::vector<Steps>{a, b});
    EXPECT_TRUE(at_limit->exact);
    EXPECT_EQ(at_limit->env, std::vector<double>{-3});
    b.terms += 1;
    EXPECT_FALSE(envelope(1, std::vector<Steps>{a, b})->exact);
    // Plain 64-bit addition would wrap this total to 24,999,999 and slip under the limit, so the
    // count has to withstand overflow.
    b.terms = std::numeric_limits<std::uint64_t>::max();
    EXPECT_FALSE(envelope(1, std::vector<Steps>{a, b})->exact);
}

TEST(MonotoneWorst, MainPlusEnvelope) {
    TableBank bank = bank_with_cells({4, 2});
    bank.tables.push_back(dense_of(bank, {0}, {0, 0, 3, 4}));
    bank.tables.push_back(dense_of(bank, {0, 1}, {9, 9, 0, 1, 2, 0, 1, 3}));
    // Main steps 3, 1; envelope -1, -1.
    auto w = family_worst(family_of(0, true, 0, {1}, {}, bank), bank);
    ASSERT_TRUE(w) << w.error().render();
    // The sums per step are 3 - 1 = 2 and 1 - 1 = 0, and the smaller one is the worst.
    EXPECT_EQ(w->worst, 0.0);
    EXPECT_TRUE(w->exact);
    auto main_only = family_worst(family_of(0, true, 0, {}, {}, bank), bank);
    EXPECT_EQ(main_only->worst, 1.0);
    TableBank two = bank_with_cells({2});
    two.tables.push_back(dense_of(two, {0}, {1, 5}));
    auto no_steps = family_worst(family_of(0, false, 0, {}, {}, two), two);
    // With a single present cell there is nothing to minimise over, so the result is infinity,
    // which no threshold can count as a violation.
    EXPECT_EQ(no_steps->worst, kInf);
    EXPECT_TRUE(no_steps->exact);
    // The NaN sits between both steps, so both are NaN and skipped, leaving the same infinity as a
    // table without steps.
    bank.tables[0] = dense_of(bank, {0}, {0, 0, kNaN, 4});
    EXPECT_EQ(family_worst(family_of(0, true, 0, {}, {}, bank), bank)->worst, kInf);
    EXPECT_EQ(family_worst(family_of(0, true, 5, {}, {}, bank), bank).error().render(),
              "internal bug: monotone repair: main table");
}

}  // namespace monotone_families_test

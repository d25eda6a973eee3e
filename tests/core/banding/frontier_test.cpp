/*
 * Checks how hand-written frontiers of error against cell count become one choice per table, and
 * what the rate search returns when there is nothing to search. The tests fill Inter records with
 * raw ids and cell counts alone and pass them to choices_at through a SearchContext that also
 * carries the sub-table lists. Costs are small enough to work out on paper.
 */
#include <gtest/gtest.h>

#include <limits>

#include "banding_fixture.hpp"
#include "core/banding/frontier.hpp"
#include "model_fixture.hpp"

namespace banding_frontier_test {

using namespace quorvel;
using namespace quorvel::banding;
using namespace quorvel::testing;

namespace {

Inter inter_over(std::vector<std::size_t> raw, std::vector<std::size_t> cells) {
    Inter in;
    in.raw = std::move(raw);
    in.cells = std::move(cells);
    return in;
}

FrontierPoint pt(Choice c, double mse, double cells) { return FrontierPoint{std::move(c), mse, cells}; }

}  // namespace

TEST(BandingFrontier, CellEstimateAndCheapestPoint) {
    const Inter in = inter_over({0, 1}, {40, 4});
    EXPECT_EQ(choice_cells(in, Choice{0, 0}), 3.0 * 3.0);
    // The first axis is estimated at 13 cells; the second has 4 merged cells and counts just
    // those, giving 52.
    EXPECT_EQ(choice_cells(in, Choice{5, 5}), 13.0 * 4.0);  // capped by the merged cells
    EXPECT_EQ(choice_cells(in, Choice{14, 0}), 40.0 * 3.0);

    const std::vector<Inter> inters{in};
    const std::vector<std::vector<std::size_t>> subs{{}};
    SearchContext cx{nullptr, inters, &subs, 1.0, 0.1};
    const std::vector<Frontier> f{{pt({0, 0}, 10.0, 9), pt({1, 0}, 6.0, 13), pt({1, 1}, 2.0, 17)}};
    // Rate 1: costs 19, 19, 19: ties keep the coarser point.
    auto a = choices_at(cx, f, 1.0);
    ASSERT_TRUE(a) << render(a);
    EXPECT_EQ(a->choices[0], (Choice{0, 0}));
    EXPECT_FALSE(a->at_end[0]);
    // At rate 0 cells cost nothing, so the costs are the errors 10, 6 and 2; the last point wins
    // and at_end is set.
    auto z = choices_at(cx, f, 0.0);
    EXPECT_EQ(z->choices[0], (Choice{1, 1}));
    EXPECT_TRUE(z->at_end[0]);
}

TEST(BandingFrontier, SubTablesEndAtLeastAsFineAsTheirParents) {
    const std::vector<Inter> inters{inter_over({0, 1, 2}, {30, 30, 30}), inter_over({0, 2}, {30, 30}),
                                    inter_over({2, 3}, {30, 30})};
    const std::vector<std::vector<std::size_t>> subs{{1}, {}, {}};
    SearchContext cx{nullptr, inters, &subs, 1.0, 0.1};
    const std::vector<Frontier> f{{pt({4, 1, 6}, 0.0, 1)}, {pt({2, 2}, 0.0, 1)}, {pt({0, 0}, 0.0, 1)}};
    auto a = choices_at(cx, f, 1.0);
    ASSERT_TRUE(a) << render(a);
    // The table's own pick {2, 2} is raised by raw id: raw 0 to the parent's 4, raw 2 to the
    // parent's 6.
    EXPECT_EQ(a->choices[1], (Choice{4, 6}));
    EXPECT_EQ(a->choices[2], (Choice{0, 0}));  // shares raw 2 but is no sub-table
    const std::vector<std::vector<std::size_t>> missing{{1}};
    SearchContext bad{nullptr, inters, &missing, 1.0, 0.1};
    EXPECT_EQ(render(choices_at(bad, f, 1.0)), "internal bug: banding: sub tables index out of range");
}

TEST(BandingFrontier, CalibrationWithNoTablesAcceptsAtOnce) {
    RowSet sel;
    Fidelity fid;
    fid.selection = &sel;
    fid.weight_total = 1.0;
    const std::vector<Inter> inters;
    const std::vector<std::vector<std::size_t>> subs;
    SearchContext cx{&fid, inters, &subs, 0.0, 0.0};
    auto c = calibrate(cx, std::vector<Frontier>{});
    ASSERT_TRUE(c) << render(c);
    // The result wraps an optional, so both layers are checked before the calibration is read.
    ASSERT_TRUE(c->has_value());
    EXPECT_EQ((*c)->rounds, 2u);
    EXPECT_EQ((*c)->lambda, 2.0 * std::numeric_limits<double>::min());
    EXPECT_EQ((*c)->mse, 0.0);
}

}  // namespace banding_frontier_test

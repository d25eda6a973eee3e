/*
 * Smooths a factored order-3 effect across a numeric mask boundary and checks the outcome by
 * evaluating the effect before and after at each cell combination. One hand-built bank feeds all
 * the tests, which change its weights, reference measure, numeric axes, budget or alpha. The
 * result pairs the new bank with one report per effect examined. An effect that cannot be smoothed
 * is skipped with a reason and the call still succeeds, while bad inputs fail the whole call.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/explain/high_order_smoothing.hpp"

namespace explain_high_order_smoothing_test {

using namespace quorvel;

namespace {

// Cell 0 lies outside the ordered finite cells, so n cells have n - 1 finite ones and n - 2
// borders between them: 4 cells get borders 0 and 1. Writing the test as b + 2 < cells avoids
// unsigned wraparound when cells is below 2.
AxisId num_axis(std::uint32_t raw, std::uint32_t cells) {
    AxisId a;
    a.raw = FeatureId{raw};
    a.cells = cells;
    for (std::uint32_t b = 0; b + 2 < cells; ++b) a.borders.push_back(static_cast<float>(b));
    return a;
}

// An order-3 effect on raws 0 (4 cells), 1 (3 cells), 2 (2 cells) with one box
// whose axis-0 mask changes once between present cells.
TableBank bank() {
    FactoredEffect f;
    f.u = FeatureSet({0, 1, 2});
    f.axes = {num_axis(0, 4), num_axis(1, 3), num_axis(2, 2)};
    f.per_axis_w = {{0.1, 0.2, 0.3, 0.4}, {0.2, 0.5, 0.3}, {0.5, 0.5}};
    // Three masks give eight inside/outside combinations, matching the eight values. On axis 0 the
    // mask also changes from cell 0 to cell 1, but that is no boundary between finite cells; the
    // change from cell 2 to cell 3 is the one that counts.
    f.boxes.push_back(FactoredBox{{1.0, -2.0, 0.5, 3.0, -1.0, 2.5, 0.25, -0.75},
                                  {{false, true, true, false}, {true, true, true}, {true, true}}});
    // Computed after the axes, weights and boxes are filled in, since it is derived from them.
    f.variance = f.compute_variance();
    TableBank b;
    b.merged_grids.resize(3);
    b.factored.push_back(f);
    return b;
}

double eval(const FactoredEffect& f, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    const std::uint32_t x[] = {a, b, c};
    return *f.eval(x);
}

}  // namespace

TEST(HighOrderSmoothing, OneBoundaryAddsAPairShrinksTheJumpAndKeepsTheMean) {
    const TableBank in = bank();
    const std::uint32_t numeric[] = {0};
    auto r = smooth_high_order(in, numeric, SmoothingBudget{}, 0.5);
    ASSERT_TRUE(r) << r.error().render();
    const auto& [out, reports] = *r;
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].applied);
    EXPECT_EQ(reports[0].boxes_before, 1u);
    // The single boundary adds two boxes to the original one.
    EXPECT_EQ(reports[0].boxes_after, 3u);
    const FactoredEffect& f0 = in.factored[0];
    const FactoredEffect& f1 = out.factored[0];
    const auto& w = f0.per_axis_w[0];
    for (std::uint32_t b = 0; b < 3; ++b)
        for (std::uint32_t c = 0; c < 2; ++c) {
            double before = 0, after = 0;
            for (std::uint32_t a = 0; a < 4; ++a) {
                before += w[a] * eval(f0, a, b, c);
                after += w[a] * eval(f1, a, b, c);
            }
            EXPECT_NEAR(after, before, 1e-12);
            const double jump0 = std::abs(eval(f0, 3, b, c) - eval(f0, 2, b, c));
            const double jump1 = std::abs(eval(f1, 3, b, c) - eval(f1, 2, b, c));
            // Cell 2 rises by c*delta*m/w2 and cell 3 falls by c*delta*m/w3,
            // m half the smaller weight.
            const double m = std::min(w[2], w[3]) / 2;
            // With weights 0.3 and 0.4, m is 0.15 and the factor is 1 - 0.5 * 0.15 * (1/0.3 +
            // 1/0.4) = 0.5625. The two shifts carry equal weighted mass in opposite directions,
            // which is why the mean above stays put.
            EXPECT_NEAR(jump1, jump0 * (1 - 0.5 * m * (1 / w[2] + 1 / w[3])), 1e-12);
        }
    EXPECT_EQ(smoothing_reports_json(reports),
              R"([{"features":[0,1,2],"factored_idx":0,"alpha":0.5,"boxes_before":1,"boxes_after":3,"applied":true,"skipped":null}])");
}

TEST(HighOrderSmoothing, SkipsAndRefusals) {
    const std::uint32_t numeric[] = {0};
    struct Skip {
        std::vector<std::uint32_t> numeric;
        SmoothingBudget budget;
        const char* why;
    };
    // In order: raw 2 has two cells and so one finite cell; raw 1 has a mask that is true
    // everywhere; raw 0 could be smoothed, but not under a budget whose first limit is 1.
    const Skip skips[] = {
        {{2}, {}, "no numeric axis with two finite cells"},
        {{1}, {}, "no finite numeric mask boundaries"},
        {{0}, {1, 4096, 2000000}, "factored smoothing expansion budget"},
    };
    for (const Skip& s : skips) {
        auto r = smooth_high_order(bank(), s.numeric, s.budget, 0.5);
        ASSERT_TRUE(r) << s.why;
        EXPECT_EQ(r->second[0].skipped, std::optional<std::string>(s.why));
        EXPECT_EQ(r->second[0].boxes_after, 1u);
    }
    TableBank joint = bank();
    joint.w = RefMeasure::joint();
    // Alpha 0 returns before the reference measure is checked, so a joint measure passes here with
    // no reports, and the same bank is refused once alpha is 0.5.
    auto zero = smooth_high_order(joint, numeric, {}, 0.0);
    ASSERT_TRUE(zero);
    EXPECT_TRUE(zero->second.empty());
    EXPECT_EQ(smooth_high_order(joint, numeric, {}, 0.5).error().text,
              "higher-order smoothing requires a product reference measure");
    // 1.5 is finite but out of range; NaN needs its own case because ordinary range comparisons
    // with it are false.
    for (double a : {1.5, std::nan("")})
        EXPECT_EQ(smooth_high_order(bank(), numeric, {}, a).error().text,
                  "higher-order smoothing alpha must be finite and in [0,1]");
    TableBank off = bank();
    // The weights now sum to 1 + 1e-9, which is already too far from 1. Axis 1 is not in the
    // numeric list, so weights are checked on axes that are not smoothed too.
    off.factored[0].per_axis_w[1] = {0.2, 0.5, 0.3 + 1e-9};
    EXPECT_EQ(smooth_high_order(off, numeric, {}, 0.5).error().text,
              "higher-order smoothing requires normalized positive product weights");
}

}  // namespace explain_high_order_smoothing_test

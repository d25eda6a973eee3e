/*
 * Checks the weighted isotonic fit under minimum step sizes, first on plain vectors and then along
 * one axis of an effect table. shifted_pava fits one sequence; project_along does the same for
 * each line of the table, choosing the floors by merged step and leaving the missing cell as it
 * was. Expected values are compared exactly. Bad weights or mismatched lengths must give an error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "core/monotone/pava.hpp"
#include "monotone_fixture.hpp"

namespace monotone_pava_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

using Floors = std::vector<std::optional<double>>;
constexpr std::nullopt_t kFree = std::nullopt;

struct PavaCase {
    const char* name;
    std::vector<double> values;
    std::vector<double> weights;
    // Entry i is the least change from value i to value i + 1, measured in the constrained
    // direction; kFree leaves that step unconstrained. There is one entry fewer than values.
    Floors floors;
    bool increasing;
    std::vector<double> expected;
};

}  // namespace

TEST(MonotonePava, FloorsAndPooling) {
    // A floor acts as a shift: for values 0, 0 with floor 1, taking it off the second gives 0, -1,
    // which pools to -0.5, and putting it back gives -0.5, 0.5. In the cascade, 1 and 0 with
    // weights 1 and 2 pool to 1/3, now below the first value, so all three pool to (1 + 1 + 0) / 4
    // = 0.5.
    const std::vector<PavaCase> cases{
        {"pool two violators", {1, 3, 2}, {1, 1, 1}, {0.0, 0.0}, true, {1, 2.5, 2.5}},
        {"decreasing pools all", {1, 3, 2}, {1, 1, 1}, {0.0, 0.0}, false, {2, 2, 2}},
        {"weighted mean", {3, 1}, {1, 3}, {0.0}, true, {1.5, 1.5}},
        {"step must rise by its floor", {0, 0}, {1, 1}, {1.0}, true, {-0.5, 0.5}},
        {"step must fall by its floor", {0, 0}, {1, 1}, {1.0}, false, {0.5, -0.5}},
        {"negative floor allows a drop", {0, -0.25}, {1, 1}, {-0.5}, true, {0, -0.25}},
        {"absent floor splits segments", {5, 1, 0}, {1, 1, 1}, {kFree, 0.0}, true, {5, 0.5, 0.5}},
        {"no floors keeps values", {3, 1, 2}, {1, 2, 3}, {kFree, kFree}, true, {3, 1, 2}},
        {"pooling cascades backwards", {1, 1, 0}, {1, 1, 2}, {0.0, 0.0}, true, {0.5, 0.5, 0.5}},
        {"single value", {7}, {2}, {}, true, {7}},
        {"empty", {}, {}, {}, true, {}},
        {"positive subnormal weight", {2, 1}, {std::numeric_limits<double>::denorm_min(), 1}, {0.0}, true, {1, 1}},
    };
    for (const PavaCase& c : cases) {
        auto fit = shifted_pava(c.values, c.weights, c.floors, c.increasing);
        ASSERT_TRUE(fit) << c.name << ": " << fit.error().render();
        EXPECT_EQ(*fit, c.expected) << c.name;
    }
}

TEST(MonotonePava, RejectsBadWeightsAndLengths) {
    const std::vector<double> v{1, 2};
    const Floors f{0.0};
    // Negative zero and NaN need care: -0.0 is not less than 0, and a NaN fails each ordered
    // comparison, so a test for w < 0 would let both through.
    for (double w : {0.0, -0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        const std::vector<double> ws{1.0, w};
        EXPECT_EQ(shifted_pava(v, ws, f, true).error().render(),
                  "invalid input: shifted_pava weights must be finite and positive");
    }
    const std::vector<double> ones{1, 1};
    EXPECT_EQ(shifted_pava(v, ones, Floors{0.0, 0.0}, true).error().render(),
              "shape mismatch: shifted_pava: 2 values, 2 weights, 2 floors");
    EXPECT_EQ(shifted_pava(v, std::vector<double>{1}, f, true).error().render(),
              "shape mismatch: shifted_pava: 2 values, 1 weights, 1 floors");
    // Empty input is valid only with no floors; a single floor has no step to belong to.
    EXPECT_EQ(shifted_pava({}, {}, f, true).error().render(), "shape mismatch: shifted_pava: 0 values, 0 weights, 1 floors");
}

TEST(MonotoneProject, BandedAxisTakesTheFloorOfItsBoundary) {
    TableBank bank = bank_with_cells({5, 2});
    EffectTable t = dense_of(bank, {0, 1}, std::vector<double>(10, 0.0));
    t.axes[0].band_of = std::vector<std::uint32_t>{0, 1, 1, 2, 3};
    t.axes[0].cells = 4;
    // Bands 0..3 by partner cells 0..1.
    const std::vector<double> values{9, 9, 0, 5, 0, 6, 3, 0};
    // Column 0 holds 0, 0, 3 in bands 1 to 3 with floors 1 and 0: shifted 0, -1, 2, pooled -0.5,
    // -0.5, 2, restored -0.5, 0.5, 3. Column 1 holds 5, 6, 0: shifted 5, 5, -1, pooled to 3,
    // restored 3, 4, 4. Band 0 keeps its 9s.
    t.values = *Tensor::from_vec(std::vector<std::uint64_t>{4, 2}, values);
    const std::vector<double> weights(8, 1.0);
    // Merged step 0 stays inside band 1: its floor (100) must not be used.
    const Floors floors{100.0, 1.0, 0.0};
    auto out = project_along(t, values, weights, 0, true, floors, bank.merged_grids);
    ASSERT_TRUE(out) << out.error().render();
    EXPECT_EQ(*out, (std::vector<double>{9, 9, -0.5, 3, 0.5, 4, 3, 4}));
}

TEST(MonotoneProject, ProjectsAlongTheLastAxisAndChecksTheFeature) {
    TableBank bank = bank_with_cells({2, 4});
    // Lines along the last axis are contiguous. In the first, 3, 2, 1 pool to 2 while the missing
    // cell keeps its 7; the second already rises and is unchanged.
    const std::vector<double> values{7, 3, 2, 1, 0, 1, 2, 3};
    const EffectTable t = dense_of(bank, {0, 1}, values);
    const std::vector<double> weights(8, 1.0);
    const Floors floors{0.0, 0.0};
    auto out = project_along(t, values, weights, 1, true, floors, bank.merged_grids);
    ASSERT_TRUE(out) << out.error().render();
    EXPECT_EQ(*out, (std::vector<double>{7, 2, 2, 2, 0, 1, 2, 3}));
    EXPECT_EQ(project_along(t, values, weights, 2, true, floors, bank.merged_grids).error().render(),
              "internal bug: monotone repair: projected table without its feature");
    EXPECT_EQ(project_along(t, std::vector<double>(4, 0.0), weights, 1, true, floors, bank.merged_grids)
                  .error()
                  .render(),
              "internal bug: monotone repair: line value");
}

}  // namespace monotone_pava_test

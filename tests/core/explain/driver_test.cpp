/*
 * Tests the explain driver end to end: fitted or hand-built models go through
 * explain_bank_with_mass, and the resulting bank is compared with tree scores, with a second bank
 * or with exact refusal texts. The parameterised test fits a model, explains it, turns the bank
 * into a tables-only model and scores new rows both ways. The remaining tests use small models
 * whose expected result can be worked out by hand, or compare runs that must agree to the bit.
 * Refusal tests often make two things wrong at once, so the message received also pins the order
 * of the driver's checks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <tbb/task_arena.h>

#include "core/explain/check_points.hpp"
#include "core/explain/driver.hpp"
#include "core/tables/table_model.hpp"
#include "explain_fit_fixture.hpp"
#include "explain_fixture.hpp"

namespace quorvel {
namespace explain_driver_test {

using namespace testing;

// One fitted model to explain. An empty correction list means the model is explained with its
// trees alone.
struct E2eCase {
    const char* name;
    Objective obj;
    // order is the ceiling on how many distinct raw features one tree may use, which the test
    // checks after fitting; depth may exceed it, as in the depth 7, order 6 case.
    std::uint8_t depth, order;
    std::uint32_t trees;  // deep trees shed many boxes: fewer of them keep the test quick
    bool categorical;
    // Each inner list is one table: {{0, 2}, {6}} asks for a table over axes 0 and 2 and another
    // over axis 6.
    std::vector<std::vector<std::uint32_t>> correction;  // model axes per correction table
};

// GoogleTest builds the test's name from this, so each name must be unique and hold only letters
// and digits.
std::string case_name(const ::testing::TestParamInfo<E2eCase>& i) { return i.param.name; }

class ExplainFitted : public ::testing::TestWithParam<E2eCase> {};

// Explains a fitted model with every check on, then serves the bank as a
// tables-only model: fresh rows score as the trees do.
TEST_P(ExplainFitted, BankPassesEveryCheckAndServesTheTreeScores) {
    const E2eCase& c = GetParam();
    auto fit = fit_case(c.obj, c.depth, c.order, c.trees, c.categorical, 4000, 11);
    ASSERT_TRUE(fit) << render(fit);
    Model& model = fit->model;
    // The correction has to be in the model before it is explained, because the bank and the
    // serving model below are both built from this same object.
    if (!c.correction.empty()) {
        ASSERT_TRUE(attach_correction(model, c.correction));
    }
    // The widest tree actually grown, counted in distinct raw features. A fit may stay below the
    // order it was allowed, so the later expectation on factored effects needs this measured value
    // as well as the requested one.
    std::size_t widest = 0;
    for (const auto& [alpha, tree] : model.trees) widest = std::max(widest, distinct_raw_count(tree.splits, model.provenance));
    EXPECT_LE(widest, c.order);

    auto bank = explain_bank_with_mass(model, fit->design, RefMeasure::product_marginals(1.0f),
                                       TableBudget::engine_default(), /*verify=*/true);
    ASSERT_TRUE(bank) << render(bank);
    // Effects of three or more features are the ones expected in factored form. A model allowed
    // order 3 whose trees all stopped at two features would have none, hence both conditions.
    if (c.order >= 3 && widest >= 3) {
        EXPECT_FALSE(bank->factored.empty());
    }
    for (const FactoredEffect& f : bank->factored) EXPECT_TRUE(f.validate_shape()) << render(f.validate_shape());

    TableModel tm = TableModel::from_model_and_bank(model, *bank);
    ASSERT_TRUE(tm.validate()) << render(tm.validate());
    auto fresh = fresh_rows(model, c.obj, 3000, 99);
    ASSERT_TRUE(fresh) << render(fresh);
    auto served = tm.score_raw_with(*fresh);
    ASSERT_TRUE(served) << render(served);
    // The scorer fills a caller-owned buffer, so it is sized to the row count first.
    std::vector<float> trees(fresh->n_rows);
    ASSERT_TRUE(model.score_trees_prevalidated(*fresh, std::nullopt, trees));
    const double tol = check_tolerance(model);
    for (std::size_t r = 0; r < trees.size(); ++r) {
        // Float scores carry rounding that grows with their size, so a relative term joins the
        // model's own tolerance. A tree score of 8 adds 8 * 2^-22, about 1.9e-6; one of 0.1 adds
        // the floor of 2^-22, about 2.4e-7, because of the max with 1.
        const double slack = tol + 0x1.0p-22 * std::max(1.0, std::abs(static_cast<double>(trees[r])));
        ASSERT_NEAR((*served)[r], trees[r], slack) << "row " << r;
    }
}

// The orders lie on both sides of three: the order 1 and 2 cases can't reach the factored
// expectation, the other four can. Tree counts drop as depth grows, down to 4 trees at depth 8.
INSTANTIATE_TEST_SUITE_P(
    Models, ExplainFitted,
    ::testing::Values(E2eCase{"PoissonDepth3Order3", Objective::Poisson, 3, 3, 40, true, {}},
                      E2eCase{"PoissonDepth6Order4Corrected", Objective::Poisson, 6, 4, 30, true, {{0, 2}, {6}}},
                      E2eCase{"LogisticDepth5Order2Corrected", Objective::Logistic, 5, 2, 40, false, {{1, 3}}},
                      E2eCase{"LogisticDepth7Order6", Objective::Logistic, 7, 6, 6, true, {}},
                      E2eCase{"SquaredDepth4Order1", Objective::Squared, 4, 1, 40, true, {{2}}},
                      E2eCase{"SquaredDepth8Order8", Objective::Squared, 8, 8, 4, true, {{0, 1, 3}}}),
    case_name);

// Bank equality to the bit: every stored double compared by its bits.
void expect_same_bank(const TableBank& a, const TableBank& b) {
    // A byte compare is stricter than ==: it tells 0.0 from -0.0 and accepts a NaN only with the
    // same bits.
    EXPECT_EQ(std::memcmp(&a.f0, &b.f0, sizeof(double)), 0);
    // Fatal, because the loop indexes both lists with one counter. It leaves only this helper, not
    // the calling test.
    ASSERT_EQ(a.tables.size(), b.tables.size());
    for (std::size_t i = 0; i < a.tables.size(); ++i) {
        const auto va = *a.tables[i].values.dense_values(), vb = *b.tables[i].values.dense_values();
        EXPECT_EQ(std::memcmp(va.data(), vb.data(), va.size() * sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(&a.tables[i].variance, &b.tables[i].variance, sizeof(double)), 0);
        EXPECT_EQ(a.tables[i].support, b.tables[i].support);
    }
    ASSERT_EQ(a.factored.size(), b.factored.size());
    for (std::size_t i = 0; i < a.factored.size(); ++i) {
        EXPECT_EQ(a.factored[i].u, b.factored[i].u);
        ASSERT_EQ(a.factored[i].boxes.size(), b.factored[i].boxes.size());
        for (std::size_t k = 0; k < a.factored[i].boxes.size(); ++k) {
            const auto& pa = a.factored[i].boxes[k].p;
            const auto& pb = b.factored[i].boxes[k].p;
            EXPECT_EQ(std::memcmp(pa.data(), pb.data(), pa.size() * sizeof(double)), 0);
            EXPECT_EQ(a.factored[i].boxes[k].low, b.factored[i].boxes[k].low);
        }
        EXPECT_EQ(std::memcmp(&a.factored[i].variance, &b.factored[i].variance, sizeof(double)), 0);
    }
}

TEST(ExplainDriver, BitIdenticalAtOneAndEightThreads) {
    auto fit = fit_case(Objective::Poisson, 5, 4, 30, true, 3000, 5);
    ASSERT_TRUE(fit) << render(fit);
    ASSERT_TRUE(attach_correction(fit->model, {{1, 2}}));
    std::vector<float> mass(fit->design.n_rows);
    // Masses cycle through 0, 0.25, 0.5, 0.75 and 1, so row 7 gets 0.5 and every fifth row,
    // starting at row 0, weighs nothing.
    for (std::size_t i = 0; i < mass.size(); ++i) mass[i] = 0.25f * static_cast<float>(i % 5);
    auto run = [&](int threads) {
        // Starts as a failure, so a body that never assigned it would show up as "not run" in the
        // assertions below.
        Result<TableBank> out = fail(QmError::internal_bug("not run"));
        // The arena caps the threads available to parallel work started inside it. execute returns
        // only after the lambda has finished, so capturing out by reference is sound.
        tbb::task_arena arena(threads);
        arena.execute([&] {
            out = explain_bank_with_mass(fit->model, fit->design, RefMeasure::exposure_marginals(0.01f),
                                         TableBudget::engine_default(), true, mass);
        });
        return out;
    };
    auto one = run(1), eight = run(8);
    ASSERT_TRUE(one) << render(one);
    ASSERT_TRUE(eight) << render(eight);
    expect_same_bank(*one, *eight);
}

// A tree without splits is a constant: the intercept takes it and no table
// of empty support appears, so the bank is that of the other trees under the
// intercept raised by the constant, to the bit.
TEST(ExplainDriver, TreeWithoutSplitsJoinsTheIntercept) {
    Model with = numeric_model(2);
    with.trees.emplace_back(1.0f, signed_tree_of({{0, 2, false}, {1, 3, false}}));
    with.trees.emplace_back(0.5f, signed_tree_of({}));  // 0.5 * 0.5
    with.trees.emplace_back(1.0f, signed_tree_of({{1, 1, true}}));
    // Copied after all three trees are in place, so the remaining two keep their order and
    // weights. The erased tree's 0.25 moves into f0; these values are exact in binary, so the sum
    // brings no rounding that could break bit equality.
    Model without = with;
    without.trees.erase(without.trees.begin() + 1);
    without.f0 = 0.5f;
    const BinnedMatrix x = matrix_for(with, {{1, 2, 3, 0, 5}, {0, 3, 4, 7, 2}});
    for (const RefMeasure& measure : {RefMeasure::uniform(), RefMeasure::product_marginals(1.0f)}) {
        auto a = explain_bank_with_mass(with, x, measure, TableBudget::engine_default(), true);
        ASSERT_TRUE(a) << render(a);
        auto b = explain_bank_with_mass(without, x, measure, TableBudget::engine_default(), true);
        ASSERT_TRUE(b) << render(b);
        expect_same_bank(*a, *b);
    }
    // The first tree gives {0}, {0, 1} and {1}; the last gives {1} again, which is listed once.
    // The tree without splits adds nothing.
    auto s = table_supports(with, x, RefMeasure::uniform(), TableBudget::engine_default());
    ASSERT_TRUE(s) << render(s);
    EXPECT_EQ(*s, (std::vector<FeatureSet>{FeatureSet{0}, FeatureSet{0, 1}, FeatureSet{1}}));
}

TEST(ExplainDriver, ApproximateModelIsRefusedWithItsReasonBeforeAnythingElse) {
    Model m = numeric_model(2);
    m.mode = ExactnessMode::approximate("soup of bags with different grids");
    // Also unfit for the model, so getting the exactness message shows that check runs first. Once
    // the mode is exact, the same matrix is refused for its shape.
    BinnedMatrix wrong;  // no columns at all
    auto r = explain_bank_with_mass(m, wrong, RefMeasure::uniform(), TableBudget::engine_default(), true);
    EXPECT_EQ(render(r), "exactness firewall: soup of bags with different grids");
    m.mode = ExactnessMode::exact();
    EXPECT_EQ(render(explain_bank_with_mass(m, wrong, RefMeasure::uniform(), TableBudget::engine_default(), true)),
              "shape mismatch: serve matrix has 0 columns, model has 2 features");
}

TEST(ExplainDriver, ServeMatrixMustBeBinnedWithTheModelsGrids) {
    Model m = numeric_model(3);
    m.trees.emplace_back(1.0f, signed_tree_of({{0, 2, false}, {2, 3, false}}));
    const BinnedMatrix good = matrix_for(m, {{1, 2}, {0, 3}, {4, 7}});
    const TableBudget budget = TableBudget::engine_default();
    // Success renders as "ok" and a refusal as its message, so one string comparison covers both
    // outcomes.
    auto explain = [&](const BinnedMatrix& x, std::optional<std::span<const float>> mass = std::nullopt) {
        return render(explain_bank_with_mass(m, x, RefMeasure::uniform(), budget, true, mass));
    };
    EXPECT_EQ(explain(good), "ok");
    BinnedMatrix last_bit = good;
    // One float step above 3: grids must match exactly, not within a tolerance.
    last_bit.grids[1].borders[2] = std::nextafter(3.0f, 4.0f);
    EXPECT_EQ(explain(last_bit), "shape mismatch: serve matrix grids do not match model grids");
    // The same NaN sits in both grids, yet the pair is refused, because NaN never equals itself. A
    // bytewise comparison would let it through.
    Model nan_model = m;
    nan_model.grids[1].borders[2] = NAN;
    BinnedMatrix nan_rows = good;
    nan_rows.grids[1].borders[2] = NAN;
    EXPECT_EQ(render(explain_bank_with_mass(nan_model, nan_rows, RefMeasure::uniform(), budget, true)),
              "shape mismatch: serve matrix grids do not match model grids");
    BinnedMatrix kind = good;
    // Grids and data stay as they were, so only the provenance comparison can catch this.
    kind.provenance[2].raw = FeatureId{1};
    EXPECT_EQ(explain(kind), "shape mismatch: serve matrix provenance does not match model provenance");
    BinnedMatrix short_col = good;
    short_col.data[1].pop_back();
    EXPECT_EQ(explain(short_col), "shape mismatch: serve column 1 len 1 != n_rows 2");
    BinnedMatrix big_bin = good;
    // Eight bins are numbered 0 to 7, so 8 is the first value out of range; the accepted matrix
    // already holds a 7 in this column.
    big_bin.data[2][0] = 8;
    EXPECT_EQ(explain(big_bin), "invalid input: serve column 2 row 0 bin 8 outside model grid n_bins 8");

    // Negative zero compares equal to zero, so it passes the >= 0 rule.
    const float neg_zero[] = {-0.0f, 1.0f};
    EXPECT_EQ(explain(good, neg_zero), "ok");
    // Rounds to the negative float closest to zero, so even the slightest negative mass is
    // refused.
    const float tiny[] = {1.0f, -1e-45f};
    EXPECT_EQ(explain(good, tiny), "invalid input: explain mass row 1 must be finite and >= 0, got -0.000000000000000000000000000000000000000000001");
    const float inf[] = {INFINITY, 1.0f};
    EXPECT_EQ(explain(good, inf), "invalid input: explain mass row 0 must be finite and >= 0, got inf");
    // Wrong in both length and sign; the length is reported, so it is checked before the values.
    const float short_neg[] = {-1.0f};
    EXPECT_EQ(explain(good, short_neg), "shape mismatch: explain mass len 1 != n_rows 2");
}

TEST(ExplainDriver, TableSupportsAreEverySubsetOfATreeSupport) {
    Model m = numeric_model(4);
    // The splits name feature 3 before feature 1, yet the supports come back sorted. Features 0
    // and 2 are in no tree and get no table.
    m.trees.emplace_back(1.0f, signed_tree_of({{3, 2, false}, {1, 3, false}}));
    auto s = table_supports(m, matrix_for(m, {{1}, {2}, {3}, {4}}), RefMeasure::uniform(), TableBudget::engine_default());
    ASSERT_TRUE(s) << render(s);
    EXPECT_EQ(*s, (std::vector<FeatureSet>{FeatureSet{1}, FeatureSet{1, 3}, FeatureSet{3}}));
}

TEST(ExplainDriver, LowOrderModelHasNoFactoredEffects) {
    auto fit = fit_case(Objective::Squared, 4, 2, 20, false, 2000, 3);
    ASSERT_TRUE(fit) << render(fit);
    auto bank = explain_bank_with_mass(fit->model, fit->design, RefMeasure::uniform(), TableBudget::engine_default(), true);
    ASSERT_TRUE(bank) << render(bank);
    EXPECT_TRUE(bank->factored.empty());
}

TEST(ExplainDriver, BudgetRefusalComesBeforeTheJointMeasureRefusal) {
    Model m = numeric_model(3, 60);
    std::vector<Split> splits;
    m.trees.emplace_back(1.0f, signed_tree_of({{0, 1, false}, {1, 1, false}}));
    // With the tree above, features 0 and 1 are split at every border index from 1 to 60.
    for (std::uint8_t b = 2; b <= 60; ++b) m.trees.emplace_back(1.0f, signed_tree_of({{0, b, false}, {1, b, false}}));
    const BinnedMatrix x = matrix_for(m, {{1}, {2}, {3}});
    TableBudget small = TableBudget::engine_default();
    // The pair table needs 62 * 62 = 3844 cells, far above 100. The joint measure is refused as
    // well, but only the second call, with the default budget, gets far enough to say so.
    small.max_table_cells = 100;
    EXPECT_EQ(render(explain_bank_with_mass(m, x, RefMeasure::joint(), small, false)),
              "table budget exceeded: decomposition table FeatureSet([FeatureId(0), FeatureId(1)]) would materialize "
              "3844 cells (budget 100)");
    EXPECT_EQ(render(explain_bank_with_mass(m, x, RefMeasure::joint(), TableBudget::engine_default(), false)),
              "invalid config: Joint reference measure is a v1.5 fork; v1 supports "
              "ProductMarginals/ExposureMarginals/Uniform");
}

TEST(ExplainDriver, ProfileLinesFollowTheSwitch) {
    // Kept as an optional so that an unset variable can be told from one set to an empty string
    // when it is put back at the end.
    std::optional<std::string> saved;
    if (const char* v = std::getenv("QUORVEL_PROFILE")) saved = v;
    Model m = numeric_model(3);
    m.trees.emplace_back(1.0f, signed_tree_of({{0, 2, false}, {1, 3, false}, {2, 1, false}}));
    const BinnedMatrix x = matrix_for(m, {{1, 2}, {0, 3}, {4, 7}});
    // Both passes run in one process, so a switch read once and remembered would fail one of them.
    for (bool on : {false, true}) {
        if (on)
            setenv("QUORVEL_PROFILE", "", 1);
        else
            unsetenv("QUORVEL_PROFILE");
        ::testing::internal::CaptureStderr();
        auto bank = explain_bank_with_mass(m, x, RefMeasure::uniform(), TableBudget::engine_default(), true);
        // Capture ends before the first assertion, so a failing one can't leave the test with
        // stderr still redirected.
        const std::string text = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(bank) << render(bank);
        if (!on) {
            EXPECT_EQ(text, "");
            continue;
        }
        std::vector<std::string> stages;
        std::size_t at = 0;
        while ((at = text.find("[explain] ", at)) != std::string::npos) {
            // The marker is 10 characters long. Stepping over it lands on the stage name, which
            // runs to the next colon, and keeps the search from finding the same marker again.
            at += 10;
            stages.push_back(text.substr(at, text.find(':', at) - at));
        }
        // Comparing whole vectors fixes the order and the count, so a missing, repeated or moved
        // stage fails.
        EXPECT_EQ(stages, (std::vector<std::string>{"accumulate", "build_weights", "factored_shed", "factored_variance",
                                                    "verify_raw", "purify", "fill_support", "check_purity",
                                                    "check_mass_conservation", "check_reconstruction",
                                                    "check_variance_sum", "check_three_way_equal"}));
        // This line carries its own marker, so the loop above skips it. The single tree over three
        // features sheds one box.
        EXPECT_NE(text.find("[shed] u=[0, 1, 2] trees=1 boxes=1 | scan="), std::string::npos);
        EXPECT_NE(text.find(" ms\n"), std::string::npos);
    }
    if (saved)
        setenv("QUORVEL_PROFILE", saved->c_str(), 1);
    else
        unsetenv("QUORVEL_PROFILE");
}

}  // namespace explain_driver_test
}  // namespace quorvel

// Graduation of a table model: the updates written in, the bank purified
// again and the no-harm guard, with the design binned only when needed.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/graduation/graduate.hpp"
#include "model_fixture.hpp"
#include "tables_fixture.hpp"

namespace graduation_graduate_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

GraduationUpdate same_values(const TableModel& m, std::size_t table) {
    return {table, *m.bank.tables[table].values.dense_values()};
}

// The fixture model without its banded, sparse and factored parts: tables
// {0} and {0, 4}, both dense over merged cells, under the uniform measure
// (which needs no stored support for the features they leave out).
TableModel plain_model() {
    TableModel m = make_table_model(Link::Log);
    std::vector<EffectTable> keep{m.bank.tables[0], m.bank.tables[3]};
    m.bank.tables = std::move(keep);
    m.bank.factored.clear();
    m.bank.w = RefMeasure::uniform();
    return m;
}

}  // namespace

TEST(Graduation, RefusalsComeInOrderAndNothingIsBinnedBeforeThem) {
    const TableModel model = make_table_model(Link::Log);
    const GraduationRows rows{{1.0f, 2.0f, 3.0f}, {1.0f, 1.0f, 1.0f}, std::nullopt};
    int binned = 0;
    const BinGraduationRows bin = [&]() -> Result<BinnedMatrix> {
        ++binned;
        return err_internal("binned");
    };
    auto same = apply_graduation_updates(model, rows, 0.0, {}, std::nullopt, 0, true, bin);
    ASSERT_TRUE(same) << render(same);
    EXPECT_TRUE(same->adopted);
    EXPECT_EQ(same->model.bank.tables.size(), model.bank.tables.size());

    const std::size_t cells0 = model.bank.tables[0].values.len();
    // A bad value is named by its flat index and its coordinates: table 3 is
    // two-dimensional, so its cell (1, 0) sits one whole row in.
    GraduationUpdate nan_first = same_values(model, 0);
    nan_first.values[2] = std::numeric_limits<double>::quiet_NaN();
    GraduationUpdate inf_in_pair = same_values(model, 3);
    const std::uint64_t row3 = model.bank.tables[3].values.shape_u64().at(1);
    inf_in_pair.values.at(row3) = -std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<GraduationUpdate> updates;
        std::optional<std::vector<std::uint32_t>> eval_rows;
        GraduationRows rows;
        std::string text;
    };
    const std::vector<Case> cases{
        {{same_values(model, 0)}, std::vector<std::uint32_t>{}, rows,
         "invalid input: graduation eval_rows must not be empty"},
        {{same_values(model, 0)}, std::vector<std::uint32_t>{0, 3}, rows,
         "invalid input: graduation eval row 3 is out of range for 3 rows"},
        {{same_values(model, 0)}, std::nullopt, {{1.0f, 2.0f}, {1.0f}, std::vector<float>{1.0f, 1.0f}},
         "shape mismatch: graduation input lengths y=2, weight=1, exposure=2"},
        {{same_values(model, 0), same_values(model, 0)}, std::nullopt, rows,
         "invalid input: graduation table 0 was updated more than once"},
        {{{9, {}}}, std::nullopt, rows, "invalid input: graduation table index 9 out of range"},
        {{{1, {}}}, std::nullopt, rows, "invalid input: graduation table 1 is sparse"},
        {{{0, {1.0}}}, std::nullopt, rows,
         format("invalid input: graduation table 0 received 1 finite cells, expected {}", cells0)},
        {{nan_first}, std::nullopt, rows,
         "invalid input: graduation table 0 cell 2 at [2] is NaN; every cell must be finite"},
        {{inf_in_pair}, std::nullopt, rows,
         format("invalid input: graduation table 3 cell {} at [1, 0] is -inf; every cell must be finite", row3)},
        // Banded tables next to factored effects cannot be purified again.
        {{same_values(model, 0)}, std::nullopt, rows, "invalid input: repurify_bank needs an all-dense bank"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(render(apply_graduation_updates(model, c.rows, 0.0, c.updates, c.eval_rows, 0, true, bin)), c.text);
    EXPECT_EQ(binned, 0);
}

TEST(Graduation, UnchangedValuesPassTheGuardOnTheBinnedDesign) {
    const TableModel model = plain_model();
    const TablesFixture fx = make_tables_fixture();
    const BinnedMatrix design = random_matrix(fx, 50, 3);
    auto pred = model.predict_binned_with(design);
    ASSERT_TRUE(pred) << render(pred);
    const GraduationRows rows{std::vector<float>(50, 1.0f), std::vector<float>(50, 1.0f), std::nullopt};
    const std::vector<GraduationUpdate> updates{same_values(model, 0)};
    const BinGraduationRows bin = [&]() -> Result<BinnedMatrix> { return design; };
    auto out = apply_graduation_updates(model, rows, 0.0, updates, std::nullopt, 0, false, bin);
    ASSERT_TRUE(out) << render(out);
    EXPECT_TRUE(out->adopted);
    auto again = out->model.predict_binned_with(design);
    ASSERT_TRUE(again);
    for (std::size_t i = 0; i < pred->size(); ++i) EXPECT_NEAR((*again)[i], (*pred)[i], 1e-5f * (*pred)[i]);

    // The binning's error passes through; a design of another length is refused.
    const BinGraduationRows failing = [] { return Result<BinnedMatrix>(err_internal("no design")); };
    EXPECT_EQ(render(apply_graduation_updates(model, rows, 0.0, updates, std::nullopt, 0, true, failing)),
              "internal bug: no design");
    const BinGraduationRows shorter = [&]() -> Result<BinnedMatrix> { return random_matrix(fx, 49, 3); };
    EXPECT_EQ(render(apply_graduation_updates(model, rows, 0.0, updates, std::nullopt, 0, true, shorter)),
              "shape mismatch: graduation design has 49 rows but y has 50");
}

}  // namespace graduation_graduate_test

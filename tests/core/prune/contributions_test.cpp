#include <gtest/gtest.h>

#include "core/prune/contributions.hpp"
#include "core/scoring/cell_maps.hpp"
#include "prune_fixture.hpp"

namespace prune_contributions_test {

using namespace quorvel;
using namespace quorvel::testing;

// Every column reads, bit for bit, the value its effect gives the row, in
// whichever form it is kept: cell indices into a table or a summed-out
// grid, or the distinct values of an effect read box by box (the sparse
// table and the factored effects of the fixture, with a thin plan that
// sums nothing out).
TEST(ContributionColumns, ReadEachEffectsOwnValues) {
    const TablesFixture fx = make_tables_fixture();
    const FoldRows rows = count_rows(fx, 3000, 9);
    for (const std::size_t plan_rows : {std::size_t{3000}, std::size_t{1}}) {
        const BankColumnPlan plan = *BankColumnPlan::build(fx.bank, plan_rows);
        std::vector<ContribColumn> cols(fx.bank.tables.size() + fx.bank.factored.size());
        std::vector<double> score;
        ASSERT_TRUE(score_bank_columns(fx.bank, plan, CatEncoderStore{}, rows.m, cols, score));
        const std::vector<RawCellMap> maps =
            *build_cell_maps_for(fx.bank.merged_grids, CatEncoderStore{}, rows.m.grids, rows.m.provenance);
        std::vector<std::uint32_t> cells(maps.size());
        for (std::size_t r = 0; r < rows.m.n_rows; ++r) {
            ASSERT_TRUE(fill_row_cells(rows.m.data, maps, r, cells));
            for (std::size_t e = 0; e < cols.size(); ++e) {
                const std::size_t k = e - fx.bank.tables.size();
                const double want = e < fx.bank.tables.size() ? *fx.bank.tables[e].eval(cells)
                                                               : *fx.bank.factored[k].eval(cells);
                const double got = visit_column(cols[e], [&](auto v) { return v[r]; });
                ASSERT_TRUE(same_bits(got, want)) << plan_rows << " " << e << " " << r;
            }
        }
        // The uncoded effects are coded over their distinct values.
        for (const ContribColumn& c : cols) EXPECT_TRUE(c.value.empty());
    }
}

// A row that cannot be read fails the scoring with the first such row of
// the lowest chunk that has one, at any thread count: bad rows late in the
// second chunk and early in the third, where the third's is met first if
// the parts of chunks were ordered before the chunks.
TEST(ContributionColumns, AnUnreadableRowGivesTheLowestChunksFirstError) {
    const TablesFixture fx = make_tables_fixture();
    FoldRows rows = count_rows(fx, 2 * 8192 + 3000, 5);
    const std::size_t late_in_second = 8192 + 8000, early_in_third = 2 * 8192 + 10;
    rows.m.data[0][late_in_second] = 250;
    rows.m.data[1][early_in_third] = 250;
    const std::vector<RawCellMap> maps =
        *build_cell_maps_for(fx.bank.merged_grids, CatEncoderStore{}, rows.m.grids, rows.m.provenance);
    std::vector<std::uint32_t> cells(maps.size());
    const Status want = fill_row_cells(rows.m.data, maps, late_in_second, cells);
    ASSERT_FALSE(want);
    ASSERT_NE(want.error().text, fill_row_cells(rows.m.data, maps, early_in_third, cells).error().text);
    const BankColumnPlan plan = *BankColumnPlan::build(fx.bank, rows.m.n_rows);
    for (const int threads : {1, 8}) {
        std::vector<ContribColumn> cols(fx.bank.tables.size() + fx.bank.factored.size());
        std::vector<double> score;
        const Status got = in_arena(threads, [&] { return score_bank_columns(fx.bank, plan, CatEncoderStore{}, rows.m, cols, score); });
        ASSERT_FALSE(got) << threads;
        EXPECT_EQ(got.error().kind, want.error().kind) << threads;
        EXPECT_EQ(got.error().text, want.error().text) << threads;
    }
}

}  // namespace prune_contributions_test

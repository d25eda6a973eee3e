// The serving cache of a table-model object: filled once, shared by every
// caller, a racing second build dropped.
#include "python/support/table_serve.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tables_fixture.hpp"

namespace module_table_serve_test {

using qpy::TableServe;
using qpy::TableServeCell;

TEST(TableServe, FilledOnceAndShared) {
    const quorvel::TableModel model = quorvel::testing::make_table_model();
    TableServeCell cell;
    EXPECT_FALSE(cell.get());
    auto first = qpy::table_serve(model, cell);
    ASSERT_TRUE(first) << first.error().render();
    auto second = qpy::table_serve(model, cell);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->get(), second->get());
    EXPECT_EQ((*first)->cell_maps.maps.size(), model.bank.merged_grids.size());

    // A value arriving after the cell was filled is dropped.
    auto late = std::make_shared<const TableServe>();
    EXPECT_EQ(cell.fill(late).get(), first->get());
}

TEST(TableServe, RacingFirstCallsAgreeOnOneValue) {
    const quorvel::TableModel model = quorvel::testing::make_joint_model();
    TableServeCell cell;
    std::vector<const TableServe*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            auto s = qpy::table_serve(model, cell);
            if (s) seen[i] = s->get();
        });
    for (auto& t : threads) t.join();
    for (const TableServe* p : seen) EXPECT_EQ(p, cell.get().get());
}

TEST(TableServe, FailedBuildLeavesTheCellEmpty) {
    quorvel::TableModel model = quorvel::testing::make_table_model();
    model.bank.merged_grids.pop_back();  // maps cannot be built
    TableServeCell cell;
    EXPECT_FALSE(qpy::table_serve(model, cell));
    EXPECT_FALSE(cell.get());
    EXPECT_FALSE(qpy::table_serve(model, cell));
}

}  // namespace module_table_serve_test

#include <gtest/gtest.h>

#include "portfolio_prune.hpp"
#include "prune_fixture.hpp"

namespace prune_portfolio_test {

using namespace quorvel;
using namespace quorvel::testing;

// A 30,000-row slice of the Belgian portfolio: the pruned tables keep the
// trees' held-out deviance with far fewer tables, the same at 1 and 8 threads.
TEST(PrunePortfolio, BelgianMotorFrequency) {
    const auto p = load_be_portfolio(QUORVEL_SOURCE_ROOT, 30000);
    if (!p) GTEST_SKIP() << "portfolio data not present";
    auto one = in_arena(1, [&] { return prune_portfolio(*p, 80); });
    auto eight = in_arena(8, [&] { return prune_portfolio(*p, 80); });
    ASSERT_TRUE(one) << one.error().render();
    ASSERT_TRUE(eight);
    EXPECT_EQ(one->report_json, eight->report_json);
    EXPECT_TRUE(one->tables.validate());
    EXPECT_LT(one->kept_effects * 2, one->bank_effects);
    EXPECT_LT(one->table_deviance, one->tree_deviance * 1.005);
    std::printf("effects %zu -> %zu, held-out deviance trees %.6f tables %.6f\n", one->bank_effects,
                one->kept_effects, one->tree_deviance, one->table_deviance);
}

}  // namespace prune_portfolio_test

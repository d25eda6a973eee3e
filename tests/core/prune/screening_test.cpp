/*
 * Checks the screen that drops supports whose share of the total variance is too low. A support is
 * selected when its share reaches the threshold, and a listed support stays when it lies inside
 * one selected support. A table of cases runs over one shared keep list, followed by a separate
 * check of the exact threshold.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/prune/screening.hpp"

namespace prune_screening_test {

using namespace quorvel;

namespace {
FeatureSet fs(std::initializer_list<std::uint32_t> ids) { return FeatureSet(ids); }
using Vars = std::vector<std::pair<FeatureSet, double>>;
using Sets = std::vector<FeatureSet>;
}  // namespace

TEST(PruneShareScreen, Cases) {
    // {1,2} is listed twice on purpose: duplicates and input order must survive the screen.
    const Sets keep{fs({1}), fs({1, 2}), fs({2, 3}), fs({3, 4}), fs({5}), fs({1, 2})};
    // Negative and NaN variances count as nothing, so the total is 4 + 1 + 5 = 10 and {1,2} has
    // share 0.4. {9} is not in the keep list.
    const Vars vars{{fs({1}), 0.0}, {fs({1, 2}), 4.0}, {fs({2, 3}), 1.0}, {fs({3, 4}), 5.0}, {fs({9}), -3.0},
                    {fs({5}), NAN}};
    struct Case {
        const char* name;
        Vars vars;
        bool mains;
        double min_share;
        Sets kept;
    };
    // When mains is false, {5} stays although its variance is NaN; when true, it has to earn its
    // place like the others. In the later-listing case {3,4} counts with 1.0, giving 1/2 and
    // meeting the 0.5 threshold, where its first entry would give 0.
    const Case cases[] = {
        {"zero threshold screens nothing", vars, true, 0.0, keep},
        {"NaN threshold screens nothing", vars, true, NAN, keep},
        {"no variances", {}, true, 0.1, keep},
        {"all non-positive", {{fs({1}), 0.0}, {fs({2}), -1.0}}, true, 0.1, keep},
        // shares 0, 0.4, 0.1, 0.5: {2,3} sits in no single selected support
        {"mains kept", vars, false, 0.4, {fs({1}), fs({1, 2}), fs({3, 4}), fs({5}), fs({1, 2})}},
        {"mains screened", vars, true, 0.4, {fs({1}), fs({1, 2}), fs({3, 4}), fs({1, 2})}},
        {"later listing counts", {{fs({3, 4}), 0.0}, {fs({1, 2}), 1.0}, {fs({3, 4}), 1.0}}, true, 0.5,
         {fs({1}), fs({1, 2}), fs({3, 4}), fs({1, 2})}},
        {"nothing selected", vars, true, 0.9, {}},
    };
    for (const Case& c : cases) {
        const ShareScreen r = drop_low_share(keep, c.vars, c.mains, c.min_share);
        EXPECT_EQ(r.kept, c.kept) << c.name;
        // Each entry must land in exactly one of the two lists, repeats included.
        EXPECT_EQ(r.kept.size() + r.dropped.size(), keep.size()) << c.name;
    }
    // Equality with the threshold selects.
    const ShareScreen eq = drop_low_share(Sets{fs({1, 2}), fs({3})}, Vars{{fs({1, 2}), 1.0}, {fs({3}), 3.0}}, true, 0.25);
    EXPECT_EQ(eq.kept, (Sets{fs({1, 2}), fs({3})}));
}

}  // namespace prune_screening_test

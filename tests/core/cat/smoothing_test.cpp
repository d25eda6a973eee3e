#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cat/smoothing.hpp"

namespace cat_smoothing_test {

using namespace quorvel;

namespace {
struct Column {
    std::vector<std::string> labels;
    std::vector<CatRowTerm> terms;
    void add(const std::string& label, double y, double w = 1.0) {
        labels.push_back(label);
        terms.push_back({w * y, w});
    }
};

Result<Smooth> resolve(const Column& c, float base, Smooth s = Smooth::automatic()) {
    return resolve_smooth(c.labels, c.terms, s, base);
}
}  // namespace

TEST(CatAutoSmooth, StrengthCases) {
    struct Case {
        const char* name;
        Column col;
        float base;
        float expected;
    };
    std::vector<Case> cases;
    {
        Column c;  // three levels, one value each: no noise, no shrinkage
        for (int i = 0; i < 4; ++i) c.add("a", 1.0), c.add("b", 2.0), c.add("c", 4.0);
        cases.push_back({"no within noise", c, 2.0f, 0.0f});
    }
    {
        Column c;  // noisy levels all centred on the base: nothing passes the screen
        for (const char* l : {"a", "b", "c", "d"}) c.add(l, 0.0), c.add(l, 2.0);
        cases.push_back({"means at base", c, 1.0f, 1e6f});
    }
    {
        Column c;  // two quiet levels apart from the base
        c.add("a", 0.0), c.add("a", 0.0), c.add("b", 3.0);
        cases.push_back({"two quiet levels", c, 1.0f, 0.0f});
    }
    {
        Column c;  // two noisy levels centred on the base
        c.add("a", 0.0), c.add("a", 2.0), c.add("b", 0.0), c.add("b", 2.0);
        cases.push_back({"two noisy levels at base", c, 1.0f, 1e6f});
    }
    {
        Column c;  // one or two levels: plain ratio s2 / v with s2 = S / W
        c.add("a", 0.0), c.add("a", 2.0);  // mean 1, S = 2
        c.add("b", 4.0), c.add("b", 6.0);  // mean 5, S = 2
        // p = 3: v = (2*4 + 2*4) / 4 = 4, s2 = 4 / 4 = 1
        cases.push_back({"two levels ratio", c, 3.0f, 0.25f});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = resolve(c.col, c.base);
        ASSERT_TRUE(r) << r.error().render();
        EXPECT_EQ(*r, Smooth::fixed(c.expected));
    }
}

// One strongly deviating level among many noisy ones centred on the base:
// only it counts as signal.
TEST(CatAutoSmooth, SingleCredibleLevel) {
    Column c;
    const int n_levels = 10;
    for (int l = 0; l < n_levels; ++l) {
        std::string label = "L";
        label += std::to_string(l);
        const double centre = l == 0 ? 20.0 : 0.0;
        for (int r = 0; r < 5; ++r) c.add(label, centre + (r % 2 == 0 ? 1.0 : -1.0));
    }
    // Each level: 5 rows, mean centre + 0.2, within sum of squares 4.8.
    const double s2 = 4.8 * n_levels / (50.0 - n_levels);
    const double wj = 5.0, dev = 20.2;
    const double expected = s2 * wj / (wj * dev * dev - s2 - 0.0266 * n_levels * s2);
    auto r = resolve(c, 0.0f);
    ASSERT_TRUE(r);
    // The other levels sit at 0.2 from the base: 5*0.04/s2 is far below the screen.
    EXPECT_FLOAT_EQ(r->m, static_cast<float>(expected));
    EXPECT_LE(r->m, 1e6f);
}

TEST(CatAutoSmooth, FixedPassesAndErrors) {
    Column c;
    c.add("a", 1.0), c.add("b", 9.0);
    EXPECT_EQ(*resolve(c, 0.0f, Smooth::fixed(3.0f)), Smooth::fixed(3.0f));
    Column empty;
    empty.add("a", 1.0, 0.0);
    auto r = resolve(empty, 0.0f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Smooth::Auto requires positive categorical weight");
    EXPECT_FALSE(resolve(Column{}, 0.0f));
}

}  // namespace cat_smoothing_test

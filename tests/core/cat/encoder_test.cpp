/*
 * Pins down the ground rules of categorical target statistics: which settings are accepted, how a
 * level's sums are shrunk toward the base, and how an encoder is looked up. The first two tests
 * walk tables of cases and compare exact error texts, so rewording a message or reordering the
 * checks breaks them. The last covers lookup by feature and channel, and equality of the leakage
 * and smoothing settings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/cat/encoder.hpp"

namespace cat_encoder_test {

using namespace quorvel;

namespace {
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Five folds and a fixed m of 1 pass validation, so a table case that changes one field is refused
// for that field alone.
TsConfig base_config() {
    TsConfig c;
    c.leakage = LeakageScheme::kfold(5);
    c.smooth = Smooth::fixed(1.0f);
    return c;
}
}  // namespace

TEST(CatTsConfig, ValidateReportsFirstFailure) {
    struct Case {
        const char* name;
        TsConfig cfg;
        const char* message;  // nullptr: accepted
    };
    // Applies the edit to a fresh copy, so no case sees a change made by another.
    auto with = [](auto f) {
        TsConfig c = base_config();
        f(c);
        return c;
    };
    const Case cases[] = {
        {"defaults", TsConfig{}, nullptr},
        {"ordered 0 perms", with([](TsConfig& c) { c.leakage = LeakageScheme::ordered(0); }),
         "Ordered target statistics require n_perms > 0"},
        {"ordered 1 perm", with([](TsConfig& c) { c.leakage = LeakageScheme::ordered(1); }), nullptr},
        {"kfold 1", with([](TsConfig& c) { c.leakage = LeakageScheme::kfold(1); }),
         "KFold target statistics require k >= 2, got 1"},
        {"kfold 2", with([](TsConfig& c) { c.leakage = LeakageScheme::kfold(2); }), nullptr},
        {"loo", with([](TsConfig& c) { c.leakage = LeakageScheme::leave_one_out(); }), nullptr},
        {"borders 0", with([](TsConfig& c) { c.target_borders = 0; }), "target_borders must be > 0"},
        {"leakage before borders", with([](TsConfig& c) {
             // Both fields are invalid here. The expected text names k, so the leakage scheme has
             // to be checked before the borders.
             c.leakage = LeakageScheme::kfold(0);
             c.target_borders = 0;
         }),
         "KFold target statistics require k >= 2, got 0"},
        {"min data 0", with([](TsConfig& c) { c.min_data_per_group = 0.0f; }), nullptr},
        {"min data -0", with([](TsConfig& c) { c.min_data_per_group = -0.0f; }), nullptr},
        {"min data NaN", with([](TsConfig& c) { c.min_data_per_group = kNaN; }),
         "min_data_per_group must be finite and >= 0, got NaN"},
        {"min data inf", with([](TsConfig& c) { c.min_data_per_group = kInf; }),
         "min_data_per_group must be finite and >= 0, got inf"},
        {"min data -1", with([](TsConfig& c) { c.min_data_per_group = -1.0f; }),
         "min_data_per_group must be finite and >= 0, got -1"},
        {"m 0", with([](TsConfig& c) { c.smooth = Smooth::fixed(0.0f); }), nullptr},
        {"m -0", with([](TsConfig& c) { c.smooth = Smooth::fixed(-0.0f); }), nullptr},
        {"m -0.5", with([](TsConfig& c) { c.smooth = Smooth::fixed(-0.5f); }),
         "Smooth::Fixed m must be finite and >= 0, got -0.5"},
        {"m NaN", with([](TsConfig& c) { c.smooth = Smooth::fixed(kNaN); }),
         "Smooth::Fixed m must be finite and >= 0, got NaN"},
        {"auto", with([](TsConfig& c) { c.smooth = Smooth::automatic(); }), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Status s = c.cfg.validate();
        if (!c.message) {
            EXPECT_TRUE(s.has_value()) << s.error().render();
        } else {
            // Has to abort the test, not just record a failure: the next lines read the error,
            // which an accepted status does not hold.
            ASSERT_FALSE(s.has_value());
            EXPECT_EQ(s.error().kind, ErrorKind::InvalidConfig);
            EXPECT_EQ(s.error().text, c.message);
        }
    }
}

// After the smoothing come the weighted target sum, the weight sum and the base; the result is
// (sum_wy + m * base) / (sum_w + m).
TEST(CatShrunkenEncoding, FormulaAndChecks) {
    // (6 + 2 * 1) / (2 + 2) = 2, halfway between the level mean 3 and the base 1 because m equals
    // the weight.
    EXPECT_EQ(*shrunken_encoding(Smooth::fixed(2.0f), 6.0, 2.0, 1.0f), 2.0f);
    EXPECT_EQ(*shrunken_encoding(Smooth::fixed(0.0f), 6.0, 2.0, 1.0f), 3.0f);
    // Rounded to f32 from the 64-bit quotient.
    EXPECT_EQ(*shrunken_encoding(Smooth::fixed(0.0f), 1.0, 3.0, 0.0f), static_cast<float>(1.0 / 3.0));
    // A level without weight gets exactly the base, (0 + 4 * 0.25) / (0 + 4) = 0.25, which works
    // only while m > 0.
    EXPECT_EQ(*shrunken_encoding(Smooth::fixed(4.0f), 0.0, 0.0, 0.25f), 0.25f);

    struct Case {
        Smooth smooth;
        double wy, w;
        float base;
        ErrorKind kind;
        const char* message;
    };
    const double dnan = std::numeric_limits<double>::quiet_NaN();
    // The last two rows have finite, non-negative inputs and fail later: a zero weight with m = 0
    // leaves nothing to divide by, and 1e300 / 1e-300 exceeds the double range, so the quotient is
    // infinite.
    const Case cases[] = {
        {Smooth::fixed(1.0f), dnan, 1.0, 0.0f, ErrorKind::InvalidInput,
         "invalid categorical shrinkage inputs: sum_wy=NaN, sum_w=1, base=0"},
        {Smooth::fixed(1.0f), 1.0, -0.5, 0.0f, ErrorKind::InvalidInput,
         "invalid categorical shrinkage inputs: sum_wy=1, sum_w=-0.5, base=0"},
        {Smooth::fixed(1.0f), 1.0, 1.0, kInf, ErrorKind::InvalidInput,
         "invalid categorical shrinkage inputs: sum_wy=1, sum_w=1, base=inf"},
        {Smooth::automatic(), 1.0, 1.0, 0.0f, ErrorKind::InvalidConfig,
         "Smooth::Auto requires the full encoder-fit variance estimator"},
        {Smooth::fixed(-1.0f), 1.0, 1.0, 0.0f, ErrorKind::InvalidConfig,
         "Smooth::Fixed m must be finite and >= 0, got -1"},
        {Smooth::fixed(0.0f), 1.0, 0.0, 0.0f, ErrorKind::InvalidInput,
         "categorical shrinkage denominator sum_w + m must be > 0"},
        {Smooth::fixed(0.0f), 1e300, 1e-300, 0.0f, ErrorKind::InvalidInput,
         "categorical shrinkage output is not finite"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto r = shrunken_encoding(c.smooth, c.wy, c.w, c.base);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().text, c.message);
    }
}

TEST(CatEncoderStore, FindsByRawAndChannel) {
    CatEncoderStore store;
    CatEncoder a;
    a.raw = FeatureId{2};
    a.id = TsEncodingId{0};
    CatEncoder b = a;
    // b shares raw feature 2 with a, so getting back the base of 3 shows that the lookup also
    // compared the channel id.
    b.id = TsEncodingId{1};
    b.base = 3.0f;
    store.encoders = {a, b};
    ASSERT_NE(store.find(FeatureId{2}, TsEncodingId{1}), nullptr);
    EXPECT_EQ(store.find(FeatureId{2}, TsEncodingId{1})->base, 3.0f);
    // Channel 0 exists, but under another raw feature. A miss is a null pointer, so a caller has
    // to test the result before using it.
    EXPECT_EQ(store.find(FeatureId{3}, TsEncodingId{0}), nullptr);
    // Variant payloads that do not belong to the variant do not affect equality.
    EXPECT_EQ(LeakageScheme::leave_one_out(), (LeakageScheme{LeakageKind::LeaveOneOut, 7, 9}));
    EXPECT_NE(LeakageScheme::kfold(3), LeakageScheme::kfold(4));
    EXPECT_EQ(Smooth::automatic(), (Smooth{SmoothKind::Auto, 5.0f}));
}

}  // namespace cat_encoder_test

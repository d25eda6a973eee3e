/*
 * Exercises the whole fit of one categorical channel, from labels, targets and optional weights to
 * a stored encoder and one training encoding per row. The stored encoder serves later lookups from
 * all rows, while the training encodings may leave a row's own target out, so many checks compare
 * the two. Small generated columns steer the fit onto its direct or guarded path, through pooling,
 * or into the count channel. Error texts and dependence on the seed are pinned at the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cat_test_support.hpp"
#include "core/cat/fit.hpp"
#include "core/util/rng.hpp"

namespace cat_fit_test {

using namespace quorvel;
using cat_test::expect_encoder_invariants;
using cat_test::numbered;

namespace {

// Parallel vectors with one entry per row; they have to stay the same length, since the fit
// refuses mismatched sizes.
struct Column {
    std::vector<std::string> labels;
    std::vector<float> y;
    std::vector<float> w;
};

// `n_levels` labels with level-dependent targets, `rows_per_level` rows each.
Column make_column(int n_levels, int rows_per_level, std::uint64_t seed = 1) {
    // The generator is seeded from the argument, so a column is identical on every run.
    Pcg64 g = qm_rng(seed, 4, 0, 0);
    Column c;
    // Rows are interleaved by level (c0, c1, ..., c0, c1, ...), so no level sits in one contiguous
    // block.
    for (int r = 0; r < rows_per_level; ++r)
        for (int l = 0; l < n_levels; ++l) {
            c.labels.push_back(numbered("c", l));
            // The level shifts the target by 0.1 and the draw adds 0 to 1.98. For c3 and a draw of
            // 50 this is 0.3 + 1.0 = 1.3.
            c.y.push_back(static_cast<float>(0.1 * l + static_cast<double>(g.next_u64() % 100) / 50.0));
            c.w.push_back(1.0f);
        }
    return c;
}

CatChannelInputs inputs(TsConfig cfg, std::optional<std::span<const float>> w = std::nullopt) {
    CatChannelInputs in;
    in.config = cfg;
    // A span does not own its data, so the caller's weight vector has to outlive the fit call.
    in.weights = w;
    in.seed = 17;
    in.raw = FeatureId{4};
    in.id = TsEncodingId{0};
    return in;
}

TsConfig config(LeakageScheme leakage, Smooth smooth, std::uint32_t one_hot = 16) {
    TsConfig c;
    c.leakage = leakage;
    c.smooth = smooth;
    c.one_hot_max_size = one_hot;
    // A threshold of 0 turns pooling off, so the level count equals the number of distinct labels
    // unless a test raises it.
    c.min_data_per_group = 0.0f;
    return c;
}

}  // namespace

// 3..=one_hot_max_size pooled levels take the direct path; fewer or more the
// guarded one.
TEST(CatEncoderFitPaths, SwitchAtTheLevelCounts) {
    struct Case {
        int n_levels;
        std::uint32_t one_hot;
        bool direct;
    };
    // Covers both sides of each limit: 2 and 3 levels, then 16 and 17. In {3, 2, false} the count
    // is high enough but exceeds the one-hot limit of 2.
    const Case cases[] = {{1, 16, false}, {2, 16, false}, {3, 16, true},  {16, 16, true},
                          {17, 16, false}, {3, 2, false},  {40, 16, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n_levels << " levels, one_hot " << c.one_hot);
        const Column col = make_column(c.n_levels, 20);
        auto fit = fit_cat_encoder(col.labels, col.y, inputs(config(LeakageScheme::leave_one_out(), Smooth::fixed(2.0f), c.one_hot)));
        ASSERT_TRUE(fit) << fit.error().render();
        expect_encoder_invariants(fit->encoder, col.labels);
        EXPECT_EQ(fit->encoder.levels.size(), static_cast<std::size_t>(c.n_levels));
        const auto map = fit->encoder.encoding_map();
        // Exact comparison is intended. The direct path hands training rows the served value
        // itself, while leave-one-out drops the row's own target and so moves at least some rows
        // away from it.
        bool all_equal = true;
        for (std::size_t i = 0; i < col.labels.size(); ++i)
            all_equal = all_equal && fit->train_encodings[i] == map.at(col.labels[i]);
        if (c.direct) {
            // The direct path stores m = 0 in place of the requested 2, so the recorded config
            // describes the plain means that were really used.
            EXPECT_EQ(fit->encoder.config.smooth, Smooth::fixed(0.0f));
            EXPECT_TRUE(all_equal);
            // Plain level means.
            for (const auto& l : fit->encoder.levels) EXPECT_EQ(l.weight, 20.0f);
        } else {
            // On the guarded path the requested smoothing is kept unchanged.
            EXPECT_EQ(fit->encoder.config.smooth, Smooth::fixed(2.0f));
            EXPECT_FALSE(all_equal);
        }
    }
}

// Every target scheme and the count channel produce encoders meeting the
// record invariants, also with pooling and more than 254 distinct encodings.
TEST(CatEncoderFitPaths, EncodersMeetInvariants) {
    // Each of the 300 regular labels has weight 4, above the threshold of 2 set below, while the
    // two sparse ones have weight 1 each.
    Column col = make_column(300, 4);
    // Two sparse labels that pooling merges.
    col.labels.push_back("sparse-a"), col.y.push_back(3.0f), col.w.push_back(1.0f);
    col.labels.push_back("sparse-b"), col.y.push_back(1.0f), col.w.push_back(1.0f);
    const LeakageScheme schemes[] = {LeakageScheme::leave_one_out(), LeakageScheme::kfold(5), LeakageScheme::ordered(2)};
    for (LeakageScheme s : schemes) {
        for (Smooth sm : {Smooth::automatic(), Smooth::fixed(0.0f)}) {
            TsConfig cfg = config(s, sm);
            cfg.min_data_per_group = 2.0f;
            auto fit = fit_cat_encoder(col.labels, col.y, inputs(cfg, col.w));
            ASSERT_TRUE(fit) << fit.error().render();
            expect_encoder_invariants(fit->encoder, col.labels);
            // 300 kept labels plus one rare level.
            EXPECT_EQ(fit->encoder.levels.size(), 301u);
            EXPECT_EQ(fit->encoder.config.leakage, s);
            // Auto has been resolved to a concrete m by the time the encoder is stored.
            EXPECT_FALSE(fit->encoder.config.smooth.is_auto());
            // Points into the encoder's level vector, so it is valid only while this iteration's
            // fit is alive and unchanged.
            const CatLevel* rare = nullptr;
            for (const auto& l : fit->encoder.levels)
                if (l.label == kRareLabel) rare = &l;
            ASSERT_NE(rare, nullptr);
            EXPECT_EQ(rare->members, (std::vector<std::string>{"sparse-a", "sparse-b"}));
            // The pooled level carries the summed weight of its members, 1 + 1.
            EXPECT_EQ(rare->weight, 2.0f);
            EXPECT_EQ(fit->train_encodings.size(), col.labels.size());
            for (float v : fit->train_encodings) EXPECT_TRUE(std::isfinite(v));
        }
    }
    // The count channel is fitted on the same column but without weights, so every row counts
    // once.
    TsConfig count = config(LeakageScheme::kfold(5), Smooth::automatic());
    count.target = CatTarget::count();
    count.min_data_per_group = 2.0f;
    auto fit = fit_cat_encoder(col.labels, col.y, inputs(count));
    ASSERT_TRUE(fit);
    expect_encoder_invariants(fit->encoder, col.labels);
}

TEST(CatEncoderFitPaths, FixedZeroGivesPlainStatistics) {
    // 20 levels are more than the one-hot limit of 16, so this runs the guarded path and the zero
    // m comes from the request.
    Column col = make_column(20, 3);
    std::vector<float> w(col.labels.size(), 1.0f);
    for (std::size_t i = 0; i < w.size(); ++i)
        if (col.labels[i] == "c7") w[i] = 0.0f;  // a level without weight takes the base
    auto fit = fit_cat_encoder(col.labels, col.y, inputs(config(LeakageScheme::kfold(3), Smooth::fixed(0.0f)), w));
    ASSERT_TRUE(fit);
    for (const auto& l : fit->encoder.levels) {
        // Summed in double and rounded to float once at the end. Accumulating in float could
        // differ in the last bit and break the exact comparison.
        double sy = 0, sw = 0;
        for (std::size_t i = 0; i < col.labels.size(); ++i)
            if (col.labels[i] == l.label) sy += static_cast<double>(w[i]) * col.y[i], sw += w[i];
        if (l.label == "c7") {
            // With no weight and m = 0 the quotient would be 0 / 0, so the fit has to substitute
            // the base.
            EXPECT_EQ(l.encoding, fit->encoder.base);
            EXPECT_EQ(l.weight, 0.0f);
        } else {
            EXPECT_EQ(l.encoding, static_cast<float>(sy / sw)) << l.label;
        }
    }
}

TEST(CatEncoderFitPaths, AllRareLabelsFormOneLevel) {
    const std::vector<std::string> labels = {"q", "b", "z", "b"};
    const std::vector<float> y = {1, 2, 3, 4};
    TsConfig cfg = config(LeakageScheme::kfold(2), Smooth::automatic());
    // All four rows together weigh 4, below 10, so even the repeated "b" is pooled.
    cfg.min_data_per_group = 10.0f;
    auto fit = fit_cat_encoder(labels, y, inputs(cfg));
    ASSERT_TRUE(fit) << fit.error().render();
    ASSERT_EQ(fit->encoder.levels.size(), 1u);
    EXPECT_EQ(fit->encoder.levels[0].label, kRareLabel);
    // Members are sorted and listed once, although "b" occurs in two rows.
    EXPECT_EQ(fit->encoder.levels[0].members, (std::vector<std::string>{"b", "q", "z"}));
    // The base is the plain mean over all rows, (1 + 2 + 3 + 4) / 4.
    EXPECT_EQ(fit->encoder.base, 2.5f);
    expect_encoder_invariants(fit->encoder, labels);
}

TEST(CatCountChannel, LogScaledCounts) {
    std::vector<std::string> labels(9, "nine");
    labels.push_back("one");
    std::vector<float> y(labels.size(), std::numeric_limits<float>::quiet_NaN());  // never read
    TsConfig cfg = config(LeakageScheme::kfold(5), Smooth::automatic());
    cfg.target = CatTarget::count();
    auto fit = fit_cat_encoder(labels, y, inputs(cfg));
    ASSERT_TRUE(fit) << fit.error().render();
    EXPECT_EQ(fit->encoder.base, 0.0f);
    EXPECT_EQ(fit->encoder.config, cfg);  // Auto kept
    ASSERT_EQ(fit->encoder.levels.size(), 2u);
    // Levels are ordered by encoding, not by appearance: log1p(1) is about 0.69 and log1p(9) about
    // 2.30, so "one" comes first although its row is last.
    EXPECT_EQ(fit->encoder.levels[0].label, "one");
    EXPECT_EQ(fit->encoder.levels[0].encoding, static_cast<float>(std::log1p(1.0)));
    EXPECT_EQ(fit->encoder.levels[1].encoding, static_cast<float>(std::log1p(9.0)));
    EXPECT_EQ(fit->encoder.levels[1].weight, 9.0f);
    // Training rows get the served value, as no target is involved that could leak. Row 0 belongs
    // to "nine", and log(10) is log1p(9).
    EXPECT_EQ(fit->train_encodings[0], static_cast<float>(std::log(10.0)));
    EXPECT_EQ(fit->train_encodings[9], fit->encoder.levels[0].encoding);
}

TEST(CatEncoderFitErrors, Messages) {
    TsConfig mean = config(LeakageScheme::kfold(5), Smooth::automatic());
    TsConfig count = mean;
    count.target = CatTarget::count();
    const std::vector<std::string> two = {"a", "b"};
    const std::vector<float> y2 = {1, 2};
    const std::vector<float> neg = {1, -1};
    const std::vector<float> w1 = {1};
    struct Case {
        TsConfig cfg;
        std::vector<std::string> labels;
        std::vector<float> y;
        std::optional<std::vector<float>> w, e;
        const char* message;
    };
    TsConfig bad = mean;
    bad.leakage = LeakageScheme::kfold(1);
    // Most rows break one thing and leave the rest valid. The two rows without data show that an
    // empty column is an error, with a different text for the mean and the count channel.
    const Case cases[] = {
        {bad, two, y2, std::nullopt, std::nullopt, "KFold target statistics require k >= 2, got 1"},
        {mean, two, {1}, std::nullopt, std::nullopt, "categorical fit: levels=2, y=1"},
        {mean, two, y2, w1, std::nullopt, "categorical fit: y=2, weight=1"},
        {mean, {}, {}, std::nullopt, std::nullopt, "categorical base rate denominator \u03a3w\u00b7e must be > 0"},
        {count, {}, {}, std::nullopt, std::nullopt, "categorical count channel requires positive total weight"},
        {count, two, y2, neg, std::nullopt, "invalid categorical count row 1: weight=-1"},
        {count, two, y2, std::nullopt, w1, "categorical count fit: levels=2, exposure=1"},
        {count, two, y2, std::nullopt, std::vector<float>{1, 0}, "categorical count exposure[1] must be finite and > 0, got 0"},
        {mean, {"a", std::string(kRareLabel)}, y2, std::nullopt, std::nullopt,
         "categorical label `__quorvel_rare__` is reserved for rare buckets"},
        {count, {"a", std::string(kRareLabel)}, y2, std::nullopt, std::nullopt,
         "categorical label `__quorvel_rare__` is reserved for rare buckets"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        CatChannelInputs in = inputs(c.cfg);
        // The span views the vector stored in the case, which lives as long as the table. Without
        // a value the input stays absent, which is not the same as an empty span.
        if (c.w) in.weights = std::span<const float>(*c.w);
        if (c.e) in.exposures = std::span<const float>(*c.e);
        auto r = fit_cat_encoder(c.labels, c.y, in);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, c.message);
    }
    // The log-mean target has its own text for an empty column, because its denominator is the
    // weight alone, without exposure.
    TsConfig logm = mean;
    logm.target = CatTarget::log_mean();
    auto r = fit_cat_encoder({}, {}, inputs(logm));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "categorical log-mean denominator \u03a3w must be > 0");
}

TEST(CatEncoderFitPaths, ReproducibleFromSeed) {
    // 50 levels keep the fit off the direct path, where training rows would equal the served
    // values for every seed and the last check would fail.
    const Column col = make_column(50, 10);
    for (LeakageScheme s : {LeakageScheme::kfold(4), LeakageScheme::ordered(2)}) {
        CatChannelInputs a = inputs(config(s, Smooth::automatic()));
        auto f1 = fit_cat_encoder(col.labels, col.y, a);
        auto f2 = fit_cat_encoder(col.labels, col.y, a);
        // Changed only after both reference fits have run, so the seed is the single difference to
        // the third.
        a.seed = 18;
        auto f3 = fit_cat_encoder(col.labels, col.y, a);
        ASSERT_TRUE(f1 && f2 && f3);
        EXPECT_EQ(f1->encoder, f2->encoder);
        EXPECT_EQ(f1->train_encodings, f2->train_encodings);
        EXPECT_EQ(f1->encoder, f3->encoder);  // the stored encoder uses every row, no seed
        // The seed decides how rows are split or ordered, so the leakage-guarded values differ
        // even though the encoder does not.
        EXPECT_NE(f1->train_encodings, f3->train_encodings);
    }
}

}  // namespace cat_fit_test

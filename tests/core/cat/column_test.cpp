/*
 * Fits categorical columns into an encoder, a grid and one bin per row, and compares those bins
 * with what the same labels would get when served. The serve_bin helper plays the serving side:
 * label to encoded value, then value to bin through the fitted grid. The tests vary one thing at a
 * time, such as the mask, a held-out target, the encoding path or the thread count, and keep the
 * seed and the other inputs fixed, so that exact equality can be demanded.
 */
#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <string>
#include <vector>

#include "cat_test_support.hpp"
#include "core/cat/column.hpp"
#include "core/util/rng.hpp"

namespace cat_column_test {

using namespace quorvel;
using cat_test::expect_encoder_invariants;
using cat_test::numbered;

namespace {

// The minimum of 2 is what makes a label with a single training row rare in these tests.
TsConfig config(LeakageScheme leakage, CatTarget target = CatTarget::mean()) {
    TsConfig c;
    c.leakage = leakage;
    c.target = target;
    c.min_data_per_group = 2.0f;
    return c;
}

// A label missing from the encoding map falls back to the encoder's base value, which is then
// binned like any other value.
std::uint8_t serve_bin(const CategoricalColumnFit& fit, const std::string& label) {
    const auto map = fit.encoder.encoding_map();
    auto it = map.find(label);
    const float v = it == map.end() ? fit.encoder.base : it->second;
    return *bin(v, fit.grid);
}

// The three vectors stay in step because rows are appended through add; tests then refer to rows
// by index.
struct Rows {
    std::vector<std::string> labels;
    std::vector<float> y;
    std::vector<bool> holdout;
    void add(std::string label, float y_, bool held) {
        labels.push_back(std::move(label));
        y.push_back(y_);
        holdout.push_back(held);
    }
};

}  // namespace

TEST(CatColumnPath, HoldoutRowsAreEncodedLikeServingRows) {
    Rows rows;
    // Labels 0 to 9 occur twice and 10 to 19 once. These are rows 0 to 29; the four rows added
    // next are 30 to 33, and only 30 of them trains.
    for (int i = 0; i < 30; ++i) {
        rows.add(numbered("lvl", i % 20), static_cast<float>(i % 20) + (i % 3 == 0 ? 0.5f : 0.0f), false);
    }
    rows.add("sparse", 40.0f, false);  // pooled into the rare level on the train rows
    rows.add("sparse", 40.0f, true);
    rows.add("never-trained", 5.0f, true);
    rows.add("lvl3", 100.0f, true);
    // The flags are copied into a plain array because std::vector<bool> has no bool storage for a
    // span to view.
    const std::unique_ptr<bool[]> mask(new bool[rows.holdout.size()]);
    for (std::size_t i = 0; i < rows.holdout.size(); ++i) mask[i] = rows.holdout[i];

    for (LeakageScheme s : {LeakageScheme::leave_one_out(), LeakageScheme::kfold(3), LeakageScheme::ordered(1)}) {
        CategoricalColumn col{rows.labels, config(s), FeatureId{1}, TsEncodingId{0}};
        CategoricalFitInputs in;
        in.y = rows.y;
        in.holdout = std::span<const bool>(mask.get(), rows.holdout.size());
        in.seed = 5;
        auto fit = fit_categorical_column(col, in);
        ASSERT_TRUE(fit) << fit.error().render();
        // The first 31 rows, 0 to 30, are the training rows; the invariants must be checked
        // against those labels alone.
        std::vector<std::string> train_labels(rows.labels.begin(), rows.labels.begin() + 31);
        expect_encoder_invariants(fit->encoder, train_labels);
        // The held-out label never trained on takes the base, even with a rare level present.
        EXPECT_EQ(fit->bins[32], *bin(fit->encoder.base, fit->grid));
        // Row 31 is held out, and its label was seen in training only at row 30. It must land in
        // the rare level's bin, whether looked up by the reserved label or by its own.
        EXPECT_EQ(fit->bins[31], serve_bin(*fit, std::string(kRareLabel)));
        EXPECT_EQ(fit->bins[31], serve_bin(*fit, "sparse"));
        EXPECT_EQ(fit->bins[33], serve_bin(*fit, "lvl3"));
        ASSERT_EQ(fit->bins.size(), rows.labels.size());
        for (std::uint8_t b : fit->bins) EXPECT_LT(b, fit->grid.n_bins);

        // The outlying held-out target does not reach the encoder.
        std::vector<float> y2 = rows.y;
        // Row 33 is the held-out "lvl3" row. Moving its target from 100 to -1000 must leave the
        // bins unchanged too, since a held-out row is binned from its label and not from its own
        // target.
        y2[33] = -1000.0f;
        CategoricalFitInputs in2 = in;
        in2.y = y2;
        auto fit2 = fit_categorical_column(col, in2);
        ASSERT_TRUE(fit2);
        EXPECT_EQ(fit2->encoder, fit->encoder);
        EXPECT_EQ(fit2->bins, fit->bins);
    }
}

TEST(CatColumnPath, AllFalseMaskEqualsNoMask) {
    Rows rows;
    for (int i = 0; i < 200; ++i) rows.add(numbered("v", i % 37), static_cast<float>(i % 7), false);
    // The trailing parentheses set the array to false; without them its values would be
    // indeterminate.
    const std::unique_ptr<bool[]> mask(new bool[rows.labels.size()]());
    for (LeakageScheme s : {LeakageScheme::leave_one_out(), LeakageScheme::kfold(4), LeakageScheme::ordered(2)}) {
        CategoricalColumn col{rows.labels, config(s), FeatureId{0}, TsEncodingId{0}};
        CategoricalFitInputs in;
        in.y = rows.y;
        in.seed = 9;
        auto plain = fit_categorical_column(col, in);
        // The same inputs, seed included, are reused, so the mask is the only difference between
        // the two fits.
        in.holdout = std::span<const bool>(mask.get(), rows.labels.size());
        auto masked = fit_categorical_column(col, in);
        ASSERT_TRUE(plain && masked);
        EXPECT_EQ(plain->encoder, masked->encoder);
        EXPECT_EQ(plain->grid, masked->grid);
        EXPECT_EQ(plain->bins, masked->bins);
    }
}

// On the direct and count paths a training row bins like its label served;
// on the guarded path its own target is excluded, so they generally differ.
TEST(CatColumnPath, DirectAndCountTrainingBinsMatchServing) {
    // The equal flag states whether training and serving bins agree on the whole column. False
    // asks for at least one differing row, not for a difference in each row.
    struct Case {
        TsConfig cfg;
        int n_levels;
        bool equal;
    };
    // Six levels take the direct path and 40 levels the guarded one. The count case also has 40
    // levels but still matches, as a row's own target plays no part in a count.
    const Case cases[] = {{config(LeakageScheme::kfold(5)), 6, true},
                          {config(LeakageScheme::kfold(5), CatTarget::count()), 40, true},
                          {config(LeakageScheme::leave_one_out()), 40, false}};
    for (const auto& c : cases) {
        Rows rows;
        // The first term sets levels slightly apart and the second varies the target within a
        // level. With 40 levels, row 45 has level 5 and target 0.05 + 3 = 3.05.
        for (int i = 0; i < 400; ++i)
            rows.add(numbered("k", i % c.n_levels), 0.01f * static_cast<float>(i % c.n_levels) + static_cast<float>(i % 7),
                     false);
        CategoricalColumn col{rows.labels, c.cfg, FeatureId{2}, TsEncodingId{0}};
        CategoricalFitInputs in;
        in.y = rows.y;
        auto fit = fit_categorical_column(col, in);
        ASSERT_TRUE(fit);
        bool equal = true;
        for (std::size_t i = 0; i < rows.labels.size(); ++i)
            equal = equal && fit->bins[i] == serve_bin(*fit, rows.labels[i]);
        EXPECT_EQ(equal, c.equal) << c.n_levels;
    }
}

// Channels run in parallel; results never depend on the thread count.
TEST(CatColumnPath, ChannelsIndependentOfThreadCount) {
    Pcg64 g = qm_rng(21, 0, 0, 0);
    const std::size_t n = 20000;
    std::vector<std::string> a, b;
    std::vector<float> y, w;
    for (std::size_t i = 0; i < n; ++i) {
        const auto la = static_cast<long>(g.next_u64() % 500);
        a.push_back(numbered("a", la));
        b.push_back(numbered("b", static_cast<long>(g.next_u64() % 9)));
        y.push_back(static_cast<float>(g.next_u64() % 3));
        w.push_back(0.5f + static_cast<float>(g.next_u64() % 4));
    }
    // The channels mix leakage schemes and targets. The first three share a raw feature under
    // encoding ids 0, 1 and 3, and the last reuses the same labels under another feature id.
    std::vector<CategoricalColumn> cols = {
        {a, config(LeakageScheme::leave_one_out()), FeatureId{0}, TsEncodingId{0}},
        {a, config(LeakageScheme::kfold(5), CatTarget::count()), FeatureId{0}, TsEncodingId{1}},
        {a, config(LeakageScheme::ordered(2), CatTarget::class_freq(1)), FeatureId{0}, TsEncodingId{3}},
        {b, config(LeakageScheme::kfold(5)), FeatureId{1}, TsEncodingId{0}},
        {a, config(LeakageScheme::kfold(3), CatTarget::log_mean()), FeatureId{2}, TsEncodingId{0}},
    };
    // Targets move from 0..2 to 1..3, so the log-mean channel gets strictly positive values.
    std::vector<float> ypos = y;
    for (float& v : ypos) v += 1.0f;
    CategoricalFitInputs in;
    in.y = ypos;
    in.weights = std::span<const float>(w);
    in.seed = 123;
    Result<std::vector<CategoricalColumnFit>> one, eight;
    tbb::task_arena(1).execute([&] { one = fit_categorical_columns(cols, in); });
    tbb::task_arena(8).execute([&] { eight = fit_categorical_columns(cols, in); });
    ASSERT_TRUE(one) << one.error().render();
    ASSERT_TRUE(eight);
    ASSERT_EQ(one->size(), cols.size());
    for (std::size_t c = 0; c < cols.size(); ++c) {
        EXPECT_EQ((*one)[c].encoder, (*eight)[c].encoder) << c;
        EXPECT_EQ((*one)[c].grid, (*eight)[c].grid) << c;
        EXPECT_EQ((*one)[c].bins, (*eight)[c].bins) << c;
        // Results must come back in input order, whichever channel finishes first.
        EXPECT_EQ((*one)[c].encoder.raw, cols[c].raw);
        EXPECT_EQ((*one)[c].encoder.id, cols[c].encoding);
    }

    // The lowest failing channel's error is returned, whatever the scheduling.
    std::vector<std::string> reserved(n, "x");
    // One reserved label among 20000 rows is enough to make channel 1 fail. Channel 3 is broken as
    // well, through zero folds, and may fail earlier in time, yet the message of channel 1 is the
    // one expected.
    reserved[7] = std::string(kRareLabel);
    cols[1].labels = reserved;
    cols[3].config.leakage = LeakageScheme::kfold(0);
    Result<std::vector<CategoricalColumnFit>> failed;
    tbb::task_arena(8).execute([&] { failed = fit_categorical_columns(cols, in); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "categorical label `__quorvel_rare__` is reserved for rare buckets");
}

}  // namespace cat_column_test

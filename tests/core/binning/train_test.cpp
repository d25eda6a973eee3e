/*
 * Bins numeric and categorical training columns together through bin_train_columns_with_holdout
 * and checks the design matrix and the encoder store that come back. One generated data set,
 * Fixture, feeds the layout test at 30000 rows and the error test at 10 rows, and it has to
 * outlive the spans taken from it. The error test pairs bad inputs with exact messages, two of
 * them chosen so that two checks compete. The last test fits eight hand-written rows and hands
 * design and store to training_categorical_bins, which needs the two to agree.
 */
#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <memory>
#include <string>
#include <vector>

#include "cat_test_support.hpp"
#include "core/binning/bin_train.hpp"
#include "core/util/rng.hpp"

namespace binning_train_test {

using namespace quorvel;
using cat_test::numbered;

namespace {

// Rows come from a fixed generator seed, so a given row count yields the same data on each run.
// The mask is a bool array because std::vector<bool> packs its bits and cannot back a
// std::span<const bool>.
struct Fixture {
    std::size_t n;
    std::vector<float> x0, x1, y, w;
    std::vector<std::string> region, brand;
    std::unique_ptr<bool[]> mask;

    // The draw order inside the loop is part of the data: adding or moving a next_u64 call changes
    // the values that follow. Rows 0, 5, 10 and so on are held out, a fifth of the set.
    explicit Fixture(std::size_t rows) : n(rows), mask(new bool[rows]) {
        Pcg64 g = qm_rng(31, 0, 0, 0);
        for (std::size_t i = 0; i < n; ++i) {
            x0.push_back(static_cast<float>(g.next_u64() % 1000) / 10.0f);
            x1.push_back(static_cast<float>(g.next_u64() % 7));
            region.push_back(numbered("r", static_cast<long>(g.next_u64() % 40)));
            brand.push_back(numbered("b", static_cast<long>(g.next_u64() % 5)));
            y.push_back(static_cast<float>(g.next_u64() % 3));
            w.push_back(1.0f + static_cast<float>(g.next_u64() % 2));
            mask[i] = i % 5 == 0;
        }
    }
    std::span<const bool> holdout() const { return {mask.get(), n}; }
    std::vector<NumericColumn> numeric() const { return {{x0, FeatureId{0}}, {x1, FeatureId{1}}}; }
    // Region appears twice under one FeatureId with different encoding ids, while brand reuses
    // encoding id 0 under another FeatureId. Only the pair of ids tells channels apart.
    std::vector<CategoricalColumn> categorical() const {
        TsConfig mean;
        mean.leakage = LeakageScheme::kfold(5);
        TsConfig count = mean;
        count.target = CatTarget::count();
        return {{region, mean, FeatureId{2}, TsEncodingId{0}},
                {region, count, FeatureId{2}, TsEncodingId{1}},
                {brand, mean, FeatureId{3}, TsEncodingId{0}}};
    }
};

// Fixes the config and the last argument, so two calls on one fixture differ only in the columns
// and the mask passed in.
Result<FittedBinnedData> run(const Fixture& f, std::span<const NumericColumn> num, std::span<const CategoricalColumn> cat,
                             std::optional<std::span<const bool>> holdout) {
    return bin_train_columns_with_holdout({num, cat, f.y, std::span<const float>(f.w), std::nullopt, holdout},
                                          BinConfig{}, 77);
}

}  // namespace

TEST(CatTrainBinning, DesignLayoutAndThreadIndependence) {
    const Fixture f(30000);
    const auto num = f.numeric();
    const auto cat = f.categorical();
    Result<FittedBinnedData> one, eight;
    // The arena sizes cap the threads each fit may use; a result that depended on how work was
    // split or merged could differ between the two.
    tbb::task_arena(1).execute([&] { one = run(f, num, cat, f.holdout()); });
    tbb::task_arena(8).execute([&] { eight = run(f, num, cat, f.holdout()); });
    ASSERT_TRUE(one) << one.error().render();
    ASSERT_TRUE(eight);
    const BinnedMatrix& m = one->design;
    EXPECT_EQ(m.n_rows, f.n);
    // Numeric axes come first, then one axis per categorical channel in input order.
    const std::vector<AxisProvenance> prov = {{FeatureId{0}, AxisKind::numeric()},
                                              {FeatureId{1}, AxisKind::numeric()},
                                              {FeatureId{2}, AxisKind::categorical(TsEncodingId{0})},
                                              {FeatureId{2}, AxisKind::categorical(TsEncodingId{1})},
                                              {FeatureId{3}, AxisKind::categorical(TsEncodingId{0})}};
    EXPECT_EQ(m.provenance, prov);
    ASSERT_EQ(one->encoders.encoders.size(), 3u);
    // Two numeric axes precede the encoders, so encoder j owns axis 2 + j: the region count
    // channel, j = 1, has its grid at m.grids[3].
    for (std::size_t j = 0; j < 3; ++j) {
        EXPECT_EQ(one->encoders.encoders[j].raw, cat[j].raw);
        EXPECT_EQ(one->encoders.encoders[j].id, cat[j].encoding);
        EXPECT_EQ(*one->encoders.encoders[j].border_grid(), m.grids[2 + j]);
    }
    for (std::size_t a = 0; a < m.n_axes(); ++a) {
        ASSERT_EQ(m.data[a].size(), f.n);
        // ASSERT stops at the first bad bin; with five axes of 30000 rows, EXPECT could print up
        // to 150000 failures.
        for (std::uint8_t b : m.data[a]) ASSERT_LT(b, m.grids[a].n_bins);
    }
    EXPECT_EQ(m.data, eight->design.data);
    EXPECT_EQ(m.grids, eight->design.grids);
    EXPECT_EQ(one->encoders, eight->encoders);

    // The mask reaches the encoders, never the numeric grids.
    auto unmasked = run(f, num, cat, std::nullopt);
    ASSERT_TRUE(unmasked);
    EXPECT_EQ(unmasked->design.grids[0], m.grids[0]);
    EXPECT_EQ(unmasked->design.grids[1], m.grids[1]);
    EXPECT_EQ(unmasked->design.data[0], m.data[0]);
    // With the mask, 6000 of the 30000 rows stay out of encoder training. Equal stores here would
    // mean that the mask had no effect.
    EXPECT_NE(unmasked->encoders, one->encoders);
}

TEST(CatTrainBinning, ChecksInOrder) {
    const Fixture f(10);
    const auto num = f.numeric();
    const auto cat = f.categorical();
    const std::vector<float> short_col(9, 1.0f);
    const std::vector<std::string> short_labels(9, "a");
    // The case table holds spans over this array, so its entries must stay true until the loop
    // below has run.
    const std::unique_ptr<bool[]> all_true(new bool[10]);
    for (int i = 0; i < 10; ++i) all_true[i] = true;

    struct Case {
        const char* name;
        std::vector<NumericColumn> num;
        std::vector<CategoricalColumn> cat;
        std::optional<std::span<const bool>> holdout;
        std::optional<std::span<const float>> weights, exposures;
        ErrorKind kind;
        const char* message;
    };
    // The two added channels share both ids but carry different labels, so the clash has to be
    // found from the ids and not from the data.
    auto cat_dup = cat;
    cat_dup.push_back({f.brand, cat[0].config, FeatureId{4}, TsEncodingId{0}});
    cat_dup.push_back({f.region, cat[0].config, FeatureId{4}, TsEncodingId{0}});
    // Index 1 is the count channel of region, which is why the expected message names
    // FeatureId(2).
    auto cat_short = cat;
    cat_short[1].labels = short_labels;
    auto num_short = num;
    num_short[1].values = short_col;
    const std::span<const float> w(f.w);
    // Two cases pin the order of checks. The first mask is too short and also all true, yet the
    // length error must win; "numeric before categorical" has a short column of both sorts and
    // must report the numeric one.
    const Case cases[] = {
        {"mask length", num, cat, std::span<const bool>(all_true.get(), 9), w, std::nullopt, ErrorKind::ShapeMismatch,
         "holdout mask len 9 != n_rows 10"},
        {"all holdout", num, cat, std::span<const bool>(all_true.get(), 10), w, std::nullopt, ErrorKind::InvalidInput,
         "holdout mask leaves no train-proper rows"},
        {"weights", num, cat, std::nullopt, short_col, std::nullopt, ErrorKind::ShapeMismatch, "weight len 9 != n_rows 10"},
        {"exposures", num, cat, std::nullopt, w, short_col, ErrorKind::ShapeMismatch, "exposure len 9 != n_rows 10"},
        {"numeric before categorical", num_short, cat_short, std::nullopt, w, std::nullopt, ErrorKind::ShapeMismatch,
         "numeric raw FeatureId(1) len 9 != n_rows 10"},
        {"categorical length", num, cat_short, std::nullopt, w, std::nullopt, ErrorKind::ShapeMismatch,
         "categorical raw FeatureId(2) len 9 != n_rows 10"},
        {"duplicate channel", num, cat_dup, std::nullopt, w, std::nullopt, ErrorKind::InvalidConfig,
         "duplicate categorical encoder TsEncodingId(0) for raw FeatureId(4)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = bin_train_columns_with_holdout({c.num, c.cat, f.y, c.weights, c.exposures, c.holdout}, BinConfig{}, 1);
        ASSERT_FALSE(r);
        // Five of the seven cases share ShapeMismatch, so the kind alone would not show which
        // check fired.
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().text, c.message);
    }
    BinConfig bad;
    bad.max_bin = 1;
    auto r = bin_train_columns_with_holdout({num, cat, f.y, std::nullopt, std::nullopt, std::nullopt}, bad, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "max_bin must be >= 2, got 1");

    // A single train-proper row is enough for the mask check.
    all_true[3] = false;
    // Only row 3 trains now, so no brand has more than one training row. A minimum of 0 keeps the
    // group size rule from affecting this fit.
    TsConfig loose = cat[0].config;
    loose.min_data_per_group = 0.0f;
    const std::vector<CategoricalColumn> one_cat = {{f.brand, loose, FeatureId{3}, TsEncodingId{0}}};
    auto ok = bin_train_columns_with_holdout(
        {num, one_cat, f.y, std::nullopt, std::nullopt, std::span<const bool>(all_true.get(), 10)}, BinConfig{}, 1);
    EXPECT_TRUE(ok) << ok.error().render();
}

TEST(CatTrainBinning, TrainingCategoricalBinsListsSharedBinsOnly) {
    // "a" and "b" have equal counts, so the count channel gives them one bin.
    const std::vector<std::string> labels = {"a", "a", "b", "b", "c", "d", "d", "d"};
    // The label means are 1.5, 3.5, 5 and 7 for a, b, c and d, so the mean channel can give each
    // label its own bin. The counts are 2, 2, 1 and 3.
    const std::vector<float> y = {1, 2, 3, 4, 5, 6, 7, 8};
    TsConfig mean;
    mean.min_data_per_group = 0.0f;
    TsConfig count = mean;
    count.target = CatTarget::count();
    const std::vector<CategoricalColumn> cat = {
        {labels, count, FeatureId{0}, TsEncodingId{1}},  // single channel, shared bins: listed
        {labels, mean, FeatureId{1}, TsEncodingId{0}},   // single channel, distinct bins: skipped
        {labels, mean, FeatureId{2}, TsEncodingId{0}},   // two channels: never listed
        {labels, count, FeatureId{2}, TsEncodingId{1}},
    };
    // Without numeric columns the categorical axes start at 0, so channel i is also axis i of the
    // design.
    auto fit = bin_train_columns_with_holdout({{}, cat, y, std::nullopt, std::nullopt, std::nullopt}, BinConfig{}, 3);
    ASSERT_TRUE(fit) << fit.error().render();
    auto listed = training_categorical_bins(fit->design, fit->encoders);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].first, 0u);
    EXPECT_EQ((*listed)[0].second, fit->design.data[0]);

    // Drops the encoder of axis 0 from a copy while the design keeps that axis. The mismatch must
    // come back as an error naming both ids, not as a shorter list.
    CatEncoderStore missing = fit->encoders;
    missing.encoders.erase(missing.encoders.begin());
    auto r = training_categorical_bins(fit->design, missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InternalBug);
    EXPECT_EQ(r.error().text, "categorical encoder TsEncodingId(1) for raw feature FeatureId(0) not found");
}

}  // namespace binning_train_test

/*
 * Checks how a fit request is validated, routed and finished. The first tests cover the order of
 * input checks and that a fit without an ensemble equals the plain single-model fit, errors
 * included. The facade tests then go through the full path: bin numeric and categorical columns,
 * fit through Booster, and inspect the categorical bins and intercept of the returned model. The
 * last one rebuilds the fit's internal train and validation split from outside, so its fraction,
 * seed and strata have to stay in step with the request.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "boost_fit_fixture.hpp"
#include "core/binning/bin_train.hpp"
#include "core/data/exposure.hpp"
#include "core/engine/boost/holdout.hpp"
#include "core/engine/boost/loop.hpp"
#include "core/ensemble/dispatch.hpp"
#include "core/loss/objectives.hpp"
#include "core/ensemble/booster.hpp"

namespace ensemble_dispatch_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {


Config small_config() {
    Config c;
    c.n_trees = 8;
    c.learning_rate = 0.2f;
    return c;
}

EnsembleSpec outer_bag() {
    EnsembleSpec e;
    e.kind = EnsembleSpec::OuterBag{std::nullopt, 1.0f, 3};
    return e;
}

}  // namespace

// Two cases break several rules at once and so pin the order: an empty matrix is reported before a
// wrong holdout or target length, and a wrong holdout length before a wrong target length. The
// others break one rule or none, so a new check that has to rank against these needs a case of its
// own.
TEST(EnsembleDispatch, InputChecksInOrder) {
    const Portfolio p = make_portfolio(50, 1);
    const BinnedMatrix m = bin_portfolio(p);
    // Columns are cleared along with n_rows so that the matrix stays consistent and the row count
    // is the only thing wrong with it.
    BinnedMatrix empty = m;
    for (auto& col : empty.data) col.clear();
    empty.n_rows = 0;

    // The trailing parentheses zero the array, so no row is marked. Cases borrow shorter views of
    // it, 2 or 49 flags long, to get a wrong length.
    const std::unique_ptr<bool[]> mask(new bool[50]());
    const std::vector<std::uint32_t> groups(49, 0);
    std::vector<float> w(50, 1.0f);
    const std::vector<float> w_short(49, 1.0f);
    const std::vector<float> expo(51, 1.0f);
    auto weights_with = [&](float v) {
        std::vector<float> out(50, 1.0f);
        out[7] = v;
        return out;
    };
    const std::vector<float> w_nan = weights_with(NAN), w_inf = weights_with(INFINITY), w_neg = weights_with(-1.0f);
    // Negative zero compares equal to zero, so it passes as nonnegative; a test of the sign bit
    // would reject it. The other 49 weights of 1 keep the total mass positive.
    const std::vector<float> w_zero(50, 0.0f), w_negzero = weights_with(-0.0f);

    const std::string bad_weights = "invalid input: sample weights must be finite, nonnegative, and have positive total mass";
    struct Case {
        const char* name;
        const BinnedMatrix* matrix;
        std::size_t n_targets;
        // Lambdas without captures convert to this plain function pointer, so a case passes its
        // data through arg. The setter casts arg back unchecked: its real type must match the
        // cast, and what it points to must outlive the loop.
        void (*set)(FitRequest&, const void*);
        const void* arg;
        std::string expect;
    };
    auto set_weight = [](FitRequest& s, const void* a) { s.weight = std::span<const float>(*static_cast<const std::vector<float>*>(a)); };
    const bool* mask_short = mask.get();
    const Case cases[] = {
        {"ok", &m, 50, [](FitRequest&, const void*) {}, nullptr, "ok"},
        {"zero rows before any length", &empty, 3,
         [](FitRequest& s, const void* a) { s.es_holdout = std::span<const bool>(static_cast<const bool*>(a), 2); },
         mask_short, "invalid input: fit requires at least one row"},
        {"holdout before targets", &m, 3,
         [](FitRequest& s, const void* a) { s.es_holdout = std::span<const bool>(static_cast<const bool*>(a), 49); },
         mask_short, "shape mismatch: fixed_holdout len 49 != n_rows 50"},
        {"bag groups", &m, 50,
         [](FitRequest& s, const void* a) {
             s.bag_groups = std::span<const std::uint32_t>(*static_cast<const std::vector<std::uint32_t>*>(a));
         },
         &groups, "shape mismatch: bag_groups len 49 != n_rows 50"},
        {"targets", &m, 49, [](FitRequest&, const void*) {}, nullptr, "shape mismatch: y len 49 != n_rows 50"},
        {"weight length", &m, 50, set_weight, &w_short, "shape mismatch: weight len 49 != n_rows 50"},
        {"weight NaN", &m, 50, set_weight, &w_nan, bad_weights},
        {"weight inf", &m, 50, set_weight, &w_inf, bad_weights},
        {"weight negative", &m, 50, set_weight, &w_neg, bad_weights},
        {"weights all zero", &m, 50, set_weight, &w_zero, bad_weights},
        {"negative zero weight", &m, 50, set_weight, &w_negzero, "ok"},
        {"exposure", &m, 50,
         [](FitRequest& s, const void* a) { s.exposure = std::span<const float>(*static_cast<const std::vector<float>*>(a)); },
         &expo, "shape mismatch: exposure len 51 != n_rows 50"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh request for each case, so that a field set by one case cannot hide or cause an
        // error in the next.
        FitRequest s;
        k.set(s, k.arg);
        EXPECT_EQ(err(validate_ensemble_fit_inputs(small_config(), *k.matrix, k.n_targets, s)), k.expect);
    }
    Config bad = small_config();
    bad.learning_rate = -1.0f;
    // Configuration errors pass through unchanged, hence the comparison with validate() itself
    // rather than with a fixed text.
    EXPECT_EQ(validate_ensemble_fit_inputs(bad, m, 50, FitRequest{}).error(), bad.validate().error());
}

TEST(EnsembleDispatch, OffIsTheSingleModelFit) {
    const Poisson poisson;
    const Portfolio p = make_portfolio(3000, 2);
    const BinnedMatrix m = bin_portfolio(p);
    FitRequest s;
    s.objective = &poisson;
    s.exposure = std::span<const float>(p.exposure);
    Config c = small_config();
    // A validation fraction is set so that the equality below also covers the early-stopping
    // split, not just tree growth on the full data.
    c.validation_fraction = 0.2f;
    const auto via_fit = fit(c, m, p.y, s, CatEncoderStore{});
    const auto direct = fit_single(c, m, p.y, s, CatEncoderStore{});
    ASSERT_TRUE(via_fit && direct) << err(via_fit);
    EXPECT_TRUE(*via_fit == *direct);
    EXPECT_EQ(via_fit->fit_reports->size(), 1u);

    // `fit` runs no checks of its own: bad weights give the single fit's error.
    const std::vector<float> zero(p.y.size(), 0.0f);
    s.weight = std::span<const float>(zero);
    EXPECT_EQ(err(fit(c, m, p.y, s, CatEncoderStore{})), err(fit_single(c, m, p.y, s, CatEncoderStore{})));
}

TEST(EnsembleDispatch, MulticlassInputChecksComeFirst) {
    const Portfolio p = make_portfolio(100, 3);
    const BinnedMatrix m = bin_portfolio(p);
    const std::vector<std::string> labels = {"a", "b", "c"};
    Config mc = small_config();
    mc.booster.ensemble = outer_bag();
    const std::vector<float> short_y(5, 0.0f);
    // The request combines an ensemble kind with 5 targets for 100 rows. The length error has to
    // win, so shapes are checked before any bag is fitted.
    EXPECT_EQ(err(fit_multiclass(mc, m, short_y, 3, labels, FitRequest{}, CatEncoderStore{})),
              "shape mismatch: y len 5 != n_rows 100");
}

TEST(TrainingFacade, ValidatesAndAttachesCategoricalBins) {
    const Poisson poisson;
    const Portfolio p = make_portfolio(4000, 4);
    Booster b{small_config()};
    FitRequest s;
    s.objective = &poisson;
    s.exposure = std::span<const float>(p.exposure);

    {  // numeric-only design: present and empty
        const BinnedMatrix m = bin_portfolio(p);
        const auto model = b.fit_train(m, p.y, s, CatEncoderStore{});
        ASSERT_TRUE(model) << err(model);
        // The optional is set but holds nothing: a design without categorical axes is recorded as
        // having no bins, which differs from bins that were never recorded.
        ASSERT_TRUE(model->train_cat_bins.has_value());
        EXPECT_TRUE(model->train_cat_bins->empty());
        ASSERT_TRUE(model->fit_reports.has_value());
    }

    // A categorical factor with many levels, several of them per bin.
    std::vector<std::string> district(p.y.size());
    for (std::size_t i = 0; i < district.size(); ++i) {
        district[i] = "d";
        // With 4000 rows, 4000 = 13 * 300 + 100, so levels d0 to d99 get 14 rows and the rest 13.
        district[i] += std::to_string(i % 300);
    }
    const std::vector<NumericColumn> num = {{p.cols[0], FeatureId{0}}, {p.cols[2], FeatureId{1}}};
    TsConfig ts;
    ts.min_data_per_group = 0.0f;  // no rare pooling: 300 levels share 254 bins
    const std::vector<CategoricalColumn> cat = {{district, ts, FeatureId{2}, TsEncodingId{0}}};
    auto fitted = bin_train_columns_with_holdout(
        {num, cat, p.y, std::nullopt, std::span<const float>(p.exposure), std::nullopt}, BinConfig{}, 9);
    ASSERT_TRUE(fitted) << err(fitted);
    const auto expected_bins = training_categorical_bins(fitted->design, fitted->encoders);
    ASSERT_TRUE(expected_bins);
    // Guards the comparison further down, which would also hold between two empty results.
    EXPECT_FALSE(expected_bins->empty());
    const auto model = b.fit_train(fitted->design, p.y, s, fitted->encoders);
    ASSERT_TRUE(model) << err(model);
    EXPECT_EQ(model->schema.cat_encoders, fitted->encoders);
    ASSERT_TRUE(model->train_cat_bins.has_value());
    EXPECT_EQ(*model->train_cat_bins, *expected_bins);

    // Encoders that do not match the design: the fitted model fails
    // validation, and that error is what the facade reports.
    const auto bad = b.fit_train(fitted->design, p.y, s, CatEncoderStore{});
    ASSERT_FALSE(bad);
    // The expected error is derived, not written out: copy the good model, empty its encoders,
    // drop its recorded bins and let validate() report.
    Model probe = *model;
    probe.schema.cat_encoders = CatEncoderStore{};
    probe.train_cat_bins.reset();
    EXPECT_EQ(bad.error(), probe.validate().error());
}

// With categorical axes the facade re-anchors the intercept on the serving
// bins, on the model's own link; under a carved validation fraction that
// balance answers to the rows the trees were fit on, not to the
// early-stopping rows.
TEST(TrainingFacade, ServedBalanceSkipsCarvedValidationRows) {
    const SquaredError squared_error;
    const Logistic logistic;
    const Poisson poisson;
    struct Case {
        const char* name;
        const Loss* loss;
        bool exposure;  // counts over exposure; otherwise unit exposure
    };
    const Case cases[] = {{"identity", &squared_error, false}, {"logit", &logistic, false}, {"log", &poisson, true}};
    const Portfolio p = make_portfolio(4000, 4);
    std::vector<std::string> district(p.y.size());
    // More levels than bins, as in the test above, so several districts share a bin.
    for (std::size_t i = 0; i < district.size(); ++i) district[i] = "d" + std::to_string(i % 300);
    const std::vector<NumericColumn> num = {{p.cols[0], FeatureId{0}}, {p.cols[2], FeatureId{1}}};
    TsConfig ts;
    ts.min_data_per_group = 0.0f;
    const std::vector<CategoricalColumn> cat = {{district, ts, FeatureId{2}, TsEncodingId{0}}};
    Config c = small_config();
    c.validation_fraction = 0.3f;

    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<float> y = p.y;
        // The logistic loss needs 0/1 labels, so counts are cut to "any event": 0 stays 0, while 1
        // and 3 both become 1.
        if (k.loss == &logistic)
            for (float& v : y) v = v > 0.0f ? 1.0f : 0.0f;
        std::optional<std::span<const float>> exposure;
        if (k.exposure) exposure = std::span<const float>(p.exposure);
        auto fitted = bin_train_columns_with_holdout({num, cat, y, std::nullopt, exposure, std::nullopt}, BinConfig{}, 9);
        ASSERT_TRUE(fitted) << err(fitted);
        // Without serving bins there would be nothing to re-anchor on, and the checks below would
        // say nothing about it.
        ASSERT_FALSE(fitted->serve_cat_bins.empty());

        FitRequest s;
        s.objective = k.loss;
        s.exposure = exposure;
        // The seed and the 0.3 fraction come back as literals in the partition_fit_rows call
        // below; change them together, or the rebuilt split will no longer be the one the fit
        // used.
        s.seed = 21;
        s.serve_cat_bins = fitted->serve_cat_bins;
        const auto model = Booster{c}.fit_train(fitted->design, y, s, fitted->encoders);
        ASSERT_TRUE(model) << err(model);
        ASSERT_EQ(model->link, k.loss->link());

        // Start from the training design and overwrite just the categorical axes with their
        // serving bins; numeric columns are the same in both. Predicting on the design itself
        // would measure the balance on the wrong bins.
        BinnedMatrix served = fitted->design;
        for (const auto& [axis, bins] : fitted->serve_cat_bins) served.data[axis] = bins;
        std::optional<std::span<const float>> offset_view;
        // Declared outside the block because offset_view points into it and is still used by the
        // prediction after the block ends.
        std::vector<float> offset;
        if (exposure) {
            auto off = compute_offset(*exposure, served.n_rows);
            ASSERT_TRUE(off);
            offset = std::move(*off);
            offset_view = std::span<const float>(offset);
        }
        const auto mu = model->predict_binned(served, offset_view);
        ASSERT_TRUE(mu) << err(mu);
        const std::vector<float> ones(y.size(), 1.0f);
        // Strata depend on the loss and the targets and may be absent. They are rebuilt the way
        // the fit derives them, since a split drawn with other strata would pick other rows.
        const auto strata = es_strata_for_loss(k.loss->objective_tag().loss, y);
        std::optional<std::span<const std::uint32_t>> strata_view;
        if (strata) strata_view = std::span<const std::uint32_t>(*strata);
        // The request carries no weights, so unit weights stand in for them here.
        const auto part =
            partition_fit_rows(static_cast<std::uint32_t>(y.size()), std::nullopt, 0.3f, 21, strata_view, ones);
        ASSERT_TRUE(part && part->valid);
        // A ratio of totals, not a mean of row ratios, so rows with a target of 0 cause no
        // division by zero. A value of 1 means predictions and targets add up to the same sum over
        // those rows.
        auto ratio = [&](auto rows) {
            double served_total = 0.0, observed = 0.0;
            for (const auto r : rows) {
                served_total += (*mu)[r];
                observed += y[r];
            }
            return served_total / observed;
        };
        EXPECT_NEAR(ratio(part->train), 1.0, 1e-5);
        // The held-out rows must be visibly off balance, which gives the check above its force.
        // Had the intercept been balanced over all rows, an excess on one side would be offset by
        // a shortfall on the other, and the training ratio would miss 1 as well.
        EXPECT_GT(std::abs(ratio(*part->valid) - 1.0), 1e-3);
    }
}

}  // namespace ensemble_dispatch_test

/*
 * Fits Poisson models on one synthetic portfolio with the outer-bag ensemble and checks what the
 * merged model records about its bags. A shared fixture supplies data, binned matrix and request,
 * and a test varies the configuration or the request before fitting. The first tests look at the
 * draws: membership, intercepts, holdout rows and groups. The later ones turn to the out-of-bag
 * correction: which axis sets get a table, which rows are guards, and what is applied to hand-made
 * bags. Seeds are fixed, so fits that must agree are mostly compared exactly.
 */
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <memory>
#include <vector>

#include "boost_fit_fixture.hpp"
#include "core/engine/boost/loop.hpp"
#include "core/ensemble/dispatch.hpp"
#include "core/ensemble/oob_correction.hpp"
#include "core/ensemble/outer_bag.hpp"
#include "core/loss/objectives.hpp"
#include "model_fixture.hpp"

namespace ensemble_outer_bag_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Members initialise in declaration order, so p must stay above m, which is binned from it. A
// request from fit_request points at poisson and spans p.exposure, so the fixture has to outlive
// it and stay in place.
struct Fixture {
    Poisson poisson;
    Portfolio p = make_portfolio(3000, 4);
    BinnedMatrix m = bin_portfolio(p);
    FitRequest fit_request() const {
        FitRequest s;
        s.objective = &poisson;
        s.exposure = std::span<const float>(p.exposure);
        s.seed = 5;
        return s;
    }
};

Config bag_config(std::uint16_t n_bags, float subsample = 1.0f, std::optional<CellRefit> refit = std::nullopt) {
    Config c;
    c.n_trees = 10;
    c.learning_rate = 0.2f;
    c.validation_fraction = 0.2f;
    c.booster.ensemble.kind = EnsembleSpec::OuterBag{refit, subsample, n_bags};
    return c;
}

}  // namespace

TEST(OuterBag, BagsAreSoupedAndRecorded) {
    const Fixture f;
    const auto model = fit(bag_config(4), f.m, f.p.y, f.fit_request(), CatEncoderStore{});
    ASSERT_TRUE(model) << err(model);
    ASSERT_TRUE(model->bag_membership && model->bag_partition && model->fit_reports);
    EXPECT_EQ(model->bag_membership->size(), 4u);
    EXPECT_EQ(model->fit_reports->size(), 4u);
    EXPECT_FALSE(model->correction);
    for (const std::vector<bool>& in_bag : *model->bag_membership) {
        EXPECT_EQ(in_bag.size(), f.p.y.size());
        // With n draws from n rows a row is missed with probability near 1/e, so about 0.632 *
        // 3000 = 1896 rows are expected, which leaves some 400 of slack on either side.
        const auto seen = std::count(in_bag.begin(), in_bag.end(), true);
        EXPECT_GT(seen, 1500);  // a bootstrap sees about 63 % of the rows
        EXPECT_LT(seen, 2300);
    }
    for (const WeightedTree& wt : model->trees) EXPECT_NE(wt.alpha, 1.0f);  // scaled by 1/4
    // The merged intercept is the equal-weight mean of the four bag intercepts; the tolerance
    // covers float rounding in this sum.
    float mean_f0 = 0.0f;
    for (const float f0 : *model->bag_f0) mean_f0 += 0.25f * f0;
    EXPECT_NEAR(model->f0, mean_f0, 1e-6f);
}

TEST(OuterBag, BagDrawsDoNotDependOnTheBagCount) {
    const Fixture f;
    for (const float subsample : {1.0f, 0.5f}) {
        const Model three = *fit(bag_config(3, subsample), f.m, f.p.y, f.fit_request(), CatEncoderStore{});
        const Model five = *fit(bag_config(5, subsample), f.m, f.p.y, f.fit_request(), CatEncoderStore{});
        // Bags 0 to 2 must come out the same whether three or five are asked for, so a bag may
        // depend on the seed and its own index but not on n_bags.
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_EQ((*three.bag_membership)[k], (*five.bag_membership)[k]);
            EXPECT_EQ((*three.bag_f0)[k], (*five.bag_f0)[k]);
        }
    }
    // Any subsample of 1 or more is the same bootstrap.
    const Model one = *fit(bag_config(2, 1.0f), f.m, f.p.y, f.fit_request(), CatEncoderStore{});
    // A subsample of 3 does not draw 9000 rows; the bags equal those at 1, and so does the whole
    // model.
    const Model three = *fit(bag_config(2, 3.0f), f.m, f.p.y, f.fit_request(), CatEncoderStore{});
    EXPECT_TRUE(one == three);
    // Subagging draws m rows without replacement; a tiny fraction gives one row.
    const Model half = *fit(bag_config(2, 0.5f), f.m, f.p.y, f.fit_request(), CatEncoderStore{});
    // 0.5 * 3000 = 1500, and the count is exact because no row can be drawn twice.
    for (const std::vector<bool>& in_bag : *half.bag_membership)
        EXPECT_EQ(std::count(in_bag.begin(), in_bag.end(), true), 1500);
}

TEST(OuterBag, OneBagIsTheSingleFit) {
    const Fixture f;
    Config c = bag_config(1);
    const Model bagged = *fit(c, f.m, f.p.y, f.fit_request(), CatEncoderStore{});
    // Resetting the ensemble spec keeps the other settings, so the two fits differ only in asking
    // for one bag or for no bagging.
    c.booster.ensemble = EnsembleSpec{};
    EXPECT_TRUE(bagged == *fit_single(c, f.m, f.p.y, f.fit_request(), CatEncoderStore{}));
    EXPECT_FALSE(bagged.bag_membership);
}

TEST(OuterBag, ExplicitHoldoutIsInEveryBag) {
    const Fixture f;
    // A vector<bool> packs its bits and cannot back a span of bool, hence the plain array.
    // make_unique clears it, so only rows 0, 7, 14 and so on are held out.
    std::unique_ptr<bool[]> held = std::make_unique<bool[]>(f.p.y.size());
    for (std::size_t i = 0; i < f.p.y.size(); i += 7) held[i] = true;
    FitRequest s = f.fit_request();
    s.es_holdout = std::span<const bool>(held.get(), f.p.y.size());
    // Bootstrap at 1 and draws without replacement at 0.6 must both force the holdout in; chance
    // alone would miss some of it.
    for (const float subsample : {1.0f, 0.6f}) {
        const auto model = fit(bag_config(3, subsample), f.m, f.p.y, s, CatEncoderStore{});
        ASSERT_TRUE(model) << err(model);
        for (const std::vector<bool>& in_bag : *model->bag_membership)
            for (std::size_t i = 0; i < f.p.y.size(); i += 7) EXPECT_TRUE(in_bag[i]);
    }
}

TEST(OuterBag, GroupsNeedASubsampleBelowOne) {
    const Fixture f;
    std::vector<std::uint32_t> groups(f.p.y.size());
    // Rows 0 to 2 form group 0, rows 3 to 5 group 1, and so on: 1000 full groups, which lets the
    // check below step by three.
    for (std::size_t i = 0; i < groups.size(); ++i) groups[i] = static_cast<std::uint32_t>(i / 3);
    FitRequest s = f.fit_request();
    s.bag_groups = std::span<const std::uint32_t>(groups);
    // Whole-group subagging at 1 would put every group in every bag: nothing
    // out of bag and a correction of zeros.
    EXPECT_EQ(err(fit(bag_config(3, 1.0f, CellRefit{100.0, 2.0}), f.m, f.p.y, s, CatEncoderStore{})),
              "invalid config: OuterBag with bag_groups draws whole groups without replacement, so bag_subsample 1 "
              "puts every group in every bag; set bag_subsample below 1");
    const auto model = fit(bag_config(3, 0.7f, CellRefit{100.0, 2.0}), f.m, f.p.y, s, CatEncoderStore{});
    ASSERT_TRUE(model) << err(model);
    for (const std::vector<bool>& in_bag : *model->bag_membership)
        for (std::size_t i = 0; i + 2 < groups.size(); i += 3) {
            EXPECT_EQ(in_bag[i], in_bag[i + 1]);
            EXPECT_EQ(in_bag[i], in_bag[i + 2]);
        }
}

TEST(OuterBag, FailingBagFailsTheFit) {
    const Fixture f;
    Config c = bag_config(3);
    // Returning true asks for a stop, so bag 1 ends early while the other two train on.
    c.observer = std::make_shared<RoundObserver>([](const RoundEvent& e) { return e.bag == 1; });
    EXPECT_TRUE(fit(c, f.m, f.p.y, f.fit_request(), CatEncoderStore{}));  // stopping a bag is no failure
    FitRequest s = f.fit_request();
    // Every row has zero exposure, so no choice of rows can rescue a bag, and the error must come
    // back as the result of the whole fit.
    const std::vector<float> bad_exposure(f.p.y.size(), 0.0f);
    s.exposure = std::span<const float>(bad_exposure);
    EXPECT_FALSE(fit(c, f.m, f.p.y, s, CatEncoderStore{}));
}

TEST(OuterBag, CellCorrectedBagsAtOneAndEightThreads) {
    const Fixture f;
    const Config c = bag_config(4, 1.0f, CellRefit{50.0, 2.0});
    // The arena caps the threads TBB uses for work started inside execute, so the configuration
    // stays identical between runs.
    auto run = [&](int threads) {
        tbb::task_arena arena(threads);
        return arena.execute([&] { return fit(c, f.m, f.p.y, f.fit_request(), CatEncoderStore{}); });
    };
    const auto one = run(1);
    ASSERT_TRUE(one) << err(one);
    // Equality is exact, so a floating-point sum whose order followed the scheduling would fail
    // here.
    EXPECT_TRUE(*one == *run(8));
    EXPECT_EQ(*one->bag_membership, *run(8)->bag_membership);
    ASSERT_TRUE(one->correction);
    EXPECT_EQ(one->correction->tables.size(), correctable_supports(*one).size());
}

TEST(OobCorrection, CorrectableSupports) {
    Model m = make_model();
    // Axes 5 and 6 are the two channels of one categorical feature.
    m.trees.clear();
    // Both axes belong to the same categorical feature, so neither they nor their pair may get a
    // correction table.
    m.trees.emplace_back(1.0f, make_tree({{5, 1, false}, {6, 1, false}}));
    EXPECT_TRUE(correctable_supports(m).empty());
    m.trees.clear();
    m.trees.emplace_back(1.0f, make_tree({{4, 1, false}, {2, 1, false}, {4, 2, false}}));
    // Axis 4 is split twice but counts once. Single axes come first, then pairs, each in ascending
    // order.
    EXPECT_EQ(correctable_supports(m), (std::vector<std::vector<std::uint32_t>>{{2}, {4}, {2, 4}}));
    m.trees.emplace_back(1.0f, make_tree({{0, 1, false}, {5, 1, false}}));
    m.trees.emplace_back(1.0f, make_tree({{3, 1, false}, {1, 1, false}, {2, 1, false}}));
    // The split on axis 5 adds neither {5} nor {0, 5}, while axis 0 still counts. The three-axis
    // tree gives its three pairs but no triple.
    EXPECT_EQ(correctable_supports(m), (std::vector<std::vector<std::uint32_t>>{
                                           {0}, {1}, {2}, {3}, {4}, {1, 2}, {1, 3}, {2, 3}, {2, 4}}));
}

TEST(OobCorrection, GuardRowsByKey) {
    std::size_t guard = 0;
    for (std::uint64_t k = 0; k < 100000; ++k) guard += is_guard_key(k);
    // 38 / 256 is about 0.148, or 14844 of the 100000 keys; the tolerance allows 500 either way.
    EXPECT_NEAR(static_cast<double>(guard) / 100000.0, 38.0 / 256.0, 0.005);
    EXPECT_TRUE(is_guard_key(0));
}

TEST(OobCorrection, GuardRowsWithoutWeightKeepTheWholeCorrection) {
    const Fixture f;
    Config c = bag_config(2);
    const Model merged = *fit(c, f.m, f.p.y, f.fit_request(), CatEncoderStore{});
    // Two hand-made bags: each leaves out half of the rows.
    std::vector<BagOob> oob(2);
    std::vector<float> w(f.p.y.size(), 1.0f);
    for (std::size_t k = 0; k < 2; ++k) {
        oob[k].in_bag.resize(f.p.y.size());
        oob[k].raw.assign(f.p.y.size(), 0.0f);
        for (std::size_t i = 0; i < f.p.y.size(); ++i) {
            // Bag 0 holds the even rows and bag 1 the odd ones, so each row is out of bag exactly
            // once.
            oob[k].in_bag[i] = (i % 2) == k;
            // The out-of-bag score is the bare intercept, which leaves the whole signal in the
            // residual for the refit to pick up.
            if (!oob[k].in_bag[i]) oob[k].raw[i] = merged.f0;
            if (is_guard_key(i)) w[i] = 0.0f;
        }
    }
    FitRequest s = f.fit_request();
    s.weight = std::span<const float>(w);
    Model corrected = merged;
    // The correction is written into the model passed in, so a copy is used.
    ASSERT_TRUE(apply_oob_correction(corrected, oob, f.m, f.p.y, s, CellRefit{10.0, 2.0}));
    ASSERT_TRUE(corrected.correction);
    // No shrinkage: the bank is the refit as fitted.
    EXPECT_FALSE(corrected.correction->tables.empty());
    bool nonzero = false;
    for (const CorrectionTable& t : corrected.correction->tables)
        for (const double v : t.values) nonzero = nonzero || v != 0.0;
    EXPECT_TRUE(nonzero);
}

}  // namespace ensemble_outer_bag_test

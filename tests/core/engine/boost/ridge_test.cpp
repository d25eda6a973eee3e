/*
 * Checks a dense Cholesky solver and the corrective refit of tree leaves that is built for such
 * systems, first on hand-made input and then inside a whole fit. The fixture holds one synthetic
 * portfolio and hands out refit contexts, fitted models, raw scores and deviances that refer to
 * the same rows. A refit takes trees and their raw scores together and rewrites both, so the
 * scores have to be computed from those same trees beforehand. Results are judged by comparing
 * deviance, leaves and splits before and after.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <span>
#include <vector>

#include <tbb/task_arena.h>

#include "boost_fit_fixture.hpp"
#include "core/engine/boost/loop.hpp"
#include "core/engine/boost/ridge.hpp"
#include "core/engine/boost/update.hpp"
#include "core/engine/leaf.hpp"
#include "core/loss/objectives.hpp"
#include "core/util/cancel.hpp"

// AddressSanitizer aborts on an allocation beyond its limit instead of
// failing it; GCC says it is on by __SANITIZE_ADDRESS__, clang by __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define RIDGE_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RIDGE_TEST_UNDER_ASAN 1
#endif
#endif

namespace engine_boost_ridge_test {

using namespace quorvel;
using namespace quorvel::testing;

TEST(BoostRidge, CholeskySolve) {
    DenseMatrix a = *DenseMatrix::zeros(3, "m");
    // Symmetric and stored row by row. Multiplying by x_true gives the right-hand side {0, -7.5,
    // -0.5}, so the solver has a known answer to recover.
    const double v[9] = {4, 2, 0, 2, 5, 1, 0, 1, 3};
    for (std::size_t i = 0; i < 9; ++i) a.data[i] = v[i];
    const std::vector<double> x_true = {1, -2, 0.5};
    std::vector<double> rhs(3, 0.0);
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) rhs[i] += v[3 * i + j] * x_true[j];
    const auto x = cholesky_solve(a, rhs);
    // Two layers are unwrapped: the outer result reports errors, the inner optional says whether
    // the matrix could be factorised.
    ASSERT_TRUE(x && *x);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR((**x)[i], x_true[i], 1e-12);

    // The last squared pivot is the corner entry minus 0.25: 3 gives 2.75, while -1 gives -1.25,
    // which has no real root.
    a.data[8] = -1.0;  // not positive definite
    const auto none = cholesky_solve(a, rhs);
    // An indefinite matrix is an ordinary outcome with an empty optional, not an error, so a
    // caller can tell it from a cancelled solve.
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    // A factorisation of thousands of columns runs for seconds: it stops
    // when the call is asked to.
    CancelFlag stop{true};
    {
        // The flag is already raised when the scope installs it. The block ends the scope before
        // the checks below, which expect other errors.
        const CancelScope scope(&stop);
        const auto stopped = cholesky_solve(a, rhs);
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().kind, ErrorKind::Interrupted);
    }

    // Row 3 is one past the end of a 3 by 3 matrix.
    EXPECT_EQ(err(a.get(3, 0)), "internal bug: matrix coordinate out of range");
    // 2^33 squared is 2^66 entries, which does not fit a 64-bit size, so the shape is rejected
    // before any memory is requested.
    EXPECT_EQ(err(DenseMatrix::zeros(std::size_t{1} << 33, "refit normal matrix")),
              "internal bug: refit normal matrix shape overflow");
#if !defined(RIDGE_TEST_UNDER_ASAN)
    // 2^48 entries: beyond any address space, refused instead of aborting.
    EXPECT_EQ(err(DenseMatrix::zeros(std::size_t{1} << 24, "refit normal matrix")),
              "internal bug: refit normal matrix allocation failed");
#endif
}

namespace {

// Members are initialised in declaration order: the matrix and the offsets are derived from the
// portfolio, so p has to stay declared before m and off.
struct RefitFixture {
    Poisson poisson;
    Portfolio p = make_portfolio(9000, 31);
    BinnedMatrix m = bin_portfolio(p);
    std::vector<float> off = *compute_offset(p.exposure, p.y.size());
    std::vector<float> w = std::vector<float>(p.y.size(), 1.0f);
    std::vector<std::uint32_t> rows;

    RefitFixture() {
        for (std::uint32_t i = 0; i < p.y.size(); ++i) rows.push_back(i);
    }
    // The context borrows from the fixture: loss and matrix are pointers and the offset is a span,
    // so the fixture must outlive it. A mono span likewise needs storage kept by the caller. f0
    // must be the one the raw scores were built with.
    RefitContext ctx(float f0, std::optional<std::span<const std::uint8_t>> mono = std::nullopt) const {
        RefitContext c;
        c.data.loss = &poisson;
        c.data.matrix = &m;
        c.data.y = p.y;
        c.data.weight = w;
        c.train_rows = rows;
        c.offset = std::span<const float>(off);
        c.data.monotone = mono;
        c.f0 = f0;
        return c;
    }
    Model fit(std::uint32_t n_trees) const {
        Config c;
        c.n_trees = n_trees;
        c.learning_rate = 0.3f;
        FitRequest s;
        s.objective = &poisson;
        s.exposure = std::span<const float>(p.exposure);
        return *fit_single(c, m, p.y, s, CatEncoderStore{});
    }
    // Passing no drop mask scores the full ensemble, with the same offsets that ctx gives to the
    // refit.
    std::vector<float> raw(const Model& model) const {
        return *raw_from_tree_alphas_kept(std::span<const float>(off), m, model.trees, model.f0, std::nullopt);
    }
    double deviance(std::span<const float> raw) const { return *deviance_for_rows(poisson, p.y, raw, w, rows); }
};

}  // namespace

TEST(BoostRidge, RefitNeverRaisesTheDevianceBeyondItsTolerance) {
    const RefitFixture f;
    for (const float l2 : {0.0f, 1.0f, 100.0f}) {
        SCOPED_TRACE(l2);
        Model model = f.fit(12);
        // Taken before the refit, which needs scores that match the current leaves.
        std::vector<float> raw = f.raw(model);
        const double before = f.deviance(raw);
        const RidgeRefit settings{RefitSchedule::AtEnd, 0, l2, 5};
        const Status s = fully_corrective_refit(settings, f.ctx(model.f0), model.trees, raw);
        ASSERT_TRUE(s) << err(s);
        const double after = f.deviance(raw);
        // The slack is relative plus absolute: a deviance of 1 may rise by 2 * 1e-10 * 5 = 1e-9.
        // Its factor 5 equals the last value in the settings.
        EXPECT_LE(after, before + (before + 1.0) * 1e-10 * 5);
        // The rewritten scores follow the rewritten leaves.
        const std::vector<float> replay = f.raw(model);
        for (std::size_t i = 0; i < raw.size(); i += 97) EXPECT_NEAR(raw[i], replay[i], 1e-5f);
    }
    // Refit off: nothing changes.
    Model model = f.fit(5);
    const Model copy = model;
    std::vector<float> raw = f.raw(model);
    // Absent settings still return success, and the model must compare equal to its copy.
    ASSERT_TRUE(fully_corrective_refit(std::nullopt, f.ctx(model.f0), model.trees, raw));
    EXPECT_TRUE(model == copy);
}

TEST(BoostRidge, UnusedSlotsSolveToZeroAndMonotoneHolds) {
    const RefitFixture f;
    // Depth-2 trees with l2 = 0: their four unused slots make the system
    // singular until the first jitter, and they solve to 0.
    std::vector<WeightedTree> trees = {{1.0f, small_tree({0.1f, -0.1f, 0.05f, 0.2f})},
                                       {1.0f, small_tree({-0.05f, 0.02f, 0.0f, 0.1f})}};
    trees[1].tree.splits = {Split{1, 30, true}, Split{3, 12, false}};
    const float f0 = -2.0f;
    std::vector<float> raw = *raw_from_tree_alphas_kept(std::span<const float>(f.off), f.m, trees, f0, std::nullopt);
    // Only the first entry carries a constraint, so the other axes leave the leaves free.
    const std::vector<std::uint8_t> mono = {kMonoDecreasing, kMonoNone, kMonoNone, kMonoNone};
    const RidgeRefit settings{RefitSchedule::AtEnd, 0, 0.0f, 3};
    const Status s = fully_corrective_refit(settings, f.ctx(f0, std::span<const std::uint8_t>(mono)), trees, raw);
    ASSERT_TRUE(s) << err(s);
    for (const auto& [alpha, t] : trees) {
        // Depth 2 reaches 2^2 = 4 leaves, so slots 4 to 7 receive no rows.
        for (std::size_t l = 4; l < 8; ++l) EXPECT_EQ(t.leaves[l], 0.0f);
        std::vector<float> projected = t.leaves;
        // Projecting leaves that already satisfy the constraint changes nothing, so exact equality
        // shows that the refit returned monotone leaves.
        ASSERT_TRUE(clamp_monotone(projected, t.splits, t.depth, std::span<const std::uint8_t>(mono)));
        EXPECT_EQ(projected, t.leaves);
    }
    // Rules out a refit that reports success but leaves the first tree as it was.
    EXPECT_NE(trees[0].tree.leaves, small_tree({0.1f, -0.1f, 0.05f, 0.2f}).leaves);
}

TEST(BoostRidge, RefitInsideTheFit) {
    const RefitFixture f;
    Config c;
    c.n_trees = 15;
    c.learning_rate = 0.3f;
    FitRequest s;
    s.objective = &f.poisson;
    s.exposure = std::span<const float>(f.p.exposure);
    // Fitted before the refit is switched on in the same config, so that setting is the one
    // difference between the two models.
    const auto plain = fit_single(c, f.m, f.p.y, s, CatEncoderStore{});
    c.booster.refit = RidgeRefit{RefitSchedule::AtEnd, 0, 1.0f, 5};
    // Captures the config by reference and therefore sees the refit setting. The arena caps the
    // concurrency of the fit that runs inside it.
    auto run = [&](int threads) {
        tbb::task_arena arena(threads);
        Result<Model> out = err_internal("not run");
        arena.execute([&] { out = fit_single(c, f.m, f.p.y, s, CatEncoderStore{}); });
        return out;
    };
    const auto refit = run(1);
    const auto refit8 = run(8);
    ASSERT_TRUE(plain && refit && refit8) << err(refit);
    // Exact equality: one and eight threads must give the same model, not merely a close one.
    EXPECT_TRUE(*refit == *refit8);
    // The same trees (the refit runs after the last round), other leaves, no
    // higher training deviance.
    ASSERT_EQ(refit->trees.size(), plain->trees.size());
    for (std::size_t t = 0; t < plain->trees.size(); ++t)
        EXPECT_EQ(refit->trees[t].tree.splits, plain->trees[t].tree.splits);
    EXPECT_NE(refit->trees, plain->trees);
    const double d_plain = f.deviance(f.raw(*plain));
    // The relative slack of 1e-6 leaves room for rounding in the 32-bit scores.
    EXPECT_LE(f.deviance(f.raw(*refit)), d_plain * (1.0 + 1e-6));
}

}  // namespace engine_boost_ridge_test

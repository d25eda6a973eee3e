/*
 * Runs the logistic, Poisson, Gamma and Tweedie objectives on generated rows inside TBB arenas of
 * different widths and demands the same bits from each. The one-thread run is the reference, both
 * for wider runs and for the fused call that returns gradients and deviance together. Two Poisson
 * tests add to this: one rebuilds the deviance by hand to pin the order of summation, the other
 * checks that a bad row is named alike at each width.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <tbb/task_arena.h>

#include "core/loss/objectives.hpp"
#include "core/util/rng.hpp"

using namespace quorvel;

namespace {

struct Rows {
    std::vector<float> y, raw, w;
};

// Deterministic rows with targets valid for every objective under test
// (in (0, 1] for the logistic, > 0 for Gamma).
Rows make_rows(std::size_t n) {
    Rows r{std::vector<float>(n), std::vector<float>(n), std::vector<float>(n)};
    for (std::size_t i = 0; i < n; ++i) {
        // Depends on i alone, so row i holds the same values whatever n is. Separate bit fields of
        // z feed the target, score and weight.
        const std::uint64_t z = splitmix64_mix(0x5eedULL + i);
        r.y[i] = static_cast<float>((z & 0xffff) + 1) / 65536.0f;
        // Twenty bits over 65536 span 0 to just under 16, so scores lie in [-8, 8), inside the
        // clamp at 30. Weights below run from 0 to 3.984375, zero included.
        r.raw[i] = static_cast<float>(static_cast<double>((z >> 16) & 0xfffff) / 65536.0 - 8.0);
        r.w[i] = static_cast<float>((z >> 40) & 0xff) / 64.0f;
    }
    return r;
}

struct Outputs {
    GradHess gh, fused_gh;
    float dev = 0.0f, fused_dev = 0.0f;
};

Outputs run_in_arena(int threads, const Loss& l, const Rows& r) {
    Outputs o;
    tbb::task_arena arena(threads);
    arena.execute([&] {
        EXPECT_TRUE(l.grad_hess(r.y, r.raw, r.w, o.gh));
        auto d = l.deviance(r.y, r.raw, r.w);
        EXPECT_TRUE(d);
        // A failure becomes NaN instead of a read of a missing value. Two such NaNs could match
        // bit for bit, which is why the test also asks for a finite deviance.
        o.dev = d.value_or(NAN);
        auto fd = l.grad_hess_and_deviance(r.y, r.raw, r.w, o.fused_gh);
        EXPECT_TRUE(fd);
        o.fused_dev = fd.value_or(NAN);
    });
    return o;
}

// Stricter than ==, since 0.0 and -0.0 differ here. Sizes are compared first, so memcmp never
// reads past the shorter vector.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

// Every result is bit-identical for 1, 2 and 8 threads, at and around the
// chunk boundary and over many chunks; the fused kernel matches the separate
// ones.
TEST(RowKernelsThreads, ResultsDoNotDependOnThreadCount) {
    const Logistic lg;
    const Poisson po;
    const Gamma ga;
    const Tweedie tw = *Tweedie::try_new(1.5f);
    const Loss* losses[] = {&lg, &po, &ga, &tw};
    // 200003 rows make 24 full chunks of 8192 and a last one of 3395.
    for (std::size_t n : {std::size_t{8191}, std::size_t{8192}, std::size_t{8193}, std::size_t{200003}}) {
        const Rows r = make_rows(n);
        for (const Loss* l : losses) {
            SCOPED_TRACE(testing::Message() << loss_id_name(l->objective_tag().loss) << " n=" << n);
            const Outputs one = run_in_arena(1, *l, r);
            ASSERT_EQ(one.gh.g.size(), n);
            EXPECT_TRUE(std::isfinite(one.dev));
            EXPECT_TRUE(same_bits(one.gh.g, one.fused_gh.g));
            EXPECT_TRUE(same_bits(one.gh.h, one.fused_gh.h));
            EXPECT_TRUE(same_bits(one.dev, one.fused_dev));
            for (int t : {2, 8}) {
                const Outputs many = run_in_arena(t, *l, r);
                EXPECT_TRUE(same_bits(one.gh.g, many.gh.g)) << t;
                EXPECT_TRUE(same_bits(one.gh.h, many.gh.h)) << t;
                EXPECT_TRUE(same_bits(one.dev, many.dev)) << t;
                EXPECT_TRUE(same_bits(one.fused_dev, many.fused_dev)) << t;
            }
        }
    }
}

// Rows past the first chunk are folded in chunk order: the deviance of 8193
// rows is the f64 sum of chunk 0's and the one-row chunk 1's terms.
TEST(RowKernelsThreads, FoldAddsChunkPairsInOrder) {
    const Poisson po;
    const Rows r = make_rows(8193);
    auto dev_of = [&](std::size_t b, std::size_t e) {
        double term = 0.0;
        for (std::size_t i = b; i < e; ++i) {
            // The clamp and the exponential run in float and widen only afterwards; computing them
            // in double would change the low bits and break the exact comparison.
            const double mu = std::exp(std::min(30.0f, std::max(-30.0f, r.raw[i])));
            const double y = r.y[i];
            term += ((y > 0 ? y * std::log(y / mu) : 0.0) - (y - mu)) * (2.0 * r.w[i]);
        }
        return term;
    };
    // Both parts stay in double and are narrowed to float once, after the last addition. Nothing
    // divides by the weights, so the deviance is a sum.
    const double want = (0.0 + dev_of(0, 8192)) + dev_of(8192, 8193);
    EXPECT_EQ(*po.deviance(r.y, r.raw, r.w), static_cast<float>(want));
}

TEST(RowKernelsThreads, RowErrorsNameTheRowWhateverThePoolWidth) {
    const Poisson po;
    Rows r = make_rows(50000);
    // Row 20000 lies in the third chunk, so the reported index must count from the start of the
    // data, not of the chunk.
    r.y[20000] = std::numeric_limits<float>::quiet_NaN();
    for (int t : {1, 2, 8}) {
        tbb::task_arena arena(t);
        arena.execute([&] {
            GradHess gh;
            Status s = po.grad_hess(r.y, r.raw, r.w, gh);
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error().render(), "invalid input: poisson y[20000] must be finite, got NaN") << t;
            auto d = po.deviance(r.y, r.raw, r.w);
            ASSERT_FALSE(d);
            EXPECT_EQ(d.error().text, "poisson y[20000] must be finite, got NaN") << t;
        });
    }
}

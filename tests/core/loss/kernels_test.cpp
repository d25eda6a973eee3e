/*
 * Checks the row kernels of the logistic, Poisson, Gamma and Tweedie losses: gradients, deviance,
 * the fused call giving both, and the per-row deviance terms. Generated rows go through the
 * kernels under different thread counts, and results are compared bit for bit, because the order
 * in which chunk sums are added is part of what is promised. Further tests fix which bad input is
 * reported, and with what text, when lengths, values or weights are wrong.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <tbb/task_arena.h>

#include "core/loss/objectives.hpp"
#include "core/util/parallel.hpp"
#include "core/util/rng.hpp"
#include "loss_fixture.hpp"

namespace loss_kernels_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

struct Rows {
    std::vector<float> y, raw, w;
};

// Deterministic rows with targets valid for every objective under test
// (in (0, 1] for the logistic, > 0 for Gamma).
Rows make_rows(std::size_t n) {
    Rows r{std::vector<float>(n), std::vector<float>(n), std::vector<float>(n)};
    for (std::size_t i = 0; i < n; ++i) {
        // Each row is hashed from its own index alone, so make_rows(n) is a prefix of any longer
        // set. The three fields below use separate bit ranges of z.
        const std::uint64_t z = splitmix64_mix(0x5eedULL + i);
        // Adding 1 before dividing keeps y above 0: it runs from 1/65536 to exactly 1.
        r.y[i] = static_cast<float>((z & 0xffff) + 1) / 65536.0f;
        // Twenty bits over 65536 give [0, 16), shifted to [-8, 8), well inside the ±30 clamp used
        // in the Poisson check below.
        r.raw[i] = static_cast<float>(static_cast<double>((z >> 16) & 0xfffff) / 65536.0 - 8.0);
        // Weights run from 0 to 255/64, about 3.98, so a large set also holds rows of weight zero.
        r.w[i] = static_cast<float>((z >> 40) & 0xff) / 64.0f;
    }
    return r;
}

struct Outputs {
    GradHess gh, fused_gh;
    float dev = 0.0f, fused_dev = 0.0f;
};

// Runs the separate kernels and the fused one inside an arena of the given size, which bounds the
// threads their parallel work can use. A failed call is recorded by EXPECT and leaves NaN as its
// deviance.
Outputs run_in_arena(int threads, const Loss& l, const Rows& r) {
    Outputs o;
    tbb::task_arena arena(threads);
    arena.execute([&] {
        EXPECT_TRUE(l.grad_hess(r.y, r.raw, r.w, o.gh));
        auto d = l.deviance(r.y, r.raw, r.w);
        EXPECT_TRUE(d);
        o.dev = d.value_or(NAN);
        auto fd = l.grad_hess_and_deviance(r.y, r.raw, r.w, o.fused_gh);
        EXPECT_TRUE(fd);
        o.fused_dev = fd.value_or(NAN);
    });
    return o;
}

// Compares bytes, not values: 0 and -0 differ, while two NaNs with the same bits match.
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
    // With chunks of 8192 rows these sizes give one short chunk, one full chunk, a full chunk plus
    // one row, and 25 chunks.
    for (std::size_t n : {std::size_t{8191}, std::size_t{8192}, std::size_t{8193}, std::size_t{200003}}) {
        const Rows r = make_rows(n);
        for (const Loss* l : losses) {
            SCOPED_TRACE(::testing::Message() << loss_id_name(l->objective_tag().loss) << " n=" << n);
            const Outputs one = run_in_arena(1, *l, r);
            ASSERT_EQ(one.gh.g.size(), n);
            // Needed beside the bit comparisons, because identical NaNs would pass those.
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
            // The argument is a float, so std::exp works in single precision and its result is
            // then widened. Computing it in double could change the last bits of the sum compared
            // below.
            const double mu = std::exp(std::min(30.0f, std::max(-30.0f, r.raw[i])));
            const double y = r.y[i];
            // For y = 0.5, mu = 1 and weight 1 the term is (0.5 ln 0.5 + 0.5) * 2, about 0.307.
            // The log is left out at y = 0, where it would give NaN.
            term += ((y > 0 ? y * std::log(y / mu) : 0.0) - (y - mu)) * (2.0 * r.w[i]);
        }
        return term;
    };
    const double want = (0.0 + dev_of(0, 8192)) + dev_of(8192, 8193);
    // The expected value is the plain weighted sum, not divided by the total weight, and is
    // narrowed to f32 only at the end.
    EXPECT_EQ(*po.deviance(r.y, r.raw, r.w), static_cast<float>(want));
}

// A caller that adds the row terms itself, in the deviance's blocks and
// chunks, finalises to the deviance's own bits, for each of several score
// lists taken together; a failing score fails its own list only, a failing
// weight every list, and squared error has no terms to give.
TEST(RowKernels, DevianceTermsAddUpToTheDeviance) {
    const Logistic lg;
    const Poisson po;
    const Gamma ga;
    const Tweedie tw = *Tweedie::try_new(1.5f);
    const Loss* losses[] = {&lg, &po, &ga, &tw};
    for (std::size_t n : {std::size_t{300}, std::size_t{8193}, std::size_t{20000}}) {
        const Rows r = make_rows(n);
        std::vector<float> shifted(r.raw);
        for (float& x : shifted) x = x * 0.5f - 1.0f;
        const std::vector<float>* lists[] = {&r.raw, &shifted};
        for (const Loss* l : losses) {
            SCOPED_TRACE(::testing::Message() << loss_id_name(l->objective_tag().loss) << " n=" << n);
            ASSERT_TRUE(l->has_deviance_terms());
            double w_total = 0.0, dev_total[2] = {0.0, 0.0};
            // Chunk sums start at zero and join the totals only when the chunk is complete.
            // Floating-point addition is not associative, so one running sum over all rows could
            // end in different bits.
            for (std::size_t lo = 0; lo < n; lo += kRowChunk) {
                const std::size_t hi = std::min(n, lo + kRowChunk);
                double w = 0.0, dev[2] = {0.0, 0.0};
                for (std::size_t i0 = lo; i0 < hi; i0 += kDevianceTermBlock) {
                    const std::size_t m = std::min(kDevianceTermBlock, hi - i0);
                    std::vector<double> t0(m), t1(m);
                    const float* raw[] = {r.raw.data() + i0, shifted.data() + i0};
                    double* const terms[] = {t0.data(), t1.data()};
                    // Starts false, so the call itself must mark each list as good.
                    bool ok[] = {false, false};
                    ASSERT_TRUE(l->deviance_terms(RowsF32(r.y).subspan(i0, m), RowsF32(r.w).subspan(i0, m), raw, terms, ok));
                    ASSERT_TRUE(ok[0] && ok[1]);
                    // Terms are added row by row to the chunk's sums. Blocks only limit how many
                    // terms are produced at once; a subtotal per block would group the additions
                    // differently.
                    for (std::size_t j = 0; j < m; ++j) {
                        w += static_cast<double>(r.w[i0 + j]);
                        dev[0] += t0[j];
                        dev[1] += t1[j];
                    }
                }
                w_total += w;
                dev_total[0] += dev[0];
                dev_total[1] += dev[1];
            }
            for (std::size_t q = 0; q < 2; ++q)
                EXPECT_TRUE(same_bits(*l->deviance_total(w_total, dev_total[q]), *l->deviance(r.y, *lists[q], r.w))) << q;
        }
    }
    Rows bad = make_rows(4);
    std::vector<float> nan_raw(bad.raw);
    // Only the second list holds the NaN. The flags start at the opposite of the expected outcome,
    // and the call as a whole still succeeds.
    nan_raw[1] = std::numeric_limits<float>::quiet_NaN();
    std::vector<double> t0(4, 7.0), t1(4, 7.0);
    const float* raw[] = {bad.raw.data(), nan_raw.data()};
    double* const terms[] = {t0.data(), t1.data()};
    bool ok[] = {false, true};
    EXPECT_TRUE(po.deviance_terms(bad.y, bad.w, raw, terms, ok));
    EXPECT_TRUE(ok[0]);
    EXPECT_FALSE(ok[1]);
    // Weights are shared by the lists, so one bad weight fails the call and must clear both flags,
    // which are set to true first.
    bad.w[2] = -1.0f;
    ok[0] = ok[1] = true;
    EXPECT_FALSE(po.deviance_terms(bad.y, bad.w, raw, terms, ok));
    EXPECT_FALSE(ok[0] || ok[1]);
    EXPECT_FALSE(SquaredError{}.has_deviance_terms());
    // The total weight is passed along so that a zero can be refused, even with a nonzero deviance
    // sum.
    EXPECT_EQ(po.deviance_total(0.0, 1.0).error().text, "poisson deviance: all-zero weights");
}

TEST(RowKernelsThreads, RowErrorsNameTheRowWhateverThePoolWidth) {
    const Poisson po;
    Rows r = make_rows(50000);
    // Row 20000 lies in chunk 2, at offset 3616; the message must give the index in the whole
    // input, not the one in the chunk.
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

// ------------------------------------------------------------ shared row checks

TEST(RowKernels, SharedChecksAndMessages) {
    const Logistic lg;
    const Poisson po;
    const Gamma ga;
    const Tweedie tw = tweedie(1.5f);
    // This array and labels are read with the same index, so their order must match.
    const Loss* chunked[] = {&lg, &po, &ga, &tw};
    const char* labels[] = {"logistic", "poisson", "gamma", "tweedie"};
    const std::vector<float> y = {0.5f, 1.0f, 0.25f}, raw = {0.1f, -0.2f, 0.0f}, zero_w = {0.0f, 0.0f, 0.0f};
    for (int k = 0; k < 4; ++k) {
        const Loss& l = *chunked[k];
        const std::string lab = labels[k];
        SCOPED_TRACE(lab);
        GradHess gh;
        // All weights 0: gradients fine (g = 0, h = floor), folds refused.
        ASSERT_TRUE(l.grad_hess(y, raw, zero_w, gh));
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(gh.g[i], 0.0f);
            EXPECT_EQ(gh.h[i], 1e-16f);
        }
        EXPECT_EQ(err_of(l.deviance(y, raw, zero_w)), "invalid input: " + lab + " deviance: all-zero weights");
        EXPECT_EQ(err_of(l.grad_hess_and_deviance(y, raw, zero_w, gh)),
                  "invalid input: " + lab + " deviance: all-zero weights");

        // Empty input: empty gradients; the folds have no weight.
        gh.g = {1.0f};
        // The output still holds an element from before; the call must empty it, not just leave it
        // alone.
        ASSERT_TRUE(l.grad_hess({}, {}, {}, gh));
        EXPECT_TRUE(gh.g.empty() && gh.h.empty());
        EXPECT_EQ(err_of(l.deviance({}, {}, {})), "invalid input: " + lab + " deviance: all-zero weights");

        // -0 weight passes; a negative subnormal does not. Checks run y, raw, weight.
        const std::vector<float> wz = {1.0f, -0.0f, 1.0f}, wneg = {1.0f, -1e-30f, 1.0f};
        EXPECT_TRUE(l.deviance(y, raw, wz));
        EXPECT_EQ(err_of(l.grad_hess(y, raw, wneg, gh)),
                  "invalid input: " + lab + " weight[1] must be finite and >= 0, got -0.000000000000000000000000000001");
        const std::vector<float> rnan = {0.0f, 0.0f, kNaN}, ynan = {0.5f, kInf, 0.5f};
        EXPECT_EQ(err_of(l.deviance(y, rnan, ones(3))), "invalid input: " + lab + " raw[2] must be finite, got NaN");
        // All three inputs are bad here, at different rows, and y is the one reported because it
        // is checked first.
        EXPECT_EQ(err_of(l.grad_hess(ynan, rnan, wneg, gh)), "invalid input: " + lab + " y[1] must be finite, got inf");
    }
    // Length texts: raw against y, then weight against raw.
    const std::vector<float> y10 = ones(10), v9 = ones(9);
    GradHess gh;
    EXPECT_EQ(err_of(lg.grad_hess(y10, v9, y10, gh)), "shape mismatch: logistic grad_hess: y=10, raw=9");
    EXPECT_EQ(err_of(lg.grad_hess(y10, y10, v9, gh)), "shape mismatch: logistic grad_hess: y=10, weight=9");
    EXPECT_EQ(err_of(tw.grad_hess_and_deviance(y10, y10, v9, gh)),
              "shape mismatch: tweedie grad_hess_and_deviance: y=10, weight=9");
    EXPECT_EQ(err_of(ga.deviance(y10, v9, y10)), "shape mismatch: gamma deviance: y=10, raw=9");
}

TEST(RowKernels, DevianceTooLargeForF32IsRefused) {
    const Poisson po;
    // The log term is about 118.6, so the deviance comes to roughly 7e40: finite in f64 but beyond
    // the f32 maximum of about 3.4e38.
    const std::vector<float> y = {3e38f}, raw = {-30.0f}, w = ones(1);
    const auto r = po.deviance(y, raw, w);
    ASSERT_FALSE(r);
    // Finding the text at position 0 makes this a prefix check, leaving the number at the end
    // open.
    EXPECT_EQ(r.error().text.rfind("poisson deviance is not finite/representable as f32: ", 0), 0u);
    // Gradient overflow is caught by the per-row check.
    GradHess gh;
    // With y = 0 both g and h grow as mu times the weight: e^30, about 1e13, times 3e38 overflows
    // f32.
    const std::vector<float> big_w = {3e38f}, r30 = {30.0f}, y0 = {0.0f};
    EXPECT_EQ(err_of(po.grad_hess(y0, r30, big_w, gh)),
              "invalid input: poisson grad_hess row 0 produced non-finite g/h: g=inf, h=inf");
}

}  // namespace loss_kernels_test

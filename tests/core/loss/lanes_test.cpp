#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/loss/exp_rows.hpp"
#include "core/loss/objectives.hpp"

namespace loss_lanes_test {

using namespace quorvel;
using namespace quorvel::loss_kernels;

namespace {

// Distance in representable floats between two positive finite floats.
std::int64_t ulps_apart(float a, float b) {
    return std::abs(static_cast<std::int64_t>(std::bit_cast<std::uint32_t>(a)) -
                    static_cast<std::int64_t>(std::bit_cast<std::uint32_t>(b)));
}

}  // namespace

// The lane exp against exp taken in double and rounded once, over a dense
// sample of the clamped range (every 331st float, so both tiny and large
// exponents come in), and the clamp at ±30 for arguments beyond it.
TEST(ExpLanes, WithinOneUlpOfExpAndClampedAtThirty) {
    std::vector<float> x;
    for (std::uint32_t u = 0; u < 0x42000000u; u += 331) {
        const float f = std::bit_cast<float>(u);
        if (f > 30.0f) break;
        x.push_back(f);
        x.push_back(-f);
    }
    for (float f : {30.0f, -30.0f, 31.0f, -31.0f, 1e30f, -1e30f, 0.5f, -0.0f}) x.push_back(f);
    std::vector<float> e(x.size());
    if (!exp_clamp30_lanes(x.data(), e.data(), x.size())) GTEST_SKIP() << "no 256-bit vectors with FMA";
    std::int64_t worst = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const float c = std::fmin(std::fmax(x[i], -30.0f), 30.0f);
        const float want = static_cast<float>(std::exp(static_cast<double>(c)));
        const std::int64_t d = ulps_apart(e[i], want);
        if (d > worst) worst = d;
        ASSERT_LE(d, 1) << "x=" << x[i] << " lanes=" << e[i] << " exp=" << want;
    }
    EXPECT_LE(worst, 1);
}

// A row that fails a check inside the vector lanes (first row, a middle row,
// a row of the padded tail) is still named with the message the checked
// loop gives, and the rows before it keep the lanes' values.
TEST(ExpLanes, FailingRowsAreNamedWhereverTheyFall) {
    const Poisson po;
    const Gamma ga;
    struct Case {
        const Loss* loss;
        std::size_t n, row;
        float y, r, w;
        std::string message;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {&po, 16, 0, 1.0f, 0.0f, -1.0f, "poisson weight[0] must be finite and >= 0, got -1"},
        {&po, 16, 9, 1.0f, inf, 1.0f, "poisson raw[9] must be finite, got inf"},
        {&po, 13, 12, 1.0f, 0.0f, inf, "poisson weight[12] must be finite and >= 0, got inf"},
        {&ga, 5, 3, std::numeric_limits<float>::quiet_NaN(), 0.0f, 1.0f, "gamma y[3] must be finite, got NaN"},
        {&po, 21, 17, 3e38f, 0.0f, 1e10f, "poisson grad_hess row 17 produced non-finite g/h: g=-inf, h=10000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<float> y(c.n, 1.0f), r(c.n, 0.25f), w(c.n, 2.0f), g(c.n, 0.0f), h(c.n, 0.0f);
        y[c.row] = c.y;
        r[c.row] = c.r;
        w[c.row] = c.w;
        const Status s = c.loss->grad_hess_into(y, r, w, g, h);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().text, c.message);
        GradHess clean;
        std::vector<float> yc(c.n, 1.0f), rc(c.n, 0.25f), wc(c.n, 2.0f);
        ASSERT_TRUE(c.loss->grad_hess(yc, rc, wc, clean));
        for (std::size_t i = 0; i < c.row; ++i) {
            EXPECT_EQ(g[i], clean.g[i]) << i;
            EXPECT_EQ(h[i], clean.h[i]) << i;
        }
    }
}

// Gradients go to memory past the cache when the targets allow it and with
// plain stores when they are not 16-byte aligned: both write the same rows,
// every one of them, whatever the row count.
TEST(ExpLanes, StreamedAndPlainStoresWriteTheSameRows) {
    const Poisson po;
    const Gamma ga;
    const Result<Tweedie> tweedie = Tweedie::try_new(1.5f);
    ASSERT_TRUE(tweedie);
    const Tweedie& tw = *tweedie;
    const Logistic lo;
    for (const Loss* loss : {static_cast<const Loss*>(&po), static_cast<const Loss*>(&ga),
                             static_cast<const Loss*>(&tw), static_cast<const Loss*>(&lo)}) {
        for (const std::size_t n : {std::size_t{1}, std::size_t{8}, std::size_t{37}, std::size_t{4099}}) {
            std::vector<float> y(n), r(n), w(n);
            for (std::size_t i = 0; i < n; ++i) {
                y[i] = loss == &lo ? static_cast<float>(i % 2) : 0.5f + static_cast<float>(i % 7);
                r[i] = -1.0f + 0.01f * static_cast<float>(i % 200);
                w[i] = 0.25f + static_cast<float>(i % 3);
            }
            // One buffer, used once from an aligned start and once a float in.
            std::vector<float> buf(4 * n + 16, -7.0f);
            float* base = buf.data() + (4 - (reinterpret_cast<std::uintptr_t>(buf.data()) % 16) / 4) % 4;
            std::vector<float> g_al, h_al;
            for (const std::size_t shift : {std::size_t{0}, std::size_t{1}}) {
                std::fill(buf.begin(), buf.end(), -7.0f);
                std::span<float> g(base + shift, n), h(base + 2 * n + 8 + shift, n);
                ASSERT_TRUE(loss->grad_hess_into(y, r, w, g, h));
                if (shift == 0) {
                    g_al.assign(g.begin(), g.end());
                    h_al.assign(h.begin(), h.end());
                    continue;
                }
                for (std::size_t i = 0; i < n; ++i) {
                    ASSERT_EQ(g[i], g_al[i]) << "n=" << n << " row " << i;
                    ASSERT_EQ(h[i], h_al[i]) << "n=" << n << " row " << i;
                }
                EXPECT_EQ(base[shift + n], -7.0f) << "wrote past the rows";
            }
        }
    }
}

// The Poisson deviance takes its terms a block at a time (exp in lanes) and
// sums them afterwards: the same f32 as adding every row's term in row order
// within 8192-row chunks, chunk sums in chunk order, around the block and
// chunk edges; a bad row inside a block is still the one named.
TEST(ExpLanes, PoissonDevianceIsTheRowByRowSum) {
    const Poisson po;
    for (const std::size_t n : {std::size_t{1}, std::size_t{255}, std::size_t{257}, std::size_t{8193}, std::size_t{20000}}) {
        std::vector<float> y(n), r(n), w(n);
        for (std::size_t i = 0; i < n; ++i) {
            y[i] = i % 9 == 0 ? static_cast<float>(i % 4) : 0.0f;
            r[i] = -3.0f + 0.37f * static_cast<float>(i % 23) - (i % 97 == 0 ? 40.0f : 0.0f);
            w[i] = 0.25f + 0.5f * static_cast<float>(i % 3);
        }
        double total_w = 0.0, total = 0.0;
        for (std::size_t c0 = 0; c0 < n; c0 += 8192) {
            double cw = 0.0, cd = 0.0;
            for (std::size_t i = c0; i < std::min(n, c0 + 8192); ++i) {
                const double md = std::exp(std::fmin(std::fmax(r[i], -30.0f), 30.0f)), yd = y[i];
                const double a = yd > 0.0 ? yd * std::log(yd / md) : 0.0;
                cw += static_cast<double>(w[i]);
                cd += (a - (yd - md)) * (2.0 * static_cast<double>(w[i]));
            }
            total_w += cw;
            total += cd;
        }
        const Result<float> got = po.deviance(y, r, w);
        ASSERT_TRUE(got);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(*got), std::bit_cast<std::uint32_t>(static_cast<float>(total))) << n;
        if (n < 300) continue;
        r[290] = std::numeric_limits<float>::infinity();
        y[280] = -1.0f;
        EXPECT_EQ(po.deviance(y, r, w).error().text, "poisson: y[280] must be >= 0, got -1");
    }
}

}  // namespace loss_lanes_test

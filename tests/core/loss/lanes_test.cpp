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

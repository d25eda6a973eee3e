/*
 * Checks the conversion of float gradients and hessians to scaled integers, and the summing of
 * those integers into histogram cells. quantize_grad_hess picks a separate scale for each of the
 * two arrays and settles exact halves with a coin derived from seed, round and coordinate, so
 * results are reproducible. The output feeds build_quantized_histogram, whose sums must equal
 * those of a plain reference loop exactly once the scale is divided out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/engine/hist.hpp"
#include "core/engine/qhist.hpp"
#include "grow_fixture.hpp"

namespace engine_qhist_test {

using namespace quorvel;
using namespace quorvel::testing;

TEST(QuantHist, QuantizationScalesAndRounding) {
    // Largest magnitude 1.0: the 32-bit scale is 2^30 and that row maps to ±2^30.
    const float u = 0x1.0p-30f;
    // Times the 2^30 scale, the middle gradients become 2.5, -2.5, -2.4 and -2.6: two exact ties,
    // then two values whose nearest integer does not depend on the seed.
    GH gh{{1.0f, 2.5f * u, -2.5f * u, -2.4f * u, -2.6f * u, -1.0f}, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}};
    auto q = quantize_grad_hess(gh, 7, 3);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->g_scale, 0x1.0p30f);
    EXPECT_EQ(q->h_scale, 1.0f);  // all-zero hessians
    EXPECT_EQ(q->g[0], 1 << 30);
    EXPECT_EQ(q->g[5], -(1 << 30));
    EXPECT_TRUE(q->g[1] == 2 || q->g[1] == 3);
    EXPECT_TRUE(q->g[2] == -3 || q->g[2] == -2);
    EXPECT_EQ(q->g[3], -2);
    EXPECT_EQ(q->g[4], -3);
    EXPECT_TRUE(std::all_of(q->h.begin(), q->h.end(), [](auto v) { return v == 0; }));
    // Ties depend only on seed, round and coordinate: reproducible, and both
    // directions occur across seeds.
    bool up = false, down = false;
    for (std::uint64_t seed = 0; seed < 64; ++seed) {
        auto a = quantize_grad_hess(gh, seed, 3);
        auto b = quantize_grad_hess(gh, seed, 3);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(*a, *b);
        (a->g[1] == 3 ? up : down) = true;
    }
    EXPECT_TRUE(up && down);
    // Coins for seed 7, round 3 computed independently: coordinate 2 (row 1's
    // gradient) draws u = 0.824 (down), coordinate 4 (row 2's) u = 0.425 (up).
    EXPECT_EQ(q->g[1], 2);
    // Up means toward plus infinity, so -2.5 becomes -2 rather than -3.
    EXPECT_EQ(q->g[2], -2);
}

TEST(QuantHist, QuantizationErrors) {
    GH mismatch{{1.0f, 2.0f}, {1.0f}};
    auto a = quantize_grad_hess(mismatch, 0, 0);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().render(), "shape mismatch: GradHess g len 2 != h len 1");
    // Rows 1 and 2 are both non-finite, and the message must name the first.
    GH bad{{1.0f, 2.0f, 3.0f}, {1.0f, NAN, INFINITY}};
    auto b = quantize_grad_hess(bad, 0, 0);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().render(), "invalid input: GradHess row 1 must be finite before quantization");
    auto empty = quantize_grad_hess(GH{}, 0, 0);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->g.empty());
    EXPECT_EQ(empty->g_scale, 1.0f);
    EXPECT_EQ(empty->h_scale, 1.0f);
}

// Quantised sums are the exact integer sums times 1 / scale.
TEST(QuantHist, BuildIsExactIntegerSum) {
    for (std::uint32_t n : {5000u, 140000u}) {
        SCOPED_TRACE(n);
        const auto m = random_matrix(n, 6, {255, 3}, 71);
        const auto gh = random_gh(n, 72);
        const auto w = random_weights(n, 73);
        const auto leaf = random_leaves(n, 4, 74);
        TestRng rng(75);
        std::vector<std::uint32_t> rows(n / 2);
        // Drawing with replacement can repeat a row, and each repeat has to count again in the
        // sums.
        for (auto& r : rows) r = rng.below(n);
        auto q = quantize_grad_hess(gh, 99, 4);
        ASSERT_TRUE(q);
        const std::vector<std::uint32_t> axes = {5, 0, 3};
        for (bool skip : {false, true}) {
            auto hist = build_quantized_histogram(m, *q, rows, leaf, 4, axes, w, skip);
            ASSERT_TRUE(hist);
            // 70000 rows of magnitude 2^30 sum to about 7.5e13: past 32 bits, yet below 2^53, so
            // the later cast to double is exact.
            std::vector<std::int64_t> ig(hist->g.size(), 0), ih(hist->g.size(), 0);
            std::vector<std::uint32_t> cnt(hist->g.size(), 0);
            for (auto r : rows) {
                for (std::size_t a = 0; a < axes.size(); ++a) {
                    // Cells are addressed by position in axes, but the data by the column itself:
                    // a = 0 reads column 5.
                    const auto c = hist->cell(leaf[r], a, m.data[axes[a]][r]);
                    ig[c] += q->g[r];
                    ih[c] += q->h[r];
                    cnt[c]++;
                }
            }
            // Multiplying by the reciprocal matters, because a division could round differently in
            // the last bit and break the exact comparisons.
            const double inv_g = 1.0 / static_cast<double>(q->g_scale);
            const double inv_h = 1.0 / static_cast<double>(q->h_scale);
            for (std::size_t c = 0; c < hist->g.size(); ++c) {
                EXPECT_EQ(hist->g[c], static_cast<double>(ig[c]) * inv_g);
                EXPECT_EQ(hist->h[c], static_cast<double>(ih[c]) * inv_h);
                EXPECT_EQ(hist->count[c], cnt[c]);
                // With skip set, the weight sum holds the plain row count.
                if (skip) {
                    EXPECT_EQ(hist->wsum[c], cnt[c]);
                }
            }
        }
    }
}

}  // namespace engine_qhist_test

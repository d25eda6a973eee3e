/*
 * Checks how mc_sample_rows picks a subset of rows for a boosting round from the gradients and
 * hessians of K classes. The tests build flat per-class gradients, overwrite single rows where
 * needed, and look at the drawn rows, their parallel weights or the error. With equal scores the
 * weights are the inverse of the sampling rate, while a dominating row keeps weight one. When
 * nothing is sampled, drawn() is false and the caller's own row list stays in use.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "core/engine/boost/multiclass_sampling.hpp"

namespace engine_boost_multiclass_sampling_test {

using namespace quorvel;

namespace {

// K classes whose gradient and hessian are g and h at every one of n rows.
std::vector<GradHess> flat_gradients(std::size_t k, std::size_t n, float g, float h) {
    return std::vector<GradHess>(k, GradHess{std::vector<float>(n, g), std::vector<float>(n, h)});
}

std::vector<std::uint32_t> first_rows(std::size_t n) {
    std::vector<std::uint32_t> rows(n);
    std::iota(rows.begin(), rows.end(), 0u);
    return rows;
}

}  // namespace

TEST(MulticlassSampling, SampleSizeAndUnsampledCases) {
    const std::vector<std::uint32_t> rows = first_rows(10);
    const std::vector<GradHess> gh = flat_gradients(3, 10, 0.5f, 0.25f);
    struct Case {
        RowSampling sampling;
        std::size_t want;  // 10: unsampled
    };
    // Sizes round up: 0.25 of 10 rows is 2.5 and gives 3. The second argument acts as a minimum,
    // so 5 beats 3, and a minimum of 10 covers the whole set, which counts as no sampling.
    const Case cases[] = {
        // The rate is widened before the product: 0.3f of 10 rows is 4 rows.
        {RowSampling::mvs(0.25f, 1), 3},  {RowSampling::mvs(0.25f, 5), 5}, {RowSampling::mvs(0.3f, 1), 4},
        {RowSampling::mvs(1.0f, 1), 10},  {RowSampling::mvs(0.25f, 10), 10}, {RowSampling::full(), 10},
    };
    for (const Case& c : cases) {
        const auto s = mc_sample_rows(c.sampling, gh, 7, 0, rows);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->drawn(), c.want < 10);
        EXPECT_EQ(s->rows_or(rows).size(), c.want);
    }
    // Without any class there is nothing to score, so the call succeeds and samples nothing
    // despite the rate of 0.3.
    EXPECT_FALSE(mc_sample_rows(RowSampling::mvs(0.3f, 1), {}, 7, 0, rows)->drawn());
}

TEST(MulticlassSampling, EqualScoresGiveEvenlySpacedRows) {
    const std::vector<std::uint32_t> rows = first_rows(40);
    const auto s = mc_sample_rows(RowSampling::mvs(0.25f, 1), flat_gradients(4, 40, -0.3f, 0.2f), 11, 3, rows);
    ASSERT_TRUE(s && s->drawn());
    ASSERT_EQ(s->rows.size(), 10u);
    // Ten of 40 rows leave a gap of exactly 4, and 40 / 10 is also the weight of a drawn row.
    for (std::size_t i = 1; i < s->rows.size(); ++i) EXPECT_EQ(s->rows[i] - s->rows[i - 1], 4u);
    for (const double w : *s->weights) EXPECT_DOUBLE_EQ(w, 4.0);
    // Reproducible from the seed and the round alone.
    const auto again = mc_sample_rows(RowSampling::mvs(0.25f, 1), flat_gradients(4, 40, -0.3f, 0.2f), 11, 3, rows);
    EXPECT_EQ(again->rows, s->rows);
}

TEST(MulticlassSampling, LargeScoresAreAlwaysTakenAtWeightOne) {
    std::vector<GradHess> gh = flat_gradients(3, 80, 0.01f, 0.01f);
    // Rows 5 and 60 dominate through one class each; row 70 has no gradient
    // at all and still scores the floor rather than zero.
    gh[1].g[5] = 50.0f;
    // Only the hessian is large here, so it has to count towards the score just as the gradient
    // does.
    gh[2].h[60] = 40.0f;
    for (GradHess& c : gh) c.g[70] = c.h[70] = 0.0f;
    const auto s = mc_sample_rows(RowSampling::mvs(0.125f, 1), gh, 5, 0, first_rows(80));
    ASSERT_TRUE(s && s->drawn());
    ASSERT_EQ(s->rows.size(), 10u);
    for (const std::uint32_t big : {5u, 60u}) {
        const auto at = std::find(s->rows.begin(), s->rows.end(), big);
        ASSERT_NE(at, s->rows.end());
        // The weights run parallel to the rows, so the position of the row is also the index of
        // its weight.
        EXPECT_EQ((*s->weights)[static_cast<std::size_t>(at - s->rows.begin())], 1.0);
    }
    for (const double w : *s->weights) EXPECT_GE(w, 1.0);
}

TEST(MulticlassSampling, NonFiniteGradientRefused) {
    std::vector<GradHess> gh = flat_gradients(2, 10, 0.1f, 0.1f);
    // A single NaN in one class is enough to refuse the whole call.
    gh[1].g[7] = std::numeric_limits<float>::quiet_NaN();
    const auto s = mc_sample_rows(RowSampling::mvs(0.5f, 1), gh, 1, 0, first_rows(10));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().render(), "invalid input: MVS requires finite gradient norms");
}

}  // namespace engine_boost_multiclass_sampling_test

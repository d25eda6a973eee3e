/*
 * Pins the multiclass softmax kernels to hand-worked deviances, to the exact text of their errors,
 * and to equal results at one and eight threads. Scores are laid out class first, so raw[c][i]
 * belongs to class c and row i, while labels and weights are indexed by row. In the thread test
 * the softmax call must come before the gradient call, which reads the probabilities it writes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>
#include <vector>

#include "core/loss/softmax.hpp"
#include "core/util/rng.hpp"
#include "model_fixture.hpp"
#include "prune_fixture.hpp"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

struct Rows {
    std::vector<std::vector<double>> scores;
    std::vector<std::uint32_t> labels;
    std::vector<float> weights;
};

// The draws come in a fixed order per row: k scores, then the label, then the weight. Changing
// that order changes the data for a given seed.
Rows random_rows(std::size_t n, std::size_t k, std::uint64_t seed, double spread) {
    Pcg64 rng = qm_rng(seed, 1, 0, 0);
    // The top 53 bits scaled by 2^-53 give a double in [0, 1), never 1.
    auto u01 = [&] { return static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53; };
    Rows r;
    r.scores.assign(k, std::vector<double>(n));
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t c = 0; c < k; ++c) r.scores[c][i] = spread * (u01() - 0.5);
        // With k = 4, a draw of 0.9 gives 3.6, which truncates to label 3.
        r.labels.push_back(static_cast<std::uint32_t>(u01() * static_cast<double>(k)) % k);
        // Weights start at 0.5, so the total weight stays positive.
        r.weights.push_back(static_cast<float>(0.5 + u01()));
    }
    return r;
}

}  // namespace

TEST(SoftmaxKernels, DevianceOfKnownRows) {
    // Row 0: logits (0, ln 3) label 1 -> p = 3/4; row 1: logits (0, 0) label 0 -> p = 1/2.
    const std::vector<std::vector<float>> raw{{0.0f, 0.0f}, {std::log(3.0f), 0.0f}};
    const std::vector<std::uint32_t> labels{1, 0};
    const std::vector<float> w{1.0f, 3.0f};
    const std::vector<std::size_t> rows{0, 1};
    std::vector<double> scratch;
    const auto d = multiclass_deviance_for_rows_with_scratch(raw, labels, w, rows, scratch);
    ASSERT_TRUE(d);
    // Weighted mean: (1 * 0.2877 + 3 * 0.6931) / 4 = 0.5918. The logits are floats, hence the 1e-6
    // tolerance.
    EXPECT_NEAR(*d, (-std::log(0.75) + 3.0 * std::log(2.0)) / 4.0, 1e-6);
    // Listing a row twice counts it twice.
    const std::vector<std::size_t> twice{1, 1};
    // Weight 3 enters the sum and the total twice, so 6 ln 2 / 6 leaves ln 2.
    EXPECT_NEAR(*multiclass_deviance_for_rows_with_scratch(raw, labels, w, twice, scratch), std::log(2.0), 1e-6);
}

TEST(SoftmaxKernels, DevianceErrors) {
    const std::vector<float> a{0.0f, 1.0f}, shorter{0.0f};
    const std::vector<std::uint32_t> labels{0, 1};
    const std::vector<float> w{1.0f, 1.0f}, zero{0.0f, 0.0f}, w1{1.0f};
    const std::vector<std::size_t> rows{0, 1};
    std::vector<double> s;
    using Raw = std::vector<std::vector<float>>;
    EXPECT_EQ(render(multiclass_deviance_for_rows_with_scratch(Raw{}, labels, w, rows, s)),
              "invalid input: multiclass deviance requires at least one raw class");
    EXPECT_EQ(render(multiclass_deviance_for_rows_with_scratch(Raw{a, a}, labels, w1, rows, s)),
              "shape mismatch: multiclass deviance weight len 1 != label len 2");
    EXPECT_EQ(render(multiclass_deviance_for_rows_with_scratch(Raw{a, shorter}, labels, w, rows, s)),
              "shape mismatch: multiclass deviance raw class 1 has 1 rows, expected 2");
    EXPECT_EQ(render(multiclass_deviance_for_rows_with_scratch(Raw{a, a}, labels, zero, rows, s)),
              "invalid input: multiclass deviance: non-positive total weight over eval rows");
    // One class passes the empty check, but row 1 has label 1 and only class 0 exists.
    EXPECT_EQ(render(multiclass_deviance_for_rows_with_scratch(Raw{a}, labels, w, rows, s)),
              "internal bug: multiclass deviance label class escaped");
}

TEST(SoftmaxKernels, SameBitsAtOneAndEightThreads) {
    // 24593 rows do not divide evenly by eight.
    const std::size_t n = 3 * 8192 + 17;
    // Scores lie between -30 and 30.
    Rows r = random_rows(n, 4, 23, 60.0);
    std::vector<std::vector<float>> narrow(4);
    for (std::size_t c = 0; c < 4; ++c)
        for (double s : r.scores[c]) narrow[c].push_back(static_cast<float>(s));
    const std::vector<std::vector<float>>& raw = narrow;
    std::vector<std::size_t> rows(n);
    for (std::size_t i = 0; i < n; ++i) rows[i] = i;
    // Buffers are local to each run, so the second run cannot reuse results of the first.
    auto run = [&] {
        std::vector<double> s;
        std::vector<float> p;
        EXPECT_TRUE(multiclass_softmax(raw, 4, n, p));
        GradHess gh;
        EXPECT_TRUE(fill_grad_hess_from_probs(p, r.labels, r.weights, 2, 4, gh));
        return std::tuple(*multiclass_deviance_for_rows_with_scratch(raw, r.labels, r.weights, rows, s), p, gh.g, gh.h);
    };
    const auto one = in_arena(1, run), eight = in_arena(8, run);
    EXPECT_TRUE(same_bits(std::get<0>(one), std::get<0>(eight)));
    EXPECT_EQ(std::get<1>(one), std::get<1>(eight));
    EXPECT_EQ(std::get<2>(one), std::get<2>(eight));
    EXPECT_EQ(std::get<3>(one), std::get<3>(eight));
}

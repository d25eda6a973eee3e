#include <gtest/gtest.h>

#include <string>

#include "core/engine/hist.hpp"
#include "grow_fixture.hpp"

namespace engine_hist_kernel_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Columns this long make a level build gather the rows' gradient pairs once
// for all its blocks.
constexpr std::uint32_t kFar = std::uint32_t{1} << 18;

std::string text_of(const Result<Hist>& r) { return r ? std::string("ok") : r.error().render(); }

// Far-apart rows over several blocks: the same cells at 1 and 8 threads
// (where the blocks are cut differently), weighted and counted.
TEST(HistKernel, GatheredPairsGiveTheSameCellsAtAnyThreadCount) {
    const auto m = random_matrix(kFar, 11, {254, 3, 64}, 61);
    const auto gh = random_gh(kFar, 62);
    const auto w = random_weights(kFar, 63);
    const auto leaf = random_leaves(kFar, 16, 64);
    std::vector<std::uint32_t> rows;
    TestRng rng(65);
    for (std::size_t i = 0; i < 150000; ++i) rows.push_back(rng.below(kFar));
    const std::vector<std::uint32_t> axes = {10, 0, 9, 1, 8, 2, 7, 3, 6, 4, 5};
    for (const bool skip : {false, true}) {
        SCOPED_TRACE(skip);
        auto one = with_threads(1, [&] { return build_histogram(m, gh, rows, leaf, 16, axes, w, skip); });
        auto many = with_threads(8, [&] { return build_histogram(m, gh, rows, leaf, 16, axes, w, skip); });
        ASSERT_TRUE(one && many);
        EXPECT_TRUE(same_bits(one->g, many->g));
        EXPECT_TRUE(same_bits(one->h, many->h));
        EXPECT_TRUE(same_bits(one->wsum, many->wsum));
        EXPECT_TRUE(same_bits(one->count, many->count));
    }
}

// A row beyond the gradient or hessian list is reported, not gathered.
TEST(HistKernel, RowsBeyondTheGradientListsAreReported) {
    const auto m = random_matrix(kFar, 9, {17}, 71);
    const auto leaf = random_leaves(kFar, 4, 72);
    const std::vector<float> w(kFar, 1.0f);
    const auto rows = all_rows(kFar);
    const std::vector<std::uint32_t> axes = all_rows(9);
    GH short_g = random_gh(kFar, 73);
    short_g.g.pop_back();
    GH short_h = random_gh(kFar, 73);
    short_h.h.pop_back();
    for (const int threads : {1, 8}) {
        SCOPED_TRACE(threads);
        EXPECT_EQ(text_of(with_threads(threads, [&] { return build_histogram(m, short_g, rows, leaf, 4, axes, w, false); })),
                  "internal bug: gh.g");
        EXPECT_EQ(text_of(with_threads(threads, [&] { return build_histogram(m, short_h, rows, leaf, 4, axes, w, true); })),
                  "internal bug: gh.h");
    }
}

}  // namespace

}  // namespace engine_hist_kernel_test

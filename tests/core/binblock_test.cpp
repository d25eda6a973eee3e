/*
 * Checks the row-major copy of a binned matrix and the histograms built from it. RowBlocks lays
 * the axes out in groups of bytes per row, RowBlockScope makes such a copy available for one
 * matrix during its lifetime, and build_histogram is expected to give the same bits with or
 * without it. The comparison therefore rests on order: build without a scope first, then open one
 * and build again.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/engine/binblock.hpp"
#include "core/engine/hist.hpp"
#include "grow_fixture.hpp"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// 262144 rows, enough for a scope to serve a copy of a matrix with several axes.
constexpr std::uint32_t kLargeRows = std::uint32_t{1} << 18;

TEST(RowBlocks, CopyPutsEveryAxisByteInItsRowsGroup) {
    const BinnedMatrix m = random_matrix(37, 11, {254, 3, 17}, 5);
    const Result<RowBlocks> rb = RowBlocks::try_from(m);
    ASSERT_TRUE(rb.has_value());
    // Eleven axes take two groups, so each row has two blocks of kRowBlockWidth bytes.
    ASSERT_EQ(rb->bytes.size(), 2u * 37u * kRowBlockWidth);
    for (std::size_t a = 0; a < m.n_axes(); ++a) {
        for (std::size_t r = 0; r < m.n_rows; ++r) {
            // Bytes of one axis in neighbouring rows lie kRowBlockWidth apart, hence the stride.
            ASSERT_EQ(rb->axis_bytes(a)[r * kRowBlockWidth], m.data[a][r]) << "axis " << a << " row " << r;
        }
    }
    // The second group has room for more axes than the matrix has; those spare bytes must be zero.
    for (std::size_t a = m.n_axes(); a < 16; ++a) {
        for (std::size_t r = 0; r < m.n_rows; ++r) ASSERT_EQ(rb->axis_bytes(a)[r * kRowBlockWidth], 0);
    }

    BinnedMatrix ragged = m;
    // One column is now a row shorter than the others, so no copy can be made.
    ragged.data[4].pop_back();
    EXPECT_FALSE(RowBlocks::try_from(ragged).has_value());
    EXPECT_FALSE(row_blocks_pay(ragged));
}

TEST(RowBlocks, ScopeServesLargeMatricesOnlyWhileAlive) {
    const BinnedMatrix large = random_matrix(kLargeRows, 3, {5}, 1);
    const BinnedMatrix small = random_matrix(1000, 3, {5}, 2);
    // Enough rows but a single axis, which is not served either.
    const BinnedMatrix one_axis = random_matrix(kLargeRows, 1, {5}, 3);
    EXPECT_EQ(scoped_row_blocks(large), nullptr);
    {
        const RowBlockScope outer(large);
        const RowBlocks* rb = scoped_row_blocks(large);
        ASSERT_NE(rb, nullptr);
        EXPECT_EQ(rb->n_rows, kLargeRows);
        {
            const RowBlockScope inner(small);
            const RowBlockScope inner_one(one_axis);
            EXPECT_EQ(scoped_row_blocks(small), nullptr);
            EXPECT_EQ(scoped_row_blocks(one_axis), nullptr);
            EXPECT_EQ(scoped_row_blocks(large), rb);  // an inner scope for another matrix hides nothing
        }
        EXPECT_EQ(scoped_row_blocks(large), rb);
    }
    // The copy goes away with its scope, so the pointer rb must not be used from here on.
    EXPECT_EQ(scoped_row_blocks(large), nullptr);
}

// Compares two builds by bit pattern, or by error kind and text when both failed. The early return
// keeps the histograms of failed builds from being read.
void expect_same_result(const Result<Hist>& a, const Result<Hist>& b) {
    ASSERT_EQ(a.has_value(), b.has_value());
    if (!a) {
        EXPECT_EQ(a.error().kind, b.error().kind);
        EXPECT_EQ(a.error().text, b.error().text);
        return;
    }
    EXPECT_TRUE(same_bits(a->g, b->g));
    EXPECT_TRUE(same_bits(a->h, b->h));
    EXPECT_TRUE(same_bits(a->wsum, b->wsum));
    EXPECT_TRUE(same_bits(a->count, b->count));
}

// Builds that read the row-major copy sum every cell exactly as builds on
// the columns, whatever the axes' order, the groups a block spans, the row
// list, the weights, the thread count, and they fail alike.
TEST(RowBlocks, BuildsOnTheCopyMatchBuildsOnTheColumns) {
    const BinnedMatrix m = random_matrix(kLargeRows, 11, {254, 7, 64}, 9);
    const GH gh = random_gh(kLargeRows, 10);
    const std::vector<float> w = random_weights(kLargeRows, 11);
    const std::vector<std::uint8_t> leaf = random_leaves(kLargeRows, 8, 12);
    const std::vector<std::uint8_t> root(kLargeRows, 0);
    const std::vector<std::uint32_t> every = all_rows(kLargeRows);
    std::vector<std::uint32_t> scattered;
    TestRng rng(13);
    // Rows are drawn with replacement, so the list is unsorted and can hold the same row several
    // times.
    for (std::size_t i = 0; i < 200000; ++i) scattered.push_back(rng.below(kLargeRows));
    std::vector<std::uint32_t> beyond = scattered;
    // The bad row sits three quarters of the way into the list, behind many valid rows.
    beyond[150000] = kLargeRows + 3;
    const std::vector<std::uint32_t> axes_sorted = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Eight of the eleven axes, out of order and jumping between the two groups.
    const std::vector<std::uint32_t> axes_mixed = {10, 3, 9, 4, 0, 8, 2, 7};

    struct Case {
        const char* name;
        const std::vector<std::uint32_t>* rows;
        const std::vector<std::uint32_t>* axes;
        const std::vector<std::uint8_t>* leaf;
        std::size_t n_leaves;
        bool skip;
        int threads;
    };
    // The last three cases use input outside the stated bounds: a row number past the matrix, and
    // leaf bytes made for 8 leaves when the build is told of one.
    const Case cases[] = {
        {"root, all rows, one thread", &every, &axes_sorted, &root, 1, true, 1},
        {"root, scattered rows, weighted", &scattered, &axes_mixed, &root, 1, false, 4},
        {"8 leaves, all rows, weighted", &every, &axes_sorted, &leaf, 8, false, 4},
        {"scattered rows, mixed axes", &scattered, &axes_mixed, &leaf, 8, true, 4},
        {"scattered rows, weighted, one thread", &scattered, &axes_mixed, &leaf, 8, false, 1},
        {"a row beyond the matrix", &beyond, &axes_sorted, &leaf, 8, false, 4},
        {"a row beyond the matrix at the root", &beyond, &axes_mixed, &root, 1, true, 4},
        {"a leaf byte past the root's one leaf", &scattered, &axes_mixed, &leaf, 1, true, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto build = [&] {
            return with_threads(c.threads, [&] {
                return build_histogram(m, gh, *c.rows, *c.leaf, c.n_leaves, *c.axes, w, c.skip);
            });
        };
        // This has to run before the scope below exists, or both builds would read the copy. The
        // scope ends with each pass, so the next case starts on the columns again.
        const Result<Hist> on_columns = build();
        const RowBlockScope scope(m);
        // Without a served copy the comparison would pass while testing nothing.
        ASSERT_NE(scoped_row_blocks(m), nullptr);
        expect_same_result(build(), on_columns);
    }
}

}  // namespace

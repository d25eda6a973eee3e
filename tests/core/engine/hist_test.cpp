#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <string>

#include "core/engine/hist.hpp"
#include "core/engine/qhist.hpp"
#include "core/loss/loss.hpp"
#include "grow_fixture.hpp"

namespace engine_hist_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// The defined sums written out naively: below 32768 rows, rows in list
// order; from there on each leaf's rows (in list order) cut into 8192-row
// pieces, piece sums added to zero in piece order.
Hist reference_hist(const BinnedMatrix& m, const GH& gh, const std::vector<std::uint32_t>& rows,
                    const std::vector<std::uint8_t>& leaf, std::size_t n_leaves, const std::vector<std::uint32_t>& axes,
                    const std::vector<float>& w, bool skip) {
    std::size_t n_bins = 0;
    for (auto a : axes) n_bins = std::max<std::size_t>(n_bins, m.grids[a].n_bins);
    Hist out = *Hist::try_zeros(n_leaves, axes.size(), n_bins);
    const std::size_t piece = rows.size() >= 32768 ? 8192 : std::max<std::size_t>(rows.size(), 1);
    for (std::size_t l = 0; l < n_leaves; ++l) {
        std::vector<std::uint32_t> own;
        for (const auto r : rows) {
            if (leaf[r] == l) own.push_back(r);
        }
        for (std::size_t begin = 0; begin < own.size(); begin += piece) {
            Hist part = *Hist::try_zeros(n_leaves, axes.size(), n_bins);
            for (std::size_t i = begin; i < std::min(own.size(), begin + piece); ++i) {
                const auto r = own[i];
                for (std::size_t a = 0; a < axes.size(); ++a) {
                    const auto c = part.cell(l, a, m.data[axes[a]][r]);
                    part.g[c] += static_cast<double>(gh.g[r]);
                    part.h[c] += static_cast<double>(gh.h[r]);
                    part.count[c] += 1;
                    if (!skip) part.wsum[c] += static_cast<double>(w[r]);
                }
            }
            for (std::size_t c = 0; c < out.g.size(); ++c) {
                out.g[c] += part.g[c];
                out.h[c] += part.h[c];
                out.wsum[c] += part.wsum[c];
                out.count[c] += part.count[c];
            }
        }
    }
    if (skip) {
        for (std::size_t c = 0; c < out.g.size(); ++c) out.wsum[c] = static_cast<double>(out.count[c]);
    }
    return out;
}

void expect_same_hist(const Hist& a, const Hist& b) {
    EXPECT_EQ(a.n_leaves, b.n_leaves);
    EXPECT_EQ(a.n_axes, b.n_axes);
    EXPECT_EQ(a.n_bins, b.n_bins);
    EXPECT_TRUE(same_bits(a.g, b.g));
    EXPECT_TRUE(same_bits(a.h, b.h));
    EXPECT_TRUE(same_bits(a.wsum, b.wsum));
    EXPECT_TRUE(same_bits(a.count, b.count));
}

struct BuildCase {
    const char* name;
    std::uint32_t n_rows;
    std::size_t n_axes;
    std::size_t n_leaves;
    bool skip;
    bool shuffled_subset;  // a random subset of rows in random order, with repeats
    bool skewed = false;   // one leaf of several pieces and a ragged tail, small leaves, empty leaves
};

}  // namespace

// Every kernel form (single/multi leaf, weighted/counted, full block of 8 and
// ragged blocks), one pass and chunked, equals the naive sums bit for bit.
TEST(Hist, BuildEqualsReferenceSums) {
    const BuildCase cases[] = {
        {"root weighted, 8 axes", 3000, 8, 1, false, false},
        {"root counted, 3 axes", 3000, 3, 1, true, false},
        {"multi-leaf weighted, 11 axes", 5000, 11, 4, false, true},
        {"multi-leaf counted, 16 axes", 5000, 16, 8, true, true},
        {"one pass at 32767 rows", 32767, 9, 2, false, false},
        {"chunked at 32768 rows", 32768, 9, 2, false, false},
        {"chunked pipeline, 20 chunks", 160000, 10, 4, false, true},
        {"chunked pipeline counted", 160000, 8, 16, true, false},
        {"chunked, skewed leaves", 70000, 9, 8, false, false, true},
        {"columns beyond the caches", 270000, 9, 4, false, true},
        {"root beyond the caches, pieces", 270000, 9, 1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = random_matrix(c.n_rows, c.n_axes, {255, 3, 17, 2, 64}, 11);
        const auto gh = random_gh(c.n_rows, 12);
        const auto w = random_weights(c.n_rows, 13);
        auto leaf = random_leaves(c.n_rows, c.n_leaves, 14);
        if (c.skewed) {
            for (std::uint32_t r = 0; r < c.n_rows; ++r) leaf[r] = r < 50000 ? 0 : static_cast<std::uint8_t>(2 + r % 3);
        }
        std::vector<std::uint32_t> rows = all_rows(c.n_rows);
        if (c.shuffled_subset) {
            TestRng rng(15);
            for (auto& r : rows) r = rng.below(c.n_rows);
        }
        std::vector<std::uint32_t> axes;
        for (std::size_t a = c.n_axes; a-- > 0;) axes.push_back(static_cast<std::uint32_t>(a));
        const Hist want = reference_hist(m, gh, rows, leaf, c.n_leaves, axes, w, c.skip);
        auto got = build_histogram(m, gh, rows, leaf, c.n_leaves, axes, w, c.skip);
        ASSERT_TRUE(got) << got.error().render();
        expect_same_hist(*got, want);
        if (c.n_leaves == 1) {
            // The root build that reads no leaf map sums the same bits.
            auto root = build_root_histogram(m, gh, rows, axes, w, c.skip);
            ASSERT_TRUE(root) << root.error().render();
            expect_same_hist(*root, want);
        }
    }
}

// The same histogram from 1 and 8 threads, below and above the chunk threshold.
TEST(Hist, IndependentOfThreadCount) {
    for (std::uint32_t n : {32767u, 32768u, 41000u, 140000u}) {
        SCOPED_TRACE(n);
        const auto m = random_matrix(n, 19, {255, 5, 130}, 21);
        const auto gh = random_gh(n, 22);
        const auto w = random_weights(n, 23);
        const auto leaf = random_leaves(n, 8, 24);
        const auto rows = all_rows(n);
        const auto axes = all_rows(19);
        for (bool skip : {false, true}) {
            auto one = with_threads(1, [&] { return build_histogram(m, gh, rows, leaf, 8, axes, w, skip); });
            auto many = with_threads(8, [&] { return build_histogram(m, gh, rows, leaf, 8, axes, w, skip); });
            ASSERT_TRUE(one && many);
            expect_same_hist(*one, *many);
            auto q = quantize_grad_hess(gh, 5, 2);
            ASSERT_TRUE(q);
            auto qone = with_threads(1, [&] { return build_quantized_histogram(m, *q, rows, leaf, 8, axes, w, skip); });
            auto qmany = with_threads(8, [&] { return build_quantized_histogram(m, *q, rows, leaf, 8, axes, w, skip); });
            ASSERT_TRUE(qone && qmany);
            expect_same_hist(*qone, *qmany);
        }
    }
}

TEST(Hist, BlockFunctionsAgreeWithTheLevelBuild) {
    const std::uint32_t n = 40000;
    const auto m = random_matrix(n, 5, {255, 4}, 31);
    const auto gh = random_gh(n, 32);
    const auto w = random_weights(n, 33);
    const auto leaf = random_leaves(n, 2, 34);
    const auto rows = all_rows(n);
    const std::vector<std::uint32_t> block = {4, 1, 2};
    const HistInputs in{m, gh, rows, leaf, 2, w, false};
    auto chunked = accumulate_axes_block_chunked(in, block);
    auto whole = build_histogram(m, gh, rows, leaf, 2, block, w, false);
    ASSERT_TRUE(chunked && whole);
    ASSERT_EQ(chunked->size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        const std::size_t nb = m.grids[block[k]].n_bins;
        ASSERT_EQ((*chunked)[k].ghc.size(), 2 * nb);
        for (std::size_t l = 0; l < 2; ++l) {
            for (std::size_t b = 0; b < nb; ++b) {
                const auto& cell = (*chunked)[k].ghc[l * nb + b];
                const auto c = whole->cell(l, k, b);
                EXPECT_EQ(cell.g, whole->g[c]);
                EXPECT_EQ(cell.count, whole->count[c]);
                EXPECT_EQ((*chunked)[k].wsum[l * nb + b], whole->wsum[c]);
            }
        }
    }
    // One pass differs from the chunked sums only by rounding; counts agree.
    auto one_pass = accumulate_axes_blocked(in, block);
    ASSERT_TRUE(one_pass);
    for (std::size_t k = 0; k < 3; ++k) {
        for (std::size_t i = 0; i < (*one_pass)[k].ghc.size(); ++i) {
            EXPECT_EQ((*one_pass)[k].ghc[i].count, (*chunked)[k].ghc[i].count);
            EXPECT_NEAR((*one_pass)[k].ghc[i].g, (*chunked)[k].ghc[i].g, 1e-9);
        }
    }
}

TEST(Hist, EdgeShapes) {
    const auto m = random_matrix(100, 3, {255, 3, 9}, 41);
    const auto gh = random_gh(100, 42);
    const std::vector<std::uint8_t> leaf(100, 0);
    // No rows: requested dimensions, all zero; surplus bins of small grids stay zero.
    auto empty_rows = build_histogram(m, gh, {}, leaf, 4, std::vector<std::uint32_t>{1, 2}, {}, true);
    ASSERT_TRUE(empty_rows);
    EXPECT_EQ(empty_rows->n_bins, 9u);
    EXPECT_EQ(empty_rows->g.size(), 4u * 2 * 9);
    EXPECT_TRUE(std::all_of(empty_rows->count.begin(), empty_rows->count.end(), [](auto c) { return c == 0; }));
    // No axes: empty lists.
    auto no_axes = build_histogram(m, gh, all_rows(100), leaf, 1, {}, {}, true);
    ASSERT_TRUE(no_axes);
    EXPECT_EQ(no_axes->n_axes, 0u);
    EXPECT_EQ(no_axes->n_bins, 0u);
    EXPECT_TRUE(no_axes->g.empty() && no_axes->count.empty());
    // Skipped weights: the weight list may be empty and wsum is the count.
    auto counted = build_histogram(m, gh, all_rows(100), leaf, 1, std::vector<std::uint32_t>{0, 1}, {}, true);
    ASSERT_TRUE(counted);
    for (std::size_t i = 0; i < counted->count.size(); ++i) EXPECT_EQ(counted->wsum[i], counted->count[i]);
    // The objectives' GradHess is accepted as it is.
    const GradHess owned{gh.g, gh.h};
    auto from_owned = build_histogram(m, owned, all_rows(100), leaf, 1, std::vector<std::uint32_t>{0, 1}, {}, true);
    ASSERT_TRUE(from_owned);
    EXPECT_EQ(*from_owned, *counted);
    // A row listed twice counts twice.
    const std::vector<std::uint32_t> twice = {7, 7};
    auto dup = build_histogram(m, gh, twice, leaf, 1, std::vector<std::uint32_t>{0}, {}, true);
    ASSERT_TRUE(dup);
    EXPECT_EQ(dup->count[m.data[0][7]], 2u);
    EXPECT_EQ(dup->g[m.data[0][7]], 2.0 * static_cast<double>(gh.g[7]));
}

TEST(Hist, GuardsReportTheirTexts) {
    auto m = random_matrix(50, 2, {5}, 51);
    const auto gh = random_gh(50, 52);
    std::vector<std::uint8_t> leaf(50, 0);
    const std::vector<float> w(50, 1.0f);
    const std::vector<std::uint32_t> axes = {0, 1};
    auto text_of = [](const Result<Hist>& r) { return r ? std::string("ok") : r.error().render(); };

    // At the root a non-zero leaf byte fails after the pass, so an earlier
    // out-of-range row is reported first.
    leaf[3] = 1;
    EXPECT_EQ(text_of(build_histogram(m, gh, std::vector<std::uint32_t>{3, 60}, leaf, 1, axes, w, false)),
              "internal bug: row out of leaf map");
    EXPECT_EQ(text_of(build_histogram(m, gh, std::vector<std::uint32_t>{3, 4}, leaf, 1, axes, w, false)),
              "internal bug: leaf id out of histogram range");
    EXPECT_EQ(text_of(build_histogram(m, gh, std::vector<std::uint32_t>{3}, leaf, 2, axes, w, false)), "ok");
    leaf[3] = 0;
    EXPECT_EQ(text_of(build_histogram(m, gh, std::vector<std::uint32_t>{3}, leaf, 1, axes, std::vector<float>(2), false)),
              "internal bug: weight");
    EXPECT_EQ(text_of(build_histogram(m, gh, std::vector<std::uint32_t>{3}, leaf, 1, std::vector<std::uint32_t>{2},
                                      w, false)),
              "internal bug: axis has no grid");
    m.data[1][9] = 7;  // beyond the 5-bin grid
    EXPECT_EQ(text_of(build_histogram(m, gh, all_rows(50), leaf, 1, axes, w, false)),
              "internal bug: bin id out of histogram range");
    m.data[1].resize(20);
    EXPECT_EQ(text_of(build_histogram(m, gh, std::vector<std::uint32_t>{30}, leaf, 1, axes, w, false)),
              "internal bug: row out of column");
}

// From 32768 rows on the rows are grouped by leaf and cut into pieces; the
// same faults are still reported, at the root and below it.
TEST(Hist, GuardsHoldOnThePiecesPath) {
    const std::uint32_t n = 40000;
    const auto gh = random_gh(n, 56);
    const std::vector<float> w(n, 1.0f);
    const std::vector<std::uint32_t> axes = {0, 1};
    auto text_of = [](const Result<Hist>& r) { return r ? std::string("ok") : r.error().render(); };
    for (const std::size_t n_leaves : {std::size_t{1}, std::size_t{4}}) {
        SCOPED_TRACE(n_leaves);
        auto m = random_matrix(n, 2, {5}, 55);
        auto leaf = random_leaves(n, n_leaves, 57);
        auto rows = all_rows(n);
        EXPECT_EQ(text_of(build_histogram(m, gh, rows, leaf, n_leaves, axes, w, false)), "ok");
        rows[30000] = n + 5;
        EXPECT_EQ(text_of(build_histogram(m, gh, rows, leaf, n_leaves, axes, w, false)),
                  "internal bug: row out of leaf map");
        rows[30000] = 30000;
        EXPECT_EQ(text_of(build_histogram(m, gh, rows, leaf, n_leaves, axes, std::vector<float>(n - 1), false)),
                  "internal bug: weight");
        leaf[n - 1] = static_cast<std::uint8_t>(n_leaves);
        EXPECT_EQ(text_of(build_histogram(m, gh, rows, leaf, n_leaves, axes, w, false)),
                  "internal bug: leaf id out of histogram range");
        leaf[n - 1] = 0;
        m.data[1][n - 2] = 9;  // beyond the 5-bin grid
        EXPECT_EQ(text_of(build_histogram(m, gh, rows, leaf, n_leaves, axes, w, false)),
                  "internal bug: bin id out of histogram range");
    }
}

// Rows of some leaves grouped by leaf equal the kept rows in list order,
// stably grouped: uneven and empty leaves, repeats, several row chunks.
TEST(Hist, GroupedRowsEqualCompactedThenGroupedRows) {
    const std::uint32_t n = 30000;
    TestRng rng(71);
    std::vector<std::uint32_t> rows(n);
    for (auto& r : rows) r = rng.below(n);  // random order, with repeats
    std::vector<std::uint8_t> leaf(n);
    for (std::uint32_t r = 0; r < n; ++r) leaf[r] = static_cast<std::uint8_t>(r % 7 == 0 ? 1 : (r % 3 == 0 ? 4 : 6));
    struct Case {
        const char* name;
        std::vector<bool> keep;  // empty: every leaf
    };
    const Case cases[] = {
        {"every leaf", {}},
        {"uneven leaves, empty kept leaves", {false, true, true, false, true, false, false, true}},
        {"one leaf", {false, false, false, false, false, false, true, false}},
        {"no leaf", std::vector<bool>(8, false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<bool[]> keep(new bool[c.keep.size() + 1]);
        for (std::size_t l = 0; l < c.keep.size(); ++l) keep[l] = c.keep[l];
        const std::span<const bool> keep_span(keep.get(), c.keep.size());
        for (const int threads : {1, 8}) {
            auto got = with_threads(threads, [&] { return group_rows_by_leaf(rows, leaf, 8, keep_span); });
            ASSERT_TRUE(got) << got.error().render();
            std::vector<std::uint32_t> want;
            std::vector<std::size_t> start;
            for (std::size_t l = 0; l < 8; ++l) {
                start.push_back(want.size());
                if (!c.keep.empty() && !c.keep[l]) continue;
                for (const auto r : rows) {
                    if (leaf[r] == l) want.push_back(r);
                }
            }
            start.push_back(want.size());
            EXPECT_EQ(std::vector<std::uint32_t>(got->rows.begin(), got->rows.end()), want);
            EXPECT_EQ(got->start, start);
        }
    }
}

// The first fault in list order is reported, from whichever chunk holds it.
TEST(Hist, GroupingReportsTheFirstFaultInListOrder) {
    const std::uint32_t n = 20000;
    std::vector<std::uint8_t> leaf(n, 0);
    const bool keep[2] = {false, true};
    auto text_of = [&](const std::vector<std::uint32_t>& rows) {
        auto r = group_rows_by_leaf(rows, leaf, 2, keep);
        return r ? std::string("ok") : r.error().render();
    };
    auto rows = all_rows(n);
    leaf[15000] = 3;
    EXPECT_EQ(text_of(rows), "internal bug: leaf id out of histogram range");
    rows[9000] = n + 1;  // an earlier chunk
    EXPECT_EQ(text_of(rows), "internal bug: row out of leaf map");
    rows[9000] = 9000;
    rows[15001] = n;  // after the bad leaf, in the same chunk
    EXPECT_EQ(text_of(rows), "internal bug: leaf id out of histogram range");
    leaf[15000] = 1;
    EXPECT_EQ(text_of(rows), "internal bug: row out of leaf map");
}

// A build over pre-grouped rows equals the build over the same rows listed,
// bit for bit, below and above the chunk threshold, at 1 and 8 threads
// (where few leaves cut the axes into narrower blocks), whether the grouping
// placed its rows or left that to the build.
TEST(Hist, GroupedBuildEqualsListedBuild) {
    for (const std::uint32_t n : {5000u, 70000u}) {
        SCOPED_TRACE(n);
        const auto m = random_matrix(n, 12, {255, 3, 40}, 81);
        const auto gh = random_gh(n, 82);
        const auto w = random_weights(n, 83);
        const auto leaf = random_leaves(n, 4, 84);
        const bool keep[4] = {false, true, true, false};
        std::vector<std::uint32_t> listed;
        for (std::uint32_t r = 0; r < n; ++r) {
            if (keep[leaf[r]]) listed.push_back(r);
        }
        const auto axes = all_rows(12);
        const auto rows = all_rows(n);
        for (const bool skip : {false, true}) {
            const Hist want = reference_hist(m, gh, listed, leaf, 4, axes, w, skip);
            for (const int threads : {1, 8}) {
                for (const bool defer : {false, true}) {
                    SCOPED_TRACE(defer);
                    auto got = with_threads(threads, [&]() -> Result<Hist> {
                        QM_TRY_ASSIGN(const LeafRows groups, group_rows_by_leaf(rows, leaf, 4, keep, defer));
                        return build_histogram_grouped(m, gh, groups, leaf, 4, axes, w, skip);
                    });
                    ASSERT_TRUE(got) << got.error().render();
                    expect_same_hist(*got, want);
                }
            }
        }
    }
}

// A failed build leaves nothing behind for the next build on the thread.
TEST(Hist, BuildAfterAFailedBuildIsUnaffected) {
    const std::uint32_t n = 40000;
    auto m = random_matrix(n, 9, {255, 5}, 91);
    const auto gh = random_gh(n, 92);
    const auto w = random_weights(n, 93);
    const auto leaf = random_leaves(n, 2, 94);
    const auto rows = all_rows(n);
    const auto axes = all_rows(9);
    const Hist want = reference_hist(m, gh, rows, leaf, 2, axes, w, false);
    for (const int threads : {1, 8}) {
        auto bad = m;
        bad.data[1][n / 2] = 200;  // beyond the 5-bin grid
        EXPECT_FALSE(with_threads(threads, [&] { return build_histogram(bad, gh, rows, leaf, 2, axes, w, false); }));
        auto got = with_threads(threads, [&] { return build_histogram(m, gh, rows, leaf, 2, axes, w, false); });
        ASSERT_TRUE(got);
        expect_same_hist(*got, want);
    }
}

namespace {

// Ten axes (one of 255 bins), gradients, weights and every row, for the
// sibling-subtraction tests.
struct SiblingData {
    BinnedMatrix m;
    GH gh;
    std::vector<float> w;
    std::vector<std::uint32_t> rows;
};

SiblingData sibling_data(std::uint32_t n, std::uint64_t seed) {
    return {random_matrix(n, 10, {255, 7}, seed), random_gh(n, seed + 1), random_weights(n, seed + 2), all_rows(n)};
}

}  // namespace

// Sibling subtraction: derived cells are parent minus smaller child, counts
// are exact, values agree with a direct build up to rounding.
TEST(Hist, SiblingSubtractionMatchesDirectBuild) {
    for (std::uint32_t n : {3000u, 70000u}) {
        SCOPED_TRACE(n);
        const auto [m, gh, w, rows] = sibling_data(n, 61);
        const std::size_t P = 2;
        const auto parent_leaf = random_leaves(n, P, 64);
        const std::vector<std::uint32_t> parent_axes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        auto parent = build_histogram(m, gh, rows, parent_leaf, P, parent_axes, w, false);
        ASSERT_TRUE(parent);
        // Child level: split on axis 3 at bin 100, children j and j + P.
        std::vector<std::uint8_t> child_leaf(parent_leaf);
        std::vector<std::size_t> counts(2 * P, 0);
        for (auto r : rows) {
            if (m.data[3][r] != 0 && m.data[3][r] <= 100) child_leaf[r] |= 2;
            counts[child_leaf[r]]++;
        }
        std::vector<SiblingTriple> triples;
        std::vector<bool> smaller(2 * P, false);
        for (std::size_t j = 0; j < P; ++j) {
            const std::size_t s = counts[j + P] < counts[j] ? j + P : j;
            triples.push_back({j, s, s == j ? j + P : j});
            smaller[s] = true;
        }
        std::vector<std::uint32_t> small_rows;
        for (auto r : rows) {
            if (smaller[child_leaf[r]]) small_rows.push_back(r);
        }
        const std::vector<std::uint32_t> child_axes = {7, 1, 3};  // a subset with the largest grid
        const std::vector<std::size_t> axis_map = {7, 1, 3};
        auto child = build_histogram(m, gh, small_rows, child_leaf, 2 * P, child_axes, w, false);
        auto direct = build_histogram(m, gh, rows, child_leaf, 2 * P, child_axes, w, false);
        ASSERT_TRUE(child && direct);
        const Hist small = *child;
        ASSERT_TRUE(subtract_sibling_into(*child, *parent, triples, axis_map));
        for (const auto& t : triples) {
            for (std::size_t k = 0; k < child_axes.size(); ++k) {
                for (std::size_t b = 0; b < child->n_bins; ++b) {
                    const auto ct = child->cell(t.larger, k, b);
                    const auto cs = child->cell(t.smaller, k, b);
                    const auto cp = parent->cell(t.parent, axis_map[k], b);
                    EXPECT_EQ(child->g[ct], child->count[ct] == 0 ? 0.0 : parent->g[cp] - small.g[cs]);
                    EXPECT_EQ(child->count[ct], direct->count[ct]);
                    EXPECT_NEAR(child->g[ct], direct->g[ct], 1e-9);
                    EXPECT_NEAR(child->wsum[ct], direct->wsum[ct], 1e-9);
                    EXPECT_EQ(child->count[cs], direct->count[cs]);
                }
            }
        }
    }
}

// Deriving the larger children inside the build gives what building the
// smaller children and subtracting after gives, bit for bit, weighted and
// counted, with a smaller child without rows, and the same first error.
TEST(Hist, SubtractedBuildEqualsBuildThenSubtract) {
    for (const std::uint32_t n : {3000u, 70000u}) {
        SCOPED_TRACE(n);
        const auto [m, gh, w, rows] = sibling_data(n, 101);
        const std::size_t P = 4;
        auto parent_leaf = random_leaves(n, P, 104);
        for (auto& l : parent_leaf) l = l == 3 ? 2 : l;  // parent leaf 3 has no rows
        const std::vector<std::uint32_t> parent_axes = all_rows(10);
        std::vector<std::uint8_t> child_leaf(parent_leaf);
        for (const auto r : rows) {
            // Parent 1's rows all stay on one side: its smaller child 5 is empty.
            if (m.data[3][r] != 0 && m.data[3][r] <= 100 && parent_leaf[r] != 1) child_leaf[r] |= 4;
        }
        std::vector<SiblingTriple> triples;
        bool smaller[2 * P] = {};
        for (std::size_t j = 0; j < P; ++j) {
            const std::size_t s = j % 2 == 0 ? j : j + P;
            triples.push_back({j, s, s == j ? j + P : j});
            smaller[s] = true;
        }
        const std::vector<std::uint32_t> child_axes = {7, 1, 3, 0, 2, 4, 5, 6, 8, 9};
        const std::vector<std::size_t> axis_map = {7, 1, 3, 0, 2, 4, 5, 6, 8, 9};
        for (const bool skip : {false, true}) {
            SCOPED_TRACE(skip);
            auto parent = build_histogram(m, gh, rows, parent_leaf, P, parent_axes, w, skip);
            ASSERT_TRUE(parent);
            auto groups = group_rows_by_leaf(rows, child_leaf, 2 * P, smaller);
            ASSERT_TRUE(groups);
            auto want = build_histogram_grouped(m, gh, *groups, child_leaf, 2 * P, child_axes, w, skip);
            ASSERT_TRUE(want);
            ASSERT_TRUE(subtract_sibling_into(*want, *parent, triples, axis_map));
            for (const int threads : {1, 8}) {
                auto got = with_threads(threads, [&] {
                    return build_histogram_subtracted(m, gh, *groups, child_leaf, 2 * P, child_axes, w, skip, *parent,
                                                      triples, axis_map);
                });
                ASSERT_TRUE(got) << got.error().render();
                expect_same_hist(*got, *want);
                // The same with the rows placed inside the build.
                auto placed_inside = with_threads(threads, [&]() -> Result<Hist> {
                    QM_TRY_ASSIGN(const LeafRows deferred, group_rows_by_leaf(rows, child_leaf, 2 * P, smaller, true));
                    return build_histogram_subtracted(m, gh, deferred, child_leaf, 2 * P, child_axes, w, skip, *parent,
                                                      triples, axis_map);
                });
                ASSERT_TRUE(placed_inside) << placed_inside.error().render();
                expect_same_hist(*placed_inside, *want);
            }
            // A parent with fewer rows than a smaller child underflows, as before.
            Hist poor = *parent;
            poor.count[poor.cell(2, 1, m.data[1][5])] = 0;
            Hist built = *build_histogram_grouped(m, gh, *groups, child_leaf, 2 * P, child_axes, w, skip);
            auto old_way = subtract_sibling_into(built, poor, triples, axis_map);
            auto fused = build_histogram_subtracted(m, gh, *groups, child_leaf, 2 * P, child_axes, w, skip, poor,
                                                    triples, axis_map);
            ASSERT_FALSE(old_way);
            ASSERT_FALSE(fused);
            EXPECT_EQ(fused.error().render(), old_way.error().render());
        }
    }
}

TEST(Hist, SubtractionShapeChecks) {
    const Hist parent = *Hist::try_zeros(2, 3, 10);
    struct Case {
        std::size_t leaves, axes, bins, map_len;
        const char* text;
    };
    const Case cases[] = {
        {2, 3, 10, 3, "shape mismatch: subtract_sibling_into: child n_leaves 2 != 2·parent 2"},
        {4, 3, 10, 2, "shape mismatch: subtract_sibling_into: child n_axes 3 != axis_map len 2"},
        {4, 3, 11, 3, "shape mismatch: subtract_sibling_into: child n_bins 11 > parent n_bins 10"},
    };
    for (const auto& c : cases) {
        Hist child = *Hist::try_zeros(c.leaves, c.axes, c.bins);
        const std::vector<std::size_t> map(c.map_len, 0);
        const std::vector<SiblingTriple> triples = {{0, 0, 2}};
        auto s = subtract_sibling_into(child, parent, triples, map);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().render(), c.text);
    }
    // A derived cell without rows is exactly zero, whatever rounding residue
    // the two sums leave.
    {
        Hist p2 = *Hist::try_zeros(1, 1, 2);
        Hist c2 = *Hist::try_zeros(2, 1, 2);
        p2.g = {0.1 + 0.2, 1.0};
        p2.count = {3, 2};
        c2.g = {0.3, 0.25, 0.0, 0.0};
        c2.count = {3, 1, 0, 0};
        ASSERT_TRUE(subtract_sibling_into(c2, p2, std::vector<SiblingTriple>{{0, 0, 1}}, std::vector<std::size_t>{0}));
        EXPECT_EQ(c2.g[2], 0.0);  // 0.1 + 0.2 - 0.3 would leave 5.55e-17
        EXPECT_EQ(c2.count[2], 0u);
        EXPECT_EQ(c2.g[3], 0.75);
        EXPECT_EQ(c2.count[3], 1u);
    }
    // A smaller child with more rows than its parent underflows.
    Hist child = *Hist::try_zeros(4, 1, 10);
    child.count[0] = 1;
    auto s = subtract_sibling_into(child, parent, std::vector<SiblingTriple>{{0, 0, 2}}, std::vector<std::size_t>{0});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().render(), "internal bug: subtract_sibling count underflow");
}

namespace {

// Frees garbage-filled lists of a level histogram's shape, so that a build
// leaving a cell unset reads junk from reused memory rather than zero from
// fresh pages.
void dirty_heap(std::size_t n_leaves, std::size_t n_axes, std::size_t n_bins) {
    Hist junk = *Hist::try_for_overwrite(n_leaves, n_axes, n_bins);
    std::fill(junk.g.begin(), junk.g.end(), std::nan(""));
    std::fill(junk.h.begin(), junk.h.end(), -1.5);
    std::fill(junk.wsum.begin(), junk.wsum.end(), 7.25);
    std::fill(junk.count.begin(), junk.count.end(), 0xdeadbeefu);
}

}  // namespace

// Level cells start unset and the build sets each once: cells past an
// axis' own bins, leaves without rows and smaller children without rows
// must still come back zero, on one pass and on pieces, whole and fused.
TEST(Hist, CellsNoRowReachesAreZeroOnReusedMemory) {
    for (const std::uint32_t n : {3000u, 70000u}) {
        SCOPED_TRACE(n);
        const auto m = random_matrix(n, 5, {255, 3, 17, 2, 64}, 131);
        const auto gh = random_gh(n, 132);
        const auto w = random_weights(n, 133);
        const auto rows = all_rows(n);
        const std::vector<std::uint32_t> axes = {1, 0, 4, 3, 2};
        // Parent leaves 0..3 with leaf 3 empty; children split on axis 4.
        auto parent_leaf = random_leaves(n, 4, 134);
        for (auto& l : parent_leaf) l = l == 3 ? 1 : l;
        std::vector<std::uint8_t> child_leaf(parent_leaf);
        for (const auto r : rows) {
            if (m.data[4][r] <= 20) child_leaf[r] |= 4;
        }
        for (const bool skip : {false, true}) {
            SCOPED_TRACE(skip);
            dirty_heap(8, axes.size(), 255);
            auto direct = build_histogram(m, gh, rows, child_leaf, 8, axes, w, skip);
            ASSERT_TRUE(direct);
            expect_same_hist(*direct, reference_hist(m, gh, rows, child_leaf, 8, axes, w, skip));

            auto parent = build_histogram(m, gh, rows, parent_leaf, 4, axes, w, skip);
            ASSERT_TRUE(parent);
            std::vector<SiblingTriple> triples;
            bool smaller[8] = {};
            for (std::size_t j = 0; j < 4; ++j) {
                const std::size_t s = j == 3 || j % 2 == 0 ? j : j + 4;  // smaller child 3 has no rows
                triples.push_back({j, s, s == j ? j + 4 : j});
                smaller[s] = true;
            }
            auto groups = group_rows_by_leaf(rows, child_leaf, 8, smaller);
            ASSERT_TRUE(groups);
            const std::vector<std::size_t> axis_map = {0, 1, 2, 3, 4};
            for (const int threads : {1, 8}) {
                dirty_heap(8, axes.size(), 255);
                auto want = build_histogram_grouped(m, gh, *groups, child_leaf, 8, axes, w, skip);
                ASSERT_TRUE(want);
                for (std::size_t l = 0; l < 8; ++l) {
                    if (smaller[l]) continue;
                    for (std::size_t c = want->cell(l, 0, 0); c < want->cell(l + 1, 0, 0); ++c) {
                        ASSERT_EQ(want->count[c], 0u);
                        ASSERT_EQ(std::bit_cast<std::uint64_t>(want->g[c]), 0u);
                        ASSERT_EQ(std::bit_cast<std::uint64_t>(want->wsum[c]), 0u);
                    }
                }
                ASSERT_TRUE(subtract_sibling_into(*want, *parent, triples, axis_map));
                dirty_heap(8, axes.size(), 255);
                auto got = with_threads(threads, [&] {
                    return build_histogram_subtracted(m, gh, *groups, child_leaf, 8, axes, w, skip, *parent, triples,
                                                      axis_map);
                });
                ASSERT_TRUE(got) << got.error().render();
                expect_same_hist(*got, *want);
            }
        }
    }
}

}  // namespace engine_hist_test

#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "banding_fixture.hpp"
#include "core/banding/distill.hpp"
#include "core/util/cpu.hpp"
#include "model_fixture.hpp"

namespace banding_distill_test {

using namespace quorvel;
using namespace quorvel::banding;
using namespace quorvel::testing;

namespace {

const Measure kMeasure{{0.25, 0.25, 0.25, 0.25}, {0.5, 0.5}, {0.5, 0.5}};

struct DistilRows {
    std::vector<std::vector<std::uint32_t>> cells{{1, 1, 2, 3}, {0, 1, 0, 1}, {1, 1, 0, 0}};
    std::vector<double> h{1, 1, 2, 2}, mass{1, 1, 1, 1}, target{1.0, 3.0, 2.0, 6.0};
    BandingRows rows() const {
        return BandingRows{cells, h, mass, target, 1.0, std::numeric_limits<double>::infinity()};
    }
};

TableMap main_map() {
    TableMap m;
    // Raw 0 in bands {0}, {1, 2}, {3}: no row reaches band 0.
    m.emplace(FeatureSet{0}, Banded{{0}, {{0, 1, 1, 2}}, {3}, {0.5, 0.0, 0.0}, FeatureSet{0}});
    return m;
}

}  // namespace

TEST(BandingDistill, NoSweepsChangesNothing) {
    DistilRows d;
    TableMap m = main_map();
    double f0 = 0.25;
    BandingOptions opt;
    opt.distill_sweeps = 0;
    ASSERT_TRUE(distill(m, f0, d.rows(), kMeasure, opt));
    EXPECT_EQ(f0, 0.25);
    EXPECT_EQ(m.at(FeatureSet{0}).values, (std::vector<double>{0.5, 0.0, 0.0}));
}

TEST(BandingDistill, FitsTheRowsAndKeepsEmptyBandsAtTheirAnchor) {
    DistilRows d;
    TableMap m = main_map();
    double f0 = 0.0;
    BandingOptions opt;
    opt.pseudo_mass = 0.0;  // no shrinkage: plain curvature-weighted means
    opt.distill_sweeps = 60;
    ASSERT_TRUE(distill(m, f0, d.rows(), kMeasure, opt));
    const auto& v = m.at(FeatureSet{0}).values;
    EXPECT_EQ(v[0], 0.5);  // no row and no prior mass: unchanged
    // Band 1 rows: targets 1, 3, 2 with h 1, 1, 2 -> mean 2; band 2: 6.
    EXPECT_NEAR(f0 + v[1], 2.0, 1e-9);
    EXPECT_NEAR(f0 + v[2], 6.0, 1e-9);

    // With prior mass an empty band is held exactly at its anchor.
    TableMap p = main_map();
    double g0 = 0.0;
    opt.pseudo_mass = 0.5;
    ASSERT_TRUE(distill(p, g0, d.rows(), kMeasure, opt));
    EXPECT_EQ(p.at(FeatureSet{0}).values[0], 0.5);
}

TEST(BandingDistill, HigherOrdersOnlyMoveTheIntercept) {
    DistilRows d;
    TableMap m;
    m.emplace(FeatureSet{0, 1, 2}, Banded{{0, 1, 2}, {{0, 0, 0, 0}, {0, 0}, {0, 0}}, {1, 1, 1}, {1.0}, FeatureSet{0, 1, 2}});
    double f0 = 0.0;
    BandingOptions opt;
    opt.distill_sweeps = 1;
    ASSERT_TRUE(distill(m, f0, d.rows(), kMeasure, opt));
    // Weighted mean residual: (0 + 2 + 2 + 10) / 6.
    EXPECT_DOUBLE_EQ(f0, 14.0 / 6.0);
    EXPECT_EQ(m.at(FeatureSet{0, 1, 2}).values, (std::vector<double>{1.0}));
}

namespace {

// The backfitting written as one serial pass over the rows per table, the
// reference the chunked passes must match bit for bit (no prior mass, so
// every band value is its rows' curvature-weighted mean of the residual).
void reference_distil(TableMap& map, double& f0, const BandingRows& rows, std::uint64_t sweeps) {
    const std::size_t n = rows.h.size();
    std::vector<Banded*> order;
    for (auto& [key, b] : map)
        if (key.order() == 2) order.push_back(&b);
    for (auto& [key, b] : map)
        if (key.order() == 1) order.push_back(&b);
    std::vector<std::vector<std::size_t>> cell(order.size(), std::vector<std::size_t>(n));
    std::vector<std::vector<double>> anchor(order.size());
    for (std::size_t t = 0; t < order.size(); ++t) {
        anchor[t] = order[t]->values;
        for (std::size_t r = 0; r < n; ++r) cell[t][r] = *order[t]->flat_of_cells(rows.column_cells, r);
    }
    // The starting prediction adds the tables in feature-set order.
    std::vector<double> pred(n, f0);
    for (std::size_t r = 0; r < n; ++r)
        for (const auto& [key, b] : map) pred[r] += b.values[*b.flat_of_cells(rows.column_cells, r)];
    double h_total = 0.0;
    for (double h : rows.h) h_total += h;
    for (std::uint64_t s = 0; s < sweeps; ++s) {
        for (std::size_t t = 0; t < order.size(); ++t) {
            Banded& b = *order[t];
            std::vector<double> num(b.values.size(), 0.0), wt(b.values.size(), 0.0);
            for (std::size_t r = 0; r < n; ++r) {
                num[cell[t][r]] += rows.h[r] * ((rows.target[r] - pred[r]) + b.values[cell[t][r]]);
                wt[cell[t][r]] += rows.h[r];
            }
            std::vector<double> change(b.values.size(), 0.0);
            for (std::size_t c = 0; c < b.values.size(); ++c) {
                if (!(wt[c] + 0.0 > 0.0)) continue;
                const double v = (0.0 * anchor[t][c] + num[c]) / (wt[c] + 0.0);
                change[c] = v - b.values[c];
                b.values[c] = v;
            }
            for (std::size_t r = 0; r < n; ++r) pred[r] += change[cell[t][r]];
        }
        double d = 0.0;
        for (std::size_t r = 0; r < n; ++r) d += (rows.target[r] - pred[r]) * rows.h[r];
        f0 += d / h_total;
        for (std::size_t r = 0; r < n; ++r) pred[r] += d / h_total;
    }
}

// Distils the map that `start` builds on one thread and on eight with each
// width of vector kernel (plain, 256-bit, 512-bit) and expects the
// reference's values and intercept bit for bit.
template <class Start>
void expect_reference(Start start, const BandingRows& rows, const Measure& measure, const BandingOptions& opt,
                      const std::string& label) {
    TableMap want = start();
    double want_f0 = 0.5;
    reference_distil(want, want_f0, rows, opt.distill_sweeps);
    for (const auto& [threads, width] : {std::pair{1, 0}, std::pair{1, 256}, std::pair{1, 512}, std::pair{8, 0},
                                         std::pair{8, 256}, std::pair{8, 512}}) {
        TableMap got = start();
        double f0 = 0.5;
        tbb::task_arena arena(threads);
        use_plain_kernels_only(width == 0);
        use_no_avx512_kernels(width == 256);
        const Status s = arena.execute([&] { return distill(got, f0, rows, measure, opt); });
        use_plain_kernels_only(false);
        use_no_avx512_kernels(false);
        ASSERT_TRUE(s);
        const std::string at = label + ", " + std::to_string(threads) + " threads, width " + std::to_string(width);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(f0), std::bit_cast<std::uint64_t>(want_f0)) << at;
        for (const auto& [key, b] : want) {
            const auto& v = got.at(key).values;
            ASSERT_EQ(v.size(), b.values.size());
            for (std::size_t c = 0; c < v.size(); ++c)
                EXPECT_EQ(std::bit_cast<std::uint64_t>(v[c]), std::bit_cast<std::uint64_t>(b.values[c]))
                    << at << ", cell " << c;
        }
    }
}

// expect_reference on rows of unit sigma and no mean-square cap, without
// pseudo mass, in `sweeps` sweeps.
template <class Start>
void expect_reference(Start start, const std::vector<std::vector<std::uint32_t>>& cells, const std::vector<double>& h,
                      const std::vector<double>& mass, const std::vector<double>& target, const Measure& measure,
                      std::uint64_t sweeps, const std::string& label) {
    const BandingRows rows{cells, h, mass, target, 1.0, std::numeric_limits<double>::infinity()};
    BandingOptions opt;
    opt.pseudo_mass = 0.0;
    opt.distill_sweeps = sweeps;
    expect_reference(start, rows, measure, opt, label);
}

std::uint64_t lcg(std::uint64_t& state) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
}

// Main tables over features 0 (a cells) and 1 (b cells) and their pair, every
// cell at its own band, starting from the given values.
TableMap mains_and_pair(std::size_t a, std::size_t b, double pair_value) {
    TableMap m;
    m.emplace(FeatureSet{0}, Banded{{0}, {identity_cells(a)}, {a}, std::vector<double>(a, 0.1), FeatureSet{0}});
    m.emplace(FeatureSet{1}, Banded{{1}, {identity_cells(b)}, {b}, std::vector<double>(b, -0.1), FeatureSet{1}});
    m.emplace(FeatureSet{0, 1}, Banded{{0, 1}, {identity_cells(a), identity_cells(b)}, {a, b},
                                       std::vector<double>(a * b, pair_value), FeatureSet{0, 1}});
    return m;
}

}  // namespace

// Row counts around the row chunk and cell groups of every size: skewed
// cells (one holds most rows), many small ones, a pair over both.
TEST(BandingDistill, ChunkedPassesMatchARowOrderPassOnOneAndEightThreads) {
    for (const std::size_t n : {std::size_t{16383}, std::size_t{16384}, std::size_t{32769}, std::size_t{50001}}) {
        std::vector<std::vector<std::uint32_t>> cells(3, std::vector<std::uint32_t>(n));
        std::vector<double> h(n), mass(n, 1.0), target(n);
        std::uint64_t state = 12345;
        auto next = [&] { return lcg(state); };
        for (std::size_t r = 0; r < n; ++r) {
            cells[0][r] = static_cast<std::uint32_t>(next() % 10 < 8 ? 1 : 1 + next() % 39);
            cells[1][r] = static_cast<std::uint32_t>(next() % 7);
            cells[2][r] = static_cast<std::uint32_t>(next() % 3);
            h[r] = 0.5 + static_cast<double>(next() % 1000) / 997.0;
            target[r] = static_cast<double>(next() % 2000) / 311.0 - 3.0;
        }
        const Measure measure{std::vector<double>(40, 1.0 / 40), std::vector<double>(7, 1.0 / 7),
                              std::vector<double>(3, 1.0 / 3)};
        auto start = [&] {
            TableMap m;
            m.emplace(FeatureSet{0}, Banded{{0}, {identity_cells(40)}, {40}, std::vector<double>(40, 0.1), FeatureSet{0}});
            m.emplace(FeatureSet{1}, Banded{{1}, {identity_cells(7)}, {7}, std::vector<double>(7, -0.2), FeatureSet{1}});
            m.emplace(FeatureSet{2}, Banded{{2}, {identity_cells(3)}, {3}, {0.3, 0.0, -0.3}, FeatureSet{2}});
            std::vector<std::uint32_t> pair_map(40);
            for (std::size_t c = 0; c < 40; ++c) pair_map[c] = static_cast<std::uint32_t>(c % 9);
            m.emplace(FeatureSet{0, 1}, Banded{{0, 1}, {pair_map, identity_cells(7)}, {9, 7}, std::vector<double>(63, 0.05),
                                               FeatureSet{0, 1}});
            return m;
        };
        expect_reference(start, cells, h, mass, target, measure, 3, std::to_string(n) + " rows");
    }
}

// A pair table past 65,536 cells (its cells do not fit 16 bits) beside an
// order-3 table, which only the starting prediction reads.
TEST(BandingDistill, WideTablesAndHigherOrdersMatchARowOrderPass) {
    const std::size_t n = 3001, a = 300, b = 250;
    std::vector<std::vector<std::uint32_t>> cells(3, std::vector<std::uint32_t>(n));
    std::vector<double> h(n), mass(n, 1.0), target(n);
    std::uint64_t state = 777;
    for (std::size_t r = 0; r < n; ++r) {
        cells[0][r] = static_cast<std::uint32_t>(r % 7 == 0 ? 5 : lcg(state) % a);
        cells[1][r] = static_cast<std::uint32_t>(lcg(state) % b);
        cells[2][r] = static_cast<std::uint32_t>(lcg(state) % 2);
        h[r] = 0.25 + static_cast<double>(lcg(state) % 1000) / 613.0;
        target[r] = static_cast<double>(lcg(state) % 2000) / 97.0 - 10.0;
    }
    const Measure measure{std::vector<double>(a, 1.0 / a), std::vector<double>(b, 1.0 / b), {0.5, 0.5}};
    auto start = [&] {
        TableMap m = mains_and_pair(a, b, 0.01);
        m.emplace(FeatureSet{0, 1, 2}, Banded{{0, 1, 2}, {std::vector<std::uint32_t>(a, 0), std::vector<std::uint32_t>(b, 0),
                                                          identity_cells(2)},
                                              {1, 1, 2}, {0.2, -0.2}, FeatureSet{0, 1, 2}});
        return m;
    };
    expect_reference(start, cells, h, mass, target, measure, 2, "wide pair");
}

// Eleven cells of some 5,500 rows, more than a parallel pass carries from
// one task of terms to the next, beside and between small cells it sums
// afterwards, on rows that end inside a task; and a pair table with no cell
// that large.
TEST(BandingDistill, ManyLargeCellsMatchARowOrderPass) {
    const std::size_t n = 61441, a = 13, b = 40;
    std::vector<std::vector<std::uint32_t>> cells(2, std::vector<std::uint32_t>(n));
    std::vector<double> h(n), mass(n, 1.0), target(n);
    std::uint64_t state = 4242;
    for (std::size_t r = 0; r < n; ++r) {
        // Cells 1 and 6 of the first feature are small; the other eleven
        // hold about 5,500 rows each.
        static constexpr std::uint32_t kLarge[11] = {0, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12};
        const std::uint64_t u = lcg(state) % 1000;
        cells[0][r] = u < 10 ? 1 : u < 20 ? 6 : kLarge[u % 11];
        cells[1][r] = static_cast<std::uint32_t>(lcg(state) % b);
        h[r] = 0.5 + static_cast<double>(lcg(state) % 1000) / 751.0;
        target[r] = static_cast<double>(lcg(state) % 2000) / 173.0 - 5.0;
    }
    const Measure measure{std::vector<double>(a, 1.0 / a), std::vector<double>(b, 1.0 / b)};
    auto start = [&] { return mains_and_pair(a, b, 0.02); };
    expect_reference(start, cells, h, mass, target, measure, 2, "many large cells");
}

// A row whose band cell is past its table's values is named, whether the
// table is distilled or only read by the starting prediction, at one thread
// and at several; with no rows nothing is past any table.
TEST(BandingDistill, ACellPastItsTableIsNamed) {
    DistilRows d;
    const std::vector<std::vector<std::uint32_t>> maps3{{0, 1, 1, 2}, {0, 1}, {0, 1}};
    struct Case {
        const char* name;
        FeatureSet key;
        Banded table;
    };
    const std::vector<Case> cases{
        // Rows 2 and 3 reach band 2 of raw 0.
        {"distilled", FeatureSet{0}, Banded{{0}, {{0, 1, 1, 2}}, {3}, {0.5, 0.0}, FeatureSet{0}}},
        // Row 3 reaches cell 10 of the 3 x 2 x 2 grid.
        {"order 3", FeatureSet{0, 1, 2}, Banded{{0, 1, 2}, maps3, {3, 2, 2}, std::vector<double>(10, 0.0), FeatureSet{0, 1, 2}}},
    };
    for (const Case& c : cases) {
        for (const int threads : {1, 8}) {
            TableMap m = main_map();
            m.insert_or_assign(c.key, c.table);
            double f0 = 0.0;
            tbb::task_arena arena(threads);
            const Status s = arena.execute([&] { return distill(m, f0, d.rows(), kMeasure, BandingOptions{}); });
            EXPECT_EQ(render(s), "internal bug: banding: distil value index out of range") << c.name << " " << threads;
        }
        TableMap m = main_map();
        m.insert_or_assign(c.key, c.table);
        double f0 = 0.0;
        const DistilRows none{{{}, {}, {}}, {}, {}, {}};
        EXPECT_TRUE(distill(m, f0, none.rows(), kMeasure, BandingOptions{})) << c.name;
    }
}

}  // namespace banding_distill_test

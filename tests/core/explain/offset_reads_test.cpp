#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "core/explain/offset_reads.hpp"
#include "core/util/cpu.hpp"

namespace quorvel {
namespace {

// Every sink of every kernel (plain, and the vector ones where the CPU has
// them) bit for bit: a three-axis read with a class map on one axis and its
// twin, shares divided by 3, point counts around the vector widths; a cell
// past its axis fails the read.
TEST(OffsetReads, VectorKernelsWriteWhatThePlainOnesWrite) {
    const std::vector<std::uint32_t> raw{0, 2, 3};
    const std::vector<std::uint64_t> extents{5, 3, 4}, strides{12, 4, 1};
    const std::vector<std::vector<std::uint32_t>> maps{{0, 0, 1, 2, 3, 4, 4}};  // raw 0 has 7 cells in 5 classes
    std::vector<double> values(60), twin(60);
    for (std::size_t v = 0; v < values.size(); ++v) {
        values[v] = 0.1 * static_cast<double>(v) - 2.9;
        twin[v] = 1.0 / static_cast<double>(v + 3);
    }
    const auto read = OffsetRead::build(raw, extents, strides, values, maps, 4);
    ASSERT_TRUE(read.has_value());
    for (std::size_t n : {std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{41}}) {
        std::vector<std::vector<std::uint32_t>> cells(4, std::vector<std::uint32_t>(n));
        for (std::size_t i = 0; i < n; ++i) {
            cells[0][i] = static_cast<std::uint32_t>((i * 5 + 1) % 7);
            cells[2][i] = static_cast<std::uint32_t>((i * 2) % 3);
            cells[3][i] = static_cast<std::uint32_t>((i * 3 + 2) % 4);
        }
        const std::uint32_t* of_raw[4] = {cells[0].data(), cells[1].data(), cells[2].data(), cells[3].data()};
        std::vector<std::vector<double>> outs;
        for (bool plain_only : {true, false}) {
            use_plain_kernels_only(plain_only);
            std::vector<double> out(6 * n, 0.25);
            ReadSinks s, t;
            s.sum = out.data();
            s.raw_sum = out.data() + n;
            s.share = ReadSinks::Share::Divide;
            s.k = 3.0;
            s.shares = {out.data() + 2 * n, out.data() + 3 * n};
            t.sum = out.data() + 4 * n;
            t.share = ReadSinks::Share::Multiply;
            t.k = 0.5;
            t.shares = {out.data() + 5 * n};
            ASSERT_TRUE(add_offset_read_twin(*read, twin, of_raw, n, s, t));
            ASSERT_TRUE(add_offset_read(*read, of_raw, n, s));
            outs.push_back(std::move(out));
            const std::uint32_t kept = cells[3][n - 1];
            cells[3][n - 1] = 4;
            std::vector<double> scratch(n);
            ReadSinks only_sum;
            only_sum.sum = scratch.data();
            EXPECT_FALSE(add_offset_read(*read, of_raw, n, only_sum)) << n;
            cells[3][n - 1] = kept;
        }
        use_plain_kernels_only(false);
        for (std::size_t i = 0; i < outs[0].size(); ++i)
            ASSERT_EQ(std::bit_cast<std::uint64_t>(outs[0][i]), std::bit_cast<std::uint64_t>(outs[1][i])) << n << " " << i;
        // Point 0: raw cells (1, -, 0, 2) read classes (0, 0, 2), flat index 2.
        EXPECT_EQ(outs[0][0], 0.25 + values[2] + values[2]);
    }
}

// A class map read at every length around the register forms of its list
// (one, two or four 16-entry parts with the escape entry, else gathered):
// the vector kernels read what the plain one reads, and a cell at the map's
// length fails the read, in the vector steps and in the tail.
TEST(OffsetReads, ClassMapsOfEveryLengthReadAsThePlainKernel) {
    const std::vector<std::uint32_t> raw{0, 1};
    const std::vector<std::uint64_t> extents{9, 4}, strides{4, 1};
    std::vector<double> values(36);
    for (std::size_t v = 0; v < values.size(); ++v) values[v] = 0.3 * static_cast<double>(v) - 5.0;
    const std::size_t n = 41;
    for (std::uint32_t len : {15u, 16u, 31u, 32u, 63u, 64u, 200u}) {
        std::vector<std::vector<std::uint32_t>> maps{std::vector<std::uint32_t>(len)};
        for (std::uint32_t c = 0; c < len; ++c) maps[0][c] = (c * 5 + 3) % 9;
        const auto read = OffsetRead::build(raw, extents, strides, values, maps, 2);
        ASSERT_TRUE(read.has_value()) << len;
        std::vector<std::uint32_t> cells0(n), cells1(n);
        for (std::size_t i = 0; i < n; ++i) {
            cells0[i] = static_cast<std::uint32_t>((i * 11 + len - 1) % len);
            cells1[i] = static_cast<std::uint32_t>(i % 4);
        }
        const std::uint32_t* of_raw[2] = {cells0.data(), cells1.data()};
        std::vector<std::vector<double>> sums;
        for (bool plain_only : {true, false}) {
            use_plain_kernels_only(plain_only);
            std::vector<double> sum(n, 0.0);
            ReadSinks s;
            s.sum = sum.data();
            ASSERT_TRUE(add_offset_read(*read, of_raw, n, s)) << len;
            sums.push_back(std::move(sum));
            std::vector<double> scratch(n);
            s.sum = scratch.data();
            for (std::size_t at : {std::size_t{3}, n - 1}) {
                const std::uint32_t kept = cells0[at];
                cells0[at] = len;
                EXPECT_FALSE(add_offset_read(*read, of_raw, n, s)) << len << " " << at;
                cells0[at] = kept;
            }
        }
        use_plain_kernels_only(false);
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(std::bit_cast<std::uint64_t>(sums[0][i]), std::bit_cast<std::uint64_t>(sums[1][i])) << len << " " << i;
            EXPECT_EQ(sums[0][i], values[4 * maps[0][cells0[i]] + cells1[i]]) << len << " " << i;
        }
    }
}

// Shares divided by a support's order come out as the division rounds
// them, for values over the whole range: random bit patterns, values whose
// quotient lies next to a rounding midpoint, zeros, subnormals, huge values,
// infinities and NaN.
TEST(OffsetReads, DividedSharesAreTheDivisionsRoundedQuotients) {
    std::vector<double> values;
    std::uint64_t state = 20261215;
    auto next = [&] {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    };
    for (double k : {3.0, 5.0, 6.0, 7.0})
        for (int i = 0; i < 20000; ++i) {
            const double q = std::bit_cast<double>((next() & 0x800FFFFFFFFFFFFFULL) | ((523 + next() % 1000) << 52));
            const long double mid = (static_cast<long double>(q) + std::nextafter(q, INFINITY)) / 2;
            const double v = static_cast<double>(mid * k);
            for (double w : {v, std::nextafter(v, INFINITY), std::nextafter(v, -INFINITY), q * k}) values.push_back(w);
            values.push_back(std::bit_cast<double>(next()));
        }
    for (double w : std::initializer_list<double>{0.0, -0.0, 5e-324, -2.5e-310, 0x1.0p-960, 0x1.8p-961, 1e300,
                                                   0x1.0p+1000, 0x1.0p+1001, INFINITY, -INFINITY, NAN, 1.0 / 3.0})
        values.push_back(w);
    const std::size_t n = values.size();
    const std::vector<std::uint32_t> raw{0};
    const std::vector<std::uint64_t> extents{n}, strides{1};
    const auto read = OffsetRead::build(raw, extents, strides, values, {}, 1);
    ASSERT_TRUE(read.has_value());
    std::vector<std::uint32_t> cells(n);
    for (std::size_t i = 0; i < n; ++i) cells[i] = static_cast<std::uint32_t>(i);
    const std::uint32_t* of_raw[1] = {cells.data()};
    for (double k : {3.0, 5.0, 6.0, 7.0}) {
        std::vector<double> share[2];
        for (bool plain_only : {true, false}) {
            use_plain_kernels_only(plain_only);
            share[plain_only].assign(n, 0.0);
            ReadSinks s;
            s.share = ReadSinks::Share::Divide;
            s.k = k;
            s.shares = {share[plain_only].data()};
            ASSERT_TRUE(add_offset_read(*read, of_raw, n, s));
        }
        use_plain_kernels_only(false);
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(std::bit_cast<std::uint64_t>(share[0][i]), std::bit_cast<std::uint64_t>(share[1][i]))
                << k << " " << values[i];
    }
}

}  // namespace
}  // namespace quorvel

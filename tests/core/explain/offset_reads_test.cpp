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
            EXPECT_FALSE(add_offset_read(*read, of_raw, n, ReadSinks{scratch.data()})) << n;
            cells[3][n - 1] = kept;
        }
        use_plain_kernels_only(false);
        for (std::size_t i = 0; i < outs[0].size(); ++i)
            ASSERT_EQ(std::bit_cast<std::uint64_t>(outs[0][i]), std::bit_cast<std::uint64_t>(outs[1][i])) << n << " " << i;
        // Point 0: raw cells (1, -, 0, 2) read classes (0, 0, 2), flat index 2.
        EXPECT_EQ(outs[0][0], 0.25 + values[2] + values[2]);
    }
}

}  // namespace
}  // namespace quorvel

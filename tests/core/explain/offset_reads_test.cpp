#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/explain/offset_reads.hpp"
#include "core/util/cpu.hpp"

namespace quorvel {
namespace explain_offset_reads_test {

// The kernels a test compares: the plain ones, the widest the CPU has, and
// the 256-bit ones (the same as the widest on a CPU without AVX-512; on one
// with it, the AVX2 kernel still runs here).
enum class Kernels { Plain, Widest, Narrow };
constexpr Kernels kAllKernels[] = {Kernels::Plain, Kernels::Widest, Kernels::Narrow};

void use_kernels(Kernels k) {
    use_plain_kernels_only(k == Kernels::Plain);
    use_no_avx512_kernels(k == Kernels::Narrow);
}

// Back to the widest kernels when a test ends, however it ends.
struct KernelsReset {
    ~KernelsReset() { use_kernels(Kernels::Widest); }
};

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
        const KernelsReset reset;
        for (Kernels kernels : kAllKernels) {
            use_kernels(kernels);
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
        use_kernels(Kernels::Widest);
        for (std::size_t v = 1; v < outs.size(); ++v)
            for (std::size_t i = 0; i < outs[0].size(); ++i)
                ASSERT_EQ(std::bit_cast<std::uint64_t>(outs[0][i]), std::bit_cast<std::uint64_t>(outs[v][i]))
                    << n << " " << v << " " << i;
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
        const KernelsReset reset;
        for (Kernels kernels : kAllKernels) {
            use_kernels(kernels);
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
        use_kernels(Kernels::Widest);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t v = 1; v < sums.size(); ++v)
                ASSERT_EQ(std::bit_cast<std::uint64_t>(sums[0][i]), std::bit_cast<std::uint64_t>(sums[v][i]))
                    << len << " " << v << " " << i;
            EXPECT_EQ(sums[0][i], values[4 * maps[0][cells0[i]] + cells1[i]]) << len << " " << i;
        }
    }
}

// A read over axes of chosen forms: an axis with `classes` > 0 reads its
// `len` cells through a map onto that many classes (its offsets a list),
// one with `classes` == 0 has no map (its offset the cell times its stride).
// Mapped axes come first, as OffsetRead::build takes maps for a prefix.
struct AxisForm {
    std::uint32_t len;
    std::uint32_t classes;
};

std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

struct FormRead {
    std::vector<std::uint32_t> raw;
    std::vector<std::uint64_t> extents, strides;
    std::vector<std::vector<std::uint32_t>> maps;
    std::vector<double> values, twin;
    std::optional<OffsetRead> read;
    std::vector<std::uint32_t> lens;               // cells of each axis
    std::vector<std::vector<std::uint32_t>> cells;  // per raw feature; the last one no axis reads
    std::vector<const std::uint32_t*> of_raw;

    FormRead(std::span<const AxisForm> forms, std::size_t n, std::uint64_t seed) {
        const std::size_t axes = forms.size();
        for (std::size_t k = 0; k < axes; ++k) {
            raw.push_back(static_cast<std::uint32_t>(axes - 1 - k));  // axis k reads raw feature axes-1-k
            lens.push_back(forms[k].len);
            extents.push_back(forms[k].classes ? forms[k].classes : forms[k].len);
            if (forms[k].classes) {
                std::vector<std::uint32_t> map(forms[k].len);
                for (std::uint32_t c = 0; c < forms[k].len; ++c)
                    map[c] = static_cast<std::uint32_t>(mix(seed + 97 * k + c) % forms[k].classes);
                maps.push_back(std::move(map));
            }
        }
        strides.assign(axes, 1);
        for (std::size_t k = axes; k-- > 1;) strides[k - 1] = strides[k] * extents[k];
        const std::size_t size = axes ? static_cast<std::size_t>(strides[0] * extents[0]) : 1;
        for (std::size_t v = 0; v < size; ++v) {
            values.push_back(static_cast<double>(static_cast<std::int64_t>(mix(seed + v) % 2001) - 1000) / 7.0);
            twin.push_back(1.0 / static_cast<double>(v + 3));
        }
        read = OffsetRead::build(raw, extents, strides, values, maps, axes + 1);
        cells.assign(axes + 1, std::vector<std::uint32_t>(n, 0));
        for (std::size_t k = 0; k < axes; ++k)
            for (std::size_t i = 0; i < n; ++i)
                cells[raw[k]][i] = static_cast<std::uint32_t>(mix(seed * 31 + 1000003 * k + i) % lens[k]);
        for (const auto& c : cells) of_raw.push_back(c.data());
    }
};

// One read (with its twin when asked) under one kernel: its outcome and
// every sink. The read's sinks: the sum, the raw sum and `shares` share
// columns scaled as `share` says; the twin's: the sum and as many columns
// multiplied by 0.25.
struct Outcome {
    bool ok = false;
    std::vector<double> out;
};

Outcome read_with(FormRead& f, std::size_t n, bool twin, std::size_t shares, ReadSinks::Share share, double k) {
    const std::size_t cols = 2 + shares + (twin ? 1 + shares : 0);
    Outcome o;
    o.out.assign(cols * n, 0.0);
    for (std::size_t i = 0; i < o.out.size(); ++i) o.out[i] = static_cast<double>(i % 13) * 0.125 - 0.5;
    double* at = o.out.data();
    auto column = [&] { return std::exchange(at, at + n); };
    ReadSinks s, t;
    s.sum = column();
    s.raw_sum = column();
    s.share = share;
    s.k = k;
    for (std::size_t q = 0; q < shares; ++q) s.shares.push_back(column());
    if (twin) {
        t.sum = column();
        t.share = ReadSinks::Share::Multiply;
        t.k = 0.25;
        for (std::size_t q = 0; q < shares; ++q) t.shares.push_back(column());
    }
    o.ok = twin ? add_offset_read_twin(*f.read, f.twin, f.of_raw, n, s, t) : add_offset_read(*f.read, f.of_raw, n, s);
    return o;
}

// Reads over every form an axis takes in the vector kernels (no map; a list
// in one, two or four 8-entry or one, two or four 16-entry register parts
// with its escape entry, or read by loads), one to eight axes, with and
// without a twin, 0 to 9 share columns: every kernel writes what the plain
// one writes, bit for bit, at point counts around the vector steps and the
// 256-bit kernel's runs of 512 points (its tail is plain code).
TEST(OffsetReads, EveryAxisFormReadsAsThePlainKernel) {
    const std::vector<std::vector<AxisForm>> reads{
        {{5, 0}},
        {{40, 0}},
        {{1, 0}},
        {{1, 1}},
        {{3, 2}},
        {{7, 5}},
        {{8, 5}},
        {{15, 9}},
        {{16, 9}},
        {{31, 6}},
        {{32, 6}},
        {{33, 6}},
        {{63, 40}},
        {{64, 40}},
        {{200, 7}},
        {{7, 3}, {13, 0}},
        {{16, 4}, {2, 0}},
        {{31, 5}, {100, 6}},
        {{9, 0}, {30, 0}},
        {{1, 1}, {20, 6}, {9, 0}},
        {{145, 8}, {29, 4}, {4, 3}},
        {{22, 0}, {3, 0}, {61, 0}},
        {{5, 3}, {40, 7}, {3, 0}, {4, 0}},
        {{2, 2}, {17, 3}, {70, 2}, {3, 3}, {2, 0}, {3, 0}, {5, 0}, {2, 0}},
    };
    const std::size_t counts[] = {0, 1, 7, 8, 9, 17, 511, 512, 513, 520, 1029, 1053};
    const KernelsReset reset;
    std::size_t config = 0;
    for (std::size_t r = 0; r < reads.size(); ++r)
        for (std::size_t n : counts) {
            FormRead f(reads[r], n, 1000 * r + n);
            ASSERT_TRUE(f.read.has_value()) << r;
            ++config;
            const bool twin = config % 2 == 1;
            const std::size_t shares = std::array<std::size_t, 5>{0, 1, 3, 9, 2}[config % 5];
            const auto share = std::array{ReadSinks::Share::Divide, ReadSinks::Share::Multiply,
                                          ReadSinks::Share::Whole}[config % 3];
            const double k = share == ReadSinks::Share::Divide ? 3.0 : share == ReadSinks::Share::Multiply ? 0.5 : 1.0;
            std::vector<Outcome> outs;
            for (Kernels kernels : kAllKernels) {
                use_kernels(kernels);
                outs.push_back(read_with(f, n, twin, shares, share, k));
                ASSERT_TRUE(outs.back().ok) << r << " " << n;
            }
            use_kernels(Kernels::Widest);
            for (std::size_t v = 1; v < outs.size(); ++v)
                for (std::size_t i = 0; i < outs[0].out.size(); ++i)
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(outs[0].out[i]), std::bit_cast<std::uint64_t>(outs[v].out[i]))
                        << "read " << r << " n " << n << " kernels " << v << " at " << i;
            // Point 0 of the read's sum: its start plus the value at its cells.
            if (n > 0) {
                std::uint64_t flat = 0;
                for (std::size_t ax = 0; ax < f.raw.size(); ++ax) {
                    const std::uint32_t c = f.cells[f.raw[ax]][0];
                    flat += f.strides[ax] * (ax < f.maps.size() ? f.maps[ax][c] : c);
                }
                EXPECT_EQ(outs[0].out[0], -0.5 + f.values[flat]) << r;
            }
        }
}

// A cell at or past its axis's length, on any axis form, at any lane of a
// vector step, in any run, on a run's edges or in the plain tail, fails the
// read under every kernel: cells at the length, past it, and at the values
// that a signed comparison or a clamp in fewer bits would let through.
TEST(OffsetReads, AnyEscapingCellFailsTheReadUnderEveryKernel) {
    const std::vector<std::vector<AxisForm>> reads{
        {{20, 5}, {145, 8}, {13, 0}},  // four register parts, loads, no map
        {{3, 2}, {9, 4}},              // one and two register parts
        {{40, 0}},
        {{200, 7}},
        {{5, 3}, {40, 7}, {3, 0}, {4, 0}},  // the kernel for any axis count
    };
    // Two full runs of 512, a short run of 24, a plain tail of 5.
    const std::size_t n = 1053;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < 16; ++i) at.push_back(i);
    for (std::size_t i = 504; i < 520; ++i) at.push_back(i);
    for (std::size_t i : {1016, 1023, 1024, 1031, 1040, 1047, 1048, 1050, 1052}) at.push_back(i);
    const KernelsReset reset;
    for (std::size_t r = 0; r < reads.size(); ++r) {
        FormRead f(reads[r], n, 77 + r);
        ASSERT_TRUE(f.read.has_value()) << r;
        for (std::size_t ax = 0; ax < f.raw.size(); ++ax) {
            std::vector<std::uint32_t>& cells = f.cells[f.raw[ax]];
            const std::uint32_t len = f.lens[ax];
            for (std::size_t i : at)
                for (std::uint32_t bad : {len, len + 1, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, len + 0x10000u}) {
                    const std::uint32_t kept = std::exchange(cells[i], bad);
                    for (Kernels kernels : kAllKernels) {
                        use_kernels(kernels);
                        EXPECT_FALSE(read_with(f, n, (i + ax) % 2 == 0, 1, ReadSinks::Share::Divide, 3.0).ok)
                            << "read " << r << " axis " << ax << " point " << i << " cell " << bad << " kernels "
                            << static_cast<int>(kernels);
                    }
                    cells[i] = kept;
                }
        }
        for (Kernels kernels : kAllKernels) {
            use_kernels(kernels);
            EXPECT_TRUE(read_with(f, n, true, 1, ReadSinks::Share::Divide, 3.0).ok) << r;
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
    const KernelsReset reset;
    for (double k : {3.0, 5.0, 6.0, 7.0}) {
        std::vector<double> share[3];
        for (Kernels kernels : kAllKernels) {
            use_kernels(kernels);
            std::vector<double>& out = share[static_cast<int>(kernels)];
            out.assign(n, 0.0);
            ReadSinks s;
            s.share = ReadSinks::Share::Divide;
            s.k = k;
            s.shares = {out.data()};
            ASSERT_TRUE(add_offset_read(*read, of_raw, n, s));
        }
        use_kernels(Kernels::Widest);
        for (std::size_t v = 1; v < 3; ++v)
            for (std::size_t i = 0; i < n; ++i)
                ASSERT_EQ(std::bit_cast<std::uint64_t>(share[0][i]), std::bit_cast<std::uint64_t>(share[v][i]))
                    << k << " " << v << " " << values[i];
    }
}

}  // namespace explain_offset_reads_test
}  // namespace quorvel

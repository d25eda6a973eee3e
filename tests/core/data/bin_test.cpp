/*
 * Tests how raw float columns become bin numbers, and how exposures become log offsets. Single
 * values and whole columns are binned against hand-made grids first, where the expected bin
 * follows from counting borders. The matrix tests then let `bin_columns` build its own grids and
 * compare the result with per-column calls, with another thread count and with the variant that
 * consumes its input. Random inputs come from fixed seeds, so each run sees the same data.
 */
#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "core/data/bin.hpp"
#include "core/data/exposure.hpp"
#include "core/util/rng.hpp"

namespace data_bin_test {

using namespace quorvel;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The bin count is borders plus two: bin 0 for missing values and one more present bin than there
// are borders. Three borders give five bins, 0 to 4. The count is taken before the vector is
// moved.
BorderGrid grid_with(std::vector<float> borders) {
    const auto n = static_cast<std::uint16_t>(borders.size() + 2);
    return BorderGrid{std::move(borders), n, 0};
}

// A small seeded generator: each call advances the state by a constant, wrapping modulo 2^64, and
// hashes it. Equal seeds give equal sequences, so the order of calls in a test determines its
// data.
struct Gen {
    std::uint64_t s;
    std::uint64_t next() { return splitmix64_mix(s += 0x9E3779B97F4A7C15ULL); }
};

}  // namespace

// A present value gets 1 plus the number of borders strictly below it, and NaN gets 0. Each case
// runs through both the scalar and the column function, so the two can't drift apart.
TEST(BinTest, ValueToBinRule) {
    // The next float from -1 towards zero, so it is just greater than -1 and must already leave
    // the bin that -1 itself falls in.
    const float below_neg1 = std::nextafter(-1.0f, 0.0f);
    // The smallest positive float. It would land in bin 1 with the zeros if subnormals were
    // flushed to zero.
    const float above_zero = std::numeric_limits<float>::denorm_min();
    struct Case {
        std::vector<float> borders;
        float value;
        std::uint8_t bin;
    };
    const Case cases[] = {
        // Three borders: bins 1..4 for present values, 0 for NaN.
        {{-1, 0, 2.5f}, kNaN, 0},
        {{-1, 0, 2.5f}, -kInf, 1},
        {{-1, 0, 2.5f}, -1.0f, 1},  // equal to a border: lower bin
        {{-1, 0, 2.5f}, below_neg1, 2},
        {{-1, 0, 2.5f}, -0.0f, 2},
        {{-1, 0, 2.5f}, 0.0f, 2},
        {{-1, 0, 2.5f}, 1.0f, 3},
        {{-1, 0, 2.5f}, 2.5f, 3},
        {{-1, 0, 2.5f}, std::nextafter(2.5f, 3.0f), 4},
        {{-1, 0, 2.5f}, kInf, 4},
        // One border (shortcut): both zeros fall below a border at 0.
        {{0}, -0.0f, 1},
        {{0}, 0.0f, 1},
        {{0}, above_zero, 2},
        {{0}, kInf, 2},
        {{0}, kNaN, 0},
        // No borders: every present value is bin 1.
        {{}, 3.4e38f, 1},
        {{}, -kInf, 1},
        {{}, kInf, 1},
        {{}, kNaN, 0},
    };
    for (const Case& c : cases) {
        const BorderGrid g = grid_with(c.borders);
        auto b = bin(c.value, g);
        ASSERT_TRUE(b.has_value());
        EXPECT_EQ(*b, c.bin) << c.value << " over " << c.borders.size() << " borders";
        auto col = bin_values(std::vector<float>{c.value}, g);
        ASSERT_TRUE(col.has_value());
        EXPECT_EQ(col->at(0), c.bin) << c.value;
    }
}

TEST(BinTest, ColumnsMatchTheCountOfBordersBelowForEveryGridSize) {
    // The column kernel's branch-free search against a plain count, over
    // every grid size a valid grid can have.
    Gen gen{1};
    std::vector<float> values;
    // Half steps from -20 to 279.5. Whole numbers can tie with a border, halves fall between
    // borders, and the range reaches past both ends of the largest grid, whose borders run from
    // -10 to 242.
    for (int i = 0; i < 2000; ++i) values.push_back(static_cast<float>(gen.next() % 600) * 0.5f - 20.0f);
    values.insert(values.end(), {kNaN, kInf, -kInf, -0.0f, 0.0f});
    // 253 borders put the highest present bin at 254, so the cast of `below + 1` can't overflow
    // here.
    for (std::size_t nb = 0; nb <= 253; ++nb) {
        std::vector<float> borders;
        for (std::size_t k = 0; k < nb; ++k) borders.push_back(static_cast<float>(k) - 10.0f);
        const BorderGrid g = grid_with(borders);
        auto col = bin_values(values, g);
        ASSERT_TRUE(col.has_value());
        ASSERT_EQ(col->size(), values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            const float v = values[i];
            // The comparison is strict, so a tie stays in the lower bin: with borders -10, -9 and
            // -8, the value -9 has one border below and gets bin 2.
            const std::size_t below = std::count_if(borders.begin(), borders.end(), [&](float b) { return b < v; });
            // NaN compares false with each border, so the count alone would put it in bin 1; it
            // needs its own branch.
            const std::uint8_t want = std::isnan(v) ? 0 : static_cast<std::uint8_t>(below + 1);
            ASSERT_EQ((*col)[i], want) << "nb " << nb << " value " << v;
        }
    }
    // An empty column is valid input and gives an empty result, not an error.
    auto empty = bin_values(std::vector<float>{}, grid_with({1, 2}));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

TEST(BinTest, OverlongGridFailsOnlyWhereTheBinOverflows) {
    std::vector<float> borders;
    for (int k = 0; k < 256; ++k) borders.push_back(static_cast<float>(k));
    // Built directly because the bin count has to be chosen by hand: `grid_with` would set 258 for
    // these 256 borders.
    const BorderGrid g{borders, 255, 0};
    auto low = bin(10.5f, g);
    ASSERT_TRUE(low.has_value());
    // Borders 0 to 10 lie below 10.5, eleven in all, so the bin is 12. A grid that is too long
    // still works for low values.
    EXPECT_EQ(*low, 12);
    EXPECT_EQ(*bin(253.5f, g), 255);  // 254 borders below still fits
    // 254.5 has 255 borders below it and would need bin 256, the first that doesn't fit in a byte;
    // infinity would need 257.
    for (float v : {254.5f, kInf}) {
        auto b = bin(v, g);
        ASSERT_FALSE(b.has_value());
        EXPECT_EQ(b.error().kind, ErrorKind::InternalBug);
        EXPECT_EQ(b.error().text, "bin index exceeded u8 (borders.len() > 253?)");
        // One overflowing value fails the whole column, even though the two before it have valid
        // bins.
        auto col = bin_values(std::vector<float>{1.0f, kNaN, v}, g);
        ASSERT_FALSE(col.has_value());
        EXPECT_EQ(col.error().text, "bin index exceeded u8 (borders.len() > 253?)");
    }
}

TEST(BinTest, AxesForRawAndIdentifierText) {
    // Raw feature 3 feeds three axes, one per encoding, with another feature's axis in between.
    // The lookup must therefore collect scattered positions and not assume a contiguous run.
    const std::vector<AxisProvenance> prov = {
        {FeatureId{0}, AxisKind::numeric()},
        {FeatureId{3}, AxisKind::categorical(TsEncodingId{0})},
        {FeatureId{1}, AxisKind::numeric()},
        {FeatureId{3}, AxisKind::categorical(TsEncodingId{1})},
        {FeatureId{3}, AxisKind::categorical(TsEncodingId{2})},
    };
    EXPECT_EQ(axes_for_raw(prov, FeatureId{3}), (std::vector<std::size_t>{1, 3, 4}));
    EXPECT_EQ(axes_for_raw(prov, FeatureId{1}), (std::vector<std::size_t>{2}));
    // A feature without axes gives an empty list, so callers can't take the first entry unchecked.
    EXPECT_TRUE(axes_for_raw(prov, FeatureId{7}).empty());
    EXPECT_EQ(format("missing numeric raw column {} / {}", FeatureId{3}, TsEncodingId{0}),
              "missing numeric raw column FeatureId(3) / TsEncodingId(0)");
    EXPECT_EQ(format("{}", TsEncodingId{255}), "TsEncodingId(255)");
    EXPECT_EQ(format("{}", FeatureId{4294967295u}), "FeatureId(4294967295)");
}

TEST(BinColumnsTest, BuildsOneNumericAxisPerColumn) {
    // The three columns cover different grid shapes: few distinct values, many values with gaps,
    // and a constant.
    std::vector<std::vector<float>> cols(3);
    Gen gen{2};
    for (int i = 0; i < 1000; ++i) {
        cols[0].push_back(static_cast<float>(gen.next() % 5));
        cols[1].push_back(i % 10 == 0 ? kNaN : static_cast<float>(gen.next() % 100000) * 0.01f);
        cols[2].push_back(7.0f);
    }
    std::vector<float> w(1000, 2.0f);
    BinConfig cfg;
    cfg.subsample_for_binning = 300;  // column 1 takes the subsampled path
    for (bool weighted : {false, true}) {
        std::optional<std::span<const float>> ws;
        if (weighted) ws = std::span<const float>(w);
        auto m = bin_columns(cols, ws, cfg, 5);
        ASSERT_TRUE(m.has_value()) << m.error().render();
        EXPECT_EQ(m->n_rows, 1000u);
        ASSERT_EQ(m->n_axes(), 3u);
        ASSERT_EQ(m->grids.size(), 3u);
        ASSERT_EQ(m->provenance.size(), 3u);
        for (std::uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(m->provenance[i], (AxisProvenance{FeatureId{i}, AxisKind::numeric()}));
            // The grid is the column's own, salted by its index.
            auto g = build_grid(cols[i], ws, cfg, 5, i);
            // The column index passed as the last argument matters: with another index, a
            // subsampled column could draw other rows and get other borders.
            ASSERT_TRUE(g.has_value());
            EXPECT_EQ(m->grids[i], *g);
            auto col = bin_values(cols[i], *g);
            EXPECT_EQ(m->data[i], *col);
            // `n_bins` counts bin 0 as well, so it is an exclusive upper bound for the stored
            // bins.
            for (std::uint8_t b : m->data[i]) EXPECT_LT(b, m->grids[i].n_bins);
        }
        // The values 0 to 4 are separated at their midpoints, which gives four borders for five
        // values. The constant column has nothing to separate and gets none.
        EXPECT_EQ(m->grids[0].borders, (std::vector<float>{0.5f, 1.5f, 2.5f, 3.5f}));
        EXPECT_EQ(m->grids[1].borders.size(), 253u);
        EXPECT_TRUE(m->grids[2].borders.empty());
        // Row 0 is NaN because 0 % 10 == 0.
        EXPECT_EQ(m->data[1][0], 0);  // NaN row
    }
}

TEST(BinColumnsTest, InputErrors) {
    const std::vector<std::vector<float>> ragged = {std::vector<float>(10, 1.0f), std::vector<float>(11, 1.0f)};
    const std::vector<std::vector<float>> none;
    const std::vector<std::vector<float>> two = {{1, 2, 3}, {4, 5, 6}};
    const std::vector<float> w2 = {1, 1};
    const std::vector<float> w3_zero = {0, 0, 0};
    BinConfig bad;
    bad.max_bin = 255;
    struct Case {
        // Pointers let the cases share the inputs declared above, and a null `w` means unweighted.
        const std::vector<std::vector<float>>* cols;
        const std::vector<float>* w;
        BinConfig cfg;
        ErrorKind kind;
        const char* message;
    };
    // The second case breaks three rules at once: bad config, ragged columns and a wrong weight
    // count. The config error must win, which fixes that check as the first of the three. With no
    // columns the row count is 0, so two weights are already a mismatch.
    const Case cases[] = {
        {&ragged, nullptr, {}, ErrorKind::ShapeMismatch, "feature columns have unequal lengths"},
        {&ragged, &w2, bad, ErrorKind::InvalidConfig, "max_bin must be <= 254, got 255"},
        {&none, &w2, {}, ErrorKind::ShapeMismatch, "weight len 2 != n_rows 0"},
        {&two, &w2, {}, ErrorKind::ShapeMismatch, "weight len 2 != n_rows 3"},
        {&two, &w3_zero, {}, ErrorKind::InvalidInput,
         "sample weights must be finite, nonnegative, and have positive total mass"},
    };
    for (const Case& c : cases) {
        std::optional<std::span<const float>> ws;
        if (c.w) ws = std::span<const float>(*c.w);
        auto m = bin_columns(*c.cols, ws, c.cfg, 1);
        ASSERT_FALSE(m.has_value()) << c.message;
        EXPECT_EQ(m.error().kind, c.kind);
        EXPECT_EQ(m.error().text, c.message);
    }
    // Having no columns is not an error in itself; without weights it gives an empty matrix.
    auto empty = bin_columns(none, std::nullopt, BinConfig{}, 1);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->n_rows, 0u);
    EXPECT_EQ(empty->n_axes(), 0u);
}

TEST(BinColumnsTest, SameMatrixOnOneAndEightThreads) {
    // Columns around the subsample size and with heavy ties, so every task
    // draws a seeded subsample and refills.
    Gen gen{9};
    const std::size_t n = 12000;
    std::vector<std::vector<float>> cols(11, std::vector<float>(n));
    for (std::size_t c = 0; c < cols.size(); ++c)
        for (float& x : cols[c]) {
            const std::uint64_t r = gen.next();
            // Every third column has at most seven distinct present values, the others up to
            // 100000. NaN is chosen from the same draw, so each entry uses up exactly one number.
            x = r % 31 == 0 ? kNaN : (c % 3 == 0 ? static_cast<float>(r % 7) : static_cast<float>(r % 100000) * 1e-3f);
        }
    // Copied so that two columns differ in nothing but their index, which the last check relies
    // on.
    cols[2] = cols[1];
    std::vector<float> w(n);
    // Weights run from 0 to 3, so the weighted pass also includes rows that carry no mass.
    for (float& x : w) x = static_cast<float>(gen.next() % 4);
    BinConfig cfg;
    cfg.subsample_for_binning = 2000;
    for (bool weighted : {false, true}) {
        std::optional<std::span<const float>> ws;
        if (weighted) ws = std::span<const float>(w);
        Result<BinnedMatrix> one, eight;
        tbb::task_arena a1(1), a8(8);
        // Each call runs inside its own arena, so the same seed and data are binned with one slot
        // and then with eight.
        a1.execute([&] { one = bin_columns(cols, ws, cfg, 123); });
        a8.execute([&] { eight = bin_columns(cols, ws, cfg, 123); });
        ASSERT_TRUE(one.has_value());
        ASSERT_TRUE(eight.has_value());
        EXPECT_EQ(one->grids, eight->grids);
        EXPECT_EQ(one->data, eight->data);
        EXPECT_EQ(one->provenance, eight->provenance);
        // Different columns are salted apart: equal data, different draws.
        EXPECT_NE(one->grids[1], one->grids[2]);
    }
}

TEST(ExposureTest, LogOffsets) {
    // A subnormal exposure is still greater than zero, and its logarithm is finite, about -103.3,
    // so it has to be accepted.
    const float sub = std::numeric_limits<float>::denorm_min();
    const std::vector<float> e = {1.0f, 2.0f, 0.5f, sub, 3.0e38f};
    auto off = compute_offset(e, e.size());
    ASSERT_TRUE(off.has_value());
    ASSERT_EQ(off->size(), e.size());
    for (std::size_t i = 0; i < e.size(); ++i) EXPECT_EQ((*off)[i], std::log(e[i])) << i;
    EXPECT_EQ((*off)[0], 0.0f);
    // The equality above can't tell -0.0 from 0.0, so the sign is checked separately.
    EXPECT_FALSE(std::signbit((*off)[0]));

    // The bad entry sits between two valid ones, so looking at only the first or last entry would
    // miss it. Negative zero is refused as well, because it isn't greater than 0.
    for (float bad : {0.0f, -0.0f, -1.0f, kNaN, kInf, -kInf}) {
        auto r = compute_offset(std::vector<float>{1.0f, bad, 2.0f}, 3);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
        EXPECT_EQ(r.error().text, "exposure entries must be finite and > 0");
    }
    auto len = compute_offset(e, 4);
    ASSERT_FALSE(len.has_value());
    EXPECT_EQ(len.error().kind, ErrorKind::ShapeMismatch);
    EXPECT_EQ(len.error().text, "exposure len 5 != n_rows 4");
    auto empty = compute_offset(std::vector<float>{}, 0);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

TEST(BinColumnsTest, OwnedColumnsGiveTheSameMatrixAndAreFreed) {
    Gen gen{4};
    const std::size_t n = 70000;
    std::vector<std::vector<float>> cols(4, std::vector<float>(n));
    for (std::size_t c = 0; c < cols.size(); ++c)
        for (float& x : cols[c]) {
            const std::uint64_t r = gen.next();
            x = r % 13 == 0 ? kNaN : (c % 2 ? static_cast<float>(r % 9) : static_cast<float>(r % 100000) * 1e-2f);
        }
    std::vector<float> w(n);
    for (float& x : w) x = static_cast<float>(gen.next() % 3);
    for (bool weighted : {false, true}) {
        std::optional<std::span<const float>> ws;
        if (weighted) ws = std::span<const float>(w);
        auto borrowed = bin_columns(cols, ws, BinConfig{}, 11);
        ASSERT_TRUE(borrowed.has_value());
        // A fresh copy for each pass, because the call empties the columns it is given while
        // `cols` is still needed for the other pass.
        std::vector<std::vector<float>> owned = cols;
        auto consumed = bin_owned_columns(owned, ws, BinConfig{}, 11);
        ASSERT_TRUE(consumed.has_value());
        EXPECT_EQ(consumed->grids, borrowed->grids);
        EXPECT_EQ(consumed->data, borrowed->data);
        EXPECT_EQ(consumed->provenance, borrowed->provenance);
        EXPECT_EQ(consumed->n_rows, borrowed->n_rows);
        for (const auto& c : owned) {
            EXPECT_TRUE(c.empty());
            // Zero capacity shows that the buffer itself was released; `clear()` alone would leave
            // the size at 0 but keep the memory.
            EXPECT_EQ(c.capacity(), 0u);
        }
    }
    // A column of the wrong length is refused before anything is freed.
    std::vector<std::vector<float>> ragged = {std::vector<float>(5, 1.0f), std::vector<float>(6, 1.0f)};
    auto m = bin_owned_columns(ragged, std::nullopt, BinConfig{}, 1);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().text, "feature columns have unequal lengths");
    // The first column has a valid length on its own, so it would be gone if columns were consumed
    // before all lengths were compared.
    EXPECT_EQ(ragged[0].size(), 5u);
}

}  // namespace data_bin_test

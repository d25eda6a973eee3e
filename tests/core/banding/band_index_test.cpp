// Band labels from cut positions and the flat band cell of rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "banding_fixture.hpp"
#include "core/banding/band_index.hpp"
#include "model_fixture.hpp"

namespace banding_band_index_test {

using namespace quorvel;
using namespace quorvel::banding;
using namespace quorvel::testing;

TEST(BandingBandIndex, LabelsAndFlatBandIndex) {
    const std::vector<std::uint32_t> ident = identity_map(6);
    struct Case {
        std::vector<std::uint32_t> cuts;
        std::uint64_t k;
        std::vector<std::uint32_t> map;
        std::size_t count;
    };
    const std::vector<Case> cases{
        {{}, 5, {0, 1, 1, 1, 1, 1}, 2},
        {{1}, 5, {0, 1, 1, 1, 1, 1}, 2},             // a cut at 1 changes nothing
        {{4, 2, 9}, 5, {0, 1, 2, 2, 3, 3}, 4},       // taken cuts sorted; 9 never reached
        {{4, 2, 3}, 2, {0, 1, 2, 2, 3, 3}, 4},       // only the first k
        {{5, 5}, 9, {0, 1, 1, 1, 1, 3}, 4},          // each occurrence counts
    };
    for (const Case& c : cases) {
        auto r = labels(c.cuts, c.k, ident);
        ASSERT_TRUE(r) << render(r);
        EXPECT_EQ(r->first, c.map);
        EXPECT_EQ(r->second, c.count);
    }
    EXPECT_EQ(labels({}, 3, std::vector<std::uint32_t>{0})->second, 1u);
    // Positions reorder the cells.
    auto p = labels(std::vector<std::uint32_t>{2}, 1, std::vector<std::uint32_t>{0, 2, 1});
    EXPECT_EQ(p->first, (std::vector<std::uint32_t>{0, 2, 1}));
    EXPECT_EQ(render(labels({}, 1, std::vector<std::uint32_t>{0, 2})),
              "internal bug: banding: label position index out of range");

    const std::vector<std::vector<std::uint32_t>> cols{{0, 2, 1}, {1, 0, 3}};
    const std::vector<std::size_t> raw{0, 1}, bands{2, 2};
    const std::vector<std::vector<std::uint32_t>> maps{{0, 1, 1}, {0, 0, 1, 1}};
    EXPECT_EQ(*flat_band_index(raw, maps, bands, cols, 3), (std::vector<std::size_t>{0, 2, 3}));
    EXPECT_TRUE(flat_band_index(raw, maps, bands, cols, 0)->empty());
    const std::vector<std::vector<std::uint32_t>> one_col{{0, 2, 1}};
    EXPECT_EQ(render(flat_band_index(raw, maps, bands, one_col, 0)), "internal bug: banding: row cell index out of range");
    const std::vector<std::vector<std::uint32_t>> short_map{{0, 1}, {0, 0, 1, 1}};
    EXPECT_EQ(render(flat_band_index(raw, short_map, bands, cols, 3)),
              "internal bug: banding: band label index out of range");
}

// Narrow cells hold the full index where it fits, at any axis count (the
// fused form up to eight axes, the axis-by-axis form past it); where it
// does not, each row keeps its low bits. The largest index is told at full
// width, and errors read as at full width.
TEST(BandingBandIndex, NarrowCellsMatchTheFullIndex) {
    const std::vector<std::vector<std::uint32_t>> cols{{0, 3, 1, 2, 3}, {2, 3, 0, 1, 3}};
    const std::vector<std::uint32_t> ident{0, 1, 2, 3};
    for (const std::size_t axes : {2u, 8u, 9u}) {
        std::vector<std::size_t> raw(axes), bands(axes, 4);
        for (std::size_t k = 0; k < axes; ++k) raw[k] = k % 2;
        const std::vector<std::vector<std::uint32_t>> maps(axes, ident);
        const auto full = flat_band_index(raw, maps, bands, cols, 5);
        ASSERT_TRUE(full) << render(full);
        const std::size_t most = *std::max_element(full->begin(), full->end());
        RawVector<std::uint16_t> narrow;
        RawVector<std::uint32_t> mid;
        std::vector<std::size_t> wide;
        std::size_t largest16 = 0, largest32 = 0, largest64 = 0;
        ASSERT_TRUE(fill_band_index(raw, maps, bands, cols, 5, narrow, &largest16));
        ASSERT_TRUE(fill_band_index(raw, maps, bands, cols, 5, mid, &largest32));
        ASSERT_TRUE(fill_band_index(raw, maps, bands, cols, 5, wide, &largest64));
        EXPECT_EQ(largest16, most) << axes;
        EXPECT_EQ(largest32, most) << axes;
        EXPECT_EQ(largest64, most) << axes;
        EXPECT_EQ(wide, *full) << axes;
        for (std::size_t r = 0; r < 5; ++r) {
            EXPECT_EQ(narrow[r], static_cast<std::uint16_t>((*full)[r])) << axes << " row " << r;
            EXPECT_EQ(mid[r], (*full)[r]) << axes << " row " << r;
        }
        auto short_maps = maps;
        short_maps.back().pop_back();
        EXPECT_EQ(render(fill_band_index(raw, short_maps, bands, cols, 5, narrow)),
                  "internal bug: banding: band label index out of range");
    }
}

// The packed form gives the column form's index wherever it vouches for the
// rows, at both widths and every axis count, and declines (for the column
// form to decide) where it cannot.
TEST(BandingBandIndex, PackedCellsMatchTheColumns) {
    for (const std::uint32_t wide : {0u, 300u}) {
        // Four raw features; feature 3 holds a cell past 8 bits in the wide case.
        std::vector<std::vector<std::uint32_t>> cols(4);
        for (std::uint32_t r = 0; r < 40; ++r) {
            cols[0].push_back(r % 5);
            cols[1].push_back((r * 7) % 3);
            cols[2].push_back((r * 3) % 4);
            cols[3].push_back(r == 17 ? wide + 1 : (r * 5) % 2);
        }
        auto packed = pack_cells(cols, 40);
        ASSERT_TRUE(packed) << render(packed);
        EXPECT_EQ(packed->width, wide ? 2u : 1u);
        // One map per axis, for raw features 3, 0, 2 and 1 in turn.
        std::vector<std::vector<std::uint32_t>> maps{{}, {0, 0, 1, 2, 2}, {1, 0, 1, 0}, {0, 1, 1}};
        maps[0].assign(wide + 2, 1);
        maps[0][0] = 0;
        const std::vector<std::size_t> raw{3, 0, 2, 1}, bands{2, 3, 2, 2};
        const std::vector<std::uint32_t> rows{0, 3, 17, 39, 8};
        std::vector<std::size_t> terms;
        for (std::size_t axes = 0; axes <= 4; ++axes) {
            const std::span<const std::size_t> r(raw.data(), axes);
            std::vector<std::size_t> want(rows.size()), got(rows.size(), 99), all;
            ASSERT_TRUE(fill_band_index_rows(r, maps, bands, cols, rows, want.data()));
            EXPECT_TRUE(fill_band_index_packed_rows(*packed, r, maps, bands, rows, terms, got.data()));
            EXPECT_EQ(got, want) << axes;
            auto whole = flat_band_index(r, maps, bands, cols, 40);
            all.assign(40, 99);
            EXPECT_TRUE(fill_band_index_packed_all(*packed, r, maps, bands, terms, all.data())) << axes;
            EXPECT_EQ(all, *whole) << axes;
        }
        // A table's own copy (column k holds axis k: raw 3, then raw 0) reads
        // each row's entries side by side: the same index.
        const std::array<const std::vector<std::uint32_t>*, 2> mine{&cols[3], &cols[0]};
        auto own = pack_cells(std::span<const std::vector<std::uint32_t>* const>(mine), 40);
        ASSERT_TRUE(own) << render(own);
        const std::vector<std::size_t> own_columns{0, 1};
        std::vector<std::size_t> want(rows.size()), got(rows.size(), 99), all(40, 99);
        ASSERT_TRUE(fill_band_index_rows(std::span(raw).first(2), maps, bands, cols, rows, want.data()));
        EXPECT_TRUE(fill_band_index_packed_rows(*own, own_columns, maps, bands, rows, terms, got.data()));
        EXPECT_EQ(got, want);
        EXPECT_TRUE(fill_band_index_packed_all(*own, own_columns, maps, bands, terms, all.data()));
        EXPECT_EQ(all, *flat_band_index(std::span(raw).first(2), maps, bands, cols, 40));
        std::vector<std::size_t> out(rows.size());
        // A cell past its band map, a row past the set, a column not packed.
        auto short_maps = maps;
        short_maps[0].pop_back();
        EXPECT_FALSE(fill_band_index_packed_rows(*packed, raw, short_maps, bands, rows, terms, out.data()));
        const std::vector<std::uint32_t> past{2, 40};
        EXPECT_FALSE(fill_band_index_packed_rows(*packed, raw, maps, bands, past, terms, out.data()));
        auto cut = cols;
        cut[2].pop_back();
        auto partial = pack_cells(cut, 40);
        EXPECT_FALSE(fill_band_index_packed_rows(*partial, raw, maps, bands, rows, terms, out.data()));
        const std::vector<std::size_t> first_two{3, 0};
        EXPECT_TRUE(fill_band_index_packed_rows(*partial, first_two, maps, bands, rows, terms, out.data()));
        EXPECT_FALSE(fill_band_index_packed_all(PackedCells{}, first_two, maps, bands, terms, out.data()));
    }
}

}  // namespace banding_band_index_test

// Band labels from cut positions and the flat band cell of rows.
#include <gtest/gtest.h>

#include "banding_fixture.hpp"
#include "core/banding/band_index.hpp"
#include "model_fixture.hpp"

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

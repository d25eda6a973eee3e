/*
 * Checks that an effect table gives the same value at a merged-cell coordinate whether it is
 * stored dense, sparse or as factored boxes, and that bad indices come back as named errors. An
 * Inter borrows the table or boxes it reads, so tests edit the source after building the record
 * and read again through the same record. Banded is tested on its own, turning a row's cells into
 * one flat index.
 */
#include <gtest/gtest.h>

#include "banding_fixture.hpp"
#include "tables_fixture.hpp"
#include "core/banding/records.hpp"
#include "model_fixture.hpp"

namespace banding_records_test {

using namespace quorvel;
using namespace quorvel::banding;
using namespace quorvel::testing;

namespace {

Inter inter_of(const EffectTable& t) {
    Inter i;
    for (const AxisId& a : t.axes) {
        i.raw.push_back(a.raw.value);
        // For a banded axis a.cells counts bands, while coordinates are merged cells, so the
        // length of the map is used: {0, 1, 1, 2} gives 4 cells over 3 bands.
        i.cells.push_back(a.band_of ? a.band_of->size() : a.cells);
    }
    i.axes = t.axes;
    // Borrowed, so the table must outlive the record.
    i.dense = &t;
    i.u = t.u;
    return i;
}

}  // namespace

TEST(BandingRecords, IndexHelpersNameTheList) {
    std::vector<int> v{7};
    EXPECT_EQ(*ix(v, 0, "support"), 7);
    EXPECT_EQ(render(ix(v, 1, "support")), "internal bug: banding: support index out of range");
    // With an empty list even index 0 is out of range.
    std::vector<int> empty;
    EXPECT_EQ(render(ix_ref(empty, 0, "table")), "internal bug: banding: table index out of range");
}

TEST(BandingRecords, DenseAtReadsThroughExistingBandMaps) {
    TableBank b = bank_with_cells({4, 3});
    // Axis 0 banded {0}, {1, 2}, {3}; axis 1 unbanded.
    EffectTable t = make_table(b, {{0, std::vector<std::uint32_t>{0, 1, 1, 2}}, {1, std::nullopt}},
                               {1, 2, 3, 4, 5, 6, 7, 8, 9});
    Inter in = inter_of(t);
    std::vector<std::size_t> c1{2, 1}, c2{1, 1}, c3{3, 2};
    EXPECT_EQ(*in.at(c1), 5.0);  // merged cell 2 is band 1
    EXPECT_EQ(*in.at(c2), 5.0);
    // Merged cell 3 is band 2, so the flat index is 2 * 3 + 2 = 8, the ninth value.
    EXPECT_EQ(*in.at(c3), 9.0);
    // A wrong rank or a cell past an unbanded axis reads as 0, but a cell past the end of a band
    // map is an error.
    std::vector<std::size_t> rank_mismatch{1}, outside{1, 3}, past_map{4, 0};
    EXPECT_EQ(*in.at(rank_mismatch), 0.0);
    EXPECT_EQ(*in.at(outside), 0.0);
    EXPECT_EQ(render(in.at(past_map)), "internal bug: banding: existing band map index out of range");
}

TEST(BandingRecords, SparseAndFactoredAt) {
    TableBank b = bank_with_cells({3, 3, 3});
    EffectTable t = make_table(b, {{0, std::nullopt}, {1, std::nullopt}}, {0, 0, 0, 0, 2.5, 0, 0, 0, 0});
    // The dense values are swapped for an empty sparse tensor before the record is built; one
    // entry is then set, and a cell without an entry reads as 0.
    t.values = *Tensor::try_sparse_zeros(std::vector<std::uint64_t>{3, 3});
    ASSERT_TRUE(t.values.set({1, 1}, 2.5));
    Inter sp = inter_of(t);
    std::vector<std::size_t> hit{1, 1}, miss{2, 0};
    EXPECT_EQ(*sp.at(hit), 2.5);
    EXPECT_EQ(*sp.at(miss), 0.0);

    FactoredEffect f;
    f.u = FeatureSet{0, 1, 2};
    FactoredBox box;
    // One value per corner, 2^3 for three axes; a low mask that is true at the coordinate sets
    // that axis's bit in the corner index.
    box.p = {1, 2, 4, 8, 16, 32, 64, 128};
    box.low = {{true, false, false}, {false, true, false}, {true, true, false}};
    f.boxes = {box, box};
    Inter fi;
    fi.raw = {0, 1, 2};
    fi.factored = &f;
    std::vector<std::size_t> c{0, 1, 2};  // bits 0 and 1 set -> corner 3
    // Corner 3 holds 8 and both boxes add it, giving 16.
    EXPECT_EQ(*fi.at(c), 16.0);
    std::vector<std::size_t> bad{0, 1, 3};
    EXPECT_EQ(render(fi.at(bad)), "internal bug: banding: box mask index out of range");
    // The first box still has its corner 3, so the error has to come from the second one.
    f.boxes[1].p.resize(2);
    EXPECT_EQ(render(fi.at(c)), "internal bug: banding: box corner index out of range");
    f.boxes.clear();
    EXPECT_EQ(*fi.at(c), 0.0);
}

TEST(BandingRecords, FlatOfCells) {
    std::vector<std::vector<std::uint32_t>> cols{{0, 2, 1}, {1, 0, 1}};
    Banded none;
    // With no axes there is a single cell, so the flat index is 0 whatever the row.
    EXPECT_EQ(*none.flat_of_cells(cols, 2), 0u);
    Banded b{{0, 1}, {{0, 1, 1}, {0, 1}}, {2, 2}, {}, FeatureSet{0, 1}};
    EXPECT_EQ(*b.flat_of_cells(cols, 0), 1u);  // band (0, 1)
    // Row 1 has cells (2, 0); the map sends cell 2 to band 1, and 1 * 2 + 0 = 2.
    EXPECT_EQ(*b.flat_of_cells(cols, 1), 2u);  // band (1, 0)
    EXPECT_EQ(render(b.flat_of_cells(cols, 3)), "internal bug: banding: row cell index out of range");
    // The map now ends at cell 1 while row 1 holds cell 2.
    b.band_of[0] = {0, 1};
    EXPECT_EQ(render(b.flat_of_cells(cols, 1)), "internal bug: banding: band map index out of range");
}

// Summed once per class tuple where the boxes are regular (axes named,
// masks exactly as long as the cell counts), else box by box into every
// cell: either way every cell bit for bit the box sum a read there takes.
TEST(BandingRecords, MaterialisedFactoredValuesMatchTheBoxSums) {
    const std::vector<std::size_t> cells{3, 4, 2};
    struct Case {
        bool axes;
        std::size_t extra;  // mask cells past the cell count
    };
    for (const Case& c : {Case{false, 0}, Case{true, 0}, Case{true, 1}}) {
        // Copied out because the loop over cells below reuses the name c and hides the case.
        const std::size_t extra = c.extra;
        FactoredEffect f;
        f.u = FeatureSet{0, 1, 2};
        for (std::uint32_t k = 0; c.axes && k < 3; ++k) f.axes.emplace_back().raw = FeatureId{k};
        Draws d{17};
        for (int b = 0; b < 5; ++b) {
            FactoredBox box;
            // Thirds seldom have an exact binary form, so adding the boxes in another order could
            // show in the last bits.
            for (int q = 0; q < 8; ++q) box.p.push_back(d.value() / 3.0);
            for (std::size_t c : cells) {
                std::vector<bool> low;
                for (std::size_t j = 0; j < c + extra; ++j) low.push_back(d.below(2) == 0);
                box.low.push_back(low);
            }
            f.boxes.push_back(box);
        }
        Inter slow{{0, 1, 2}, cells, {}, nullptr, &f, f.u, {}};
        // Copied before materialising, so slow keeps summing boxes on each read and serves as the
        // reference.
        Inter fast = slow;
        ASSERT_TRUE(fast.materialise(1000));
        ASSERT_EQ(fast.cell_values.size(), 24u);
        for_every_cell_tuple(cells, [&](const std::vector<std::uint32_t>& cell) {
            const std::vector<std::size_t> coord(cell.begin(), cell.end());
            // Comparing bit patterns also tells -0 from +0, which == would not.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(*fast.at(coord)), std::bit_cast<std::uint64_t>(*slow.at(coord)))
                << "axes " << c.axes << ", extra " << extra;
        });
        Inter big = slow;
        // The limit is one below the 24 cells; going over it is still a success, and reads keep
        // going through the boxes.
        ASSERT_TRUE(big.materialise(23));  // too many cells: left unmaterialised
        EXPECT_TRUE(big.cell_values.empty());
    }
}

}  // namespace banding_records_test

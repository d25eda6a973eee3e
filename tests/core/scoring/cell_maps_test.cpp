/*
 * Checks the maps that turn a model's bins into cells of the merged table grids, and the ways of
 * applying them to a binned matrix. Building comes first: expected maps for single axes, then the
 * exact errors for grids and provenance that do not fit together. The matrix tests then apply one
 * set of maps by column, by block of rows and by single row, and require equal cells from all
 * three. The last test covers a raw feature that is read from two matrix columns at once.
 */
#include <gtest/gtest.h>

#include "core/scoring/cell_maps.hpp"
#include "tables_fixture.hpp"

namespace scoring_cell_maps_test {

using namespace quorvel;
using quorvel::testing::grid_of;

namespace {

std::vector<AxisProvenance> numeric_prov(std::initializer_list<std::uint32_t> raws) {
    std::vector<AxisProvenance> p;
    for (auto r : raws) p.push_back({FeatureId{r}, AxisKind::numeric()});
    return p;
}

// Reduces a build to one comparable string, so success and failure can both be checked with a
// single equality.
std::string build_error(const std::vector<BorderGrid>& merged, const std::vector<BorderGrid>& grids,
                        const std::vector<AxisProvenance>& prov) {
    auto r = build_cell_maps_for(merged, CatEncoderStore{}, grids, prov);
    return r ? "ok" : r.error().render();
}

std::vector<std::uint32_t> single_map(const BorderGrid& merged, const BorderGrid& model) {
    auto r = build_cell_maps_for(std::vector<BorderGrid>{merged}, CatEncoderStore{}, std::vector<BorderGrid>{model},
                                 numeric_prov({0}));
    EXPECT_TRUE(r) << r.error().render();
    // ASSERT macros need a void function, so failure is recorded above and an empty map is
    // returned, which keeps the error value from being dereferenced.
    if (!r) return {};
    return std::get<SingleAxisCellMap>((*r)[0]).bin_to_cell;
}

}  // namespace

// Bin 0 is the missing bin and maps to cell 0. A later bin's cell is 1 plus the number of merged
// borders below it: with merged {2} and model {1, 2, 3}, bins 1 and 2 lie below border 2 and go to
// cell 1, bins 3 and 4 go to cell 2.
TEST(CellMaps, SingleAxisMaps) {
    using V = std::vector<std::uint32_t>;
    EXPECT_EQ(single_map(grid_of({1, 2, 3}), grid_of({1, 2, 3})), (V{0, 1, 2, 3, 4}));
    EXPECT_EQ(single_map(grid_of({2}), grid_of({1, 2, 3})), (V{0, 1, 1, 2, 2}));
    // A raw feature no tree splits on: missing and present.
    EXPECT_EQ(single_map(grid_of({}), grid_of({1, 2, 3})), (V{0, 1, 1, 1, 1}));
    EXPECT_EQ(single_map(grid_of({1, 3}), grid_of({1, 2, 3})), (V{0, 1, 2, 2, 3}));

    // A merged grid with a single bin has room for the missing cell alone, so the first present
    // bin already falls outside it.
    BorderGrid one_bin{{}, 1, 0};
    EXPECT_EQ(build_error({one_bin}, {grid_of({1, 2})}, numeric_prov({0})),
              "invalid input: axis 0 model bin 1 maps to merged cell 1, outside 1");
    // Zero and negative zero are equal as floats, yet this pair is refused, so borders must match
    // more strictly than == does.
    EXPECT_EQ(build_error({grid_of({-0.0f})}, {grid_of({0.0f})}, numeric_prov({0})),
              "invalid input: merged border -0 for axis 0 is absent from model grid");
    EXPECT_EQ(build_error({grid_of({2.5f})}, {grid_of({1, 2, 3})}, numeric_prov({0})),
              "invalid input: merged border 2.5 for axis 0 is absent from model grid");
    // The maps reserve cell 0 for missing values, so a grid that keeps its missing bin elsewhere
    // cannot be used.
    BorderGrid bad_missing = grid_of({1});
    bad_missing.missing_bin = 1;
    EXPECT_EQ(build_error({grid_of({})}, {bad_missing}, numeric_prov({0})),
              "invalid input: axis 0 missing_bin must be 0 for table scoring");
    BorderGrid zero{{}, 0, 0};
    EXPECT_EQ(build_error({zero}, {grid_of({1})}, numeric_prov({0})), "invalid input: axis 0 has zero bins");
}

TEST(CellMaps, BuildShapeErrors) {
    // With no grids and no provenance there is nothing to map, which counts as success.
    EXPECT_EQ(build_error({}, {}, {}), "ok");
    EXPECT_EQ(build_error({grid_of({})}, {}, {}),
              "shape mismatch: table bank has 1 merged grid(s), matrix provenance implies 0 raw feature(s)");
    // Ids 0 and 2 imply three raw features, which agrees with the three merged grids. The gap at 1
    // is therefore caught by a later check than the count mismatch above.
    EXPECT_EQ(build_error({grid_of({}), grid_of({}), grid_of({})}, {grid_of({}), grid_of({})}, numeric_prov({0, 2})),
              "internal bug: raw feature 1 has no axis");
    EXPECT_EQ(build_error({grid_of({})}, {grid_of({}), grid_of({})}, numeric_prov({0})),
              "shape mismatch: 2 grid(s) but 1 provenance entries \xE2\x80\x94 both must be axis-indexed and equal");
    // Raw features are counted from the largest id, not the axis count.
    EXPECT_EQ(build_error({grid_of({})}, {grid_of({})}, numeric_prov({3})),
              "shape mismatch: table bank has 1 merged grid(s), matrix provenance implies 4 raw feature(s)");
}

TEST(CellMaps, MatrixCheckAndRowFill) {
    auto fx = quorvel::testing::make_tables_fixture();
    BinnedMatrix m = quorvel::testing::random_matrix(fx, 50, 3);
    EXPECT_TRUE(check_cell_map_matrix(m));
    BinnedMatrix bad = m;
    bad.provenance.pop_back();
    EXPECT_EQ(check_cell_map_matrix(bad).error().render(),
              "shape mismatch: matrix has 5 data column(s), 5 grid(s), 4 provenance entries \xE2\x80\x94 all three "
              "must be axis-indexed and equal");
    bad = m;
    // Only the column shrinks; n_rows still says 50, and that is what columns are measured
    // against.
    bad.data[2].pop_back();
    EXPECT_EQ(check_cell_map_matrix(bad).error().render(), "shape mismatch: matrix column 2 len 49 != n_rows 50");

    auto maps = build_cell_maps_for(fx.bank.merged_grids, CatEncoderStore{}, m.grids, m.provenance);
    ASSERT_TRUE(maps);
    // Column cells, chunked fill and row fill agree.
    auto cols = column_cells(fx.bank.merged_grids, CatEncoderStore{}, m);
    ASSERT_TRUE(cols);
    // The stride of 6 is wider than the 5 features, so this also checks that rows start at
    // multiples of the stride and not of the feature count.
    std::vector<std::uint32_t> chunk(50 * 6, 0);
    ASSERT_TRUE(fill_rows_cells(m.data, *maps, 0, 50, 6, chunk));
    for (std::uint32_t i = 0; i < 50; ++i) {
        std::vector<std::uint32_t> cells(5);
        ASSERT_TRUE(fill_row_cells(m.data, *maps, i, cells));
        for (std::size_t r = 0; r < 5; ++r) {
            EXPECT_EQ(cells[r], (*cols)[r][i]);
            EXPECT_EQ(cells[r], chunk[i * 6 + r]);
            EXPECT_LT(cells[r], fx.bank.merged_grids[r].n_bins);
            // Missing must stay missing in both directions: bin 0 gives cell 0, and no present bin
            // may land there.
            EXPECT_EQ(cells[r] == 0, m.data[r][i] == 0);
        }
    }
    // A shorter output fills only its prefix.
    std::vector<std::uint32_t> two(2, 99);
    ASSERT_TRUE(fill_row_cells(m.data, *maps, 0, two));

    // A byte beyond a map: the row-wise error, whichever way the rows are filled.
    m.data[1][7] = 200;
    m.data[0][9] = 100;
    std::vector<std::uint32_t> cells(5);
    EXPECT_EQ(fill_row_cells(m.data, *maps, 7, cells).error().render(),
              "invalid input: raw feature 1 bin 200 outside cell map");
    EXPECT_EQ(fill_rows_cells(m.data, *maps, 0, 50, 5, std::span(chunk).first(250)).error().render(),
              "invalid input: raw feature 1 bin 200 outside cell map");
    EXPECT_EQ(column_cells(*maps, m).error().render(), "invalid input: raw feature 0 bin 100 outside cell map");
    // Row 50 is one past the end of the 50-row columns, and it is reported as an internal error
    // because callers are expected to pass rows in range.
    EXPECT_EQ(fill_row_cells(m.data, *maps, 50, cells).error().render(),
              "internal bug: validated binned row escaped column");
}

TEST(CellMaps, JointCategoricalFeature) {
    TableModel t = quorvel::testing::make_joint_model();
    BinnedMatrix m = quorvel::testing::joint_matrix(t);
    auto maps = build_cell_maps_for(t.bank.merged_grids, t.schema.cat_encoders, m.grids, m.provenance);
    ASSERT_TRUE(maps) << maps.error().render();
    ASSERT_EQ(maps->size(), 2u);
    EXPECT_EQ((*maps)[0].index(), 0u);
    // The two features' maps hold different alternatives of the variant: the second one combines
    // matrix columns 1 and 2 into a single cell.
    EXPECT_EQ((*maps)[1].index(), 1u);
    auto cols = column_cells(*maps, m);
    ASSERT_TRUE(cols);
    // Each of the five rows has its own combination of channel bins, so the cells simply count up,
    // with the missing row at 0.
    EXPECT_EQ((*cols)[1], (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
    std::vector<std::uint32_t> chunk(10);
    ASSERT_TRUE(fill_rows_cells(m.data, *maps, 0, 5, 2, chunk));
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(chunk[i * 2 + 1], i);

    // Channels disagreeing on missingness, and a combination never seen at fit time.
    BinnedMatrix bad = m;
    // Row 2 now has one channel missing and the other present. Row 3 has two present bins, 2 and
    // 3, whose pairing has no cell. The column-wise call below meets row 2 first and so reports
    // that error.
    bad.data[1][2] = 0;
    bad.data[2][3] = 3;
    std::vector<std::uint32_t> cells(2);
    EXPECT_EQ(fill_row_cells(bad.data, *maps, 2, cells).error().render(),
              "invalid input: joint categorical axis: channels disagree on missingness for one row");
    EXPECT_EQ(fill_row_cells(bad.data, *maps, 3, cells).error().render(),
              "invalid input: joint categorical axis: bin combination [2, 3] was never seen at fit time");
    EXPECT_EQ(column_cells(*maps, bad).error().render(),
              "invalid input: joint categorical axis: channels disagree on missingness for one row");
}

}  // namespace scoring_cell_maps_test

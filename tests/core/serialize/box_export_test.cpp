/*
 * Checks that an effect whose boxes mark any set of low cells per axis can be exported as boxes
 * with a threshold and a missing-value side per axis, without changing its value. The helpers
 * build a small effect and then score the exported boxes from raw values, so that the tests can
 * set this score against the effect's own evaluation. A joint axis has to export a list of its low
 * cells, and borders that disagree with the cell count have to give an error.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/serialize/box_export.hpp"

namespace serialize_box_export_test {

using namespace quorvel;

namespace {

// Cell 0 is for missing values and n borders split the rest into n + 1 cells, so three borders
// give five cells. The count has to be taken before the borders are moved away.
AxisId num_axis(std::uint32_t raw, std::vector<float> borders) {
    AxisId a;
    a.raw = FeatureId{raw};
    a.cells = static_cast<std::uint32_t>(borders.size() + 2);
    a.borders = std::move(borders);
    return a;
}

// An order-3 effect over numeric axes of 5, 4 and 3 cells with one box.
FactoredEffect effect(std::vector<std::vector<bool>> low, std::vector<double> p) {
    FactoredEffect f;
    f.u = FeatureSet({0, 1, 2});
    f.axes = {num_axis(0, {1.0f, 2.0f, 3.0f}), num_axis(1, {10.0f, 20.0f}), num_axis(2, {5.0f})};
    for (const AxisId& a : f.axes) f.per_axis_w.push_back(std::vector<double>(a.cells, 1.0 / a.cells));
    // The eight values of p are indexed by corner: bit k of the index is set when the cell on axis
    // k is low.
    f.boxes.push_back(FactoredBox{std::move(p), std::move(low)});
    return f;
}

// Value of the exported boxes for a cell tuple, read as a rating engine does:
// a representative raw value per cell (NaN for cell 0).
double exported_value(const std::vector<FactoredBoxExport>& boxes, const FactoredEffect& f,
                      const std::array<std::uint32_t, 3>& cells) {
    double v = 0.0;
    for (const FactoredBoxExport& b : boxes) {
        std::size_t corner = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            const auto& br = f.axes[k].borders;
            const std::uint32_t c = cells[k];
            bool low;
            if (c == 0) low = b.missing_left[k];
            else {
                // A border belongs to the cell below it. With borders 1, 2 and 3, cell 2 is read
                // at 2.0 and cell 4, past the last border, at 4.0.
                const float x = c - 1 < br.size() ? br[c - 1] : br.empty() ? 0.0f : br.back() + 1.0f;
                low = x <= b.thresholds[k];
            }
            if (low) corner |= std::size_t{1} << k;
        }
        // Boxes add up, which is how several of them can stand for one irregular mask.
        v += b.octants[corner];
    }
    return v;
}

}  // namespace

// On the first axis cells 0 to 2 are low, so the threshold is the upper border of cell 2, 2.0, and
// missing goes left. The other two axes have just cell 1 low, which gives their first border and
// missing on the right.
TEST(BoxExport, SingleRunMasksExportOneBoxUnchanged) {
    const FactoredEffect f = effect({{true, true, true, false, false}, {false, true, false, false}, {false, true, false}},
                                    {1, 2, 3, 4, 5, 6, 7, 8});
    auto out = export_boxes(f);
    ASSERT_TRUE(out) << out.error().render();
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0].thresholds, (std::vector<float>{2.0f, 10.0f, 5.0f}));
    EXPECT_EQ((*out)[0].missing_left, (std::vector<bool>{true, false, false}));
    EXPECT_EQ((*out)[0].octants, f.boxes[0].p);
}

// Masks that are not one run (gaps, a low last cell, a missing cell on its
// own side) still sum to the box at every cell tuple.
TEST(BoxExport, RewrittenMasksReproduceTheBoxAtEveryCell) {
    const std::vector<std::vector<std::vector<bool>>> masks = {
        {{false, true, false, true, false}, {true, false, true, true}, {true, false, true}},
        {{true, false, false, false, true}, {false, false, false, false}, {false, true, true}},
        {{false, false, true, true, true}, {true, true, true, true}, {true, false, false}},
    };
    for (const auto& low : masks) {
        const FactoredEffect f = effect(low, {0.5, -1.25, 2.0, 3.5, -0.75, 1.0, 4.0, -2.0});
        auto out = export_boxes(f);
        ASSERT_TRUE(out) << out.error().render();
        for (std::uint32_t a = 0; a < 5; ++a)
            for (std::uint32_t b = 0; b < 4; ++b)
                for (std::uint32_t c = 0; c < 3; ++c) {
                    const std::uint32_t x[] = {a, b, c};
                    auto want = f.eval(x);
                    ASSERT_TRUE(want);
                    // The exported value may be a sum over several boxes, so rounding is allowed
                    // for.
                    EXPECT_NEAR(exported_value(*out, f, {a, b, c}), *want, 1e-12) << a << " " << b << " " << c;
                }
    }
}

TEST(BoxExport, JointAxisListsLowCellsAndBadMaskIsRefused) {
    FactoredEffect f = effect({{false, true, false, false, false}, {true, false, true, false}, {false, true, false}},
                              {1, 2, 3, 4, 5, 6, 7, 8});
    // Cells of a joint axis need no order, so the gap in its mask costs no extra box: flags 1, 0,
    // 1, 0 are listed as cells 0 and 2.
    f.axes[1].borders.clear();
    f.axes[1].joint_channels = std::vector<std::uint8_t>{0, 1};
    auto out = export_boxes(f);
    ASSERT_TRUE(out) << out.error().render();
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0].categorical_low_cells[1], (std::vector<std::uint32_t>{0, 2}));
    EXPECT_TRUE((*out)[0].missing_left[1]);
    EXPECT_FALSE((*out)[0].categorical_low_cells[0]);

    FactoredEffect bad = effect({{false, true, false, false, false}, {true, false, true, false}, {false, true, false}},
                                {1, 2, 3, 4, 5, 6, 7, 8});
    // Two borders call for four cells, while the axis still claims three and its mask has three
    // flags.
    bad.axes[2].borders = {5.0f, 6.0f};
    auto e = export_boxes(bad);
    ASSERT_FALSE(e);
}

}  // namespace serialize_box_export_test

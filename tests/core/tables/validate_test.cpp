/*
 * Feeds hand-built axes, grids, tensors and feature sets to the table validators and compares the
 * rendered Status with an exact string, "ok" for success. The small builders make valid or
 * deliberately broken inputs, and render turns a result into text. Where an input breaks more than
 * one rule, the expected message also fixes which check runs first, so reordering checks in a
 * validator can fail these tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/tables/validate.hpp"

namespace tables_validate_test {

using namespace quorvel;

namespace {
// The raw id is fixed at 2 while the tests pass position 3 or 0 to validate_axis, so the number in
// a message is seen to be the position and not the raw id.
AxisId axis(std::vector<float> borders, std::uint32_t cells) {
    AxisId a;
    a.raw = FeatureId{2};
    a.borders = std::move(borders);
    a.cells = cells;
    return a;
}
// Here cells is the number of bands, while map holds one band per underlying cell. One border
// gives three underlying cells (missing, below, above), so {0, 1, 1} with 2 bands is consistent.
AxisId banded(std::vector<float> borders, std::uint32_t cells, std::vector<std::uint32_t> map) {
    AxisId a = axis(std::move(borders), cells);
    a.band_of = std::move(map);
    return a;
}
AxisId joint(std::vector<float> borders, std::uint32_t cells) {
    AxisId a = axis(std::move(borders), cells);
    a.joint_channels = std::vector<std::uint8_t>{0, 1};
    return a;
}
std::string render(const Status& s) { return s ? "ok" : s.error().render(); }
}  // namespace

TEST(TablesValidate, Axis) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        AxisId a;
        const char* text;
    };
    // The two-border band case reports "cells 3", the length of its map, not its band count of 2;
    // two borders would need 4 entries. The map {0, 2} is also one entry short for one border, yet
    // the unused band 1 is what gets reported.
    const Case cases[] = {
        {banded({1.0f}, 2, {0, 0, 1}), "invalid input: t axis 3 missing cell must be its own band"},
        {banded({1.0f}, 2, {0, 1, 1}), "ok"},
        {banded({1.0f}, 3, {0, 2}), "invalid input: t axis 3 band map leaves a band unused"},
        {banded({1.0f}, 3, {0, 3}), "invalid input: t axis 3 band 3 >= band count 3"},
        {banded({}, 0, {}), "invalid input: t axis 3 band map must be non-empty"},
        {banded({}, 2, {}), "invalid input: t axis 3 band map must be non-empty"},
        {banded({1.0f, 2.0f}, 2, {0, 1, 1}), "shape mismatch: t axis 3 cells 3 inconsistent with 2 borders"},
        {joint({}, 4), "ok"},
        {joint({0.5f}, 4), "invalid input: t axis 3 is P1 multi-channel but has 1 non-empty border(s)"},
        {joint({}, 0), "invalid input: t axis 3 joint cell count must be > 0"},
        {axis({1.0f, 1.0f}, 4), "invalid input: t axis 3 borders must be strictly ascending"},
        {axis({0.5f}, 4), "shape mismatch: t axis 3 cells 4 inconsistent with 1 borders"},
        {axis({0.5f, inf}, 4), "invalid input: t axis 3 border 1 must be finite"},
        {axis({}, 2), "ok"},
        {axis({-1.0f, 0.5f}, 4), "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(validate_axis("t", 3, c.a)), c.text);
    // A joint axis may share a band with its missing cell.
    AxisId jb = joint({}, 2);
    // The same map is refused in the first case above, where the axis is numeric.
    jb.band_of = std::vector<std::uint32_t>{0, 0, 1};
    EXPECT_EQ(render(validate_axis("t", 0, jb)), "ok");
}

TEST(TablesValidate, BorderGrid) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        BorderGrid g;
        const char* text;
    };
    // With borders present, n_bins must be their count plus 2, but with none both 1 and 2 pass.
    // The NaN and duplicate cases use a matching count of 4 so that they get past that check. The
    // last case also has equal borders, yet its sheer number is reported first.
    const Case cases[] = {
        {{{}, 1, 0}, "ok"},
        // The merged grid of a raw feature no tree splits on: missing + present.
        {{{}, 2, 0}, "ok"},
        {{{}, 3, 0}, "invalid input: serve grid 4 n_bins 3 inconsistent with 0 borders"},
        {{{0.5f}, 3, 0}, "ok"},
        {{{0.5f}, 4, 0}, "invalid input: serve grid 4 n_bins 4 inconsistent with 1 borders"},
        {{{}, 0, 0}, "invalid input: serve grid 4 n_bins must be in 1..=255, got 0"},
        {{{}, 256, 0}, "invalid input: serve grid 4 n_bins must be in 1..=255, got 256"},
        {{{}, 2, 1}, "invalid input: serve grid 4 missing_bin must be 0, got 1"},
        {{{0.5f, nan}, 4, 0}, "invalid input: serve grid 4 border 1 must be finite"},
        {{{0.5f, 0.5f}, 4, 0}, "invalid input: serve grid 4 borders must be strictly ascending"},
        {{std::vector<float>(65534, 0.0f), 255, 0}, "invalid input: serve grid 4 has too many borders"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(validate_border_grid("serve", 4, c.g)), c.text);
}

TEST(TablesValidate, Tensor) {
    auto dense = *Tensor::from_vec(std::vector<std::uint64_t>{2, 2}, {1, 2, 3, 4});
    EXPECT_EQ(render(validate_tensor("v", dense)), "ok");
    // Writing into the variant changes a cell after from_vec has built the tensor. Flat index 2 of
    // a 2x2 tensor is row 1, column 0.
    std::get<DenseData>(dense.data).values[2] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(render(validate_tensor("v", dense)), "invalid input: v cell 2 must be finite, got NaN");
    // The NaN at index 2 is still there, so the length has to be checked before the values.
    std::get<DenseData>(dense.data).values.pop_back();
    EXPECT_EQ(render(validate_tensor("v", dense)), "shape mismatch: v data length 3 != shape product 4");

    Tensor sparse = *Tensor::try_sparse_zeros(std::vector<std::uint64_t>{4});
    ASSERT_TRUE(sparse.set({1}, 2.0));
    ASSERT_TRUE(sparse.set({3}, 1.0));
    EXPECT_EQ(render(validate_tensor("v", sparse)), "ok");
    // Reversed entries make the two ways of reading disagree: the lookup at cell 1 finds nothing
    // and gives 0, while expanding the entries gives 2.
    std::get<SparseData>(sparse.data).entries = {{3, 1.0}, {1, 2.0}};  // unsorted
    EXPECT_EQ(render(validate_tensor("v", sparse)),
              "invalid input: v cell 1 sparse lookup (0) disagrees with materialized value (2); corrupt or unsorted "
              "sparse entries");
    // Four cells have indices 0 to 3, so index 4 is one past the end and the materialized data
    // comes back with length 0.
    std::get<SparseData>(sparse.data).entries = {{1, 2.0}, {4, 1.0}};  // beyond the shape
    EXPECT_EQ(render(validate_tensor("v", sparse)), "shape mismatch: v data length 0 != shape product 4");
    std::get<SparseData>(sparse.data).entries = {{1, -std::numeric_limits<double>::infinity()}};
    EXPECT_EQ(render(validate_tensor("v", sparse)), "invalid input: v cell 1 must be finite, got -inf");
}

// The last argument is an exclusive limit on raw ids: 5 is accepted with 6 and refused with 5.
// Order counts too, so {5, 2} does not match axes listed as 2, 5.
TEST(TablesValidate, EffectIdentity) {
    AxisId a2 = axis({}, 2), a5 = axis({}, 2);
    a5.raw = FeatureId{5};
    std::vector<AxisId> axes{a2, a5};
    EXPECT_EQ(render(validate_effect_identity("t", FeatureSet{2, 5}, axes, 6)), "ok");
    const char* bad = "shape mismatch: t feature set does not match its ordered raw axes";
    EXPECT_EQ(render(validate_effect_identity("t", FeatureSet{2, 5}, axes, 5)), bad);
    EXPECT_EQ(render(validate_effect_identity("t", FeatureSet{5, 2}, axes, 6)), bad);
    EXPECT_EQ(render(validate_effect_identity("t", FeatureSet{2, 4}, axes, 6)), bad);
}

}  // namespace tables_validate_test

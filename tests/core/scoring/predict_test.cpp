/*
 * Checks scoring from binned rows to predictions: trees are summed, corrections added, and the
 * link or softmax applied. Expected scores come from raw_by_lookup, which walks the trees one row
 * at a time and so gives a reference separate from the batch scorers. Many comparisons are exact,
 * which makes the order of float and double steps part of what is tested. Error cases check the
 * message for wrong lengths, bins and provenance. The multi-class tests build on the single-model
 * scorer, class by class.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "core/scoring/predict.hpp"
#include "core/model/validate.hpp"
#include "model_fixture.hpp"

namespace scoring_predict_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Gives 5 * 4 * 3 = 60 rows. Column 1 is the mirror of column 0, and columns 2 to 4 are constant.
// Row 12a + 3b + i holds bin a on axis 0, bin b on axis 5 and the i-th of {0, 2, 3} on axis 6.
BinnedMatrix sample_matrix(const Model& m) {
    // Every combination of a few bins on the split axes.
    std::vector<std::vector<std::uint8_t>> cols(7);
    for (std::uint8_t a : {0, 1, 2, 3, 4})
        for (std::uint8_t b : {0, 1, 2, 3})
            for (std::uint8_t c : {0, 2, 3}) {
                cols[0].push_back(a);
                cols[1].push_back(static_cast<std::uint8_t>(4 - a));
                cols[2].push_back(1);
                cols[3].push_back(2);
                cols[4].push_back(3);
                cols[5].push_back(b);
                cols[6].push_back(c);
            }
    return matrix_for(m, cols);
}

// Raw score of one row by walking the trees with the lookup rule.
double raw_by_lookup(const Model& m, const BinnedMatrix& x, std::size_t r) {
    double acc = m.f0;
    std::vector<std::uint8_t> row(x.data.size());
    for (std::size_t a = 0; a < row.size(); ++a) row[a] = x.data[a][r];
    for (const auto& [alpha, t] : m.trees) acc += static_cast<double>(*t.lookup(row)) * static_cast<double>(alpha);
    return acc + *m.correction_delta(row);
}

}  // namespace

// Log and Logit limit the raw score to [-30, 30] before the exponential, so infinities give the
// same finite result as the limits. Identity is passed through unchanged.
TEST(ModelPredict, InverseLinks) {
    struct Case {
        Link link;
        float raw;
        float want;
    };
    const Case cases[] = {
        {Link::Identity, -3.5f, -3.5f},
        {Link::Log, 0.0f, 1.0f},
        {Link::Log, 40.0f, std::exp(30.0f)},
        {Link::Log, -40.0f, std::exp(-30.0f)},
        {Link::Log, kInf, std::exp(30.0f)},
        {Link::Logit, 0.0f, 0.5f},
        {Link::Logit, -0.0f, 0.5f},
        {Link::Logit, 100.0f, inverse_link(Link::Logit, 30.0f)},
        {Link::Logit, -100.0f, inverse_link(Link::Logit, -30.0f)},
        {Link::Logit, -kInf, inverse_link(Link::Logit, -30.0f)},
        {Link::Logit, 2.0f, 1.0f / (1.0f + std::exp(-2.0f))},
        {Link::Logit, -2.0f, std::exp(-2.0f) / (1.0f + std::exp(-2.0f))},
    };
    // Bits are compared, so the formula matters and not just its value: the expected results use 1
    // / (1 + e^-x) at 2 and e^x / (1 + e^x) at -2.
    for (const auto& c : cases)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(inverse_link(c.link, c.raw)), std::bit_cast<std::uint32_t>(c.want))
            << static_cast<int>(c.link) << " " << c.raw;
    // Even at the lower limit the probability stays above zero, so a logarithm of it would be
    // finite.
    EXPECT_GT(inverse_link(Link::Logit, -30.0f), 0.0f);
    // NaN has to survive the limiting step; being turned into a bound would make a broken score
    // look like a real one.
    for (Link l : {Link::Identity, Link::Log, Link::Logit}) EXPECT_TRUE(std::isnan(inverse_link(l, kNaN)));
}

TEST(ModelPredict, PredictBinnedAppliesOffsetAndLink) {
    for (Link link : {Link::Identity, Link::Log, Link::Logit}) {
        Model m = make_model(link);
        // A single table on axis 5 with two cells: bins 1 and 2 map to cell 1 and add 0.375, bins
        // 0 and 3 add nothing.
        m.correction = CorrectionBank{{{{5}, {2}, {{0, 1, 1, 0}}, {0.0, 0.375}}}};
        ASSERT_TRUE(m.validate());
        const BinnedMatrix x = sample_matrix(m);
        std::vector<float> offset(x.n_rows);
        // Runs from -0.2 up to about 0.39, so offsets of both signs are covered.
        for (std::size_t r = 0; r < offset.size(); ++r) offset[r] = 0.01f * static_cast<float>(r) - 0.2f;

        auto plain = m.predict_binned(x);
        auto shifted = m.predict_binned(x, std::span<const float>(offset));
        ASSERT_TRUE(plain);
        ASSERT_TRUE(shifted);
        for (std::size_t r = 0; r < x.n_rows; ++r) {
            const double trees_and_corr = raw_by_lookup(m, x, r) - m.f0;
            // f0 and the offset are added in float first, then the trees and correction in double,
            // and the sum is rounded once to float. Adding the offset in double could change the
            // last bit and fail the exact comparison.
            const float raw_plain = static_cast<float>(static_cast<double>(m.f0 + 0.0f) + trees_and_corr);
            EXPECT_EQ((*plain)[r], inverse_link(link, raw_plain)) << r;
            const float raw_shifted = static_cast<float>(static_cast<double>(m.f0 + offset[r]) + trees_and_corr);
            EXPECT_EQ((*shifted)[r], inverse_link(link, raw_shifted)) << r;
        }
    }
    Model m = make_model();
    BinnedMatrix x = sample_matrix(m);
    std::vector<float> short_offset(3);
    EXPECT_EQ(render(m.predict_binned(x, std::span<const float>(short_offset))),
              "shape mismatch: offset len 3 != n_rows 60");
    // Axis 5 has four bins, 0 to 3, so 4 is the first value outside the grid.
    x.data[5][4] = 4;
    EXPECT_EQ(render(m.predict_binned(x)), "invalid input: column 5 row 4 bin 4 outside grid n_bins 4");
}

TEST(ModelPredict, ScoreTreesRows) {
    Model m = make_model();
    // Bins on axes 0 and 6 pick a cell each, with axis 6 varying fastest. Row 59 has bins 4 and 3,
    // which map to cells 1 and 1, flat index 3, value 2.5.
    m.correction = CorrectionBank{{{{0, 6}, {2, 2}, {{0, 0, 1, 1, 1}, {1, 0, 0, 1}}, {0.5, -0.5, 1.5, 2.5}}}};
    ASSERT_TRUE(m.validate());
    const BinnedMatrix x = sample_matrix(m);
    std::vector<float> all(x.n_rows);
    ASSERT_TRUE(m.score_trees_prevalidated(x, std::nullopt, all));

    // The marker -7 shows which entries were written. An empty row list must leave all of them
    // alone.
    std::vector<float> out(x.n_rows, -7.0f);
    ASSERT_TRUE(m.score_trees_rows(x, {}, out));
    for (float v : out) EXPECT_EQ(v, -7.0f);

    // The list is unsorted and names row 3 twice. Scores are assigned and not accumulated, so the
    // repeat must give the same value as a single mention.
    const std::vector<std::uint32_t> rows = {59, 3, 3, 0, 41};
    ASSERT_TRUE(m.score_trees_rows(x, rows, out));
    for (std::size_t r = 0; r < x.n_rows; ++r) {
        const bool listed = std::find(rows.begin(), rows.end(), r) != rows.end();
        EXPECT_EQ(out[r], listed ? static_cast<float>(raw_by_lookup(m, x, r)) : -7.0f) << r;
        if (listed) {
            EXPECT_EQ(out[r], all[r]) << r;
        }
    }
    // Five entries would match the length of the row list, but the output is indexed by matrix row
    // and needs all 60.
    std::vector<float> short_out(5);
    EXPECT_EQ(render(m.score_trees_rows(x, rows, short_out)), "shape mismatch: out len 5 != n_rows 60");
    BinnedMatrix wrong = x;
    wrong.provenance[0].raw = FeatureId{3};
    EXPECT_EQ(render(m.score_trees_rows(wrong, rows, out)),
              "shape mismatch: matrix provenance does not match model provenance");
}

TEST(ModelPredict, CorrectionDelta) {
    Model m = make_model();
    // Without a correction bank the delta is zero, and the row is not examined, so an empty one is
    // accepted.
    EXPECT_EQ(*m.correction_delta({}), 0.0);
    // Axes 2 and 5, shape (3, 4): bins mapping to cells 1 and 2 read flat index 6.
    std::vector<double> values(12);
    for (std::size_t i = 0; i < 12; ++i) values[i] = 0.5 * static_cast<double>(i);
    CorrectionBank bank;
    bank.tables.push_back({{2, 5}, {3, 4}, {{0, 0, 1, 2, 2}, {0, 3, 2, 1}}, values});
    bank.tables.push_back({{6}, {1}, {{0, 0, 0, 0}}, {0.25}});
    m.correction = bank;
    ASSERT_TRUE(m.validate());
    std::vector<std::uint8_t> row = {0, 0, 2, 0, 0, 2, 1};
    // The flat index is 1 * 4 + 2 = 6, worth 3.0. The second table has one cell, so axis 6 adds
    // 0.25 whatever its bin.
    EXPECT_EQ(*m.correction_delta(row), 3.0 + 0.25);
    // The row reaches axis 2 but ends before axis 5, so the first table's second axis is the one
    // reported.
    EXPECT_EQ(render(m.correction_delta(std::vector<std::uint8_t>{0, 0, 2})),
              "shape mismatch: row has no axis 5 for correction lookup");
    row[5] = 4;
    EXPECT_EQ(render(m.correction_delta(row)), "invalid input: correction: model bin 4 outside bin_to_cell for axis 5");
}

// One NaN makes the whole row uniform, so the other entries do not keep their proportions. Rows
// are overwritten in place, which is why each case is copied first.
TEST(ModelPredict, SoftmaxRows) {
    const float u3 = 1.0f / 3.0f;
    struct Case {
        std::vector<float> raw;
        std::vector<float> want;
    };
    const float e30 = std::exp(30.0f);
    const float e0 = 1.0f;
    const Case cases[] = {
        {{1.0f, kNaN, 2.0f}, {u3, u3, u3}},
        {{kNaN, kNaN, kNaN}, {u3, u3, u3}},
        {{0.5f, 0.5f, 0.5f}, {u3, u3, u3}},
        // +inf makes the row maximum non-finite, so m = 0 and that entry's term is exp(30).
        {{kInf, 0.0f, -1.0f}, {e30 / (e30 + e0 + std::exp(-1.0f)), e0 / (e30 + e0 + std::exp(-1.0f)),
                               std::exp(-1.0f) / (e30 + e0 + std::exp(-1.0f))}},
        {{-kInf, -kInf, -kInf}, {u3, u3, u3}},
    };
    for (const auto& c : cases) {
        std::vector<float> row = c.raw;
        softmax_row_in_place(row);
        // EXPECT_FLOAT_EQ allows a difference of a few units in the last place; the ordinary row
        // below is held to exact equality.
        for (std::size_t i = 0; i < row.size(); ++i) EXPECT_FLOAT_EQ(row[i], c.want[i]) << i;
    }
    // Ordinary row: exp(x - max) normalised by the 32-bit sum.
    std::vector<float> row = {1.0f, 3.0f, 2.0f};
    softmax_row_in_place(row);
    const float a = std::exp(-2.0f), b = 1.0f, c = std::exp(-1.0f);
    const float s = a + b + c;
    EXPECT_EQ(row, (std::vector<float>{a / s, b / s, c / s}));
}

// The classes differ in f0 (-1, 0, 1) and in the first tree's weight (0.5, 1, 1.5), so swapped
// class columns would show up.
TEST(ModelPredict, MultiClassRawAndProba) {
    MultiClassModel mc;
    for (int k = 0; k < 3; ++k) {
        Model m = make_model();
        m.f0 = static_cast<float>(k) - 1.0f;
        m.trees[0].alpha = 0.5f * static_cast<float>(k + 1);
        mc.classes.push_back(m);
        mc.class_labels.push_back(format("k{}", k));
    }
    ASSERT_TRUE(mc.validate());
    const BinnedMatrix x = sample_matrix(mc.classes[0]);
    auto raw = mc.predict_raw(x);
    auto proba = mc.predict_proba(x);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(proba);
    ASSERT_EQ(raw->size(), x.n_rows * 3u);
    for (std::size_t c = 0; c < 3; ++c) {
        std::vector<float> one(x.n_rows);
        ASSERT_TRUE(mc.classes[c].score_trees_prevalidated(x, std::nullopt, one));
        // Scores are laid out by row, with the three classes side by side: class c of row r is at
        // r * 3 + c.
        for (std::size_t r = 0; r < x.n_rows; ++r) EXPECT_EQ((*raw)[r * 3 + c], one[r]);
    }
    for (std::size_t r = 0; r < x.n_rows; ++r) {
        // Applying softmax to the returned raw scores must give the probabilities exactly, so both
        // calls have to share the same float scores.
        std::vector<float> row(raw->begin() + r * 3, raw->begin() + r * 3 + 3);
        softmax_row_in_place(row);
        for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ((*proba)[r * 3 + c], row[c]);
    }
    BinnedMatrix bad = x;
    bad.data.pop_back();
    EXPECT_EQ(render(mc.predict_raw(bad)), "shape mismatch: matrix has 6 columns, model has 7 features");
    // A model with no classes succeeds with an empty result and does not count as an error.
    MultiClassModel none;
    auto empty = none.predict_proba(x);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

}  // namespace scoring_predict_test

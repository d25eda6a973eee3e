/*
 * Checks that multiclass_intercept_shifts returns one additive score shift per class such that
 * weighted softmax totals equal weighted label totals. Seeded random rows feed the function, and
 * total_gaps recomputes the softmax independently to measure the imbalance left over. The last
 * class is the reference and keeps a shift of zero, which pins the answer down, since adding one
 * constant to every class leaves softmax unchanged. Degenerate totals are expected to give zeros,
 * while malformed labels or lengths give an error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/engine/multiclass_shifts.hpp"
#include "core/util/rng.hpp"
#include "model_fixture.hpp"
#include "prune_fixture.hpp"

namespace engine_multiclass_shifts_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

using Scores = std::vector<std::vector<double>>;

// Scores are stored per class, then per row, so scores[c][i] belongs with labels[i] and
// weights[i].
struct Rows {
    Scores scores;
    std::vector<std::uint32_t> labels;
    std::vector<float> weights;
};

Rows random_rows(std::size_t n, std::size_t k, std::uint64_t seed, double spread = 2.0) {
    Pcg64 rng = qm_rng(seed, 1, 0, 0);
    auto u01 = [&] { return static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53; };
    Rows r;
    r.scores.assign(k, std::vector<double>(n));
    for (std::size_t i = 0; i < n; ++i) {
        // At the default spread of 2.0 a score lies in [-1, 1). Each row draws k scores, then a
        // label, then a weight, so reordering the draws changes the data behind every seed.
        for (std::size_t c = 0; c < k; ++c) r.scores[c][i] = spread * (u01() - 0.5);
        r.labels.push_back(static_cast<std::uint32_t>(u01() * static_cast<double>(k)) % k);
        r.weights.push_back(static_cast<float>(0.5 + u01()));
    }
    return r;
}

// Weighted predicted minus observed total of every class after the shifts.
std::vector<double> total_gaps(const Rows& r, const std::vector<double>& shift) {
    const std::size_t k = r.scores.size();
    std::vector<double> gap(k, 0.0);
    for (std::size_t i = 0; i < r.labels.size(); ++i) {
        // Subtracting the row's largest shifted score makes the biggest exponent 0, so exp cannot
        // overflow and s is at least 1.
        double m = -INFINITY, s = 0.0;
        for (std::size_t c = 0; c < k; ++c) m = std::max(m, r.scores[c][i] + shift[c]);
        std::vector<double> p(k);
        for (std::size_t c = 0; c < k; ++c) s += p[c] = std::exp(r.scores[c][i] + shift[c] - m);
        for (std::size_t c = 0; c < k; ++c) gap[c] += r.weights[i] * p[c] / s;
        gap[r.labels[i]] -= r.weights[i];
    }
    return gap;
}

double total_weight(const Rows& r) {
    double w = 0.0;
    for (float x : r.weights) w += x;
    return w;
}

}  // namespace

TEST(MulticlassShifts, MatchesEveryClassTotal) {
    for (const std::size_t k : {2u, 3u, 5u}) {
        Rows r = random_rows(400, k, 7 + k);
        const auto shift = multiclass_intercept_shifts(r.scores, r.labels, r.weights, "test");
        ASSERT_TRUE(shift) << render(shift);
        ASSERT_EQ(shift->size(), k);
        // Comparing bits rejects -0.0, which an ordinary floating-point comparison would accept as
        // zero.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(shift->back()), 0u);  // the reference is exactly +0
        for (double g : total_gaps(r, *shift)) EXPECT_LE(std::fabs(g), 1e-9 * total_weight(r));
    }
}

TEST(MulticlassShifts, DegenerateTotalsReturnZeros) {
    struct Case {
        const char* name;
        Rows rows;
    };
    Rows unseen = random_rows(50, 3, 3);
    // Matching a class with no observed weight would take a shift of minus infinity, so no finite
    // answer exists.
    for (auto& l : unseen.labels) l = l == 2 ? 0 : l;  // class 2 never observed
    Rows massless = random_rows(50, 3, 4);
    for (auto& w : massless.weights) w = 0.0f;
    Rows nan_weight = random_rows(50, 3, 5);
    nan_weight.weights[3] = std::numeric_limits<float>::quiet_NaN();
    const Rows one_class = [] {
        Rows r = random_rows(30, 1, 6);
        return r;
    }();
    // Three empty score vectors still fix the class count, so three zeros are expected even
    // without rows.
    const Case cases[] = {{"no rows", Rows{Scores(3), {}, {}}},
                          {"unseen class", unseen},
                          {"zero weights", massless},
                          {"nan weight", nan_weight},
                          {"one class", one_class}};
    for (const Case& c : cases) {
        const auto shift = multiclass_intercept_shifts(c.rows.scores, c.rows.labels, c.rows.weights, "t");
        ASSERT_TRUE(shift) << c.name << ": " << render(shift);
        EXPECT_EQ(*shift, std::vector<double>(c.rows.scores.size(), 0.0)) << c.name;
    }
}

TEST(MulticlassShifts, MovesOnlyTheClassThatWasOffset) {
    Rows r = random_rows(600, 3, 11);
    const auto anchored = multiclass_intercept_shifts(r.scores, r.labels, r.weights, "t");
    ASSERT_TRUE(anchored);
    for (std::size_t c = 0; c < 3; ++c)
        for (double& s : r.scores[c]) s += (*anchored)[c];
    // Already matching: zeros from the first evaluation.
    EXPECT_EQ(*multiclass_intercept_shifts(r.scores, r.labels, r.weights, "t"), std::vector<double>(3, 0.0));
    // The scores are balanced at this point, so raising class 0 by 1.5 is undone by -1.5 on that
    // class alone.
    for (double& s : r.scores[0]) s += 1.5;
    const auto shift = *multiclass_intercept_shifts(r.scores, r.labels, r.weights, "t");
    EXPECT_NEAR(shift[0], -1.5, 1e-6);
    EXPECT_NEAR(shift[1], 0.0, 1e-6);
    EXPECT_EQ(shift[2], 0.0);
    // A constant on every class changes nothing beyond rounding.
    for (auto& seq : r.scores)
        for (double& s : seq) s += 7.0;
    const auto same = *multiclass_intercept_shifts(r.scores, r.labels, r.weights, "t");
    for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(same[c], shift[c], 1e-6);
}

TEST(MulticlassShifts, HugeLogitsStayFinite) {
    Rows r = random_rows(200, 3, 13);
    // Rows repeat every six: row 0 favours class 1, row 1 class 0, row 2 class 2 with its small
    // scores, and row 3 ties classes 0 and 1 at 500. Scores differ by up to 1000, a gap at which a
    // plain exp overflows a double.
    for (std::size_t i = 0; i < r.labels.size(); ++i) {
        r.scores[0][i] = i % 2 ? 500.0 : -500.0;
        r.scores[1][i] = i % 3 ? -500.0 : 500.0;
    }
    const auto shift = multiclass_intercept_shifts(r.scores, r.labels, r.weights, "t");
    ASSERT_TRUE(shift) << render(shift);
    for (double s : *shift) EXPECT_TRUE(std::isfinite(s));
    for (double g : total_gaps(r, *shift)) EXPECT_LE(std::fabs(g), 1e-9 * total_weight(r));
}

TEST(MulticlassShifts, RefusesBadLabelsAndLengthsBeforeReading) {
    Rows r = random_rows(20, 3, 17);
    Rows bad_label = r;
    // Valid labels are 0 to 2 here, so 3 is the smallest one out of range.
    bad_label.labels[4] = 3;
    Rows short_w = r;
    short_w.weights.pop_back();
    Rows short_scores = r;
    short_scores.scores[1].resize(19);
    const std::pair<const Rows*, const char*> cases[] = {
        {&bad_label, "invalid input: keepset reanchor: label 3 >= n_classes 3"},
        {&short_w, "shape mismatch: keepset reanchor: w 19 != labels 20"},
        {&short_scores, "shape mismatch: keepset reanchor: class 1 has 19 scores < labels 20"},
    };
    // The last argument is the caller's context, which must appear in the message right after the
    // error kind.
    for (const auto& [rows, text] : cases)
        EXPECT_EQ(render(multiclass_intercept_shifts(rows->scores, rows->labels, rows->weights, "keepset reanchor")),
                  text);
}

}  // namespace engine_multiclass_shifts_test

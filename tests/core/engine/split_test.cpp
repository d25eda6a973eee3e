/*
 * Tests the scorer that picks one split for a whole level, where every leaf is cut by the same
 * axis, threshold and missing direction. The first tests feed best_level_split_scored small
 * histograms whose gains can be worked out by hand, one rule at a time. The later ones fill larger
 * pseudo-random histograms and compare its answer with enumerate_level, a slow serial version, at
 * 1 and 8 threads. Throughout, bin 0 holds the missing rows and present bins start at 1. The
 * comparison is bit for bit, so the order of additions and the tie-breaks in enumerate_level are
 * part of what is tested.
 */
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <bit>
#include <cmath>

#include "core/engine/leaf.hpp"
#include "core/engine/split.hpp"

namespace engine_split_test {

using namespace quorvel;

namespace {

// One histogram entry to fill. The axis is a position in the histogram, not the id a candidate
// reports, and bin 0 stands for missing rows.
struct Cell {
    std::size_t leaf, axis, bin;
    double g, h;
    std::uint32_t count = 1;
};

// Cells that are not listed stay zero, and listing a cell twice overwrites it instead of adding.
// The weight sum equals the count, as if each row weighed 1.
Hist make_hist(std::size_t n_leaves, std::size_t n_axes, std::size_t n_bins, std::initializer_list<Cell> cells) {
    Hist hist = *Hist::try_zeros(n_leaves, n_axes, n_bins);
    for (const Cell& c : cells) {
        const auto i = hist.cell(c.leaf, c.axis, c.bin);
        hist.g[i] = c.g;
        hist.h[i] = c.h;
        hist.count[i] = c.count;
        hist.wsum[i] = c.count;
    }
    return hist;
}

SplitRules rules_with_lambda(double lambda) {
    SplitRules r;
    r.leaf.lambda = lambda;
    return r;
}

// One leaf, present bins 1..3 (no missing rows): splitting after bin 2 gives
// 16/3 + 16/3 - 0 over two, the best; bin 3 is never a threshold.
Hist three_bin_hist(std::size_t n_axes = 1) {
    Hist h = *Hist::try_zeros(1, n_axes, 4);
    for (std::size_t a = 0; a < n_axes; ++a) {
        // The gradients sum to 0, so the parent scores nothing. With lambda 1, cutting after bin 1
        // gives (4/2 + 4/4) / 2 = 1.5, the runner-up that the multiplier test relies on.
        const double g[4] = {0.0, -2.0, -2.0, 4.0};
        const double hh[4] = {0.0, 1.0, 1.0, 2.0};
        for (std::size_t b = 0; b < 4; ++b) {
            h.g[h.cell(0, a, b)] = g[b];
            h.h[h.cell(0, a, b)] = hh[b];
            // A zero count in bin 0 means no missing rows. The weight sums are left at zero, so
            // this histogram does not suit a test with a weight floor.
            h.count[h.cell(0, a, b)] = b == 0 ? 0 : 1;
        }
    }
    return h;
}

// Scores at level 0, with axes and nb as parallel lists: the id to report and the number of
// present bins. A scorer error is recorded as a test failure before it turns into an empty result,
// so it cannot pass for "no split found".
std::optional<ScoredCandidate> score(const Hist& hist, std::vector<std::uint32_t> axes, std::vector<std::size_t> nb,
                                     const SplitRules& rules, std::optional<double> hurdle = std::nullopt) {
    LevelScoreInputs in{hist, axes, nb, 0, hurdle, std::nullopt, std::nullopt, std::nullopt};
    auto r = best_level_split_scored(in, rules);
    EXPECT_TRUE(r) << r.error().render();
    return r ? *r : std::nullopt;
}

}  // namespace

TEST(SplitScore, LeafScore) {
    EXPECT_DOUBLE_EQ(leaf_score(-4.0, 1.0, 1.0, 0.0, std::nullopt), 8.0);  // G^2 / (H + lambda)
    EXPECT_EQ(leaf_score(3.0, -2.0, 1.0, 0.0, std::nullopt), 0.0);        // D <= 0
    EXPECT_DOUBLE_EQ(leaf_score(-3.0, 1.0, 1.0, 1.0, std::nullopt), 2.0);  // soft threshold to -2
    // With a cap the clamped step bounds the score by 2|T|cap - D cap^2.
    EXPECT_DOUBLE_EQ(leaf_score(-10.0, 1.0, 0.0, 0.0, 0.5), 2 * 10 * 0.5 - 0.25);
}

TEST(SplitScore, PicksTheBestThresholdWithTieBreaks) {
    // Three present bins allow thresholds up to 2 only, since a cut after bin 3 would leave no
    // present row on the high side. The id 7 differs from the position 0, which shows that the id
    // is what gets reported.
    auto best = score(three_bin_hist(), {7}, {3}, rules_with_lambda(1.0));
    ASSERT_TRUE(best);
    EXPECT_EQ(best->axis, 7u);
    EXPECT_EQ(best->bin_le, 2);
    EXPECT_FALSE(best->missing_left);  // no missing rows: both directions tie, false wins
    EXPECT_NEAR(best->gain, 16.0 / 3.0, 1e-12);
    EXPECT_EQ(best->score, best->gain);

    // Two identical axes: the earlier list position wins.
    auto two = score(three_bin_hist(2), {9, 4}, {3, 3}, rules_with_lambda(1.0));
    ASSERT_TRUE(two);
    EXPECT_EQ(two->axis, 9u);

    // Equal gains at thresholds 1 and 2 (bin 2 is empty): the smaller wins.
    const Hist gap = make_hist(1, 1, 4, {{0, 0, 1, -2.0, 1.0}, {0, 0, 3, 2.0, 1.0}});
    // Both cuts separate the same rows and give (4/2 + 4/2) / 2 = 2.
    auto g = score(gap, {0}, {3}, rules_with_lambda(1.0));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->bin_le, 1);
    EXPECT_FALSE(g->missing_left);
}

TEST(SplitScore, MissingVersusPresentIsACandidate) {
    // Missing rows sum to -4 and the present ones to +4, so parting the two groups beats any cut
    // among the present bins: the cut after bin 1 gives only (4/2 + 4/3) / 2 in either missing
    // direction.
    const Hist h = make_hist(1, 1, 3, {{0, 0, 0, -4.0, 1.0}, {0, 0, 1, 2.0, 1.0}, {0, 0, 2, 2.0, 1.0}});
    auto best = score(h, {0}, {2}, rules_with_lambda(1.0));
    ASSERT_TRUE(best);
    // Threshold 0 with missing on the low side means that side holds the missing rows and nothing
    // else.
    EXPECT_EQ(best->bin_le, 0);
    EXPECT_TRUE(best->missing_left);
    EXPECT_NEAR(best->gain, 0.5 * (8.0 + 16.0 / 3.0), 1e-12);
}

TEST(SplitScore, RejectionRules) {
    // Zero gain is not above a zero floor; an axis without present bins is skipped.
    const Hist flat = make_hist(1, 1, 4, {{0, 0, 1, 0.0, 1.0}, {0, 0, 2, 0.0, 1.0}, {0, 0, 3, 0.0, 1.0}});
    EXPECT_FALSE(score(flat, {0}, {3}, rules_with_lambda(1.0)));
    EXPECT_FALSE(score(three_bin_hist(), {0}, {0}, rules_with_lambda(1.0)));
    // min_split_gain and the hurdle compare against the raw gain.
    SplitRules floor = rules_with_lambda(1.0);
    // Set to exactly the best gain: the comparison is strict, so an equal gain is refused.
    floor.min_split_gain = 16.0 / 3.0;
    EXPECT_FALSE(score(three_bin_hist(), {0}, {3}, floor));
    // The best gain is about 5.333, just under this hurdle and above the 5.0 of the next call.
    EXPECT_FALSE(score(three_bin_hist(), {0}, {3}, rules_with_lambda(1.0), 5.4));
    auto passed = score(three_bin_hist(), {0}, {3}, rules_with_lambda(1.0), 5.0);
    ASSERT_TRUE(passed);
    EXPECT_EQ(passed->bin_le, 2);
}

// Leaf 1 keeps all its rows in bin 1, so every split leaves one of its
// children empty: refused at depth 3, allowed from depth 4 on.
TEST(SplitScore, CredibilityFloorsAndEmptyChildren) {
    const Hist h = make_hist(2, 1, 3, {{0, 0, 1, -2.0, 1.0}, {0, 0, 2, 2.0, 1.0}, {1, 0, 1, -1.0, 1.0}});
    SplitRules r = rules_with_lambda(1.0);
    // A floor of one row is enough to refuse an empty child, so only the depth exemption can let
    // this split through.
    r.credibility.min_data_in_leaf = 1;
    r.max_depth = 3;
    const std::vector<std::uint32_t> axes = {0};
    const std::vector<std::size_t> nb = {2};
    const LevelScoreInputs in{h, axes, nb, 1, {}, {}, {}, {}};
    auto shallow = best_level_split_scored(in, r);
    ASSERT_TRUE(shallow);
    EXPECT_FALSE(*shallow);
    r.max_depth = 4;
    auto deep = best_level_split_scored(in, r);
    ASSERT_TRUE(deep && *deep);
    // Leaf 0 gains 2/2 + 2/2 = 2 in halves of its two sides, while leaf 1 scores 0.5 before and
    // after, adding nothing.
    EXPECT_EQ((*deep)->bin_le, 1);
    // A hessian floor above a side's hessian sum refuses it even at depth 4.
    r.credibility.min_sum_hessian_in_leaf = 1.5;
    // Each side of leaf 0 has a hessian sum of 1.0 and holds a row, so the exemption for empty
    // children does not cover it.
    auto hess = best_level_split_scored(in, r);
    ASSERT_TRUE(hess);
    EXPECT_FALSE(*hess);
}

TEST(SplitScore, NoiseChangesTheScoreNotTheGain) {
    SplitRules r = rules_with_lambda(1.0);
    r.random_strength = 0.5;
    r.seed = 42;
    r.round = 3;
    // Scoring twice with the same seed, level and round must give the same noise, hence an
    // identical candidate.
    auto a = score(three_bin_hist(), {0}, {3}, r);
    auto b = score(three_bin_hist(), {0}, {3}, r);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    const SplitNoise noise{42, 0, 0.5, 3};
    // The noise is added after the multiplier, here 1, and depends on axis id, threshold and
    // direction. The gain itself stays free of noise.
    EXPECT_EQ(a->score, a->gain * 1.0 + noise.adjustment(0, a->bin_le, a->missing_left));
    // The amplitude decays as 1 / sqrt(round + 1).
    for (std::uint32_t t = 0; t < 200; ++t) {
        // Round 3 halves the strength of 0.5, since sqrt(3 + 1) = 2, which bounds every adjustment
        // by 0.25.
        EXPECT_LE(std::fabs(noise.adjustment(t, static_cast<std::uint8_t>(t), t % 2)), 0.5 / 2.0);
    }
    EXPECT_NE(noise.adjustment(0, 1, false), noise.adjustment(0, 1, true));
}

TEST(SplitScore, BudgetMultipliersRankByRealizedThresholds) {
    // Threshold 1 is realized (multiplier 1), threshold 2 is new (0.1):
    // 1.5 beats 16/3 * 0.1, and the winner keeps its raw gain.
    const Hist h = three_bin_hist();
    const std::vector<std::uint32_t> axes = {0};
    const std::vector<std::size_t> nb = {3};
    // The first number applies to thresholds already realized on the axis, the second to new ones.
    // The list runs parallel to axes, as does the list of realized sets.
    const std::vector<MultiplierPair> pairs = {{1.0, 0.1}};
    ThresholdSet realized;
    realized.insert(1);
    const std::vector<ThresholdSet> bitmaps = {realized};
    LevelScoreInputs in{h, axes, nb, 0, std::nullopt, std::span<const MultiplierPair>(pairs),
                        std::span<const ThresholdSet>(bitmaps), std::nullopt};
    auto best = best_level_split_scored(in, rules_with_lambda(1.0));
    ASSERT_TRUE(best && *best);
    EXPECT_EQ((*best)->bin_le, 1);
    EXPECT_NEAR((*best)->gain, 1.5, 1e-12);
    // Without bitmaps the existing-threshold multiplier applies everywhere.
    in.realized = std::nullopt;
    // Both thresholds now take multiplier 1, so the larger raw gain of 16/3 wins again.
    auto plain = best_level_split_scored(in, rules_with_lambda(1.0));
    ASSERT_TRUE(plain && *plain);
    EXPECT_EQ((*plain)->bin_le, 2);
}

// The low side of the natural split has the larger leaf value: an increasing
// constraint refuses it (leaving nothing), a decreasing one accepts it.
TEST(SplitScore, MonotoneConstraintFiltersCandidates) {
    const Hist h = three_bin_hist();
    const std::vector<std::uint32_t> axes = {0};
    const std::vector<std::size_t> nb = {3};
    // With lambda 1 the low side's value is 4/3 and the high side's -4/3. The cut after bin 1 also
    // puts the larger value low, so the increasing case has no other candidate to fall back on.
    for (std::uint8_t byte : {kMonoIncreasing, kMonoDecreasing, kMonoNone}) {
        const std::vector<std::uint8_t> axis_bytes = {byte};
        LevelScoreInputs in{h, axes, nb, 0, std::nullopt, std::nullopt, std::nullopt,
                            MonotoneContext{{}, {}, axis_bytes}};
        auto best = best_level_split_scored(in, rules_with_lambda(1.0));
        ASSERT_TRUE(best);
        if (byte == kMonoIncreasing) {
            EXPECT_FALSE(*best);
        } else {
            ASSERT_TRUE(*best);
            EXPECT_EQ((*best)->bin_le, 2);
        }
    }
}

TEST(SplitScore, CandidateMonotoneCheck) {
    const std::vector<std::uint8_t> inc = {kMonoIncreasing};
    // Values are indexed by leaf number, and the low side of a split has its bit set: index 1 is
    // the low child and index 0 the high one.
    auto ok = [&](std::array<double, 2> v, std::array<bool, 2> reach) {
        auto r = candidate_monotone_ok(v, 1, inc, reach);
        EXPECT_TRUE(r);
        return r && *r;
    };
    EXPECT_TRUE(ok({2.0, 1.0}, {true, true}));  // high side (leaf 0) above the low side
    EXPECT_TRUE(ok({1.0, 1.0}, {true, true}));
    EXPECT_FALSE(ok({1.0, 2.0}, {true, true}));
    EXPECT_FALSE(ok({NAN, 1.0}, {true, true}));  // NaN never passes a comparison
    EXPECT_TRUE(ok({1.0, 2.0}, {true, false}));  // an unreachable partner is not compared
    // One level means two leaves, so three values cannot be laid out as pairs and must be reported
    // as an error.
    const std::array<double, 3> three = {1.0, 2.0, 3.0};
    const std::array<bool, 3> flags = {true, true, true};
    auto bad = candidate_monotone_ok(three, 1, inc, flags);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().render(), "internal bug: monotone candidate shape mismatch");
}

// Enough axes for the scorer to run them in parallel: identical axes tie and
// the first listed still wins, at any thread count.
TEST(SplitScore, TiesAcrossManyAxesKeepTheFirst) {
    const std::size_t n_axes = 80, n_bins = 255;
    Hist h = *Hist::try_zeros(2, n_axes, n_bins);
    for (std::size_t a = 0; a < n_axes; ++a) {
        for (std::size_t l = 0; l < 2; ++l) {
            for (std::size_t b = 1; b < n_bins; ++b) {
                const auto c = h.cell(l, a, b);
                h.g[c] = std::sin(static_cast<double>(b * (l + 3)));
                h.h[c] = 1.0;
                h.count[c] = 1;
            }
        }
    }
    std::vector<std::uint32_t> axes(n_axes);
    // Ids run downwards, so the first listed axis has the largest id. A tie broken by smallest id
    // would pick another axis and fail the test.
    for (std::size_t a = 0; a < n_axes; ++a) axes[a] = static_cast<std::uint32_t>(1000 - a);
    const std::vector<std::size_t> nb(n_axes, n_bins - 1);
    const LevelScoreInputs in{h, axes, nb, 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    for (int threads : {1, 8}) {
        // The arena limits how many threads the scorer may use, so one thread and up to eight can
        // be compared in the same process.
        tbb::task_arena arena(threads);
        auto best = arena.execute([&] { return best_level_split_scored(in, rules_with_lambda(1.0)); });
        ASSERT_TRUE(best && *best);
        EXPECT_EQ((*best)->axis, 1000u);
    }
}

namespace {

// The candidates of one level enumerated one at a time, leaf after leaf, as
// the plain definition reads: the oracle for the blocked, vectorised and
// parallel scorer, which must agree with it to the bit.
std::optional<ScoredCandidate> enumerate_level(const LevelScoreInputs& in, const SplitRules& r) {
    const Hist& hist = in.hist;
    const std::size_t n_leaves = hist.n_leaves;
    const LeafStep& step = r.leaf;
    auto sc = [&](double g, double h) { return leaf_score(g, h, step.lambda, step.l1_leaf, step.max_delta_step); };
    const CredibilityFloor& f = r.credibility;
    const bool floors = f.min_data_in_leaf > 0 || f.min_sum_hessian_in_leaf > 0.0 || f.min_weight_sum_in_leaf > 0.0;
    auto side_ok = [&](std::uint64_t c, double h, double w) {
        // From depth 4 on an empty child passes every floor, because a split shared by the whole
        // level often leaves some leaf with nothing on one side.
        if (r.max_depth >= 4 && c == 0) return true;
        return !(c < f.min_data_in_leaf || h < f.min_sum_hessian_in_leaf || w < f.min_weight_sum_in_leaf);
    };
    const SplitNoise noise{r.seed, in.level, r.random_strength, r.round};
    struct Sums {
        double g = 0.0, h = 0.0, w = 0.0;
        std::uint64_t c = 0;
    };
    // Present bins 1..upto of one leaf, in bin order.
    auto low_sums = [&](std::size_t l, std::size_t a, std::size_t upto) {
        Sums s;
        // Sums are built afresh for each threshold, always from bin 1 upwards. Floating-point
        // addition depends on order, so adding the bins in another order could change the last
        // bits and break the exact comparison.
        for (std::size_t b = 1; b <= upto; ++b) {
            const auto i = hist.cell(l, a, b);
            s.g += hist.g[i], s.h += hist.h[i], s.w += hist.wsum[i], s.c += hist.count[i];
        }
        return s;
    };
    std::optional<ScoredCandidate> best;
    for (std::size_t a = 0; a < in.axes.size(); ++a) {
        const std::size_t nb = in.n_data_bins[a];
        std::vector<double> tg(n_leaves), th(n_leaves), tw(n_leaves), mg(n_leaves), mh(n_leaves), mw(n_leaves);
        std::vector<std::uint64_t> tc(n_leaves), mc(n_leaves);
        // Negative zero is the true neutral start for a sum: -0.0 + x keeps the sign of x even
        // when x is itself -0.0, while a start at +0.0 would lose it.
        double parent = -0.0;
        for (std::size_t l = 0; l < n_leaves; ++l) {
            const Sums all = low_sums(l, a, nb);
            const auto m = hist.cell(l, a, 0);
            mg[l] = hist.g[m], mh[l] = hist.h[m], mw[l] = hist.wsum[m], mc[l] = hist.count[m];
            // The missing bin is added after all the present ones, and this order fixes the
            // rounding of the totals.
            tg[l] = all.g + mg[l], th[l] = all.h + mh[l], tw[l] = all.w + mw[l], tc[l] = all.c + mc[l];
            parent += sc(tg[l], th[l]);
        }
        std::optional<ScoredCandidate> axis_best;
        // The low side takes present bins 1 to t. An axis with no present bins never enters the
        // loop, and t stops short of nb so that the high side is not left without present bins.
        for (std::size_t t = 0; t < nb; ++t) {
            for (const bool ml : {false, true}) {
                // Threshold 0 with missing rows sent high would leave the low side empty in every
                // leaf.
                if (t == 0 && !ml) continue;
                double child = -0.0;
                bool credible = true;
                std::vector<double> lg(n_leaves), lh(n_leaves);
                for (std::size_t l = 0; l < n_leaves; ++l) {
                    auto [g, h, w, c] = low_sums(l, a, t);
                    if (ml) g += mg[l], h += mh[l], w += mw[l], c += mc[l];
                    lg[l] = g, lh[l] = h;
                    child += sc(g, h);
                    // The high side is the total minus the low side, not a sum of its own, which
                    // again settles the rounding.
                    child += sc(tg[l] - g, th[l] - h);
                    // Counts are unsigned, so the guard keeps a low count above the total from
                    // wrapping round to a huge number that would pass the floor.
                    credible = credible && side_ok(c, h, w) && side_ok(tc[l] >= c ? tc[l] - c : 0, th[l] - h, tw[l] - w);
                }
                const double gain = 0.5 * (child - parent);
                // A gain equal to the floor is refused, and an infinite or NaN gain never becomes
                // a candidate.
                if (!std::isfinite(gain) || !(gain > r.min_split_gain)) continue;
                // Unlike the gain floor, the hurdle lets an equal gain through.
                if (in.hurdle && !(gain >= *in.hurdle)) continue;
                if (floors && !credible) continue;
                const auto bin_le = static_cast<std::uint8_t>(t);
                const std::uint32_t axis = in.axes[a];
                if (in.monotone) {
                    // This split sets bit number level of the leaf index, so leaf l becomes l +
                    // half on the low side and stays l on the high side. At level 5, half is 32
                    // and there are 64 values.
                    const std::size_t level = in.level, half = std::size_t{1} << level;
                    std::vector<Split> splits(in.monotone->splits.begin(), in.monotone->splits.begin() + level);
                    splits.push_back(Split{axis, bin_le, ml});
                    std::vector<std::uint8_t> bytes(in.monotone->level_bytes.begin(),
                                                    in.monotone->level_bytes.begin() + level);
                    bytes.push_back(in.monotone->axis_bytes[a]);
                    std::vector<double> values(2 * half);
                    for (std::size_t l = 0; l < n_leaves; ++l) {
                        values[l + half] =
                            newton_leaf(step.max_delta_step, lg[l], lh[l], step.lambda, step.l1_leaf, 1.0).value;
                        values[l] = newton_leaf(step.max_delta_step, tg[l] - lg[l], th[l] - lh[l], step.lambda,
                                                step.l1_leaf, 1.0).value;
                    }
                    // Splitting one axis twice can leave leaves whose conditions contradict each
                    // other; they hold no rows, and comparing their values could refuse a valid
                    // split.
                    const auto reach = monotone_reachable(splits);
                    auto ok = candidate_monotone_ok(values, level + 1, bytes,
                                                    std::span<const bool>(reach.data(), 2 * half));
                    if (!ok || !*ok) continue;
                }
                double m = 1.0;
                if (in.multipliers) {
                    m = (*in.multipliers)[a].existing;
                    // Without realized sets every threshold counts as existing.
                    if (in.realized && !(*in.realized)[a].contains(bin_le)) m = (*in.multipliers)[a].fresh;
                }
                const double adj = r.random_strength > 0.0 ? noise.adjustment(axis, bin_le, ml) : 0.0;
                // A gain below zero, possible when the floor is negative, counts as zero here, so
                // the multiplier cannot act on a negative number.
                const double s = (gain > 0.0 ? gain : 0.0) * m + adj;
                // Strictly greater keeps the first of equal scores: the smaller threshold, then
                // missing high. A NaN score that comes first stays for the whole axis, since
                // nothing compares greater than NaN.
                if (!axis_best || s > axis_best->score) axis_best = ScoredCandidate{s, gain, axis, bin_le, ml};
            }
        }
        // Axes are compared only through their own winners. With NaN scores this differs from one
        // running best: an axis whose first candidate is NaN loses to an earlier axis, even if it
        // also held a better finite score.
        if (axis_best && (!best || axis_best->score > best->score)) best = axis_best;
    }
    return best;
}

// Bit-level equality, NaN scores included.
bool same_candidate(const std::optional<ScoredCandidate>& a, const std::optional<ScoredCandidate>& b) {
    if (!a || !b) return !a && !b;
    // Comparing bits lets two identical NaNs count as equal, which == would refuse, and tells +0.0
    // from -0.0.
    return std::bit_cast<std::uint64_t>(a->score) == std::bit_cast<std::uint64_t>(b->score) &&
           std::bit_cast<std::uint64_t>(a->gain) == std::bit_cast<std::uint64_t>(b->gain) && a->axis == b->axis &&
           a->bin_le == b->bin_le && a->missing_left == b->missing_left;
}

// A level of pseudo-random sums; roughly one leaf in three has missing rows
// unless `missing` is off, and every fourth bin repeats its predecessor so
// that equal gains occur. Axis 1 copies axis 0: a tie across axes. A `trend`
// lowers the gradients of even leaves, raising their values above their odd
// partners'.
Hist random_level(std::size_t n_leaves, const std::vector<std::size_t>& nb, bool missing, std::uint64_t seed,
                  double trend = 0.0) {
    Hist hist = *Hist::try_zeros(n_leaves, nb.size(), 255);
    std::uint64_t x = seed;
    auto next = [&] {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        // The top 53 bits scaled by 2^-53 give a double from 0 up to but not including 1. The
        // sequence depends only on the seed, so a failure can be repeated.
        return static_cast<double>(x >> 11) * 0x1.0p-53;
    };
    for (std::size_t a = 0; a < nb.size(); ++a) {
        for (std::size_t l = 0; l < n_leaves; ++l) {
            for (std::size_t b = 0; b <= nb[a]; ++b) {
                const auto i = hist.cell(l, a, b);
                // The copy is made only when both axes have equally many bins, and it draws no
                // random numbers.
                if (a == 1 && nb[1] == nb[0]) {
                    const auto j = hist.cell(l, 0, b);
                    hist.g[i] = hist.g[j], hist.h[i] = hist.h[j], hist.wsum[i] = hist.wsum[j];
                    hist.count[i] = hist.count[j];
                    continue;
                }
                // With missing off no number is drawn for bin 0, so the two settings produce
                // different data in the other bins as well.
                if (b == 0 && !(missing && next() < 0.35)) continue;
                if (b >= 2 && b % 4 == 0) {
                    const auto p = hist.cell(l, a, b - 1);
                    hist.g[i] = hist.g[p], hist.h[i] = hist.h[p], hist.wsum[i] = hist.wsum[p];
                    hist.count[i] = hist.count[p];
                    continue;
                }
                // About one bin in ten is empty and the rest hold 1 to 40 rows. Cutting before or
                // after an empty bin gives the same sums, which tests the choice of the smaller
                // threshold.
                const auto n = static_cast<std::uint32_t>(next() < 0.1 ? 0 : 1 + next() * 40);
                hist.count[i] = n;
                // An empty bin gets no gradient and no trend, so all its sums stay zero, as for
                // real data.
                hist.g[i] = n == 0 ? 0.0 : (next() - 0.48) * n - (l % 2 == 0 ? trend : 0.0);
                hist.h[i] = 0.3 * n;
                hist.wsum[i] = 0.5 * n;
            }
        }
    }
    return hist;
}

}  // namespace

// Every rule combination picks exactly the candidate (score, gain and all)
// of the one-at-a-time enumeration, at 1 and 8 threads, on levels small
// enough for one thread and large enough to cut axes into pieces.
TEST(SplitScore, MatchesThePlainEnumerationUnderEveryRule) {
    struct Case {
        const char* name;
        void (*set)(SplitRules&);
        bool missing;
    };
    const Case cases[] = {
        {"plain", [](SplitRules&) {}, true},
        {"no missing rows", [](SplitRules&) {}, false},
        {"l1 and step cap", [](SplitRules& r) { r.leaf.l1_leaf = 0.7, r.leaf.max_delta_step = 0.4; }, true},
        {"l1 only", [](SplitRules& r) { r.leaf.l1_leaf = 2.5; }, false},
        {"cap only", [](SplitRules& r) { r.leaf.max_delta_step = 0.05; }, true},
        {"negative cap", [](SplitRules& r) { r.leaf.max_delta_step = -0.3; }, true},
        {"floors, shallow", [](SplitRules& r) { r.credibility.min_data_in_leaf = 30, r.max_depth = 3; }, true},
        {"floors, deep", [](SplitRules& r) {
             r.credibility.min_sum_hessian_in_leaf = 4.0, r.credibility.min_weight_sum_in_leaf = 6.0, r.max_depth = 6;
         }, true},
        {"min split gain", [](SplitRules& r) { r.min_split_gain = 3.0; }, true},
        {"noise", [](SplitRules& r) { r.random_strength = 2.0, r.seed = 11, r.round = 4; }, false},
        {"negative lambda", [](SplitRules& r) { r.leaf.lambda = -2.0; }, true},
    };
    // The second shape starts with two equal counts, which makes axis 1 a copy of axis 0, and
    // includes an axis without present bins. Its 254 is the most that fits beside the missing bin
    // in 255.
    const std::vector<std::vector<std::size_t>> shapes = {{1, 2, 254, 3}, {254, 254, 17, 2, 1, 0, 200}};
    // Five leaves check that the scorer does not rely on a power of two when no monotone rule is
    // set.
    for (const std::size_t n_leaves : {std::size_t{1}, std::size_t{5}, std::size_t{64}}) {
        for (const auto& nb : shapes) {
            for (const Case& c : cases) {
                SCOPED_TRACE(::testing::Message() << c.name << ", " << n_leaves << " leaves, " << nb.size() << " axes");
                const Hist hist = random_level(n_leaves, nb, c.missing, 1000 * n_leaves + nb.size());
                std::vector<std::uint32_t> axes;
                for (std::size_t a = 0; a < nb.size(); ++a) axes.push_back(static_cast<std::uint32_t>(10 + a));
                SplitRules r = rules_with_lambda(1.0);
                // Applied after lambda is set to 1, so that a case may replace it, as the negative
                // one does.
                c.set(r);
                // The level stays 3 whatever the number of leaves: without monotone rules
                // enumerate_level uses it only to seed the noise.
                const LevelScoreInputs in{hist, axes, nb, 3, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
                const auto want = enumerate_level(in, r);
                for (const int threads : {1, 8}) {
                    tbb::task_arena arena(threads);
                    auto got = arena.execute([&] { return best_level_split_scored(in, r); });
                    ASSERT_TRUE(got) << got.error().render();
                    EXPECT_TRUE(same_candidate(*got, want)) << threads << " threads";
                }
            }
        }
    }
}

// The hurdle, budget multipliers (one of them NaN, so that NaN scores meet
// the first-candidate rule inside a cut axis) and monotone constraints of
// the tree so far and of the candidate axes, one of them already split on.
TEST(SplitScore, MatchesThePlainEnumerationWithRankingAndMonotoneRules) {
    const std::vector<std::size_t> nb = {254, 3, 254, 254, 120, 254};
    const std::size_t n_leaves = 32;  // level 5, its long axes cut into pieces
    // The trend raises the values of even leaves, which are the high side of the first split. That
    // split is constrained to increase, so without the trend random values would rarely satisfy it
    // and hardly a candidate would survive.
    const Hist hist = random_level(n_leaves, nb, true, 77, 10.0);
    const std::vector<std::uint32_t> axes = {4, 5, 6, 7, 8, 9};
    std::vector<ThresholdSet> realized(nb.size());
    for (std::size_t a = 0; a < nb.size(); ++a) {
        // Position 0 realizes thresholds 0, 3, 6 and so on, position 1 realizes 1, 5, 9: every
        // axis mixes existing and new thresholds in its own pattern.
        for (std::size_t t = a; t < 255; t += 3 + a) realized[a].insert(static_cast<std::uint8_t>(t));
    }
    // The NaN belongs to new thresholds of the third axis. Threshold 0 is new there, so if it
    // passes the gain rules that axis starts with a NaN score.
    const std::vector<MultiplierPair> pairs = {{1.0, 0.2}, {0.5, 0.5}, {1.0, NAN}, {0.9, 1.3}, {1.0, 1.0}, {1.0, 0.7}};
    // One split for each of the five levels above. The third uses axis 6, which is a candidate
    // again: a cut at 50 has no rows that are both at most 50 and above 100, so some leaves are
    // unreachable.
    const std::vector<Split> splits = {{0, 3, false}, {1, 7, true}, {6, 100, false}, {2, 1, false}, {3, 5, false}};
    const std::vector<std::uint8_t> level_bytes = {kMonoIncreasing, kMonoNone, kMonoNone, kMonoNone, kMonoNone};
    const std::vector<std::uint8_t> axis_bytes = {kMonoDecreasing, kMonoNone, kMonoIncreasing, kMonoIncreasing,
                                                  kMonoNone, kMonoNone};
    struct Case {
        const char* name;
        std::optional<double> hurdle;
        bool ranked;
        bool monotone;
    };
    for (const Case& c : {Case{"hurdle", 2.0, false, false}, Case{"multipliers", std::nullopt, true, false},
                          Case{"monotone", std::nullopt, false, true}, Case{"all", 0.5, true, true}}) {
        SCOPED_TRACE(c.name);
        LevelScoreInputs in{hist, axes, nb, 5, c.hurdle, std::nullopt, std::nullopt, std::nullopt};
        if (c.ranked) {
            in.multipliers = std::span<const MultiplierPair>(pairs);
            in.realized = std::span<const ThresholdSet>(realized);
        }
        if (c.monotone) in.monotone = MonotoneContext{splits, level_bytes, axis_bytes};
        SplitRules r = rules_with_lambda(0.5);
        r.max_depth = 8;
        const auto want = enumerate_level(in, r);
        // Two empty results would count as equal, so a level where the rules refuse everything
        // would prove nothing.
        ASSERT_TRUE(want);
        for (const int threads : {1, 8}) {
            tbb::task_arena arena(threads);
            auto got = arena.execute([&] { return best_level_split_scored(in, r); });
            ASSERT_TRUE(got) << got.error().render();
            EXPECT_TRUE(same_candidate(*got, want)) << threads << " threads";
        }
    }
}

}  // namespace engine_split_test

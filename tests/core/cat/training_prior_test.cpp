/*
 * Checks running moments (weight, mean, squared deviations) and a tree index that derives the
 * prior and smoothing strength from one moment per level. The index is searched by mean and
 * heap-ordered by priority, and each node carries a merged summary of its subtree, so
 * check_structure can verify both orders and recompute the summaries. Answers are compared with
 * plain scans within a tolerance, but bit for bit between indexes that hold the same moments.
 * Trials must be undone exactly by rollback, and credible must return the same bits whether or not
 * it reuses earlier results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/cat/training_prior.hpp"
#include "core/util/rng.hpp"

namespace cat_training_prior_test {

using namespace quorvel;

namespace {

using Index = TrainingPriorIndex;
using Summary = TrainingPriorIndex::Summary;

// Top 53 bits scaled by 2^-53, giving a value in [0, 1).
double unit(Pcg64& g) { return static_cast<double>(g.next_u64() >> 11) * 0x1.0p-53; }

// Unlike ==, this tells -0.0 from 0.0. Float arguments widen to double exactly, so it serves for
// them too.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same_bits(const Summary& a, const Summary& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool key_less(const Index& idx, std::size_t a, std::size_t b) {
    const double ma = idx.nodes[a].moment.mean, mb = idx.nodes[b].moment.mean;
    const auto o = std::strong_order(ma, mb);
    return o < 0 || (o == 0 && a < b);
}

// Walks the tree checking search order, heap order and that every summary is
// exactly the merge of its children's; returns the number of linked nodes.
std::size_t check_subtree(const Index& idx, std::size_t node, std::size_t lo, std::size_t hi) {
    if (node == Index::kNone) return 0;
    const auto& n = idx.nodes[node];
    EXPECT_GT(n.moment.weight, 0.0) << "unlinked node " << node << " in the tree";
    // lo and hi are the nearest ancestors that bound this subtree, with kNone for an open side.
    // Passing them down checks a node against the whole path and not just its parent.
    if (lo != Index::kNone) {
        EXPECT_TRUE(key_less(idx, lo, node));
    }
    if (hi != Index::kNone) {
        EXPECT_TRUE(key_less(idx, node, hi));
    }
    for (std::size_t child : {n.left, n.right}) {
        if (child == Index::kNone) continue;
        const auto& c = idx.nodes[child];
        // The smaller priority sits on top, with the lower code winning a tie. Together with the
        // strict search order this leaves one possible shape for given moments and priorities,
        // which is what lets later tests compare roots and links between indexes built in
        // different orders.
        EXPECT_TRUE(n.priority < c.priority || (n.priority == c.priority && node < child));
    }
    std::size_t count = 1 + check_subtree(idx, n.left, lo, node) + check_subtree(idx, n.right, node, hi);
    // Floating-point merging depends on grouping, so the check repeats one fixed order: left
    // subtree, own moment, right subtree. Another order could give a summary that is equal in
    // value but differs in its last bits.
    Summary s = Summary::of(n.moment);
    if (n.left != Index::kNone) s = Summary::merge(idx.nodes[n.left].summary, s);
    if (n.right != Index::kNone) s = Summary::merge(s, idx.nodes[n.right].summary);
    EXPECT_TRUE(same_bits(s, n.summary)) << "stale summary at node " << node;
    return count;
}

void check_structure(Index& idx) {
    // The walk reads links and summaries straight from the nodes, so pending updates must be
    // settled first.
    idx.flush();
    std::size_t linked = 0;
    for (std::size_t i = 0; i < idx.nodes.size(); ++i) {
        if (idx.nodes[i].moment.weight > 0.0) {
            ++linked;
        } else {
            // An unlinked level must not keep old child links.
            EXPECT_EQ(idx.nodes[i].left, Index::kNone);
            EXPECT_EQ(idx.nodes[i].right, Index::kNone);
        }
    }
    // Matching counts show that no level of positive weight has dropped out of reach of the root.
    EXPECT_EQ(check_subtree(idx, idx.root, Index::kNone, Index::kNone), linked);
}

// Prior and strength by a plain scan over the linked levels.
std::pair<float, float> brute_prior(const std::vector<TrainingMoment>& levels, bool auto_smooth, float m) {
    long double w = 0, wm = 0, within = 0;
    std::size_t k = 0;
    for (const auto& l : levels) {
        if (!(l.weight > 0.0)) continue;
        w += l.weight;
        wm += static_cast<long double>(l.weight) * l.mean;
        within += l.m2;
        ++k;
    }
    // Without a linked level both results are 0, even if a fixed strength was asked for.
    if (k == 0) return {0.0f, 0.0f};
    const float pf = static_cast<float>(wm / w);
    if (!auto_smooth) return {pf, m};
    const long double p = pf;
    long double strength;
    // One or two levels give too little for the screen below, so the strength is the plain ratio
    // of within to between variance, capped at 1e6. When the means coincide with the prior, noise
    // alone chooses between the cap and 0.
    if (k < 3) {
        long double b = 0;
        for (const auto& l : levels)
            if (l.weight > 0.0) b += l.weight * (l.mean - p) * (l.mean - p);
        b /= w;
        const long double s2 = within / w;
        strength = b <= 1e-12L ? (s2 > 1e-12L ? 1e6L : 0.0L) : std::min(s2 / b, 1e6L);
    } else {
        // Weights may add up to no more than the number of levels; the floor keeps the divisor
        // positive.
        const long double s2 = within / std::max(w - static_cast<long double>(k), 1e-12L);
        if (s2 <= 1e-12L) return {pf, 0.0f};
        long double dev = 0, cw = 0;
        std::size_t cc = 0;
        for (const auto& l : levels) {
            const long double d2 = l.weight * (l.mean - p) * (l.mean - p);
            if (l.weight > 0.0 && d2 > 9 * s2) {
                dev += d2;
                cw += l.weight;
                ++cc;
            }
        }
        if (cw <= 0) return {pf, 1e6f};
        // Three levels of weight 10 with means -1, 0, 1 and m2 = 1 each have p = 0 and s2 = 3 / 27
        // = 0.111. The outer two pass with d2 = 10 > 1, so dev = 20, cw = 20, t = 20 - 2.0798 *
        // 0.111 = 19.77 and the strength is about 0.112.
        const long double t = dev - (0.0266L * k + cc) * s2;
        strength = t / cw <= 1e-12L ? 1e6L : std::min(s2 * cw / t, 1e6L);
    }
    return {pf, static_cast<float>(strength)};
}

TrainingMoment random_moment(Pcg64& g, double spread) {
    if (g.next_u64() % 5 == 0) return {};  // unlinked
    // Weight lies in [1, 100), the mean in [-spread, spread), and m2 / w is around 0.01. Draws
    // inside the braces run left to right, so a seed gives the same moments each time.
    const double w = 1.0 + 99.0 * unit(g);
    return {w, spread * (2.0 * unit(g) - 1.0), w * 0.01 * (0.5 + unit(g))};
}

// The tolerance is absolute for values up to 1 and relative to b beyond that.
void expect_close(float a, float b) { EXPECT_LE(std::fabs(a - b), 1e-5f * std::max(1.0f, std::fabs(b))) << a << " vs " << b; }

}  // namespace

TEST(CatTrainingMoment, AddAndCombineMatchTwoPass) {
    Pcg64 g = qm_rng(3, 0, 0, 0);
    std::vector<double> y, w;
    for (int i = 0; i < 200; ++i) {
        y.push_back(10.0 * unit(g) - 5.0);
        w.push_back(0.1 + unit(g));
    }
    TrainingMoment all, prefix, suffix;
    // Rows 0 to 76 go to prefix and the rest to suffix, so combining the two must reproduce the
    // moment built from the whole sequence.
    for (std::size_t i = 0; i < y.size(); ++i) {
        all.add(y[i], w[i]);
        (i < 77 ? prefix : suffix).add(y[i], w[i]);
    }
    long double sw = 0, swy = 0;
    for (std::size_t i = 0; i < y.size(); ++i) sw += w[i], swy += w[i] * y[i];
    const long double mean = swy / sw;
    long double m2 = 0;
    for (std::size_t i = 0; i < y.size(); ++i) m2 += w[i] * (y[i] - mean) * (y[i] - mean);
    EXPECT_NEAR(all.weight, static_cast<double>(sw), 1e-9);
    EXPECT_NEAR(all.mean, static_cast<double>(mean), 1e-12);
    EXPECT_NEAR(all.m2, static_cast<double>(m2), 1e-8);
    const TrainingMoment both = TrainingMoment::combine(prefix, suffix);
    EXPECT_NEAR(both.mean, all.mean, 1e-12);
    EXPECT_NEAR(both.m2, all.m2, 1e-8);
    // Two empty moments have total weight 0, so combine must not divide by it. Adding an empty
    // moment has to return the other one exactly, not just closely.
    EXPECT_EQ(TrainingMoment::combine({}, {}), TrainingMoment{});
    EXPECT_EQ(TrainingMoment::combine(prefix, {}), prefix);
}

TEST(CatTrainingPriorIndex, EmptyAndUnlinkedAnswerZero) {
    auto none = Index::create(0);
    ASSERT_TRUE(none);
    auto r = none->prior(true, 5.0f);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, 0.0f);
    EXPECT_EQ(r->second, Smooth::fixed(0.0f));

    auto idx = Index::create(3);
    ASSERT_TRUE(idx);
    // Weight 0 keeps the level out of the tree although it has a mean, so neither the 4.0 nor the
    // fixed strength 5 shows up in the answer.
    ASSERT_TRUE(idx->set(1, {0.0, 4.0, 0.0}));
    r = idx->prior(false, 5.0f);
    EXPECT_EQ(r->first, 0.0f);
    EXPECT_EQ(r->second.m, 0.0f);
    // Fixed returns the configured strength while a level is linked.
    ASSERT_TRUE(idx->set(2, {2.0, 4.0, 0.0}));
    r = idx->prior(false, 5.0f);
    EXPECT_EQ(r->first, 4.0f);
    EXPECT_EQ(r->second, Smooth::fixed(5.0f));

    // Valid codes are 0 to 2 here, so 3 is the first one out of range.
    auto escaped = idx->set(3, {1.0, 1.0, 0.0});
    ASSERT_FALSE(escaped);
    EXPECT_EQ(escaped.error().kind, ErrorKind::InternalBug);
    EXPECT_EQ(escaped.error().text, "prior index escaped");
}

TEST(CatTrainingPriorIndex, AutoStrengthEdgeCases) {
    struct Case {
        const char* name;
        std::vector<TrainingMoment> levels;
        float strength;
    };
    // In the second case s2 = 30 / (30 - 3) = 1.11 while no mean deviates, so nothing passes the
    // screen and the cap applies. In the last, p = 1 and b = 1 but s2 = 0, hence 0.
    const Case cases[] = {
        // No within-level spread among three levels: no shrinkage.
        {"three levels no noise", {{2, 1, 0}, {3, 2, 0}, {4, 5, 0}}, 0.0f},
        // Noisy levels whose means all sit at the prior: none is credible.
        {"none credible", {{10, 1, 10}, {10, 1, 10}, {10, 1, 10}}, 1e6f},
        // A single level with spread: the only deviation is the f32 rounding of p.
        {"single noisy level", {{10, 1, 5}}, 1e6f},
        {"single quiet level", {{10, 1, 0}}, 0.0f},
        {"two quiet levels apart", {{1, 0, 0}, {1, 2, 0}}, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto idx = Index::create(c.levels.size());
        ASSERT_TRUE(idx);
        for (std::size_t i = 0; i < c.levels.size(); ++i) ASSERT_TRUE(idx->set(i, c.levels[i]));
        auto r = idx->prior(true, 0.0f);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->second, Smooth::fixed(c.strength));
    }
}

// Random insert/update/unlink sequences: the tree keeps its invariants and
// answers as a plain scan does; the answers are bitwise independent of the
// order of updates; unlinking and relinking a level restores them exactly.
TEST(CatTrainingPriorIndex, MatchesBruteForceOnRandomUpdates) {
    for (std::uint64_t seed = 0; seed < 12; ++seed) {
        SCOPED_TRACE(seed);
        Pcg64 g = qm_rng(seed, 1, 0, 0);
        const std::size_t n_levels = 1 + g.next_u64() % 60;
        // With s2 near 0.01, a level of weight 50 passes the screen when its mean is more than
        // sqrt(0.09 / 50) = 0.042 from the prior. Means within 0.05 of zero seldom reach that,
        // means within 1 often do.
        const double spread = seed % 3 == 0 ? 0.05 : 1.0;  // few vs many credible levels
        auto idx = Index::create(n_levels);
        ASSERT_TRUE(idx);
        std::vector<TrainingMoment> cur(n_levels);
        for (int step = 0; step < 400; ++step) {
            const std::size_t level = g.next_u64() % n_levels;
            TrainingMoment m = random_moment(g, spread);
            if (step % 7 == 3 && cur[level].weight > 0.0) {
                // Nudge an existing level so its position in the order usually holds.
                m = cur[level];
                // The added row lies at most 0.005 from the mean and weighs 0.5 against at least
                // 1, so the mean moves by less than 0.002.
                m.add(m.mean + 0.01 * (unit(g) - 0.5), 0.5);
            }
            ASSERT_TRUE(idx->set(level, m));
            cur[level] = m;
            // Checks run on each 20th step and on the last one. In between, updates pile up
            // without a query, so the index has to settle several at once.
            if (step % 20 != 0 && step != 399) continue;
            check_structure(*idx);
            for (bool a : {false, true}) {
                auto r = idx->prior(a, 2.5f);
                ASSERT_TRUE(r);
                auto [bp, bm] = brute_prior(cur, a, 2.5f);
                expect_close(r->first, bp);
                expect_close(r->second.m, bm);
            }
        }
        // Same moments set in reverse order into a fresh index: identical bits.
        auto fresh = Index::create(n_levels);
        // Counts down to 0 without wrapping, because the test comes before the decrement takes
        // effect in the body.
        for (std::size_t i = n_levels; i-- > 0;) ASSERT_TRUE(fresh->set(i, cur[i]));
        check_structure(*fresh);
        EXPECT_EQ(fresh->root, idx->root);
        // With no linked level there is no root whose summary could be read.
        if (idx->root != Index::kNone) {
            EXPECT_TRUE(same_bits(fresh->nodes[fresh->root].summary, idx->nodes[idx->root].summary));
        }
        auto before = idx->prior(true, 0.0f);
        // Weight 0 unlinks a level; setting it back restores every answer.
        for (std::size_t level = 0; level < n_levels; ++level) {
            if (!(cur[level].weight > 0.0)) continue;
            ASSERT_TRUE(idx->set(level, {}));
            std::vector<TrainingMoment> without = cur;
            without[level] = {};
            auto mid = idx->prior(true, 0.0f);
            ASSERT_TRUE(mid);
            // The scan adds in a different order from the tree, so it is compared within a
            // tolerance; the relinked state below is held to identical bits.
            expect_close(mid->first, brute_prior(without, true, 0.0f).first);
            ASSERT_TRUE(idx->set(level, cur[level]));
            auto after = idx->prior(true, 0.0f);
            ASSERT_TRUE(after);
            EXPECT_TRUE(same_bits(after->first, before->first));
            EXPECT_TRUE(same_bits(after->second.m, before->second.m));
        }
        check_structure(*idx);
    }
}

// A trial rolled back leaves the index exactly as before, and answers during
// the trial equal those of an index that made the change for good.
TEST(CatTrainingPriorIndex, TrialRollbackRestoresExactly) {
    Pcg64 g = qm_rng(5, 3, 0, 0);
    const std::size_t n = 300;
    auto idx = Index::create(n);
    std::vector<TrainingMoment> cur(n);
    for (std::size_t i = 0; i < n; ++i) {
        cur[i] = random_moment(g, 1.0);
        ASSERT_TRUE(idx->set(i, cur[i]));
    }
    // Settles the summaries before the first snapshot; otherwise the copy could differ from the
    // restored index merely because work was still pending.
    idx->flush();
    for (int t = 0; t < 200; ++t) {
        const std::size_t level = g.next_u64() % n;
        const TrainingMoment m = random_moment(g, 1.0);
        // cur is never changed in this loop, since each change is rolled back. All 200 trials
        // therefore start from the same state, and a leftover from one would show in the next.
        const auto before_nodes = idx->nodes;
        const auto before_root = idx->root;
        ASSERT_TRUE(idx->begin_trial());
        ASSERT_TRUE(idx->set(level, m));
        auto during = idx->prior(true, 0.0f);
        ASSERT_TRUE(during);
        ASSERT_TRUE(idx->rollback());
        EXPECT_EQ(idx->root, before_root);
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(idx->nodes[i].left, before_nodes[i].left);
            ASSERT_EQ(idx->nodes[i].right, before_nodes[i].right);
            ASSERT_TRUE(same_bits(idx->nodes[i].summary, before_nodes[i].summary));
            ASSERT_EQ(idx->nodes[i].moment, before_nodes[i].moment);
        }
        // The changed level is set in its normal turn, not last as in the trial, so equal bits
        // also confirm that the history of updates does not matter.
        auto permanent = Index::create(n);
        for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(permanent->set(i, i == level ? m : cur[i]));
        auto want = permanent->prior(true, 0.0f);
        EXPECT_TRUE(same_bits(during->first, want->first));
        EXPECT_TRUE(same_bits(during->second.m, want->second.m));
    }
}

TEST(CatTrainingPriorIndex, EqualMeansOrderedByLevelCode) {
    auto a = Index::create(4);
    auto b = Index::create(4);
    const TrainingMoment m{1.0, 0.5, 0.1};
    // The means are equal, so just the level code decides the search order; inserting in two
    // different sequences must still give the same links.
    for (std::size_t i : {0, 1, 2, 3}) ASSERT_TRUE(a->set(i, m));
    for (std::size_t i : {3, 1, 0, 2}) ASSERT_TRUE(b->set(i, m));
    check_structure(*a);
    EXPECT_EQ(a->root, b->root);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(a->nodes[i].left, b->nodes[i].left);
        EXPECT_EQ(a->nodes[i].right, b->nodes[i].right);
    }
    // -0.0 sorts before +0.0.
    auto z = Index::create(2);
    ASSERT_TRUE(z->set(0, {1.0, 0.0, 0.0}));
    // Level 1 has to come before level 0 here, although its code is higher, because the sign of
    // zero is compared before the code.
    ASSERT_TRUE(z->set(1, {1.0, -0.0, 0.0}));
    check_structure(*z);
}

// The fold of the qualifying levels by a plain visit of the whole tree.
Summary reference_credible(const Index& idx, std::size_t node, double p, double x) {
    // Merges in the order left, own, right, with empty results included, so that the bits can be
    // compared with those of credible.
    if (node == Index::kNone) return {};
    const auto& n = idx.nodes[node];
    Summary out = reference_credible(idx, n.left, p, x);
    // The square is formed before the weight is applied. Rounding depends on that grouping, and a
    // level close to x could otherwise fall on the other side of the strict comparison.
    const double d = n.moment.mean - p;
    if (n.moment.weight > 0.0 && n.moment.weight * (d * d) > x) out = Summary::merge(out, Summary::of(n.moment));
    return Summary::merge(out, reference_credible(idx, n.right, p, x));
}

// Credible summaries reused from earlier queries (and the subtrees settled by
// their bounds) equal a full visit bit for bit, as p and x drift, jump and
// the tree changes, also across rolled-back trials.
TEST(CatTrainingPriorIndex, CredibleReuseMatchesFullVisit) {
    Pcg64 g = qm_rng(17, 0, 0, 0);
    const std::size_t n = 400;
    auto idx = Index::create(n);
    std::vector<TrainingMoment> cur(n);
    for (std::size_t i = 0; i < n; ++i) {
        cur[i] = random_moment(g, 1.0);
        ASSERT_TRUE(idx->set(i, cur[i]));
    }
    double p = 0.05, x = 3.0;
    // Of ten draws, six shift p and x slightly, one makes them jump, and three change a level: 7
    // nudges it, 8 replaces it for good, 9 replaces it within a trial. The drift is tiny so that
    // earlier results often remain usable, while jumps and updates must make stale ones give way.
    for (int step = 0; step < 3000; ++step) {
        const auto r = g.next_u64() % 10;
        if (r < 6) {
            p += 1e-6 * (unit(g) - 0.5);
            x *= 1.0 + 1e-6 * (unit(g) - 0.5);
        } else if (r == 6) {
            p = 2.0 * unit(g) - 1.0;
            x = 20.0 * unit(g);
        } else {
            const std::size_t level = g.next_u64() % n;
            TrainingMoment m = cur[level];
            // An unlinked level has no mean to nudge, so draw 7 gives it a fresh random moment
            // instead.
            if (m.weight > 0.0 && r == 7)
                m.add(m.mean + 0.3 * (unit(g) - 0.5), 1.0);
            else
                m = random_moment(g, 1.0);
            const bool trial = r == 9;
            if (trial) {
                ASSERT_TRUE(idx->begin_trial());
            }
            ASSERT_TRUE(idx->set(level, m));
            if (trial) {
                // Querying inside the trial lets results for the temporary tree be stored; the
                // query after the rollback must not return them.
                const Summary got = idx->credible(p, x);
                EXPECT_TRUE(same_bits(got, reference_credible(*idx, idx->root, p, x)));
                ASSERT_TRUE(idx->rollback());
            } else {
                // Kept for permanent changes only, so cur follows what the index holds after a
                // rollback.
                cur[level] = m;
            }
        }
        const Summary got = idx->credible(p, x);
        ASSERT_TRUE(same_bits(got, reference_credible(*idx, idx->root, p, x))) << "step " << step;
    }
}

TEST(CatTrainingPriorIndex, CredibleMatchesScan) {
    Pcg64 g = qm_rng(11, 0, 0, 0);
    const std::size_t n = 200;
    auto idx = Index::create(n);
    std::vector<TrainingMoment> cur(n);
    for (std::size_t i = 0; i < n; ++i) {
        cur[i] = random_moment(g, 1.0);
        ASSERT_TRUE(idx->set(i, cur[i]));
    }
    // The ends are extreme on purpose: 0 admits each linked level whose mean differs from p, while
    // 1e9 admits none, as weights below 100 and distances of at most 1.1 stay under 121.
    for (double x : {0.0, 0.5, 5.0, 50.0, 1e9}) {
        const double p = 0.1;
        const Summary c = idx->credible(p, x);
        std::size_t count = 0;
        double w = 0.0;
        for (const auto& l : cur)
            if (l.weight > 0.0 && l.weight * (l.mean - p) * (l.mean - p) > x) ++count, w += l.weight;
        // The count must match exactly; the weight is summed in another order and gets a small
        // tolerance.
        EXPECT_EQ(c.count, count) << x;
        EXPECT_NEAR(c.weight, w, 1e-9 * std::max(1.0, w)) << x;
    }
}

}  // namespace cat_training_prior_test

/*
 * Compares the leave-one-out, k-fold and ordered training encodings with a slow reference that
 * recomputes each row from scratch. A predicate names the rows that row j may learn from, and
 * reference_encoding derives prior, strength and blended value from those rows alone. run and
 * reference take the same data, scheme, smoothing and seed, so their outputs can be compared row
 * by row. Further tests change a row's own target, try degenerate weights and fold counts, and
 * check seeds and error kinds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/cat/target_stats.hpp"
#include "core/util/rng.hpp"

namespace cat_target_stats_test {

using namespace quorvel;

namespace {

// Keeps the upper 53 bits, as many as a double holds exactly, and scales them by 2^-53, so the
// result lies in [0, 1) and never reaches 1.
double unit(Pcg64& g) { return static_cast<double>(g.next_u64() >> 11) * 0x1.0p-53; }

// The same rows in two forms: k-fold takes codes, the other schemes take labels, so both must
// describe the same levels. Each term holds the weighted target w * y and the weight w, not the
// bare target.
struct Data {
    std::vector<std::uint32_t> codes;
    std::uint32_t n_levels = 0;
    std::vector<CatRowTerm> terms;
    std::vector<std::string> labels;
};

// Levels with distinct centres, one level holding a single row, a few rows
// with zero weight.
Data make_data(std::uint64_t seed, std::size_t n, std::uint32_t n_levels) {
    Pcg64 g = qm_rng(seed, 2, 0, 0);
    Data d;
    d.n_levels = n_levels;
    for (std::size_t i = 0; i < n; ++i) {
        // The random draw stops at n_levels - 2, so the last level belongs to row n / 2 alone.
        // This needs n_levels of at least 2, or the modulus would be zero.
        const std::uint32_t c = i == n / 2 ? n_levels - 1 : static_cast<std::uint32_t>(g.next_u64() % (n_levels - 1));
        // About one row in ten has weight zero; the others lie in [0.5, 1.5).
        const double w = g.next_u64() % 10 == 0 ? 0.0 : 0.5 + unit(g);
        const double y = 0.3 * c + (unit(g) - 0.5);
        d.codes.push_back(c);
        d.terms.push_back({w * y, w});
    }
    for (std::uint32_t c : d.codes) {
        std::string s = "lvl";
        s += std::to_string(c);
        d.labels.push_back(std::move(s));
    }
    // Labels intern in first-appearance order; renumber codes to match.
    std::vector<std::uint32_t> remap(n_levels, n_levels);
    std::uint32_t next = 0;
    for (auto& c : d.codes) {
        // n_levels marks a code not met yet. Codes 4, 1, 4 become 0, 1, 0, while the labels keep
        // their old numbers, which is harmless because they serve as names.
        if (remap[c] == n_levels) remap[c] = next++;
        c = remap[c];
    }
    // Levels that were never drawn drop out, leaving codes 0 to next - 1 without gaps.
    d.n_levels = next;
    return d;
}

// Encoding of `level` from the rows selected by `other`, computed plainly.
float reference_encoding(const Data& d, const std::function<bool(std::size_t)>& other, std::uint32_t level,
                         Smooth smooth) {
    // Two passes: the first completes the sums of each level, the second measures squared
    // deviations from the finished means. Both skip rows of weight zero, so the divisions by
    // weight below are defined.
    std::vector<long double> w(d.n_levels, 0), wy(d.n_levels, 0), m2(d.n_levels, 0);
    for (std::size_t i = 0; i < d.terms.size(); ++i)
        if (other(i) && d.terms[i].sum_w > 0) w[d.codes[i]] += d.terms[i].sum_w, wy[d.codes[i]] += d.terms[i].sum_wy;
    for (std::size_t i = 0; i < d.terms.size(); ++i) {
        if (!other(i) || !(d.terms[i].sum_w > 0)) continue;
        const long double mean = wy[d.codes[i]] / w[d.codes[i]];
        const long double dv = d.terms[i].sum_wy / d.terms[i].sum_w - mean;
        m2[d.codes[i]] += d.terms[i].sum_w * dv * dv;
    }
    long double tw = 0, twy = 0, within = 0;
    std::size_t k = 0;
    for (std::uint32_t c = 0; c < d.n_levels; ++c)
        if (w[c] > 0) tw += w[c], twy += wy[c], within += m2[c], ++k;
    if (k == 0) return 0.0f;
    // The prior is rounded to float before deviations are taken from it, so the strength is
    // measured against the same value that a level without rows receives.
    const float pf = static_cast<float>(twy / tw);
    const long double p = pf;
    long double m = smooth.m;
    if (smooth.is_auto()) {
        // With one or two levels the strength is the within variance over the weighted variance of
        // the level means around the prior. Means 0 and 4, weight 3 each and squared deviations 6
        // each give p = 2, b = 24 / 6 = 4, s2 = 12 / 6 = 2 and m = 0.5. If the means sit at the
        // prior, noise decides: the cap 1e6 with it, 0 without.
        if (k < 3) {
            long double b = 0;
            for (std::uint32_t c = 0; c < d.n_levels; ++c)
                if (w[c] > 0) b += w[c] * (wy[c] / w[c] - p) * (wy[c] / w[c] - p);
            b /= tw;
            const long double s2 = within / tw;
            m = b <= 1e-12L ? (s2 > 1e-12L ? 1e6L : 0.0L) : std::min(s2 / b, 1e6L);
        } else {
            // From three levels on, one unit of weight per level is taken off the divisor. Row
            // weights can be below 1, so tw - k may be zero or negative, hence the floor.
            const long double s2 = within / std::max(tw - k, 1e-12L);
            if (s2 <= 1e-12L) {
                m = 0;
            } else {
                long double dev = 0, cw = 0;
                std::size_t cc = 0;
                for (std::uint32_t c = 0; c < d.n_levels; ++c) {
                    if (!(w[c] > 0)) continue;
                    const long double d2 = w[c] * (wy[c] / w[c] - p) * (wy[c] / w[c] - p);
                    // A level counts as signal only if its mean is more than three standard errors
                    // from the prior: w * d * d > 9 * s2 is the same as |d| > 3 * sqrt(s2 / w).
                    if (d2 > 9 * s2) dev += d2, cw += w[c], ++cc;
                }
                // Takes the share of noise out of dev. With k = 10, s2 = 1 and one passing level
                // of weight 5 at distance 4, dev = 80, t = 80 - 1.266 = 78.734 and m = 5 / 78.734,
                // about 0.0635. If no level passes or nothing positive is left, the cap applies.
                const long double t = dev - (0.0266L * k + cc) * s2;
                m = cw <= 0 ? 1e6L : (t / cw <= 1e-12L ? 1e6L : std::min(s2 * cw / t, 1e6L));
            }
        }
        m = static_cast<float>(m);
    }
    // Leaving here also avoids 0 / 0 for an absent level when m is 0.
    if (!(w[level] > 0)) return pf;
    return static_cast<float>((wy[level] + p * m) / (w[level] + m));
}

// Must yield the same order as the ordered encoder for equal seed and q, since the reference and
// the first-row check rely on it. Equal keys fall back to the row number through the pair
// comparison.
std::vector<std::size_t> visit_order(std::size_t n, std::uint64_t seed, std::uint32_t q) {
    std::vector<std::pair<std::uint64_t, std::size_t>> keys;
    for (std::size_t r = 0; r < n; ++r)
        keys.push_back({splitmix64_mix((r * 0x94d049bb133111ebULL) ^ seed ^ 0xbcb9652190787c9dULL ^
                              (static_cast<std::uint64_t>(q) * 0x9e3779b97f4a7c15ULL)),
                        r});
    std::sort(keys.begin(), keys.end());
    std::vector<std::size_t> order;
    for (auto& k : keys) order.push_back(k.second);
    return order;
}

struct Scheme {
    const char* name;
    LeakageScheme leakage;
};
const Scheme kSchemes[] = {
    {"loo", LeakageScheme::leave_one_out()}, {"kfold3", LeakageScheme::kfold(3)},
    {"kfold7", LeakageScheme::kfold(7)},     {"ordered1", LeakageScheme::ordered(1)},
    {"ordered3", LeakageScheme::ordered(3)},
};

Result<std::vector<float>> run(const Data& d, LeakageScheme s, Smooth smooth, std::uint64_t seed) {
    switch (s.kind) {
        case LeakageKind::LeaveOneOut:
            return loo_training_encodings(d.labels, d.terms, smooth);
        case LeakageKind::KFold:
            return kfold_training_encodings(d.codes, d.n_levels, d.terms, smooth, seed, s.k);
        case LeakageKind::Ordered:
            return ordered_training_encodings(d.labels, d.terms, smooth, seed, s.n_perms);
    }
    return {};
}

// Costs at least n * n row visits, so the data sets stay small. Leave-one-out hides row j, k-fold
// hides the whole fold of j, and ordered shows just the rows visited before j.
std::vector<float> reference(const Data& d, LeakageScheme s, Smooth smooth, std::uint64_t seed) {
    const std::size_t n = d.terms.size();
    std::vector<float> out(n);
    if (s.kind == LeakageKind::LeaveOneOut) {
        for (std::size_t j = 0; j < n; ++j)
            out[j] = reference_encoding(d, [&](std::size_t i) { return i != j; }, d.codes[j], smooth);
    } else if (s.kind == LeakageKind::KFold) {
        for (std::size_t j = 0; j < n; ++j) {
            const std::uint32_t f = kfold_of_row(j, seed, s.k);
            out[j] = reference_encoding(
                d, [&](std::size_t i) { return kfold_of_row(i, seed, s.k) != f; }, d.codes[j], smooth);
        }
    } else {
        std::vector<double> acc(n, 0.0);
        for (std::uint32_t q = 0; q < s.n_perms; ++q) {
            const auto order = visit_order(n, seed, q);
            std::vector<std::size_t> pos(n);
            // Inverts the order: the row visited at step t gets position t, which turns "visited
            // earlier" into a plain comparison.
            for (std::size_t t = 0; t < n; ++t) pos[order[t]] = t;
            for (std::size_t j = 0; j < n; ++j)
                acc[j] += reference_encoding(d, [&](std::size_t i) { return pos[i] < pos[j]; }, d.codes[j], smooth);
        }
        // The float encodings of the permutations are summed in double and rounded once, after the
        // division.
        for (std::size_t j = 0; j < n; ++j) out[j] = static_cast<float>(acc[j] / s.n_perms);
    }
    return out;
}

}  // namespace

TEST(CatTargetStats, MatchPlainComputationOfOtherRows) {
    const Data d = make_data(5, 160, 9);
    for (const auto& s : kSchemes) {
        // A fixed strength of 0 means no shrinkage: a level with visible rows gets its plain mean,
        // and the prior serves just the levels without them.
        for (Smooth smooth : {Smooth::fixed(2.0f), Smooth::fixed(0.0f), Smooth::automatic()}) {
            SCOPED_TRACE(std::string(s.name) + (smooth.is_auto() ? " auto" : " fixed"));
            auto got = run(d, s.leakage, smooth, 99);
            ASSERT_TRUE(got) << got.error().render();
            const auto want = reference(d, s.leakage, smooth, 99);
            ASSERT_EQ(got->size(), want.size());
            for (std::size_t j = 0; j < want.size(); ++j)
                ASSERT_NEAR((*got)[j], want[j], 2e-5 * std::max(1.0f, std::fabs(want[j]))) << "row " << j;
        }
    }
}

// The encoding of a row never depends on its own target: changing it leaves
// the row's own encoding bit for bit unchanged (it moves other rows').
TEST(CatTargetStats, OwnTargetNeverReachesOwnEncoding) {
    const Data d = make_data(8, 120, 6);
    for (const auto& s : kSchemes) {
        for (Smooth smooth : {Smooth::fixed(1.5f), Smooth::automatic()}) {
            SCOPED_TRACE(std::string(s.name) + (smooth.is_auto() ? " auto" : " fixed"));
            auto base = run(d, s.leakage, smooth, 4);
            ASSERT_TRUE(base);
            bool others_moved = false;
            // Row 60 is n / 2, the single row of its level, so its encoding falls back on the
            // prior.
            for (std::size_t j : {0u, 7u, 60u, 119u}) {
                Data changed = d;
                // Weights below 1 are raised to 1, otherwise a row of weight zero would stay
                // without effect. The row's own weight thus varies along with its target, and
                // neither may reach its encoding.
                changed.terms[j].sum_wy += 25.0 * std::max(changed.terms[j].sum_w, 1.0);
                changed.terms[j].sum_w = std::max(changed.terms[j].sum_w, 1.0);
                auto moved = run(changed, s.leakage, smooth, 4);
                ASSERT_TRUE(moved);
                EXPECT_EQ(std::memcmp(&(*moved)[j], &(*base)[j], sizeof(float)), 0) << "row " << j;
                if (*moved != *base) others_moved = true;
            }
            // Without this, an encoder that ignored targets altogether would pass the bit
            // comparison.
            EXPECT_TRUE(others_moved);
        }
    }
}

TEST(CatTargetStats, EdgeCases) {
    // All weights zero: the prior of an empty set, 0.0, everywhere.
    Data zero = make_data(1, 40, 4);
    for (auto& t : zero.terms) t = {0.0, 0.0};
    for (const auto& s : kSchemes) {
        auto r = run(zero, s.leakage, Smooth::automatic(), 1);
        ASSERT_TRUE(r);
        for (float v : *r) EXPECT_EQ(v, 0.0f) << s.name;
    }

    // Leave-one-out, a level with one row: the prior of every other row.
    Data d;
    d.labels = {"a", "a", "b", "a", "c", "c"};
    d.terms = {{1, 1}, {3, 1}, {100, 1}, {2, 1}, {8, 2}, {6, 2}};
    auto loo = loo_training_encodings(d.labels, d.terms, Smooth::fixed(5.0f));
    ASSERT_TRUE(loo);
    // The other rows sum to 1 + 3 + 2 + 8 + 6 = 20 over weight 7. Level b has no rows left, so the
    // strength 5 plays no part.
    EXPECT_EQ((*loo)[2], static_cast<float>(20.0 / 7.0));
    // Same m for each row, yet the prior excludes the row: (5 + 5 p) / (2 + 5) with p over the others.
    const float p0 = static_cast<float>(119.0 / 7.0);
    // Without row 0 the sums are 3 + 100 + 2 + 8 + 6 = 119 over 7, so p0 is 17. Level a keeps 3 +
    // 2 = 5 over weight 2, giving (5 + 85) / 7.
    EXPECT_EQ((*loo)[0], static_cast<float>((5.0 + static_cast<double>(p0) * 5.0) / 7.0));

    // Ordered, one permutation: the first row visited sees nothing.
    const auto order = visit_order(d.terms.size(), 77, 0);
    auto ord = ordered_training_encodings(d.labels, d.terms, Smooth::fixed(1.0f), 77, 1);
    ASSERT_TRUE(ord);
    EXPECT_EQ((*ord)[order[0]], 0.0f);

    // K-fold with more folds than rows: empty folds write nothing, every row
    // still gets its own fold's encoding.
    auto interned_codes = std::vector<std::uint32_t>{0, 0, 1, 0, 2, 2};
    auto kf = kfold_training_encodings(interned_codes, 3, d.terms, Smooth::fixed(1.0f), 3, 50);
    ASSERT_TRUE(kf);
    EXPECT_EQ(kf->size(), 6u);

    // k at its limit: nearly every fold is empty and only the folds holding
    // a row are visited (a walk over all of them never ends).
    const Data many = make_data(3, 60, 5);
    const LeakageScheme widest = LeakageScheme::kfold(UINT32_MAX);
    auto got = run(many, widest, Smooth::fixed(2.0f), 6);
    ASSERT_TRUE(got);
    const auto want = reference(many, widest, Smooth::fixed(2.0f), 6);
    for (std::size_t j = 0; j < want.size(); ++j)
        ASSERT_NEAR((*got)[j], want[j], 2e-5 * std::max(1.0f, std::fabs(want[j]))) << "row " << j;
}

TEST(CatTargetStats, SeedsAndErrors) {
    const Data d = make_data(2, 200, 7);
    for (const auto& s : kSchemes) {
        // Leave-one-out takes no seed, so the inequality below could not hold for it.
        if (s.leakage.kind == LeakageKind::LeaveOneOut) continue;
        auto a = run(d, s.leakage, Smooth::automatic(), 10);
        auto b = run(d, s.leakage, Smooth::automatic(), 10);
        auto c = run(d, s.leakage, Smooth::automatic(), 11);
        ASSERT_TRUE(a && b && c);
        EXPECT_EQ(*a, *b) << s.name;
        EXPECT_NE(*a, *c) << s.name;
    }
    // With a single fold no row would lie outside it to learn from.
    auto k1 = kfold_training_encodings(d.codes, d.n_levels, d.terms, Smooth::automatic(), 0, 1);
    ASSERT_FALSE(k1);
    EXPECT_EQ(k1.error().kind, ErrorKind::InvalidConfig);
    EXPECT_EQ(k1.error().text, "KFold target statistics require k >= 2");
    auto p0 = ordered_training_encodings(d.labels, d.terms, Smooth::automatic(), 0, 0);
    ASSERT_FALSE(p0);
    EXPECT_EQ(p0.error().kind, ErrorKind::InvalidConfig);
    EXPECT_EQ(p0.error().text, "Ordered target statistics require n_perms > 0");
    // Code 5 does not fit two levels. This is reported as InternalBug, unlike the two refused
    // settings above.
    auto bad_code = kfold_training_encodings(std::vector<std::uint32_t>{0, 5}, 2,
                                             std::vector<CatRowTerm>{{1, 1}, {1, 1}}, Smooth::automatic(), 0, 2);
    ASSERT_FALSE(bad_code);
    EXPECT_EQ(bad_code.error().kind, ErrorKind::InternalBug);
}

}  // namespace cat_target_stats_test

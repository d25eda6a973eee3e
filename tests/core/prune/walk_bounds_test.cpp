#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "core/loss/objectives.hpp"
#include "core/prune/walk_bounds.hpp"
#include "core/util/cpu.hpp"
#include "prune_fixture.hpp"

namespace prune_walk_bounds_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// One walk fold over the rows: the bank's columns and score (coded columns
// read the bank and the plan).
WalkFold walk_fold(const TableBank& bank, const BankColumnPlan& plan, const FoldRows& rows) {
    WalkFold fd;
    fd.rows = rows.m.n_rows;
    fd.score.resize(1);
    fd.columns.resize(bank.tables.size() + bank.factored.size());
    if (!rows.offset.empty()) fd.offset = std::span<const float>(rows.offset);
    EXPECT_TRUE(score_bank_columns(bank, plan, CatEncoderStore{}, rows.m, fd.columns, fd.score[0]));
    return fd;
}

// The objective's deviance of the fold with column c taken out, as the walk
// narrows the scores: the f32 form of the term sum the floors bound.
float deviance_without(const WalkFold& fd, const FoldRows& rows, std::size_t c) {
    std::vector<float> raw(fd.rows);
    const float* off = fd.offset ? fd.offset->data() : nullptr;
    visit_column(fd.columns[c], [&](auto v) { narrow_rows(fd.score[0].data(), v, off, raw.data(), 0, fd.rows); });
    return *Poisson{}.deviance(rows.y, raw, rows.w);
}

std::vector<std::uint32_t> every_column(const WalkFold& fd) {
    std::vector<std::uint32_t> out(fd.columns.size());
    for (std::uint32_t c = 0; c < out.size(); ++c) out[c] = c;
    return out;
}

// Two folds, one of several chunks and one with offsets.
struct Folds {
    TablesFixture fx = small_effects_fixture();
    BankColumnPlan plan = *BankColumnPlan::build(fx.bank, 3000);
    std::vector<FoldRows> rows;
    std::vector<WalkFold> folds;

    Folds() {
        rows.push_back(count_rows(fx, 2 * 8192 + 77, 3));
        rows.push_back(count_rows(fx, 3000, 4));
        for (std::size_t i = 0; i < 3000; ++i) rows[1].offset.push_back(static_cast<float>(i % 7) * 0.1f - 0.3f);
        for (const FoldRows& r : rows) folds.push_back(walk_fold(fx.bank, plan, r));
    }
    WalkBounds bounds() const { return WalkBounds({{rows[0].y, rows[0].w}, {rows[1].y, rows[1].w}}); }
};

}  // namespace

// Every floor lies under the deviance the walk computes for the candidate,
// in vector lanes and without them, and within a ten-thousandth of it for
// the small tables (which is what lets a step leave them out).
TEST(WalkBounds, FloorsLieUnderTheWalksDevianceAndCloseToIt) {
    const Folds t;
    for (const bool plain : {false, true}) {
        use_plain_kernels_only(plain);
        WalkBounds b = t.bounds();
        ASSERT_TRUE(b.read_state(t.folds));
        const std::vector<std::uint32_t> cols = every_column(t.folds[0]);
        const std::vector<double> floors = b.term_sum_floors(t.folds, cols);
        ASSERT_EQ(floors.size(), cols.size() * 2);
        for (std::size_t c = 0; c < cols.size(); ++c)
            for (std::size_t f = 0; f < 2; ++f) {
                const double floor = floors[c * 2 + f];
                const float dev = deviance_without(t.folds[f], t.rows[f], c);
                EXPECT_LE(static_cast<float>(floor), dev) << c << " " << f;
                if (c < t.fx.bank.tables.size() && t.fx.bank.tables[c].u.order() >= 2) {
                    EXPECT_GT(floor, dev * (1.0 - 1e-4)) << c << " " << f;
                }
            }
    }
    use_plain_kernels_only(false);
}

// The floors do not depend on the thread count, which sets how many
// candidates one task takes (an odd count leaves one candidate unpaired),
// nor on whether a pair shares one 512-bit register or takes two 256-bit
// ones: the order in which a step evaluates candidates follows their bits.
TEST(WalkBounds, FloorsAreTheSameAtAnyThreadCountAndVectorWidth) {
    const Folds t;
    WalkBounds b = t.bounds();
    ASSERT_TRUE(b.read_state(t.folds));
    std::vector<std::uint32_t> cols = every_column(t.folds[0]);
    if (cols.size() % 2 == 0) cols.pop_back();
    auto floors = [&](int threads, bool narrow) {
        use_no_avx512_kernels(narrow);
        std::vector<double> out = in_arena(threads, [&] { return b.term_sum_floors(t.folds, cols); });
        use_no_avx512_kernels(false);
        return out;
    };
    const std::vector<double> want = floors(1, true);
    for (const auto& [threads, narrow] : {std::pair{8, true}, std::pair{1, false}, std::pair{8, false}}) {
        const std::vector<double> got = floors(threads, narrow);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(same_bits(got[i], want[i])) << threads << narrow << i;
    }
}

// No floor holds near the exponential's clamp: scores there switch the
// floors off, and a candidate whose scores would get there has none.
TEST(WalkBounds, NoFloorsNearTheClamp) {
    Folds t;
    WalkBounds b = t.bounds();
    std::vector<WalkFold> far = t.folds;
    for (double& s : far[1].score[0]) s += 29.0;
    EXPECT_FALSE(b.read_state(far));
    ASSERT_TRUE(b.read_state(t.folds));
    // Column 5 read as -40 on every row of the first fold.
    const double minus_40[] = {-40.0};
    ContribColumn& c = t.folds[0].columns[5];
    c.palette = minus_40;
    std::fill(c.code8.begin(), c.code8.end(), std::uint8_t{0});
    const std::uint32_t cols[] = {5, 6};
    const std::vector<double> floors = b.term_sum_floors(t.folds, cols);
    EXPECT_EQ(floors[0], -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isfinite(floors[1]) && std::isfinite(floors[2]) && std::isfinite(floors[3]));
}

namespace {

// The folds' scores with `removed` taken out, as the walk takes a table out,
// and every score moved by `shift`.
std::vector<WalkFold> moved(const std::vector<WalkFold>& folds, std::span<const std::uint32_t> removed, double shift) {
    std::vector<WalkFold> out = folds;
    for (WalkFold& fd : out) {
        for (std::uint32_t c : removed)
            visit_column(fd.columns[c], [&](auto v) {
                for (std::size_t r = 0; r < fd.rows; ++r) fd.score[0][r] -= v[r];
            });
        for (double& x : fd.score[0]) x += shift;
    }
    return out;
}

}  // namespace

// After tables leave the model, the floors drifted from the reference lie
// under the deviance the walk computes for every candidate, whether a
// column's sums were kept with the reference's floors or taken later, also
// when the drift is past 1 (where the curvature term changes sign), and
// they do not depend on the thread count. Column 6 mirrors column 3: with 3
// gone, taking 6 out brings the scores back, which only a floor that allows
// for the drift and the candidate cancelling each other lets through.
TEST(WalkBounds, DriftedFloorsLieUnderTheWalksDeviance) {
    struct Case {
        std::vector<std::uint32_t> removed;
        double shift;
        bool keep;
    };
    const std::vector<Case> cases{{{3}, 0.0, true}, {{1, 4, 7}, 0.0, false}, {{2}, -1.5, true}};
    for (const Case& cs : cases) {
        Folds t;
        for (WalkFold& fd : t.folds) {
            ContribColumn mirror;
            mirror.value.resize(fd.rows);
            visit_column(fd.columns[3], [&](auto v) {
                for (std::size_t r = 0; r < fd.rows; ++r) mirror.value[r] = -v[r];
            });
            fd.columns[6] = std::move(mirror);
        }
        WalkBounds b = t.bounds();
        ASSERT_TRUE(b.read_state(t.folds));
        EXPECT_FALSE(b.read_drift(t.folds));
        ASSERT_TRUE(b.take_reference(t.folds));
        const std::vector<std::uint32_t> cols = every_column(t.folds[0]);
        if (cs.keep) (void)b.term_sum_floors(t.folds, cols);
        const std::vector<WalkFold> now = moved(t.folds, cs.removed, cs.shift);
        ASSERT_TRUE(b.read_state(now));
        ASSERT_TRUE(b.read_drift(now));
        const std::vector<double> floors = b.drifted_floors(now, cols);
        const std::vector<double> wide = in_arena(8, [&] { return b.drifted_floors(now, cols); });
        std::size_t finite = 0;
        for (std::size_t c = 0; c < cols.size(); ++c)
            for (std::size_t f = 0; f < 2; ++f) {
                const double floor = floors[c * 2 + f];
                EXPECT_LE(static_cast<float>(floor), deviance_without(now[f], t.rows[f], c)) << c << " " << f;
                EXPECT_TRUE(same_bits(floor, wide[c * 2 + f])) << c << " " << f;
                finite += std::isfinite(floor);
            }
        EXPECT_EQ(finite, cols.size() * 2);
    }
}

namespace {

// The processor's record of which register states hold more than their
// initial values (XINUSE); nullopt where it cannot be read.
std::optional<std::uint64_t> registers_in_use() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(1), "c"(0));
    if (!(c & (1u << 27))) return std::nullopt;  // OSXSAVE
    __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(0xD), "c"(1));
    if (!(a & (1u << 2))) return std::nullopt;  // XGETBV with ECX = 1
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(1));
    return (std::uint64_t{hi} << 32) | lo;
}

}  // namespace

// The vector lanes leave the upper halves of the registers clean: left
// dirty, every scalar instruction that follows on the thread (the library's
// exp in the next state read among them) pays a merge, which made the walk
// slower on eight threads than on one.
TEST(WalkBounds, FloorsLeaveTheUpperHalvesOfTheRegistersClean) {
    if (!cpu_has_avx2() || !registers_in_use()) GTEST_SKIP() << "no vector lanes or no XINUSE";
    const Folds t;
    WalkBounds b = t.bounds();
    ASSERT_TRUE(b.read_state(t.folds));
    const std::vector<std::uint32_t> cols = every_column(t.folds[0]);
    constexpr std::uint64_t kUpperHalves = (1u << 2) | (1u << 6);  // YMM_Hi128, ZMM_Hi256
    for (const bool narrow : {false, true}) {
        use_no_avx512_kernels(narrow);
        const std::uint64_t in_use = in_arena(1, [&] {
            (void)b.term_sum_floors(t.folds, cols);
            return *registers_in_use();
        });
        use_no_avx512_kernels(false);
        EXPECT_EQ(in_use & kUpperHalves, 0u) << narrow;
    }
}

}  // namespace prune_walk_bounds_test

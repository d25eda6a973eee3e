#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "banding_fixture.hpp"
#include "core/banding/fidelity.hpp"
#include "core/banding/frontier.hpp"
#include "model_fixture.hpp"

namespace banding_fidelity_test {

using namespace quorvel;
using namespace quorvel::banding;
using namespace quorvel::testing;

namespace {

// One dense table over raw 0 (4 cells) and raw 1 (3 cells, or 4 with cuts
// of their own, each half's in an order of its own), value 10 * a + b, with
// selection rows and pseudo rows given by their cells.
struct FidelityCase {
    std::uint32_t nb;
    TableBank bank;
    EffectTable table;
    std::vector<Inter> inters;
    RowSet sel, pseudo;
    std::vector<std::uint8_t> half;
    CutTable cuts, other_cuts{{3, 2}, {2, 3}};
    std::vector<std::vector<std::uint32_t>> order;
    Measure measure;
    std::vector<std::vector<float>> sv, pv;
    Fidelity f;

    FidelityCase(std::vector<std::vector<std::uint32_t>> sel_cells, std::vector<std::uint8_t> halves,
                 std::vector<std::vector<std::uint32_t>> pseudo_cells, double pseudo_w, std::uint32_t b_cells = 3)
        : nb(b_cells), bank(bank_with_cells({4, nb})), cuts{{2, 3}, nb == 4 ? std::vector<std::uint32_t>{3, 2} : std::vector<std::uint32_t>{}},
          order{identity_cells(4), identity_cells(nb)},
          measure{{0.25, 0.25, 0.25, 0.25}, nb == 4 ? std::vector<double>(4, 0.25) : std::vector<double>{0.5, 0.25, 0.25}} {
        std::vector<double> v;
        for (int a = 0; a < 4; ++a)
            for (std::uint32_t b = 0; b < nb; ++b) v.push_back(10.0 * a + b);
        table = make_table(bank, {{0, std::nullopt}, {1, std::nullopt}}, v);
        inters.push_back(Inter{{0, 1}, {4, nb}, table.axes, &table, nullptr, table.u, {}});
        sel.cells = std::move(sel_cells);
        sel.w.assign(sel.cells[0].size(), 1.0);
        pseudo.cells = std::move(pseudo_cells);
        pseudo.w.assign(pseudo.cells[0].size(), pseudo_w);
        half = std::move(halves);
        auto values = [&](const RowSet& rs) {
            std::vector<float> out;
            for (std::size_t r = 0; r < rs.n_rows(); ++r) out.push_back(static_cast<float>(10 * rs.cells[0][r] + rs.cells[1][r]));
            return out;
        };
        sv = {values(sel)};
        pv = {values(pseudo)};
        f.inters = inters;
        f.selection_values = &sv;
        f.pseudo_values = &pv;
        f.selection = &sel;
        f.pseudo = &pseudo;
        f.half = &half;
        f.master_cuts = {&cuts, nb == 4 ? &other_cuts : &cuts};
        f.axis_order = &order;
        f.measure = &measure;
        f.pseudo_weight = {pseudo_w, pseudo_w};
        f.weight_total = static_cast<double>(sel.n_rows());
        f.reset_prefix_cache();
    }
};

}  // namespace

// Level 0 takes the first cut of each axis: raw 0 bands {0}, {1}, {2, 3};
// raw 1 (no cuts) bands {0}, {1, 2} at every level.
TEST(BandingFidelity, RowsArePredictedFromTheOtherHalfOnly) {
    // Two rows in block (2, 1): cells (2, 1) in half 0, (3, 2) in half 1.
    FidelityCase c({{2, 3}, {1, 2}}, {0, 1}, {{}, {}}, 0.0);
    BlockScratch s;
    auto m = c.f.moves_with(0, Choice{0, 0}, s);
    ASSERT_TRUE(m) << render(m);
    EXPECT_EQ(*m, (std::vector<double>{32.0 - 21.0, 21.0 - 32.0}));
    EXPECT_DOUBLE_EQ(c.f.move_mse(*m), 121.0);
    EXPECT_DOUBLE_EQ(*c.f.combined_mse(std::vector<Choice>{{0, 0}}), 121.0);
    // At the finest level raw 0 splits the rows apart: each takes its
    // block's prior, the mean over b in {1, 2}.
    auto fine = c.f.moves_with(0, Choice{14, 14}, s);
    EXPECT_EQ(*fine, (std::vector<double>{0.5, -0.5}));
    // Halves taking turns, with a row of neither (its move stays 0), all in
    // block (2, 1) but for a pseudo row in (0, 0): half 0's rows 32 and 21
    // predict half 1's at 26.5, half 1's rows 21 and 31 half 0's at 26.
    FidelityCase turns({{2, 3, 2, 3, 2}, {1, 2, 2, 1, 1}}, {1, 0, 2, 1, 0}, {{0}, {0}}, 0.5);
    EXPECT_EQ(*turns.f.moves_with(0, Choice{0, 0}, s), (std::vector<double>{5.5, -6.0, 0.0, -4.5, 5.0}));
}

TEST(BandingFidelity, StampsStartAfreshPastTheLastGeneration) {
    // Half 0's row in block (2, 1) stamps it with the scratch's first
    // generation; once the generation wraps, a call whose half 0 leaves
    // that block empty must read its prior, 26.5, not that old sum, 21.
    FidelityCase c({{2, 3}, {1, 2}}, {0, 1}, {{}, {}}, 0.0);
    FidelityCase e({{0, 3}, {0, 2}}, {0, 1}, {{}, {}}, 0.0);
    BlockScratch s;
    EXPECT_DOUBLE_EQ((*c.f.moves_with(0, Choice{0, 0}, s))[1], 21.0 - 32.0);
    s.generation = UINT32_MAX;
    EXPECT_DOUBLE_EQ((*e.f.moves_with(0, Choice{0, 0}, s))[1], 26.5 - 32.0);
}

TEST(BandingFidelity, CalibrationBisectsToTheLargestRateThatMeetsTheBudget) {
    // Two points: the coarse one moves 121 (past the budget of 1), the fine
    // one 0.25. Every rate picks one of the bracket's two ends; the rate at
    // which the coarse point gets cheaper is 120.75 / 3 = 40.25, and the
    // bisection must close in on it from below, keeping the fine point's
    // own move.
    FidelityCase c({{2, 3}, {1, 2}}, {0, 1}, {{}, {}}, 0.0);
    const std::vector<std::vector<std::size_t>> subs{{}};
    const SearchContext cx{&c.f, c.inters, &subs, 1.0, 0.1};
    const std::vector<Frontier> f{{FrontierPoint{{0, 0}, 121.0, 9.0}, FrontierPoint{{14, 14}, 0.25, 12.0}}};
    auto cal = calibrate(cx, f);
    ASSERT_TRUE(cal) << render(cal);
    ASSERT_TRUE(cal->has_value());
    const Calibration& got = **cal;
    EXPECT_EQ(got.choices, (std::vector<Choice>{{14, 14}}));
    EXPECT_EQ(got.mse, 0.25);
    EXPECT_LT(got.lambda, 40.25);
    EXPECT_GT(got.lambda, 40.25 / 1.05);
    EXPECT_GT(got.rounds, 2u);
}

TEST(BandingFidelity, PseudoRowsAndPriorsFillEmptyBlocks) {
    // Half 1 has no row in block (2, 1); a pseudo row at (3, 1) fills it.
    FidelityCase c({{2, 0}, {1, 0}}, {0, 1}, {{3}, {1}}, 0.5);
    BlockScratch s;
    auto m = *c.f.moves_with(0, Choice{0, 0}, s);
    EXPECT_DOUBLE_EQ(m[0], 31.0 - 21.0);
    // Row 1 in block (0, 0): half 0's row is elsewhere, no pseudo row: the
    // prior is the measure-weighted mean over the block's cells, 0.
    EXPECT_DOUBLE_EQ(m[1], 0.0);
    // Without the pseudo row row 0 takes the prior of block (2, 1): cells
    // a in {2, 3}, b in {1, 2}, equal weights: mean 26.5.
    FidelityCase d({{2, 0}, {1, 0}}, {0, 1}, {{}, {}}, 0.5);
    EXPECT_DOUBLE_EQ((*d.f.moves_with(0, Choice{0, 0}, s))[0], 26.5 - 21.0);
    // A reused scratch with longer lists never reads stale sums.
    EXPECT_DOUBLE_EQ((*c.f.moves_with(0, Choice{0, 0}, s))[0], 10.0);
}

TEST(BandingFidelity, BandIndexAndErrors) {
    FidelityCase c({{1}, {1}}, {0}, {{}, {}}, 0.0);
    const std::vector<std::vector<std::uint32_t>> maps{{0, 1, 2, 2}, {0, 1, 1}};
    auto bi = c.f.band_index(0, maps);
    ASSERT_TRUE(bi) << render(bi);
    EXPECT_EQ(bi->ranges[0][2], (std::pair<std::size_t, std::size_t>{2, 4}));
    EXPECT_EQ(bi->members[1][1], (std::vector<std::size_t>{1, 2}));
    BlockScratch s;
    EXPECT_EQ(render(c.f.moves_with(1, Choice{0, 0}, s)), "internal bug: banding: table index out of range");
    EXPECT_EQ(render(c.f.moves_with(0, Choice{15, 0}, s)), "internal bug: banding: schedule state index out of range");
    EXPECT_EQ(render(s.cache_prior(1u << 30, 1.0)), "internal bug: banding: band prior index out of range");
    // No selection rows: an empty move list.
    FidelityCase e({{}, {}}, {}, {{}, {}}, 0.0);
    EXPECT_TRUE(e.f.moves_with(0, Choice{0, 0}, s)->empty());
}

TEST(BandingFidelity, FactoredPriorsUsePrefixSums) {
    FidelityCase c({{2, 0}, {1, 0}}, {0, 1}, {{}, {}}, 0.0);
    // The same values as one factored box: low flags pick corners, so a
    // table whose value depends on a < 2 and b < 1 only.
    FactoredEffect fe;
    fe.u = FeatureSet{0, 1};
    FactoredBox box;
    box.low = {{true, true, false, false}, {true, false, false}};
    box.p = {7.0, 3.0, 5.0, 1.0};  // corner bits: bit 0 = a low, bit 1 = b low
    fe.boxes = {box};
    c.inters[0].dense = nullptr;
    c.inters[0].factored = &fe;
    c.f.inters = c.inters;
    c.f.reset_prefix_cache();
    BlockScratch s;
    // Row 0 in block (2, 1) takes its prior: a in {2, 3} (high), b in {1, 2} (high): 7.
    c.sv[0][0] = 0.0f;
    EXPECT_DOUBLE_EQ((*c.f.moves_with(0, Choice{0, 0}, s))[0], 7.0);
    // Block (0, 0) holds one cell, a = 0 low, b = 0 low: corner 3.
    c.sv[0][1] = 0.0f;
    EXPECT_DOUBLE_EQ((*c.f.moves_with(0, Choice{0, 0}, s))[1], 1.0);
}

namespace {

// 24 selection rows spread over every cell (of the 4 x 3 grid, or over most
// of the 4 x 4 one), both halves, uneven weights and values off the table's
// grid, and three pseudo rows.
struct SpreadCase : FidelityCase {
    static std::vector<std::vector<std::uint32_t>> cells(std::uint32_t b_cells) {
        std::vector<std::vector<std::uint32_t>> out{{}, {}};
        for (std::uint32_t r = 0; r < 24; ++r) {
            out[0].push_back((r * 7) % 4);
            out[1].push_back(b_cells == 4 ? (r * 5 + r / 8) % 4 : (r * 5) % 3);
        }
        return out;
    }
    static std::vector<std::uint8_t> halves() {
        std::vector<std::uint8_t> out;
        for (std::uint32_t r = 0; r < 24; ++r) out.push_back(static_cast<std::uint8_t>((r / 3) % 2));
        return out;
    }
    explicit SpreadCase(std::uint32_t b_cells = 3)
        : FidelityCase(cells(b_cells), halves(), {{3, 2, 0}, {2, 1, 1}}, 0.25, b_cells) {
        for (std::size_t r = 0; r < sel.w.size(); ++r) sel.w[r] = 0.5 + 0.1 * static_cast<double>(r % 5);
        for (std::size_t r = 0; r < sv[0].size(); ++r) sv[0][r] += 0.37f * static_cast<float>(r % 3);
    }
};

}  // namespace

// A refinement scored from its base's moves reads again only the rows of
// the bands it splits, and gives every row the move of a whole evaluation.
TEST(BandingFidelity, RefinedMovesMatchAWholeEvaluation) {
    SpreadCase c;
    const auto& cells = c.sel.cells;
    BlockScratch s;
    const std::vector<double> base = *c.f.moves_with(0, Choice{0, 0}, s);
    // Level 1 of raw 0 splits its band {2, 3}; bands {0} and {1} stay whole.
    std::vector<double> moves;
    auto mse = c.f.refined_mse(0, Choice{0, 0}, base, 0, Choice{1, 0}, s, moves);
    ASSERT_TRUE(mse) << render(mse);
    const std::vector<double> whole = *c.f.moves_with(0, Choice{1, 0}, s);
    EXPECT_EQ(moves, whole);
    EXPECT_EQ(*mse, c.f.move_mse(whole));
    // Again, on the split rows kept from the first call, with a fresh scratch.
    BlockScratch other;
    std::vector<double> again;
    ASSERT_TRUE(c.f.refined_moves_into(0, Choice{0, 0}, base, 0, Choice{1, 0}, other, again));
    EXPECT_EQ(again, whole);
    for (std::size_t r = 0; r < base.size(); ++r)
        if (cells[0][r] < 2) {
            EXPECT_EQ(moves[r], base[r]) << r;
        }
    // Raw 1 has no cut to add: a finer level there moves no row to another
    // block and keeps every move; raw 0's finer level does move rows.
    EXPECT_TRUE(*c.f.same_blocks(0, Choice{0, 0}, 1, Choice{0, 1}));
    EXPECT_EQ(*c.f.moves_with(0, Choice{0, 1}, s), base);
    EXPECT_FALSE(*c.f.same_blocks(0, Choice{0, 0}, 0, Choice{1, 0}));
    EXPECT_FALSE(*c.f.same_blocks(0, Choice{0, 0}, 0, Choice{1, 1}));
    // Back from the finer choice to the coarser one: the same rows again.
    ASSERT_TRUE(c.f.refined_moves_into(0, Choice{1, 0}, whole, 0, Choice{0, 0}, other, again));
    EXPECT_EQ(again, base);
    // A choice that differs from the base on two axes is evaluated whole.
    ASSERT_TRUE(c.f.refined_moves_into(0, Choice{0, 0}, base, 0, Choice{1, 1}, s, moves));
    EXPECT_EQ(moves, *c.f.moves_with(0, Choice{1, 1}, s));
    EXPECT_EQ(render(c.f.refined_mse(1, Choice{0, 0}, base, 0, Choice{1, 0}, s, moves)),
              "internal bug: banding: table index out of range");
}

// After a step on one axis, a candidate on the other axis starts from its
// own candidate a step before and reads again only the rows both steps
// split. At level 0 half 0 cuts raw 0 at 2 and raw 1 at 3, half 1 the
// other way round; level 1 adds the other cut.
TEST(BandingFidelity, SteppedMovesMatchAWholeEvaluation) {
    SpreadCase c(4);
    BlockScratch s;
    auto whole = [&](const Choice& ch) { return *c.f.moves_with(0, ch, s); };
    struct Step {
        Choice from, base, before, choice;
        std::size_t step_axis, axis;
    };
    for (const Step& st : {Step{{0, 0}, {1, 0}, {0, 1}, {1, 1}, 0, 1}, Step{{0, 0}, {0, 1}, {1, 0}, {1, 1}, 1, 0},
                           Step{{1, 0}, {2, 0}, {1, 1}, {2, 1}, 0, 1}, Step{{0, 1}, {0, 0}, {1, 1}, {1, 0}, 1, 0}}) {
        StepRows step;
        auto noted = c.f.note_step(0, st.from, st.step_axis, st.base, step);
        ASSERT_TRUE(noted && *noted) << render(noted);
        std::vector<double> moves = whole(st.before);
        ASSERT_TRUE(c.f.stepped_moves_into(0, st.base, whole(st.base), st.axis, st.choice, step, s, moves));
        EXPECT_EQ(moves, whole(st.choice)) << int(st.choice[0]) << int(st.choice[1]);
    }
    // Two axes apart is no step.
    StepRows step;
    EXPECT_FALSE(*c.f.note_step(0, Choice{0, 0}, 0, Choice{1, 1}, step));
}

// After a step on one axis, the next candidate on that axis starts from the
// moves before the step: the rows the step moved take the base's moves,
// then the rows the candidate splits are read again. Without a noted step
// every row is copied.
TEST(BandingFidelity, RefinedAfterAStepMatchesAWholeEvaluation) {
    SpreadCase c(4);
    BlockScratch s;
    auto whole = [&](const Choice& ch) { return *c.f.moves_with(0, ch, s); };
    struct Step {
        Choice from, base, choice;
        std::size_t axis;
    };
    for (const Step& st : {Step{{0, 0}, {1, 0}, {2, 0}, 0}, Step{{1, 0}, {0, 0}, {1, 0}, 0},
                           Step{{1, 1}, {1, 0}, {1, 1}, 1}}) {
        StepRows step;
        auto noted = c.f.note_step(0, st.from, st.axis, st.base, step);
        ASSERT_TRUE(noted && *noted) << render(noted);
        std::vector<double> moves = whole(st.from);
        ASSERT_NE(moves, whole(st.base));
        ASSERT_TRUE(c.f.refined_after_step(0, st.base, whole(st.base), st.axis, st.choice, step, s, moves));
        EXPECT_EQ(moves, whole(st.choice)) << int(st.choice[0]) << int(st.choice[1]);
        moves = whole(st.from);
        ASSERT_TRUE(c.f.refined_after_step(0, st.base, whole(st.base), st.axis, st.choice, StepRows{}, s, moves));
        EXPECT_EQ(moves, whole(st.choice));
    }
}

// The calibration's cache: a choice met again, one refined from a cached
// choice, one after the cache kept other choices only, and the selected
// moves read back all give what a fresh evaluation gives.
TEST(BandingFidelity, CachedMovesMatchAFreshEvaluation) {
    SpreadCase c, fresh;
    BlockScratch s;
    const std::vector<Choice> coarse{{0, 0}}, finer{{1, 0}}, other{{0, 1}};
    for (const auto* choices : {&coarse, &finer, &coarse, &other, &finer}) {
        auto m = c.f.combined_mse(*choices);
        ASSERT_TRUE(m) << render(m);
        EXPECT_EQ(*m, c.f.move_mse(*fresh.f.moves_with(0, (*choices)[0], s)));
    }
    const std::array<std::span<const Choice>, 1> keep{other};
    c.f.retain_cached(keep);
    EXPECT_EQ(*c.f.combined_mse(finer), *fresh.f.combined_mse(finer));
    for (const auto* choices : {&coarse, &finer, &other})
        EXPECT_EQ(**c.f.moves_at(0, (*choices)[0]), *fresh.f.moves_with(0, (*choices)[0], s));
}

// Block priors met before are reused across calls and choices, keyed by the
// block's extent: every choice, met after the others, gives the moves of a
// fresh evaluation, for a dense and a factored table.
TEST(BandingFidelity, RememberedPriorsMatchFreshOnes) {
    // Few selection rows and no pseudo rows: most predicted rows take a prior.
    const std::vector<std::vector<std::uint32_t>> cells{{0, 3, 1, 2, 3, 0}, {2, 0, 1, 2, 1, 0}};
    const std::vector<std::uint8_t> halves{0, 1, 1, 0, 1, 0};
    FactoredEffect fe;
    fe.u = FeatureSet{0, 1};
    FactoredBox box;
    box.low = {{true, false, true, false}, {true, true, false}};
    box.p = {7.0, 3.0, 5.0, 1.0};
    fe.boxes = {box};
    const std::vector<Choice> choices{{0, 0}, {1, 0}, {0, 1}, {1, 1}, {14, 0}, {0, 14}, {14, 14}};
    for (const bool factored : {false, true}) {
        auto setup = [&](FidelityCase& c) {
            if (!factored) return;
            c.inters[0].dense = nullptr;
            c.inters[0].factored = &fe;
            c.f.inters = c.inters;
            c.f.reset_prefix_cache();
        };
        FidelityCase memo(cells, halves, {{}, {}}, 0.0);
        setup(memo);
        BlockScratch s;
        for (int pass = 0; pass < 2; ++pass)
            for (const Choice& ch : choices) {
                FidelityCase fresh(cells, halves, {{}, {}}, 0.0);
                setup(fresh);
                auto got = memo.f.moves_with(0, ch, s);
                ASSERT_TRUE(got) << render(got);
                EXPECT_EQ(*got, *fresh.f.moves_with(0, ch, s)) << factored << " " << int(ch[0]) << int(ch[1]);
            }
    }
}

// Growing a frontier offers the moves of its first and last points to the
// calibration's cache: every point's moves read back from it must be the
// moves of that point's own choice.
// On the 4 x 4 grid both axes refine, so the frontier's later candidates
// start from the candidates of the step before.
TEST(BandingFidelity, FrontierOffersTheMovesOfItsEnds) {
    for (const std::uint32_t b_cells : {3u, 4u}) {
        SpreadCase c(b_cells), fresh(b_cells);
        const std::vector<std::vector<std::size_t>> subs{{}};
        SearchContext cx{&c.f, c.inters, &subs, 0.0, 0.0};
        Frontier f;
        BlockScratch s;
        auto grown = grow_frontier(cx, 0, f, 1e9, s);
        ASSERT_TRUE(grown) << render(grown);
        ASSERT_GT(f.size(), b_cells == 4 ? 3u : 1u);
        for (const FrontierPoint& p : f) {
            auto cached = c.f.moves_at(0, p.choice);
            ASSERT_TRUE(cached) << render(cached);
            EXPECT_EQ(**cached, *fresh.f.moves_with(0, p.choice, s));
            EXPECT_EQ(c.f.move_mse(**cached), p.mse);
        }
    }
}

// A table whose own copy of its cells would pass the memory bound indexes
// its rows through the whole set's copy: the same moves, whole, refined and
// stepped.
TEST(BandingFidelity, WholeSetIndexGivesTheOwnCopysMoves) {
    SpreadCase own(4), whole(4);
    whole.f.table_copy_bytes = 0;
    BlockScratch s;
    for (const Choice& ch : std::vector<Choice>{{0, 0}, {1, 0}, {1, 1}, {2, 1}, {14, 14}})
        EXPECT_EQ(*whole.f.moves_with(0, ch, s), *own.f.moves_with(0, ch, s)) << int(ch[0]) << int(ch[1]);
    const std::vector<double> base = *own.f.moves_with(0, Choice{0, 0}, s);
    std::vector<double> a, b;
    ASSERT_TRUE(whole.f.refined_moves_into(0, Choice{0, 0}, base, 0, Choice{1, 0}, s, a));
    ASSERT_TRUE(own.f.refined_moves_into(0, Choice{0, 0}, base, 0, Choice{1, 0}, s, b));
    EXPECT_EQ(a, b);
    StepRows step_a, step_b;
    ASSERT_TRUE(*whole.f.note_step(0, Choice{0, 0}, 0, Choice{1, 0}, step_a));
    ASSERT_TRUE(*own.f.note_step(0, Choice{0, 0}, 0, Choice{1, 0}, step_b));
    a = *own.f.moves_with(0, Choice{0, 1}, s);
    b = a;
    const std::vector<double> at_base = *own.f.moves_with(0, Choice{1, 0}, s);
    ASSERT_TRUE(whole.f.stepped_moves_into(0, Choice{1, 0}, at_base, 1, Choice{1, 1}, step_a, s, a));
    ASSERT_TRUE(own.f.stepped_moves_into(0, Choice{1, 0}, at_base, 1, Choice{1, 1}, step_b, s, b));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, *own.f.moves_with(0, Choice{1, 1}, s));
}

// Split rows found by reading every row's cell are those found through the
// rows grouped by cell: the same moves, refined and stepped, with a row of
// neither half among them.
TEST(BandingFidelity, SplitRowsFromEveryCellMatchTheGroupedOnes) {
    SpreadCase grouped(4), scanned(4);
    grouped.half[5] = scanned.half[5] = 2;
    scanned.f.grouped_rows_bytes = 0;
    BlockScratch s;
    const std::vector<double> base = *grouped.f.moves_with(0, Choice{0, 0}, s);
    for (const Choice& ch : std::vector<Choice>{{1, 0}, {0, 1}}) {
        const std::size_t axis = ch[0] == 1 ? 0 : 1;
        std::vector<double> a, b;
        ASSERT_TRUE(grouped.f.refined_moves_into(0, Choice{0, 0}, base, axis, ch, s, a));
        ASSERT_TRUE(scanned.f.refined_moves_into(0, Choice{0, 0}, base, axis, ch, s, b));
        EXPECT_EQ(a, b);
        EXPECT_EQ(a, *grouped.f.moves_with(0, ch, s));
    }
    StepRows step_a, step_b;
    ASSERT_TRUE(*grouped.f.note_step(0, Choice{0, 0}, 0, Choice{1, 0}, step_a));
    ASSERT_TRUE(*scanned.f.note_step(0, Choice{0, 0}, 0, Choice{1, 0}, step_b));
    EXPECT_EQ(step_a.split[0]->selection, step_b.split[0]->selection);
    EXPECT_EQ(step_a.split[1]->ends, step_b.split[1]->ends);
    EXPECT_EQ(step_a.split[1]->pseudo_bits, step_b.split[1]->pseudo_bits);
    std::vector<double> a = *grouped.f.moves_with(0, Choice{0, 1}, s), b = a;
    const std::vector<double> at_base = *grouped.f.moves_with(0, Choice{1, 0}, s);
    ASSERT_TRUE(grouped.f.stepped_moves_into(0, Choice{1, 0}, at_base, 1, Choice{1, 1}, step_a, s, a));
    ASSERT_TRUE(scanned.f.stepped_moves_into(0, Choice{1, 0}, at_base, 1, Choice{1, 1}, step_b, s, b));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, *grouped.f.moves_with(0, Choice{1, 1}, s));
}

// Several move lists' mean squares taken in one pass are each list's own
// move_mse, bit for bit, for every group size and with a short list among
// them.
TEST(BandingFidelity, MoveMsesMatchOneByOne) {
    SpreadCase c;
    std::vector<std::vector<double>> lists;
    for (int k = 0; k < 7; ++k) {
        std::vector<double> m(c.sel.n_rows());
        for (std::size_t i = 0; i < m.size(); ++i) m[i] = std::sin(0.7 * static_cast<double>(i) + k) * (1.0 + k) / 3.0;
        lists.push_back(std::move(m));
    }
    lists[5].resize(10);
    for (std::size_t count = 0; count <= lists.size(); ++count) {
        std::vector<const std::vector<double>*> ptrs;
        for (std::size_t k = 0; k < count; ++k) ptrs.push_back(&lists[k]);
        std::vector<double> got(count, -1.0);
        c.f.move_mses(ptrs, got);
        for (std::size_t k = 0; k < count; ++k) EXPECT_EQ(got[k], c.f.move_mse(lists[k])) << count << " " << k;
    }
}

}  // namespace banding_fidelity_test

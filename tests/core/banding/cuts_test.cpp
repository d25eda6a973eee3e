#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <map>
#include <string>

#include "banding_fixture.hpp"
#include "core/banding/cuts.hpp"
#include "core/util/cpu.hpp"
#include "model_fixture.hpp"

namespace banding_cuts_test {

using namespace quorvel;
using namespace quorvel::banding;
using namespace quorvel::testing;

namespace {

// The cut inputs that point at a case's rows, tables and orders.
template <class Case>
CutInputs inputs_of(const Case& c) {
    CutInputs in;
    in.selection = &c.sel;
    in.pseudo = &c.pseudo;
    in.half = &c.half;
    in.cells = &c.cells;
    in.axis_order = &c.order;
    in.raw_tables = &c.raw_tables;
    in.inters = &c.inters;
    in.selection_values = &c.sv;
    in.pseudo_values = &c.pv;
    return in;
}

// One pair table over raw 0 (c cells) and raw 1 (2 cells); selection rows
// given by their cells and values, no pseudo rows.
struct CutCase {
    std::vector<Inter> inters{Inter{{0, 1}, {0, 2}, {}, nullptr, nullptr, FeatureSet{0, 1}, {}}};
    RowSet sel, pseudo;
    std::vector<std::uint8_t> half;
    std::vector<std::size_t> cells;
    std::vector<std::vector<std::uint32_t>> order;
    std::vector<std::vector<std::size_t>> raw_tables{{0}, {0}};
    std::vector<std::vector<float>> sv, pv{{}};

    CutCase(std::size_t c, std::vector<std::uint32_t> cell0, std::vector<float> values) {
        inters[0].cells[0] = c;
        cells = {c, 2};
        order = {identity_cells(c), identity_cells(2)};
        sel.cells = {cell0, std::vector<std::uint32_t>(cell0.size(), 1)};
        sel.w.assign(cell0.size(), 1.0);
        pseudo.cells = {{}, {}};
        half.assign(cell0.size(), 0);
        sv = {std::move(values)};
    }
    CutInputs inputs() const {
        CutInputs in = inputs_of(*this);
        in.totals = {1, 1, 1};
        return in;
    }
};

}  // namespace

TEST(BandingCuts, SmallAndEmptyAxes) {
    CutCase three(3, {1, 2}, {1.0f, 5.0f});
    EXPECT_EQ(*master_cut_list(three.inputs(), 2, 0), (std::vector<std::uint32_t>{2}));
    EXPECT_TRUE(master_cut_list(three.inputs(), 2, 1)->empty());  // two cells: nothing to cut
    // Every row missing: all costs 0, merges from the left.
    CutCase missing(6, {0, 0, 0}, {1.0f, 2.0f, 3.0f});
    EXPECT_EQ(*master_cut_list(missing.inputs(), 2, 0), (std::vector<std::uint32_t>{5, 4, 3, 2}));
    EXPECT_EQ(render(master_cut_list(missing.inputs(), 3, 0)), "internal bug: banding: cut pass index out of range");
}

// Three cells leave one boundary, ranked first in every filter whatever
// the rows; a row past the feature's order still fails the whole call as
// it fails one filter's list.
TEST(BandingCuts, ThreeCellsGiveTheirOneBoundary) {
    CutCase three(3, {1, 2, 2, 1}, {4.0f, 1.0f, 2.0f, 8.0f});
    three.half = {0, 1, 0, 1};
    auto all = master_cuts(three.inputs(), std::vector<std::size_t>{0, 1});
    ASSERT_TRUE(all) << render(all);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ((*all)[k][0], (std::vector<std::uint32_t>{2})) << k;
        EXPECT_EQ((*all)[k][0], *master_cut_list(three.inputs(), k, 0)) << k;
    }
    CutCase no_rows(3, {}, {});
    EXPECT_EQ((*master_cuts(no_rows.inputs(), std::vector<std::size_t>{0}))[1][0], (std::vector<std::uint32_t>{2}));
    CutCase past(3, {1, 3}, {1.0f, 2.0f});
    const std::string alone = render(master_cut_list(past.inputs(), 2, 0));
    EXPECT_NE(alone, "ok");
    EXPECT_EQ(render(master_cuts(past.inputs(), std::vector<std::size_t>{0})), alone);
}

TEST(BandingCuts, TheStrongestBoundaryComesFirst) {
    // Cells 1, 2 hold value 1; cells 3, 4 value 9; cell 5 value 10.
    CutCase c(6, {1, 2, 3, 4, 5, 1, 2, 3, 4, 5}, {1, 1, 9, 9, 10, 1, 1, 9, 9, 10});
    auto cuts = master_cut_list(c.inputs(), 2, 0);
    ASSERT_TRUE(cuts) << render(cuts);
    EXPECT_EQ(*cuts, (std::vector<std::uint32_t>{3, 5, 4, 2}));
    // Half 1 has no rows: every merge is free.
    EXPECT_EQ(*master_cut_list(c.inputs(), 1, 0), (std::vector<std::uint32_t>{5, 4, 3, 2}));
    auto all = master_cuts(c.inputs(), std::vector<std::size_t>{0, 1});
    ASSERT_TRUE(all) << render(all);
    EXPECT_EQ((*all)[2][0], *cuts);
    EXPECT_TRUE((*all)[0][1].empty());
}

// All three filters built in one pass give each filter's own cut list.
TEST(BandingCuts, TheFiltersTogetherMatchEachAlone) {
    std::vector<std::uint32_t> cell0;
    std::vector<float> values;
    for (std::uint32_t r = 0; r < 40; ++r) {
        cell0.push_back((r * 7) % 9);
        values.push_back(static_cast<float>((r * 13) % 11) * 0.5f);
    }
    CutCase c(9, cell0, values);
    for (std::size_t r = 0; r < c.half.size(); ++r) {
        c.half[r] = static_cast<std::uint8_t>((r / 2) % 2);
        c.sel.cells[1][r] = static_cast<std::uint32_t>((r * 5) % 3);
        c.sel.w[r] = 0.5 + 0.25 * static_cast<double>(r % 3);
    }
    c.pseudo.cells = {{1, 4, 8, 2, 4}, {0, 2, 1, 0, 1}};
    c.inters[0].cells[1] = 3;  // raw 1: three cells
    c.cells[1] = 3;
    c.order[1] = identity_cells(3);
    c.pseudo.w.assign(5, 1.0);
    c.pv = {{3.0f, -1.0f, 2.5f, 0.0f, 7.0f}};
    CutInputs in = c.inputs();
    in.totals = {1.5, 2.5, 4.0};
    in.pseudo_mass = 0.5;
    in.pseudo_rows = 5;
    auto all = master_cuts(in, std::vector<std::size_t>{0, 1});
    ASSERT_TRUE(all) << render(all);
    for (std::size_t k = 0; k < 3; ++k) {
        auto alone = master_cut_list(in, k, 0);
        ASSERT_TRUE(alone) << render(alone);
        EXPECT_EQ((*all)[k][0], *alone) << k;
        EXPECT_EQ((*all)[k][0].size(), 7u);
    }
}

namespace {

// A small search of three raw features (0: 12 cells, 1: 70, 2: 5) over
// seven tables, six of them holding feature 0 (more than one task's worth),
// with selection rows in both halves and pseudo rows, values from a fixed
// generator.
struct WideCase {
    std::vector<Inter> inters;
    RowSet sel, pseudo;
    std::vector<std::uint8_t> half;
    std::vector<std::size_t> cells{12, 70, 5};
    std::vector<std::vector<std::uint32_t>> order;
    std::vector<std::vector<std::size_t>> raw_tables{{0, 1, 3, 4, 5, 6}, {0, 1, 2, 4, 5, 6}, {1, 2, 3, 5, 6}};
    std::vector<std::vector<float>> sv, pv;

    explicit WideCase(std::uint64_t seed = 12345, std::size_t n_sel = 400) {
        std::uint64_t state = seed;
        auto next = [&] {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            return static_cast<std::uint32_t>(state >> 33);
        };
        const std::vector<std::vector<std::size_t>> sets{{0, 1}, {0, 1, 2}, {1, 2}, {0, 2}, {0, 1}, {0, 1, 2}, {0, 1, 2}};
        for (const auto& raw : sets) {
            Inter in;
            in.raw = raw;
            for (std::size_t r : raw) in.cells.push_back(cells[r]);
            inters.push_back(in);
        }
        for (std::size_t c : cells) order.push_back(identity_cells(c));
        auto fill = [&](RowSet& set, std::size_t n, std::vector<std::vector<float>>& values) {
            set.cells.assign(3, {});
            for (std::size_t r = 0; r < n; ++r)
                for (std::size_t f = 0; f < 3; ++f) set.cells[f].push_back(next() % cells[f]);
            set.w.assign(n, 1.0);
            values.assign(inters.size(), {});
            for (auto& v : values)
                for (std::size_t r = 0; r < n; ++r) v.push_back(static_cast<float>(next() % 1000) / 37.0f);
        };
        fill(sel, n_sel, sv);
        fill(pseudo, 60, pv);
        for (std::size_t r = 0; r < sel.w.size(); ++r) {
            sel.w[r] = 0.25 + static_cast<double>(next() % 16) / 8.0;
            half.push_back(static_cast<std::uint8_t>(next() % 3));  // 2: in neither half
        }
    }
    CutInputs inputs() const {
        CutInputs in = inputs_of(*this);
        in.totals = {170.0, 180.0, 420.0};
        in.pseudo_mass = 0.3;
        in.pseudo_rows = 60;
        return in;
    }
};

// The cut list of one filter written out plainly: every group summed over
// the admitted rows in row order, then the merge with every cost computed
// afresh over the shared keys in key order.
std::vector<std::uint32_t> plain_cut_list(const CutInputs& in, std::size_t k, std::size_t raw) {
    const std::size_t c = (*in.cells)[raw];
    if (c <= 2) return {};
    using Key = std::pair<std::size_t, std::uint64_t>;
    using Sums = std::pair<double, double>;  // weight, weighted value
    std::vector<std::map<Key, Sums>> groups(c);
    const double pw = in.totals[k] * in.pseudo_mass / static_cast<double>(std::max<std::uint64_t>(1, in.pseudo_rows));
    auto add_row = [&](const RowSet& set, std::size_t r, double w, const std::vector<std::vector<float>>& values) {
        const std::uint32_t pos = (*in.axis_order)[raw][set.cells[raw][r]];
        if (pos == 0) return;
        for (std::size_t t : (*in.raw_tables)[raw]) {
            const Inter& inter = (*in.inters)[t];
            std::uint64_t code = 0;
            bool skipped = false;
            for (std::size_t j = 0; j < inter.raw.size(); ++j) {
                if (inter.raw[j] == raw && !skipped) {
                    skipped = true;
                    continue;
                }
                code = code * inter.cells[j] + set.cells[inter.raw[j]][r];
            }
            Sums& g = groups[pos][{t, code}];
            g.first += w;
            g.second += w * static_cast<double>(values[t][r]);
        }
    };
    for (std::size_t r = 0; r < in.selection->n_rows(); ++r)
        if (k == 2 || (*in.half)[r] == k) add_row(*in.selection, r, in.selection->w[r], *in.selection_values);
    for (std::size_t r = 0; r < in.pseudo->n_rows(); ++r) add_row(*in.pseudo, r, pw, *in.pseudo_values);
    auto cost = [&](std::size_t l, std::size_t r) {
        double sum = 0.0;
        for (const auto& [key, a] : groups[l]) {
            auto it = groups[r].find(key);
            if (it == groups[r].end() || !(a.first > 0.0) || !(it->second.first > 0.0)) continue;
            const Sums& b = it->second;
            sum += a.second * a.second / a.first + b.second * b.second / b.first -
                   (a.second + b.second) * (a.second + b.second) / (a.first + b.first);
        }
        return sum;
    };
    std::vector<std::uint32_t> alive, removal;
    for (std::uint32_t p = 1; p < c; ++p) alive.push_back(p);
    while (alive.size() > 1) {
        std::size_t best = 0;
        double best_cost = cost(alive[0], alive[1]);
        for (std::size_t i = 1; i + 1 < alive.size(); ++i) {
            const double ci = cost(alive[i], alive[i + 1]);
            if (ci < best_cost) {
                best = i;
                best_cost = ci;
            }
        }
        for (const auto& [key, b] : groups[alive[best + 1]]) {
            Sums& a = groups[alive[best]][key];
            a.first += b.first;
            a.second += b.second;
        }
        removal.push_back(alive[best + 1]);
        alive.erase(alive.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }
    std::reverse(removal.begin(), removal.end());
    return removal;
}

}  // namespace

// The merge keeps its groups in several forms (key slots with bitmaps,
// keys packed into 64 bits, full keys); each gives the plainly computed cut
// list, for every filter, alone and with the three built together, with
// the bitmaps' bit counts as plain code and as one instruction.
TEST(BandingCuts, EveryKeyFormMatchesThePlainMerge) {
    // Feature 2's cells read as counts of 2^bits (0: as they are): past
    // 2^18 codes a table is built filter by filter, with too many slots for
    // bitmaps at 2^19; past 32-bit codes the keys stay whole. At 2^14 the
    // tables holding features 1 and 2 are built filter by filter while the
    // others are built fused, and every key still has its slot. Summed by
    // whole cell, the tables holding feature 2 are summed slice by slice at
    // 2^14 and 2^19 (a slice of one axis past the slice bound at 2^19),
    // and the largest are built per feature from 2^19 on.
    struct Form {
        const char* name;
        unsigned bits;
    };
    for (const bool plain_kernels : {false, true}) {
        use_plain_kernels_only(plain_kernels);
        for (const Form form :
             {Form{"slots", 0}, Form{"slots, mixed builds", 14}, Form{"packed keys", 19}, Form{"full keys", 30}}) {
            SCOPED_TRACE(std::string(form.name) + (plain_kernels ? ", plain kernels" : ""));
            WideCase w;
            if (form.bits > 0) {
                for (Inter& inter : w.inters)
                    for (std::size_t j = 0; j < inter.raw.size(); ++j)
                        if (inter.raw[j] == 2) inter.cells[j] = std::size_t{1} << form.bits;
                for (auto* set : {&w.sel, &w.pseudo})
                    for (auto& cell : set->cells[2]) cell = (cell + 1) << (form.bits - 4);
            }
            const CutInputs in = w.inputs();
            auto all = master_cuts(in, std::vector<std::size_t>{0});
            ASSERT_TRUE(all) << render(all);
            tbb::task_arena one(1);
            auto serial = one.execute([&] { return master_cuts(in, std::vector<std::size_t>{0}); });
            ASSERT_TRUE(serial) << render(serial);
            EXPECT_EQ(*serial, *all);
            for (std::size_t k = 0; k < 3; ++k) {
                const std::vector<std::uint32_t> plain = plain_cut_list(in, k, 0);
                EXPECT_EQ(plain.size(), 10u);
                auto alone = master_cut_list(in, k, 0);
                ASSERT_TRUE(alone) << render(alone);
                EXPECT_EQ(*alone, plain) << "filter " << k;
                EXPECT_EQ((*all)[k][0], plain) << "filter " << k;
            }
        }
    }
    use_plain_kernels_only(false);
}

// Pooled groups move from lists to arrays by slot as they grow; however the
// rows fall, every filter's list is the plainly computed one, also where
// rows of no weight leave groups that weigh nothing.
TEST(BandingCuts, PoolsOfEverySizeMatchThePlainMerge) {
    struct Rows {
        std::uint64_t seed;
        std::size_t n_sel;
        bool some_weightless;
    };
    for (const Rows rows : {Rows{7, 30, false}, Rows{8, 150, false}, Rows{9, 1200, false}, Rows{10, 5000, false},
                            Rows{11, 1200, true}}) {
        SCOPED_TRACE(std::to_string(rows.n_sel) + (rows.some_weightless ? ", some rows weightless" : ""));
        WideCase w(rows.seed, rows.n_sel);
        if (rows.some_weightless)
            for (std::size_t r = 0; r < w.sel.w.size(); r += 3) w.sel.w[r] = 0.0;
        const CutInputs in = w.inputs();
        auto all = master_cuts(in, std::vector<std::size_t>{0, 1, 2});
        ASSERT_TRUE(all) << render(all);
        for (std::size_t raw = 0; raw < 3; ++raw)
            for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ((*all)[k][raw], plain_cut_list(in, k, raw)) << raw << " " << k;
    }
}

// A feature's order need not follow its cells: cells may come in any order,
// some left out at position 0, and two cells may share a position (their
// rows then pool in row order). Every feature's lists, in every filter,
// stay the plainly computed ones, whichever feature's order is changed.
TEST(BandingCuts, ReorderedPositionsMatchThePlainMerge) {
    struct Order {
        const char* name;
        std::size_t raw;
        std::vector<std::uint32_t> position;
    };
    const std::vector<Order> orders{
        {"reversed, cell 11 left out", 0, {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
        {"shuffled, cell 3 left out", 0, {5, 2, 9, 0, 11, 1, 7, 10, 3, 8, 6, 4}},
        {"two cells share a position", 0, {0, 1, 2, 3, 4, 5, 5, 6, 7, 8, 9, 10}},
        {"the last feature reversed", 2, {4, 3, 2, 1, 0}},
    };
    for (const Order& o : orders) {
        SCOPED_TRACE(o.name);
        WideCase w(99, 900);
        w.order[o.raw] = o.position;
        const CutInputs in = w.inputs();
        auto all = master_cuts(in, std::vector<std::size_t>{0, 1, 2});
        ASSERT_TRUE(all) << render(all);
        for (std::size_t raw = 0; raw < 3; ++raw)
            for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ((*all)[k][raw], plain_cut_list(in, k, raw)) << raw << " " << k;
    }
}

}  // namespace banding_cuts_test

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include <tbb/task_arena.h>

#include "core/tables/bank_scorer.hpp"
#include "core/util/cpu.hpp"
#include "tables_fixture.hpp"

namespace tables_bank_scorer_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Every row's score by direct evaluation of every effect.
std::vector<double> direct_scores(const TableBank& bank, const BinnedMatrix& m) {
    auto maps = build_cell_maps_for(bank.merged_grids, CatEncoderStore{}, m.grids, m.provenance);
    EXPECT_TRUE(maps);
    std::vector<double> out(m.n_rows);
    std::vector<std::uint32_t> cells(bank.merged_grids.size());
    for (std::uint32_t i = 0; i < m.n_rows; ++i) {
        EXPECT_TRUE(fill_row_cells(m.data, *maps, i, cells));
        auto s = bank.score_cells(cells);
        EXPECT_TRUE(s);
        out[i] = *s;
    }
    return out;
}

// Every cell tuple of the effect's grid, its entry read as a row reads it
// (one offset per axis), against eval bit for bit.
void expect_every_cell_equals_eval(const FactoredEffect& f, const DenseFactored& g, std::size_t n_raw) {
    std::size_t total = 1;
    for (std::uint64_t n : g.cells) total *= n;
    std::vector<std::uint32_t> x(n_raw, 0);
    for (std::size_t flat = 0; flat < total; ++flat) {
        std::size_t rest = flat, at = 0;
        for (std::size_t k = g.raw.size(); k-- > 0;) {
            const auto c = static_cast<std::uint32_t>(rest % g.cells[k]);
            rest /= g.cells[k];
            x[g.raw[k]] = c;
            at += g.offsets[g.offset_begin[k] + c];
        }
        ASSERT_LT(at, g.values.size());
        ASSERT_EQ(std::bit_cast<std::uint64_t>(g.values[at]), std::bit_cast<std::uint64_t>(*f.eval(x))) << flat;
    }
}

bool bit_equal(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

std::vector<double> score_in_arena(int threads, const TableBank& bank, const BinnedMatrix& m) {
    std::vector<double> out(m.n_rows, -1.0);
    tbb::task_arena arena(threads);
    arena.execute([&] { EXPECT_TRUE(score_bank_binned(bank, CatEncoderStore{}, m, out)); });
    return out;
}

}  // namespace

TEST(BankScorer, MatchesDirectEvalAcrossThreads) {
    auto fx = make_tables_fixture();
    // Row counts around chunk sizes (one row, a partial chunk, many chunks),
    // with the widest vector reads, the 256-bit ones and none.
    for (int width : {512, 256, 0}) {
        const bool plain = width == 0;
        use_no_avx512_kernels(width == 256);
        use_plain_kernels_only(plain);
        for (std::uint32_t n : {1u, 255u, 257u, 1500u, 20011u}) {
            BinnedMatrix m = random_matrix(fx, n, n);
            auto expect = direct_scores(fx.bank, m);
            auto one = score_in_arena(1, fx.bank, m);
            auto eight = score_in_arena(8, fx.bank, m);
            EXPECT_TRUE(bit_equal(one, expect)) << n << " width " << width;
            EXPECT_TRUE(bit_equal(eight, expect)) << n << " width " << width;
        }
    }
    use_no_avx512_kernels(false);
    use_plain_kernels_only(false);
}

TEST(BankScorer, PackedFormsEqualDirectEval) {
    auto fx = make_tables_fixture();
    Draws d{11};
    // 64 boxes fit one mask word per cell, 65 need two.
    for (std::size_t n_boxes : {1u, 63u, 64u, 65u, 130u}) {
        FactoredEffect f = fx.factored({0, 2, 3, 4}, n_boxes, d);
        auto packed = PackedFactored::pack(f);
        ASSERT_TRUE(packed && *packed);
        EXPECT_EQ((*packed)->words, n_boxes <= 64 ? 1u : (n_boxes + 63) / 64);
        for (int t = 0; t < 200; ++t) {
            std::vector<std::uint32_t> x(5);
            for (std::size_t r = 0; r < 5; ++r) x[r] = d.below(fx.bank.merged_grids[r].n_bins);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(*(*packed)->eval(x)), std::bit_cast<std::uint64_t>(*f.eval(x)));
        }
        std::vector<std::uint32_t> x{0, 0, 0, 0, 99};
        EXPECT_EQ((*packed)->eval(x).error().render(), "internal bug: factored eval cell escaped low mask");
        std::vector<std::uint32_t> short_x{0, 0, 0};
        EXPECT_EQ((*packed)->eval(short_x).error().render(), "shape mismatch: x_cells missing raw 3 for factored eval");
    }
    // The chunk kernel (rows side by side, order-specific paths) gives the
    // same sums, added onto what each row already holds.
    for (std::vector<std::uint32_t> raws : {std::vector<std::uint32_t>{0, 2, 3}, {0, 1, 2, 4}, {0, 1, 2, 3, 4}}) {
        FactoredEffect f = fx.factored(raws, 70, d);
        auto packed = PackedFactored::pack(f);
        ASSERT_TRUE(packed && *packed);
        const std::size_t L = 11, S = 6;
        std::vector<std::uint32_t> cells(L * S);
        for (std::size_t i = 0; i < L; ++i)
            for (std::size_t r = 0; r < 5; ++r) cells[i * S + r] = d.below(fx.bank.merged_grids[r].n_bins);
        std::vector<double> out(L, 0.5);
        std::vector<std::uint8_t> scratch;
        ASSERT_TRUE((*packed)->add_rows(cells, S, out, scratch));
        for (std::size_t i = 0; i < L; ++i) {
            const double v = *f.eval(std::span<const std::uint32_t>(cells).subspan(i * S, S));
            EXPECT_EQ(std::bit_cast<std::uint64_t>(out[i]), std::bit_cast<std::uint64_t>(v + 0.5));
        }
        cells[7 * S + raws.back()] = 200;
        EXPECT_EQ((*packed)->add_rows(cells, S, out, scratch).error().render(),
                  "internal bug: factored eval cell escaped low mask");
    }
    // Irregular boxes and effects without boxes are evaluated directly.
    FactoredEffect f = fx.factored({0, 2, 3}, 3, d);
    f.boxes[1].low[0].push_back(false);
    EXPECT_FALSE(*PackedFactored::pack(f));
    f.boxes.clear();
    EXPECT_FALSE(*PackedFactored::pack(f));

    for (const EffectTable& t : fx.bank.tables) {
        auto p = PackedTable::pack(t);
        EXPECT_EQ(p.has_value(), t.values.is_dense());
        if (!p) continue;
        for (int i = 0; i < 100; ++i) {
            std::vector<std::uint32_t> x(5);
            for (std::size_t r = 0; r < 5; ++r) x[r] = d.below(fx.bank.merged_grids[r].n_bins);
            EXPECT_EQ(*p->eval(x), *t.eval(x));
        }
    }
    EffectTable broken = fx.bank.tables[0];
    std::get<DenseData>(broken.values.data).values.pop_back();
    EXPECT_FALSE(PackedTable::pack(broken));
}

TEST(BankScorer, DirectRecordsAndEmptyBank) {
    auto fx = make_tables_fixture();
    BinnedMatrix m = random_matrix(fx, 3000, 5);
    // A dense table whose data does not match its extents goes through eval
    // (and fails there when a row reaches past its data).
    TableBank bank = fx.bank;
    std::get<DenseData>(bank.tables[0].values.data).values.pop_back();
    std::vector<double> out(m.n_rows);
    EXPECT_EQ(score_bank_binned(bank, CatEncoderStore{}, m, out).error().render(),
              "internal bug: effect-table coordinate out of range");

    // A factored effect without boxes adds exactly 0.0.
    TableBank boxless = fx.bank;
    boxless.factored[0].boxes.clear();
    TableBank without = fx.bank;
    without.factored[0] = without.factored[1];
    without.factored.pop_back();
    std::vector<double> a(m.n_rows), b(m.n_rows);
    ASSERT_TRUE(score_bank_binned(boxless, CatEncoderStore{}, m, a));
    ASSERT_TRUE(score_bank_binned(without, CatEncoderStore{}, m, b));
    EXPECT_EQ(a, b);

    TableBank empty;
    empty.f0 = -1.5;
    empty.merged_grids = fx.bank.merged_grids;
    ASSERT_TRUE(score_bank_binned(empty, CatEncoderStore{}, m, out));
    for (double v : out) EXPECT_EQ(v, -1.5);

    std::vector<double> short_out(m.n_rows - 1);
    EXPECT_EQ(score_bank_binned(fx.bank, CatEncoderStore{}, m, short_out).error().render(),
              "shape mismatch: out len 2999 != n_rows 3000");
    auto maps = build_cell_maps_for(fx.bank.merged_grids, CatEncoderStore{}, m.grids, m.provenance);
    ASSERT_TRUE(maps);
    maps->pop_back();
    EXPECT_EQ(score_bank_binned_with_maps(fx.bank, *maps, m, out).error().render(),
              "shape mismatch: 4 cell map(s) for a bank of 5 raw feature(s)");
}

TEST(BankScorer, ChunkRows) {
    EXPECT_EQ(bank_chunk_rows(1000000, 8, 10 + 2 + 5 + 1), 910u);
    EXPECT_EQ(bank_chunk_rows(1000000, 8, 100000), 256u);
    EXPECT_EQ(bank_chunk_rows(1000, 8, 100000), 62u);
    EXPECT_EQ(bank_chunk_rows(0, 8, 100000), 1u);
    EXPECT_EQ(bank_chunk_rows(10, 0, 1), 16384u);
}

TEST(BankScorer, SeveralBanksOnListedRows) {
    auto fx = make_tables_fixture();
    BinnedMatrix m = random_matrix(fx, 4000, 9);
    TableBank second = make_tables_fixture(99).bank;
    second.f0 = 2.0;
    second.tables.pop_back();
    const std::vector<TableBank> banks{fx.bank, second};
    std::vector<std::uint32_t> rows;
    Draws d{4};
    for (int i = 0; i < 3001; ++i) rows.push_back(d.below(4000));
    rows.push_back(rows[0]);  // repeat
    auto s0 = direct_scores(banks[0], m);
    auto s1 = direct_scores(banks[1], m);
    for (int threads : {1, 8}) {
        std::vector<double> out(rows.size() * 2);
        tbb::task_arena arena(threads);
        arena.execute([&] { ASSERT_TRUE(score_banks_rows(banks, CatEncoderStore{}, m, rows, out)); });
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(out[2 * i]), std::bit_cast<std::uint64_t>(s0[rows[i]]));
            EXPECT_EQ(std::bit_cast<std::uint64_t>(out[2 * i + 1]), std::bit_cast<std::uint64_t>(s1[rows[i]]));
        }
    }

    std::vector<double> none;
    EXPECT_TRUE(score_banks_rows({}, CatEncoderStore{}, m, rows, none));
    std::vector<double> one(1);
    EXPECT_EQ(score_banks_rows({}, CatEncoderStore{}, m, rows, one).error().render(),
              "shape mismatch: score_banks_rows out len 1 != rows 3002 x banks 0");
    // No rows: the checks still run, then nothing is scored.
    EXPECT_TRUE(score_banks_rows(banks, CatEncoderStore{}, m, {}, none));
    BinnedMatrix broken = m;
    broken.data.pop_back();
    EXPECT_FALSE(score_banks_rows(banks, CatEncoderStore{}, broken, {}, none));

    std::vector<TableBank> differ = banks;
    differ[1].merged_grids[2].borders[1] = 15.5f;
    std::vector<double> out(rows.size() * 2);
    EXPECT_EQ(score_banks_rows(differ, CatEncoderStore{}, m, rows, out).error().render(),
              "shape mismatch: score_banks_rows bank 1 does not share the first bank's grid");
    std::vector<std::uint32_t> bad_rows{1, 4000};
    std::vector<double> out2(4);
    EXPECT_EQ(score_banks_rows(banks, CatEncoderStore{}, m, bad_rows, out2).error().render(),
              "invalid input: score_banks_rows row 4000 escapes 4000 rows");
}

TEST(BankScorer, SummedOutFactoredEffectsEqualEval) {
    auto fx = make_tables_fixture();
    Draws d{21};
    for (std::vector<std::uint32_t> raws : {std::vector<std::uint32_t>{0, 2, 3}, {0, 1, 2, 4}, {0, 1, 2, 3, 4}}) {
        FactoredEffect f = fx.factored(raws, 70, d);
        auto dense = DenseFactored::build(f);
        ASSERT_TRUE(dense && *dense);
        // Every cell of the grid, read through the per-axis offsets, against
        // eval, bit for bit.
        expect_every_cell_equals_eval(f, **dense, 5);
    }
    // Irregular boxes or no boxes: scored box by box.
    FactoredEffect f = fx.factored({0, 2, 3}, 3, d);
    f.boxes[1].low[0].push_back(false);
    EXPECT_FALSE(*DenseFactored::build(f));
    f.boxes.clear();
    EXPECT_FALSE(*DenseFactored::build(f));
}

// Boxes that split each axis at a few places: the cells between two splits
// share one entry, so a grid far beyond kMaxCells cells is summed out over
// its few classes, and its sign-of-zero and NaN corners come out as eval's.
TEST(BankScorer, SummedOutOverCellClasses) {
    auto fx = make_tables_fixture();
    Draws d{5};
    FactoredEffect f = fx.factored({0, 2, 3}, 40, d);
    const std::uint32_t cells[] = {90, 120, 100};  // 1,080,000 cells
    const std::uint32_t cuts[] = {3, 17, 60, 88};
    for (std::size_t b = 0; b < f.boxes.size(); ++b) {
        FactoredBox& box = f.boxes[b];
        for (std::size_t k = 0; k < 3; ++k) {
            const std::uint32_t cut = cuts[(b + k) % 4];
            box.low[k].assign(cells[k], false);
            for (std::uint32_t c = 0; c < cells[k]; ++c) box.low[k][c] = c <= cut;
        }
    }
    f.boxes[3].p[5] = -0.0;
    f.boxes[7].p[0] = std::numeric_limits<double>::quiet_NaN();
    auto dense = DenseFactored::build(f);
    ASSERT_TRUE(dense && *dense);
    const DenseFactored& g = **dense;
    EXPECT_EQ(std::vector<std::uint64_t>(g.cells.begin(), g.cells.end()), (std::vector<std::uint64_t>{90, 120, 100}));
    EXPECT_EQ(std::vector<std::uint64_t>(g.classes.begin(), g.classes.end()), (std::vector<std::uint64_t>{5, 5, 5}));
    EXPECT_EQ(g.values.size(), 125u);
    expect_every_cell_equals_eval(f, g, 5);
}

// One row through the plan: score_cells' value and error, whatever the row.
TEST(BankScorer, PlannedRowEqualsScoreCells) {
    auto fx = make_tables_fixture();
    auto plan = BankScorePlan::build(fx.bank);
    ASSERT_TRUE(plan);
    BinnedMatrix m = random_matrix(fx, 200, 17);
    auto maps = build_cell_maps_for(fx.bank.merged_grids, CatEncoderStore{}, m.grids, m.provenance);
    ASSERT_TRUE(maps);
    std::vector<std::uint32_t> cells(fx.bank.merged_grids.size());
    for (std::uint32_t i = 0; i < m.n_rows; ++i) {
        ASSERT_TRUE(fill_row_cells(m.data, *maps, i, cells));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*score_cells_planned(fx.bank, *plan, cells)),
                  std::bit_cast<std::uint64_t>(*fx.bank.score_cells(cells)));
    }
    std::vector<std::uint32_t> longer = cells;
    longer.push_back(9);
    EXPECT_EQ(*score_cells_planned(fx.bank, *plan, longer), *fx.bank.score_cells(cells));
    for (std::size_t r = 0; r <= cells.size(); ++r) {
        // Every raw feature's cell pushed out of range.
        std::vector<std::uint32_t> bad(cells.begin(), cells.begin() + r);
        if (r < cells.size()) {
            bad = cells;
            bad[r] = 1000;
        }
        auto want = fx.bank.score_cells(bad);
        auto got = score_cells_planned(fx.bank, *plan, bad);
        ASSERT_EQ(got.has_value(), want.has_value()) << r;
        if (!want) {
            EXPECT_EQ(got.error().render(), want.error().render()) << r;
        }
    }
    std::vector<std::uint32_t> none;
    auto prefix = score_cells_planned(fx.bank, *plan, std::span<const std::uint32_t>(cells).first(1));
    EXPECT_EQ(prefix.error().render(), fx.bank.score_cells(std::span<const std::uint32_t>(cells).first(1)).error().render());
    EXPECT_EQ(score_cells_planned(fx.bank, *plan, none).error().render(), fx.bank.score_cells(none).error().render());
}

TEST(BankScorer, PlanAndSeveralBanksGiveTheSameScores) {
    auto fx = make_tables_fixture();
    TableBank second = make_tables_fixture(99).bank;
    second.f0 = 2.0;
    second.tables.pop_back();
    auto plan0 = BankScorePlan::build(fx.bank);
    auto plan1 = BankScorePlan::build(second);
    ASSERT_TRUE(plan0 && plan1);
    for (std::uint32_t n : {1u, 255u, 257u, 5000u}) {
        BinnedMatrix m = random_matrix(fx, n, n + 3);
        auto maps = build_cell_maps_for(fx.bank.merged_grids, CatEncoderStore{}, m.grids, m.provenance);
        ASSERT_TRUE(maps);
        auto s0 = direct_scores(fx.bank, m);
        auto s1 = direct_scores(second, m);
        for (int threads : {1, 8}) {
            tbb::task_arena arena(threads);
            std::vector<double> planned(n), both(2 * n);
            const std::vector<BankToScore> banks{{&fx.bank, *maps, &*plan0}, {&second, *maps, nullptr}};
            arena.execute([&] {
                ASSERT_TRUE(score_bank_binned_with_maps(fx.bank, *maps, m, planned, &*plan0));
                ASSERT_TRUE(score_banks_binned(banks, m, both));
            });
            EXPECT_TRUE(bit_equal(planned, s0)) << n;
            for (std::size_t i = 0; i < n; ++i) {
                EXPECT_EQ(std::bit_cast<std::uint64_t>(both[2 * i]), std::bit_cast<std::uint64_t>(s0[i]));
                EXPECT_EQ(std::bit_cast<std::uint64_t>(both[2 * i + 1]), std::bit_cast<std::uint64_t>(s1[i]));
            }
        }
    }
    BinnedMatrix m = random_matrix(fx, 300, 5);
    auto maps = build_cell_maps_for(fx.bank.merged_grids, CatEncoderStore{}, m.grids, m.provenance);
    std::vector<double> out(300);
    EXPECT_EQ(score_bank_binned_with_maps(second, *maps, m, out, &*plan0).error().render(),
              "internal bug: bank score plan was built for another bank");
    std::vector<double> short_out(599);
    const std::vector<BankToScore> banks{{&fx.bank, *maps, nullptr}, {&second, *maps, nullptr}};
    EXPECT_EQ(score_banks_binned(banks, m, short_out).error().render(),
              "shape mismatch: score_banks_binned out len 599 != rows 300 x banks 2");
}

// A cell that a table's band map or extent refuses, or that a factored
// effect's grid does not hold, fails with eval's error whichever form reads it.
TEST(BankScorer, RefusedCellsGiveEvalErrors) {
    auto fx = make_tables_fixture();
    BinnedMatrix m = random_matrix(fx, 700, 13);
    auto maps = build_cell_maps_for(fx.bank.merged_grids, CatEncoderStore{}, m.grids, m.provenance);
    ASSERT_TRUE(maps);
    struct Case {
        const char* name;
        void (*corrupt)(TableBank&);
        const char* error;
    };
    const Case cases[] = {
        {"band map too short",
         [](TableBank& b) {
             for (EffectTable& t : b.tables)
                 if (t.axes[0].band_of) t.axes[0].band_of->resize(2);
         },
         "internal bug: effect-table merged cell outside its band map"},
        {"band beyond extent",
         [](TableBank& b) {
             for (EffectTable& t : b.tables)
                 if (t.axes[0].band_of) t.axes[0].band_of->back() = 40;
         },
         "internal bug: effect-table coordinate out of range"},
        {"factored grid too narrow",
         [](TableBank& b) {
             for (FactoredBox& box : b.factored[0].boxes)
                 for (auto& low : box.low) low.resize(1);
         },
         "internal bug: factored eval cell escaped low mask"},
    };
    for (bool narrow : {false, true}) {
        use_no_avx512_kernels(narrow);
        for (const Case& c : cases) {
            TableBank bank = fx.bank;
            c.corrupt(bank);
            auto plan = BankScorePlan::build(bank);
            ASSERT_TRUE(plan);
            std::vector<double> out(m.n_rows);
            EXPECT_EQ(score_bank_binned_with_maps(bank, *maps, m, out).error().render(), c.error) << c.name;
            EXPECT_EQ(score_bank_binned_with_maps(bank, *maps, m, out, &*plan).error().render(), c.error) << c.name;
        }
    }
    use_no_avx512_kernels(false);
}

namespace {

// A bank over six raw features of 8, 16, 24, 32, 60 and 120 merged cells
// whose tables and summed-out effects give the 256-bit reads every form:
// stepped (by 1 and by more), permuted from 1 to 4 blocks, pointwise from 1
// to 7 changes (rising, falling and back), gathered, and banded axes.
// `refusing`: one band lies past its table's extent, so that the reads check
// every cell and a row on that band is refused.
struct ReadFormsBank {
    TablesFixture fx;
    std::uint32_t refused_cell = 0;  // raw 5's cell on the refused band
};

ReadFormsBank make_read_forms_bank(bool refusing) {
    ReadFormsBank out;
    TablesFixture& fx = out.fx;
    const std::uint32_t cells[] = {8, 16, 24, 32, 60, 120};
    const std::vector<float> model = range_borders(0, 200);
    for (std::uint32_t r = 0; r < 6; ++r) {
        fx.grids.push_back(grid_of(model));
        fx.provenance.push_back({FeatureId{r}, AxisKind::numeric()});
        std::vector<float> merged;
        for (std::uint32_t i = 0; i + 2 < cells[r]; ++i) merged.push_back(model[i * 200 / (cells[r] - 2)]);
        fx.bank.merged_grids.push_back(grid_of(merged));
    }
    fx.bank.f0 = 0.375;
    fx.bank.w = RefMeasure::product_marginals(1.0f);
    Draws d{3};
    // Low flags per axis and box: a comb (every cell a change), thresholds at
    // the first m of a list of cuts, or an interval (low inside, so the
    // offsets rise and fall back).
    auto comb = [](std::uint32_t n, std::size_t b) {
        std::vector<bool> low(n);
        for (std::uint32_t c = 0; c < n; ++c) low[c] = ((c + b) >> (b % 2)) % 2 == 0;
        return low;
    };
    auto cut = [](std::uint32_t n, std::size_t m, std::size_t b) {
        std::vector<bool> low(n);
        const std::uint32_t at = static_cast<std::uint32_t>((b % m + 1) * n / (m + 1));
        for (std::uint32_t c = 0; c < n; ++c) low[c] = c < at;
        return low;
    };
    auto interval = [](std::uint32_t n, std::size_t b) {
        std::vector<bool> low(n);
        for (std::uint32_t c = 0; c < n; ++c) low[c] = c >= n / 4 + b % 3 && c < n / 2 + b % 5;
        return low;
    };
    using Low = std::function<std::vector<bool>(std::uint32_t, std::size_t)>;
    auto effect = [&](std::vector<std::uint32_t> raws, std::vector<Low> lows, std::size_t n_boxes) {
        FactoredEffect f = fx.factored(raws, n_boxes, d);
        for (std::size_t b = 0; b < n_boxes; ++b)
            for (std::size_t k = 0; k < raws.size(); ++k) f.boxes[b].low[k] = lows[k](cells[raws[k]], b);
        f.variance = f.compute_variance();
        fx.bank.factored.push_back(std::move(f));
    };
    const Low combed = comb;
    const Low inside = interval;
    // Permuted: 1, 2, 3 and 4 blocks.
    effect({0, 1, 2}, {combed, combed, combed}, 12);
    effect({3, 0}, {combed, combed}, 9);
    // Pointwise with 1 to 7 changes on 60 and 120 cells, and an interval.
    for (std::size_t m = 1; m <= 7; ++m) {
        const Low cuts = [&cut, m](std::uint32_t n, std::size_t b) { return cut(n, m, b); };
        effect({4, 5, 2}, {cuts, cuts, inside}, 3 * m);
    }
    effect({4, 5}, {inside, inside}, 7);
    // Gathered: combs over 60 and 120 cells, with a permuted axis.
    effect({5, 4, 3}, {combed, combed, combed}, 10);
    effect({1, 3, 4, 5}, {combed, inside, combed, inside}, 6);

    fx.bank.tables.push_back(fx.dense_table({0}, d));
    fx.bank.tables.push_back(fx.dense_table({4, 5}, d));
    fx.bank.tables.push_back(fx.dense_table({2, 3, 1}, d));
    // Banded: raw 5's 120 cells in 7 uneven bands (pointwise), raw 2's 24
    // cells in bands that come back (permuted), raw 4's in a comb (gathered).
    auto banded = [&](std::uint32_t raw, std::vector<std::uint32_t> band_of, std::uint32_t extent) {
        EffectTable t = fx.dense_table({raw}, d);
        t.axes[0].band_of = std::move(band_of);
        t.axes[0].cells = extent;
        std::vector<double> v;
        for (std::uint32_t b = 0; b < extent; ++b) v.push_back(d.value());
        t.values = *Tensor::from_vec(std::vector<std::uint64_t>{extent}, v);
        t.support = *Tensor::try_zeros(std::vector<std::uint64_t>{extent});
        fx.bank.tables.push_back(std::move(t));
    };
    std::vector<std::uint32_t> b5(120), b2(24), b4(60);
    for (std::uint32_t c = 0; c < 120; ++c) b5[c] = c < 10 ? 0 : c < 11 ? 1 : c < 40 ? 2 : c < 41 ? 3 : c < 80 ? 4 : c < 100 ? 5 : 6;
    for (std::uint32_t c = 0; c < 24; ++c) b2[c] = c < 12 ? c / 3 : (23 - c) / 3;
    for (std::uint32_t c = 0; c < 60; ++c) b4[c] = (c * 7) % 5;
    out.refused_cell = 45;
    if (refusing) b5[out.refused_cell] = 7;  // past the extent of 7 bands
    banded(5, b5, 7);
    banded(2, b2, 4);
    banded(4, b4, 5);
    fx.bank.tables.push_back(fx.dense_table({5, 1}, d));
    return out;
}

// Random rows binned on the model grids; raw 5's rows on `avoid` (when
// given) moved to bin 0.
BinnedMatrix read_forms_rows(const ReadFormsBank& b, std::uint32_t n, std::uint64_t seed,
                             std::optional<std::uint32_t> avoid) {
    BinnedMatrix m = random_matrix(b.fx, n, seed);
    if (avoid) {
        auto maps = build_cell_maps_for(b.fx.bank.merged_grids, CatEncoderStore{}, m.grids, m.provenance);
        EXPECT_TRUE(maps);
        const auto& map = std::get<SingleAxisCellMap>((*maps)[5]).bin_to_cell;
        for (auto& bin : m.data[5])
            if (map[bin] == *avoid) bin = 0;
    }
    return m;
}

// Every way the bank scorer reads a chunk: one bank with and without its
// plan, and with a second bank.
std::vector<double> read_forms_scores(const TableBank& bank, const BankScorePlan& plan, const BinnedMatrix& m,
                                      int threads, std::string& error) {
    auto maps = build_cell_maps_for(bank.merged_grids, CatEncoderStore{}, m.grids, m.provenance);
    EXPECT_TRUE(maps);
    std::vector<double> planned(m.n_rows), unplanned(m.n_rows), both(2 * m.n_rows);
    Status a, b, c;
    tbb::task_arena arena(threads);
    arena.execute([&] {
        a = score_bank_binned_with_maps(bank, *maps, m, planned, &plan);
        b = score_bank_binned_with_maps(bank, *maps, m, unplanned);
        const std::vector<BankToScore> banks{{&bank, *maps, &plan}, {&bank, *maps, nullptr}};
        c = score_banks_binned(banks, m, both);
    });
    EXPECT_EQ(a.has_value(), b.has_value());
    EXPECT_EQ(a.has_value(), c.has_value());
    if (!a) {
        error = a.error().render();
        EXPECT_EQ(b.error().render(), error);
        EXPECT_EQ(c.error().render(), error);
        return {};
    }
    error.clear();
    std::vector<double> out = planned;
    out.insert(out.end(), unplanned.begin(), unplanned.end());
    out.insert(out.end(), both.begin(), both.end());
    return out;
}

}  // namespace

// The 256-bit reads (each axis's offsets by its own pass: stepped, permuted,
// pointwise or gathered, checked or not) against the plain path, bit for
// bit: row counts around the 8-row steps and the passes, one and eight
// threads, plans built under either kernel width and scored under the other.
TEST(BankScorer, VectorReadFormsEqualThePlainPath) {
    for (bool refusing : {false, true}) {
        const ReadFormsBank b = make_read_forms_bank(refusing);
        const TableBank& bank = b.fx.bank;
        for (std::uint32_t n : {1u, 7u, 8u, 9u, 511u, 512u, 513u, 1031u, 9001u, 20011u}) {
            // Refusing, the rows avoid the refused band: the reads check every
            // cell and refuse none.
            const BinnedMatrix m =
                read_forms_rows(b, n, n + 1, refusing ? std::optional<std::uint32_t>(b.refused_cell) : std::nullopt);
            use_plain_kernels_only(true);
            auto plain_plan = BankScorePlan::build(bank);
            ASSERT_TRUE(plain_plan);
            std::string plain_error;
            const auto plain = read_forms_scores(bank, *plain_plan, m, 1, plain_error);
            use_plain_kernels_only(false);
            ASSERT_EQ(plain_error, "") << n;
            EXPECT_TRUE(bit_equal(plain, std::vector<double>(plain.size(), 0.0)) == false);
            const auto direct = direct_scores(bank, m);
            EXPECT_TRUE(bit_equal(std::vector<double>(plain.begin(), plain.begin() + n), direct)) << n;
            for (bool narrow_plan : {false, true})
                for (bool narrow : {false, true}) {
                    use_no_avx512_kernels(narrow_plan);
                    auto plan = BankScorePlan::build(bank);
                    ASSERT_TRUE(plan);
                    use_no_avx512_kernels(narrow);
                    for (int threads : {1, 8}) {
                        std::string error;
                        EXPECT_TRUE(bit_equal(read_forms_scores(bank, *plan, m, threads, error), plain))
                            << "refusing " << refusing << " rows " << n << " threads " << threads << " narrow "
                            << narrow_plan << narrow << " " << error;
                    }
                }
            use_no_avx512_kernels(false);
        }
        if (!refusing) continue;
        // Rows on the refused band: the plain path's error, from every read.
        for (std::uint32_t n : {9u, 700u, 9001u}) {
            const BinnedMatrix m = read_forms_rows(b, n, n + 2, std::nullopt);
            use_plain_kernels_only(true);
            auto plan = BankScorePlan::build(bank);
            std::string plain_error;
            read_forms_scores(bank, *plan, m, 1, plain_error);
            use_plain_kernels_only(false);
            ASSERT_EQ(plain_error, "internal bug: effect-table coordinate out of range");
            for (bool narrow : {false, true}) {
                use_no_avx512_kernels(narrow);
                auto vector_plan = BankScorePlan::build(bank);
                for (int threads : {1, 8}) {
                    std::string error;
                    read_forms_scores(bank, *vector_plan, m, threads, error);
                    EXPECT_EQ(error, plain_error) << n;
                }
            }
            use_no_avx512_kernels(false);
        }
    }
}

}  // namespace tables_bank_scorer_test

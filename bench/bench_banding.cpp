// Banding benchmark on the Belgian motor portfolio: the pruned table model
// of the prune benchmark is banded on its training rows at several noise
// scales. Prints the bands per rating factor, the held-out Poisson deviance
// before and after banding, and the banding time next to the fit time.
//   bench_banding [--threads N] [--trees T]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "core/banding/driver.hpp"
#include "core/explain/driver.hpp"
#include "core/engine/retention.hpp"
#include "tests/core/portfolio_prune.hpp"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Fits a tree model on the portfolio's training rows, bands its table forms and compares the score
// on the held-out rows with and without banding. main parses the options, run fits and prunes
// inside a task arena, and sweep is then called twice, first on the pruned tables and then on the
// whole explained bank of the same fit. Banding sees the rows in fit_idx and the deviance uses
// those in sel_idx. The names here are indexed by raw feature number, so their order must follow
// the portfolio's columns.
const char* const kFactors[] = {"ageph", "bm", "power", "agec", "long", "lat", "coverage", "sex", "fuel", "use", "fleet"};

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Held-out Poisson deviance per selection row of a table model.
Result<double> held_out_deviance(const BePortfolio& p, const PortfolioFit& pf, const TableModel& tm) {
    static const Poisson poisson;
    // Scores and offset are indexed by portfolio row, so the whole portfolio is scored first and
    // the held-out rows are picked afterwards. The offset is part of the score here, unlike in
    // training_rows.
    QM_TRY_ASSIGN(const std::vector<float> raw, tm.score_raw_with(pf.all, std::span<const float>(pf.offset)));
    const std::vector<float> y = take_rows(p.y, pf.sel_idx), w(pf.sel_idx.size(), 1.0f);
    // The weights are all 1, so exposure enters through the offset alone. The division below
    // treats the returned value as a sum over the rows.
    QM_TRY_ASSIGN(const float dev, poisson.deviance(y, take_rows(raw, pf.sel_idx), w));
    return dev / static_cast<double>(pf.sel_idx.size());
}

// Per raw feature, the largest band count of its axis over the tables.
std::map<std::uint32_t, std::uint32_t> bands_per_factor(const TableBank& b, bool interactions) {
    std::map<std::uint32_t, std::uint32_t> out;
    for (const EffectTable& t : b.tables) {
        if ((t.u.order() >= 2) != interactions) continue;
        // A factor missing from the map starts at 0, so the first table sets its count and later
        // ones can only raise it: axes of 12 and then 30 cells leave 30. Factored effects are not
        // looked at.
        for (const AxisId& a : t.axes) out[a.raw.value] = std::max(out[a.raw.value], a.cells);
    }
    return out;
}

struct Rows {
    std::vector<std::vector<std::uint32_t>> cells;
    std::vector<double> h, mass, target;
};

// Collects what banding needs for the training rows. Every vector is filled in the order of
// fit_idx, so position k means the same row in each column of cells and in h, mass and target.
Result<Rows> training_rows(const BePortfolio& p, const PortfolioFit& pf, const TableModel& tm) {
    Rows r;
    QM_TRY_ASSIGN(auto cols, tm.column_cells(pf.all));
    for (auto& c : cols) r.cells.push_back(take_rows(c, pf.fit_idx));
    QM_TRY_ASSIGN(const std::vector<float> raw, tm.score_raw_with(pf.all));
    for (std::size_t i : pf.fit_idx) {
        // The target is the score without the offset, while the curvature adds the offset back. A
        // score of -2 with an offset of log 0.5 gives exp(-2.693), about 0.068.
        r.target.push_back(raw[i]);
        // Poisson curvature at the score: the predicted count.
        r.h.push_back(std::exp(static_cast<double>(raw[i]) + static_cast<double>(pf.offset[i])));
        r.mass.push_back(p.expo[i]);
    }
    return r;
}

// The noise scales to band at: QUORVEL_BENCH_SIGMA when set, else a sweep.
std::vector<double> sigmas() {
    if (const char* s = std::getenv("QUORVEL_BENCH_SIGMA")) return {std::atof(s)};
    return {0.02, 0.05, 0.1, 0.2, 0.4};
}

// Bands the model at several noise scales and prints the figures.
int sweep(const BePortfolio& p, const PortfolioFit& pf, const TableModel& tm, const char* what, double fit_seconds) {
    auto rows = training_rows(p, pf, tm);
    auto before = held_out_deviance(p, pf, tm);
    // The comma drops printf's return value, so the function returns 1. The same form is used for
    // the other failures here.
    if (!rows || !before) return std::printf("set-up failed\n"), 1;
    std::printf("%s: %zu dense tables, %zu factored; held-out deviance per row %.6f\n", what, tm.bank.tables.size(),
                tm.bank.factored.size(), *before);
    for (double sigma : sigmas()) {
        const BandingRows br{rows->cells, rows->h, rows->mass, rows->target, sigma,
                 std::numeric_limits<double>::infinity()};
        const auto t0 = std::chrono::steady_clock::now();
        // Each pass bands the original bank, not the result of the pass before, so the noise
        // scales can be compared with each other and with the one deviance taken before the loop.
        auto banded = band_bank(tm.bank, br, BandingOptions{});
        const double secs = seconds_since(t0);
        if (!banded) return std::printf("banding failed: %s\n", banded.error().render().c_str()), 1;
        // The copy keeps everything of the model except its bank, so held_out_deviance scores both
        // versions in the same way and a difference comes from the banding.
        TableModel out = tm;
        out.bank = banded->first;
        auto after = held_out_deviance(p, pf, out);
        if (!after) return std::printf("scoring failed\n"), 1;
        // The change is relative to the unbanded model: 0.505 after 0.500 prints as +1.000%, and a
        // positive figure means a worse fit on the held-out rows. When the banding reports a skip,
        // its reason is printed in place of "banded".
        std::printf("sigma %.2f: banding %.2f s (%.0f%% of fit); held-out deviance %.6f (%+.3f%%); cells %s -> %s; "
            "%s\n  interaction bands per factor:",
            sigma, secs, 100.0 * secs / fit_seconds, *after, 100.0 * (*after / *before - 1.0),
            std::to_string(banded->second.cells_before[2] + banded->second.cells_before[3]).c_str(),
            std::to_string(banded->second.cells_after[2] + banded->second.cells_after[3]).c_str(),
            banded->second.skipped ? banded->second.skipped->c_str() : "banded");
        for (const auto& [raw, bands] : bands_per_factor(out.bank, true)) std::printf(" %s %u", kFactors[raw], bands);
        std::printf("\n");
    }
    return 0;
}

int run(int threads, std::uint32_t trees) {
    const auto p = load_be_portfolio(QUORVEL_SOURCE_ROOT, 0);
    // Without the data the run ends with status 0, so a machine that lacks the portfolio does not
    // report a failure.
    if (!p) {
        std::printf("portfolio data not present\n");
        return 0;
    }
    tbb::task_arena arena(threads);
    // Fit, pruning and both sweeps run inside the arena, so its thread limit holds for the TBB
    // work they start. The lambda's value becomes the exit status.
    return arena.execute([&] {
        auto pf = fit_portfolio(*p, trees);
        if (!pf) return std::printf("fit failed: %s\n", pf.error().render().c_str()), 1;
        auto pr = prune_fitted_portfolio(*p, *pf);
        if (!pr) return std::printf("prune failed: %s\n", pr.error().render().c_str()), 1;
        const TableModel& tm = pr->tables;
        std::printf("beMTPL97 %zu rows (%zu training, %zu held out), %d threads, %u trees: fit %.2f s; pruned to %zu "
                    "tables\n",
                    p->rows(), pf->fit_idx.size(), pf->sel_idx.size(), threads, trees, pf->fit_seconds,
                    tm.bank.tables.size() + tm.bank.factored.size());
        std::printf("merged cells of the mains:");
        for (const auto& [raw, cells] : bands_per_factor(tm.bank, false)) std::printf(" %s %u", kFactors[raw], cells);
        std::printf("\n");
        if (sweep(*p, *pf, tm, "pruned model", pf->fit_seconds) != 0) return 1;
        // The whole explained bank (mains, pairs, factored triples) on the training rows.
        const std::vector<std::uint64_t> fit_rows(pf->fit_idx.begin(), pf->fit_idx.end());
        // The bank is explained on the training rows alone, so the held-out rows used for the
        // deviance take no part in building it.
        auto design = subset_binned(pf->all, fit_rows);
        if (!design) return std::printf("subset failed\n"), 1;
        auto full = explain_bank_with_mass(pf->model, *design, RefMeasure::product_marginals(1.0f),
                                           TableBudget::engine_default(), false);
        if (!full) return std::printf("explain failed: %s\n", full.error().render().c_str()), 1;
        TableModel ftm = TableModel::from_model_and_bank(pf->model, *full);
        // Both sweeps divide by the time of the same fit, so their percentages can be compared
        // directly.
        return sweep(*p, *pf, ftm, "full explained bank", pf->fit_seconds);
    });
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 8;
    std::uint32_t trees = 300;
    // Arguments are read as pairs of flag and value, so i moves by two: with "--threads 4 --trees
    // 100" it takes the values 1 and 3. A last flag without a value is not read.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--threads")) threads = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--trees")) trees = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    }
    return run(threads, trees);
}

// Purification benchmark: a Poisson frequency model of 500 oblivious trees of
// depth 3 with interaction order 2, fitted on generated data (1,000,000 rows
// × 20 numeric features), turned into an additive bank of tables. Prints the
// time of each stage (raw accumulation, reference weights, centring and
// cascade, support mass) on all threads and on one thread, the bank's size,
// and the largest gap between a row's bank score and its tree score.
//
//   bench_purify [--rows N] [--trees N]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "core/engine/boost/loop.hpp"
#include "core/explain/accumulate.hpp"
#include "core/explain/supports.hpp"
#include "core/tables/weights.hpp"
#include "core/loss/objectives.hpp"
#include "core/purify/purify.hpp"
#include "core/tables/bank_scorer.hpp"
#include "core/util/rng.hpp"
#include "exposure_fit.hpp"
#include "exit_on_error.hpp"
#include "poisson_draw.hpp"

using namespace quorvel;
using bench::die;
using bench::take;

namespace {

// One generated data set, stored by column: cols[j][i] is feature j of row i, and y and exposure
// are indexed by the same i.
struct Data {
    std::vector<std::vector<float>> cols;
    std::vector<float> y, exposure;
};

Data generate(std::size_t n) {
    Data d;
    d.cols.assign(20, std::vector<float>(n));
    d.y.resize(n);
    d.exposure.resize(n);
    // The seed is fixed and all values come from this one stream, so each run sees the same data.
    // Adding, removing or reordering a draw changes everything generated after it.
    Pcg64 rng = qm_rng(20261214, 3, 0, 0);
    auto uniform = [&] { return uniform_unit(rng); };
    double x[20];
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < 20; ++j) {
            const double u = uniform();
            // Three kinds of feature take turns: whole numbers from 0 to 14, exponential values
            // with mean 1, and uniform values up to 100. A draw of 0.5 gives 7, 0.693 or 50.
            x[j] = j % 3 == 0 ? std::floor(u * 15.0) : j % 3 == 1 ? -std::log(1.0 - u) : u * 100.0;
            // Only the last four columns have gaps, about 5% of their rows. The && skips the
            // second draw for the other columns.
            const bool missing = j >= 16 && uniform() < 0.05;
            d.cols[j][i] = missing ? NAN : static_cast<float>(x[j]);
            // The matrix gets NaN, but the formula below gets 1.0, so eta stays finite. Column 17
            // is the only one of the four it reads, and 1.0 fails its "> 50" test, so a missing
            // value adds no effect.
            if (missing) x[j] = 1.0;
        }
        const double e = 0.05 + 0.95 * uniform();
        d.exposure[i] = static_cast<float>(e);
        // The signal has single-feature terms and two pair terms, columns 7 with 9 and 3 with 4,
        // which a model of interaction order 2 can represent. The eleven columns not named here
        // are pure noise.
        const double eta = -2.3 + 0.05 * (x[0] - 7.0) + 0.3 * std::log1p(x[1]) + 0.004 * x[2] +
                           0.4 * std::sin(0.1 * x[5]) + 0.5 * (x[7] > 1.0) * (x[9] > 5.0) +
                           0.01 * (x[3] - 7.0) * (x[4] - 1.0) + 0.2 * (x[17] > 50.0);
        // Exposure multiplies the mean: a row with half the exposure expects half the claims at
        // the same eta.
        d.y[i] = bench::poisson_draw(std::exp(eta) * e, uniform());
    }
    return d;
}

// Works as a lap timer: it returns the time since t and moves t to now, so consecutive calls
// measure consecutive stages without overlap.
double ms_since(std::chrono::steady_clock::time_point& t) {
    const auto now = std::chrono::steady_clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - t).count();
    t = now;
    return ms;
}

void purify_and_report(const Model& model, const BinnedMatrix& x, int threads, const char* label) {
    // Zero or a negative count means TBB's own choice of concurrency.
    tbb::task_arena arena(threads > 0 ? threads : tbb::task_arena::automatic);
    arena.execute([&] {
        auto t = std::chrono::steady_clock::now();
        const TableBudget budget = TableBudget::engine_default();
        const MergedGrids grids = take(MergedGrids::from_model(model));
        const auto supports = take(tree_supports(model));
        const AllocationPlan plan = take(table_allocation_plan(model, grids, budget, supports));
        Accumulation acc = take(accumulate_with_plan(model, grids, budget, supports, plan));
        // This lap covers merging the grids, finding the supports and planning the allocation as
        // well as the accumulation itself.
        const double t_acc = ms_since(t);
        const WeightCache w = take(build_weights(x, grids, RefMeasure::product_marginals(1.0f), std::nullopt));
        const double t_w = ms_since(t);
        // Consumes the raw bank, so acc.bank must not be read after this. The budget is the one
        // the plan was made with.
        TableBank bank = take(purify_with_budget(std::move(acc.bank), w, grids, &budget));
        const double t_centre = ms_since(t);
        const Status s = fill_support(bank.tables, grids, x, std::nullopt);
        if (!s) die(s.error());
        const double t_support = ms_since(t);

        std::uint64_t cells = 0;
        for (const EffectTable& tb : bank.tables) cells += tb.values.len();
        std::vector<float> tree(x.n_rows);
        std::vector<double> tab(x.n_rows);
        // Both scorings run after the last lap and are in none of the printed times. They must see
        // the same matrix for the row-by-row comparison to hold.
        if (!model.score_trees_prevalidated(x, std::nullopt, tree)) die(QmError::internal_bug("tree scoring"));
        if (!score_bank_binned(bank, CatEncoderStore{}, x, tab)) die(QmError::internal_bug("bank scoring"));
        double gap = 0.0;
        // Tree scores are 32-bit and bank scores 64-bit, so a tiny gap is expected from rounding
        // alone even when the tables reproduce the trees.
        for (std::size_t i = 0; i < tree.size(); ++i) gap = std::max(gap, std::abs(tab[i] - static_cast<double>(tree[i])));
        std::printf(
            "%-10s accumulate %8.1f ms  weights %8.1f ms  centring %8.1f ms  support %8.1f ms  "
            "(%zu tables, %llu cells, max |bank - trees| %.3g)\n",
            label, t_acc, t_w, t_centre, t_support, bank.tables.size(), static_cast<unsigned long long>(cells), gap);
    });
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t rows = 1000000;
    std::uint32_t trees = 500;
    bench::parse_rows_trees(argc, argv, rows, trees);
    const Data d = generate(rows);
    // Binning and fitting happen once, before both reports, so the two printed rows differ in
    // thread count and not in model or data.
    const BinnedMatrix x = take(bin_columns(d.cols, std::nullopt, BinConfig{}, 7));
    auto t = std::chrono::steady_clock::now();
    const Model model = take(bench::fit_poisson_depth3(x, d.y, d.exposure, trees, 2));
    std::printf("fit: %zu trees on %zu rows x 20 features in %.1f ms\n", model.trees.size(), rows, ms_since(t));
    purify_and_report(model, x, 0, "all");
    purify_and_report(model, x, 1, "1 thread");
    return 0;
}

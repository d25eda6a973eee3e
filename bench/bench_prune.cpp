// Prune benchmarks.
//   bench_prune synthetic   a 1,000-effect bank (50 mains, 950 pairs) over
//                           200,000 Poisson selection rows in 5 folds
//   bench_prune portfolio   the Belgian portfolio end to end (fit, explain,
//                           prune) at 1 and 8 threads
// Prints seconds and the process's peak resident memory.
#include <bit>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "core/loss/objectives.hpp"
#include "core/prune/path.hpp"
#include "core/engine/retention.hpp"
#include "core/tables/bank_scorer.hpp"
#include "poisson_draw.hpp"
#include "tests/core/portfolio_prune.hpp"
#include "tests/core/tables_fixture.hpp"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Scans the kernel's status text for the peak resident size. substr(6) drops the six characters of
// "VmHWM:" and keeps the padding and unit that follow, so callers print it right after "peak
// memory" without a space.
std::string peak_memory() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return line.substr(6);
    // Reached when the status file cannot be opened or has no such entry. The leading space stands
    // in for the padding a real value would carry.
    return " unknown";
}

// FNV-1a over the chosen path: every point's removed support, table count,
// mean and se bits, and every table score's gains bits. Two builds that walk
// the same path print the same value.
std::uint64_t path_fingerprint(const PruneReport& r) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    // Feeds a 64-bit value one byte at a time, lowest byte first, by shifting rather than reading
    // memory, so the hash does not depend on the machine's byte order.
    auto mix = [&](std::uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            h ^= (v >> (8 * i)) & 0xFF;
            h *= 0x100000001b3ull;
        }
    };
    for (const PrunePoint& p : r.path) {
        // The removed support is optional: a point without one adds nothing here and still
        // contributes its count, mean and se below.
        if (p.dropped)
            for (FeatureId id : *p.dropped) mix(id.value);
        mix(p.n_tables);
        // Hashes the exact bits instead of a rounded figure, so a difference in the last place of
        // a double changes the fingerprint.
        mix(std::bit_cast<std::uint64_t>(p.mean_deviance));
        mix(std::bit_cast<std::uint64_t>(p.se));
    }
    for (const PruneTableScore& s : r.table_scores) {
        mix(std::bit_cast<std::uint64_t>(s.mean_gain));
        mix(std::bit_cast<std::uint64_t>(s.se_gain));
        mix(s.selected);
    }
    return h;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int synthetic() {
    constexpr std::uint32_t kFeatures = 50, kRows = 200000, kFolds = 5;
    TablesFixture fx;
    for (std::uint32_t a = 0; a < kFeatures; ++a) {
        fx.grids.push_back(grid_of({-0.5f, 0.0f, 0.5f}));
        fx.provenance.push_back({FeatureId{a}, AxisKind::numeric()});
    }
    fx.bank.merged_grids = fx.grids;
    fx.bank.f0 = -2.0;
    Draws d{5};
    for (std::uint32_t a = 0; a < kFeatures; ++a) fx.bank.tables.push_back(fx.dense_table({a}, d));
    // Adds pairs in the order (0,1), (0,2) and so on until mains and pairs together reach the
    // limit. Both loops test the size, so filling up inside one row also ends the outer loop. With
    // 1,000 effects, the rows a = 0 to 25 give 949 pairs and (26,27) is the last.
    for (std::uint32_t a = 0; a < kFeatures && fx.bank.tables.size() < kLazyWalkEffects; ++a)
        for (std::uint32_t b = a + 1; b < kFeatures && fx.bank.tables.size() < kLazyWalkEffects; ++b)
            fx.bank.tables.push_back(fx.dense_table({a, b}, d));
    // Effects on a small scale; the truth holds the mains and every tenth pair.
    for (EffectTable& t : fx.bank.tables) {
        // Works on a copy of the values and builds a new tensor of the same shape from it. The
        // dereference relies on each table still being dense, as dense_table made it.
        std::vector<double> v = *t.values.dense_values();
        for (double& x : v) x /= 64.0;
        t.values = *Tensor::from_vec(t.values.shape_u64(), std::move(v));
    }
    std::vector<FeatureSet> truth;
    // Mains were pushed first, so indices 0 to 49 are the mains. With 1,000 effects the pairs at
    // 50, 60, ... 990 join them, 95 in all, which makes a truth of 145 tables.
    for (std::size_t i = 0; i < fx.bank.tables.size(); ++i)
        if (i < kFeatures || i % 10 == 0) truth.push_back(fx.bank.tables[i].u);
    const TableBank truth_bank = retain_tables(fx.bank, truth);
    std::vector<BinnedMatrix> mats;
    std::vector<std::vector<float>> ys, ws;
    for (std::uint32_t f = 0; f < kFolds; ++f) {
        mats.push_back(random_matrix(fx, kRows / kFolds, 100 + f));
        std::vector<double> s(kRows / kFolds);
        // Scores with the truth bank, not the full one, so the other pairs have no influence on
        // the targets and pruning has something to remove.
        if (!score_bank_binned(truth_bank, CatEncoderStore{}, mats.back(), s)) return 1;
        std::vector<float> y;
        // The score is a log mean, hence the exp. The second argument turns the top 53 bits of a
        // draw into a uniform number in [0, 1).
        for (double v : s) y.push_back(bench::poisson_draw(std::exp(v), static_cast<double>(d.next() >> 11) * 0x1.0p-53));
        ys.push_back(std::move(y));
        ws.push_back(std::vector<float>(kRows / kFolds, 1.0f));
    }
    std::vector<PruneFold> folds;
    // Each fold takes the address of its matrix, so this needs its own loop after mats is
    // complete: a later push_back could move the matrices and leave the pointers dangling.
    for (std::uint32_t f = 0; f < kFolds; ++f) folds.push_back({&mats[f], ys[f], ws[f], std::nullopt});
    const Poisson poisson;
    // The clock starts after the bank, matrices and targets are built, so only pruning is timed.
    // The peak memory printed later still includes that setup.
    const auto t0 = std::chrono::steady_clock::now();
    auto r = prune_bank(fx.bank, CatEncoderStore{}, folds, poisson, PruneConfig{});
    if (!r) {
        std::printf("prune failed: %s\n", r.error().render().c_str());
        return 1;
    }
    std::printf("prune_bank: %zu effects, %u selection rows, %u folds: %.2f s; kept %zu; path %zu points; peak memory%s\n",
                fx.bank.tables.size(), kRows, kFolds, seconds_since(t0), r->second.kept.size(), r->second.path.size(),
                peak_memory().c_str());
    std::printf("path fingerprint %016" PRIx64 "\n", path_fingerprint(r->second));
    return 0;
}

int portfolio() {
    const auto p = load_be_portfolio(QUORVEL_SOURCE_ROOT, 0);
    // Absent data is not a failure: the run says so and exits with 0.
    if (!p) {
        std::printf("portfolio data not present\n");
        return 0;
    }
    std::string first;
    for (int threads : {1, 8}) {
        tbb::task_arena arena(threads);
        const auto t0 = std::chrono::steady_clock::now();
        // Running the whole pipeline inside the arena caps the TBB parallelism of every stage, not
        // just of pruning, at the chosen thread count.
        auto r = arena.execute([&] { return prune_portfolio(*p, 300); });
        if (!r) {
            std::printf("portfolio prune failed: %s\n", r.error().render().c_str());
            return 1;
        }
        // The percentage is the tables' deviance relative to the trees': 0.3200 for trees and
        // 0.3216 for tables prints +0.500%, so a positive figure means the tables fit worse.
        std::printf("beMTPL97 %zu rows, %d threads: fit+explain+prune %.2f s; effects %zu -> %zu (%zu dense, %zu factored); "
                    "selection-row deviance per row trees %.6f tables %.6f (%+.3f%%); valid %s\n",
                    p->rows(), threads, seconds_since(t0), r->bank_effects, r->kept_effects, r->tables.bank.tables.size(),
                    r->tables.bank.factored.size(), r->tree_deviance, r->table_deviance,
                    100.0 * (r->table_deviance / r->tree_deviance - 1.0), r->tables.validate() ? "yes" : "no");
        std::uint64_t h = 0xcbf29ce484222325ull;
        // Reading through unsigned char keeps bytes above 127 from being sign-extended, which
        // would flip the upper bits of h as well.
        for (unsigned char c : r->report_json) h = (h ^ c) * 0x100000001b3ull;
        std::printf("report fingerprint %016" PRIx64 "\n", h);
        // The first pass stores the report and the later one compares with it, so 1 has to stay at
        // the front of the thread list.
        if (threads == 1)
            first = r->report_json;
        else
            std::printf("report identical at 1 and 8 threads: %s\n", first == r->report_json ? "yes" : "no");
    }
    // The peak covers both passes, since a high-water mark does not fall between them.
    std::printf("peak memory%s\n", peak_memory().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Any word other than "portfolio" runs the synthetic benchmark, as does no argument.
    const std::string mode = argc > 1 ? argv[1] : "synthetic";
    return mode == "portfolio" ? portfolio() : synthetic();
}

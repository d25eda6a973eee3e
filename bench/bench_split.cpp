// Times the split scoring of whole trees' levels on synthetic histograms:
// a 130k-row portfolio's shape (12 axes from 2 to 254 bins, one axis fewer
// per level, 1 to 32 leaves) and a wide one (64 leaves x 20 axes x 254 bins).
// Prints the median microseconds per tree (or per level) at 1 and 8 threads.
//   bench_split [--reps N] [--threads N] [--missing] [--level L]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <tbb/task_arena.h>

#include "core/engine/split.hpp"
#include "core/util/rng.hpp"

using namespace quorvel;

namespace {

// One level's input to the split search: the histogram with the axes it covers and, in the same
// order, each axis's bin count.
struct Level {
    Hist hist;
    std::vector<std::uint32_t> axes;
    std::vector<std::size_t> nb;
    std::size_t level = 0;
};

Level make_level(std::size_t level, std::size_t n_leaves, const std::vector<std::size_t>& nb, bool missing,
                 Pcg64& rng) {
    Level lv;
    lv.level = level;
    lv.nb = nb;
    // Every axis gets 255 slots whatever its own bin count, enough for slot 0 plus the largest
    // count used here, 254.
    lv.hist = *Hist::try_zeros(n_leaves, nb.size(), 255);
    for (std::size_t a = 0; a < nb.size(); ++a) {
        lv.axes.push_back(static_cast<std::uint32_t>(a));
        for (std::size_t l = 0; l < n_leaves; ++l) {
            // Slots 1 to nb[a] are always filled. Slot 0 holds the missing values and stays zero
            // unless they are asked for.
            for (std::size_t b = missing ? 0 : 1; b <= nb[a]; ++b) {
                const auto c = lv.hist.cell(l, a, b);
                const double u = uniform_unit(rng);
                const auto n = static_cast<std::uint32_t>(1 + rng.next_u64() % 200);
                // The gradient is between -0.45 and 0.55 per row, and the hessian below is a
                // constant 0.8 per row. With n = 100 and u = 0.65, g is 20 and h is 80.
                lv.hist.g[c] = (u - 0.45) * n;
                lv.hist.h[c] = 0.8 * n;
                lv.hist.wsum[c] = n;
                lv.hist.count[c] = n;
            }
        }
    }
    return lv;
}

// The levels of one depth-6 tree shaped like the 12-feature portfolio's.
std::vector<Level> portfolio_tree(bool missing, Pcg64& rng) {
    // Each row lists the bin counts of the axes still present at that depth, from 12 down to 7.
    // The axes that leave have 23, 78, 254, 2 and 175 bins in turn.
    const std::vector<std::vector<std::size_t>> bins = {
        {78, 23, 175, 49, 254, 254, 254, 3, 2, 2, 2, 2}, {78, 175, 49, 254, 254, 254, 3, 2, 2, 2, 2},
        {175, 49, 254, 254, 254, 3, 2, 2, 2, 2},          {175, 49, 254, 254, 3, 2, 2, 2, 2},
        {175, 49, 254, 254, 3, 2, 2, 2},                   {49, 254, 254, 3, 2, 2, 2}};
    std::vector<Level> levels;
    // All levels draw from the one generator in order, so changing the bins of an early level also
    // changes the histograms of the later ones.
    for (std::size_t d = 0; d < bins.size(); ++d) levels.push_back(make_level(d, std::size_t{1} << d, bins[d], missing, rng));
    return levels;
}

// The median, or with QUORVEL_BENCH_MIN set the fastest repetition (steadier
// on a shared machine).
double median_us(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // Needs at least one sample. With an even number it takes the upper of the two middle values:
    // of 200 samples, the 101st smallest.
    return std::getenv("QUORVEL_BENCH_MIN") ? v.front() : v[v.size() / 2];
}

// Times a full pass over the given levels as one sample, so a vector of six levels yields time per
// tree and a vector of one yields time per level.
double time_levels(const std::vector<Level>& levels, int threads, int reps) {
    tbb::task_arena arena(threads);
    SplitRules rules;
    rules.leaf.lambda = 1.0;
    rules.leaf.max_delta_step = 0.7;  // the log-link objectives' step cap
    rules.max_depth = 6;
    std::vector<double> us;
    arena.execute([&] {
        // Runs reps + 1 passes; pass 0 warms up caches and threads and is left out of the samples.
        for (int r = 0; r <= reps; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            for (const Level& lv : levels) {
                const LevelScoreInputs in{lv.hist, lv.axes, lv.nb, lv.level, std::nullopt, std::nullopt, std::nullopt,
                                          std::nullopt};
                auto best = best_level_split_scored(in, rules);
                // Two things can go wrong: the call may fail, or it may succeed without finding a
                // split. Either would make the timing meaningless, so the process ends.
                if (!best || !*best) {
                    std::fprintf(stderr, "no split\n");
                    std::exit(1);
                }
            }
            const auto t1 = std::chrono::steady_clock::now();
            if (r > 0) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
    });
    return median_us(us);
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 200;
    bool missing = false;
    std::vector<int> thread_counts = {1, 8};
    int only_level = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        // The i + 1 < argc test keeps a flag at the end of the line from reading past the
        // arguments; such a flag is ignored.
        if (a == "--reps" && i + 1 < argc) reps = std::atoi(argv[++i]);
        // Replaces the default pair of thread counts with the single one given.
        if (a == "--threads" && i + 1 < argc) thread_counts = {std::atoi(argv[++i])};
        if (a == "--missing") missing = true;
        if (a == "--level" && i + 1 < argc) only_level = std::atoi(argv[++i]);
    }
    Pcg64 rng = pcg64_seed_from_u64(7);
    const std::vector<Level> tree = portfolio_tree(missing, rng);
    // A level outside 0 to 5, including the default -1, falls through to the full report.
    if (only_level >= 0 && only_level < static_cast<int>(tree.size())) {
        for (int threads : thread_counts) {
            std::printf("threads %d  level %d  %8.2f us\n", threads, only_level,
                        time_levels(std::vector<Level>{tree[static_cast<std::size_t>(only_level)]}, threads, reps));
        }
        return 0;
    }
    std::vector<Level> wide;
    // The leaf count is given directly instead of following from the level number: this case is
    // about width, with 64 x 20 x 254 filled cells.
    wide.push_back(make_level(5, 64, std::vector<std::size_t>(20, 254), missing, rng));
    for (int threads : thread_counts) {
        // The wide level is costly, so it gets a quarter of the repetitions: 200 becomes 51. The +
        // 1 leaves at least one sample when reps is below 4.
        std::printf("threads %d  portfolio tree (6 levels) %8.1f us   wide level (64 x 20 x 254) %8.1f us\n", threads,
                    time_levels(tree, threads, reps), time_levels(wide, threads, reps / 4 + 1));
        // Each level is timed again by itself, so these figures need not add up to the tree's time
        // above.
        for (const Level& lv : tree) {
            std::printf("    level %zu (%3zu leaves) %7.1f us\n", lv.level, lv.hist.n_leaves,
                        time_levels(std::vector<Level>{lv}, threads, reps));
        }
    }
    return 0;
}

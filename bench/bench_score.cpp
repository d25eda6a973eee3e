// Tree-ensemble scoring throughput: 1 million rows through 1000 depth-6
// trees over 40 axes of 255 bins, on one thread and on all threads.
#include <chrono>
#include <cstdio>
#include <vector>

#include <tbb/task_arena.h>

#include "core/scoring/simd.hpp"
#include "core/scoring/tree_scorer.hpp"
#include "core/util/parallel.hpp"
#include "core/util/rng.hpp"

using namespace quorvel;

namespace {

constexpr std::size_t kRows = 1'000'000;
constexpr std::size_t kTrees = 1000;
constexpr std::size_t kDepth = 6;
constexpr std::size_t kAxes = 40;

// Returns the fastest repetition in seconds, because interference from other work can only
// lengthen a run. Each repetition writes into the same out, which the caller has sized to the row
// count.
double run(int threads, const std::vector<WeightedTree>& trees, const BinnedMatrix& m, std::vector<float>& out,
           int reps) {
    tbb::task_arena arena(threads);
    double best = 1e300;
    for (int rep = 0; rep < reps; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        Status s;
        // The status is assigned inside the arena and read outside; execute returns only once the
        // work is done, so s is set by then.
        arena.execute([&] { s = score_trees_prevalidated(0.1f, trees, std::nullopt, m, std::nullopt, out); });
        const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!s) {
            std::fprintf(stderr, "scoring failed: %s\n", s.error().render().c_str());
            return 0.0;
        }
        if (dt < best) best = dt;
    }
    return best;
}

}  // namespace

int main() {
    Pcg64 g = qm_rng(1, 2, 3, 4);
    BinnedMatrix m;
    m.n_rows = static_cast<std::uint32_t>(kRows);
    for (std::size_t a = 0; a < kAxes; ++a) {
        std::vector<std::uint8_t> col(kRows);
        // Gives bins 0 to 254, matching the 255 bins declared for each axis below.
        for (auto& b : col) b = static_cast<std::uint8_t>(g.next_u64() % 255);
        m.data.push_back(std::move(col));
        BorderGrid grid;
        // 253 borders go with 255 bins, two more than the borders, which is the most this
        // benchmark puts in a byte-sized bin column.
        for (int k = 0; k < 253; ++k) grid.borders.push_back(static_cast<float>(k));
        grid.n_bins = 255;
        m.grids.push_back(std::move(grid));
        m.provenance.push_back({FeatureId{static_cast<std::uint32_t>(a)}, AxisKind::numeric()});
    }
    std::vector<WeightedTree> trees;
    for (std::size_t t = 0; t < kTrees; ++t) {
        ObliviousTree tree;
        tree.depth = kDepth;
        // Each split picks an axis from 0 to 39 and a bin from 1 to 253, so it stays within the
        // grids built above. This matters because the trees go straight to the prevalidated
        // scorer.
        for (std::size_t l = 0; l < kDepth; ++l)
            tree.splits.push_back({static_cast<std::uint32_t>(g.next_u64() % kAxes),
                                   static_cast<std::uint8_t>(1 + g.next_u64() % 253), (g.next_u64() & 1) != 0});
        // A tree of depth 6 ends in 2^6 = 64 leaves.
        tree.leaves.resize(std::size_t{1} << kDepth);
        // The top 53 bits scaled by 2^-53 lie in [0, 1); subtracting 0.5 centres the leaf values
        // on zero.
        for (auto& v : tree.leaves) v = static_cast<float>(static_cast<double>(g.next_u64() >> 11) * 0x1p-53 - 0.5);
        trees.emplace_back(0.05f, std::move(tree));
    }
    std::vector<float> out(kRows);

    const int all = static_cast<int>(tbb::this_task_arena::max_concurrency());
    std::printf("scoring %zu rows x %zu trees of depth %zu (%zu axes)\n", kRows, kTrees, kDepth, kAxes);
    for (int threads : {1, all}) {
        // One thread takes much longer per pass, so it gets 2 repetitions and the full set of
        // threads gets 5.
        const double dt = run(threads, trees, m, out, threads == 1 ? 2 : 5);
        const double rows_per_s = static_cast<double>(kRows) / dt;
        const double per_core = rows_per_s / threads;
        // Multiplying by threads turns elapsed time into core time. With 10^9 tree-rows, 2 s on
        // one thread is 2 ns each, and 0.5 s on 8 threads is 4 ns.
        const double ns_tree_row_core = dt * threads * 1e9 / (static_cast<double>(kRows) * kTrees);
        std::printf("threads %2d: %.3f s, %.3g rows/s, %.3g rows/s per core, %.3f ns per tree-row per core\n",
                    threads, dt, rows_per_s, per_core, ns_tree_row_core);
    }
    double checksum = 0.0;
    // Summing the scores gives a figure to compare between builds: a change in speed should leave
    // it alone.
    for (float v : out) checksum += v;
    std::printf("checksum %.6f\n", checksum);
    return 0;
}

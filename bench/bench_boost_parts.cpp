// Per-round building blocks of the boosting loop on 2 million rows: MVS row
// sampling, axis sampling, the raw-score update (leaf map and tree walk),
// the full recomputation of raw scores from 100 trees and the holdout draw,
// on one thread and on all.
#include <tbb/task_arena.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <vector>

#include "core/engine/boost/holdout.hpp"
#include "core/engine/boost/sampling.hpp"
#include "core/engine/boost/tree_weights.hpp"
#include "core/engine/boost/update.hpp"
#include "core/util/parallel.hpp"
#include "core/util/rng.hpp"

using namespace quorvel;

namespace {

// Times single steps of a boosting round on synthetic bins, gradients and trees. main builds all
// inputs once from one seeded generator, then runs the same list of measurements in a one-thread
// arena and in a default arena. best_ms repeats each step and keeps the fastest run. The results
// of the steps are thrown away, as only their cost is of interest.
constexpr std::size_t kRows = 2'000'000;
constexpr std::size_t kAxes = 12;

template <class F>
double best_ms(int reps, F&& f) {
    // The start value is larger than a real timing, so the first run replaces it. Taking the
    // minimum drops runs slowed by other work on the machine.
    double best = 1e300;
    for (int i = 0; i < reps; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

// Advances the caller's state, so the order of the draws in main fixes the data: an added draw
// changes all that follow it.
double uniform(std::uint64_t& s) { return static_cast<double>(splitmix64_mix(s += 0x9E3779B97F4A7C15ULL) >> 11) * 0x1p-53; }

}  // namespace

int main() {
    std::uint64_t s = 77;
    BinnedMatrix m;
    m.n_rows = kRows;
    m.data.assign(kAxes, std::vector<std::uint8_t>(kRows));
    for (auto& col : m.data)
        for (auto& b : col) b = static_cast<std::uint8_t>(uniform(s) * 254.0);
    GradHess gh{std::vector<float>(kRows), std::vector<float>(kRows)};
    for (std::size_t i = 0; i < kRows; ++i) {
        gh.g[i] = static_cast<float>(uniform(s) - 0.5);
        // The hessians stay between 0.1 and 1.1, so none is zero or negative.
        gh.h[i] = static_cast<float>(0.1 + uniform(s));
    }
    std::vector<std::uint32_t> train(kRows);
    std::iota(train.begin(), train.end(), 0u);
    std::vector<WeightedTree> trees;
    for (int t = 0; t < 100; ++t) {
        ObliviousTree tree;
        tree.depth = 3;
        // The three axes of a tree are consecutive modulo 12 and so distinct. For t = 4 and k = 1
        // the split is on axis 13 % 12 = 1 at bin 1 + 159 % 250 = 160, with missing values not
        // sent left because 5 is odd.
        for (int k = 0; k < 3; ++k)
            tree.splits.push_back(Split{static_cast<std::uint32_t>((t * 3 + k) % kAxes),
                                        static_cast<std::uint8_t>(1 + (t * 37 + k * 11) % 250), (t + k) % 2 == 0});
        // Depth 3 needs 2^3 = 8 leaves, here with values within 0.05 of zero.
        for (int k = 0; k < 8; ++k) tree.leaves.push_back(static_cast<float>(uniform(s) - 0.5) * 0.1f);
        trees.push_back({1.0f, tree});
    }
    std::vector<std::uint8_t> leaf_map(kRows);
    // Leaf numbers 0 to 7 are drawn at random instead of being routed through a tree, so the two
    // update timings below compare cost and not scores.
    for (auto& l : leaf_map) l = static_cast<std::uint8_t>(uniform(s) * 8.0);
    std::vector<std::uint32_t> axes(kAxes);
    std::iota(axes.begin(), axes.end(), 0u);

    // The value 0 selects the default arena.
    for (int threads : {1, 0}) {
        tbb::task_arena arena = threads ? tbb::task_arena(threads) : tbb::task_arena();
        arena.execute([&] {
            std::printf("threads %zu, rows %zu\n", current_threads(), kRows);
            std::uint32_t round = 0;
            // The counter gives each repeat a new round number: 0 to 2 here and 3 to 5 for the
            // axes. It restarts for each thread setting, so both time the same rounds.
            const double mvs = best_ms(3, [&] { (void)sample_rows(MvsSetting{0.5f, 1}, gh, 1, round++, train); });
            const double ax = best_ms(3, [&] { (void)sample_axes(axes, 1, round++, 0.5f); });
            std::vector<float> raw(kRows, 0.0f);
            // The repeats, and the tree walk after them, keep adding to the same raw buffer; its
            // values are not read afterwards.
            const double upd_map = best_ms(3, [&] {
                (void)update_raw(raw, std::nullopt, m.data, trees[0].tree, std::span<const std::uint8_t>(leaf_map));
            });
            const double upd_walk =
                best_ms(3, [&] { (void)update_raw(raw, std::nullopt, m.data, trees[0].tree, std::nullopt); });
            const double full = best_ms(2, [&] {
                (void)raw64_from_tree_alphas_kept(std::nullopt, m, trees, 0.0f, std::nullopt);
            });
            const double hold = best_ms(2, [&] { (void)holdout_mask(kRows, 0.2f, 5, std::nullopt); });
            std::printf("  MVS sample_rows (rate 0.5)        %9.2f ms\n", mvs);
            std::printf("  sample_axes (12 axes)            %9.4f ms\n", ax);
            std::printf("  update_raw, leaf map             %9.2f ms\n", upd_map);
            std::printf("  update_raw, tree walk            %9.2f ms\n", upd_walk);
            std::printf("  raw64 from 100 depth-3 trees     %9.2f ms\n", full);
            std::printf("  holdout_mask (fraction 0.2)      %9.2f ms\n", hold);
        });
    }
    return 0;
}

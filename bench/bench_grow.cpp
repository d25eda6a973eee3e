// Grows one depth-6 oblivious tree on 1,000,000 rows x 28 byte-binned axes
// and prints the time per tree at one thread and at all threads, and the
// rate at which bin bytes are consumed (nominal: rows x axes once per level).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <tbb/task_arena.h>

#include "core/engine/grow.hpp"
#include "core/util/profiler.hpp"
#include "core/util/rng.hpp"

using namespace quorvel;

namespace {

// Synthetic data is built once in make_data and then only read by every run. main either runs the
// one case named on the command line or goes through full and quantized growth, each on one thread
// and then on the default concurrency. Each run grows the same tree repeatedly inside its own task
// arena, drops the first timing and reduces the rest to one printed line.
constexpr std::uint32_t kRows = 1000000;
constexpr std::size_t kAxes = 28;
constexpr int kDepth = 6;

struct Data {
    BinnedMatrix m;
    std::vector<float> g, h, w;
    std::vector<std::uint32_t> rows, axes;
};

// Bins are drawn directly as 0 to 254, so the borders only complete the grid and are never used to
// bin a value. One generator feeds the columns first and then the row noise, so reordering the
// draws changes the data set.
Data make_data() {
    Data d;
    Pcg64 rng = pcg64_seed_from_u64(2024);
    d.m.n_rows = kRows;
    for (std::size_t a = 0; a < kAxes; ++a) {
        BorderGrid grid;
        grid.n_bins = 255;
        // 253 borders go with 255 bins: the bin count is the border count plus two.
        for (int b = 0; b < 253; ++b) grid.borders.push_back(static_cast<float>(b));
        std::vector<std::uint8_t> col(kRows);
        for (auto& c : col) c = static_cast<std::uint8_t>(rng.next_u64() % 255);
        d.m.data.push_back(std::move(col));
        d.m.grids.push_back(std::move(grid));
        d.m.provenance.push_back({FeatureId{static_cast<std::uint32_t>(a)}, AxisKind::numeric()});
    }
    d.g.resize(kRows);
    d.h.resize(kRows);
    d.w.assign(kRows, 1.0f);
    for (std::uint32_t r = 0; r < kRows; ++r) {
        double s = 0.0;
        // Only the first eight axes carry signal, with weights 8 down to 1; the other 20 are
        // noise. A row below bin 90 on all eight gets s = 36, hence a gradient near -36.
        for (std::size_t a = 0; a < 8; ++a) s += (8.0 - static_cast<double>(a)) * (d.m.data[a][r] < 90 ? 1.0 : -1.0);
        const double u = uniform_unit(rng);
        d.g[r] = static_cast<float>(-s + (u - 0.5));
        d.h[r] = static_cast<float>(0.5 + u);
    }
    d.rows.resize(kRows);
    for (std::uint32_t r = 0; r < kRows; ++r) d.rows[r] = r;
    for (std::uint32_t a = 0; a < kAxes; ++a) d.axes.push_back(a);
    return d;
}

GrowParams params(bool quantized) {
    GrowParams p;
    p.lambda = 1.0;
    p.leaf_scale = 0.05;
    p.unweighted = true;
    p.max_order = kDepth;
    p.max_depth = kDepth;
    p.quantized = quantized;
    return p;
}

// Best and mean milliseconds per tree over `reps` trees (after one warm-up).
void run(const Data& d, int threads, bool quantized, int reps) {
    tbb::task_arena arena(threads);
    const GrowParams p = params(quantized);
    std::vector<double> ms;
    int depth = 0;
    arena.execute([&] {
        // The bound is inclusive: reps = 5 grows six trees, and tree 0 is the warm-up.
        for (int i = 0; i <= reps; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            auto res = grow_oblivious_tree_with_leaf_map(d.m, GradHessView(d.g, d.h), d.rows, d.axes, p, {}, d.w);
            const auto t1 = std::chrono::steady_clock::now();
            // The outer test catches an error, the inner one a call that succeeded without
            // producing a tree. The return leaves only the lambda, so timings already taken are
            // still summarised below.
            if (!res || !*res) {
                std::printf("growth failed: %s\n", res ? "no tree" : res.error().render().c_str());
                return;
            }
            depth = (*res)->tree.depth;
            if (i > 0) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            // Clears the warm-up's profile so that the totals cover the same trees as the timings.
            if (i == 0) prof::reset();
        }
        prof::report();  // with QUORVEL_PROFILE set: histogram and split-search totals
        prof::reset();
    });
    // Without a timing, min_element would return end() and the mean would divide by zero.
    if (ms.empty()) return;
    const double best = *std::min_element(ms.begin(), ms.end());
    double mean = 0.0;
    for (double x : ms) mean += x;
    mean /= static_cast<double>(ms.size());
    // Uses the depth actually reached. At depth 6 this is 168 MB, so a best time of 100 ms prints
    // 1.68 GB/s.
    const double nominal_bytes = static_cast<double>(kRows) * kAxes * depth;
    std::printf("%-9s threads=%d depth=%d  best %8.1f ms/tree  mean %8.1f ms/tree  nominal bins %6.2f GB/s\n",
                quantized ? "quantized" : "full", threads, depth, best, mean, nominal_bytes / (best * 1e-3) / 1e9);
}

}  // namespace

// Optional arguments: a thread count and "full" or "quantized" to run one case.
int main(int argc, char** argv) {
    const Data d = make_data();
    const int all = tbb::this_task_arena::max_concurrency();
    // A single argument is ignored and the whole set runs. With two, any second word other than
    // "quantized" selects full.
    if (argc >= 3) {
        run(d, std::atoi(argv[1]), std::string_view(argv[2]) == "quantized", 5);
        return 0;
    }
    std::printf("grow one depth-%d tree: %u rows x %zu axes (255 bins), nominal bins per tree %.0f MB\n", kDepth,
                kRows, kAxes, static_cast<double>(kRows) * kAxes * kDepth / 1e6);
    for (bool q : {false, true}) {
        run(d, 1, q, 3);
        run(d, all, q, 5);
    }
    return 0;
}

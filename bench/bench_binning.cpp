// Training binning of a wide float32 design: grids plus byte columns for
// 10 million rows by 8 columns at max_bin 254, on one thread and on all.
#include <tbb/task_arena.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "core/data/bin.hpp"
#include "core/util/parallel.hpp"
#include "core/util/rng.hpp"

using namespace quorvel;

namespace {

// Times bin_columns on synthetic columns, first with one thread and then with the default
// concurrency. main builds the columns once, outside the timing, so both runs bin the same input.
// run returns the seconds and hands back a checksum by reference, which lets the two printed lines
// be compared for equal results.
constexpr std::size_t kRows = 10'000'000;
constexpr std::size_t kCols = 8;

// Column shapes a pricing design carries: continuous, skewed, integer-valued
// with few levels, heavily tied, with missing values.
std::vector<std::vector<float>> make_columns() {
    std::vector<std::vector<float>> cols(kCols, std::vector<float>(kRows));
    parallel_each(kCols, [&](std::size_t c) {
        // Each column has its own seed and state, so the data do not depend on how the parallel
        // loop is scheduled.
        std::uint64_t s = 0x1234 + c;
        for (std::size_t i = 0; i < kRows; ++i) {
            const std::uint64_t r = splitmix64_mix(s += 0x9E3779B97F4A7C15ULL);
            // The top 53 bits scaled by 2^-53 give a value from 0 up to but not including 1, which
            // keeps the log1p(-u) below finite.
            const double u = static_cast<double>(r >> 11) * 0x1.0p-53;
            float v = 0.0f;
            switch (c) {
                case 0: v = static_cast<float>(u * 1000.0); break;                        // uniform
                case 1: v = static_cast<float>(-std::log1p(-u) * 3.0); break;             // exponential
                case 2: v = static_cast<float>(18 + (r % 80)); break;                      // ages
                case 3: v = static_cast<float>(r % 5); break;                              // few levels
                case 4: v = r % 10 < 7 ? 0.0f : static_cast<float>(u * 5e4); break;       // 70% zeros
                case 5: v = r % 20 == 0 ? NAN : static_cast<float>(std::sqrt(u) * 1e6); break;  // 5% missing
                case 6: v = static_cast<float>(std::tan((u - 0.5) * 3.1)); break;          // wide tails
                // Truncating before the scaling leaves whole hundredths below 2000: u = 0.5 gives
                // 100000 and then 1000.00. With 200,000 possible values, a value is shared by
                // about 50 rows.
                default: v = static_cast<float>(static_cast<std::int64_t>(u * 2e5)) * 0.01f; break;
            }
            cols[c][i] = v;
        }
    });
    return cols;
}

double run(const std::vector<std::vector<float>>& cols, int threads, std::size_t& checksum) {
    BinConfig cfg;
    cfg.max_bin = 254;
    tbb::task_arena arena(threads);
    double seconds = 0.0;
    arena.execute([&] {
        const auto t0 = std::chrono::steady_clock::now();
        // Only this call lies between the two clock readings; the error text and the checksum come
        // after.
        auto m = bin_columns(cols, std::nullopt, cfg, 42);
        const auto t1 = std::chrono::steady_clock::now();
        seconds = std::chrono::duration<double>(t1 - t0).count();
        if (!m) {
            std::fprintf(stderr, "binning failed: %s\n", m.error().render().c_str());
            // This leaves the lambda, not run, so the checksum keeps the caller's 0.
            return;
        }
        checksum = 0;
        // Takes the bin count and one middle row of each column, a cheap sample rather than a full
        // comparison.
        for (std::size_t a = 0; a < m->n_axes(); ++a) checksum += m->grids[a].n_bins + m->data[a][kRows / 2];
    });
    return seconds;
}

}  // namespace

int main() {
    const auto cols = make_columns();
    const int all = tbb::this_task_arena::max_concurrency();
    std::printf("bin_columns: %zu rows x %zu float32 columns, max_bin 254, unweighted\n", kRows, kCols);
    for (int threads : {1, all}) {
        std::size_t checksum = 0;
        const double s = run(cols, threads, checksum);
        std::printf("  threads %2d: %.3f s, %.2f M rows/s (%.1f M cells/s) [check %zu]\n", threads, s,
                    static_cast<double>(kRows) / s / 1e6, static_cast<double>(kRows * kCols) / s / 1e6, checksum);
    }
    return 0;
}

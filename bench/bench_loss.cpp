// Throughput of the objective row kernels over 10 million rows: gradients
// and hessians, deviance, and the fused pass, for Poisson and Tweedie, on one
// thread and on every thread. Prints rows per second and the implied memory
// traffic, next to a plain streaming pass with the same traffic as grad_hess
// (three floats read, two written per row, same chunking) as the memory
// reference; asserts nothing.
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <vector>

#include <tbb/info.h>
#include <tbb/task_arena.h>

#include "core/loss/objectives.hpp"
#include "core/util/parallel.hpp"
#include "core/util/rng.hpp"

using namespace quorvel;

namespace {

constexpr std::size_t kRows = 10'000'000;
constexpr int kReps = 3;

template <class F>
double best_seconds(F&& f) {
    double best = 1e300;
    for (int r = 0; r < kReps; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s < best) best = s;
    }
    return best;
}

void report(const char* loss, const char* op, int threads, double seconds, double bytes_per_row, float sink) {
    const double rows_per_s = static_cast<double>(kRows) / seconds;
    std::printf("%-8s %-24s threads=%-2d %8.2f ms  %8.1f Mrows/s  %6.2f GB/s  (dev %.6g)\n", loss, op, threads,
                seconds * 1e3, rows_per_s / 1e6, rows_per_s * bytes_per_row / 1e9, static_cast<double>(sink));
}

}  // namespace

int main() {
    std::vector<float> y(kRows), raw(kRows), w(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
        const std::uint64_t z = splitmix64_mix(i + 1);
        y[i] = static_cast<float>(z % 4);
        raw[i] = static_cast<float>(static_cast<double>((z >> 8) % 4096) / 1024.0 - 2.0);
        w[i] = 0.5f + static_cast<float>((z >> 32) % 8) * 0.25f;
    }
    const Poisson poisson;
    const Tweedie tweedie = *Tweedie::try_new(1.5f);
    const std::pair<const char*, const Loss*> losses[] = {{"poisson", &poisson}, {"tweedie", &tweedie}};
    const int all = tbb::info::default_concurrency();
    std::printf("rows=%zu, best of %d runs, all threads = %d\n", kRows, kReps, all);

    GradHess gh;
    gh.g.assign(kRows, 0.0f);
    gh.h.assign(kRows, 0.0f);
    for (int threads : {1, all}) {
        tbb::task_arena arena(threads);
        arena.execute([&] {
            {
                double s = best_seconds([&] {
                    parallel_each(chunk_count(kRows, kRowChunk), [&](std::size_t k) {
                        const std::size_t b = k * kRowChunk, e = std::min(kRows, b + kRowChunk);
                        for (std::size_t i = b; i < e; ++i) {
                            gh.g[i] = y[i] * w[i];
                            gh.h[i] = raw[i] * w[i];
                        }
                    }, false, 15);
                });
                report("memory", "stream 3 in / 2 out", threads, s, 20.0, gh.g[kRows / 2]);
            }
            for (auto [name, loss] : losses) {
                float sink = 0.0f;
                (void)loss->grad_hess(y, raw, w, gh);  // size the buffers once
                double s = best_seconds([&] { (void)loss->grad_hess(y, raw, w, gh); });
                report(name, "grad_hess", threads, s, 20.0, sink);
                s = best_seconds([&] { sink = loss->deviance(y, raw, w).value_or(-1.0f); });
                report(name, "deviance", threads, s, 12.0, sink);
                s = best_seconds([&] { sink = loss->grad_hess_and_deviance(y, raw, w, gh).value_or(-1.0f); });
                report(name, "grad_hess_and_deviance", threads, s, 20.0, sink);
            }
        });
    }
    return 0;
}

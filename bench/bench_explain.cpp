// Explain benchmark: a Poisson frequency model of 1000 oblivious trees of
// depth 3 (interaction order 3, so most trees become factored boxes) fitted
// on generated data (1,000,000 rows x 30 numeric features), explained into
// a checked table bank with every invariant check off and on. Prints the fit
// time, each explain's time, its peak resident memory (the process peak is
// reset before each explain) and the bank's size.
//
//   bench_explain [--rows N] [--trees N]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/engine/boost/loop.hpp"
#include "core/explain/driver.hpp"
#include "core/loss/objectives.hpp"
#include "core/util/rng.hpp"
#include "exposure_fit.hpp"
#include "exit_on_error.hpp"
#include "poisson_draw.hpp"

using namespace quorvel;
using bench::take;
using bench::seconds_since;

namespace {

constexpr std::size_t kFeatures = 30;

struct Data {
    std::vector<std::vector<float>> cols;
    std::vector<float> y, exposure;
};

Data generate(std::size_t n) {
    Data d;
    d.cols.assign(kFeatures, std::vector<float>(n));
    d.y.resize(n);
    d.exposure.resize(n);
    Pcg64 rng = qm_rng(20261215, 3, 0, 0);
    auto uniform = [&] { return static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53; };
    double x[kFeatures];
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < kFeatures; ++j) {
            const double u = uniform();
            x[j] = j % 3 == 0 ? std::floor(u * 15.0) : j % 3 == 1 ? -std::log(1.0 - u) : u * 100.0;
            const bool missing = j >= 24 && uniform() < 0.05;
            d.cols[j][i] = missing ? NAN : static_cast<float>(x[j]);
            if (missing) x[j] = 1.0;
        }
        const double e = 0.05 + 0.95 * uniform();
        d.exposure[i] = static_cast<float>(e);
        const double eta = -2.3 + 0.05 * (x[0] - 7.0) + 0.3 * std::log1p(x[1]) + 0.004 * x[2] +
                           0.4 * std::sin(0.1 * x[5]) + 0.5 * (x[7] > 1.0) * (x[9] > 5.0) * (x[11] > 40.0) +
                           0.01 * (x[3] - 7.0) * (x[4] - 1.0) + 0.2 * (x[17] > 50.0) * (x[20] > 30.0) +
                           0.1 * (x[25] > 1.0) * (x[26] > 50.0) * (x[27] > 7.0);
        d.y[i] = bench::poisson_draw(std::exp(eta) * e, uniform());
    }
    return d;
}

// The process's resident and peak resident memory in MB (VmRSS, VmHWM).
std::pair<double, double> memory_mb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    double rss = 0, hwm = 0;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) rss = std::strtod(line.c_str() + 6, nullptr) / 1024.0;
        if (line.rfind("VmHWM:", 0) == 0) hwm = std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return {rss, hwm};
}

// Resets the peak to the current resident size (Linux), so the next peak
// read belongs to the work in between.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void explain_and_report(const Model& model, const BinnedMatrix& x, bool verify, double fit_s) {
    reset_peak();
    const double before = memory_mb().first;
    const auto t = std::chrono::steady_clock::now();
    const TableBank bank = take(explain_bank_with_mass(model, x, RefMeasure::product_marginals(1.0f),
                                                       TableBudget::engine_default(), verify));
    const double s = seconds_since(t);
    const double peak = memory_mb().second;
    std::size_t boxes = 0;
    for (const FactoredEffect& f : bank.factored) boxes += f.boxes.size();
    std::printf("explain verify=%-3s %8.2f s (%.2f x fit)  peak %7.0f MB (%+.0f MB over %0.f MB before)  "
                "%zu tables, %zu factored effects, %zu boxes\n",
                verify ? "on" : "off", s, s / fit_s, peak, peak - before, before, bank.tables.size(),
                bank.factored.size(), boxes);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t rows = 1000000;
    std::uint32_t trees = 1000;
    bench::parse_rows_trees(argc, argv, rows, trees);
    const Data d = generate(rows);
    const BinnedMatrix x = take(bin_columns(d.cols, std::nullopt, BinConfig{}, 7));
    const auto t = std::chrono::steady_clock::now();
    const Model model = take(bench::fit_poisson_depth3(x, d.y, d.exposure, trees, 3));
    const double fit_s = seconds_since(t);
    std::printf("fit: %zu trees on %zu rows x %zu features in %.2f s\n", model.trees.size(), rows, kFeatures, fit_s);
    explain_and_report(model, x, false, fit_s);
    explain_and_report(model, x, true, fit_s);
    return 0;
}

// Categorical channel encoding throughput: one target channel of a column
// with 10,000 levels, fitted under each leakage scheme. Prints rows per
// second; asserts nothing.
//
// Usage: bench_cat [rows] [levels] [skewed]   (defaults 10000000 and 10000)
// Levels are equally likely by default; "skewed" draws level l with density
// falling as 1/sqrt(l), so level sizes span two orders of magnitude.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/cat/fit.hpp"
#include "core/format.hpp"
#include "core/util/rng.hpp"

using namespace quorvel;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000000;
    const std::size_t levels = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000;
    const bool skewed = argc > 3 && std::string(argv[3]) == "skewed";

    // Level rates spread around 0.1, binary targets.
    Pcg64 g = qm_rng(2024, 0, 0, 0);
    std::vector<std::string> names(levels);
    std::vector<double> rate(levels);
    for (std::size_t l = 0; l < levels; ++l) {
        names[l] = format("L{}", l);
        rate[l] = 0.05 + 0.1 * uniform_unit(g);
    }
    std::vector<std::string> labels;
    std::vector<float> y;
    labels.reserve(n);
    y.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double u = static_cast<double>(g.next_u64() >> 11) * 0x1.0p-53;
        const std::size_t l = static_cast<std::size_t>(static_cast<double>(levels) * (skewed ? u * u : u)) % levels;
        labels.push_back(names[l]);
        const double v = static_cast<double>(g.next_u64() >> 11) * 0x1.0p-53;
        y.push_back(v < rate[l] ? 1.0f : 0.0f);
    }
    std::printf("categorical encoding: %zu rows, %zu %s levels, one target channel, single thread per channel\n", n,
                levels, skewed ? "skewed" : "uniform");

    struct Scheme {
        const char* name;
        LeakageScheme leakage;
    };
    const Scheme schemes[] = {
        {"kfold k=5", LeakageScheme::kfold(5)},
        {"ordered n_perms=1", LeakageScheme::ordered(1)},
        {"leave-one-out", LeakageScheme::leave_one_out()},
    };
    for (Smooth smooth : {Smooth::automatic(), Smooth::fixed(10.0f)}) {
        for (const Scheme& s : schemes) {
            CatChannelInputs in;
            in.config.leakage = s.leakage;
            in.config.smooth = smooth;
            in.seed = 7;
            in.raw = FeatureId{0};
            in.id = TsEncodingId{0};
            const auto t0 = std::chrono::steady_clock::now();
            auto fit = fit_cat_encoder(labels, y, in);
            const double secs = seconds_since(t0);
            if (!fit) {
                std::printf("%-20s failed: %s\n", s.name, fit.error().render().c_str());
                return 1;
            }
            std::printf("%-20s smooth=%-8s %8.3f s  %12.0f rows/s  (%zu levels, m=%g)\n", s.name,
                        smooth.is_auto() ? "auto" : "fixed", secs, static_cast<double>(n) / secs,
                        fit->encoder.levels.size(), static_cast<double>(fit->encoder.config.smooth.m));
        }
    }
    return 0;
}

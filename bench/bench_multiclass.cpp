// Softmax multiclass fit benchmark: time per boosting round of 3-class and
// 8-class fits against a single-output (logistic) fit of the same size, on
// generated data with 20 numeric features, depth-6 trees, no holdout (every
// round runs). A K-class round grows K trees, so the goal is at most K times
// the single-output round.
//
//   bench_multiclass [--rows N] [--full] [--trees N] [--depth D] [--threads N]
//
// --full uses 1,000,000 rows (the default is 200,000); --threads 0 = all.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "core/data/bin.hpp"
#include "core/ensemble/dispatch.hpp"
#include "core/loss/objectives.hpp"
#include "core/format.hpp"
#include "core/util/rng.hpp"
#include "exit_on_error.hpp"

using namespace quorvel;
using bench::die;
using bench::seconds_since;

namespace {

// Options are parsed into these settings, which then size the generated data and configure all
// three fits. The columns are binned once, outside any timed section, and the logistic, 3-class
// and 8-class fits share that matrix and the same config. The logistic fit must come first,
// because its time per round is the baseline that the multiclass lines are divided by. Everything
// from binning onwards runs inside one task arena, which sets the thread count.
struct Settings {
    std::size_t rows = 200000;
    std::uint32_t trees = 300;
    std::uint8_t depth = 6;
    int threads = 0;
};

// Features are stored by column, and each label vector has one entry per row.
struct Data {
    std::vector<std::vector<float>> cols;  // 20 features
    std::vector<float> y3, y8, binary;     // class ids of 3 and 8 classes, and y8 == 0
};

// Each class's logit mixes a few features with class-specific weights.
Data generate(std::size_t n) {
    Data d;
    d.cols.assign(20, std::vector<float>(n));
    d.y3.resize(n);
    d.y8.resize(n);
    d.binary.resize(n);
    Pcg64 rng = qm_rng(20261214, 3, 0, 0);
    double x[20];
    // Samples a class from the softmax of the logits without normalising them: u is scaled by the
    // total, then each weight is subtracted until u falls inside one. With weights 1, 2, 1 and u =
    // 0.5, the scaled value 2 passes class 0, leaving 1, which is below 2, so class 1 is returned.
    // Stopping at k - 1 keeps rounding from running past the last class. It reads x by reference,
    // so the row's features must be drawn first, and k may not exceed the eight slots of e.
    auto draw_class = [&](std::size_t k, double u) {
        double e[8], total = 0.0;
        for (std::size_t c = 0; c < k; ++c) {
            // The linear middle term vanishes for classes 0, 3 and 6, where c % 3 is zero.
            const double z = 0.6 * std::sin(1.7 * static_cast<double>(c) + 3.0 * x[c % 20]) +
                             0.4 * static_cast<double>(c % 3) * (x[(c + 5) % 20] - 0.5) +
                             0.3 * x[(2 * c + 1) % 20] * x[(c + 11) % 20];
            e[c] = std::exp(z);
            total += e[c];
        }
        u *= total;
        std::size_t c = 0;
        while (c + 1 < k && u >= e[c]) u -= e[c++];
        return static_cast<float>(c);
    };
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < 20; ++j) {
            x[j] = uniform_unit(rng);
            // Every third column, starting at index 2, is coarsened to whole numbers from 0 to 11,
            // for example 0.5 to 6. The logits still use the unrounded x, so those columns show
            // the model only part of the signal.
            d.cols[j][i] = j % 3 == 2 ? static_cast<float>(std::floor(x[j] * 12.0)) : static_cast<float>(x[j]);
        }
        // The two labels take separate draws from the same features, so y3 is not a regrouping of
        // y8.
        d.y3[i] = draw_class(3, uniform_unit(rng));
        d.y8[i] = draw_class(8, uniform_unit(rng));
        d.binary[i] = d.y8[i] == 0.0f ? 1.0f : 0.0f;
    }
    return d;
}

// Tree depth and interaction order share one limit. The request is given the caller's objective by
// pointer; in main that object outlives every fit.
FitRequest fit_request_for(const Settings& st, const Loss* objective) {
    FitRequest s;
    s.objective = objective;
    s.interaction.max_depth = st.depth;
    s.interaction.max_order = st.depth;
    s.interaction.table_budget_beta = 0.0f;
    return s;
}

Config config_for(const Settings& st) {
    Config c;
    c.n_trees = st.trees;
    c.learning_rate = 0.1f;
    return c;
}

// A single_round of zero marks the baseline line itself and leaves out the ratio. With a 10 ms
// baseline, a 3-class round of 27 ms prints 2.70x single and 0.90x per tree.
void report(const char* label, std::size_t trees_per_round, std::uint32_t rounds, double s, double single_round) {
    const double per_round = rounds > 0 ? s / rounds : 0.0;
    std::printf("%-14s trees/round %zu  rounds %4u  fit %8.2f s  per round %8.2f ms", label, trees_per_round, rounds, s,
                per_round * 1e3);
    if (single_round > 0.0)
        std::printf("  = %.2fx single (%.2fx per tree)", per_round / single_round,
                    per_round / single_round / static_cast<double>(trees_per_round));
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    Settings st;
    // Options apply in order, so the later of --rows and --full wins.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Advances i past the value, so the loop does not then read it as an option.
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--rows") st.rows = std::strtoull(next(), nullptr, 10);
        else if (a == "--full") st.rows = 1000000;
        else if (a == "--trees") st.trees = static_cast<std::uint32_t>(std::strtoul(next(), nullptr, 10));
        else if (a == "--depth") st.depth = static_cast<std::uint8_t>(std::strtoul(next(), nullptr, 10));
        else if (a == "--threads") st.threads = std::atoi(next());
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    const Data d = generate(st.rows);
    // Zero or a negative count leaves the arena size to TBB.
    tbb::task_arena arena(st.threads > 0 ? st.threads : tbb::task_arena::automatic);
    arena.execute([&] {
        std::printf("%zu rows x 20 features, %u rounds, depth %u, %d threads\n", st.rows, st.trees,
                    static_cast<unsigned>(st.depth), tbb::this_task_arena::max_concurrency());
        auto matrix = bin_columns(d.cols, std::nullopt, BinConfig{}, 7);
        // The code below dereferences the result unconditionally, so it relies on die not
        // returning.
        if (!matrix) die(matrix.error());
        const Config config = config_for(st);

        const Logistic logistic;
        auto t0 = std::chrono::steady_clock::now();
        auto single = fit(config, *matrix, d.binary, fit_request_for(st, &logistic), CatEncoderStore{});
        if (!single) die(single.error());
        const double single_s = seconds_since(t0);
        // Divides by the rounds the fit reports as trained rather than the number requested.
        const std::uint32_t single_rounds = single->fit_reports->at(0).rounds_trained;
        const double single_round = single_rounds > 0 ? single_s / single_rounds : 0.0;
        report("single-output", 1, single_rounds, single_s, 0.0);

        // Pairs each class count with a pointer to its labels, which avoids copying a full column.
        for (const auto& [k, y] : {std::pair<std::size_t, const std::vector<float>*>{3, &d.y3}, {8, &d.y8}}) {
            std::vector<std::string> labels;
            for (std::size_t c = 0; c < k; ++c) labels.push_back(format("c{}", c));
            // Restarted after the label names are built, so only the fit is timed.
            t0 = std::chrono::steady_clock::now();
            auto mc = fit_multiclass(config, *matrix, *y, k, labels, fit_request_for(st, &logistic), CatEncoderStore{});
            if (!mc) die(mc.error());
            const double s = seconds_since(t0);
            const std::string label = format("{}-class", k);
            // The first class's round count stands for the whole model, and k is passed as the
            // trees grown per round.
            report(label.c_str(), k, mc->classes[0].fit_reports->at(0).rounds_trained, s, single_round);
        }
    });
    return 0;
}

// End-to-end fit benchmark: a Poisson frequency model with a log-exposure
// offset on generated data (1,000,000 training rows × 20 numeric features,
// 200,000 held-out rows), 500 oblivious trees of depth 6 over 254 bins at
// learning rate 0.05, fitted on all threads and on one thread. Prints the
// fit time and the held-out mean Poisson deviance.
//
//   bench_fit                        generate, fit (all threads, 1 thread)
//   bench_fit --write-data FILE      generate and write the data set
//   bench_fit --data FILE [options]  fit a data set written in that format
//
// Options: --threads N (0 = all), --trees N, --depth D, --lr X, --bins B,
// --train-rows N, --test-rows N, --single (skip the one-thread fit).
// Data file: "QVBENCH1", then u64 n_train, n_test, n_features, then for the
// training and then the test rows: features (row-major f32), y (f32),
// exposure (f32). Little-endian.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "core/data/bin.hpp"
#include "core/data/exposure.hpp"
#include "core/engine/boost/tree_weights.hpp"
#include "core/ensemble/dispatch.hpp"
#include "core/loss/objectives.hpp"
#include "core/ensemble/booster.hpp"
#include "core/util/rng.hpp"
#include "poisson_draw.hpp"
#include "exit_on_error.hpp"

using namespace quorvel;
using bench::die;

namespace {

// Measures a whole Poisson fit, from float columns to scored model. The data are generated or read
// from a file, and main can write them out instead of fitting. fit_and_report bins the training
// columns, fits with exposure as the offset, bins the test columns on the training grids and
// scores both splits through score_rows. Each fit prints a readable line and a key=value line with
// a fingerprint of the model, so runs with different thread counts can be compared exactly.
struct Split_ {
    std::size_t n = 0;
    std::vector<std::vector<float>> cols;  // one per feature
    std::vector<float> y, exposure;
};

// Both splits share the feature count p, which generate and read_data set before they size any
// columns.
struct Data {
    std::size_t p = 0;
    Split_ train, test;
};

// 20 factors of several shapes (uniform, skewed, discrete, with missing
// values); the log rate mixes smooth effects, steps and two interactions.
Data generate(std::size_t n_train, std::size_t n_test) {
    Data d;
    d.p = 20;
    Pcg64 rng = qm_rng(20261214, 1, 0, 0);
    // One generator serves the training rows and then the test rows, so changing the number of
    // training rows also changes the test rows that are drawn.
    auto uniform = [&] { return uniform_unit(rng); };
    auto fill = [&](Split_& s, std::size_t n) {
        s.n = n;
        s.cols.assign(d.p, std::vector<float>(n));
        s.y.resize(n);
        s.exposure.resize(n);
        double x[20];
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < 20; ++j) {
                const double u = uniform();
                switch (j % 4) {
                    case 0: x[j] = u; break;
                    case 1: x[j] = -std::log(1.0 - u); break;                 // skewed
                    case 2: x[j] = std::floor(u * 12.0); break;               // discrete
                    default: x[j] = u * u * 100.0; break;
                }
                // The second number is drawn only for columns 16 to 19, because && stops early for
                // the others. Changing this condition shifts the random stream and with it all
                // later values.
                const bool missing = j >= 16 && uniform() < 0.05;
                s.cols[j][i] = missing ? NAN : static_cast<float>(x[j]);
                // The column keeps the missing value while the rate uses 0.5 in its place. A NaN
                // in x[16] would otherwise pass through eta into the claim count.
                if (missing) x[j] = 0.5;
            }
            // Exposure stays at 0.05 or above, so its logarithm, which the offset needs, is
            // finite.
            const double e = 0.05 + 0.95 * uniform();
            s.exposure[i] = static_cast<float>(e);
            // The comparisons count as 0 or 1, so a product of two adds its 0.25 only when both
            // hold. Columns 7, 11, 13, 14, 15, 17 and 19 do not enter the rate and are pure noise
            // for the fit.
            const double eta = -2.3 + 0.8 * (x[0] - 0.5) + 0.35 * std::log1p(x[1]) + 0.05 * (x[2] - 6.0) +
                               0.004 * x[3] + 0.5 * std::sin(6.0 * x[4]) + (x[5] > 1.5 ? 0.3 : 0.0) -
                               0.03 * x[6] + 0.6 * (x[8] - 0.5) * (x[12] - 0.5) + 0.25 * (x[9] > 1.0) * (x[10] > 5.0) +
                               0.2 * std::cos(3.0 * x[16]) + 0.1 * (x[18] > 3.0);
            // The mean is the yearly rate times the exposure, the same relation that the fit
            // expresses with a log-exposure offset.
            s.y[i] = bench::poisson_draw(std::exp(eta) * e, uniform());
        }
    };
    fill(d.train, n_train);
    fill(d.test, n_test);
    return d;
}

// Writes a 32-byte header, 8 bytes of tag and three 64-bit counts, and then each split. The
// numbers go out as they lie in memory, so the documented byte order holds on little-endian
// machines.
bool write_data(const Data& d, const std::string& path) {
    std::ofstream f(path, std::ios::binary);
    if (!f) return false;
    f.write("QVBENCH1", 8);
    const std::uint64_t head[3] = {d.train.n, d.test.n, d.p};
    f.write(reinterpret_cast<const char*>(head), sizeof head);
    std::vector<float> row(d.p);
    for (const Split_* s : {&d.train, &d.test}) {
        for (std::size_t i = 0; i < s->n; ++i) {
            // The columns are stored separately in memory but the file is row by row, so each row
            // is gathered in a buffer first.
            for (std::size_t j = 0; j < d.p; ++j) row[j] = s->cols[j][i];
            f.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(d.p * sizeof(float)));
        }
        f.write(reinterpret_cast<const char*>(s->y.data()), static_cast<std::streamsize>(s->n * sizeof(float)));
        f.write(reinterpret_cast<const char*>(s->exposure.data()), static_cast<std::streamsize>(s->n * sizeof(float)));
    }
    // A failed write leaves the stream in an error state that later writes do not clear, so one
    // test covers the writes above.
    return static_cast<bool>(f);
}

bool read_data(const std::string& path, Data& d) {
    std::ifstream f(path, std::ios::binary);
    char magic[8];
    std::uint64_t head[3];
    // The tag is compared before the counts are read, so a file of another format is refused
    // before its bytes serve as sizes.
    if (!f.read(magic, 8) || std::memcmp(magic, "QVBENCH1", 8) != 0) return false;
    if (!f.read(reinterpret_cast<char*>(head), sizeof head)) return false;
    d.p = head[2];
    std::vector<float> rows;
    // Pairs each split with its count from the header. The order, training and then test, must
    // match write_data, because nothing in the file marks where a split begins.
    for (auto [s, n] : {std::pair{&d.train, head[0]}, std::pair{&d.test, head[1]}}) {
        s->n = n;
        // Holds a whole split at once: 1,000,000 rows of 20 floats take 80 MB, on top of the
        // columns they are copied into.
        rows.resize(n * d.p);
        s->y.resize(n);
        s->exposure.resize(n);
        f.read(reinterpret_cast<char*>(rows.data()), static_cast<std::streamsize>(rows.size() * sizeof(float)));
        f.read(reinterpret_cast<char*>(s->y.data()), static_cast<std::streamsize>(n * sizeof(float)));
        f.read(reinterpret_cast<char*>(s->exposure.data()), static_cast<std::streamsize>(n * sizeof(float)));
        s->cols.assign(d.p, std::vector<float>(n));
        // Turns rows back into columns. With 20 features, row 2 and feature 3 come from element 2
        // * 20 + 3 = 43.
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < d.p; ++j) s->cols[j][i] = rows[i * d.p + j];
    }
    // A short read leaves the stream failed and the reads after it fail too, so this last test
    // reports a truncated file. The caller must then discard d, which may be partly filled.
    return static_cast<bool>(f);
}

// Defaults for the fit, overridden by the options in main. Depth and bins are 8-bit, so their
// values must not exceed 255.
struct Settings {
    std::uint32_t trees = 500;
    std::uint8_t depth = 6;
    float lr = 0.05f;
    std::uint8_t bins = 254;
};

// Mean Poisson deviance of the model on a split, exposure as offset.
struct Scored {
    double deviance = 0.0;  // mean Poisson deviance
    double ratio = 0.0;     // predicted total / observed total
};

// Scores rows that are already binned. The matrix must use the grids the model was trained on,
// because the splits compare bin numbers and not raw values.
Scored score_rows(const Model& model, const BinnedMatrix& m, const Split_& s) {
    auto off = compute_offset(s.exposure, s.n);
    if (!off) die(off.error());
    // The offset is the starting score of each row, so the result already contains the log
    // exposure and its exponential is the expected count for that row.
    auto raw = raw_from_tree_alphas_kept(std::span<const float>(*off), m, model.trees, model.f0, std::nullopt);
    if (!raw) die(raw.error());
    double total = 0.0, predicted = 0.0, observed = 0.0;
    for (std::size_t i = 0; i < s.n; ++i) {
        const double mu = std::exp(static_cast<double>((*raw)[i]));
        const double y = s.y[i];
        // For y = 0 the product y * log(y / mu) has the limit 0, and the branch avoids the
        // logarithm of zero. With y = 0 and mu = 0.1 the row adds 0.2; with y = 1 and mu = 0.5 it
        // adds 2 * (0.693 - 0.5), about 0.386.
        total += 2.0 * ((y > 0.0 ? y * std::log(y / mu) : 0.0) - (y - mu));
        predicted += mu;
        observed += y;
    }
    // The ratio checks the overall level: 105 predicted claims against 100 observed give 1.05.
    return {total / static_cast<double>(s.n), predicted / observed};
}

// FNV-1a over the intercept and every tree's weight, splits and leaf bits:
// two fits print the same fingerprint only when their models are identical.
std::uint64_t model_fingerprint(const Model& model) {
    std::uint64_t h = 1469598103934665603ULL;
    // Each byte is XORed in before the multiplication, so the result depends on the order of the
    // bytes as well as their values. The order of the calls below is therefore part of the
    // fingerprint.
    auto mix = [&](const void* p, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ULL;
    };
    mix(&model.f0, sizeof model.f0);
    for (const auto& wt : model.trees) {
        mix(&wt.alpha, sizeof wt.alpha);
        // The fields are hashed one at a time because a whole struct could include padding bytes,
        // whose content is not defined and could differ between equal models.
        for (const auto& s : wt.tree.splits) {
            mix(&s.axis, sizeof s.axis);
            mix(&s.bin_le, sizeof s.bin_le);
            const std::uint8_t ml = s.missing_left ? 1 : 0;
            mix(&ml, 1);
        }
        mix(wt.tree.leaves.data(), wt.tree.leaves.size() * sizeof(float));
    }
    return h;
}

void fit_and_report(const Data& d, const Settings& st, int threads, const char* label) {
    // A count of 0 or less leaves the choice to TBB, which takes its default concurrency.
    tbb::task_arena arena(threads > 0 ? threads : tbb::task_arena::automatic);
    arena.execute([&] {
        const auto t0 = std::chrono::steady_clock::now();
        BinConfig bc;
        bc.max_bin = st.bins;
        // Binning runs inside the arena too, so its time is measured under the same thread limit
        // as the fit.
        auto matrix = bin_columns(d.train.cols, std::nullopt, bc, 7);
        if (!matrix) die(matrix.error());
        const auto t1 = std::chrono::steady_clock::now();

        Booster b;
        b.config.n_trees = st.trees;
        b.config.learning_rate = st.lr;
        const Poisson poisson;
        FitRequest fit_request;
        // The request holds a pointer to the local objective and a view of the exposures, so both
        // must stay alive until fit_train returns.
        fit_request.objective = &poisson;
        fit_request.exposure = std::span<const float>(d.train.exposure);
        // Equal footing with libraries that have no interaction budget:
        // every level may bring a new feature, and no table-size penalty.
        fit_request.interaction.max_depth = st.depth;
        fit_request.interaction.max_order = st.depth;
        fit_request.interaction.table_budget_beta = 0.0f;
        // The category encoder store is empty because all features of this benchmark are numeric.
        auto model = b.fit_train(*matrix, d.train.y, fit_request, CatEncoderStore{});
        if (!model) die(model.error());
        const auto t2 = std::chrono::steady_clock::now();

        BinnedMatrix tm;
        // The test rows take over the training grids. Grids computed from the test data would give
        // the same bin number another meaning, and the trees would send rows to the wrong leaves.
        tm.grids = matrix->grids;
        tm.provenance = matrix->provenance;
        for (std::size_t j = 0; j < d.p; ++j) {
            auto col = bin_values(d.test.cols[j], matrix->grids[j]);
            if (!col) die(col.error());
            tm.data.push_back(std::move(*col));
        }
        tm.n_rows = static_cast<std::uint32_t>(d.test.n);
        // Scoring takes place after the last clock reading, so it is in neither of the two
        // reported times.
        const double test_dev = score_rows(*model, tm, d.test).deviance;
        const Scored train = score_rows(*model, *matrix, d.train);
        const double train_dev = train.deviance;
        const double bin_s = std::chrono::duration<double>(t1 - t0).count();
        const double fit_s = std::chrono::duration<double>(t2 - t1).count();
        std::printf("%-12s threads %2d  binning %6.2f s  fit %7.2f s  trees %4zu  train dev %.6f  held-out dev %.6f\n",
                    label, static_cast<int>(tbb::this_task_arena::max_concurrency()), bin_s, fit_s,
                    model->trees.size(), train_dev, test_dev);
        // One line of key=value pairs for scripts. Equal model values from the one-thread and the
        // all-thread run show that the thread count did not change the fit.
        std::printf("RESULT threads=%d bin_seconds=%.4f fit_seconds=%.4f train_deviance=%.8f test_deviance=%.8f "
                    "train_ratio=%.6f model=%016llx\n",
                    static_cast<int>(tbb::this_task_arena::max_concurrency()), bin_s, fit_s, train_dev, test_dev,
                    train.ratio, static_cast<unsigned long long>(model_fingerprint(*model)));
        // Output to a pipe or file is buffered, so without the flush the first result could stay
        // hidden until the next long fit has finished.
        std::fflush(stdout);
    });
}

}  // namespace

int main(int argc, char** argv) {
    std::string data_path, write_path;
    int threads = -1;  // -1: all threads, then one thread
    bool single = false;
    std::size_t n_train = 1000000, n_test = 200000;
    Settings st;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Captures i by reference and moves it on to the value, so the loop does not take the
        // value for another option.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--data") data_path = next();
        else if (a == "--write-data") write_path = next();
        else if (a == "--threads") threads = std::atoi(next().c_str());
        else if (a == "--trees") st.trees = static_cast<std::uint32_t>(std::atol(next().c_str()));
        else if (a == "--depth") st.depth = static_cast<std::uint8_t>(std::atoi(next().c_str()));
        else if (a == "--lr") st.lr = std::strtof(next().c_str(), nullptr);
        else if (a == "--bins") st.bins = static_cast<std::uint8_t>(std::atoi(next().c_str()));
        else if (a == "--train-rows") n_train = static_cast<std::size_t>(std::atol(next().c_str()));
        else if (a == "--test-rows") n_test = static_cast<std::size_t>(std::atol(next().c_str()));
        else if (a == "--single") single = true;
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }

    Data d;
    // With a data file the row counts come from its header, and --train-rows and --test-rows have
    // no effect.
    if (!data_path.empty()) {
        if (!read_data(data_path, d)) {
            std::fprintf(stderr, "cannot read data file %s\n", data_path.c_str());
            return 1;
        }
    } else {
        d = generate(n_train, n_test);
    }
    // Writing ends the program before any fit. It comes after loading, so together with --data it
    // writes the loaded set out again.
    if (!write_path.empty()) {
        if (!write_data(d, write_path)) {
            std::fprintf(stderr, "cannot write data file %s\n", write_path.c_str());
            return 1;
        }
        std::printf("wrote %s: %zu train rows, %zu test rows, %zu features\n", write_path.c_str(), d.train.n, d.test.n,
                    d.p);
        return 0;
    }
    std::printf("poisson, log-exposure offset: %zu train rows x %zu features, %zu held-out rows; %u trees, depth %u, "
                "%u bins, learning rate %.3g\n",
                d.train.n, d.p, d.test.n, st.trees, static_cast<unsigned>(st.depth), static_cast<unsigned>(st.bins),
                static_cast<double>(st.lr));
    // An explicit --threads gives exactly one fit, with 0 meaning all threads; --single matters
    // only for the default pair of fits below.
    if (threads >= 0) {
        fit_and_report(d, st, threads, threads == 0 ? "all threads" : "fixed");
        return 0;
    }
    fit_and_report(d, st, 0, "all threads");
    if (!single) fit_and_report(d, st, 1, "one thread");
    return 0;
}

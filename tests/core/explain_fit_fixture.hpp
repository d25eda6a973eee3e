// Models fitted by the engine for the explain tests: a generated portfolio
// with numeric factors (one with missing values), a two-channel and a
// one-channel categorical factor, fitted with a chosen objective, depth and
// interaction order, optionally with a cell correction attached; fresh rows
// are binned for serving with the model's own grids and encoders.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/binning/bin_serve.hpp"
#include "core/binning/bin_train.hpp"
#include "core/engine/boost/loop.hpp"
#include "core/explain/fold.hpp"
#include "core/loss/objectives.hpp"
#include "core/util/rng.hpp"

namespace quorvel::testing {

enum class Objective { Poisson, Logistic, Squared };

// All columns have one entry per row and share the row index, so entry i of each describes the
// same row.
struct FitRows {
    std::vector<std::vector<float>> num;  // 4 numeric factors
    std::vector<std::string> region, brand;
    std::vector<float> exposure, y;
};

// Every row takes nine draws from one stream, in the order written, and each objective's target
// branch uses exactly one of them. For a given seed the factors and exposure are therefore the
// same for every objective, and a shorter portfolio is a prefix of a longer one. Adding, dropping
// or moving a draw changes all rows after it.
inline FitRows make_fit_rows(std::size_t n, std::uint64_t seed, Objective obj) {
    Pcg64 rng = qm_rng(seed, 3, 0, 0);
    // Keeps the top 53 bits, giving multiples of 2^-53 in [0, 1). As 1 is never returned, the
    // casts below stay in range: u01() * 9 yields 0 to 8.
    auto u01 = [&] { return static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53; };
    FitRows r;
    r.num.assign(4, std::vector<float>(n));
    for (std::size_t i = 0; i < n; ++i) {
        const double a = 18 + 60 * u01(), b = 40 + 150 * u01(), c = std::floor(1 + 12 * u01()), d = 6 * u01();
        r.num[0][i] = static_cast<float>(a);
        // About one value in twenty is hidden, but the target below still uses b itself, so a
        // missing cell keeps its effect on y.
        r.num[1][i] = u01() < 0.05 ? NAN : static_cast<float>(b);
        r.num[2][i] = static_cast<float>(c);
        r.num[3][i] = static_cast<float>(d);
        const int reg = static_cast<int>(u01() * 9), br = static_cast<int>(u01() * 4);
        // Appended, not prefixed: GCC 12 warns about the prefix's insert.
        r.region.push_back(std::string("r").append(std::to_string(reg)));
        r.brand.push_back(std::string("b").append(std::to_string(br)));
        r.exposure.push_back(static_cast<float>(0.2 + 0.8 * u01()));
        // The last term adds 0.3 only when a < 30, c > 6 and d > 3 hold together, a true three-way
        // interaction. A row meeting all three gets 0.9 from them, against 0.6 for a < 30 alone.
        const double eta = -1.0 + (a < 30 ? 0.6 : 0.0) + 0.004 * (b - 100) + 0.05 * c + 0.1 * d + 0.08 * reg -
                           0.1 * br + 0.3 * (a < 30 ? 1.0 : 0.0) * (c > 6 ? 1.0 : 0.0) * (d > 3 ? 1.0 : 0.0);
        double y = 0.0;
        if (obj == Objective::Poisson) {
            const double lambda = std::exp(eta) * r.exposure.back();
            // Inverts the Poisson distribution with one uniform: p steps from P(y - 1) to P(y) by
            // lambda / y until the running sum reaches v. With lambda 0.5 and v 0.7, cum goes from
            // 0.607 to 0.910, so y is 1. The cap of 30 ends the loop if rounding keeps cum below
            // v.
            double p = std::exp(-lambda), cum = p, v = u01();
            while (v > cum && y < 30) {
                y += 1;
                p *= lambda / y;
                cum += p;
            }
        } else if (obj == Objective::Logistic) {
            y = u01() < 1.0 / (1.0 + std::exp(-eta)) ? 1.0 : 0.0;
        } else {
            y = eta + 0.3 * (u01() - 0.5);
        }
        r.y.push_back(static_cast<float>(y));
    }
    return r;
}

// Region appears twice under feature 4, told apart by encoding ids 0 and 1; brand is feature 5.
// The ids follow the numeric factors 0 to 3, and fresh_rows relies on the same numbers.
inline std::vector<CategoricalColumn> cat_columns(const FitRows& r) {
    TsConfig mean;
    TsConfig count = mean;
    count.target = CatTarget::count();
    return {{r.region, mean, FeatureId{4}, TsEncodingId{0}},
            {r.region, count, FeatureId{4}, TsEncodingId{1}},
            {r.brand, mean, FeatureId{5}, TsEncodingId{0}}};
}

struct FittedCase {
    Model model;
    BinnedMatrix design;
};

inline Result<FittedCase> fit_case(Objective obj, std::uint8_t depth, std::uint8_t order, std::uint32_t trees,
                                   bool categorical, std::size_t n, std::uint64_t seed) {
    const FitRows rows = make_fit_rows(n, seed, obj);
    std::vector<NumericColumn> num;
    for (std::uint32_t c = 0; c < 4; ++c) num.push_back({rows.num[c], FeatureId{c}});
    std::vector<CategoricalColumn> cat;
    if (categorical) cat = cat_columns(rows);
    BinConfig bins;
    bins.max_bin = 24;
    // Only Poisson gets an exposure. The span views rows, which must therefore stay alive until
    // the fit is done.
    const std::optional<std::span<const float>> exposure =
        obj == Objective::Poisson ? std::optional<std::span<const float>>(rows.exposure) : std::nullopt;
    QM_TRY_ASSIGN(FittedBinnedData data,
                  bin_train_columns_with_holdout({num, cat, rows.y, std::nullopt, exposure, std::nullopt}, bins, seed));
    // The request holds a plain pointer to its loss; static storage keeps the target valid after
    // this function returns.
    static const Poisson poisson;
    static const Logistic logistic;
    static const SquaredError squared;
    FitRequest fit_request;
    fit_request.objective = obj == Objective::Poisson ? static_cast<const Loss*>(&poisson)
                     : obj == Objective::Logistic ? static_cast<const Loss*>(&logistic)
                                                  : static_cast<const Loss*>(&squared);
    fit_request.exposure = exposure;
    fit_request.interaction.max_depth = depth;
    fit_request.interaction.max_order = order;
    fit_request.seed = seed;
    Config config;
    config.n_trees = trees;
    config.learning_rate = 0.1f;
    QM_TRY_ASSIGN(Model model, fit_single(config, data.design, rows.y, fit_request, data.encoders));
    // The design may be moved out only here, after the fit has read it.
    return FittedCase{std::move(model), std::move(data.design)};
}

// A correction table over the given model axes, laid out by the scaffold,
// holding small values that vary with the cell.
inline Status attach_correction(Model& model, std::vector<std::vector<std::uint32_t>> tables) {
    QM_TRY_ASSIGN(const MergedGrids grids, MergedGrids::from_model(model));
    CorrectionBank bank;
    for (const auto& axes : tables) {
        QM_TRY_ASSIGN(CorrectionScaffold s, correction_scaffold(model.provenance, model.grids, grids, axes));
        CorrectionTable t;
        t.axes = axes;
        t.shape = s.shape;
        t.bin_to_cell = s.bin_to_cell;
        std::size_t n = 1;
        for (auto e : t.shape) n *= e;
        // Values run from -0.05 to 0.05. As 7 and 11 share no factor, any 11 consecutive cells
        // differ: cells 0, 1 and 2 get -0.05, 0.02 and -0.02.
        for (std::size_t i = 0; i < n; ++i) t.values.push_back(0.01 * static_cast<double>((i * 7) % 11) - 0.05);
        bank.tables.push_back(std::move(t));
    }
    // Assigned after every table has been built, so an early error return leaves the model's
    // correction as it was.
    model.correction = std::move(bank);
    return {};
}

// Fresh rows binned for serving with the model's grids and encoders.
inline Result<BinnedMatrix> fresh_rows(const Model& model, Objective obj, std::size_t n, std::uint64_t seed) {
    const FitRows rows = make_fit_rows(n, seed, obj);
    std::vector<NumericColumn> num;
    for (std::uint32_t c = 0; c < 4; ++c) num.push_back({rows.num[c], FeatureId{c}});
    std::vector<ServeCategoricalColumn> cat;
    // Adds one column per categorical model axis, in provenance order, so a feature with two
    // encodings is supplied twice. A numeric-only model leaves the list empty.
    for (const AxisProvenance& p : model.provenance)
        if (p.kind.is_categorical())
            cat.push_back({p.raw.value == 4 ? std::span<const std::string>(rows.region)
                                            : std::span<const std::string>(rows.brand),
                           p.raw, p.kind.encoding});
    return bin_serve_impl(num, ServeCategoricalInput::labels(std::move(cat)), model.grids, model.provenance,
                          model.schema.cat_encoders);
}

}  // namespace quorvel::testing

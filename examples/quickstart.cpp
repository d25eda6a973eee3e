// Example job at engine level: generates a motor-frequency portfolio, bins
// it for training, fits a Poisson claim-frequency model with exposures (log
// offset) through the training facade, and reports the training and held-out
// deviance against the constant model, with timings.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "core/data/bin.hpp"
#include "core/data/exposure.hpp"
#include "core/model/fit_reports.hpp"
#include "core/engine/boost/tree_weights.hpp"
#include "core/loss/objectives.hpp"
#include "core/ensemble/booster.hpp"
#include "core/util/rng.hpp"

using namespace quorvel;

namespace {

// Index i is the same policy in each column, in exposure and in y, so a policy is added by pushing
// to all of them together.
struct Portfolio {
    std::vector<std::vector<float>> cols = std::vector<std::vector<float>>(4);
    std::vector<float> exposure, y;
};

int fail_with(const QmError& e) {
    std::fprintf(stderr, "%s\n", e.render().c_str());
    return 1;
}

// Mean Poisson deviance of intercept + trees on a binned portfolio.
Result<double> mean_deviance(const Loss& loss, const BinnedMatrix& m, const Portfolio& p, float f0,
                             std::span<const WeightedTree> trees) {
    QM_TRY_ASSIGN(const std::vector<float> offset, compute_offset(p.exposure, p.y.size()));
    QM_TRY_ASSIGN(const std::vector<float> raw,
                  raw_from_tree_alphas_kept(std::span<const float>(offset), m, trees, f0, std::nullopt));
    // With weight 1 on each row, dividing by the row count gives a plain mean per policy. The
    // portfolio must hold at least one row.
    const std::vector<float> w(p.y.size(), 1.0f);
    QM_TRY_ASSIGN(const float total, loss.deviance(p.y, raw, w));
    return static_cast<double>(total) / static_cast<double>(p.y.size());
}

}  // namespace

int main() {
    const std::size_t n = 200000;
    // One generator serves all the draws, so the order of the uniform() calls below fixes the
    // data: adding or moving one changes every value drawn after it.
    Pcg64 rng = qm_rng(2026, 1, 0, 0);
    auto uniform = [&] { return uniform_unit(rng); };

    // Every fifth policy is held out of the fit.
    Portfolio train, held_out;
    for (std::size_t i = 0; i < n; ++i) {
        const double age = 18 + 70 * uniform();
        const double power = 40 + 160 * uniform();
        // uniform() stays below 1, so the floor gives whole levels from 1 to 20.
        const double bm = std::floor(1 + 20 * uniform());
        const double density = std::exp(2 + 6 * uniform());
        // The feature goes missing in about 2% of rows, while the rate below still uses the true
        // power.
        const float power_seen = uniform() < 0.02 ? NAN : static_cast<float>(power);  // some missing
        const double exposure = 0.05 + 0.95 * uniform();
        // Age 40, power 100, bm 5 and density e^5 give an exponent of 0.5 - 0.5 = 0 and so a rate
        // of 0.08. An age under 25 multiplies the rate by e^0.6, about 1.82.
        const double rate = 0.08 * std::exp(0.6 * (age < 25) + 0.004 * (power - 100) + 0.05 * (bm - 5) +
                                            0.1 * std::log(density) - 0.5);
        // The Poisson mean scales with exposure: half the exposure expects half the claims.
        const int k = poisson_by_inversion(rate * exposure, uniform(), 20);
        // Rows 4, 9, 14 and so on go to held_out: 40000 of the 200000, leaving 160000 to train on.
        Portfolio& to = i % 5 == 4 ? held_out : train;
        to.cols[0].push_back(static_cast<float>(age));
        to.cols[1].push_back(power_seen);
        to.cols[2].push_back(static_cast<float>(bm));
        to.cols[3].push_back(static_cast<float>(density));
        to.exposure.push_back(static_cast<float>(exposure));
        to.y.push_back(static_cast<float>(k));
    }

    const auto t0 = std::chrono::steady_clock::now();
    // Only the training columns shape the grids, so nothing of the held-out policies reaches the
    // fit.
    auto matrix = bin_columns(train.cols, std::nullopt, BinConfig{}, 2026);
    if (!matrix) return fail_with(matrix.error());
    const auto t1 = std::chrono::steady_clock::now();

    // The fit: 300 rounds at learning rate 0.1, early stopping on a 10%
    // holdout of the training rows.
    const Poisson poisson;
    Booster booster;
    // An upper limit, since early stopping can end the fit sooner; the report below prints the
    // rounds trained and the trees kept apart.
    booster.config.n_trees = 300;
    booster.config.learning_rate = 0.1f;
    booster.config.validation_fraction = 0.1f;
    booster.config.early_stopping_rounds = 30;
    FitRequest fit_request;
    // The request holds a pointer and a span, so poisson and train.exposure must outlive the
    // fit_train call.
    fit_request.objective = &poisson;
    fit_request.exposure = std::span<const float>(train.exposure);
    fit_request.seed = 2026;
    auto model = booster.fit_train(*matrix, train.y, fit_request, CatEncoderStore{});
    if (!model) return fail_with(model.error());
    const auto t2 = std::chrono::steady_clock::now();

    // The held-out policies binned with the model's grids.
    BinnedMatrix held;
    // The trees were grown on bin numbers of these grids. Fresh grids would give the same number
    // another range of values, and the trees would score the wrong bins.
    held.grids = model->grids;
    held.provenance = model->provenance;
    for (std::size_t a = 0; a < held_out.cols.size(); ++a) {
        auto col = bin_values(held_out.cols[a], model->grids[a]);
        if (!col) return fail_with(col.error());
        held.data.push_back(std::move(*col));
    }
    held.n_rows = static_cast<std::uint32_t>(held_out.y.size());

    // The constant model: the intercept the fit started from.
    auto train_offset = compute_offset(train.exposure, train.y.size());
    if (!train_offset) return fail_with(train_offset.error());
    const std::vector<float> ones(train.y.size(), 1.0f);
    // Computed from the training rows alone and used for both sets, so the held-out constant
    // column is a fair baseline.
    auto init = poisson.init_score(train.y, ones, std::span<const float>(*train_offset));
    if (!init) return fail_with(init.error());
    const float f_const = static_cast<float>(*init);

    // An empty tree list leaves just the intercept and the exposure offset to score.
    auto const_train = mean_deviance(poisson, *matrix, train, f_const, {});
    auto const_held = mean_deviance(poisson, held, held_out, f_const, {});
    auto fit_train = mean_deviance(poisson, *matrix, train, model->f0, model->trees);
    auto fit_held = mean_deviance(poisson, held, held_out, model->f0, model->trees);
    // All four results are checked here because the printing below dereferences them.
    for (const auto* r : {&const_train, &const_held, &fit_train, &fit_held})
        if (!*r) return fail_with(r->error());

    const BagFitReport& report = model->fit_reports->front();
    std::printf("rows: %zu train, %zu held out; axes: %zu\n", train.y.size(), held_out.y.size(), matrix->n_axes());
    // Must keep the order in which cols was filled, as the loop looks names up by axis number.
    const char* names[] = {"driver_age", "power", "bonus_malus", "density"};
    for (std::size_t a = 0; a < matrix->n_axes(); ++a)
        std::printf("  %-12s %3u bins\n", names[a], static_cast<unsigned>(matrix->grids[a].n_bins));
    std::printf("binning time: %.3f s\n", std::chrono::duration<double>(t1 - t0).count());
    std::printf("fit time: %.3f s (%u rounds, %u trees kept, stopped by %s)\n",
                std::chrono::duration<double>(t2 - t1).count(), report.rounds_trained, report.trees_kept,
                std::string(stop_reason_text(report.stop_reason)).c_str());
    std::printf("intercept (log rate): %.6f\n", static_cast<double>(model->f0));
    std::printf("mean poisson deviance     constant   fitted\n");
    std::printf("  train                   %.6f   %.6f\n", *const_train, *fit_train);
    std::printf("  held out                %.6f   %.6f\n", *const_held, *fit_held);
    return 0;
}

// Monotone repair on the Belgian motor portfolio: a Poisson frequency model
// (fitted, explained and pruned as in bench_prune), pruned and in full, is
// made monotone in the bonus-malus level `bm`, once in the direction the
// data support and once against it. Prints the report, the seconds, the Poisson deviance per row
// before and after, and the worst signed step of the repaired model found by
// moving `bm` one cell at a time on every row checked.
//   bench_monotone [n_trees] [rows_checked]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/explain/driver.hpp"
#include "core/loss/objectives.hpp"
#include "core/monotone/enforce.hpp"
#include "tests/core/portfolio_prune.hpp"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

constexpr std::uint32_t kBm = 1;  // raw feature id of `bm`

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

Result<BinnedMatrix> bin_rows(const BePortfolio& p, const TableModel& t) {
    std::vector<NumericColumn> num;
    for (std::uint32_t k = 0; k < p.num.size(); ++k) num.push_back({p.num[k], FeatureId{k}});
    std::vector<ServeCategoricalColumn> cat;
    for (std::uint32_t k = 0; k < p.cat.size(); ++k) cat.push_back({p.cat[k], FeatureId{6 + k}, TsEncodingId{0}});
    return bin_serve_impl(num, ServeCategoricalInput::labels(cat), t.grids, t.provenance, t.schema.cat_encoders);
}

Result<double> deviance_per_row(const TableModel& t, const BinnedMatrix& m, const BePortfolio& p,
                                std::span<const float> offset, std::span<const float> weight) {
    static const Poisson poisson;
    QM_TRY_ASSIGN(const std::vector<float> raw, t.score_raw_with(m, offset));
    QM_TRY_ASSIGN(const float d, poisson.deviance(p.y, raw, weight));
    return static_cast<double>(d) / static_cast<double>(p.rows());
}

// The most negative signed step of the score when `bm` moves one merged cell,
// over the first `n` rows' other cells.
Result<double> worst_row_step(const TableModel& t, const BinnedMatrix& m, bool increasing, std::size_t n) {
    QM_TRY_ASSIGN(auto rows, t.row_cells(m));
    const std::uint32_t cells = t.bank.merged_grids[kBm].n_bins;
    double worst = 0.0;
    for (std::size_t i = 0; i < rows.n_rows && i < n; ++i) {
        const auto first = rows.cells.begin() + static_cast<std::ptrdiff_t>(i * rows.width);
        std::vector<std::uint32_t> x(first, first + static_cast<std::ptrdiff_t>(rows.width));
        x[kBm] = 1;
        QM_TRY_ASSIGN(double prev, t.bank.score_cells(x));
        for (std::uint32_t c = 2; c < cells; ++c) {
            x[kBm] = c;
            QM_TRY_ASSIGN(const double next, t.bank.score_cells(x));
            worst = std::min(worst, increasing ? next - prev : prev - next);
            prev = next;
        }
    }
    return worst;
}

void repair_both_ways(const char* name, const TableModel& model, const BePortfolio* p, std::size_t checked) {
    auto m = bin_rows(*p, model);
    if (!m) {
        std::printf("binning failed: %s\n", m.error().render().c_str());
        return;
    }
    std::printf("%s model: %zu tables, %zu factored effects\n", name, model.bank.tables.size(),
                model.bank.factored.size());
    std::vector<float> offset, weight(p->rows(), 1.0f);
    for (float e : p->expo) offset.push_back(std::log(e));
    // Poisson curvature at the model's score: weight x predicted mean.
    auto raw = model.score_raw_with(*m, std::span<const float>(offset));
    if (!raw) return;
    std::vector<double> h(raw->size());
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = weight[i] * std::exp(static_cast<double>((*raw)[i]));
    static const Poisson poisson;
    const double before = *deviance_per_row(model, *m, *p, offset, weight);
    std::printf("deviance per row before: %.6f; worst bm step up %.6f, down %.6f (first %zu rows)\n", before,
                *worst_row_step(model, *m, true, checked), *worst_row_step(model, *m, false, checked), checked);
    for (bool increasing : {true, false}) {
        const std::vector<MonotoneSign> signs{{kBm, increasing}};
        const auto t0 = std::chrono::steady_clock::now();
        auto out = enforce_monotone(model, *m, p->y, weight, std::span<const float>(offset), poisson, signs, h, true);
        const double secs = seconds_since(t0);
        if (!out) {
            std::printf("bm %s: %s\n", increasing ? "increasing" : "decreasing", out.error().render().c_str());
            continue;
        }
        auto after = deviance_per_row(out->first, *m, *p, offset, weight);
        auto worst = worst_row_step(out->first, *m, increasing, checked);
        std::printf("bm %s: %.2fs, deviance per row after %.6f (before %.6f), worst row step %.3g\n  %s\n",
                    increasing ? "increasing" : "decreasing", secs, after ? *after : NAN, before,
                    worst ? *worst : NAN, monotone_report_json(out->second)->c_str());
    }
}

int run(std::uint32_t n_trees, std::size_t checked) {
    const auto p = load_be_portfolio(QUORVEL_SOURCE_ROOT, 0);
    if (!p) {
        std::printf("portfolio data not present\n");
        return 0;
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto pruned = prune_portfolio(*p, n_trees);
    if (!pruned) {
        std::printf("portfolio prune failed: %s\n", pruned.error().render().c_str());
        return 1;
    }
    std::printf("rows %zu, trees %u (fit, explain, prune %.1fs)\n", p->rows(), n_trees, seconds_since(t0));
    repair_both_ways("pruned", pruned->tables, &*p, checked);
    // The whole bank, before pruning, holds the interactions of `bm`.
    auto m = bin_rows(*p, pruned->tables);
    if (!m) return 1;
    auto bank = explain_bank_with_mass(pruned->trees, *m, RefMeasure::product_marginals(1.0f),
                                       TableBudget::engine_default(), false);
    if (!bank) {
        std::printf("explain failed: %s\n", bank.error().render().c_str());
        return 1;
    }
    repair_both_ways("full", TableModel::from_model_and_bank(pruned->trees, std::move(*bank)), &*p, checked);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint32_t n_trees = argc > 1 ? static_cast<std::uint32_t>(std::stoul(argv[1])) : 300;
    const std::size_t checked = argc > 2 ? std::stoul(argv[2]) : 20000;
    return run(n_trees, checked);
}

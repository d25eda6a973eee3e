// The Belgian motor portfolio end to end: Poisson claim counts with log
// exposure, fitted on the rows outside a 20% selection slice, explained and
// pruned on the selection rows. Shared by the prune tests (on a subsample)
// and the prune benchmark (on every row). Absent data gives no portfolio.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/binning/bin_serve.hpp"
#include "core/binning/bin_train.hpp"
#include "core/engine/boost/loop.hpp"
#include "core/loss/objectives.hpp"
#include "core/prune/driver.hpp"
#include "core/prune/report_json.hpp"
#include "gzip_reader.hpp"

namespace quorvel::testing {

inline constexpr const char* kBePortfolio = "../shared/data/beMTPL97.csv.gz";

struct BePortfolio {
    std::vector<std::vector<float>> num;          // ageph, bm, power, agec, long, lat
    std::vector<std::vector<std::string>> cat;    // coverage, sex, fuel, use, fleet
    std::vector<float> y, expo;
    std::size_t rows() const { return y.size(); }
};

// Reads at most `max_rows` rows (0: all); absent when the file is missing.
inline std::optional<BePortfolio> load_be_portfolio(const std::string& root, std::size_t max_rows) {
    const std::string path = root + "/" + kBePortfolio;
    if (!std::filesystem::exists(path)) return std::nullopt;
    GzipReader f(path);
    if (!f) return std::nullopt;
    BePortfolio p;
    p.num.resize(6);
    p.cat.resize(5);
    const int num_cols[] = {7, 9, 10, 11, 16, 17}, cat_cols[] = {6, 8, 12, 13, 14};
    std::string line;
    char buf[4096];
    bool header = true;
    while (f.line(buf, sizeof buf)) {
        line = buf;
        if (header) {
            header = false;
            continue;
        }
        std::vector<std::string> fields;
        std::string cur;
        for (char ch : line) {
            if (ch == ',' || ch == '\n' || ch == '\r') {
                if (ch == ',') fields.push_back(cur), cur.clear();
            } else if (ch != '"') {
                cur += ch;
            }
        }
        fields.push_back(cur);
        if (fields.size() < 18) continue;
        p.expo.push_back(std::stof(fields[1]));
        p.y.push_back(std::stof(fields[3]));
        for (int k = 0; k < 6; ++k) p.num[k].push_back(fields[num_cols[k]].empty() ? NAN : std::stof(fields[num_cols[k]]));
        for (int k = 0; k < 5; ++k) p.cat[k].push_back(fields[cat_cols[k]]);
        if (max_rows && p.rows() >= max_rows) break;
    }
    return p;
}

struct PortfolioPrune {
    std::size_t bank_effects = 0;
    std::size_t kept_effects = 0;
    double tree_deviance = 0.0;   // Poisson deviance per unit exposure-weighted row, selection rows
    double table_deviance = 0.0;
    std::string report_json;
    TableModel tables;
    Model trees;  // the fitted tree model the tables were explained from
};

// Row i is a selection row when it falls in the fifth slot of a 5-cycle.
inline bool is_selection_row(std::size_t i) { return i % 5 == 4; }

// The model fitted on the rows outside the selection slice, with every row
// binned for serving and the rows' log-exposure offsets.
struct PortfolioFit {
    Model model;
    BinnedMatrix all;
    std::vector<float> offset;
    std::vector<std::size_t> fit_idx, sel_idx;
    double fit_seconds = 0.0;
};

template <class V>
V take_rows(const V& v, const std::vector<std::size_t>& idx) {
    V out;
    for (std::size_t i : idx) out.push_back(v[i]);
    return out;
}

inline Result<PortfolioFit> fit_portfolio(const BePortfolio& p, std::uint32_t n_trees) {
    static const Poisson poisson;
    PortfolioFit pf;
    for (std::size_t i = 0; i < p.rows(); ++i) (is_selection_row(i) ? pf.sel_idx : pf.fit_idx).push_back(i);
    std::vector<std::vector<float>> num_fit;
    std::vector<std::vector<std::string>> cat_fit;
    for (const auto& c : p.num) num_fit.push_back(take_rows(c, pf.fit_idx));
    for (const auto& c : p.cat) cat_fit.push_back(take_rows(c, pf.fit_idx));
    const std::vector<float> y_fit = take_rows(p.y, pf.fit_idx), e_fit = take_rows(p.expo, pf.fit_idx);
    std::vector<NumericColumn> num;
    for (std::uint32_t k = 0; k < num_fit.size(); ++k) num.push_back({num_fit[k], FeatureId{k}});
    std::vector<CategoricalColumn> cat;
    for (std::uint32_t k = 0; k < cat_fit.size(); ++k) cat.push_back({cat_fit[k], TsConfig{}, FeatureId{6 + k}, TsEncodingId{0}});
    BinConfig bins;
    bins.max_bin = 32;
    const auto t0 = std::chrono::steady_clock::now();
    QM_TRY_ASSIGN(FittedBinnedData data,
                  bin_train_columns_with_holdout(
                      {num, cat, y_fit, std::nullopt, std::span<const float>(e_fit), std::nullopt}, bins, 7));
    FitRequest fit_request;
    fit_request.objective = &poisson;
    fit_request.exposure = std::span<const float>(e_fit);
    fit_request.interaction.max_depth = 4;
    fit_request.interaction.max_order = 3;
    fit_request.seed = 7;
    Config config;
    config.n_trees = n_trees;
    config.learning_rate = 0.1f;
    QM_TRY_ASSIGN(pf.model, fit_single(config, data.design, y_fit, fit_request, data.encoders));
    pf.fit_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    // Every row binned for serving.
    std::vector<NumericColumn> num_all;
    for (std::uint32_t k = 0; k < p.num.size(); ++k) num_all.push_back({p.num[k], FeatureId{k}});
    std::vector<ServeCategoricalColumn> cat_all;
    for (std::uint32_t k = 0; k < p.cat.size(); ++k) cat_all.push_back({p.cat[k], FeatureId{6 + k}, TsEncodingId{0}});
    QM_TRY_ASSIGN(pf.all, bin_serve_impl(num_all, ServeCategoricalInput::labels(cat_all), pf.model.grids,
                                         pf.model.provenance, pf.model.schema.cat_encoders));
    for (float e : p.expo) pf.offset.push_back(std::log(e));
    return pf;
}

// Explains and prunes a fitted portfolio model on its selection rows.
inline Result<PortfolioPrune> prune_fitted_portfolio(const BePortfolio& p, const PortfolioFit& pf) {
    static const Poisson poisson;
    const Model& model = pf.model;
    const BinnedMatrix& all = pf.all;
    const std::vector<float>& offset = pf.offset;
    const std::vector<std::size_t>& sel_idx = pf.sel_idx;
    auto take = [](const auto& v, const std::vector<std::size_t>& idx) { return take_rows(v, idx); };
    // The selection rows judge the prune.
    std::vector<float> weight(p.rows(), 1.0f);
    std::vector<std::uint64_t> sel(sel_idx.begin(), sel_idx.end());
    QM_TRY_ASSIGN(PruneResult pr,
                  prune_model_to_tables_pinned({{model, all, p.y, weight, std::span<const float>(offset), poisson,
                                                 RefMeasure::product_marginals(1.0f)},
                                                true, sel, 5, PruneConfig{},
                                                std::nullopt}));

    // Held-out deviance of trees and tables on the selection rows.
    std::vector<float> tree_raw(all.n_rows);
    QM_TRY(model.score_trees_prevalidated(all, std::span<const float>(offset), tree_raw));
    QM_TRY_ASSIGN(const std::vector<float> table_raw, pr.model.score_raw_with(all, std::span<const float>(offset)));
    const std::vector<float> y_sel = take(p.y, sel_idx), w_sel(sel_idx.size(), 1.0f);
    QM_TRY_ASSIGN(const float dev_tree, poisson.deviance(y_sel, take(tree_raw, sel_idx), w_sel));
    QM_TRY_ASSIGN(const float dev_table, poisson.deviance(y_sel, take(table_raw, sel_idx), w_sel));

    PortfolioPrune out;
    out.bank_effects = pr.report.path.front().n_tables;
    out.kept_effects = pr.report.kept.size();
    out.tree_deviance = dev_tree / static_cast<double>(sel_idx.size());
    out.table_deviance = dev_table / static_cast<double>(sel_idx.size());
    QM_TRY_ASSIGN(out.report_json, prune_report_json(pr.report));
    out.tables = std::move(pr.model);
    out.trees = model;
    return out;
}

inline Result<PortfolioPrune> prune_portfolio(const BePortfolio& p, std::uint32_t n_trees) {
    QM_TRY_ASSIGN(const PortfolioFit pf, fit_portfolio(p, n_trees));
    return prune_fitted_portfolio(p, pf);
}

}  // namespace quorvel::testing
